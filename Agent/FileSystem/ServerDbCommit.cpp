// The commit of an accepted update: the pending tree moves into the mirror in one transaction.
#include <map>

#include "Agent/FileSystem/DoghouseDb.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/ShareDbFile.h"
#include "Agent/FileSystem/TestHooks.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/os/Paths.h"

namespace velko {

namespace {

// A commit's batch: the work between two yields.
constexpr double kPauseInterval = 5.0;

// What a file renamed while pending keeps when its content did not change.
struct SRenamedFile {
    bool uploaded;
    int32_t thumbStatus;
};

}  // namespace

void CServerDb::PauseIfDue() {
    double now = m_ShareDb.Clock().Now();
    if (!(m_PauseTime + kPauseInterval < now)) return;
    m_ShareDb.CommitYield();
    m_PauseTime = m_ShareDb.Clock().Now();
}

void CServerDb::CommitUpdates(CScanRequest* request, const std::string* sequence) {
    m_PauseTime = m_ShareDb.Clock().Now();
    double started = m_PauseTime;
    CUpdateDb& updates = m_ShareDb.UpdateDb();
    try {
        CSqliteTransaction transaction(m_Connection);
        if (sequence) m_ShareDb.SetSequence(*sequence);
        // A copy: the list must not change under the walk.
        std::vector<UpStoragePtr> storages = updates.GetAllStorages();
        for (const UpStoragePtr& pending : storages) CommitStorage(pending);
        if (sequence) test_hooks::Reached("mirror-commit");
        transaction.Commit();
    } catch (...) {
        LogCurrentException("Share info commit rolled back; passing on", 4);
        // Rolled back: records cached or counted meanwhile may name rows that no longer exist.
        m_FolderCache.Clear();
        m_FileCache.Clear();
        try {
            UpdateStat();
        } catch (const sqlite3x::database_error& e) {
            VLOG(2, "Counting the mirror after a failed commit: " << e.what());
        }
        throw;
    }
    VLOG(4, "Share info commited, elapsed time " << (m_ShareDb.Clock().Now() - started) * 1000.0 << " ms");
    UpdateStat();
    if (request) {
        const CScanRequest& rescans = updates.ScanRequest();
        for (const std::string& path : rescans.Nonrecursive()) request->AddNonrecursive(path);
        for (const std::string& path : rescans.Recursive()) request->AddRecursive(path);
    }
    updates.Clear();
    // The commit stands whatever the vacuum does (it needs room for a copy of the file).
    try {
        CheckAndVacuumDb();
    } catch (const sqlite3x::database_error& e) {
        VLOG(2, "Vacuum after the commit failed (" << e.code() << "): " << e.what());
    }
}

void CServerDb::CommitStorage(const UpStoragePtr& pending) {
    CUpdateDb& updates = m_ShareDb.UpdateDb();
    switch (pending->status) {
        case UpStorageNew:
        case UpStorageOnline:
        case UpStorageOffline:
        case UpStorageBackOnline:
        case UpStorageWentOffline: {
            UpFolderPtr pendingRoot;
            try {
                pendingRoot = updates.GetFolder(pending, pending->root);
            } catch (const DbError& e) {
                // A pending storage without its root folder has nothing to commit.
                VLOG(3, "Commit: storage " << pending->name << " skipped: " << e.what());
            }
            if (!pendingRoot) return;
            CNodeStoragePtr storage = GetStorageByName(pending->name);
            if (!storage) storage = CreateStorage(pending->root, pending->name, static_cast<long>(pendingRoot->mtime));
            int32_t status = (pending->status == UpStorageOffline || pending->status == UpStorageWentOffline)
                                 ? kStorageOffline
                                 : kStorageOnline;
            if (storage->status != status) {
                storage->status = status;
                DbWrite(storage);
            }
            CNodeFolderPtr root = GetFolder(storage, storage->root);
            if (!root) throw DbError("DbReadRootFolder for storage=" + storage->Str() + " failed, not found in db");
            root->mtime = pendingRoot->mtime;
            if (pendingRoot->nodeId) root->nodeId = pendingRoot->nodeId;
            DbWrite(root);
            CommitSubtree(root, pendingRoot);
            break;
        }
        case UpStorageNewGone:
        case UpStorageDeletedOnline:
        case UpStorageDeletedOffline: {
            CNodeStoragePtr storage = GetStorageByName(pending->name);
            if (storage) Delete(storage);
            break;
        }
        case UpStorageRenamed: {
            // A storage renamed away and back has no new root: renaming the mirror's root to ""
            // would lose it.
            if (pending->newRoot.empty()) {
                VLOG(3, "Commit: storage " << pending->name << " renamed to an empty root, rename skipped");
                break;
            }
            CNodeStoragePtr storage = GetStorageByName(pending->name);
            if (storage) RenameStorage(storage, pending->newRoot);
            break;
        }
        default:
            break;
    }
}

// The two statements below insert many rows each. "or fail" spares SQLite the statement journal
// an aborting statement needs to undo its own rows (spilled to a file beyond 64 KiB, two writes
// per page it touches): a statement that fails here throws, and the commit's transaction takes
// back everything, its rows included.
void CServerDb::CopyNewFilesBySet(const CNodeFolderPtr& mirror, const UpFolderPtr& pending) {
    // Run for every folder of a commit: prepared once.
    sqlite3x::sqlite3_command(m_Connection, "create temp table if not exists commit_new (id integer primary key)",
                              sqlite3x::kept_statement)
        .executenonquery();
    sqlite3x::sqlite3_command(m_Connection, "delete from temp.commit_new", sqlite3x::kept_statement).executenonquery();
    {
        sqlite3x::sqlite3_command select(
            m_Connection,
            "insert or fail into temp.commit_new select u.id from upfiles u where u.parentId=?1 and "
            "(u.nameOnServer is null or u.nameOnServer='') and u.rfrom=0 and u.state<>3 and "
            "not exists (select 1 from upfiles o where o.parentId=?1 and o.name=u.name and o.id<>u.id) and "
            "not exists (select 1 from files f where f.parentId=?2 and f.name=u.name)",
            sqlite3x::kept_statement);
        select.bind(1, static_cast<long long>(pending->id));
        select.bind(2, static_cast<long long>(mirror->id));
        select.executenonquery();
    }
    if (m_Connection.changes() == 0) return;
    const long long allowance = m_ShareDb.DoghouseDb().GetMaxAllowanceForDoghouseId(mirror->doghouseId);
    long long after = 0;
    for (;;) {
        long long last;
        {
            sqlite3x::sqlite3_command bound(
                m_Connection, "select max(id) from (select id from temp.commit_new where id>? order by id limit ?)",
                sqlite3x::kept_statement);
            bound.bind(1, after);
            bound.bind(2, kCommitBatchSize);
            sqlite3x::sqlite3_reader reader = bound.executereader();
            if (!reader.read() || reader.gettype(0) == SQLITE_NULL) break;
            last = reader.getint64(0);
        }
        sqlite3x::sqlite3_command insert(
            m_Connection,
            "insert or fail into files (serial, parentId, storageId, name, mtime, thumbStatus, size, nodeId, flags, "
            "metaInfo, lastBackupTime, allowanceCounter) select u.serial, ?1, ?2, u.name, u.mtime, 1, u.size, "
            "u.nodeId, 0, u.metaInfo, 0, ?3 from upfiles u where u.id in (select id from "
            "temp.commit_new where id>?4 and id<=?5) order by u.id",
            sqlite3x::kept_statement);
        insert.bind(1, static_cast<long long>(mirror->id));
        insert.bind(2, static_cast<long long>(mirror->storageId));
        insert.bind(3, allowance);
        insert.bind(4, after);
        insert.bind(5, last);
        insert.executenonquery();
        m_FileCount += m_Connection.changes();
        after = last;
        PauseIfDue();
    }
}

bool CServerDb::GetSubfilesNotCopied(const UpFolderPtr& pending, int64_t& after, std::vector<UpFilePtr>& out) {
    out.clear();
    // A lookup by key per row: "id not in (select …)" would rebuild the whole list for every page.
    sqlite3x::sqlite3_command command(m_Connection,
                                      "select * from upfiles where parentId=? and id>? and not exists "
                                      "(select 1 from temp.commit_new c where c.id=upfiles.id) order by id limit ?",
                                      sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(pending->id));
    command.bind(2, static_cast<long long>(after));
    command.bind(3, kCommitPageSize);
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) {
        UpFilePtr file = CUpdateDb::DbReadFile(reader);
        file->path = CreatePath(pending->path, file->name);
        out.push_back(file);
    }
    if (!out.empty()) after = out.back()->id;
    return !out.empty();
}

