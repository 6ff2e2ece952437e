/*
 * Keeps a copy of the user's own locks together with a separate map of ticks, and answers the
 * view's questions from the two. Changes in the list arrive through an observer, which replaces
 * the copy, drops outdated ticks and tells the view to redraw. The view then pulls its rows and
 * button states back out of the controller. Unlocking only posts requests; rows and ticks change
 * when the list reports the result.
 */
#include "client/statusapp/locking/LockedFilesController.h"

#include "common/contract/AgentEvents.h"

namespace velko::statusapp {

namespace {
bool Selectable(const collab::Lock& lock) { return lock.lockStatus != collab::kUnlockPending; }
}  // namespace

CLockedFilesController::CLockedFilesController(collab::LockedFilesList& list, collab::IAgentChannel& agent,
                                               SProjectNames projects, IFileRevealer& revealer)
    : m_List(list), m_Agent(agent), m_Projects(std::move(projects)), m_Revealer(revealer) {
    m_Observer = m_List.AddObserver([this](const collab::Lock& changed) { lockedFilesListChanged(changed); });
    m_MyLocks = m_List.myLocks();
}

// The observer's callback captures this, so it must not stay registered once the controller is
// gone.
CLockedFilesController::~CLockedFilesController() { m_List.RemoveObserver(m_Observer); }

void CLockedFilesController::show() {
    // Refreshed even without a view, because the menu entry counts the same copy.
    m_MyLocks = m_List.myLocks();
    if (!m_View) return;
    m_View->BringToFront();
    m_View->Reload();
}

void CLockedFilesController::unlockFiles() {
    if (!m_Connected) return;
    for (const collab::Lock& lock : m_MyLocks) {
        if (!Selectable(lock) || !Ticked(lock)) continue;
        m_Agent.Post("1", contract::events::kSyncRequest, {{"command", "unlock"}, {"path", lock.path}});
    }
}

void CLockedFilesController::selectAllClicked(bool on) {
    // Clearing stores false instead of erasing, so a non-empty map does not mean that something is
    // ticked.
    for (const collab::Lock& lock : m_MyLocks)
        if (Selectable(lock)) m_SelectedFiles[lock.fileID] = on;
    Reload();
}

void CLockedFilesController::setTicked(size_t row, bool on) {
    if (row >= m_MyLocks.size() || !Selectable(m_MyLocks[row])) return;
    m_SelectedFiles[m_MyLocks[row].fileID] = on;
    Reload();
}

void CLockedFilesController::onDoubleClick(int row) {
    if (row < 0 || size_t(row) >= m_MyLocks.size()) return;
    m_Revealer.RevealFile(m_MyLocks[size_t(row)].path);
}

void CLockedFilesController::setConnected(bool connected) {
    m_Connected = connected;
    Reload();
}

void CLockedFilesController::projectsListChanged() { Reload(); }

void CLockedFilesController::lockedFilesListChanged(const collab::Lock& changed) {
    m_MyLocks = m_List.myLocks();
    if (m_MyLocks.empty()) {
        // Without this, a file locked again later under the same id would come up already ticked.
        m_SelectedFiles.clear();
        if (m_View) m_View->CloseWindow();
        return;
    }
    // Ticks outlive the replaced copy because they are keyed by id, so the one for a released or
    // pending lock has to be removed here.
    if (!changed.locked || changed.lockStatus == collab::kUnlockPending) m_SelectedFiles.erase(changed.fileID);
    Reload();
}

bool CLockedFilesController::Ticked(const collab::Lock& lock) const {
    auto it = m_SelectedFiles.find(lock.fileID);
    return it != m_SelectedFiles.end() && it->second;
}

SLockedFileRow CLockedFilesController::Row(size_t row) const {
    SLockedFileRow out;
    // A row past the end yields a default row, which is neither selectable nor ticked.
    if (row >= m_MyLocks.size()) return out;
    const collab::Lock& lock = m_MyLocks[row];
    out.fileID = lock.fileID;
    out.path = lock.path;
    out.relativePath = m_Projects.relativePath ? m_Projects.relativePath(lock.path) : lock.path;
    out.project = m_Projects.projectName ? m_Projects.projectName(lock.path) : std::string();
    out.team = lock.teamName;
    out.lockTime = lock.lockTime;
    out.selectable = Selectable(lock);
    out.ticked = out.selectable && Ticked(lock);
    return out;
}

bool CLockedFilesController::UnlockEnabled() const {
    if (!m_Connected || m_SelectedFiles.empty()) return false;
    for (const collab::Lock& lock : m_MyLocks)
        if (Selectable(lock) && Ticked(lock)) return true;
    return false;
}

bool CLockedFilesController::SelectAllChecked() const {
    if (m_SelectedFiles.empty()) return false;
    bool any = false;
    for (const collab::Lock& lock : m_MyLocks) {
        if (!Selectable(lock)) continue;
        if (!Ticked(lock)) return false;
        any = true;
    }
    // Pending rows are skipped above: with A ticked and B pending this is true, but with only
    // pending rows any stays false and the box is unchecked.
    return any;
}

bool CLockedFilesController::SelectAllEnabled() const {
    for (const collab::Lock& lock : m_MyLocks)
        if (Selectable(lock)) return true;
    return false;
}

std::string CLockedFilesController::MenuItemTitle() const {
    if (m_MyLocks.size() == 1) return "1 locked file...";
    return std::to_string(m_MyLocks.size()) + " locked files...";
}

void CLockedFilesController::Reload() {
    if (m_View) m_View->Reload();
}

}  // namespace velko::statusapp
