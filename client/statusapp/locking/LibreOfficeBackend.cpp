/*
 * Works out which documents the user has open in LibreOffice from the lock files below the project
 * folders, and reports them as one process with a window per document. Lock file events reach
 * LookAt and Rescan, Update settles each name, and Changed tells the listener. A polled window
 * source adds real rectangles, focus and desktop switches; an optional bridge adds saved state,
 * closing and opening. Bridge jobs go through a runner, and their results return to the event loop
 * by way of SBridgeShared, so the jobs do not touch the backend's own maps and flags.
 */
#include "client/statusapp/locking/LibreOfficeBackend.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "client/common/agents/ProgramLog.h"

namespace velko::statusapp {

namespace {

bool IsLockFileName(const std::string& name) { return LockedDocumentName(name).has_value(); }

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder of "/a.odt" is "/", not an empty string; a path without any slash gives an empty
// string.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Without recursive only the folder's direct entries count. The slash added to the prefix keeps
// "/work/ab/x" from counting as below "/work/a"; for "/" it is already there.
bool IsBelow(const std::string& path, const std::string& folder, bool recursive) {
    if (!recursive) return FolderOf(path) == folder;
    const std::string prefix = folder == "/" ? folder : folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Ties one followed root to the backend: changed folders lead to Rescan, reported file names to
// LookAt. It keeps a plain reference to the backend, so the backend has to stop the tree before
// either goes away.
struct CLibreOfficeBackend::SRoot final : platform::IInotifyTreeClient {
    explicit SRoot(CLibreOfficeBackend& owner) : backend(owner) {}
    void OnTreeFolderChanged(const std::string& path, bool recursive) override { backend.Rescan(path, recursive); }
    void OnTreeFolderUnwatched(const std::string& path, int err) override {
        client::LogLine("WARNING: office lock files below " + path + " are not followed, errno " + std::to_string(err));
    }
    void OnTreeFilesChanged(const std::string& folder, const std::vector<std::string>& names) override {
        backend.LookAt(folder, names);
    }

    CLibreOfficeBackend& backend;
    platform::CInotifyTree tree;
};

// What a bridge job may reach when it finishes. Jobs hold it weakly and may outlive the backend,
// so alive and results are used only under the mutex, and loop only while alive is true.
struct CLibreOfficeBackend::SBridgeShared {
    std::mutex mutex;
    bool alive = true;  // false once the backend is gone: the loop may be gone too
    platform::CEventLoop* loop = nullptr;
    platform::CEventLoop::Id source = 0;
    std::deque<std::pair<uint64_t, TBridgeResult>> results;  // bridge generation, result
};

// Returns whether the program could be started, not whether it opened the document. The started
// program is detached and keeps running after this one ends.
bool StartLibreOfficeWith(const std::string& path) {
    // The path is one argument of the program, never part of a command line.
    return QProcess::startDetached(QStringLiteral("soffice"), QStringList{QString::fromStdString(path)});
}

CLibreOfficeBackend::CLibreOfficeBackend(platform::CEventLoop& loop, SLockIdentity me, TOpener opener)
    : m_Loop(loop),
      m_Me(std::move(me)),
      m_Opener(opener ? std::move(opener) : TOpener(&StartLibreOfficeWith)),
      m_BridgeShared(std::make_shared<SBridgeShared>()) {
    m_BridgeShared->loop = &loop;
    // A worker signals this source after queueing a result, and the loop then runs
    // DeliverBridgeResults on its own thread.
    m_BridgeShared->source = loop.AddSource([this] { DeliverBridgeResults(); });
}

CLibreOfficeBackend::~CLibreOfficeBackend() {
    {
        std::lock_guard<std::mutex> lock(m_BridgeShared->mutex);
        // Must come before the source is removed: a worker checks alive and signals under the same
        // mutex, so after this block none can signal a source or loop that is gone.
        m_BridgeShared->alive = false;
        m_BridgeShared->results.clear();
    }
    m_Loop.RemoveSource(m_BridgeShared->source);
    if (m_BridgeTimer) m_Loop.RemoveTimer(m_BridgeTimer);
    if (m_WindowTimer) m_Loop.RemoveTimer(m_WindowTimer);
    // The trees report into this object, so they are stopped while it is still whole.
    for (auto& [path, root] : m_Roots) root->tree.Stop();
    for (auto id : m_Timers) m_Loop.RemoveTimer(id);
}

// Makes the followed roots match the list: roots no longer listed are stopped and their documents
// closed, new ones are followed and scanned. The listener is told once at the end, however many
// documents changed.
void CLibreOfficeBackend::SetProjectRoots(const std::vector<std::string>& roots) {
    bool changed = false;
    for (auto it = m_Roots.begin(); it != m_Roots.end();) {
        if (std::find(roots.begin(), roots.end(), it->first) != roots.end()) {
            ++it;
            continue;
        }
        it->second->tree.Stop();
        changed |= CloseBelow(it->first, true);
        it = m_Roots.erase(it);
    }
    for (std::string root : roots) {
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        // Relative paths are skipped, and so is a root already followed, which also covers
        // duplicates in the list.
        if (root.empty() || root.front() != '/' || m_Roots.count(root)) continue;
        // Held by pointer so that the address given to the tree as its client stays the same when
        // the entry moves into the map.
        auto entry = std::make_unique<SRoot>(*this);
        entry->tree.SetFileReports(kMaxNamesPerReport);
        // Only lock files report their folder; every folder is followed (links never are).
        const int err = entry->tree.Start(
            m_Loop, root, kLatency,
            [](const std::string& path, bool isFolder) { return isFolder || IsLockFileName(BaseName(path)); },
            entry.get());
        // A failed watch is only logged: the root is still recorded, and the scan below still
        // finds the documents open now.
        if (err != 0)
            client::LogLine("WARNING: office lock files of " + root + " are not followed, errno " + std::to_string(err));
        m_Roots.emplace(root, std::move(entry));
        // What was open before the watch began.
        std::error_code ec;
        namespace fs = std::filesystem;
        // Scanning after the watch has started leaves no gap between them. A lock file seen by
        // both is harmless, because Update ignores a name whose state it already has. An error
        // ends the scan, keeping what was found so far.
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (IsLockFileName(name)) changed |= Update(it->path().parent_path().string(), name);
        }
    }
    if (changed) Changed();
}

std::vector<std::string> CLibreOfficeBackend::ProjectRoots() const {
    std::vector<std::string> roots;
    for (const auto& [path, root] : m_Roots) roots.push_back(path);
    return roots;
}

// Gives the document's path only if the lock file can be read and parsed and its owner is this
// user; otherwise an empty string, which Update takes as not open. A missing or unreadable file is
// not logged, as lock files come and go.
std::string CLibreOfficeBackend::OwnDocumentOf(const std::string& folder, const std::string& name) const {
    const auto document = LockedDocumentName(name);
    if (!document) return std::string();
    std::string text;
    const std::string lockPath = platform::JoinPath(folder, name);
    switch (ReadLockFile(lockPath, text)) {
        case ELockFileRead::Ok: break;
        case ELockFileRead::Missing: return std::string();
        case ELockFileRead::NotRegular:
            client::LogLine("WARNING: office lock file is not a regular file: " + lockPath);
            return std::string();
        case ELockFileRead::TooLarge:
            client::LogLine("WARNING: office lock file is too large: " + lockPath);
            return std::string();
        case ELockFileRead::Unreadable: return std::string();
    }
    const auto owner = ParseLockFileText(text);
    if (!owner || !m_Me.Owns(*owner)) return std::string();
    return platform::JoinPath(folder, *document);
}

// Brings one document in line with its lock file and returns whether anything changed. Repeated
// reports of the same state return false, so callers may look at a name as often as they like.
bool CLibreOfficeBackend::Update(const std::string& folder, const std::string& name) {
    const auto document = LockedDocumentName(name);
    if (!document) return false;
    const std::string path = platform::JoinPath(folder, *document);
    const bool open = OwnDocumentOf(folder, name) == path;
    const auto it = m_Documents.find(path);
    // Both sides say open or both say closed: nothing to do. Past this line the document is either
    // new or has to be erased, so the iterator is valid in the erase branch.
    if (open == (it != m_Documents.end())) return false;
    if (open)
        m_Documents.emplace(path, SDocument{m_NextWindowId++, m_NextOrder++});
    else
        m_Documents.erase(it);
    return true;
}

// Drops documents without reading their lock files, for a folder that is no longer followed.
bool CLibreOfficeBackend::CloseBelow(const std::string& folder, bool recursive) {
    bool changed = false;
    for (auto it = m_Documents.begin(); it != m_Documents.end();) {
        if (IsBelow(it->first, folder, recursive)) {
            it = m_Documents.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    return changed;
}

void CLibreOfficeBackend::LookAt(const std::string& folder, const std::vector<std::string>& names) {
    bool changed = false;
    for (const auto& name : names) changed |= Update(folder, name);
    if (changed) Changed();
}

void CLibreOfficeBackend::Rescan(const std::string& folder, bool recursive) {
    // Documents open below the folder are looked at again by their lock files, then the folder's
    // lock files that are not known yet.
    bool changed = false;
    // Collected first because Update may erase from m_Documents, which must not happen while it is
    // being walked.
    std::vector<std::string> known;
    for (const auto& [path, document] : m_Documents)
        if (IsBelow(path, folder, recursive)) known.push_back(path);
    // Rebuilds the lock file's name from the document's: a lock file that is gone cannot turn up
    // in the scan below, so only this step notices the close.
    for (const auto& path : known)
        changed |= Update(FolderOf(path), std::string(kLockFilePrefix) + BaseName(path) + "#");
    std::error_code ec;
    namespace fs = std::filesystem;
    if (recursive) {
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (IsLockFileName(name)) changed |= Update(it->path().parent_path().string(), name);
        }
    } else {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (IsLockFileName(name)) changed |= Update(folder, name);
        }
    }
    if (changed) Changed();
}

std::vector<std::string> CLibreOfficeBackend::OpenDocuments() const {
    std::vector<std::string> paths;
    for (const auto& [path, document] : m_Documents) paths.push_back(path);
    return paths;
}

// All documents belong to one process with a fixed pid, the same one Windows accepts.
collab::SOfficeProcess CLibreOfficeBackend::Process() const { return {kLockFilesPid, kName, kBundle}; }

// Tells the listener that the set of open documents changed. The bridge is asked first so that it
// learns of a new document without waiting for the next poll.
void CLibreOfficeBackend::Changed() {
    PollBridge();
    const bool activated = !m_Active && !m_Documents.empty();
    // Set with the first document and kept when the last one closes, so the process goes on being
    // listed with no windows and activation through this path happens once.
    if (activated) m_Active = true;
    const SWindowChanges changes = LookAtWindows();
    // Placed after LookAtWindows so that the remembered windows and focus stay current even when
    // nobody listens.
    if (!m_Listener || !m_Active) return;
    // Without windows the newest document stands for the active one; with them the active
    // window decides.
    if (activated && (!m_WindowSource || m_Frontmost)) m_Listener->OnProcessActivated(Process());
    else if (changes.frontmost) Report({false, true, false});
    // Sent whatever LookAtWindows found, since the documents themselves changed.
    m_Listener->OnWindowsChanged(kLockFilesPid);
    if (changes.desktop) m_Listener->OnDesktopSwitched();
}

// Replaces the source and restarts its timer; an empty source ends the polling.
void CLibreOfficeBackend::SetWindowSource(TWindowSource source) {
    m_WindowSource = std::move(source);
    if (m_WindowTimer) m_Loop.RemoveTimer(m_WindowTimer);
    m_WindowTimer = 0;
    if (m_WindowSource)
        m_WindowTimer = m_Loop.AddTimer(m_Loop.Now() + kWindowPollSeconds, kWindowPollSeconds, [this] { PollWindows(); });
}

// Takes a snapshot, matches windows to documents, stores both and returns what differs from the
// last look. Each difference is returned once, so a caller that drops the result loses that
// notice.
CLibreOfficeBackend::SWindowChanges CLibreOfficeBackend::LookAtWindows() {
    SWindowChanges changes;
    if (!m_WindowSource) return changes;
    SX11Snapshot snapshot;
    // With no document open the source is not asked; the snapshot stays invalid and the old
    // matches are cleared.
    if (!m_Documents.empty()) snapshot = m_WindowSource();
    std::map<std::string, SX11Window> matched;
    if (snapshot.valid) {
        const std::vector<std::string> paths = OpenDocuments();
        std::map<std::string, uint32_t> frames;
        for (const auto& [path, document] : m_BridgeDocuments)
            if (document.window) frames[path] = document.window;
        // Titles give the first match, then the window ids known from the bridge overrule them.
        matched = PreferFrameWindows(MatchDocumentWindows(paths, snapshot.windows), paths, frames, snapshot.windows);
    }
    bool frontmost = false;
    for (const auto& [path, window] : matched) frontmost |= window.id == snapshot.active;
    // A focus that moved to or from a document window changes its window's focus flag.
    changes.windows = matched != m_Matched || (snapshot.active != m_Snapshot.active && (frontmost || m_Frontmost));
    changes.frontmost = frontmost != m_Frontmost;
    // Needs two valid snapshots, so neither the first look nor a failed one counts as a desktop
    // switch.
    changes.desktop = snapshot.valid && m_Snapshot.valid && snapshot.currentDesktop != m_Snapshot.currentDesktop;
    m_Matched = std::move(matched);
    m_Frontmost = frontmost;
    // A failed look keeps the last valid snapshot, so a switch made meanwhile is still seen at the
    // next good one. With no documents it is reset, and the next document starts without a desktop
    // to compare with.
    if (snapshot.valid || m_Documents.empty()) m_Snapshot = std::move(snapshot);
    return changes;
}

// Order matters to the listener: who is frontmost first, then the windows, then the desktop.
void CLibreOfficeBackend::Report(const SWindowChanges& changes) {
    if (!m_Listener || !m_Active) return;
    // Another program's window is active: an unwatched process makes every watcher lose frontmost.
    if (changes.frontmost) m_Listener->OnProcessActivated(m_Frontmost ? Process() : collab::SOfficeProcess{});
    if (changes.windows) m_Listener->OnWindowsChanged(kLockFilesPid);
    if (changes.desktop) m_Listener->OnDesktopSwitched();
}

void CLibreOfficeBackend::PollWindows() {
    if (!m_WindowSource || m_Documents.empty()) return;
    Report(LookAtWindows());
}

std::vector<collab::SOfficeProcess> CLibreOfficeBackend::RunningProcesses() {
    if (!m_Active) return {};
    return {Process()};
}

// Without a window source an open document is enough to count as frontmost; with one, a document's
// window must be the active window.
std::optional<collab::SOfficeProcess> CLibreOfficeBackend::FrontmostProcess() {
    if (!m_Active || m_Documents.empty() || (m_WindowSource && !m_Frontmost)) return std::nullopt;
    return Process();
}

// Gives every open document a window, matched or not. An unmatched one gets its own id, its file
// name as title and a nominal rectangle, so a caller cannot take that rectangle for a real place
// on the screen.
std::vector<collab::SOfficeWindow> CLibreOfficeBackend::Windows(int pid) {
    std::vector<collab::SOfficeWindow> windows;
    if (pid != kLockFilesPid) return windows;
    uint64_t newest = 0;
    for (const auto& [path, document] : m_Documents) newest = std::max(newest, document.openedOrder);
    for (const auto& [path, document] : m_Documents) {
        collab::SOfficeWindow window;
        window.documentPath = path;
        if (auto found = m_Matched.find(path); found != m_Matched.end()) {
            window.id = found->second.id;
            window.title = found->second.title;
            window.rect = found->second.rect;
            window.focused = found->second.id == m_Snapshot.active;
            window.minimised = found->second.hidden;
        } else {
            window.id = document.windowId;
            window.title = BaseName(path);
            window.rect = kNominalRect;
            // Without the desktop's windows the newest document stands for the focused one.
            window.focused = !m_WindowSource && document.openedOrder == newest;
        }
        windows.push_back(std::move(window));
    }
    return windows;
}

// The callback stays here under a ticket and the job carries only the ticket and the path, so the
// callback is not run or destroyed on the worker's thread.
void CLibreOfficeBackend::CloseDocument(int, const std::string& path, collab::ESaving saving, TCloseDone done) {
    if (m_Bridge && m_BridgeUp) {
        const uint64_t ticket = m_NextCloseTicket++;
        m_PendingCloses.emplace(ticket, std::move(done));
        RunOnBridge([path, saving, ticket](ILibreOfficeBridge& bridge) -> TBridgeResult {
            const int result = bridge.Close(path, saving);
            return [ticket, result](CLibreOfficeBackend& self) { self.AnswerClose(ticket, result); };
        });
        return;
    }
    // Lock files give no hold on the program; the answer still comes later, never inside the call.
    client::LogLine("WARNING: LibreOffice cannot be asked to close " + path);
    // The id is kept so that the destructor can remove the timer if it has not fired by then.
    m_Timers.push_back(m_Loop.AddTimer(m_Loop.Now(), 0, [done = std::move(done)] {
        if (done) done(collab::kCloseFailed);
    }));
}

bool CLibreOfficeBackend::OpenDocument(int, const std::string& path) {
    // An absolute path cannot be read as one of the program's options.
    if (path.empty() || path.front() != '/') return false;
    // Only here does the result tell whether the program started; with the bridge up, true means
    // no more than that the request was passed on.
    if (!m_Bridge || !m_BridgeUp) return m_Opener(path);
    // The running LibreOffice opens it; when it cannot, a new one is started with it.
    RunOnBridge([path](ILibreOfficeBridge& bridge) -> TBridgeResult {
        // An empty result means there is nothing to do back on the loop, so nothing is queued.
        if (bridge.Open(path)) return nullptr;
        return [path](CLibreOfficeBackend& self) { self.m_Opener(path); };
    });
    return true;
}

// Answers only if the bridge replied to the last poll and listed this document; otherwise nullopt,
// which means unknown, not unsaved.
std::optional<bool> CLibreOfficeBackend::IsDocumentSaved(int, const std::string& path) {
    // The last answer of the poll: asking here would block the GUI thread.
    if (!m_BridgeUp) return std::nullopt;
    const auto it = m_BridgeDocuments.find(path);
    if (it == m_BridgeDocuments.end()) return std::nullopt;
    return !it->second.modified;
}

// Swaps the bridge and clears all that was learned from the old one.
void CLibreOfficeBackend::SetBridge(std::shared_ptr<ILibreOfficeBridge> bridge, TRunner runner) {
    if (bridge == m_Bridge) return;
    // Answers of the previous bridge are dropped; its close requests fail.
    ++m_BridgeGeneration;
    m_Bridge = std::move(bridge);
    m_Runner = runner ? std::move(runner) : TRunner([](std::function<void()> job) { std::thread(std::move(job)).detach(); });
    // Cleared by hand because the old bridge's answer, which would clear it, is now dropped for
    // its generation; left set, it would stop all polling of the new bridge.
    m_BridgeAsking = false;
    m_BridgeUp = false;
    const bool hadFrames = !m_BridgeDocuments.empty();
    m_BridgeDocuments.clear();
    // Answered by timer and not on the spot, so that no callback runs inside SetBridge and finds
    // it half done.
    for (auto& [ticket, done] : m_PendingCloses)
        m_Timers.push_back(m_Loop.AddTimer(m_Loop.Now(), 0, [done = std::move(done)] {
            if (done) done(collab::kCloseFailed);
        }));
    m_PendingCloses.clear();
    if (m_BridgeTimer) m_Loop.RemoveTimer(m_BridgeTimer);
    m_BridgeTimer = 0;
    if (m_Bridge) {
        m_BridgeTimer = m_Loop.AddTimer(m_Loop.Now() + kBridgePollSeconds, kBridgePollSeconds, [this] { PollBridge(); });
        PollBridge();
    }
    // Window matches may have rested on the old bridge's frame ids, so they are worked out again
    // from titles alone.
    if (hadFrames) Report(LookAtWindows());
}

// Returns a question that asks the bridge directly and may block, so it is meant to be called off
// the GUI thread. It shares ownership of the bridge and does not refer to the backend, so it still
// works after either a bridge change or the backend's end. Without a bridge there is no question
// to return.
std::function<std::optional<bool>()> CLibreOfficeBackend::SavedQuestion(const std::string& path) const {
    if (!m_Bridge) return nullptr;
    return [bridge = m_Bridge, path]() -> std::optional<bool> {
        const std::optional<bool> modified = bridge->IsModified(path);
        if (!modified) return std::nullopt;
        return !*modified;
    };
}

void CLibreOfficeBackend::PollBridge() {
    // At most one such question is under way, so a slow bridge does not pile up jobs;
    // TakeBridgeDocuments clears the flag even when the bridge gave no answer.
    if (!m_Bridge || m_BridgeAsking || m_Documents.empty()) return;
    m_BridgeAsking = true;
    RunOnBridge([](ILibreOfficeBridge& bridge) -> TBridgeResult {
        auto documents = bridge.Documents();
        return [documents = std::move(documents)](CLibreOfficeBackend& self) { self.TakeBridgeDocuments(documents); };
    });
}

// Hands a job to the runner. Bridge and generation are copied now, so a job that finishes after
// SetBridge used the bridge it was made for and is recognised as old.
void CLibreOfficeBackend::RunOnBridge(std::function<TBridgeResult(ILibreOfficeBridge&)> job) {
    std::weak_ptr<SBridgeShared> weak = m_BridgeShared;
    m_Runner([weak, bridge = m_Bridge, generation = m_BridgeGeneration, job = std::move(job)] {
        TBridgeResult result = job(*bridge);
        if (!result) return;
        const auto shared = weak.lock();
        if (!shared) return;
        // Held until after the signal, which keeps the destructor from removing the source between
        // the check and the use.
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (!shared->alive) return;
        shared->results.emplace_back(generation, std::move(result));
        shared->loop->SignalSource(shared->source);
    });
}

void CLibreOfficeBackend::DeliverBridgeResults() {
    std::deque<std::pair<uint64_t, TBridgeResult>> results;
    {
        std::lock_guard<std::mutex> lock(m_BridgeShared->mutex);
        // Taken out under the lock and run without it: a result can reach the listener, which may
        // start another bridge job, and that needs the same mutex.
        results.swap(m_BridgeShared->results);
    }
    // The generation is compared for each result in turn, since an earlier one may lead to a new
    // bridge and make the rest outdated.
    for (auto& [generation, result] : results)
        if (generation == m_BridgeGeneration) result(*this);
}

// Takes in one answer of the poll; nullopt means the bridge did not respond, and then all its
// documents are forgotten. Only a change between the two states is logged, not every poll.
void CLibreOfficeBackend::TakeBridgeDocuments(const std::optional<std::vector<SBridgeDocument>>& documents) {
    m_BridgeAsking = false;
    if (documents.has_value() != m_BridgeUp)
        client::LogLine(documents ? "INFO: LibreOffice answers on its bridge" : "INFO: LibreOffice does not answer on its bridge");
    m_BridgeUp = documents.has_value();
    std::map<std::string, SBridgeDocument> byPath;
    if (documents)
        for (const auto& document : *documents) byPath[document.path] = document;
    // Equal sizes can hide a swap: from A and B to A and C both counts are 2, and the loop catches
    // it because C was not there before. A changed modified flag alone does not count, as it moves
    // no window.
    bool framesChanged = byPath.size() != m_BridgeDocuments.size();
    for (const auto& [path, document] : byPath) {
        const auto old = m_BridgeDocuments.find(path);
        framesChanged |= old == m_BridgeDocuments.end() || old->second.window != document.window;
    }
    m_BridgeDocuments = std::move(byPath);
    if (framesChanged && m_WindowSource) Report(LookAtWindows());
}

// A ticket that is no longer pending was already failed by SetBridge, so its answer is ignored.
void CLibreOfficeBackend::AnswerClose(uint64_t ticket, int result) {
    const auto it = m_PendingCloses.find(ticket);
    if (it == m_PendingCloses.end()) return;
    TCloseDone done = std::move(it->second);
    // Erased before the callback runs, because the callback may close another document or change
    // the bridge and so alter this map.
    m_PendingCloses.erase(it);
    if (done) done(result);
}

std::map<std::string, SX11Window> PreferFrameWindows(std::map<std::string, SX11Window> titleMatches,
                                                     const std::vector<std::string>& documentPaths,
                                                     const std::map<std::string, uint32_t>& frameWindows,
                                                     const std::vector<SX11Window>& windows) {
    for (const auto& [path, id] : frameWindows) {
        // An id of zero, a document that is not open, or a window missing from the snapshot leaves
        // the title match as it is.
        if (id == 0 || std::find(documentPaths.begin(), documentPaths.end(), path) == documentPaths.end()) continue;
        const auto window = std::find_if(windows.begin(), windows.end(), [id = id](const SX11Window& w) { return w.id == id; });
        if (window == windows.end()) continue;
        // A window belongs to one document. If the title gave window 7 to A and the bridge says 7
        // shows B, A's entry is removed and B gets 7; A then stays unmatched unless its own frame
        // is known.
        for (auto it = titleMatches.begin(); it != titleMatches.end();)
            it = it->second.id == id && it->first != path ? titleMatches.erase(it) : std::next(it);
        titleMatches[path] = *window;
    }
    return titleMatches;
}

}  // namespace velko::statusapp