void CServerDb::CommitSubtree(const CNodeFolderPtr& mirror, const UpFolderPtr& pending) {
    CommitSubtree(mirror, pending, 0);
}

void CServerDb::CommitSubtree(const CNodeFolderPtr& mirror, const UpFolderPtr& pending, int depth) {
    if (depth > kMaxFolderDepth)
        throw DbError("CommitSubtree - pending tree below " + pending->path + " too deep or circular");
    PauseIfDue();
    CUpdateDb& updates = m_ShareDb.UpdateDb();
    std::map<int64_t, SRenamedFile> renamed;
    std::vector<UpFilePtr> page;

    // Old rows of the pending files: only renamed and obsolete ones have any.
    int64_t offset = 0;
    while (updates.GetRenamedOrObsoleteSubfiles(pending, offset, kCommitPageSize, page)) {
        for (const UpFilePtr& file : page) {
            if (!file->nameOnServer.empty()) {
                CNodeFilePtr old = GetFile(mirror, file->nameOnServer);
                if (!old) continue;
                if (old->size == file->size && old->mtime == file->mtime)
                    renamed[file->id] = SRenamedFile{(old->flags & kFileUploaded) != 0, old->thumbStatus};
                Delete(old);
            } else if (file->state == UpNodeStateObsolete) {
                CNodeFilePtr old = GetFile(mirror, file->name);
                if (old) Delete(old);
            }
        }
    }

    // New rows: the plain new files by set, the others one by one.
    CopyNewFilesBySet(mirror, pending);
    offset = 0;
    while (GetSubfilesNotCopied(pending, offset, page)) {
        for (const UpFilePtr& file : page) {
            if (!file->nameOnServer.empty()) {
                bool changed = false;
                CNodeFilePtr row = GetFile(mirror, file->name);
                if (row) {
                    UpdateBasicData(row, file);
                    changed = true;
                } else {
                    row = CreateFile(mirror, file);
                }
                auto kept = renamed.find(file->id);
                if (kept != renamed.end()) {
                    int64_t flags = kept->second.uploaded ? (row->flags | kFileUploaded) : (row->flags & ~kFileUploaded);
                    if (flags != row->flags || kept->second.thumbStatus != row->thumbStatus) changed = true;
                    row->flags = flags;
                    row->thumbStatus = kept->second.thumbStatus;
                }
                if (changed) DbWrite(row);
            } else if (!file->rfrom) {
                CNodeFilePtr row = GetFile(mirror, file->name);
                if (file->state == UpNodeStateObsolete) {
                    if (row) Delete(row);
                } else if (row) {
                    UpdateBasicData(row, file);
                    DbWrite(row);
                } else {
                    CreateFile(mirror, file);
                }
            } else if (file->state != UpNodeStateNull) {
                CNodeFilePtr row = GetFile(mirror, file->name);
                if (row) {
                    UpdateBasicData(row, file);
                    DbWrite(row);
                } else {
                    CreateFile(mirror, file);
                }
            }
        }
    }

    // The pending children's ids, read once: fetching the n-th child by its offset stepped over
    // all the rows before it, n squared for a folder of n folders. The commit leaves the pending
    // rows as they are, so the list stays true through both walks.
    std::vector<int64_t> childIds;
    updates.GetSubfolders(pending->id, childIds);
    auto childAt = [&](size_t index) -> UpFolderPtr {
        UpFolderPtr child = index < childIds.size() ? updates.DbReadFolder(childIds[index]) : nullptr;
        if (child) child->path = CreatePath(pending->path, child->name);
        return child;
    };

    // Replaced and removed folders.
    for (size_t index = 0; index < childIds.size(); ++index) {
        UpFolderPtr child = childAt(index);
        if (!child) continue;
        if (child->exist || child->state == UpNodeStateObsolete) {
            CNodeFolderPtr old = GetFolder(mirror, child->name);
            if (old) DeleteRecursively(old);
        }
    }

    // Renamed folders, in rename order.
    std::vector<UpFolderPtr> renamedFolders;
    {
        std::unique_ptr<sqlite3x::sqlite3_command> holder;
        sqlite3x::sqlite3_reader reader = updates.GetAllRtoSubfolders(holder, pending);
        while (UpFolderPtr child = updates.GetNextSubfolder(reader)) {
            child->path = CreatePath(pending->path, child->name);
            renamedFolders.push_back(child);
        }
    }
    for (const UpFolderPtr& child : renamedFolders) {
        CNodeFolderPtr old = GetFolder(mirror, child->nameOnServer);
        if (old) {
            old->name = child->name;
            old->mtime = child->mtime;
            if (child->nodeId) old->nodeId = child->nodeId;
            if (!child->serial.IsNull()) old->serial = child->serial;
            DbWrite(old);
            // Paths below the renamed folder changed.
            m_FolderCache.Clear();
            m_FileCache.Clear();
        }
        CNodeFolderPtr target = GetFolder(mirror, child->name);
        if (target) CommitSubtree(target, child, depth + 1);
    }

    // Other folders.
    for (size_t index = 0; index < childIds.size(); ++index) {
        UpFolderPtr child = childAt(index);
        if (!child) continue;
        if (child->state == UpNodeStateObsolete || !child->nameOnServer.empty() ||
            (child->state == UpNodeStateNull && child->rfrom))
            continue;
        CNodeFolderPtr row = GetFolder(mirror, child->name);
        if (row) {
            row->mtime = child->mtime;
            if (child->nodeId) row->nodeId = child->nodeId;
            if (!child->serial.IsNull()) row->serial = child->serial;
            DbWrite(row);
        } else {
            row = CreateFolder(mirror, child);
        }
        CommitSubtree(row, child, depth + 1);
    }

    UpdateUploadFinished(mirror);
}

}  // namespace velko
