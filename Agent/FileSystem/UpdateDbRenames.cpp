// Local renames: the record at the new name remembers the name the service knows, a placeholder
// stands at the old name, and a rename back leaves nothing, so the service sees one rename of
// the node it holds instead of a deletion and a new upload.
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "common/os/Paths.h"

namespace velko {

// Works from the pending rows fo and fn at the two paths, and from the mirror's record so when the
// old path has no row. The first two cases return early; the others first record a deletion at the
// new path and then branch on the state of fo. Renaming the service's x to z leaves z with
// nameOnServer x and an rfrom row at x.
void CUpdateDb::NotifyFileRenamed(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                                  const CNodeStoragePtr& serverStorage) {
    const std::string oldPath = CreatePath(entry.path, entry.oldName);
    const std::string newPath = CreatePath(entry.path, entry.newName);
    const int64_t serverStorageId = serverStorage ? serverStorage->id : 0;
    UpFilePtr fo = GetFile(storage, oldPath);
    UpFilePtr fn = GetFile(storage, newPath);
    CNodeFilePtr so = GetServerFile(serverStorage, storage, oldPath);
    CNodeFilePtr sn = GetServerFile(serverStorage, storage, newPath);
    auto asUpdate = [&](CSerial serial, const void* nodeId) {
        NotifyFileUpdated(CJournalDb::UpdateFile(entry.storageName, entry.storageRoot, newPath, entry.mtime,
                                                 entry.size, nodeId, serial),
                          storage, serverStorage, nullptr);
    };
    auto takeOver = [&](const UpFilePtr& target, const UpFilePtr& from) { UpdateBasicInfo(target, entry, from); };

    // Nothing is known under the old name, so there is no node to carry over and the entry counts
    // as an update of the new path.
    if (!so && !fo) {
        asUpdate(entry.serial, entry.nodeId);
        return;
    }
    // With z holding nameOnServer x, a rename of z to x finds the placeholder x in fn and matches
    // here. This has to come before the deletion below, which would take the placeholder for
    // something being overwritten.
    if (fo && fn && !fo->nameOnServer.empty() && fo->nameOnServer == fn->name) {
        // Back to the name the service knows.
        if (fo->exist) {
            // exist means the service has a separate node under this local name, as after x was
            // renamed over w. The row stays so that this node still gets deleted.
            fo->rfrom = false;
            fo->nameOnServer.clear();
            fo->exist = false;
            MakeObsolete(*fo, serverStorageId);
            DbWrite(fo);
        } else {
            Delete(fo);
        }
        if (!fn->nameOnServer.empty()) {
            // fn can be placeholder and renamed record at once, as x is after x to q and w to x.
            // The returning file replaces the one from w, so w's placeholder becomes obsolete. The
            // lookup uses fn and therefore precedes its deletion.
            if (UpFilePtr left = GetFile(storage, CreatePath(RemoveLastPathComponent(fn->path), fn->nameOnServer))) {
                MakeObsolete(*left, serverStorageId);
                left->rfrom = false;
                left->nameOnServer.clear();
                left->exist = false;
                DbWrite(left);
            }
        }
        Delete(fn);
        return;
    }
    // The rename overwrites whatever stood at the new name, so that deletion is recorded first. It
    // can change or remove the row, hence the second lookup; the tests of fn below depend on it.
    NotifyFileDeleted(newPath, storage, serverStorage, fn, sn);
    fn = GetFile(storage, newPath);

    CSerial carriedSerial;
    const void* carriedNodeId = nullptr;
    bool becomesRenamed = false;
    if (!fo) {
        // The mirror's record carries the service's path; the placeholder belongs at the local one.
        CNodeFilePtr local(new CNodeFile(*so));
        local->path = oldPath;
        fo = CreateRfFrom(local, storage, serverStorage);
        if (!fo) return;
        carriedSerial = so->serial;
        carriedNodeId = so->nodeId;
        becomesRenamed = true;
    } else if (fo->state == UpNodeStateNew && fo->nameOnServer.empty()) {
        // The service has no node for this file, so the row itself moves and no placeholder is
        // needed: a new n renamed to m leaves the single row m.
        if (!fn) {
            UpdateBasicInfo(fo, entry);
            fo->name = entry.newName;
            fo->seq = NextRenameSeq();
            fo->path = newPath;
            DbWrite(fo);
        } else if (fn->state == UpNodeStateObsolete) {
            // The service still holds a node under the new name, so its pending deletion and the
            // new file merge into one modification.
            fn->state = UpNodeStateModified;
            takeOver(fn, fo);
            fn->seq = NextRenameSeq();
            DbWrite(fn);
            Delete(fo);
        } else if (fn->rfrom) {
            takeOver(fn, fo);
            fn->state = UpNodeStateNew;
            fn->seq = NextRenameSeq();
            DbWrite(fn);
            Delete(fo);
        }
        return;
    } else if (fo->state == UpNodeStateObsolete) {
        asUpdate(CSerial(), entry.nodeId ? entry.nodeId : fo->nodeId);
        return;
    } else if (fo->state == UpNodeStateModified) {
        // Copied before DropIdentity because the record at the new name takes them on below: x
        // with serial 11, modified and then renamed to v, leaves 11 on v.
        carriedSerial = fo->serial;
        carriedNodeId = fo->nodeId;
        DropIdentity(*fo, serverStorageId);
        fo->state = UpNodeStateNull;
        fo->nameOnServer.clear();
        fo->rfrom = true;
        fo->exist = false;
        DbWrite(fo);
        becomesRenamed = true;
    }

    if (becomesRenamed) {
        if (!fn) {
            fn = CreateFile(serverStorage, storage, newPath, entry.mtime, entry.size, entry.nodeId, entry.serial);
        } else {
            fn->state = UpNodeStateNull;
            // A placeholder's node has already left this name, so nothing there is replaced.
            // Renaming x over the service's w sets exist on w; renaming w onto the placeholder x
            // does not.
            fn->exist = !fn->rfrom;
        }
        takeOver(fn, fo);
        if (fn->serial.IsNull()) fn->serial = carriedSerial;
        if (!fn->nodeId) fn->nodeId = carriedNodeId;
        fn->nameOnServer = entry.oldName;
        fn->seq = NextRenameSeq();
        fn->state = UpNodeStateNull;
        DbWrite(fn);
        return;
    }

    // Renamed again: the name the service knows stays.
    if (fo->nameOnServer.empty()) return;
    if (!fn) {
        // Read now because exist is cleared before it is needed. In x to z to q it is off, so row
        // z simply becomes q, keeps nameOnServer x and leaves nothing at z.
        const bool hadExist = fo->exist;
        UpdateBasicInfo(fo, entry);
        fo->name = entry.newName;
        fo->exist = false;
        fo->seq = NextRenameSeq();
        fo->path = newPath;
        DbWrite(fo);
        if (hadExist) {
            // The service's node under the old local name is still to be deleted.
            UpFilePtr left =
                CreateFile(serverStorage, storage, oldPath, entry.mtime, entry.size, entry.nodeId, entry.serial);
            left->state = UpNodeStateObsolete;
            DbWrite(left);
        }
    } else if (fn->state == UpNodeStateObsolete) {
        takeOver(fn, fo);
        fn->nameOnServer = fo->nameOnServer;
        fn->exist = true;
        fn->seq = NextRenameSeq();
        fn->state = UpNodeStateNull;
        DbWrite(fn);
        if (!fo->exist) {
            Delete(fo);
        } else {
            fo->nameOnServer.clear();
            MakeObsolete(*fo, serverStorageId);
            DbWrite(fo);
        }
    } else if (fn->rfrom) {
        takeOver(fn, fo);
        fn->state = UpNodeStateNull;
        fn->seq = NextRenameSeq();
        fn->nameOnServer = fo->nameOnServer;
        DbWrite(fn);
        if (!fo->exist) {
            Delete(fo);
        } else {
            fo->rfrom = false;
            fo->nameOnServer.clear();
            fo->exist = false;
            MakeObsolete(*fo, serverStorageId);
            DbWrite(fo);
        }
    }
}

// Unlike the file code, this moves the folder's own row to the new path whatever its state, so the
// rows below it stay attached. An rfrom row is then created at the old path, for a new folder too.
// The CHECK_LOGIC conditions are tested before this method writes anything.
void CUpdateDb::NotifyFolderRenamed(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                                    const CNodeStoragePtr& serverStorage) {
    const std::string oldPath = CreatePath(entry.path, entry.oldName);
    const std::string newPath = CreatePath(entry.path, entry.newName);
    UpFolderPtr dOld = GetFolder(storage, oldPath);
    UpFolderPtr dNew = GetFolder(storage, newPath);
    CNodeFolderPtr so = GetServerFolder(serverStorage, storage, oldPath);
    CNodeFolderPtr sn = GetServerFolder(serverStorage, storage, newPath);

    if (!so && !dOld) {
        NotifyFolderUpdated(CJournalDb::UpdateFolder(entry.storageName, entry.storageRoot, newPath, entry.mtime,
                                                     entry.nodeId, CSerial()),
                            storage, serverStorage, nullptr);
        return;
    }
    if (dOld && dNew && !dOld->nameOnServer.empty() && dOld->nameOnServer == dNew->name) {
        CHECK_LOGIC(dNew->rfrom && dNew->state == UpNodeStateNull);
        dOld->name = dNew->name;
        dOld->path = dNew->path;
        dOld->nameOnServer.clear();
        UpdateBasicInfo(dOld, entry);
        DbWrite(dOld);
        m_FolderCache.Clear();
        m_FileCache.Clear();
        DeleteRecursively(dNew);
        return;
    }
    bool replaces = false;  // the service holds a node under the new name that goes
    bool role = false;      // the renamed folder takes over a placeholder's role
    if (dNew) {
        // A renamed record at the new path would lose the service's name when its row is deleted
        // below, so it is rejected.
        CHECK_LOGIC(dNew->nameOnServer.empty());
        if (dNew->rfrom) {
            CHECK_LOGIC(dNew->state == UpNodeStateNull);
            role = true;
        } else {
            replaces = dNew->state == UpNodeStateModified || dNew->state == UpNodeStateObsolete;
        }
    } else {
        replaces = static_cast<bool>(sn);
    }
    bool isNew = false;
    // isNew stays false for a row created here: without a pending row, getting this far means the
    // mirror has the folder.
    if (!dOld) dOld = CreateFolder(serverStorage, storage, oldPath, entry.mtime, entry.nodeId, entry.serial);
    else isNew = dOld->state == UpNodeStateNew;
    if (dNew) DeleteRecursively(dNew);
    if (so) {
        dOld->flags = so->flags;
        if (so->nodeId) dOld->nodeId = so->nodeId;
        if (!so->serial.IsNull()) dOld->serial = so->serial;
    }
    UpdateBasicInfo(dOld, entry);
    dOld->path = newPath;
    dOld->exist = replaces;
    if (isNew) {
        dOld->nameOnServer.clear();
        dOld->seq = 0;
        dOld->rfrom = false;
    } else {
        // Must run before name is overwritten, and keeps an earlier value, so a to b to c still
        // remembers a.
        if (dOld->nameOnServer.empty()) dOld->nameOnServer = dOld->name;
        dOld->seq = NextRenameSeq();
        dOld->rfrom = role;
    }
    dOld->name = entry.newName;
    DbWrite(dOld);
    // Every cached path below the folder is stale now.
    m_FolderCache.Clear();
    m_FileCache.Clear();

    // Created after the moved row is written and the caches are emptied, so the old path no longer
    // leads to that row. Serial and node id are cleared because the moved row carries them.
    UpFolderPtr placeholder = CreateFolder(serverStorage, storage, oldPath, 0, nullptr, CSerial());
    placeholder->state = UpNodeStateNull;
    placeholder->nameOnServer.clear();
    placeholder->rfrom = true;
    placeholder->exist = false;
    placeholder->serial = CSerial();
    placeholder->nodeId = nullptr;
    DbWrite(placeholder);
}

}  // namespace velko
