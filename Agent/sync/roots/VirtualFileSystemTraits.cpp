/*
 * Serves the items of a virtual root from database rows and keeps their contents in files named by
 * id, so renames and folder changes are row updates. ItemContentPath derives a file's place from
 * the root and the server id, or the item's own id without one, and content is moved when that
 * server id changes. Downloads are renamed in from the cache; local changes go through
 * RequestCacheFile and come back as a snapshot in CommitItemCached. After the engine starts, old
 * folders are migrated, then the roots are scanned and files no item claims are unlinked. A host
 * must be set, by the constructor or Initialize, before items are handled.
 */
#include "Agent/sync/roots/VirtualFileSystemTraits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <vector>

#include "Agent/sync/encoding/TextEncoding.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/CommandContext.h"
#include "Agent/sync/files/EngineLocalOpsHost.h"
#include "Agent/sync/files/LocalOpsHost.h"
#include "Agent/sync/files/PathGuard.h"
#include "Agent/sync/roots/VfsLayout.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

// The engine's view for the engine's own instance: downloads come from the engine's file cache.
class CVfsEngineHost final : public CEngineLocalOpsHost {
public:
    explicit CVfsEngineHost(CUpdateEngine* engine) : CEngineLocalOpsHost(engine), m_UpdateEngine(engine) {}
    std::string CachePath(CSyncItem& item, const SContentReqType* type) override {
        return m_UpdateEngine->FileCache().GetCachePath(&item, type);
    }

private:
    CUpdateEngine* m_UpdateEngine;
};

namespace {

const char* const kContentPathAttribute = "content-path";
const char* const kCacheParamsAttribute = "cache-params";
const char* const kCachedPathKey = "cached-path";

// A server id that is present but empty counts as none.
std::string SrvId(const CSyncItem& item) { return item.has_srv_file_id() ? item.srv_file_id() : std::string(); }

// An empty result selects the main content. A null type, the original and the "all types" value
// end up there, as does a type without an extension.
std::string Extension(const SContentReqType* type) {
    if (!type || type == REQ_TYPE_ORIGINAL || type == ALL_REQ_TYPES || !type->extension) return std::string();
    return type->extension;
}

os::EStatusCode Unlink(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? os::kSuccess : os::StatusCodeForErrno(errno);
}

// Text that fails to decode gives an empty map, and whatever was read before the error is dropped.
// RequestCacheFile takes an empty map as "no snapshot yet" and asks for a new one.
TParameterMap DecodeParams(const std::string& text) {
    TParameterMap params;
    if (text.empty()) return params;
    try {
        std::istringstream stream(text);
        CTextDecoder decoder(stream);
        decoder >> params;
    } catch (const CTextDecodingException& e) {
        VLOG(1, "VFS cache parameters cannot be decoded: " << e.what());
        params.clear();
    }
    return params;
}

std::string EncodeParams(const TParameterMap& params) {
    std::ostringstream stream;
    CTextEncoder encoder(stream);
    encoder << params;
    return stream.str();
}

// No item becomes nullopt, which the migration and the orphan search read as an id nobody claims.
std::optional<SVfsItem> ToVfsItem(const CSyncItemPtr& item) {
    if (!item) return std::nullopt;
    return SVfsItem{!item->IsFolder(), SrvId(*item), item->content_flags()};
}

// The server update over the host's tables: the commits after the disk work read and write the
// item rows only, so no engine is needed (the test hosts have none).
CServerUpdate TablesServerUpdate(ILocalOpsHost& host) {
    CItemsDb& items = host.Items();
    return CServerUpdate(nullptr, nullptr, host.Paths(), items, *items.Projects(), items.Connection());
}

}  // namespace

CVirtualFileSystemTraits::CVirtualFileSystemTraits(ILocalOpsHost* host)
    : CFileSystemTraits(FS_TYPE_VIRTUAL), m_Host(host) {}

CVirtualFileSystemTraits::~CVirtualFileSystemTraits() { CUpdateEngineClient::Halt(); }

// --- engine and items-table client --------------------------------------------------------------

