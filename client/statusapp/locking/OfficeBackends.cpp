/*
 * Provides an office backend with no programs at all and one played from a script file. The
 * scripted one polls the file on a timer, parses its whole contents and compares them with the
 * last state applied, passing only the differences to the inner backend that answers the models.
 * Calls recorded by that inner backend are moved to a log file beside the script, and the order of
 * flushing and clearing decides which of them get there.
 */
#include "client/statusapp/locking/OfficeBackends.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "client/common/agents/ProgramLog.h"

namespace velko::statusapp {

// Cancels the answers still waiting, so a done callback that has not run by now is never called.
CNullOfficeBackend::~CNullOfficeBackend() {
    for (auto id : m_Timers) m_Loop.RemoveTimer(id);
}

void CNullOfficeBackend::CloseDocument(int, const std::string&, collab::ESaving, TCloseDone done) {
    // No office program runs; the answer still comes later, never inside the call.
    m_Timers.push_back(m_Loop.AddTimer(m_Loop.Now(), 0, [done = std::move(done)] {
        if (done) done(collab::kNotRunning);
    }));
}

namespace {

// The rest of a line after n blank-separated words (a path may hold blanks).
bool Words(std::istringstream& in, std::string& rest) {
    // Skipping the blanks first leaves the rest whole: after the bundle, " Word Processor" gives
    // "Word Processor". With nothing left, rest stays empty and the caller skips the line.
    std::getline(in >> std::ws, rest);
    return !rest.empty();
}

// Compares position by position, so the same windows in another order count as a change. Title and
// rectangle are left out because the parser derives the one from the path and sets the other to a
// constant.
bool SameWindows(const std::vector<collab::SOfficeWindow>& a, const std::vector<collab::SOfficeWindow>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].documentPath != b[i].documentPath || a[i].focused != b[i].focused ||
            a[i].minimised != b[i].minimised)
            return false;
    }
    return true;
}

}  // namespace

// Lines that are incomplete or start with an unknown word are skipped without failing the script.
// A process line without a name, for example, adds no process.
SOfficeScript ParseOfficeScript(const std::string& text) {
    SOfficeScript script;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "process") {
            collab::SOfficeProcess process;
            if (!(in >> process.pid >> process.bundle) || !Words(in, process.name)) continue;
            script.processes.push_back(process);
        } else if (word == "front") {
            in >> script.front;
        } else if (word == "window") {
            int pid = 0, focused = 0, minimised = 0;
            collab::SOfficeWindow window;
            if (!(in >> pid >> window.id >> focused >> minimised) || !Words(in, window.documentPath)) continue;
            window.focused = focused != 0;
            window.minimised = minimised != 0;
            const size_t slash = window.documentPath.rfind('/');
            // For "/sync/team/b.docx" the last slash is at 10, so the title is "b.docx"; a path
            // without a slash is used whole.
            window.title = window.documentPath.substr(slash == std::string::npos ? 0 : slash + 1);
            window.rect = {100, 100, 1000, 600};
            // Windows are filed under their pid even if no process line names it, but Apply walks
            // the processes only, so such windows have no effect.
            script.windows[pid].push_back(window);
        } else if (word == "saved") {
            int saved = 1;
            std::string path;
            if (!(in >> saved) || !Words(in, path)) continue;
            script.saved[path] = saved != 0;
        }
    }
    return script;
}

CScriptFileOfficeBackend::CScriptFileOfficeBackend(platform::CEventLoop& loop, std::string scriptPath)
    : m_Loop(loop), m_Path(std::move(scriptPath)) {
    m_Timer = m_Loop.AddTimer(m_Loop.Now(), kPollSeconds, [this] { Poll(); });
}

// The timer's callback holds this object, so it must not outlive it.
CScriptFileOfficeBackend::~CScriptFileOfficeBackend() { m_Loop.RemoveTimer(m_Timer); }

