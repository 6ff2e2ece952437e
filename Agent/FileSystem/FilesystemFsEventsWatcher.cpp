/*
 * Turns change reports from the file system into scanner listings or direct storage updates, with
 * one controller for each watched storage. Reports arrive on a watcher thread. A controller
 * filters them, then queues a scan request or posts the named files to the worker, the thread that
 * called Start and that applies changes to storages. Folders that cannot be followed by events go
 * into a set that a timer on the watcher thread rescans. Start has to come before AddStorage,
 * since a storage added without a watcher loop is not followed. Controllers call their owner
 * without holding their own lock, because the owner calls GetStorage while holding its lock.
 */
#include "Agent/FileSystem/FilesystemFsEventsWatcher.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/os/PathContainment.h"
#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/os/Paths.h"
#include "common/text/LogText.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace {

double Now() { return platform::Clock().Now(); }

}  // namespace

// --- CFsEventsStorageController ---

CFsEventsStorageController::CFsEventsStorageController(CWatchedStorages& storages, CFsEventsControllerOwner& owner)
    : m_Storages(storages), m_Owner(owner) {}

// Halt may already have run through RemoveStorage or a failed Initialize. A second run finds no
// scanner to cancel and only halts m_Watcher again.
CFsEventsStorageController::~CFsEventsStorageController() { Halt(); }

// Returns false when the event stream cannot be set up; the controller is then halted again and
// holds neither storage nor scanner. A null configuration is replaced by a default one, so later
// code always has one to ask.
bool CFsEventsStorageController::Initialize(CRunLoop& loop, Storage* storage, CDirectoryScanner* scanner,
                                            CStorageConfiguration* configuration) {
    m_Root = m_Storages.Root(storage);
    CStorageConfiguration::Ptr config(configuration ? configuration : new CStorageConfiguration());
    {
        // The state is complete before m_Watcher starts, since a report can come in on the watcher
        // thread at once and needs the configuration and the scanner.
        CMutexLock g(m_Lock);
        m_Storage = storage;
        m_Scanner = scanner;
        m_Configuration = config;
        m_ScanCompleted = false;
        m_Deadline = Now() + kInitialScanDeadline;
    }
    // Folders the backup leaves out send nothing; nor do files it would not store.
    auto filter = [config](const std::string& path, bool isFolder) {
        if (isFolder) return config->IsPathSubtreeStored(CParsedPath(path, 1));
        return config->IsFileNameAndPathStored(path);
    };
    if (!m_Watcher.Initialize(loop, m_Root, this, filter, kMaxFilesPerReport)) {
        Halt();
        return false;
    }
    VLOG(4, "Full rescan: storage init: " << LogText(m_Root));
    // The first full listing is requested only after events are flowing. In the other order, a
    // change made after its folder was listed but before the watch began would go unnoticed.
    Request(m_Root, true);
    return true;
}

void CFsEventsStorageController::Halt() {
    CDirectoryScanner* scanner = nullptr;
    {
        CMutexLock g(m_Lock);
        scanner = m_Scanner;
        // Clearing both pointers first makes requests and reports that start from now on give up.
        // The cancel then runs outside the lock, as scanner callbacks into this controller take
        // m_Lock too.
        m_Scanner = nullptr;
        m_Storage = nullptr;
    }
    if (scanner) scanner->CancelClient(this);
    // Waits for a report under way on the watcher thread.
    m_Watcher.Halt();
}

Storage* CFsEventsStorageController::GetStorage() {
    CMutexLock g(m_Lock);
    return m_Storage;
}

CStorageConfiguration::Ptr CFsEventsStorageController::Configuration() {
    CMutexLock g(m_Lock);
    return m_Configuration;
}

// Queues a listing with the scanner; false means the controller was halted before the call. The
// scanner is called without m_Lock because it may deliver a result at once, and
// OnDirectoryScanCompleted takes that lock through GetStorage.
bool CFsEventsStorageController::Request(const std::string& path, bool recursive, CDirectoryScanner::EScanPace pace) {
    // Keeps the controller alive for the whole call, even if its owner drops it from the list
    // meanwhile.
    CSmartPtr<CFsEventsStorageController*> self(this);
    CDirectoryScanner* scanner = nullptr;
    {
        CMutexLock g(m_Lock);
        scanner = m_Scanner;
    }
    if (!scanner) return false;
    scanner->AddScanRequest(this, path, recursive, pace == CDirectoryScanner::ScanPaceCatchUp ? kCatchUpPriority : kPriority,
                            pace);
    bool halted = false;
    {
        // Example: this thread reads m_Scanner, Halt clears it and cancels, then AddScanRequest
        // queues anyway. The second look finds null and cancels again. If it still finds the
        // scanner, Halt has yet to cancel and will catch the request.
        CMutexLock g(m_Lock);
        halted = m_Scanner == nullptr;
    }
    // Halted while the request was being queued: its cancel may have come first.
    if (halted) scanner->CancelClient(this);
    return true;
}