void CVirtualFileSystemTraits::Initialize(CUpdateEngine* engine) {
    // A second call changes nothing once the engine is set, so the host and hooks of the first
    // call stay.
    if (m_Engine) return;
    CUpdateEngineClient::Initialize(engine);
    // A host passed to the constructor is used as it is and not owned. Otherwise the traits make
    // one for the engine and own it.
    if (!m_Host) {
        m_OwnHost = std::make_unique<CVfsEngineHost>(engine);
        m_Host = m_OwnHost.get();
    }
    // Hooks that were set before this call are kept; the engine's versions just fill the gaps.
    if (!m_Hooks.m_ReprocessItem)
        m_Hooks.m_ReprocessItem = [engine](CSyncItem& item) { engine->UpdateScheduler().Process(&item); };
    if (!m_Hooks.m_UpdateProcessed) {
        m_Hooks.m_UpdateProcessed = [engine](long long parentId, long long itemId, const std::string& path,
                                             os::EStatusCode status) {
            // The client is looked up at each notification, as it may be absent at that time.
            if (CTwoWaySyncCoreClient* client = engine->CoreClient())
                client->NotifyUpdateProcessed(parentId, itemId, path, status);
        };
    }
}

void CVirtualFileSystemTraits::OnNotifyWorkerStarted() {
    // The flag pairs AddClient with RemoveClient, so repeated start or stop notifications register
    // and unregister once.
    if (!m_Host || m_ItemsClient) return;
    Host().Items().AddClient(this);
    m_ItemsClient = true;
}

void CVirtualFileSystemTraits::OnNotifyEngineStarted() {
    // The migration comes first, so that the scans requested next find the old content in its new
    // place.
    MigrateVFS();
    NotifyFilterChanged();
}

void CVirtualFileSystemTraits::OnNotifyWorkerStopped() {
    if (!m_Host) return;
    if (m_ItemsClient) Host().Items().RemoveClient(this);
    m_ItemsClient = false;
    if (CDirectoryScanner* scanner = Host().Scanner()) scanner->CancelClient(this);
}

void CVirtualFileSystemTraits::OnItemPreUpdate(CSyncItem* item, ESyncOperation) {
    // Only a changed server id of a file matters here: folders have no content file, and other
    // columns do not influence the path.
    if (!item || !item->IsChanged(CSyncItem::COL_SRV_FILE_ID) || item->IsFolder()) return;
    CSyncItemPtr top = Host().Paths().FindRootFolderForItem(item);
    CSyncRootPtr syncRoot = top && Host().Items().Projects() ? Host().Items().Projects()->RootForFolderId(top->id())
                                                             : CSyncRootPtr();
    if (!syncRoot) {
        VLOG(4, "VFS item ID " << item->id() << ": invalid project folder");
        return;
    }
    if (syncRoot->fs_type() != FS_TYPE_VIRTUAL) return;
    const std::string root = syncRoot->path();
    // The row as it is now, not as this object was loaded: an object written twice would
    // otherwise move content from a place it left already.
    std::string old = item->m_LoadedFileId;
    // When the table has no row for the item, the id remembered at loading stays in use.
    sqlite3x::sqlite3_command command(Host().Items().Connection(), "select srv_file_id from sync_items where id=?");
    command.bind(1, item->id());
    sqlite3x::sqlite3_reader reader = command.executereader();
    // A NULL column counts as no server id, the same as in SrvId. Without this, NULL and an empty
    // id would not compare alike.
    if (reader.read()) old = reader.gettype(0) == SQLITE_NULL ? std::string() : reader.getstring(0);
    const std::string now = SrvId(*item);
    if (old == now) return;
    // For example, item 2048 going from no server id to 123456 moves l/2/2048 to s/0/12/3456. An
    // occupied target is left alone and the status says so.
    const os::EStatusCode status = MoveContentForServerId(root, item->id(), old, now);
    VLOG(4, "VFS item ID " << item->id() << " content follows server id '" << old << "' -> '" << now
                           << "': " << status);
}

// --- where content lives ------------------------------------------------------------------------

