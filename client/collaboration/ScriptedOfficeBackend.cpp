/*
 * Plays the office program from memory: a script sets processes, windows and saved states, and the
 * listener is told as if they had really changed. Queries and operations on documents are written
 * to a call log. Closes are queued with their result until RunPendingCloses delivers them, which
 * keeps the rule that a close never completes inside its own call.
 */
#include "client/collaboration/ScriptedOfficeBackend.h"

#include <algorithm>

namespace velko::collab {

void CScriptedOfficeBackend::AddProcess(const SOfficeProcess& process) { m_Processes.push_back(process); }

void CScriptedOfficeBackend::TerminateProcess(int pid) {
    std::erase_if(m_Processes, [pid](const SOfficeProcess& p) { return p.pid == pid; });
    m_Windows.erase(pid);
    if (m_Frontmost == pid) m_Frontmost = 0;
    // Told last, so a listener that asks back already finds the process and its windows gone.
    if (m_Listener) m_Listener->OnProcessTerminated(pid);
}

void CScriptedOfficeBackend::ActivateProcess(int pid) {
    m_Frontmost = pid;
    auto it = std::find_if(m_Processes.begin(), m_Processes.end(), [pid](const SOfficeProcess& p) { return p.pid == pid; });
    // A pid that was never added is reported as some other program, while FrontmostProcess answers
    // nullopt for it.
    SOfficeProcess process = it != m_Processes.end() ? *it : SOfficeProcess{pid, "other", "org.example.other"};
    if (m_Listener) m_Listener->OnProcessActivated(process);
}

void CScriptedOfficeBackend::SwitchDesktop() {
    if (m_Listener) m_Listener->OnDesktopSwitched();
}

void CScriptedOfficeBackend::SetWindows(int pid, std::vector<SOfficeWindow> windows) {
    m_Windows[pid] = std::move(windows);
    if (m_Listener) m_Listener->OnWindowsChanged(pid);
}

void CScriptedOfficeBackend::SetSaved(const std::string& path, bool saved) { m_Saved[path] = saved; }

size_t CScriptedOfficeBackend::RunPendingCloses() {
    size_t ran = 0;
    while (!m_PendingCloses.empty()) {
        // Taken off the queue before it runs, so a callback may request another close; that one is
        // delivered by the same loop and counted too.
        auto [done, result] = std::move(m_PendingCloses.front());
        m_PendingCloses.pop_front();
        if (done) done(result);
        ++ran;
    }
    return ran;
}

std::vector<SOfficeProcess> CScriptedOfficeBackend::RunningProcesses() { return m_Processes; }

std::optional<SOfficeProcess> CScriptedOfficeBackend::FrontmostProcess() {
    for (const auto& p : m_Processes)
        if (p.pid == m_Frontmost) return p;
    return std::nullopt;
}

std::vector<SOfficeWindow> CScriptedOfficeBackend::Windows(int pid) {
    auto it = m_Windows.find(pid);
    return it == m_Windows.end() ? std::vector<SOfficeWindow>{} : it->second;
}

std::optional<bool> CScriptedOfficeBackend::IsDocumentSaved(int pid, const std::string& path) {
    m_Calls.push_back("saved? " + std::to_string(pid) + " " + path);
    auto it = m_Saved.find(path);
    // A path without a scripted state is unknown, which differs from unsaved.
    if (it == m_Saved.end()) return std::nullopt;
    return it->second;
}

void CScriptedOfficeBackend::CloseDocument(int pid, const std::string& path, ESaving saving, TCloseDone done) {
    m_Calls.push_back("close " + std::to_string(pid) + " " + path + " " + SavingText(saving));
    // A scripted failure is passed on as it is and leaves the windows untouched; only kClosed goes
    // on to look for the document.
    int result = m_CloseResult;
    if (result == kClosed) {
        auto it = m_Windows.find(pid);
        if (it == m_Windows.end()) {
            // Judged by the window table, not the process list: a process without an entry there
            // counts as not running, one with an empty entry as having no such document.
            result = kNotRunning;
        } else {
            const size_t before = it->second.size();
            std::erase_if(it->second, [&](const SOfficeWindow& w) { return w.documentPath == path; });
            if (it->second.size() == before) result = kNoSuchDocument;
        }
    }
    // The window is already gone here, but the caller learns the result only from
    // RunPendingCloses, and OnWindowsChanged is not called.
    m_PendingCloses.emplace_back(std::move(done), result);
}

bool CScriptedOfficeBackend::OpenDocument(int pid, const std::string& path) {
    m_Calls.push_back("open " + std::to_string(pid) + " " + path);
    return m_OpenSucceeds;
}

}  // namespace velko::collab
