// Removal of pending subtrees and storages, pruning before a generation, and the obsolete records
// that tell the service to delete what it holds below a folder that went away.
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "common/os/Paths.h"

namespace velko {

// Takes away what lies below the folder but keeps the folder's own row, which NotifyFolderDeleted
// needs for a placeholder. Rows and cached objects go together, so a later lookup cannot find a
// node whose row is gone.
void CUpdateDb::DeleteSubtree(const UpFolderPtr& folder) {
    DeleteSubfiles(folder->id);
    DeleteFileFromCacheWithParent(folder);
    // Iterative: a deep local tree must not run the stack out.
    DeleteSubfolders(folder->id);
    DeleteFolderFromCacheWithParent(folder);
    DeletePathFromCache(folder->path);
}

void CUpdateDb::DeleteRecursively(UpFolderPtr& folder) {
    DeleteSubtree(folder);
    DeletePathFromCache(folder->path);
    DeleteFromCache(folder);
    sqlite3x::sqlite3_command command(m_Connection, "delete from upfolders where id=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(folder->id));
    command.executenonquery();
    // The parameter is a reference, so the caller's pointer becomes null too and must not be used
    // after the call.
    folder = nullptr;
}

void CUpdateDb::DeleteRecursively(const UpStoragePtr& storage) {
    if (UpFolderPtr root = GetFolder(storage, storage->root)) {
        DeleteFolder(root->id);
        DeletePathFromCache(storage->root);
    }
    // The obsolete-id maps are keyed by the mirror's storage; the pending storage's own id may
    // belong to another mirror storage.
    if (CNodeStoragePtr server = m_ShareDb.ServerDb().GetStorageByName(storage->name)) {
        m_ObsoleteNodeIds.Forget(server->id);
        m_ObsoleteSerials.Forget(server->id);
    }
    // The storage is still read after its element has been erased, so the caller must pass a
    // pointer held outside m_Storages, as CleanupTree does with its own list.
    const int64_t id = storage->id;
    for (auto it = m_Storages.begin(); it != m_Storages.end(); ++it) {
        if ((*it)->id == id) {
            m_Storages.erase(it);
            break;
        }
    }
    sqlite3x::sqlite3_command command(m_Connection, "delete from upstorages where id=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(id));
    command.executenonquery();
    const std::string& root = storage->root;
    auto under = [&root](const std::string& path) { return path.compare(0, root.size(), root) == 0; };
    m_FolderCache.RemoveAll([&](const UpFolderPtr& f) { return under(f->path); });
    m_FileCache.RemoveAll([&](const UpFilePtr& f) { return under(f->path); });
}

// Works from the leaves up and returns true if nothing below the folder, nor the folder itself,
// holds a change. The caller decides by the row's state and rfrom whether the folder may go, so
// the row need not be read again here.
bool CUpdateDb::CleanupFolderTree(int64_t folderId, bool removable) {
    struct SChild {
        int64_t id;
        bool removable;
    };
    // The children are read once: the walk below only removes rows of their own subtrees, so
    // the list stays true. Fetching the n-th child by its offset stepped over all the rows
    // before it, n squared for a folder of n kept subfolders.
    std::vector<SChild> children;
    {
        // The reader is closed at the end of this block, before the recursion runs the same select
        // for the children.
        sqlite3x::sqlite3_command command(m_Connection, "select id, state, rfrom from upfolders where parentId=?",
                                          sqlite3x::kept_statement);
        command.bind(1, static_cast<long long>(folderId));
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read())
            children.push_back({reader.getint64(0), reader.getint(1) == UpNodeStateNull && reader.getint(2) == 0});
    }
    // Goes on after a child that has to stay: with one changed and one unchanged subfolder, the
    // unchanged one is still removed and only then is this folder kept.
    for (const SChild& child : children)
        if (!CleanupFolderTree(child.id, child.removable)) removable = false;
    if (!removable) return false;
    {
        sqlite3x::sqlite3_command command(m_Connection, "select 1 from upfiles where parentId=? limit 1", sqlite3x::kept_statement);
        command.bind(1, static_cast<long long>(folderId));
        sqlite3x::sqlite3_reader reader = command.executereader();
        if (reader.read()) return false;
    }
    // The root row is spared, yet the result is still true. CleanupTree takes that as an unchanged
    // storage and removes root and storage together.
    sqlite3x::sqlite3_command command(m_Connection, "delete from upfolders where id=? and parentId!=0", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(folderId));
    command.executenonquery();
    m_FolderCache.RemoveFirst([folderId](const UpFolderPtr& f) { return f->id == folderId; });
    return true;
}

void CUpdateDb::CleanupTree() {
    // Collected first, because DeleteRecursively erases from m_Storages, which the loop is still
    // walking.
    std::vector<UpStoragePtr> unchanged;
    for (const UpStoragePtr& storage : m_Storages) {
        if (storage->status == UpStorageNewGone || storage->status == UpStorageDeletedOnline ||
            storage->status == UpStorageDeletedOffline)
            continue;
        UpFolderPtr root = DbReadRootFolder(storage);
        // With any other status the storage stays even if its tree holds no change; its unchanged
        // subfolders are pruned all the same.
        const bool removable = storage->status == UpStorageOnline || storage->status == UpStorageOffline;
        if (CleanupFolderTree(root->id, removable)) unchanged.push_back(storage);
    }
    for (const UpStoragePtr& storage : unchanged) DeleteRecursively(storage);
}

void CUpdateDb::ObsoleteFolder(const UpStoragePtr& storage, const CNodeStoragePtr& serverStorage,
                               const std::string& path) {
    // Pending changes below the path lose their meaning with the folder, so they go first, even if
    // the mirror then turns out to hold nothing there.
    if (UpFolderPtr pending = GetFolder(storage, path)) DeleteRecursively(pending);
    CNodeFolderPtr server = GetServerFolder(serverStorage, storage, path);
    if (!server) return;
    UpFolderPtr folder = CreateFolder(serverStorage, storage, path, 0, nullptr, CSerial());
    // The record takes over the mirror's identity and data, since it stands for the folder the
    // service still holds.
    folder->serial = server->serial;
    folder->nodeId = server->nodeId;
    folder->mtime = server->mtime;
    folder->flags = server->flags;
    MakeObsolete(*folder, serverStorage->id);
    DbWrite(folder);
    ObsoleteSubnodesRecursively(server, folder);
}

void CUpdateDb::ObsoleteSubnodesRecursively(const CNodeFolderPtr& serverFolder, const UpFolderPtr& folder) {
    CServerDb& mirror = m_ShareDb.ServerDb();
    // Explicit work list: the walk follows the mirror to its full depth.
    std::vector<std::pair<CNodeFolderPtr, UpFolderPtr>> work{{serverFolder, folder}};
    while (!work.empty()) {
        // Copies both pointers before the pop, which destroys the element they come from.
        auto [server, pending] = work.back();
        work.pop_back();
        // By id lists: fetching the i-th child by its offset made a folder of n files cost n squared.
        for (long long id : mirror.SubfileIds(server)) {
            CNodeFilePtr s = mirror.GetSubfileById(server, id);
            if (!s) continue;
            // A new pending file under the same name takes the place of the service's file, so it
            // becomes a change of that file and no obsolete record is made. ObsoleteFolder clears
            // the pending subtree first, so this concerns a new folder that took over the name of
            // a renamed one.
            if (UpFilePtr u = GetFile(pending, s->name)) {
                CHECK_LOGIC_PATH(!u->rfrom, u->path);
                CHECK_LOGIC_PATH(u->nameOnServer.empty(), u->path);
                CHECK_LOGIC_PATH(u->state == UpNodeStateNew, u->path);
                u->state = UpNodeStateModified;
                DbWrite(u);
                continue;
            }
            UpFilePtr u(new UpFile);
            u->name = s->name;
            u->path = CreatePath(pending->path, s->name);
            u->parentId = pending->id;
            u->storageId = pending->storageId;
            u->serial = s->serial;
            u->size = s->size;
            u->mtime = s->mtime;
            u->nodeId = s->nodeId;
            MakeObsolete(*u, s->storageId);
            DbCreate(u);
        }
        // Gathered first and then pushed in reverse: of A and B, B is pushed first, so A is taken
        // next.
        std::vector<std::pair<CNodeFolderPtr, UpFolderPtr>> children;
        for (long long id : mirror.SubfolderIds(server)) {
            CNodeFolderPtr t = mirror.GetSubfolderById(server, id);
            if (!t) continue;
            UpFolderPtr v = GetFolder(pending, t->name);
            if (v) {
                CHECK_LOGIC_PATH(!v->rfrom, v->path);
                CHECK_LOGIC_PATH(v->nameOnServer.empty(), v->path);
                CHECK_LOGIC_PATH(v->state == UpNodeStateNew, v->path);
                v->state = UpNodeStateModified;
                DbWrite(v);
            } else {
                v = new UpFolder;
                v->name = t->name;
                v->path = CreatePath(pending->path, t->name);
                v->parentId = pending->id;
                v->storageId = pending->storageId;
                v->serial = t->serial;
                v->mtime = t->mtime;
                v->flags = t->flags;
                v->nodeId = t->nodeId;
                MakeObsolete(*v, t->storageId);
                DbCreate(v);
            }
            // Both kinds are followed, since the mirror may hold more below a folder that has just
            // become modified.
            children.emplace_back(t, v);
        }
        // Depth first, in the mirror's order.
        for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back(*it);
    }
}

void CUpdateDb::NotifyFolderDeleted(const std::string& path, const UpStoragePtr& storage,
                                    const CNodeStoragePtr& serverStorage, UpFolderPtr folder,
                                    const CNodeFolderPtr& serverFolder) {
    std::string parentPath, name;
    CHECK_LOGIC_PATH(SplitPath(path, parentPath, name), path);
    // Without a pending row the mirror alone decides; a folder unknown there as well needs no
    // record.
    if (!folder) {
        if (serverFolder) ObsoleteFolder(storage, serverStorage, path);
        return;
    }
    // The folder was renamed before it was deleted. If d became g, row g carries "d" as
    // nameOnServer and row d is a placeholder with rfrom. The service still knows the folder as d,
    // so d is what has to become obsolete. The rename stayed within one parent, so the
    // placeholder's path is built from the same parent path.
    if (!folder->nameOnServer.empty()) {
        const std::string placeholderPath = CreatePath(parentPath, folder->nameOnServer);
        UpFolderPtr placeholder = GetFolder(storage, placeholderPath);
        CHECK_LOGIC_PATH(placeholder && placeholder->rfrom, placeholderPath);
        placeholder->rfrom = false;
        // Another folder has been created under the old name meanwhile. It stays and becomes a
        // change of the service's folder, and what the mirror holds below it is made obsolete or
        // modified.
        if (placeholder->state == UpNodeStateNew) {
            placeholder->state = UpNodeStateModified;
            DbWrite(placeholder);
            CNodeFolderPtr server = GetServerFolder(serverStorage, storage, placeholder->path);
            CHECK_LOGIC_PATH(server, placeholder->path);
            ObsoleteSubnodesRecursively(server, placeholder);
        } else if (placeholder->state == UpNodeStateNull) {
            ObsoleteFolder(storage, serverStorage, placeholder->path);
        } else {
            CHECK_LOGIC_PATH(false, placeholder->path);
        }
        // With exist set, the new name goes through ObsoleteFolder, which checks the mirror for a
        // folder of that name; otherwise removing the pending rows is enough.
        if (folder->exist) {
            ObsoleteFolder(storage, serverStorage, folder->path);
        } else {
            DeleteRecursively(folder);
        }
        return;
    }
    // The name belongs to a folder that was renamed away. If a new folder had taken it, only that
    // one goes: the row returns to a bare placeholder, which the renamed folder's row still refers
    // to.
    if (folder->rfrom) {
        if (folder->state == UpNodeStateNew) {
            folder->state = UpNodeStateNull;
            DbWrite(folder);
            DeleteSubtree(folder);
        }
        return;
    }
    switch (folder->state) {
        case UpNodeStateNull:
        case UpNodeStateModified:
            DeleteRecursively(folder);
            ObsoleteFolder(storage, serverStorage, path);
            break;
        case UpNodeStateNew:
            // The service has not heard of a new folder, so no obsolete record is left behind.
            DeleteRecursively(folder);
            break;
        default:
            break;
    }
}

}  // namespace velko