void CScriptFileOfficeBackend::Poll() {
    // Closes and their log come before the file is read, so they go ahead even when the script is
    // missing or unchanged.
    m_Backend.RunPendingCloses();
    WriteCalls();
    // A missing script, or one that is a symbolic link, leaves the last state in force.
    const int fd = open(m_Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    // The one extra byte tells a full script from one too long: 65536 bytes are accepted, while a
    // read of 65537 is refused.
    std::string text(kMaxScriptBytes + 1, '\0');
    size_t got = 0;
    for (;;) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
        if (got == text.size()) break;
    }
    close(fd);
    if (got > kMaxScriptBytes) {
        client::LogLine("ERROR: office script too long, not read");
        return;
    }
    text.resize(got);
    if (text == m_LastText) return;
    m_LastText = text;
    Apply(ParseOfficeScript(text));
}

// Brings the inner backend from the last state to the new one. New processes come first, so that
// their windows belong to a known pid, and ended ones go last. Processes are matched by pid alone,
// so a changed name or bundle under the same pid is not passed on.
void CScriptFileOfficeBackend::Apply(const SOfficeScript& script) {
    for (const auto& process : script.processes) {
        const bool known = std::any_of(m_Last.processes.begin(), m_Last.processes.end(),
                                       [&](const collab::SOfficeProcess& p) { return p.pid == process.pid; });
        if (!known) m_Backend.AddProcess(process);
    }
    // A path that is no longer listed keeps the saved flag it was last given.
    for (const auto& [path, saved] : script.saved) m_Backend.SetSaved(path, saved);
    for (const auto& process : script.processes) {
        auto now = script.windows.find(process.pid);
        auto before = m_Last.windows.find(process.pid);
        const std::vector<collab::SOfficeWindow> empty;
        // A process without window lines gets the empty list, which closes the windows it had
        // before.
        const auto& next = now == script.windows.end() ? empty : now->second;
        const auto& last = before == m_Last.windows.end() ? empty : before->second;
        if (!SameWindows(next, last)) m_Backend.SetWindows(process.pid, next);
    }
    // 0 means no front line. Dropping the line reports nothing, but it is remembered, so naming
    // the same pid again later activates it again.
    if (script.front != m_Last.front && script.front != 0) m_Backend.ActivateProcess(script.front);
    for (const auto& process : m_Last.processes) {
        const bool kept = std::any_of(script.processes.begin(), script.processes.end(),
                                      [&](const collab::SOfficeProcess& p) { return p.pid == process.pid; });
        if (!kept) m_Backend.TerminateProcess(process.pid);
    }
    // Replaced only at the end, because every comparison above needs the old state.
    m_Last = script;
}

std::optional<bool> CScriptFileOfficeBackend::IsDocumentSaved(int pid, const std::string& path) {
    // Flushes earlier calls first, so that the clearing below discards only the entry for this
    // question.
    WriteCalls();
    const std::optional<bool> saved = m_Backend.IsDocumentSaved(pid, path);
    // The saved-state checks run every second: they stay out of the call log.
    m_Backend.ClearCalls();
    return saved;
}

void CScriptFileOfficeBackend::CloseDocument(int pid, const std::string& path, collab::ESaving saving,
                                             TCloseDone done) {
    m_Backend.CloseDocument(pid, path, saving, std::move(done));
    // The request is logged at once, while the close itself is carried out by a later Poll.
    WriteCalls();
}

bool CScriptFileOfficeBackend::OpenDocument(int pid, const std::string& path) {
    const bool opened = m_Backend.OpenDocument(pid, path);
    WriteCalls();
    return opened;
}

// Appends and then clears, so each call is written once and the log keeps its order over the whole
// run.
void CScriptFileOfficeBackend::WriteCalls() {
    const auto& calls = m_Backend.Calls();
    if (calls.empty()) return;
    std::ofstream out(m_Path + ".calls", std::ios::app);
    for (const std::string& call : calls) out << call << "\n";
    m_Backend.ClearCalls();
}

}  // namespace velko::statusapp