// Once true, the answer is kept until StartManualRescan clears it, so later events that make the
// scanner busy again do not undo it. After Halt the last stored answer is returned.
bool CFsEventsStorageController::IsScanCompleted() {
    CDirectoryScanner* scanner = nullptr;
    bool completed = false;
    double deadline = 0;
    {
        CMutexLock g(m_Lock);
        scanner = m_Scanner;
        completed = m_ScanCompleted;
        deadline = m_Deadline;
    }
    if (!scanner || completed) return completed;
    // Past the deadline the scan counts as completed even if the scanner is still busy under the
    // root, so a very long first walk cannot hold up the caller forever.
    completed = Now() > deadline || !scanner->IsScanning(m_Root);
    CMutexLock g(m_Lock);
    if (m_Scanner) m_ScanCompleted = completed;
    return completed;
}

// True means this controller took the folder, which tells the watcher's loops to stop looking.
// False means it is halted or the path lies outside its root, so another controller may be tried.
bool CFsEventsStorageController::RescanFolder(const std::string& path, bool recursive,
                                              CDirectoryScanner::EScanPace pace) {
    {
        CMutexLock g(m_Lock);
        if (!m_Scanner || !m_Storage) return false;
    }
    // Containment by whole components: the root /a/Docs does not take /a/Docs2.
    if (!StartsWithPath(path, m_Root)) return false;
    return Request(path, recursive, pace);
}

void CFsEventsStorageController::StartManualRescan() {
    {
        CMutexLock g(m_Lock);
        // Completion is reopened with a fresh deadline; with the old one, already passed,
        // IsScanCompleted would report true straight away.
        m_ScanCompleted = false;
        m_Deadline = Now() + kInitialScanDeadline;
    }
    Request(m_Root, true);
}

void CFsEventsStorageController::OnWatcherNotifyPathChanged(const std::string& path, bool recursive) {
    CSmartPtr<CFsEventsStorageController*> self(this);
    CStorageConfiguration::Ptr config = Configuration();
    if (!config || !config->IsPathStored(CParsedPath(path, 1))) return;
    Request(path, recursive);
}

void CFsEventsStorageController::OnWatcherNotifyFilesChanged(const std::string& folder,
                                                             const std::vector<std::string>& names) {
    CSmartPtr<CFsEventsStorageController*> self(this);
    CStorageConfiguration::Ptr config = Configuration();
    if (!config || !config->IsPathStored(CParsedPath(folder, 1))) return;
    // The posted call holds self, so the controller outlives its removal from the list until the
    // call has run or been dropped. ApplyFileReport asks for the storage again, because Halt may
    // come in between.
    if (!GetStorage()) return;
    // Examined when the storage takes them, on the worker: what is on disk then is what counts.
    m_Owner.PostToWorker([self, folder, names] { self->ApplyFileReport(folder, names); });
}

// Runs on the worker. Either every name can be judged exactly and the storage takes the whole
// batch, or the folder is listed again without its subfolders. For example, "a.txt", ".tmp" and a
// deleted "b.txt" give two entries: a.txt present with its size and time, b.txt not present. Had
// "a.txt" become a folder, the batch would be given up for a listing.
void CFsEventsStorageController::ApplyFileReport(const std::string& folder, const std::vector<std::string>& names) {
    Storage* storage = GetStorage();
    if (!storage) return;
    std::vector<SChangedFile> files;
    files.reserve(names.size());
    bool exact = true;
    for (const std::string& name : names) {
        // The scanner never lists hidden entries, so the inventory never holds one.
        if (name.empty() || name[0] == '.') continue;
        // A name with a separator is not a direct child of the folder, so a per-folder update
        // cannot describe it.
        if (name.find('/') != std::string::npos) {
            exact = false;
            break;
        }
        const std::string path = CreatePath(folder, name);
        CDirectoryEntry entry;
        SChangedFile file;
        file.name = name;
        if (int err = entry.Load(path)) {
            // Gone; any other failure is for the listing to judge.
            if (err != ENOENT && err != ENOTDIR) {
                exact = false;
                break;
            }
        } else if (S_ISDIR(entry.m_Mode)) {
            exact = false;  // a file replaced by a folder: the folder's own report follows
            break;
        } else if (S_ISREG(entry.m_Mode) && !IsDirectoryScanExcluded(path, entry)) {
            file.present = true;
            file.mtime = entry.m_ModificationTime;
            file.size = entry.m_Size;
            file.inode = entry.m_Inode;
        }
        files.push_back(std::move(file));
    }
    // Only skipped names were reported, so there is nothing to store and no reason to list the
    // folder.
    if (exact && files.empty()) return;
    // The storage may also turn the batch down, and a listing then brings the folder up to date.
    if (!exact || !m_Storages.UpdateFiles(storage, folder, files)) Request(folder, false);
}

