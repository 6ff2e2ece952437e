/*
 * Follows the document windows of one office process and pairs those in synced projects with
 * SmartLock objects, which it owns in m_SmartLocks. Two streams of input change that list: window
 * scans, through checkAllBadgesWindows, and agent events, through handleEvent. A lock held by this
 * user outlives its window as "abandoned" until the file is settled, so a close seen in a scan may
 * be finished later by a sync event. Several calls here can destroy a lock, so a raw pointer kept
 * across them must be checked with owns(), and callbacks scheduled for a lock must be cancelled
 * before it leaves the list.
 */
#include "client/collaboration/SmartLockingWatcher.h"

#include <algorithm>

#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/text/LogText.h"

namespace velko::collab {

namespace events = contract::events;

namespace {

// Delay between noticing that a document window is gone and running solveWindowClosed. In that
// time keepForPresentation can cancel the decision, or an agent event can remove the lock.
constexpr double kWindowClosedDelay = 2.5;

// Item statuses and sync operations of "sync_item".
constexpr int kStatusInSync = 0;
constexpr int kStatusAgentDirty = 1;
constexpr int kStatusPendingDelete = 6;
constexpr int kOpNone = 0;
constexpr int kOpRename = 1;
constexpr int kOpDelete = 3;
constexpr int kOpUnlocked = 19;
constexpr int kOpUploaded = 21;
constexpr int kOpUpdated = 22;
// A change found already on the service when its upload came to be committed (merged), or found
// unchanged by the second look at a snapshot taken while the file was still being written: both
// end the file's pending upload as "uploaded" does.
constexpr int kOpMerged = 24;
constexpr int kOpNotModified = 25;

bool EndsUpload(int op) { return op == kOpUploaded || op == kOpMerged || op == kOpNotModified; }

// "a/b/c.odt" gives "a/b"; a path without a slash gives an empty string.
std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The file name without its extension: what a presentation window's title shows in brackets.
std::string FileStem(const std::string& path) {
    // Only the last extension is cut: "docs/report.v2.odp" gives "report.v2". A leading dot does
    // not count as an extension, so ".notes" stays whole instead of becoming empty.
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// A name the agent gives a conflict copy must stay in the original's folder.
bool IsPlainName(const std::string& name) {
    // A std::string can carry a NUL character in its middle, where a C path function would stop
    // reading, so it is refused along with separators and the two directory names.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

SmartLockingWatcher::SmartLockingWatcher(SCollabContext& context, IWatcherHost& host, const SOfficeProcess& process)
    : m_Context(context), m_Host(host), m_Process(process) {}

SmartLockingWatcher::~SmartLockingWatcher() {
    *m_Alive = false;
    // Scheduled callbacks capture this and raw lock pointers. They are filed under two kinds of
    // owner, the watcher and the single lock, so both have to be cancelled.
    m_Context.delayed.CancelOwner(this);
    for (const auto& lock : m_SmartLocks) m_Context.delayed.CancelOwner(lock.get());
}

// Compares addresses without dereferencing the argument, so it can be asked about a lock that may
// already have been destroyed.
bool SmartLockingWatcher::owns(const SmartLock* lock) const {
    return std::any_of(m_SmartLocks.begin(), m_SmartLocks.end(), [lock](const auto& l) { return l.get() == lock; });
}

// --- lifecycle ---------------------------------------------------------------------------------

void SmartLockingWatcher::start() {
    if (m_Running || m_Process.pid == 0) return;
    const auto processes = m_Context.office.RunningProcesses();
    if (std::none_of(processes.begin(), processes.end(), [this](const SOfficeProcess& p) { return p.pid == pid(); })) {
        stop();
        return;
    }
    m_Running = true;
    checkAllBadgesWindows();
    // The window scan has run by now, so a pending command can find its smart lock by path; before
    // m_Running is set, handleRequestCommitUpdate would answer -1. With this watcher as owner,
    // stop() cancels the call if it is still waiting.
    m_Context.delayed.Schedule(0, this, [this] { m_Host.solvePendingCommitUpdateCommands(); });
}

void SmartLockingWatcher::stop() {
    if (!m_Running) return;
    // windowDestroyedForSmartLock may erase from m_SmartLocks, which would invalidate an iterator
    // over it. The loop therefore walks a copy of the pointers and checks each with owns() before
    // use. A lock held by this user on a modified file stays in the list as abandoned, where
    // takeAbandonedSmartLocks can collect it.
    std::vector<SmartLock*> snapshot;
    for (const auto& lock : m_SmartLocks) snapshot.push_back(lock.get());
    for (SmartLock* lock : snapshot)
        if (owns(lock)) windowDestroyedForSmartLock(lock, false);
    m_Running = false;
    m_Context.delayed.CancelOwner(this);
}

void SmartLockingWatcher::setFrontmost(bool frontmost) {
    if (frontmost == m_Frontmost) return;
    // Stored even while not running, and before updateFocusedWindow, which reads it to decide
    // whether a badge may take focus.
    m_Frontmost = frontmost;
    if (!m_Running) return;
    if (frontmost)
        updateFocusedWindow();
    else
        hideAllBadges();
}

void SmartLockingWatcher::setConnected(bool connected) {
    if (connected == m_Connected) return;
    // Kept for later locks too: createSmartLockForWindow and handleSyncItem copy this value into
    // the lock they handle.
    m_Connected = connected;
    for (const auto& lock : m_SmartLocks) {
        if (connected) requestSyncStatusItem(*lock);
        lock->setConnected(connected);
    }
}

// --- smart locks -------------------------------------------------------------------------------

SmartLock* SmartLockingWatcher::smartLockForPath(const std::string& path) const {
    for (const auto& lock : m_SmartLocks)
        if (lock->path() == path) return lock.get();
    return nullptr;
}

// A lock has an empty id until an agent event supplies one, so looking up an empty id would return
// some unrelated lock. handleSyncItem tests for that first.
SmartLock* SmartLockingWatcher::smartLockForFileId(const std::string& fileId) const {
    for (const auto& lock : m_SmartLocks)
        if (lock->fileId() == fileId) return lock.get();
    return nullptr;
}

// Windowless locks hold id 0, so a lookup of 0 finds one of those rather than nothing.
SmartLock* SmartLockingWatcher::smartLockForWindowId(uint32_t windowId) const {
    for (const auto& lock : m_SmartLocks)
        if (lock->windowId() == windowId) return lock.get();
    return nullptr;
}

void SmartLockingWatcher::addSmartLock(std::unique_ptr<SmartLock> lock) {
    m_Host.removeSmartLockFromAuxWatcher(*lock);
    // Set here as well as at construction, so a lock handed over from another owner reports to
    // this watcher from now on.
    lock->setDelegate(this);
    m_SmartLocks.push_back(std::move(lock));
}

// Destroys the lock, so the caller's pointer is dead afterwards. A pointer that is not in the
// list, null included, is ignored.
void SmartLockingWatcher::removeSmartLock(SmartLock* lock) {
    if (!owns(lock)) return;
    lock->removeFileForUpdateConfirmation();
    // Must come before the erase: a delayed solveWindowClosed holds the raw pointer and would run
    // on a destroyed object.
    m_Context.delayed.CancelOwner(lock);
    std::erase_if(m_SmartLocks, [lock](const auto& l) { return l.get() == lock; });
}

// Hands the lock over alive, so unlike removeSmartLock it leaves the update confirmation
// registered. Returns null if the lock is not in the list.
std::unique_ptr<SmartLock> SmartLockingWatcher::releaseSmartLock(SmartLock* lock) {
    auto it = std::find_if(m_SmartLocks.begin(), m_SmartLocks.end(), [lock](const auto& l) { return l.get() == lock; });
    if (it == m_SmartLocks.end()) return nullptr;
    std::unique_ptr<SmartLock> taken = std::move(*it);
    m_SmartLocks.erase(it);
    // A callback still waiting would tie the lock to this watcher after it has changed owner.
    m_Context.delayed.CancelOwner(lock);
    return taken;
}

std::vector<std::unique_ptr<SmartLock>> SmartLockingWatcher::takeAbandonedSmartLocks() {
    std::vector<std::unique_ptr<SmartLock>> taken;
    for (auto& lock : m_SmartLocks)
        if (lock->abandonned()) {
            m_Context.delayed.CancelOwner(lock.get());
            taken.push_back(std::move(lock));
        }
    // Moving the locks out left null slots behind. The other methods dereference every entry
    // unchecked, so the slots have to go before anything else walks the list.
    std::erase_if(m_SmartLocks, [](const auto& l) { return !l; });
    return taken;
}

void SmartLockingWatcher::requestSyncStatusItem(const SmartLock& lock) {
    m_Context.agent.Post("0", events::kSyncRequest, {{"command", "sync-status-item"}, {"path", lock.path()}});
}

// --- windows -----------------------------------------------------------------------------------

std::unique_ptr<SmartLock> SmartLockingWatcher::createSmartLockForWindow(const SOfficeWindow& window) {
    // Null means the window gets no smart lock: it is incomplete, outside the synced projects, or
    // its path or id is already taken. The last check keeps both path and window id unique among
    // newly made locks. The caller must pass the result to addSmartLock, as nothing is stored
    // here.
    if (window.id == 0 || window.documentPath.empty() || window.rect.IsZero()) return nullptr;
    if (!m_Context.projects.IsInSyncedProject(window.documentPath)) return nullptr;
    if (smartLockForPath(window.documentPath) || smartLockForWindowId(window.id)) return nullptr;
    auto lock = std::make_unique<SmartLock>(m_Context, window.documentPath,
                                            m_Context.lockedFiles.lockForPath(window.documentPath), m_Process.name,
                                            this);
    lock->initWindowRect(window.rect);
    requestSyncStatusItem(*lock);
    VLOG(2, "Created smartlock for: " << LogText(window.documentPath) << " with windowID: " << window.id);
    // The lock begins hidden. In this class start() is called later, by handleSyncItem or
    // handleRequestCommitUpdate, once the agent has something to say about the file.
    lock->hide();
    lock->setWindowId(window.id);
    lock->setAbandonned(false);
    lock->setConnected(m_Connected);
    lock->registerFileForUpdateConfirmation();
    return lock;
}

void SmartLockingWatcher::updateSmartLockForWindow(SmartLock& lock, const SOfficeWindow& window) {
    if (window.id == 0 || window.documentPath.empty() || window.rect.IsZero()) return;
    if (!m_Context.projects.IsInSyncedProject(window.documentPath)) return;
    lock.updateWindowPosition(window.rect);
    if (lock.fileId().empty()) requestSyncStatusItem(lock);
    if (lock.windowId() != window.id) {
        lock.setWindowId(window.id);
        lock.setAbandonned(false);
        // Forgets the old window's state so that the comparison below starts afresh. If the old
        // and new windows are both minimised, the values now differ (false against true), and the
        // new window's state is applied and focus dropped; without the reset nothing would happen.
        lock.setMiniaturized(false);
    }
    if (window.minimised != lock.miniaturized()) {
        lock.setMiniaturized(window.minimised);
        if (window.minimised) lock.setFocused(false);
    }
}

// The window now shows another document, so the lock for the old path is treated as closed,
// without delay. This also sets its window id to 0, which lets createSmartLockForWindow accept the
// same window for the new path.
void SmartLockingWatcher::solveSaveAs(SmartLock& lock, const SOfficeWindow& window) {
    VLOG(1, "INFO: Save as occured: " << LogText(lock.path()) << " to: " << LogText(window.documentPath));
    windowDestroyedForSmartLock(&lock, false);
}

// True means the window is a slide show of a tracked document and must not get a lock of its own.
// The document is found by title: a lock for "talks/intro.odp" matches a title containing
// "[intro]".
bool SmartLockingWatcher::keepForPresentation(const SOfficeWindow& window) {
    // Recognised in an earlier scan; the answer holds until checkAllBadgesWindows finds the window
    // gone.
    if (m_PresentationWindows.count(window.id)) return true;
    SmartLock* candidate = nullptr;
    for (const auto& lock : m_SmartLocks) {
        const std::string stem = FileStem(lock->path());
        if (stem.empty() || window.title.find("[" + stem + "]") == std::string::npos) continue;
        // A suitable lock was already found and a second one shares its stem, as "a/intro.odp" and
        // "b/intro.odp" do. The title cannot tell them apart, so the window is handled like any
        // other.
        if (candidate) {
            VLOG(1, "INFO: found multiple windows valid for presentation mode");
            return false;
        }
        // Only a document whose own window has vanished, and which is not focused, can be the one
        // presented.
        candidate = lock->abandonned() && !lock->focused() ? lock.get() : nullptr;
    }
    if (!candidate) return false;
    // The document's close is not decided while it is being presented.
    m_Context.delayed.CancelOwner(candidate);
    // Stores the path, not the pointer, because the lock may be removed during the presentation;
    // it is looked up again when the window goes.
    m_PresentationWindows[window.id] = candidate->path();
    return true;
}

// Reconciles the smart locks with the windows now open. The order matters: save-as first, to free
// window ids; then binding and creation; then vanished windows, so that a lock rebound to another
// window is not taken for closed; then ended presentations; focus last, on the final bindings.
void SmartLockingWatcher::checkAllBadgesWindows() {
    const auto windows = m_Context.office.Windows(pid());
    for (const auto& window : windows) {
        // A window whose path has no lock but whose id has one was saved under a new name.
        if (window.id == 0 || window.documentPath.empty() || smartLockForPath(window.documentPath)) continue;
        if (SmartLock* bound = smartLockForWindowId(window.id)) solveSaveAs(*bound, window);
    }
    for (const auto& window : windows) {
        if (window.id != 0 && !smartLockForWindowId(window.id) && !smartLockForPath(window.documentPath) &&
            keepForPresentation(window))
            continue;
        if (SmartLock* lock = smartLockForPath(window.documentPath); lock && !window.documentPath.empty()) {
            // A second window of the same document is bound only once the first is gone.
            const bool firstStillOpen =
                lock->windowId() != 0 && lock->windowId() != window.id &&
                std::any_of(windows.begin(), windows.end(), [&](const SOfficeWindow& w) { return w.id == lock->windowId(); });
            // Say windows 5 and 9 show the same file and the lock holds 5. While 5 is listed, 9 is
            // skipped; once 5 is gone, 9 is bound here, and the search for vanished windows below
            // no longer sees the lock as closed.
            if (!firstStillOpen) updateSmartLockForWindow(*lock, window);
        } else if (auto made = createSmartLockForWindow(window)) {
            addSmartLock(std::move(made));
        }
    }
    // Windows gone since the last look.
    std::vector<SmartLock*> gone;
    // Collected first and handled afterwards, since handling can erase from the list being walked.
    for (const auto& lock : m_SmartLocks)
        if (lock->windowId() != 0 &&
            std::none_of(windows.begin(), windows.end(), [&](const SOfficeWindow& w) { return w.id == lock->windowId(); }))
            gone.push_back(lock.get());
    for (SmartLock* lock : gone)
        if (owns(lock)) windowDestroyedForSmartLock(lock, true);
    // A presentation that ended without its document window coming back: the document closed.
    for (auto it = m_PresentationWindows.begin(); it != m_PresentationWindows.end();) {
        const uint32_t id = it->first;
        if (std::any_of(windows.begin(), windows.end(), [id](const SOfficeWindow& w) { return w.id == id; })) {
            ++it;
            continue;
        }
        SmartLock* lock = smartLockForPath(it->second);
        // Erasing yields the next iterator, so it->second has to be read before this line.
        it = m_PresentationWindows.erase(it);
        if (lock && lock->abandonned() && lock->windowId() == 0)
            m_Context.delayed.Schedule(kWindowClosedDelay, lock, [this, lock] { solveWindowClosed(lock); });
    }
    updateFocusedWindow();
}

// Works in two steps: focus is taken from every other lock in any case, but given to the target
// only if the application is frontmost and the window is not minimised. Losing focus therefore
// does not depend on finding a new target.
void SmartLockingWatcher::updateFocusedWindow() {
    if (m_Process.pid == 0) return;
    const auto windows = m_Context.office.Windows(pid());
    auto focused = std::find_if(windows.begin(), windows.end(), [](const SOfficeWindow& w) { return w.focused; });
    SmartLock* target = focused == windows.end() ? nullptr : smartLockForWindowId(focused->id);
    for (const auto& lock : m_SmartLocks)
        if (lock.get() != target && lock->focused()) lock->setFocused(false);
    if (!target || !m_Frontmost || target->miniaturized()) return;
    target->setFocused(true);
    target->updateWindowPosition(focused->rect);
    // Repeated at each focus update until handleSyncItem has stored a file id. A pending confirm
    // command or a dirty file holds the request back.
    if (target->fileId().empty() && target->confirmCommand().empty() && !target->agentDirty())
        requestSyncStatusItem(*target);
}

void SmartLockingWatcher::hideAllBadges() {
    for (const auto& lock : m_SmartLocks) lock->setFocused(false);
}

// Takes one of two paths. A file locked by this user, and not switching version, is kept as
// abandoned and decided in solveWindowClosed, after a delay if waitForChange is set. Otherwise
// pending work is committed and the lock is normally destroyed, so callers must not use the
// pointer afterwards without checking owns().
void SmartLockingWatcher::windowDestroyedForSmartLock(SmartLock* lock, bool waitForChange) {
    lock->setWindowId(0);
    if (lock->lockStatus() == kLockedByMe && !lock->isSwitchingToNewVersion()) {
        lock->badge().animateForUnlocking();
        lock->setAbandonned(true);
        lock->setFocused(false);
        if (waitForChange)
            m_Context.delayed.Schedule(kWindowClosedDelay, lock, [this, lock] { solveWindowClosed(lock); });
        else
            solveWindowClosed(lock);
        return;
    }
    lock->hideNotification();
    lock->setFocused(false);
    lock->commitUpdate();
    // During a switch to a new version the lock has to survive its window, because handleSyncItem
    // looks for it when the "updated" operation arrives and then reopens the file.
    if (!lock->isSwitchingToNewVersion()) removeSmartLock(lock);
}

void SmartLockingWatcher::solveWindowClosed(SmartLock* lock) {
    // The call may come from the scheduler, so the lock status or version switch can have changed
    // since the window closed.
    if (lock->lockStatus() != kLockedByMe || lock->isSwitchingToNewVersion()) {
        VLOG(1, "ERROR: smartLock is in unexpected state:" << LogText(lock->path()) << " " << lock->lockStatus() << " "
                                                           << lock->isSwitchingToNewVersion());
        return;
    }
    // A changed file keeps its lock until the upload is reported.
    if (lock->isFileModified()) return;
    const Lock* record = m_Context.lockedFiles.lockForPath(lock->path());
    // Unlocking is offered only if the lock record carries the smartLock flag; without a record or
    // the flag, the file lock is left as it is and logged.
    if (record && record->smartLock)
        lock->offerUnlocking();
    else
        VLOG(1, "ERROR: Unexpected lock not originating from this agent: " << LogText(lock->path()));
}

void SmartLockingWatcher::checkSavedState() {
    for (const auto& lock : m_SmartLocks) {
        if (lock->windowId() == 0 || !lock->badge().isSavedCheckRunning()) continue;
        const std::optional<bool> saved = m_Context.office.IsDocumentSaved(pid(), lock->path());
        // An empty optional means the application gave no answer, and the last known saved state
        // is kept.
        if (saved) lock->isSavedUpdate(*saved);
    }
}

// --- agent events ------------------------------------------------------------------------------

void SmartLockingWatcher::handleEvent(const std::string& name, const TEventValues& event) {
    if (name == events::kSyncItem)
        handleSyncItem(event);
    else if (name == events::kSyncResponse)
        handleSyncResponse(event);
    else if (name == events::kSyncConflictResolved)
        handleSyncConflictResolved(event);
}

void SmartLockingWatcher::lockedFilesListChanged(const Lock& changed) {
    if (SmartLock* lock = smartLockForPath(changed.path)) lock->setLock(&changed);
}

// Finds the lock by file id first, so a renamed file is still recognised and its path corrected;
// the path is the fallback for a lock that has no id yet. Then it stores the reported fields, acts
// on the operation, applies the status, and finally decides whether an abandoned lock can go.
void SmartLockingWatcher::handleSyncItem(const TEventValues& event) {
    const std::string& fileId = Value(event, "file_id");
    const std::string& path = Value(event, "path");
    SmartLock* lock = fileId.empty() ? nullptr : smartLockForFileId(fileId);
    if (lock && HasValue(event, "path") && lock->path() != path) {
        VLOG(1, "WARNING: path changed from:" << LogText(lock->path()) << " to:" << LogText(path));
        lock->setPath(path);
    }
    if (!lock && HasValue(event, "path")) lock = smartLockForPath(path);
    if (!lock) return;

    // A missing status or operation becomes -1, which equals none of the constants, so it is not
    // confused with 0, "in sync" or "no operation".
    const int status = IntValue(event, "status", -1);
    const int op = IntValue(event, "op", -1);
    if (!fileId.empty()) lock->setFileId(fileId);
    // While the file is dirty on this side, the known last modifier is not overwritten.
    if (status != kStatusAgentDirty) lock->setLastModifiedId(Value(event, "modified_by_id"), Value(event, "modified_by"));
    if (HasValue(event, "changed_at")) lock->setChangedAt(IntValue(event, "changed_at"));
    if (HasValue(event, "item_id")) lock->setItemId(Value(event, "item_id"));
    if (HasValue(event, "permissions")) lock->setPermissions(IntValue(event, "permissions"));

    switch (op) {
        case kOpRename:
            // LibreOffice keeps the old name in its window after a rename on the service: say so.
            if (m_Process.bundle == kLibreOfficeIdentifier) lock->showFileRenamed();
            break;
        case kOpDelete: VLOG(2, "Delete"); break;
        case kOpUploaded:
            if (lock->agentDirty() && lock->confirmCommand() == "DeleteFileRequest") lock->fileRecreated();
            break;
        case kOpUpdated:
            if (lock->isSwitchingToNewVersion()) {
                lock->setAgentDirty(false);
                openNewWindowForPath(lock->path());
                lock->openNewVersion();
            }
            break;
        default: break;
    }

    if (status == kStatusPendingDelete) {
        // The early return keeps a file awaiting deletion from reaching start() below, which would
        // undo this.
        lock->hideBadge();
        lock->setStarted(false);
        return;
    }
    if (status == kStatusAgentDirty) {
        lock->setAgentDirty(true);
    } else if (status == kStatusInSync) {
        // Tested before the flag is cleared, so the auto lock is reset only on the change from
        // dirty to in sync, not on every in-sync event.
        if (lock->agentDirty()) lock->resetAutoLock();
        lock->setAgentDirty(false);
    }

    // The file was opened in place of another one, after a conflict. The marker says which role
    // the other path has, so that the lock can refer to its counterpart.
    if (auto waiting = m_WaitingToBeOpen.find(lock->path()); waiting != m_WaitingToBeOpen.end()) {
        const auto& [marker, other] = waiting->second;
        if (marker == "OriginalPath") {
            lock->setOriginalFilePath(other);
            lock->showShowingConflictVersion();
        } else if (marker == "ConflictPath") {
            lock->setConflictFilePath(other);
            lock->showShowingOriginalVersion();
        } else {
            VLOG(1, "ERROR: Unexpected params for file reopening: " << LogText(marker));
            return;
        }
        // Erased after use because other refers into this entry, and so that a later event does
        // not announce the version again.
        m_WaitingToBeOpen.erase(waiting);
    }

    lock->setConnected(m_Connected);
    lock->start();

    // Completes the close that solveWindowClosed left open for a modified file. For example, an
    // event with operation 21 and status 0 on an abandoned lock leads to offerUnlocking, and the
    // lock is removed if that returns true. With any other status it stays and waits for a further
    // event.
    if ((op == kOpNone || EndsUpload(op)) && lock->abandonned()) {
        if (status == kStatusInSync && lock->offerUnlocking()) removeSmartLock(lock);
    } else if (EndsUpload(op)) {
        lock->updateOriginalDate();
    } else if (op == kOpUnlocked && lock->abandonned() && !lock->agentDirty()) {
        removeSmartLock(lock);
    }
    // The lock may have been destroyed just above, so it must not be used from here on.
    updateFocusedWindow();
}

void SmartLockingWatcher::handleSyncResponse(const TEventValues& event) {
    const std::string& command = Value(event, "command");
    if (command != "lock" && command != "unlock") return;
    // A result of 0, or none at all, counts as success and needs no handling here.
    if (IntValue(event, "result", 0) == 0) return;
    SmartLock* lock = smartLockForPath(Value(event, "path"));
    if (!lock) return;
    const bool locking = command == "lock";
    VLOG(1, (locking ? "ERROR: Error during locking of file: " : "ERROR: Error during unlocking of file: ")
                << LogText(lock->path()));
    lock->errorDuringLock(locking);
}

void SmartLockingWatcher::handleSyncConflictResolved(const TEventValues& event) {
    if (!HasValue(event, "original_path") || !HasValue(event, "new_name")) return;
    const std::string& original = Value(event, "original_path");
    const std::string& newName = Value(event, "new_name");
    SmartLock* lock = smartLockForPath(original);
    if (!lock) return;
    if (!IsPlainName(newName)) {
        VLOG(1, "ERROR: conflict copy name is not a plain file name: " << LogText(newName));
        return;
    }
    const std::string newPath = Folder(original) + "/" + newName;
    // A version switch is already in progress, so the copy's path is only recorded and no window
    // is closed.
    if (lock->showingNewVersion() || lock->isSwitchingToNewVersion()) {
        lock->setConflictFilePath(newPath);
        return;
    }
    // Keyed by the copy's path and stored before the close, because the entry is read when a sync
    // event for that path arrives. With original "/p/a.odt" and new name "a-2.odt", the key is
    // "/p/a-2.odt" and the lock found there gets "/p/a.odt" as its original.
    if (lock->windowId() != 0) m_WaitingToBeOpen[newPath] = {"OriginalPath", original};
    closeWindowForPath(original, 1, newPath);
}

// Returns -1 if the watcher is not running, 0 if it has no lock for the path, and 1 if the command
// was taken on.
int SmartLockingWatcher::handleRequestCommitUpdate(const TEventValues& event) {
    SmartLock* lock = smartLockForPath(Value(event, "file-path"));
    if (!m_Running) return -1;
    if (!lock) return 0;
    lock->setItemIdForConfirmCommand(Value(event, "item-id"));
    lock->beginOperation(Value(event, "confirm-command"));
    if (!lock->started()) {
        lock->start();
        lock->showBadge();
    }
    return 1;
}

bool SmartLockingWatcher::handleNotification(const std::string& text) {
    const size_t colon = text.find(':');
    // Without a colon, find returns npos and substr yields the whole text, so a bare
    // "smart-locking" passes here and is left to ParsePopupLink to judge.
    if (text.substr(0, colon) != "smart-locking") {
        VLOG(1, "ERROR: unexpected notification message: " << LogText(text));
        return false;
    }
    const std::optional<SPopupAction> parts = ParsePopupLink(text);
    if (!parts) return false;
    return handlePopupAction(parts->path, parts->type, parts->action);
}

// Returns true only if the action was carried out for a known lock; an unknown path, type or
// action gives false.
bool SmartLockingWatcher::handlePopupAction(const std::string& path, const std::string& type,
                                            const std::string& action) {
    SmartLock* lock = smartLockForPath(path);
    if (!lock) return false;
    if (type == "8") {
        if (action == "UNLOCK") {
            // The request has to precede the removal, which destroys the lock.
            lock->requestUnlock();
            removeSmartLock(lock);
            return true;
        }
        if (action == "NOTNOW") {
            removeSmartLock(lock);
            return true;
        }
    } else if (type == "7") {
        if (action == "UNLOCK") {
            // With no follow-up path, the callback of the close opens nothing.
            closeWindowForPath(lock->path(), 1, std::string());
            return true;
        }
        if (action == "NOTNOW") {
            openNewWindowForPath(lock->path());
            return true;
        }
    }
    return false;
}

// --- closing and opening -----------------------------------------------------------------------

void SmartLockingWatcher::addWaitingForReopen(const std::string& path, const std::string& marker,
                                              const std::string& otherPath) {
    // A second entry for the same path replaces the first. The marker must be "OriginalPath" or
    // "ConflictPath", the two that handleSyncItem accepts.
    m_WaitingToBeOpen[path] = {marker, otherPath};
}

void SmartLockingWatcher::closeWindowForPath(const std::string& path, int saving, const std::string& newPath) {
    // The close may answer after this watcher is gone. The weak pointer does not prolong m_Alive,
    // so lock() then fails and this is not touched.
    std::weak_ptr<bool> alive = m_Alive;
    m_Context.office.CloseDocument(pid(), path, SavingFromInt(saving), [this, alive, newPath](int) {
        // Whatever the close answered, the other file is opened.
        if (alive.lock()) openNewWindowForPath(newPath);
    });
}

bool SmartLockingWatcher::openNewWindowForPath(const std::string& path) {
    if (path.empty()) return false;
    if (m_Context.office.OpenDocument(pid(), path)) return true;
    VLOG(1, "ERROR: unable to open file: " << LogText(path));
    return false;
}

}  // namespace velko::collab
