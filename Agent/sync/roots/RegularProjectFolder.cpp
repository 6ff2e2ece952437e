/*
 * Runs one regular sync root: it brings the root up, keeps a watcher on it and turns the watcher's
 * events into item notifications or scan requests. Initialize settles a missing root first, then
 * starts the watcher, the trash and, for a root that already existed, an import; m_Running then
 * opens the event handlers until Halt closes them. One timer serves both watcher states, retrying
 * a failed start or testing a running watcher with a short-lived file. Handled events set m_Alive
 * and the self-test clears it. A second timer requests full rescans, at an interval that depends
 * on whether a watcher runs.
 */
#include "Agent/sync/roots/RegularProjectFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <ctime>

#include "Agent/sync/commands/ProjectImportCommand.h"
#include "Agent/sync/commands/RenameItemNotification.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/roots/MpfUtil.h"
#include "Agent/sync/store/SyncItem.h"
#include "Agent/sync/update/ItemNotifications.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"
#include "platform/clock/Clock.h"

namespace velko::sync {


namespace {
// Uses stat, not lstat, so a link to a folder counts as a folder. Any stat failure counts as
// missing, whatever its cause.
bool IsFolderFollowingLinks(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

// rootPath must come without a trailing slash, since the cache and trash paths are built by adding
// "/" and a name, and IsInTrash expects the slash right after the root. Null traits select the
// engine's own for regular storage.
CRegularProjectFolder::CRegularProjectFolder(CUpdateEngine* engine, long long rootId, const std::string& rootPath,
                                             ESyncRootType rootType, CFileSystemTraits* traits)
    : CProjectFolder(engine, rootId, rootPath, rootPath + "/" + FILE_CACHE_FOLDER_NAME,
                     rootPath + "/" + TRASH_FOLDER_NAME, rootType,
                     traits ? *traits : engine->FsTraits(FS_TYPE_REGULAR)),
      m_WatcherTimer([this](CTimer* timer) {
          // The role is read when the timer fires, so StartWatcher can switch between retry and
          // self-test without a second timer.
          if (m_WatcherTimerRole == WATCHER_TIMER_RETRY) OnCreateWatcher(timer);
          else OnDetectionTimeout(timer);
      }),
      m_RescanTimer(this, &CRegularProjectFolder::OnRescanTimer) {}

// Halt reaches the watcher timer through StopWatcher, which returns early when there is no
// watcher. A timer still in the retry role is therefore unregistered here, before the object its
// callback captures is gone.
CRegularProjectFolder::~CRegularProjectFolder() {
    Halt();
    m_WatcherTimer.Unregister();
    m_RescanTimer.Unregister();
}

// False means the root is not running: either a pending delete of an external root was carried
// out, which reports nothing here, or a step threw and the exception was reported.
bool CRegularProjectFolder::Initialize() {
    try {
        const bool exists = IsFolderFollowingLinks(m_RootPath);
        // Must come before CreateMPF: a master root that vanished while the database still has
        // projects for it has to raise an error, not be replaced by an empty folder.
        if (HandleMissingRoot(exists)) return false;
        if (exists) VerifyProjectRoot();
        else CreateMPF();
        StartWatcher();
        m_Trash.Initialize();
        if (exists) {
            // An import already running for this root is left to finish, so that two never work on
            // the same folder. A root created just above skips this step.
            if (CProjectImportCommand::IsRunning(m_Engine, m_RootPath)) {
                VLOG(4, "Detected ongoing import - import not started.");
            } else {
                CProjectImportCommand::Start(m_Engine, m_RootPath, true);
            }
        }
    } catch (const CProjectFolderException& e) {
        Report(e);
        return false;
    }
    // Set last, because the notify handlers return at once while it is false; a failed start thus
    // leaves them closed.
    m_Running = true;
    return true;
}

// True tells Initialize to stop without an error; false lets it go on, and a missing root that
// matters throws. A missing master root without projects returns false, so Initialize creates it.
bool CRegularProjectFolder::HandleMissingRoot(bool exists) {
    if (m_RootType == EXTERNAL_PROJECT_FOLDER) {
        // The pending delete is looked for before exists is used, so an external root marked for
        // deletion is deleted whether or not its folder is still there. The row must be a
        // top-level folder, with parent 0.
        CSyncItemPtr item = m_Engine->PathCache().FindItem(m_RootPath);
        if (item && item->item_type() == ITEM_TYPE_FOLDER && item->parent_id() == 0 &&
            item->status() == PendingDelete) {
            VLOG(1, "External project emulate delete: " << m_RootPath);
            CDeleteItemNotification::Process(m_Engine, item.Get());
            return true;
        }
        if (exists) return false;
        VLOG(1, "External project folder missing: path=" << m_RootPath);
        throw CreateException(SYNC_ERROR_ROOT_MISSING);
    }
    if (exists || !m_Engine->ProjectsDb().HaveProjects(m_RootPath)) return false;
    VLOG(1, "Master project folder missing: path=" << m_RootPath);
    throw CreateException(SYNC_ERROR_ROOT_MISSING);
}

void CRegularProjectFolder::RestartRescanTimer(double interval) {
    m_RescanTimer.RegisterAsTimer(0.0, interval);
}

void CRegularProjectFolder::StartWatcher() {
    CTwoWaySyncCoreClient* client = m_Engine->CoreClient();
    // Without a core client there can be no watcher, and this takes the same path as a failed
    // start.
    m_Watcher = client ? client->StartWatcher(m_RootPath, m_Engine->Thread(), this) : nullptr;
    const CSyncConfigPtr config = m_Engine->Config();
    if (m_Watcher) {
        VLOG(3, "Sync watcher started: " << m_RootPath);
        StartWatcherDetection();
        RestartRescanTimer(config->FullRescanInterval());
        Report(CreateException(SYNC_ERROR_WATCHER_STARTED));
        return;
    }
    VLOG(2, "Sync failed to start watcher: " << m_RootPath);
    // On a retry the timer is already registered and keeps its period and role; registering it
    // again on each failure would also restart the rescan timer each time. The rescan interval for
    // a missing watcher applies until a start succeeds.
    if (!m_WatcherTimer.IsRegistered()) {
        m_WatcherTimerRole = WATCHER_TIMER_RETRY;
        m_WatcherTimer.RegisterAsTimer(kWatcherRetryInterval, kWatcherRetryInterval);
        RestartRescanTimer(config->InvalidWatcherRescanInterval());
    }
    Report(CreateException(SYNC_ERROR_INVALID_WATCHER));
}

void CRegularProjectFolder::StopWatcher() {
    if (!m_Watcher) return;
    CWatcherInterface* watcher = m_Watcher;
    // Cleared before the client is called, so a nested StopWatcher returns at its first line and
    // the watcher is not stopped twice.
    m_Watcher = nullptr;
    if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient()) client->StopWatcher(watcher);
    // Also needed for a restart: were the timer still registered, a failing StartWatcher would
    // skip its retry branch and leave the timer in the self-test role.
    m_WatcherTimer.Unregister();
}

void CRegularProjectFolder::Halt() {
    // Comes first so that events delivered while the watcher is being stopped are dropped.
    m_Running = false;
    StopWatcher();
    m_RescanTimer.Unregister();
    // A halted root's trash deletes nothing more on its timers; callers still holding the folder
    // get "resource unavailable" from it.
    m_Trash.Halt();
}

void CRegularProjectFolder::OnCreateWatcher(CTimer*) {
    // A start that succeeds turns this timer into the self-test.
    StartWatcher();
}

void CRegularProjectFolder::StartWatcherDetection() {
    m_WatcherTimerRole = WATCHER_TIMER_DETECTION;
    m_WatcherTimer.RegisterAsTimer(kDetectionInterval, kDetectionInterval);
    WriteDetectionFile();
}

// Creates and removes a file in the cache folder so that a working watcher has something to
// report. The next OnDetectionTimeout judges the result by m_Alive; nothing here reads the written
// time back.
void CRegularProjectFolder::WriteDetectionFile() {
    // Cleared before the file is touched; clearing it afterwards could wipe out the very event
    // this write causes.
    m_Alive = false;
    const std::string path = m_FileCacheFolder + "/" + WATCHER_DETECTION_FILE;
    // O_NOFOLLOW: a link planted under that name is never written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string now = std::to_string(static_cast<long long>(
            platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970));
        if (::write(fd, now.data(), now.size()) < 0) {
            // ignored: the self-test then judges by the alive flag alone
        }
        ::close(fd);
    }
    ::unlink(path.c_str());
}