void CFsEventsStorageController::OnWatcherNotifyPathUnwatched(const std::string& path) {
    CSmartPtr<CFsEventsStorageController*> self(this);
    // No events will come for this path, so it joins the folders the timer rescans.
    if (GetStorage()) m_Owner.AddFolderForRescan(path);
}

bool CFsEventsStorageController::IsDirectoryScanExcluded(const std::string& path, const CDirectoryEntry& entry) {
    CStorageConfiguration::Ptr config = Configuration();
    return config && config->IsDirectoryScanExcluded(path, entry);
}

// A result that arrives on another thread makes one hop through the worker's queue and enters here
// again. Once the watcher has halted, IsOnWorker is false and PostToWorker drops the call, so it
// cannot circle.
void CFsEventsStorageController::OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) {
    CSmartPtr<CFsEventsStorageController*> self(this);
    if (!m_Owner.IsOnWorker()) {
        // The immediate result of a folder that vanished before it was queued: storages are
        // only touched on the worker.
        m_Owner.PostToWorker([self, result] { self->OnDirectoryScanCompleted(result); });
        return;
    }
    Storage* storage = GetStorage();
    if (!storage || !result) return;
    double started = Now();
    m_Storages.UpdatePath(storage, *result);
    double took = Now() - started;
    if (took > 5.0) VLOG(2, "Very long update path processing! took " << took);
}

// --- CFilesystemFsEventsWatcher ---

CFilesystemFsEventsWatcher::CFilesystemFsEventsWatcher(CWatchedStorages& storages)
    : m_Storages(storages), m_RescanTimer(this, &CFilesystemFsEventsWatcher::OnRescanFoldersTimer) {}

CFilesystemFsEventsWatcher::~CFilesystemFsEventsWatcher() { Halt(); }

// Must be called on the worker thread, because the current run loop is recorded as the one on
// which storages are touched. False means there is no watcher thread; the worker queue is set up
// even so. A repeated call keeps a running thread.
bool CFilesystemFsEventsWatcher::Start(CDirectoryScanner* scanner) {
    VLOG(4, "Starting FSEvents watcher...");
    if (!m_Thread) {
        auto thread = std::make_unique<CThreadWithLoop>("zmr-watcher");
        // A thread that cannot start logs why; storages added then stay unwatched.
        if (thread->Start()) m_Thread = std::move(thread);
    }
    CMutexLock g(m_Lock);
    m_Scanner = scanner;
    m_WatcherLoop = m_Thread ? m_Thread->GetLoop() : CRunLoop();
    m_WorkerLoop = CRunLoop::Current();
    m_WorkerQueue = std::make_unique<CCallQueueForLoop>();
    m_WorkerQueue->Initialize(m_WorkerLoop);
    return m_Thread != nullptr;
}

CRunLoop CFilesystemFsEventsWatcher::WatcherLoop() {
    CMutexLock g(m_Lock);
    return m_WatcherLoop;
}

// Returns a copy, so callers can go through the controllers without m_Lock while the references
// keep each one alive if it is removed meanwhile.
std::vector<CSmartPtr<CFsEventsStorageController*>> CFilesystemFsEventsWatcher::Controllers() const {
    CMutexLock g(m_Lock);
    return m_Controllers;
}

