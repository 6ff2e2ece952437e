#include "Agent/FileSystem/Storage.h"

#include <cerrno>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/FileSystem/FilesystemWatcher.h"
#include "Agent/FileSystem/JournalDb.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/contract/AgentEvents.h"
#include "common/os/Files.h"
#include "common/os/Paths.h"
#include "common/system/HardwareId.h"

namespace velko {

namespace events = contract::events;

namespace {

const char* const kStorageSource = "Agent/FileSystem/Storage";

const SStorageVolumes& LiveVolumes() {
    static const SStorageVolumes volumes;
    return volumes;
}

// The folder a single change is listed in.
std::string ParentFolder(const std::string& path) { return RemoveLastPathComponent(path); }

}  // namespace

std::string RemovableVolumeFolder(const std::string& path, const std::vector<std::string>& mediaFolders) {
    for (const std::string& media : mediaFolders) {
        if (media.empty() || !StartsWithPath(path, media) || path.size() == media.size()) continue;
        size_t userStart = media.size() + 1;
        size_t userEnd = path.find('/', userStart);
        if (userEnd == std::string::npos || userEnd == userStart) return std::string();
        size_t volumeEnd = path.find('/', userEnd + 1);
        if (volumeEnd == userEnd + 1 || userEnd + 1 == path.size()) return std::string();
        return path.substr(0, volumeEnd);
    }
    return std::string();
}

Storage::Storage(CShareDb& db, const std::string& path, const std::string& name)
    : m_ShareDb(&db), m_Root(GetAbsolutePath(path)), m_Path(path), m_Name(name), m_Volumes(&LiveVolumes()) {}

Storage::Storage(CShareDb& db, const CNodeStoragePtr& row)
    : m_ShareDb(&db),
      m_ServerStorage(row),
      m_Root(GetAbsolutePath(row->root)),
      m_Path(row->root),
      m_Name(row->name),
      m_Volumes(&LiveVolumes()) {}

void Storage::SetVolumes(const SStorageVolumes* volumes) { m_Volumes = volumes ? volumes : &LiveVolumes(); }

bool Storage::IsInShare(const std::string& path) {
    CMutexLock lock(m_ShareDb->Mutex());
    return StartsWithPath(path, m_Root);
}

void Storage::Reconcile(CFilesystemWatcher* watcher, bool removed) {
    CMutex& mutex = m_ShareDb->Mutex();
    CUpdateDb& pending = m_ShareDb->UpdateDb();
    mutex.Lock();
    // The watcher is told after the database work and without its mutex (see the header).
    enum { kNone, kAdd, kRemove } tell = kNone;
    try {
        if (!m_ServerStorage) m_ServerStorage = m_ShareDb->ServerDb().GetStorageByName(m_Name);
        if (removed) {
            mutex.Unlock();
            if (watcher) watcher->RemoveStorage(this);
            mutex.Lock();
            pending.Proc(CJournalDb::StorageDeleted(m_Name, m_Root));
        } else if (FileExists(m_Root)) {
            struct stat st;
            long mtime = stat(m_Root.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : 0;
            // Also when only the pending store has it off line or deleted: a volume unmounted and
            // mounted again before the service heard of it must not stay reported off line.
            UpStoragePtr waiting = pending.GetStorageByName(m_Name);
            bool pendingGone = waiting && (waiting->status == UpStorageOffline || waiting->status == UpStorageWentOffline ||
                                           waiting->status == UpStorageDeletedOnline ||
                                           waiting->status == UpStorageDeletedOffline);
            if (!m_ServerStorage || m_ServerStorage->status != kStorageOnline || pendingGone)
                pending.Proc(CJournalDb::StorageOnline(m_Name, m_Root, mtime));
            char serial[128] = {};
            GetVolumeSerialNumber(m_Root.c_str(), serial, sizeof serial, m_Volumes->mountRoot, m_Volumes->devices);
            serial[sizeof serial - 1] = '\0';
            if (m_ServerStorage) m_ShareDb->ServerDb().UpdateStorageUuid(m_ServerStorage, serial);
            tell = kAdd;
        } else if (DetectVolumeRename()) {
            pending.Proc(CJournalDb::StorageRenamed(m_Name, m_Root, m_RenameTarget));
            tell = kRemove;
        } else if (!RemovableVolumeFolder(m_Root, m_Volumes->mediaFolders).empty() &&
                   !FileExists(RemovableVolumeFolder(m_Root, m_Volumes->mediaFolders))) {
            // The volume is not mounted: the storage waits off line for it.
            if (!m_ServerStorage || m_ServerStorage->status != kStorageOffline) {
                pending.Proc(CJournalDb::StorageOnline(m_Name, m_Root, 0));
                pending.Proc(CJournalDb::StorageOffline(m_Name, m_Root));
            }
            tell = kRemove;
        } else {
            mutex.Unlock();
            if (watcher) watcher->RemoveStorage(this);
            mutex.Lock();
            pending.Proc(CJournalDb::StorageDeleted(m_Name, m_Root));
        }
    } catch (...) {
        LogCurrentException("Storage: unlocked; passing on", 4);
        mutex.Unlock();
        throw;
    }
    mutex.Unlock();
    if (!watcher) return;
    if (tell == kAdd) watcher->AddStorage(this);
    else if (tell == kRemove) watcher->RemoveStorage(this);
}

bool Storage::DetectVolumeRename() {
    CMutexLock lock(m_ShareDb->Mutex());
    if (!m_ServerStorage || m_ServerStorage->uuid.empty()) return false;
    std::string volumeFolder = RemovableVolumeFolder(m_Root, m_Volumes->mediaFolders);
    if (volumeFolder.empty()) return false;
    std::vector<std::string> mounts;
    GetVolumesForSerialNumber(m_ServerStorage->uuid, mounts, m_Volumes->mountRoot, m_Volumes->devices);
    // The path below the volume's folder; empty for a volume's top folder, which then follows
    // the volume to its new mount folder.
    const std::string tail = m_Root.substr(volumeFolder.size());
    for (const std::string& mount : mounts) {
        std::string candidate = mount == "/" ? (tail.empty() ? mount : tail) : mount + tail;
        if (!FileExists(candidate)) continue;
        m_RenameTarget = candidate == m_Root ? std::string() : candidate;
        return true;
    }
    return false;
}

void Storage::HandleFailure(int line, const std::string& rescan, bool recursive) {
    try {
        throw;
    } catch (const sqlite3x::database_error& e) {
        if (m_ShareDb->IsDiskFull(e)) {
            // Nothing is damaged: the folder is listed again once the disk has room.
            VLOG(2, "database_error: " << kStorageSource << "(" << line << "): " << e.what());
            m_ShareDb->SetDbError(e);
            CMutexLock lock(m_ShareDb->Mutex());
            const std::string folder = rescan.empty() ? m_Root : rescan;
            if (recursive || rescan.empty()) m_ShareDb->DiskFullRescans().AddRecursive(folder);
            else m_ShareDb->DiskFullRescans().AddNonrecursive(folder);
            return;
        }
        VLOG(1, "database_error: " << kStorageSource << "(" << line << "): " << e.what());
        m_ShareDb->SetDbError(e);
    } catch (const DbError& e) {
        VLOG(1, "DbError: " << kStorageSource << "(" << line << "): " << e.what());
        m_ShareDb->SetDbError(e);
    } catch (const UpdateLogicException& e) {
        VLOG(1, "UpdateLogicException: " << kStorageSource << "(" << line << "): " << e.what());
        m_ShareDb->SetDbError(e);
    } catch (const std::exception& e) {
        VLOG(1, "exception: " << kStorageSource << "(" << line << "): " << e.what());
    } catch (...) {
        VLOG(1, "unknown exception: " << kStorageSource << "(" << line << "): " << CaughtException());
    }
    // Only the worker's own loop: other threads (watchers, main, uploads) keep running.
    if (m_WorkerLoop && m_WorkerLoop->BelongsToCurrentThread()) m_WorkerLoop->Stop();
}

void Storage::UpdatePath(CDirectoryScannerResult& result) {
    if (result.m_Error != 0) {
        VLOG(3, "Scanner failed in " << result.m_Path << " with errorcode=" << result.m_Error);
        // Reading was refused by a security policy, not by the folder's modes: ask the desktop
        // programs to have access granted.
        if (result.m_Error == EPERM)
            NotificationManager().NotifyAgentEvent(
                events::kAddFda, {{events::kStoragePath, m_Root}, {events::kScannerPath, result.m_Path}});
        return;
    }
    CScanRequest request;
    {
        CMutexLock lock(m_ShareDb->Mutex());
        if (m_ShareDb->DiskFull()) {
            // Not tried while the disk is known to be full: the folder is kept, in its place
            // among the others, for the catch-up once there is room; its subfolders with it.
            if (result.m_Recursive) m_ShareDb->DiskFullRescans().AddRecursive(result.m_Path);
            else m_ShareDb->DiskFullRescans().AddNonrecursive(result.m_Path);
            result.Abandon();
            return;
        }
        try {
            m_ShareDb->UpdateDb().Proc(m_Name, m_Root, result, &request);
        } catch (...) {
            HandleFailure(__LINE__, result.m_Path, result.m_Recursive);
            // Subfolders of a listing that could not be stored would find no parent row: they
            // come with the folder's own catch-up instead.
            if (m_ShareDb->DiskFull()) result.Abandon();
            return;
        }
    }
    // Queued without the database's mutex: the scanner may hand an error result straight back.
    CDirectoryScanner* scanner = result.m_Scanner;
    CDirectoryScannerClient* client = result.m_Client;
    if (!scanner || !client) return;
    // A catch-up's follow-ups (new subfolders found by a single folder's listing) are part of it.
    const auto pace = static_cast<CDirectoryScanner::EScanPace>(result.m_Pace);
    const int priority = pace == CDirectoryScanner::ScanPaceCatchUp ? result.m_Priority : 3;
    for (const std::string& folder : request.Nonrecursive()) scanner->AddScanRequest(client, folder, false, priority, pace);
    for (const std::string& folder : request.Recursive()) scanner->AddScanRequest(client, folder, true, priority, pace);
}

bool Storage::UpdateFiles(const std::string& folder, const std::vector<SChangedFile>& files) {
    CMutexLock lock(m_ShareDb->Mutex());
    try {
        return m_ShareDb->UpdateDb().ProcFiles(m_Name, m_Root, folder, files);
    } catch (...) {
        // Handled as a failed listing of the folder would be.
        HandleFailure(__LINE__, folder, false);
        return true;
    }
}

void Storage::UpdateNode(const std::string& path, const struct stat& st, const void* id) {
    CMutexLock lock(m_ShareDb->Mutex());
    try {
        CSerial serial(static_cast<uint64_t>(st.st_ino));
        long mtime = static_cast<long>(st.st_mtime);
        if ((st.st_mode & S_IFMT) == S_IFDIR)
            m_ShareDb->UpdateDb().Proc(CJournalDb::UpdateFolder(m_Name, m_Root, path, mtime, id, serial));
        else
            m_ShareDb->UpdateDb().Proc(CJournalDb::UpdateFile(m_Name, m_Root, path, mtime,
                                                              static_cast<long long>(st.st_size), id, serial));
    } catch (...) {
        HandleFailure(__LINE__, ParentFolder(path), false);
    }
}

void Storage::DeleteNode(const void* id) {
    CMutexLock lock(m_ShareDb->Mutex());
    try {
        m_ShareDb->UpdateDb().Proc(CJournalDb::Delete(m_Name, m_Root, std::string(), id));
    } catch (...) {
        // A full disk lists again the folder that held the node, when the mirror knows it; only a
        // node nobody knows takes the whole storage.
        std::string path;
        try {
            if (m_ServerStorage) {
                if (CNodeFilePtr file = m_ShareDb->ServerDb().GetFileByNodeId(m_ServerStorage, id)) path = file->path;
                else if (CNodeFolderPtr folder = m_ShareDb->ServerDb().GetFolderByNodeId(m_ServerStorage, id))
                    path = folder->path;
            }
        } catch (const std::exception& e) {
            VLOG(2, "Storage node path not found: " << e.what());
            path.clear();
        }
        HandleFailure(__LINE__, path.empty() || path == m_Root ? std::string() : ParentFolder(path), false);
    }
}

void Storage::DeleteNode(const std::string& path) {
    CMutexLock lock(m_ShareDb->Mutex());
    try {
        m_ShareDb->UpdateDb().Proc(CJournalDb::Delete(m_Name, m_Root, path, nullptr));
    } catch (...) {
        HandleFailure(__LINE__, ParentFolder(path), false);
    }
}

bool Storage::PathForId(const void* id, std::string& out) {
    CMutexLock lock(m_ShareDb->Mutex());
    if (!m_ServerStorage) return false;
    try {
        if (CNodeFilePtr file = m_ShareDb->ServerDb().GetFileByNodeId(m_ServerStorage, id)) {
            out = file->path;
            return true;
        }
        if (CNodeFolderPtr folder = m_ShareDb->ServerDb().GetFolderByNodeId(m_ServerStorage, id)) {
            out = folder->path;
            return true;
        }
    } catch (...) {
        HandleFailure(__LINE__);
    }
    return false;
}

void Storage::NotifyFileUploaded(const std::string& path, long time) {
    CMutexLock lock(m_ShareDb->Mutex());
    if (!m_ServerStorage) return;  // nothing of it is in the mirror yet
    try {
        CNodeFilePtr file = m_ShareDb->ServerDb().GetFile(m_ServerStorage, path);
        if (!file) return;
        if (time != 0 && time != file->mtime) return;
        m_ShareDb->ServerDb().SetUploadFinished(file, static_cast<long>(m_ShareDb->UnixNow()));
    } catch (...) {
        HandleFailure(__LINE__);
    }
}

void Storage::InvalidateThumbs(const std::string& folder, const std::list<std::string>& names) {
    CMutexLock lock(m_ShareDb->Mutex());
    try {
        if (CNodeFolderPtr node = m_ShareDb->ServerDb().GetFolder(folder)) m_ShareDb->ServerDb().InvalidateThumbs(node, names);
    } catch (...) {
        // Thumbnails are regenerated on the next request anyway: a failure here changes nothing
        // the user could act on, but it is still logged (once per cause).
        LogSwallowedException("Storage::InvalidateThumbs");
    }
}

}  // namespace velko