std::string CVirtualFileSystemTraits::VirtualRootPath(CSyncItem& item) {
    // An empty string means that the item is not in a virtual root or that no projects table is
    // there. Callers treat it as "no content path".
    CSyncItemPtr top = Host().Paths().FindRootFolderForItem(&item);
    if (!top || !Host().Items().Projects()) return std::string();
    CSyncRootPtr root = Host().Items().Projects()->RootForFolderId(top->id());
    if (!root || root->fs_type() != FS_TYPE_VIRTUAL) return std::string();
    return root->path();
}

std::string CVirtualFileSystemTraits::ItemContentPath(CSyncItem& item, const SContentReqType* type) {
    const std::string root = VirtualRootPath(item);
    if (root.empty()) return std::string();
    // With type pdf, item 5000 is at l/4/5000.pdf while it is local and at s/0/12/3456.pdf once
    // its server id is 123456. A server id that is not decimal gives an empty path, so callers
    // have to test for that.
    const std::string srvId = SrvId(item);
    return srvId.empty() ? LocalVfsPath(root, item.id(), Extension(type)) : SrvVfsPath(root, srvId, Extension(type));
}

os::EStatusCode CVirtualFileSystemTraits::ReplaceContent(const std::string& root, const std::string& from,
                                                         const std::string& to) {
    // Unlike VfsMove, this replaces what is at the target, because rename swaps in the new file in
    // one step. A reader of the path sees either the old version or the new one.
    if (to.empty() || !IsConfinedBelow(root, to)) return os::kInvalidPath;
    if (::rename(from.c_str(), to.c_str()) == 0) return os::kSuccess;
    os::EStatusCode status = os::StatusCodeForErrno(errno);
    // A missing source and a missing parent of the target look the same here. The parent is
    // therefore created and the rename tried again; if the source is what is missing, the second
    // try reports that.
    if (status != os::kFileNotFound && status != os::kInvalidPath) return status;
    os::RecursiveCreateFolder(RemoveLastPathComponent(to));
    // The check is repeated because the folders on the way to the target may have just been
    // created.
    if (!IsConfinedBelow(root, to)) return os::kInvalidPath;
    return ::rename(from.c_str(), to.c_str()) == 0 ? os::kSuccess : os::StatusCodeForErrno(errno);
}

os::EStatusCode CVirtualFileSystemTraits::RemoveItemFiles(CSyncItem& item) {
    const std::string root = VirtualRootPath(item);
    const std::string content = ItemContentPath(item);
    if (content.empty() || !IsConfinedBelow(root, content)) return os::kInvalidPath;
    // The main content goes first, and its failure ends the call with the renditions untouched.
    // Results for the renditions are ignored, since many items have none.
    const os::EStatusCode status = Unlink(content);
    if (status != os::kSuccess) return status;
    if (!SrvId(item).empty()) {
        Unlink(content + ".pdf");
        Unlink(content + ".jpg");
    }
    return os::kSuccess;
}

void CVirtualFileSystemTraits::CleanupFilesystemOp(CSyncItem& start) {
    // Parent links read from the database may form a cycle: every item is visited once.
    std::set<long long> seen;
    // A list of pending items replaces recursion, so the depth of the folder tree does not use up
    // the call stack.
    std::vector<CSyncItemPtr> pending{CSyncItemPtr(&start)};
    while (!pending.empty()) {
        CSyncItemPtr item = pending.back();
        pending.pop_back();
        if (!seen.insert(item->id()).second) continue;
        if (!item->IsFolder()) {
            RemoveItemFiles(*item);
            continue;
        }
        // The children are copied into the list and handled after the traversal, so no file is
        // removed while the table is being walked.
        Host().Items().TraverseFolder(item->id(),
                                      [&](CSyncItem* child) { pending.push_back(CSyncItemPtr(new CSyncItem(*child))); });
    }
}

// --- operations ---------------------------------------------------------------------------------

void CVirtualFileSystemTraits::AddScanRequest(const std::string&, bool) {}

// Folders of a virtual root exist as rows, so there is nothing to create on disk.
os::EStatusCode CVirtualFileSystemTraits::CreateFolder(CCommandContext&, std::string&) { return os::kSuccess; }

