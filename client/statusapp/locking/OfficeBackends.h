#pragma once
// The office backends the tray can run before the office suite's own exists: the null backend (no
// office processes, so nothing is watched and every postponed update is confirmed at once), and,
// for test builds, an office program played from a script file the end-to-end tests rewrite.
//
// Script file: whole state, one line each, read again whenever its contents change:
//   process <pid> <bundle> <name>
//   front <pid>
//   window <pid> <window id> <focused 0|1> <minimised 0|1> <document path>
//   saved <0|1> <document path>
// A process or window line missing from the new contents is gone (terminated or closed); only the
// processes whose window lines changed are reported. Every call the models make (saved-state
// questions excepted) is appended to "<script>.calls", one line each.
//
// GUI thread; the loop outlives the backend.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/collaboration/ScriptedOfficeBackend.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {

class CNullOfficeBackend : public collab::IOfficeBackend {
public:
    explicit CNullOfficeBackend(platform::CEventLoop& loop) : m_Loop(loop) {}
    ~CNullOfficeBackend() override;
    std::vector<collab::SOfficeProcess> RunningProcesses() override { return {}; }
    std::optional<collab::SOfficeProcess> FrontmostProcess() override { return std::nullopt; }
    std::vector<collab::SOfficeWindow> Windows(int) override { return {}; }
    std::optional<bool> IsDocumentSaved(int, const std::string&) override { return std::nullopt; }
    void CloseDocument(int pid, const std::string& path, collab::ESaving saving, TCloseDone done) override;
    bool OpenDocument(int, const std::string&) override { return false; }
    void SetListener(collab::IOfficeBackendListener*) override {}

private:
    platform::CEventLoop& m_Loop;
    std::vector<platform::CEventLoop::Id> m_Timers;
};

// The parsed script.
struct SOfficeScript {
    std::vector<collab::SOfficeProcess> processes;
    int front = 0;
    std::map<int, std::vector<collab::SOfficeWindow>> windows;
    std::map<std::string, bool> saved;
};
SOfficeScript ParseOfficeScript(const std::string& text);

class CScriptFileOfficeBackend : public collab::IOfficeBackend {
public:
    static constexpr double kPollSeconds = 0.2;
    // Scripts beyond this size are not read.
    static constexpr size_t kMaxScriptBytes = 64 * 1024;

    CScriptFileOfficeBackend(platform::CEventLoop& loop, std::string scriptPath);
    ~CScriptFileOfficeBackend() override;

    // Reads the script when it changed and applies it; runs the closes made so far.
    void Poll();

    std::vector<collab::SOfficeProcess> RunningProcesses() override { return m_Backend.RunningProcesses(); }
    std::optional<collab::SOfficeProcess> FrontmostProcess() override { return m_Backend.FrontmostProcess(); }
    std::vector<collab::SOfficeWindow> Windows(int pid) override { return m_Backend.Windows(pid); }
    std::optional<bool> IsDocumentSaved(int pid, const std::string& path) override;
    void CloseDocument(int pid, const std::string& path, collab::ESaving saving, TCloseDone done) override;
    bool OpenDocument(int pid, const std::string& path) override;
    void SetListener(collab::IOfficeBackendListener* listener) override { m_Backend.SetListener(listener); }

private:
    void Apply(const SOfficeScript& script);
    void WriteCalls();

    platform::CEventLoop& m_Loop;
    std::string m_Path;
    collab::CScriptedOfficeBackend m_Backend;
    std::string m_LastText;
    SOfficeScript m_Last;
    platform::CEventLoop::Id m_Timer = 0;
};

}  // namespace velko::statusapp
