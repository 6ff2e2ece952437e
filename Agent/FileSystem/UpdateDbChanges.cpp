// One reported change of a single file or folder, compared with the mirror so that a change the
// service already holds leaves nothing pending.
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "common/os/Paths.h"

namespace velko {

// Applies one reported change to the pending rows: the pending row is looked up first, then the
// mirror's node, and nothing is recorded when the mirror already holds what was reported. Updates
// refresh the row and move its state, and a file deletion turns it obsolete, drops it or undoes a
// pending rename. A rename is held as two linked rows, the renamed one with its nameOnServer and a
// placeholder with rfrom set at that old name, so the state choices depend on which of the two was
// hit.
void CUpdateDb::NotifyFileUpdated(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                                  const CNodeStoragePtr& serverStorage, UpFilePtr file) {
    if (!file) file = GetFile(storage, entry.path);
    if (!file) {
        // The mirror's file of this local path (through pending folder renames).
        CNodeFilePtr server = serverStorage ? GetServerFile(serverStorage, storage, entry.path) : nullptr;
        // A node id or serial missing from the entry counts as a match. With the mirror at mtime
        // 100 and size 5, an entry of 90 and 5 ends here, while 90 and 6 gets a row.
        if (server && server->mtime >= entry.mtime && server->size == entry.size &&
            (!entry.nodeId || entry.nodeId == server->nodeId) &&
            (entry.serial.IsNull() || entry.serial == server->serial))
            return;
        CreateFile(serverStorage, storage, entry.path, entry.mtime, entry.size, entry.nodeId, entry.serial);
        if (server) {
            // A different node now stands at the service's name: its old identity must no longer match.
            if (!entry.serial.IsNull() && !(entry.serial == server->serial))
                m_ObsoleteSerials.Add(serverStorage->id, static_cast<long long>(server->serial.Value()));
            if (entry.nodeId && entry.nodeId != server->nodeId) m_ObsoleteNodeIds.Add(serverStorage->id, server->nodeId);
        }
        return;
    }
    // Only strictly older reports are dropped; an equal mtime goes on, since size or identity may
    // still differ.
    if (entry.mtime < file->mtime) return;
    UpdateBasicInfo(file, entry);
    // A placeholder's service node lives on under the renamed row, so a file appearing here is
    // new, not a modification.
    if (file->rfrom && file->nameOnServer.empty()) {
        if (file->state == UpNodeStateNull) file->state = UpNodeStateNew;
    } else if (file->state != UpNodeStateNew) {
        file->state = UpNodeStateModified;
    }
    DbWrite(file);
}

void CUpdateDb::NotifyFolderUpdated(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                                    const CNodeStoragePtr& serverStorage, UpFolderPtr folder) {
    if (!folder) folder = GetFolder(storage, entry.path);
    if (!folder) {
        CNodeFolderPtr server = serverStorage ? GetServerFolder(serverStorage, storage, entry.path) : nullptr;
        // Folders have no size to compare; mtime and identity decide.
        if (server && server->mtime >= entry.mtime && (!entry.nodeId || entry.nodeId == server->nodeId) &&
            (entry.serial.IsNull() || entry.serial == server->serial))
            return;
        CreateFolder(serverStorage, storage, entry.path, entry.mtime, entry.nodeId, entry.serial);
        return;
    }
    if (entry.mtime < folder->mtime) return;
    const int64_t mtimeBefore = folder->mtime;
    UpdateBasicInfo(folder, entry);
    if (folder->rfrom && folder->nameOnServer.empty()) {
        if (folder->state == UpNodeStateNull) folder->state = UpNodeStateNew;
    } else if (folder->state == UpNodeStateNull) {
        // A Null row may exist merely as a path to changed descendants, so it becomes Modified
        // only if its mtime moved: 100 to 120 does, 100 to 100 does not.
        if (folder->mtime != mtimeBefore) folder->state = UpNodeStateModified;
    } else if (folder->state == UpNodeStateObsolete) {
        // The folder is back while the service still knows it, hence Modified rather than New.
        folder->state = UpNodeStateModified;
    }
    DbWrite(folder);
}

void CUpdateDb::NotifyFileDeleted(const std::string& path, const UpStoragePtr& storage,
                                  const CNodeStoragePtr& serverStorage, UpFilePtr file,
                                  const CNodeFilePtr& serverFile) {
    if (path.empty()) return;
    std::string parentPath, name;
    CHECK_LOGIC_PATH(SplitPath(path, parentPath, name), path);
    const int64_t serverStorageId = serverStorage ? serverStorage->id : (serverFile ? serverFile->storageId : 0);
    if (!file) {
        if (!serverFile) return;
        // The row exists just to carry the deletion, so it gets no mtime, size or identity from
        // the caller.
        file = CreateFile(serverStorage, storage, path, 0, 0, nullptr, CSerial());
        MakeObsolete(*file, serverStorageId);
        DbWrite(file);
        return;
    }
    if (!file->nameOnServer.empty()) {
        // The record at the name the service knows must be there; without it the rows are
        // inconsistent and the database is rebuilt rather than the agent stopped.
        const std::string placeholderPath = CreatePath(parentPath, file->nameOnServer);
        UpFilePtr placeholder = GetFile(storage, placeholderPath);
        CHECK_LOGIC_PATH(placeholder, placeholderPath);
        // The rename is undone: a new file standing at the old name now counts as a change of the
        // service's node; otherwise that node is gone. After a is renamed to b and b is deleted, a
        // goes from Null to Obsolete.
        placeholder->state = placeholder->state == UpNodeStateNew ? UpNodeStateModified : UpNodeStateObsolete;
        placeholder->rfrom = false;
        DbWrite(placeholder);
        if (!file->exist) {
            Delete(file);
        } else {
            // Without this the row would still point to a placeholder whose rfrom was just
            // cleared.
            file->nameOnServer.clear();
            MakeObsolete(*file, serverStorageId);
            DbWrite(file);
        }
        return;
    }
    if (file->rfrom) {
        // The placeholder row must stay, because deleting the renamed file later looks it up by
        // name and fails the check without it.
        file->state = UpNodeStateNull;
        DropIdentity(*file, serverStorageId);
        DbWrite(file);
        return;
    }
    switch (file->state) {
        case UpNodeStateNew:
            // The service never learnt of the file, so no deletion has to be reported.
            Delete(file);
            break;
        case UpNodeStateNull:
        case UpNodeStateModified:
            MakeObsolete(*file, serverStorageId);
            DbWrite(file);
            break;
        default:
            break;
    }
}

}  // namespace velko
