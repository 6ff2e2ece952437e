/*
 * Passes agent events, office process changes and settings on to the watchers that hold the smart
 * locks. Nothing is watched until the agent reports sync error 0; then start creates a watcher for
 * each running process of a watched application and delivers the updates stored so far. A
 * postponed update is taken by a watcher, stored, or confirmed at once, so the agent gets its
 * answer in the end. When a process ends, its abandoned smart locks move to the auxiliary watcher,
 * and a new smart lock for the same document replaces them there.
 */
#include "client/collaboration/SmartLockingManager.h"

#include <algorithm>

#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/text/LogText.h"

namespace velko::collab {

namespace events = contract::events;

namespace {

constexpr char kRequestCommitUpdate[] = "request-commit-update";
constexpr double kDesktopSwitchDelay = 1.0;

}  // namespace

SmartLockingManager::SmartLockingManager(SCollabContext& context)
    : m_Context(context),
      m_WatchedApplications{kLibreOfficeIdentifier},
      m_Enabled(context.account.SmartBadge()) {
    // The callback uses m_AuxWatcher, which is created a few lines further down, so nothing in
    // between may cause a change of the locked-files list.
    m_LockedFilesObserver = m_Context.lockedFiles.AddObserver([this](const Lock& changed) {
        for (const auto& watcher : m_Watchers) watcher->lockedFilesListChanged(changed);
        m_AuxWatcher->lockedFilesListChanged(changed);
    });
    m_Context.lockedFiles.SetBadgeVisible([this](const std::string& path) { return isSmartBadgeVisibleForPath(path); });
    m_AuxWatcher = std::make_unique<SmartLockingWatcher>(m_Context, *this, SOfficeProcess{});
    // Registered last, because the backend may call back as soon as it has a listener and those
    // calls need the members above.
    m_Context.office.SetListener(this);
}

SmartLockingManager::~SmartLockingManager() {
    // The outside is cut off first: listener, observer, visibility callback and delayed calls all
    // lead back to this object. The watchers are then destroyed while the manager is still whole,
    // since they hold a reference to it as their host.
    m_Context.office.SetListener(nullptr);
    m_Context.lockedFiles.RemoveObserver(m_LockedFilesObserver);
    m_Context.lockedFiles.SetBadgeVisible({});
    m_Context.delayed.CancelOwner(this);
    m_Watchers.clear();
    m_AuxWatcher.reset();
    // Requests no watcher took are not left waiting.
    while (!m_PendingOrder.empty()) {
        auto it = m_PendingCommitUpdates.find(m_PendingOrder.front());
        m_PendingOrder.pop_front();
        if (it == m_PendingCommitUpdates.end()) continue;
        confirmAtOnce(it->second);
        m_PendingCommitUpdates.erase(it);
    }
}

// --- events ------------------------------------------------------------------------------------

void SmartLockingManager::handleEvent(const std::string& name, const TEventValues& event) {
    // The list sees each event before the watchers do, so a watcher that asks it during the same
    // event finds the new state.
    m_Context.lockedFiles.HandleEvent(name, event);
    if (name == kRequestCommitUpdate) {
        handleRequestCommitUpdate(event);
    } else if (name == events::kSyncError) {
        handleAgentStarted(event);
    } else if (name == events::kSyncItem || name == events::kSyncResponse || name == events::kSyncConflictResolved) {
        for (const auto& watcher : m_Watchers) watcher->handleEvent(name, event);
        m_AuxWatcher->handleEvent(name, event);
    }
}

void SmartLockingManager::handleAgentStarted(const TEventValues& event) {
    // An event without an "error" value is not taken for success, and the fallback of -1 is not
    // zero either.
    if (!HasValue(event, "error") || IntValue(event, "error", -1) != 0) return;
    m_Initialized = true;
    // Watching starts before the agent is told, and the message is sent even if smart locking is
    // disabled. A repeated error 0 sends it again, while start returns early when already running.
    updateSmartLockingManagerState();
    m_Context.agent.Post("0", events::kSyncRequest, {{"command", "smartlock-initialized"}});
}

void SmartLockingManager::notifyConnectionStatus(int status) { setConnected(status == kConnectionLoggedIn); }

void SmartLockingManager::notifyAgentSettings(unsigned hint) {
    setEnabled(m_Context.account.SmartBadge());
    for (const auto& watcher : m_Watchers)
        for (const auto& lock : watcher->smartLocks()) lock->notifyAgentSettings(hint);
}

// Before the agent has started just the flag is kept; handleAgentStarted applies it later.
void SmartLockingManager::setEnabled(bool enabled) {
    m_Enabled = enabled;
    if (m_Initialized) updateSmartLockingManagerState();
}

void SmartLockingManager::updateSmartLockingManagerState() {
    if (m_Enabled)
        start();
    else
        pause();
}

void SmartLockingManager::setConnected(bool connected) {
    // Kept for watchers created later, which get it in frontmostApplication.
    m_Connected = connected;
    for (const auto& watcher : m_Watchers) watcher->setConnected(connected);
    m_AuxWatcher->setConnected(connected);
    if (connected) m_Context.lockedFiles.repopulateList();
}

// --- watching ----------------------------------------------------------------------------------

void SmartLockingManager::start() {
    if (m_Running) return;
    // Has to be set before the checks below, because frontmostApplication returns at once while
    // not running.
    m_Running = true;
    m_Context.agent.AnnounceSmartLocking(true);
    checkAllApplications();
    // The scan made each process it found frontmost in turn, which leaves the last one marked.
    // This sets the mark right. Stored updates follow once the watchers that could take them
    // exist.
    if (auto front = m_Context.office.FrontmostProcess()) frontmostApplication(*front);
    solvePendingCommitUpdateCommands();
}

// Watchers and their smart locks stay, so a later start goes on with the same ones. The agent is
// told just once, on the change from running to paused.
void SmartLockingManager::pause() {
    if (m_Running) m_Context.agent.AnnounceSmartLocking(false);
    m_Running = false;
    for (const auto& watcher : m_Watchers) watcher->setFrontmost(false);
}

bool SmartLockingManager::isWatched(const std::string& bundle) const {
    return std::find(m_WatchedApplications.begin(), m_WatchedApplications.end(), bundle) != m_WatchedApplications.end();
}

void SmartLockingManager::checkAllApplications() {
    const auto processes = m_Context.office.RunningProcesses();
    for (const auto& bundle : m_WatchedApplications) {
        size_t count = 0;
        for (const auto& process : processes) {
            if (process.bundle != bundle) continue;
            ++count;
            frontmostApplication(process);
        }
        if (count > 1) VLOG(1, "ERROR: detected multiple applications for identifier: " << bundle);
    }
}

void SmartLockingManager::frontmostApplication(const SOfficeProcess& process) {
    if (!m_Running) return;
    if (!isWatched(process.bundle)) {
        // Another program in front takes the mark from our watchers but gets no watcher of its
        // own.
        for (const auto& watcher : m_Watchers) watcher->setFrontmost(false);
        return;
    }
    if (!smartLockingWatcherForPid(process.pid)) {
        auto watcher = std::make_unique<SmartLockingWatcher>(m_Context, *this, process);
        SmartLockingWatcher& added = *watcher;
        // The watcher joins the list before it starts, so calls it makes back to the manager
        // during start can find it. The reference stays valid, as the move hands over the pointer
        // and not the object.
        m_Watchers.push_back(std::move(watcher));
        added.setConnected(m_Connected);
        added.start();
    }
    for (const auto& watcher : m_Watchers) watcher->setFrontmost(watcher->pid() == process.pid);
}

// The pointer is borrowed: it is good until that process ends and its watcher is erased.
SmartLockingWatcher* SmartLockingManager::smartLockingWatcherForPid(int pid) const {
    for (const auto& watcher : m_Watchers)
        if (watcher->pid() == pid) return watcher.get();
    return nullptr;
}

bool SmartLockingManager::isSmartBadgeVisibleForPath(const std::string& path) const {
    // The first watcher that has the path decides, even if its badge is hidden. The auxiliary
    // watcher is not asked.
    for (const auto& watcher : m_Watchers)
        if (SmartLock* lock = watcher->smartLockForPath(path)) return lock->isBadgeVisible();
    return false;
}

void SmartLockingManager::checkSavedStates() {
    if (!m_Running) return;
    for (const auto& watcher : m_Watchers) watcher->checkSavedState();
}

void SmartLockingManager::OnProcessActivated(const SOfficeProcess& process) { frontmostApplication(process); }

void SmartLockingManager::OnProcessTerminated(int pid) {
    auto it = std::find_if(m_Watchers.begin(), m_Watchers.end(), [pid](const auto& w) { return w->pid() == pid; });
    if (it == m_Watchers.end()) return;
    // Taken out of the list before it is stopped, so that lookups no longer find it. It lives to
    // the end of this method, which is long enough to hand over its abandoned smart locks; the
    // others go with it.
    std::unique_ptr<SmartLockingWatcher> watcher = std::move(*it);
    m_Watchers.erase(it);
    watcher->stop();
    // The user's own locks of closed documents wait for their upload in the auxiliary watcher.
    for (auto& lock : watcher->takeAbandonedSmartLocks()) addSmartLockToAuxWatcher(std::move(lock));
}

void SmartLockingManager::OnDesktopSwitched() {
    // The watchers are looked up when the call runs, not now, since processes may come and go in
    // between. The manager is named as owner so that its destructor can cancel the call.
    m_Context.delayed.Schedule(kDesktopSwitchDelay, this, [this] {
        for (const auto& watcher : m_Watchers) {
            if (!watcher->frontmost()) continue;
            watcher->hideAllBadges();
            watcher->checkAllBadgesWindows();
        }
    });
}

void SmartLockingManager::OnWindowsChanged(int pid) {
    if (SmartLockingWatcher* watcher = smartLockingWatcherForPid(pid); watcher && watcher->running())
        watcher->checkAllBadgesWindows();
}

// --- the auxiliary watcher ---------------------------------------------------------------------

void SmartLockingManager::addSmartLockToAuxWatcher(std::unique_ptr<SmartLock> lock) {
    // The former delegate is a watcher about to be destroyed, so the smart lock must be pointed at
    // its new one first.
    lock->setDelegate(m_AuxWatcher.get());
    // Straight in: the auxiliary watcher has no second copy of its own locks to drop.
    m_AuxWatcher->adopt(std::move(lock));
}

void SmartLockingManager::removeSmartLockFromAuxWatcher(SmartLock& added) {
    // A document reopened after its program ended: the new smart lock takes the place of the
    // adopted one. The new one has no file id yet, so the path decides when the id cannot.
    SmartLock* adopted = nullptr;
    if (!added.fileId().empty()) adopted = m_AuxWatcher->smartLockForFileId(added.fileId());
    if (!adopted) adopted = m_AuxWatcher->smartLockForPath(added.path());
    if (!adopted || adopted == &added) return;
    std::unique_ptr<SmartLock> old = m_AuxWatcher->releaseSmartLock(adopted);
    // A postponed update the old one still held now waits on the open document.
    if (!old->confirmCommand().empty() && added.confirmCommand().empty()) {
        added.setItemIdForConfirmCommand(old->itemIdForConfirmCommand());
        added.beginOperation(old->confirmCommand());
        old->setItemIdForConfirmCommand(std::string());
        old->beginOperation(std::string());
    }
    // The same path stays registered for the new smart lock.
    if (old->path() != added.path()) old->removeFileForUpdateConfirmation();
}

// --- postponed updates -------------------------------------------------------------------------

void SmartLockingManager::handleRequestCommitUpdate(const TEventValues& event) {
    // Enabled but not running means a start is still to come, so the request can wait. When
    // disabled, both branches are skipped and the update is confirmed right away.
    if (m_Enabled && !m_Running) {
        storePending(event);
        return;
    }
    if (m_Enabled && m_Running) {
        bool notRunning = false;
        for (const auto& watcher : m_Watchers) {
            // An answer of 1 means taken, 0 that the file is not open there, and -1 that the
            // watcher has not started. The loop goes on after -1, because a later watcher may
            // still take the request.
            const int answer = watcher->handleRequestCommitUpdate(event);
            if (answer == 1) return;
            if (answer == -1) notRunning = true;
        }
        if (notRunning) {
            storePending(event);
            return;
        }
    }
    confirmAtOnce(event);
}

void SmartLockingManager::storePending(const TEventValues& event) {
    const std::string& itemId = Value(event, "item-id");
    if (auto it = m_PendingCommitUpdates.find(itemId); it != m_PendingCommitUpdates.end()) {
        // The newer request keeps the old place in the queue. If item 0 is replaced while 1000
        // wait, it is still the first to be pushed out, with its newer command.
        it->second = event;
        return;
    }
    m_PendingCommitUpdates.emplace(itemId, event);
    m_PendingOrder.push_back(itemId);
    // The agent waits for every stored request: one pushed out is confirmed now, not lost.
    while (m_PendingOrder.size() > kMaxPendingCommitUpdates) {
        auto oldest = m_PendingCommitUpdates.find(m_PendingOrder.front());
        m_PendingOrder.pop_front();
        if (oldest == m_PendingCommitUpdates.end()) continue;
        VLOG(1, "WARNING: too many postponed updates waiting, confirming item " << LogText(oldest->first));
        confirmAtOnce(oldest->second);
        m_PendingCommitUpdates.erase(oldest);
    }
}

void SmartLockingManager::confirmAtOnce(const TEventValues& event) {
    // The key changes on the way: the request's "confirm-command" goes back as "commit-command".
    m_Context.agent.Post("0", events::kSyncRequest,
                         {{"command", "confirm-commit-update"},
                          {"commit-command", Value(event, "confirm-command")},
                          {"item-id", Value(event, "item-id")}});
}

void SmartLockingManager::solvePendingCommitUpdateCommands() {
    if (m_PendingCommitUpdates.empty()) return;
    std::map<std::string, TEventValues> taken;
    // Both containers are emptied before delivery, because handleRequestCommitUpdate may store a
    // request again. Storing into the map being walked could hand out the same request over and
    // over; this way it waits for the next call.
    taken.swap(m_PendingCommitUpdates);
    std::deque<std::string> order;
    order.swap(m_PendingOrder);
    for (const auto& itemId : order) {
        auto it = taken.find(itemId);
        if (it != taken.end()) handleRequestCommitUpdate(it->second);
    }
}

// --- popups ------------------------------------------------------------------------------------

void SmartLockingManager::handleNotification(const std::string& text) {
    const size_t colon = text.find(':');
    // Without a colon the whole text is compared, since substr then runs to the end.
    if (text.substr(0, colon) != "smart-locking") {
        VLOG(1, "ERROR: unexpected notification message: " << LogText(text));
        return;
    }
    const std::optional<SPopupAction> parts = ParsePopupLink(text);
    if (!parts) return;
    handlePopupAction(parts->path, parts->type, parts->action);
}

void SmartLockingManager::handlePopupAction(const std::string& path, const std::string& type,
                                            const std::string& action) {
    // A watcher with a matching smart lock handles the button itself. Otherwise just the unlock of
    // a type 8 popup is still carried out, because it needs nothing but the path.
    for (const auto& watcher : m_Watchers)
        if (watcher->handlePopupAction(path, type, action)) return;
    if (action == "UNLOCK" && type == "8")
        m_Context.agent.Post("0", events::kSyncRequest, {{"command", "unlock"}, {"path", path}});
}

}  // namespace velko::collab