void CRegularProjectFolder::OnDetectionTimeout(CTimer*) {
    // Silence counts against the watcher only if the cache folder exists, because without it the
    // test file could not be created and no event was due. The restart writes a new test file
    // itself when it succeeds, hence the return.
    if (!m_Alive && IsFolderFollowingLinks(m_FileCacheFolder)) {
        VLOG(2, "Sync detected broken watcher: " << m_RootPath);
        StopWatcher();
        StartWatcher();
        return;
    }
    WriteDetectionFile();
}

void CRegularProjectFolder::OnRescanTimer(CTimer*) {
    // With any value but -2 this round is dropped, and no request is kept for later.
    if (m_Engine->PendingBadSyncSequenceNumber() != -2) return;
    VLOG(3, "Sync full rescan: " << m_RootPath);
    m_Traits.AddScanRequest(m_RootPath, true);
}

void CRegularProjectFolder::Rescan() {
    VLOG(3, "Sync rescan request: " << m_RootPath);
    m_Traits.AddScanRequest(m_RootPath, true);
    // The scan is requested even with the timer off. With it on, the next periodic scan is moved a
    // whole interval away from this one; DBL_MAX stands for no periodic scan and becomes kNever.
    if (!m_RescanTimer.IsRegistered()) return;
    const CSyncConfigPtr config = m_Engine->Config();
    const double interval = m_Watcher ? config->FullRescanInterval() : config->InvalidWatcherRescanInterval();
    m_RescanTimer.SetNextFire(interval >= DBL_MAX ? CTimer::kNever : interval);
}

