#pragma once
// An office program played from a script, for tests and for end-to-end runs without an office
// suite: processes, windows and saved states are set by the test, every call is recorded as one
// line of text, and closes complete when the test runs the pending completions.
//
// Main thread only.
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/collaboration/OfficeBackend.h"

namespace velko::collab {

class CScriptedOfficeBackend : public IOfficeBackend {
public:
    // --- the script
    void AddProcess(const SOfficeProcess& process);
    // Removes the process and its windows and tells the listener it terminated.
    void TerminateProcess(int pid);
    // Makes the process frontmost and tells the listener.
    void ActivateProcess(int pid);
    void SwitchDesktop();
    // Replaces the process's windows and tells the listener.
    void SetWindows(int pid, std::vector<SOfficeWindow> windows);
    void SetSaved(const std::string& path, bool saved);
    // The answer of the next closes (kClosed by default); a closed document's window goes away.
    void SetCloseResult(int result) { m_CloseResult = result; }
    void SetOpenSucceeds(bool ok) { m_OpenSucceeds = ok; }

    // Runs the completions of the closes made so far; answers how many ran.
    size_t RunPendingCloses();
    // Every call so far, one line each ("close 12 /p/a.docx ask", "open 12 /p/b.docx", ...).
    const std::vector<std::string>& Calls() const { return m_Calls; }
    void ClearCalls() { m_Calls.clear(); }

    // --- IOfficeBackend
    std::vector<SOfficeProcess> RunningProcesses() override;
    std::optional<SOfficeProcess> FrontmostProcess() override;
    std::vector<SOfficeWindow> Windows(int pid) override;
    std::optional<bool> IsDocumentSaved(int pid, const std::string& path) override;
    void CloseDocument(int pid, const std::string& path, ESaving saving, TCloseDone done) override;
    bool OpenDocument(int pid, const std::string& path) override;
    void SetListener(IOfficeBackendListener* listener) override { m_Listener = listener; }

private:
    std::vector<SOfficeProcess> m_Processes;
    std::map<int, std::vector<SOfficeWindow>> m_Windows;
    std::map<std::string, bool> m_Saved;
    int m_Frontmost = 0;
    int m_CloseResult = kClosed;
    bool m_OpenSucceeds = true;
    std::deque<std::pair<TCloseDone, int>> m_PendingCloses;
    std::vector<std::string> m_Calls;
    IOfficeBackendListener* m_Listener = nullptr;
};

}  // namespace velko::collab