os::EStatusCode CVirtualFileSystemTraits::CreateProjectFolder(CSyncRoot*, const std::string& name, const std::string&,
                                                              bool, bool, CDirectoryEntry& entry, bool& merged) {
    // The entry describes a folder that is not made on disk: it gets a directory mode, the current
    // time and inode 0.
    merged = false;
    entry.m_Name = name;
    entry.m_Mode = S_IFDIR | 0755;
    entry.m_Size = 0;
    entry.m_ModificationTime = platform::UnixNow();
    entry.m_Inode = 0;
    return os::kSuccess;
}

os::EStatusCode CVirtualFileSystemTraits::RemoveItem(CCommandContext& context, bool, std::string& path) {
    CSyncItem* item = context.Item();
    // The path is worked out before the deletion is committed, while the item still has the ids it
    // is built from.
    path = ItemContentPath(*item);
    os::EStatusCode status = os::kSuccess;
    if (!item->IsFolder()) {
        status = RemoveItemFiles(*item);
        // A file that is already gone, or that has no content path, does not hold up the deletion
        // of the row. Any other error returns before the commit, so the row remains along with its
        // file. The status is passed on in both cases.
        if (status != os::kSuccess && status != os::kFileNotFound && status != os::kInvalidPath) return status;
    } else {
        CleanupFilesystemOp(*item);
    }
    TablesServerUpdate(Host()).CommitItemDeleted(item);
    return status;
}

// Content is stored by id, so two items of the same name do not meet on disk and a rename has no
// conflict to settle there.
bool CVirtualFileSystemTraits::ResolveLocalRenameConflict(CCommandContext&, bool) { return true; }

os::EStatusCode CVirtualFileSystemTraits::ResolveConflictItem(CCommandContext&, const std::string&) {
    return os::kSuccess;
}

os::EStatusCode CVirtualFileSystemTraits::RenameItem(CCommandContext& context) {
    // The content file is named by id, so a new name changes the row and leaves the file where it
    // is.
    TablesServerUpdate(Host()).CommitItemRenamed(context.Item());
    return os::kSuccess;
}

os::EStatusCode CVirtualFileSystemTraits::LockItem(CCommandContext&, CFileLock*, ELockRequestType) {
    return os::kSuccess;
}

namespace {

// The item becomes a new local item of the folder, to be uploaded there.
void MakeLocalItemOf(CSyncItem& item, const CSyncItem& folder) {
    item.set_parent_id(folder.id());
    item.ResetServerName();
    item.ResetServerIds();
    // This status together with FLAG_NOTIFY_DIRTY makes ContentPath withhold the content until a
    // snapshot has been taken over.
    item.set_status(AgentDirty);
    item.set_flags(FLAG_CONFLICT | FLAG_NOTIFY_DIRTY);
    item.set_permissions(folder.permissions());
}

}  // namespace

os::EStatusCode CVirtualFileSystemTraits::RevertItem(CCommandContext& context, const std::string& folderPath) {
    CSyncItem* item = context.Item();
    CItemsDb& items = Host().Items();
    // Giving up the server id and creating the copy belong together. With one transaction a
    // failure between the two writes leaves neither in the table.
    sqlite3x::sqlite3_transaction transaction(items.Connection(), true);
    // Without a folder the item itself goes back to the server's state. With one, the local
    // version moves to that folder and a new row takes over the server's identity.
    if (folderPath.empty()) {
        RevertToServer(items, *item);
        transaction.commit();
        return os::kSuccess;
    }
    CSyncItemPtr folder = Host().Paths().FindItem(ITEM_TYPE_FOLDER, folderPath);
    if (!folder) return os::kInvalidPath;
    if (!item->IsFolder()) {
        // The server's version comes back as an item of its own, downloaded again. A server id
        // belongs to one row at a time: the item gives it up before the copy takes it.
        CSyncItemPtr server(new CSyncItem());
        // The copy has to be taken before MakeLocalItemOf, which clears the server ids and name
        // that the new row needs.
        server->UpdateData(*item);
        server->ResetLocalName();
        server->ResetFsIds();
        server->set_status(ServerDirty);
        server->set_flags(FLAG_MISSING);
        MakeLocalItemOf(*item, *folder);
        items.Update(item, NO_SYNC_OPERATION);
        items.Create(server.Get(), NO_SYNC_OPERATION);
    }
    transaction.commit();
    return os::kSuccess;
}

