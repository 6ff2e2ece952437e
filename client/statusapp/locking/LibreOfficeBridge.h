#pragma once
// The tray's hold on a running LibreOffice through its UNO connection: a small python3-uno child
// (libreoffice_bridge.py, compiled into the program and started by argv, never through a shell)
// spoken to in JSON lines over a socket on its standard input and output. The child connects to
// the named pipe of the user's profile (LibreOfficeProfile.h) on demand, so it may start before
// LibreOffice and outlive LibreOffice's restarts.
//
// What crosses: the open documents with their paths, unsaved state and frame window; a
// document's unsaved state; close (after store when asked to save); open (loadComponentFromURL).
// Paths cross as data of a JSON line and reach LibreOffice as arguments of UNO calls only.
//
// Every call blocks until LibreOffice answers (or a time limit passes, which ends the child: a
// fresh one is started by the next call), so calls are made off the GUI thread. Any thread;
// calls are served one at a time.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/collaboration/OfficeBackend.h"
#include "client/common/agents/ChildProcess.h"

class QJsonObject;

namespace velko::statusapp {

struct SBridgeDocument {
    std::string path;
    bool modified = false;
    uint32_t window = 0;  // the frame's X11 window; 0 when LibreOffice does not tell
    std::string title;
    bool operator==(const SBridgeDocument&) const = default;
};

class ILibreOfficeBridge {
public:
    virtual ~ILibreOfficeBridge() = default;
    // The open documents; nullopt when LibreOffice cannot be reached.
    virtual std::optional<std::vector<SBridgeDocument>> Documents() = 0;
    // Whether the open document at path has unsaved changes; nullopt when unknown.
    virtual std::optional<bool> IsModified(const std::string& path) = 0;
    // Closes the document at path (stored first for ESaving::Yes; ESaving::Ask lets LibreOffice ask
    // the user); an ECloseResult.
    virtual int Close(const std::string& path, collab::ESaving saving) = 0;
    // Opens path in LibreOffice; false when LibreOffice cannot be reached or refused it.
    virtual bool Open(const std::string& path) = 0;
};

class CLibreOfficeBridge : public ILibreOfficeBridge {
public:
    static constexpr double kQuestionSeconds = 5.0;  // list, unsaved state
    static constexpr double kActionSeconds = 60.0;   // close (with store), open
    static constexpr char kPython[] = "/usr/bin/python3";

    explicit CLibreOfficeBridge(std::string pipeName, std::string python = kPython);
    ~CLibreOfficeBridge() override;  // ends the child
    CLibreOfficeBridge(const CLibreOfficeBridge&) = delete;
    CLibreOfficeBridge& operator=(const CLibreOfficeBridge&) = delete;

    std::optional<std::vector<SBridgeDocument>> Documents() override;
    std::optional<bool> IsModified(const std::string& path) override;
    int Close(const std::string& path, collab::ESaving saving) override;
    bool Open(const std::string& path) override;

    // The child's process id (0: none running); tests.
    int ChildPid();

private:
    struct SAnswer;
    // Sends one request line and waits for the answer with its id; nullopt on a time-out, a
    // child that ended or a broken line (the child is ended then).
    std::optional<SAnswer> Call(const QJsonObject& request, double seconds);
    bool StartChild();
    void EndChild();

    std::mutex m_Mutex;
    std::string m_PipeName;
    std::string m_Python;
    client::CChildProcess m_Child;
    int m_Socket = -1;
    std::string m_Buffer;
    uint64_t m_NextId = 1;
};

// The bridge child's Python text.
const char* LibreOfficeBridgeScript();

}  // namespace velko::statusapp