void CRegularProjectFolder::UpdateItem(const std::string& path) {
    CDirectoryEntry entry;
    // An item that cannot be loaded, for instance because it is already gone, is ignored.
    // Otherwise it takes the same route as a watcher event, with watcher id 0.
    if (entry.Load(path) != 0) return;
    OnWatcherNotifyItemChanged(path, 0, entry);
}

// Compares the first component below the root with the trash name. With root "/home/a",
// "/home/ab/x" fails because character 7 is "b", not a slash; for "/home/a/docs/x" start is 8 and
// end is 12, so "docs" is compared. The size test comes first to keep that index in range, and it
// makes the root itself answer false.
bool CRegularProjectFolder::IsInTrash(const std::string& path) const {
    if (path.size() <= m_RootPath.size() || path.compare(0, m_RootPath.size(), m_RootPath) != 0 ||
        path[m_RootPath.size()] != '/')
        return false;
    const size_t start = m_RootPath.size() + 1;
    const size_t end = path.find('/', start);
    return path.compare(start, end == std::string::npos ? std::string::npos : end - start, TRASH_FOLDER_NAME) == 0;
}

template <class F>
bool CRegularProjectFolder::Guarded(const char* name, F&& work, bool alive) {
    // Stays false unless work returns normally, so an event whose handling broke off does not
    // count as a sign of life. A return inside the lambda only ends the lambda, so events skipped
    // as trash still set m_Alive.
    bool done = false;
    VELKO_SYNC_GUARD(m_Engine, name, 0, false, {
        work();
        done = true;
    })
    if (done && alive) m_Alive = true;
    return done;
}

void CRegularProjectFolder::OnWatcherNotifyItemCreated(const std::string& path, long long watcherId,
                                                       const CDirectoryEntry& entry) {
    if (!m_Running) return;
    Guarded("OnWatcherNotifyItemCreated", [&] {
        if (IsInTrash(path)) return;
        CUpdateItemNotification::ProcessCreate(m_Engine, path, watcherId, entry);
    });
}

void CRegularProjectFolder::OnWatcherNotifyItemChanged(const std::string& path, long long watcherId,
                                                       const CDirectoryEntry& entry) {
    if (!m_Running) return;
    Guarded("OnWatcherNotifyItemChanged", [&] {
        if (IsInTrash(path)) m_Trash.NotifyItemChanged(entry);
        else CUpdateItemNotification::ProcessUpdate(m_Engine, path, watcherId, entry);
    });
}

void CRegularProjectFolder::OnWatcherNotifyItemDeleted(const std::string& path, long long watcherId,
                                                       const CDirectoryEntry& entry) {
    if (!m_Running) return;
    Guarded("OnWatcherNotifyItemDeleted", [&] {
        if (IsInTrash(path)) m_Trash.NotifyItemDeleted(entry);
        else CDeleteItemNotification::Process(m_Engine, path, watcherId, entry);
    });
}