os::EStatusCode CVirtualFileSystemTraits::MoveItem(CCommandContext& context, const std::string& folderPath,
                                                   bool renameAllowed) {
    CSyncItem* item = context.Item();
    CSyncItemPtr folder = Host().Paths().FindItem(ITEM_TYPE_FOLDER, folderPath);
    if (!folder) return os::kInvalidPath;
    if (!renameAllowed) {
        CChangeSet same = Host().Items().FindItemsWithName(folder->id(), item->LocalName());
        for (CSyncItem* other = same.First(); other; other = other->m_Next.Get()) {
            // Items on their way out do not block the name. Any other item of that name ends the
            // move before the row is changed.
            if (other->status() != PendingDelete && other->status() != AgentObsolete) return os::kFileExistsError;
        }
    }
    MakeLocalItemOf(*item, *folder);
    Host().Items().Update(item, NO_SYNC_OPERATION);
    if (item->IsFolder()) Host().Items().UpdateFilesPermissions(*item);
    return os::kSuccess;
}

// Removes content files and leaves the rows to the caller. For a folder the result is success
// whatever happens to the single files below it.
os::EStatusCode CVirtualFileSystemTraits::DeleteItem(CCommandContext& context) {
    CSyncItem* item = context.Item();
    if (!item->IsFolder()) return RemoveItemFiles(*item);
    CleanupFilesystemOp(*item);
    return os::kSuccess;
}

os::EStatusCode CVirtualFileSystemTraits::MoveToSystemTrash(CCommandContext& context) {
    const os::EStatusCode status = DeleteItem(context);
    // The content is deleted outright and not put in a trash. The row follows when the file is
    // gone, was missing or has no path; after another error it stays, so the item still refers to
    // its file.
    if (status == os::kSuccess || status == os::kFileNotFound || status == os::kInvalidPath)
        Host().Items().Delete(context.Item(), NO_SYNC_OPERATION);
    return status;
}

void CVirtualFileSystemTraits::CommitItemDeleted(CCommandContext& context) { DeleteItem(context); }

// The result tells the caller what to do next: NO_CONTENT when there is no virtual root or no
// cached file, RETRY when the target cannot be named or written, and DONE once the file is in
// place.
EPlaceFileResult CVirtualFileSystemTraits::PlaceFile(CCommandContext& context, const SContentReqType* type) {
    CSyncItem* item = context.Item();
    const std::string root = VirtualRootPath(*item);
    if (root.empty()) {
        VLOG(4, "VFS item ID " << item->id() << ": invalid project folder");
        return PLACE_FILE_NO_CONTENT;
    }
    const std::string target = ItemContentPath(*item, type);
    if (target.empty()) {
        VLOG(3, "Cannot place sync file ID " << item->id() << ": no content path for server id '" << SrvId(*item)
                                             << "'");
        return PLACE_FILE_RETRY;
    }
    const std::string cache = Host().CachePath(*item, type);
    CDirectoryEntry cached;
    // Loading the entry doubles as the test that the cache file exists.
    if (cache.empty() || cached.Load(cache) != 0) {
        VLOG(4, "Sync file is not in cache (" << cache << "): " << item->Dump());
        return PLACE_FILE_NO_CONTENT;
    }
    VLOG(4, "Sync file ID " << item->id() << " found in cache (" << cache << ")");
    // This has to come before the rename, after which nothing is left at the cache path. On a
    // first download the target does not exist yet.
    os::CopyMetainfo(target, cache);
    // A new version of the same file lands where the previous one is: it replaces it.
    const os::EStatusCode status = ReplaceContent(root, cache, target);
    if (status != os::kSuccess) {
        VLOG(3, "Cannot place sync file " << target << " from cache: error " << status);
        // "Not found" after the rename's second try means that the cache file disappeared after it
        // was checked, so it counts as missing content.
        return status == os::kFileNotFound ? PLACE_FILE_NO_CONTENT : PLACE_FILE_RETRY;
    }
    // Time and size describe the main content, so placing a rendition leaves them alone. The
    // values are set on the object; this method does not write the row.
    if (type == REQ_TYPE_ORIGINAL) {
        const SFileDownloadAttr download = FileDownloadParams(Host().Items(), *item);
        if (download.m_Valid) {
            item->set_mtime(static_cast<long>(download.m_Mtime));
            item->set_size(download.m_Size);
            item->set_node_id_null();
            item->set_watcher_id_null();
            VLOG(4, "Sync applied download params: " << item->Dump());
        }
    }
    VLOG(3, "Sync file ID " << item->id() << " placed: " << Host().Paths().Path(item) << " req-type "
                            << ReqTypeName(type) << ": " << target);
    return PLACE_FILE_DONE;
}