void CFilesystemFsEventsWatcher::AddStorage(Storage* storage) {
    CSmartPtr<CFsEventsStorageController*> controller;
    CDirectoryScanner* scanner = nullptr;
    CStorageConfiguration::Ptr configuration;
    CRunLoop loop;
    {
        CMutexLock g(m_Lock);
        // Adding a storage that already has a controller changes nothing.
        for (auto& c : m_Controllers)
            if (c->GetStorage() == storage) return;
        loop = m_WatcherLoop;
        if (loop) {
            controller = new CFsEventsStorageController(m_Storages, *this);
            m_Controllers.push_back(controller);
        }
        scanner = m_Scanner;
        configuration = m_StorageConfiguration;
    }
    if (!loop) {
        // Without its thread the watcher follows nothing; the storage stays unwatched.
        VLOG(1, "Cannot create FSEvents stream for " << LogText(m_Storages.Root(storage)) << ": no watcher thread");
        return;
    }
    controller->Initialize(loop, storage, scanner, configuration.Get());

    // Office's own data changes without folder events that the scanner would see in time.
    const std::string special = ExpandTildeInPath("~/Documents/Microsoft User Data");
    const std::string root = controller->Root();
    // If the folder lies inside the storage, only that folder is rescanned. If the storage's root
    // lies inside the folder, the whole root is.
    if (m_Storages.IsInShare(storage, special))
        AddFolderForRescan(special);
    else if (StartsWithPath(root, special))
        AddFolderForRescan(root);
}

void CFilesystemFsEventsWatcher::RemoveStorage(Storage* storage) {
    CSmartPtr<CFsEventsStorageController*> controller;
    {
        CMutexLock g(m_Lock);
        auto it = std::find_if(m_Controllers.begin(), m_Controllers.end(),
                               [storage](auto& c) { return c->GetStorage() == storage; });
        if (it == m_Controllers.end()) return;
        controller = *it;
        m_Controllers.erase(it);
    }
    // Outside m_Lock on purpose: Halt waits for a report under way on the watcher thread, and that
    // report may itself need m_Lock in PostToWorker or AddFolderForRescan, which would deadlock.
    controller->Halt();
}

void CFilesystemFsEventsWatcher::RemoveAllStorages() {
    std::vector<CSmartPtr<CFsEventsStorageController*>> controllers;
    {
        CMutexLock g(m_Lock);
        controllers.swap(m_Controllers);
    }
    for (auto& c : controllers) c->Halt();
}

// With no storages there is nothing to wait for and the answer is true.
bool CFilesystemFsEventsWatcher::IsScanCompleted() const {
    for (auto& c : Controllers())
        if (!c->IsScanCompleted()) return false;
    return true;
}

void CFilesystemFsEventsWatcher::StartFullRescan() {
    VLOG(4, "Full rescan: for FS events");
    CDirectoryScanner* scanner = nullptr;
    {
        CMutexLock g(m_Lock);
        scanner = m_Scanner;
    }
    // Reset before the new requests are queued, so the statistics do not mix this rescan with
    // earlier ones.
    if (scanner) scanner->ResetStatistics();
    for (auto& c : Controllers()) c->StartManualRescan();
}

void CFilesystemFsEventsWatcher::RescanFolder(const std::string& path, bool recursive) {
    VLOG(4, "Full rescan: per request (various reasons) recursive: " << (recursive ? 1 : 0));
    for (auto& c : Controllers())
        if (c->RescanFolder(path, recursive)) return;
}

void CFilesystemFsEventsWatcher::CatchUpFolder(const std::string& path, bool recursive) {
    VLOG(4, "Catching up with " << LogText(path) << " recursive: " << (recursive ? 1 : 0));
    // Differs from RescanFolder in its pace, for which Request also picks kCatchUpPriority.
    for (auto& c : Controllers())
        if (c->RescanFolder(path, recursive, CDirectoryScanner::ScanPaceCatchUp)) return;
}

void CFilesystemFsEventsWatcher::SetConfiguration(CConfiguration& configuration) {
    SetStorageConfiguration(configuration.m_StorageConfiguration);
}

// Reaches only storages added afterwards: AddStorage passes it on once, and a running controller
// keeps the configuration it was given.
void CFilesystemFsEventsWatcher::SetStorageConfiguration(const CStorageConfiguration::Ptr& configuration) {
    CMutexLock g(m_Lock);
    m_StorageConfiguration = configuration;
}

void CFilesystemFsEventsWatcher::AddFolderForRescan(const std::string& path) {
    CRunLoop loop;
    {
        CMutexLock g(m_Lock);
        // A path already in the set needs no second call to arm the timer.
        if (!m_RescanFolders.insert(path).second) return;
        VLOG(4, "OnRescanFoldersTimer: add " << LogText(path));
        loop = m_WatcherLoop;
    }
    // The timer belongs to the watcher thread: armed, fired and disarmed there only.
    if (!loop) return;
    if (loop->BelongsToCurrentThread())
        ArmRescanTimer();
    else if (m_Thread)
        m_Thread->CallQueue().Call([this] { ArmRescanTimer(); });
}