void CRegularProjectFolder::OnWatcherNotifyItemRenamed(const std::string& oldPath, long long watcherId,
                                                       const std::string& newPath) {
    if (!m_Running) return;
    Guarded("OnWatcherNotifyItemRenamed", [&] {
        // The rename notification renames within a folder and takes the new name. A move to
        // another folder is no rename of the row: both folders are rescanned, whose pairing
        // obsoletes the old row and creates the new one.
        std::string oldFolder, newFolder, newName;
        // A value without a slash is already the bare new name. Otherwise both paths are split,
        // and the second split overwrites newName: "/r/a/x" to "/r/a/y" leaves "y", while "/r/a/x"
        // to "/r/b/x" rescans "/r/a" and "/r/b".
        if (newPath.find('/') == std::string::npos) {
            newName = newPath;
        } else if (!SplitPath(oldPath, oldFolder, newName) || !SplitPath(newPath, newFolder, newName) ||
                   oldFolder != newFolder) {
            VLOG(3, "Sync: move between folders rescans both: " << oldPath << " -> " << newPath);
            if (!oldFolder.empty()) m_Traits.AddScanRequest(oldFolder, false);
            if (!newFolder.empty()) m_Traits.AddScanRequest(newFolder, false);
            return;
        }
        CRenameItemNotification::Process(m_Engine, oldPath, watcherId, newName);
    });
}

// The overloads that take ids have no path to test, so they pass events straight on without the
// trash check.
void CRegularProjectFolder::OnWatcherNotifyItemCreated(long long parentId, long long watcherId,
                                                       const CDirectoryEntry& entry) {
    if (!m_Running) return;
    Guarded("OnWatcherNotifyItemCreated",
            [&] { CUpdateItemNotification::ProcessCreate(m_Engine, parentId, watcherId, entry); });
}

void CRegularProjectFolder::OnWatcherNotifyItemChanged(long long itemId, long long watcherId,
                                                       const CDirectoryEntry& entry) {
    if (!m_Running) return;
    Guarded("OnWatcherNotifyItemChanged",
            [&] { CUpdateItemNotification::ProcessUpdate(m_Engine, itemId, watcherId, entry); });
}

void CRegularProjectFolder::OnWatcherNotifyItemDeleted(long long itemId, long long watcherId,
                                                       const CDirectoryEntry& entry) {
    if (!m_Running) return;
    Guarded("OnWatcherNotifyItemDeleted",
            [&] { CDeleteItemNotification::Process(m_Engine, itemId, watcherId, entry); });
}

void CRegularProjectFolder::OnWatcherNotifyItemRenamed(long long itemId, long long watcherId,
                                                       const std::string& newName) {
    if (!m_Running) return;
    Guarded("OnWatcherNotifyItemRenamed",
            [&] { CRenameItemNotification::Process(m_Engine, itemId, watcherId, newName); });
}

void CRegularProjectFolder::OnWatcherNotifyPathChanged(const std::string& path, bool recursive) {
    if (!m_Running) return;
    Guarded("OnWatcherNotifyPathChanged", [&] {
        if (path == m_Trash.Path()) m_Trash.RequestScan();
        else m_Traits.AddScanRequest(path, recursive);
    });
}

void CRegularProjectFolder::OnWatcherNotifyPathChanged(long long, bool) {}

void CRegularProjectFolder::OnWatcherNotifyFileSettled(const std::string& path) {
    if (!m_Running) return;
    Guarded("OnWatcherNotifyFileSettled", [&] {
        struct stat st {};
        // lstat does not follow links, so a link is turned away here along with folders, vanished
        // files and files smaller than kCopyAheadFrom.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kCopyAheadFrom) return;
        if (IsInTrash(path)) return;
        const size_t slash = path.rfind('/');
        CProjectFolderManager& folders = m_Engine->ProjectFolders();
        if (!folders.IsPathStored(CParsedPath(path, 1)) || !folders.IsFileNameStored(path.substr(slash + 1))) return;
        // What the engine itself placed, or knows as it is, is not uploaded.
        CSyncItemPtr item = m_Engine->PathCache().FindItem(path);
        // Status, size and modification time must all match for the file to be skipped; a row that
        // differs in one of them, or no row at all, lets it through to the client.
        if (item && item->status() == InSync && item->size() == static_cast<long long>(st.st_size) &&
            item->mtime() == static_cast<long>(st.st_mtime))
            return;
        if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient())
            client->WarmCacheFile(path, st.st_size, st.st_mtime);
    });
}

// Answers true unless a known item has a permission below PERM_DELETE. A halted root, a path
// without an item and a lookup that breaks off all leave the answer at true. The final false keeps
// this question from setting m_Alive, as it is not a change event.
bool CRegularProjectFolder::OnWatcherHasDeletePermissions(const std::string& path) {
    if (!m_Running) return true;
    bool allowed = true;
    Guarded(
        "OnWatcherHasDeletePermissions",
        [&] {
            CSyncItemPtr item = m_Engine->PathCache().FindItem(path);
            if (item) allowed = m_Engine->ItemsDb().GetPermissions(*item) >= PERM_DELETE;
        },
        false);
    return allowed;
}

}  // namespace velko::sync