bool CVirtualFileSystemTraits::ResolveLocally(CCommandContext& context) {
    return Host().ResolveLocalCopy(*context.Item());
}

// The path is stored with the home folder abbreviated and expanded again on reading, so
// SetNewContentPath and this method have to be changed together. An empty result means that no new
// content is waiting.
std::string CVirtualFileSystemTraits::NewContentPath(CCommandContext& context) {
    return ExpandTildeInPath(Host().Items().Attribute(*context.Item(), kContentPathAttribute, std::string()));
}

void CVirtualFileSystemTraits::SetNewContentPath(CCommandContext& context, const std::string& path) {
    Host().Items().SetAttribute(*context.Item(), kContentPathAttribute, AbbreviateTildeInPath(path));
}

std::string CVirtualFileSystemTraits::ContentPath(CCommandContext& context, const SContentReqType* type) {
    CSyncItem* item = context.Item();
    if (item->status() == AgentDirty && item->HasFlag(FLAG_NOTIFY_DIRTY)) {
        // Local changes not uploaded yet: only a finished snapshot is content of the item.
        if (type != REQ_TYPE_ORIGINAL) return std::string();
        // CommitItemCached writes this attribute after the snapshot has been moved into place, so
        // an empty value means there is no finished snapshot.
        if (Host().Items().Attribute(*item, kCacheParamsAttribute, std::string()).empty()) return std::string();
        return ItemContentPath(*item);
    }
    return ItemContentPath(*item, type);
}

TParameterMap CVirtualFileSystemTraits::RequestCacheFile(CCommandContext& context) {
    CSyncItem* item = context.Item();
    TParameterMap params = DecodeParams(Host().Items().Attribute(*item, kCacheParamsAttribute, std::string()));
    const std::string content = ItemContentPath(*item);
    // Both are needed to reuse a snapshot: its stored parameters and a path to find it at. If
    // either is missing, the host is asked for a new one and the empty map tells the caller that
    // nothing is cached yet.
    if (params.empty() || content.empty()) {
        SCacheRequest request;
        request.m_RequestId = item->id();
        request.m_Path = NewContentPath(context);
        request.m_ProjectId = Host().Paths().ProjectIdForItem(item);
        request.m_Mtime = item->mtime();
        request.m_Size = item->size();
        request.m_Virtual = true;
        Host().RequestCacheFile(request);
        return TParameterMap();
    }
    VLOG(3, "VFS file already cached");
    // The path is filled in afresh on each call and is not part of the stored parameters, because
    // the content moves when the item's server id changes.
    params[kCachedPathKey] = content;
    return params;
}