void CFilesystemFsEventsWatcher::ArmRescanTimer() {
    CMutexLock g(m_Lock);
    // Checked again here because the call may have waited in the queue while Halt emptied the set.
    // An armed timer is left alone, so a stream of new folders does not keep pushing back its next
    // firing.
    if (m_RescanFolders.empty() || m_TimerArmed || !m_WatcherLoop) return;
    m_TimerArmed = m_RescanTimer.RegisterAsTimer(m_WatcherLoop, kRescanInterval, kRescanInterval);
}

void CFilesystemFsEventsWatcher::DisarmRescanTimer() {
    CMutexLock g(m_Lock);
    m_RescanTimer.Unregister();
    m_TimerArmed = false;
}

// A folder stays in the set for as long as some controller takes it, so it is rescanned at each
// firing. With A inside a storage and B in none, B is erased and A remains; once A's storage is
// removed, the next firing empties the set and stops the timer.
void CFilesystemFsEventsWatcher::OnRescanFoldersTimer(CTimer*) {
    std::vector<std::string> folders;
    {
        CMutexLock g(m_Lock);
        folders.assign(m_RescanFolders.begin(), m_RescanFolders.end());
    }
    auto controllers = Controllers();
    std::vector<std::string> untaken;
    for (auto& folder : folders) {
        bool taken = false;
        for (auto& c : controllers) {
            if (c->RescanFolder(folder, true)) {
                taken = true;
                break;
            }
        }
        if (taken) {
            VLOG(4, "OnRescanFoldersTimer: found " << LogText(folder));
        } else {
            VLOG(4, "OnRescanFoldersTimer: remove " << LogText(folder));
            untaken.push_back(folder);
        }
    }
    CMutexLock g(m_Lock);
    // Only the untaken paths are erased, so a folder added during the loop above is kept for the
    // next firing.
    for (auto& folder : untaken) m_RescanFolders.erase(folder);
    if (m_RescanFolders.empty()) DisarmRescanTimer();
}

std::vector<std::string> CFilesystemFsEventsWatcher::RescanFolders() const {
    CMutexLock g(m_Lock);
    return std::vector<std::string>(m_RescanFolders.begin(), m_RescanFolders.end());
}

size_t CFilesystemFsEventsWatcher::ControllerCount() const {
    CMutexLock g(m_Lock);
    return m_Controllers.size();
}

size_t CFilesystemFsEventsWatcher::PendingEventCount() const {
    size_t count = 0;
    for (auto& c : Controllers()) count += c->PendingCount();
    return count;
}

bool CFilesystemFsEventsWatcher::IsRescanTimerArmed() const {
    CMutexLock g(m_Lock);
    return m_TimerArmed;
}

// Before Start and after Halt there is no queue, and the call is dropped without notice.
void CFilesystemFsEventsWatcher::PostToWorker(std::function<void()> call) {
    CMutexLock g(m_Lock);
    if (m_WorkerQueue) m_WorkerQueue->Call(std::move(call));
}

bool CFilesystemFsEventsWatcher::IsOnWorker() {
    CMutexLock g(m_Lock);
    return m_WorkerLoop && m_WorkerLoop->BelongsToCurrentThread();
}

void CFilesystemFsEventsWatcher::Halt() {
    // Called without m_Lock, since this thread waits while DisarmRescanTimer takes that lock on
    // the watcher thread.
    if (m_Thread && !m_Thread->CallQueue().CallWaitResponse([this] { DisarmRescanTimer(); }))
        DisarmRescanTimer();  // on the watcher thread itself
    {
        CMutexLock g(m_Lock);
        // An ArmRescanTimer call still queued now finds the set empty and does not register the
        // timer again.
        m_RescanFolders.clear();
    }
    // The controllers stop while the watcher loop they were given is still running; the thread
    // ends only afterwards.
    RemoveAllStorages();
    {
        CMutexLock g(m_Lock);
        m_WatcherLoop = CRunLoop();
    }
    // Ends the watcher thread once what it runs now is done (not waiting when this is it).
    m_Thread.reset();
    std::unique_ptr<CCallQueueForLoop> queue;
    {
        CMutexLock g(m_Lock);
        // Taking the queue out under the lock makes later PostToWorker calls find none, and its
        // own Halt then runs without m_Lock, which the calls it delivers may need.
        queue = std::move(m_WorkerQueue);
        m_Scanner = nullptr;
        m_WorkerLoop = CRunLoop();
    }
    // Listings handed over to the worker and not yet delivered go with their controllers.
    if (queue) queue->Halt();
}

}  // namespace velko