os::EStatusCode CVirtualFileSystemTraits::CommitItemCached(CCommandContext& context, TParameterMap& params,
                                                           os::EStatusCode snapshotStatus) {
    CSyncItem* item = context.Item();
    // Read first, because the attribute is reset further down and the notification still needs the
    // path. When it is empty, no new content was announced and the snapshot status is returned as
    // it came.
    const std::string newContent = NewContentPath(context);
    if (newContent.empty()) return snapshotStatus;
    os::EStatusCode status = snapshotStatus;
    auto cached = params.find(kCachedPathKey);
    // The snapshot is taken over only if it succeeded, the item still has unsent local changes and
    // the parameters name the file.
    if (status == os::kSuccess && item->HasFlag(FLAG_NOTIFY_DIRTY) && cached != params.end()) {
        const std::string content = ItemContentPath(*item);
        // The snapshot becomes the item's content, replacing the version it had.
        status = content.empty() ? os::kInvalidPath : ReplaceContent(VirtualRootPath(*item), cached->second, content);
        if (status == os::kSuccess) {
            // The temporary path is taken out before the parameters are encoded, so the database
            // does not keep it. The caller then gets the same map with the final content path in
            // its place.
            params.erase(cached);
            Host().Items().SetAttribute(*item, kCacheParamsAttribute, EncodeParams(params));
            params[kCachedPathKey] = content;
            // The item is processed again only after content and parameters are stored, since both
            // are what ContentPath and RequestCacheFile look for.
            if (m_Hooks.m_ReprocessItem) m_Hooks.m_ReprocessItem(*item);
        } else {
            VLOG(3, "VFS snapshot of item ID " << item->id() << " not taken over: " << status);
        }
    }
    // The waiting path is cleared on success and on failure alike, and the notification that
    // follows carries the final status.
    Host().Items().ResetAttribute(*item, kContentPathAttribute);
    if (m_Hooks.m_UpdateProcessed) m_Hooks.m_UpdateProcessed(item->parent_id(), item->id(), newContent, status);
    return status;
}

// The listing is built from rows, not from the directory on disk. A root lists its project
// folders, any other folder lists its children, and an unknown path or a file gives kInvalidPath.
os::EStatusCode CVirtualFileSystemTraits::ListFolderEntries(CLinkedList<CDirectoryEntry>& entries,
                                                            const std::string& folder) {
    auto addFolder = [&](const CSyncItem& item) {
        auto* entry = new CDirectoryEntry();
        entry->m_Name = item.LocalName();
        entry->m_Mode = S_IFDIR;
        entry->m_ModificationTime = item.mtime();
        entry->m_Size = item.size();
        entries.PushBack(entry);
    };
    if (!Host().Items().Projects()) return os::kInvalidPath;
    // A root itself (an external root's folder holds its project folder and the user's files).
    long long rootId = 0;
    Host().Items().Projects()->TraverseRoots([&](CSyncRoot* root) {
        if (!rootId && root->path() == folder) rootId = root->id();
    });
    if (rootId) {
        // The ids are collected first and the items loaded afterwards, which keeps database reads
        // out of the traversal.
        std::vector<long long> tops;
        Host().Items().Projects()->Traverse([&](const SProjectNode& node) {
            if (node.m_Root && node.m_Root->id() == rootId && node.m_Project) tops.push_back(node.m_Project->folder_id());
        });
        for (long long id : tops) {
            if (CSyncItemPtr top = Host().Items().Load(id)) addFolder(*top);
        }
        return os::kSuccess;
    }
    CSyncItemPtr item = Host().Paths().FindItem(folder);
    if (!item || !item->IsFolder()) return os::kInvalidPath;
    std::vector<CSyncItemPtr> children;
    Host().Items().TraverseFolder(item->id(), [&](CSyncItem* child) { children.push_back(CSyncItemPtr(new CSyncItem(*child))); });
    for (const CSyncItemPtr& child : children) {
        if (child->status() == AgentObsolete) continue;
        if (child->IsFolder()) {
            addFolder(*child);
            continue;
        }
        const std::string content = ItemContentPath(*child);
        auto* entry = new CDirectoryEntry();
        // Size and time come from the content file itself. A file without content on disk, such as
        // one not downloaded yet, is left out, and its unused entry is freed here.
        if (content.empty() || entry->Load(content) != 0) {
            delete entry;
            continue;
        }
        // The content file is named by id, such as 3456, so the entry is given the name the user
        // knows.
        entry->m_Name = child->LocalName();
        entries.PushBack(entry);
    }
    return os::kSuccess;
}

bool CVirtualFileSystemTraits::IsPathValid(CCommandContext&, bool) { return true; }

void CVirtualFileSystemTraits::NotifyFilterChanged() {
    if (!m_Host || !Host().Items().Projects()) return;
    CDirectoryScanner* scanner = Host().Scanner();
    if (!scanner) return;
    std::vector<std::string> roots;
    Host().Items().Projects()->TraverseRoots([&](CSyncRoot* root) {
        if (root->fs_type() == FS_TYPE_VIRTUAL) roots.push_back(root->path());
    });
    {
        // The set is replaced before any scan is requested, because IsDirectoryScanExcluded
        // consults it. The lock ends with the block and is not held while the scanner is called.
        CMutexLock lock(m_ScanRootsMutex);
        m_ScanRoots = std::set<std::string>(roots.begin(), roots.end());
    }
    for (const std::string& root : roots) scanner->AddScanRequest(this, root, true, 1);
}

void CVirtualFileSystemTraits::MigrateVFS() {
    if (!m_Host || !Host().Items().Projects()) return;
    std::vector<std::string> roots;
    Host().Items().Projects()->TraverseRoots([&](CSyncRoot* root) {
        if (root->fs_type() == FS_TYPE_VIRTUAL) roots.push_back(root->path());
    });
    // The roots were gathered beforehand, so files are moved and items loaded after the traversal
    // has ended.
    for (const std::string& root : roots)
        MigrateVfsRoot(root, [this](long long id) { return ToVfsItem(Host().Items().Load(id)); });
}

// --- directory scans ----------------------------------------------------------------------------

bool CVirtualFileSystemTraits::IsDirectoryScanExcluded(const std::string& path, const CDirectoryEntry& entry) {
    if (!S_ISDIR(entry.m_Mode)) return false;
    const std::string name = GetLastPathComponent(path);
    // Folders of these names are let through at any depth. VfsOrphans later turns down those that
    // are not directly in the root, such as /R/docs/s.
    if (name == "s" || name == "l") return false;
    CMutexLock lock(m_ScanRootsMutex);
    // With the root /R, the folder /R/docs is skipped because its parent is a scan root, while
    // /R/s/0 is scanned because its parent is not. A virtual root lying directly in another one is
    // scanned as well.
    return m_ScanRoots.count(RemoveLastPathComponent(path)) != 0 && m_ScanRoots.count(path) == 0;
}

void CVirtualFileSystemTraits::OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) {
    if (!m_Host) return;
    // The work is handed to the host and not done in the callback. The lambda holds its own smart
    // pointer, so the result lives until the posted task has run.
    m_Host->Post([this, result] { DoDirectoryScanCompleted(result); });
}

void CVirtualFileSystemTraits::DoDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) {
    // A failed scan is ignored, as is one that arrives when the host is not running.
    if (!result || result->m_Error != 0 || !Host().IsStarted() || !Host().Items().Projects()) return;
    try {
        const std::string& folder = result->m_Path;
        // The innermost virtual root holding the folder.
        std::string root;
        Host().Items().Projects()->TraverseRoots([&](CSyncRoot* candidate) {
            const std::string& path = candidate->path();
            // A candidate must be longer than the best match so far, so the order of the roots
            // does not matter. With roots /R and /R/in, the folder /R/in/s/0 ends up with /R/in.
            if (candidate->fs_type() != FS_TYPE_VIRTUAL || path.size() <= root.size()) return;
            // The slash is part of the comparison, so /R does not match a folder such as /R2/s.
            if (folder == path || folder.compare(0, path.size() + 1, path + "/") == 0) root = path;
        });
        if (root.empty()) return;
        std::vector<std::string> files;
        result->m_Entries.ForEach([&](CDirectoryEntry* entry) {
            // Directories and other special entries never become candidates for removal.
            if (S_ISREG(entry->m_Mode)) files.push_back(entry->m_Name);
        });
        CItemsDb& items = Host().Items();
        // The items are looked up now, not when the scan ran, so a file claimed in the meantime is
        // kept.
        const std::vector<std::string> orphans = VfsOrphans(
            root, folder, files, [&](long long id) { return ToVfsItem(items.Load(id)); },
            [&](const std::string& srvId) { return ToVfsItem(items.FindItemWithFileId(srvId, std::string())); });
        for (const std::string& name : orphans) {
            const std::string path = folder + "/" + name;
            // The path is checked against the root once more directly before the file is removed.
            if (IsConfinedBelow(root, path)) Unlink(path);
        }
    } catch (...) {
        // Passing the exception to the host keeps it from leaving the posted task.
        Host().HandleException("OnDirectoryScanCompleted", std::current_exception());
    }
}

}  // namespace velko::sync
