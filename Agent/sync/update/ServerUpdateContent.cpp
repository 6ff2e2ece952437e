// The server update's content side: the pending-version and local-copy attributes, local copy
// sources, content requests and purges of the filters, merges of local content with a pending
// server version, and the content look-up of the LAN peers.
#include <sstream>

#include "Agent/sync/encoding/TextEncoding.h"
#include "Agent/sync/engine/ContentReqType.h"
#include "Agent/sync/engine/FileCache.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/DeletedFile.h"
#include "Agent/sync/roots/ProjectFolderManager.h"
#include "Agent/sync/store/FileRecords.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

namespace {


// Every separator must have been there: a text cut right after a number would otherwise read
// as complete (the decoder skips a number's separator unchecked).
void CheckComplete(const std::istream& stream) {
    // End-of-file is set once a read has run past the last character, so this works only when
    // called straight after the last field; a record that still has its final separator leaves the
    // state clear.
    if (stream.eof()) throw CTextDecodingException("record cut short");
}

}  // namespace

// The fields are written in the order in which FileDownloadParams reads them back, and nothing in
// the text names them: a change of order or number here needs the same change there, and records
// already stored count as absent if they no longer decode.
std::string Encode(const SFileDownloadAttr& attr) {
    std::ostringstream stream;
    CTextEncoder encoder(stream);
    encoder << attr.m_Md5 << attr.m_Lut << attr.m_Signature << attr.m_Mtime << attr.m_Size << attr.m_RootId
            << attr.m_FileKey;
    return stream.str();
}

std::string Encode(const LocalCopyAttr& attr) {
    std::ostringstream stream;
    CTextEncoder encoder(stream);
    // The bool travels as 1 or 0 because Decode reads it into an int; the field order is again the
    // contract with Decode.
    encoder << attr.m_Kind << attr.m_Md5 << attr.m_SourceId << attr.m_Size << attr.m_Signature
            << (attr.m_TrashFallback ? 1 : 0);
    return stream.str();
}

// Reads into a record of its own and assigns it to attr after the completeness check, so a
// caller's attr keeps its former values on every false return.
bool Decode(const std::string& text, LocalCopyAttr& attr) {
    if (text.empty()) return false;
    try {
        std::istringstream stream(text);
        CTextDecoder decoder(stream);
        LocalCopyAttr read;
        int fallback = 0;
        decoder >> read.m_Kind >> read.m_Md5 >> read.m_SourceId >> read.m_Size >> read.m_Signature >> fallback;
        CheckComplete(stream);
        read.m_TrashFallback = fallback != 0;
        attr = read;
        return true;
    } catch (const CTextDecodingException&) {
        VLOG(1, "Failed to decode local copy attribute: " << text);
        return false;
    }
}

SFileDownloadAttr FileDownloadParams(CItemsDb& items, const CSyncItem& item) {
    SFileDownloadAttr attr;
    const std::string text = items.Attribute(item, kFileDownloadAttribute, std::string());
    if (text.empty()) return attr;
    try {
        std::istringstream stream(text);
        CTextDecoder decoder(stream);
        decoder >> attr.m_Md5 >> attr.m_Lut >> attr.m_Signature >> attr.m_Mtime >> attr.m_Size >> attr.m_RootId >>
            attr.m_FileKey;
        CheckComplete(stream);
        attr.m_Valid = true;
    } catch (const CTextDecodingException&) {
        VLOG(1, "Failed to decode file download attribute: " << text);
        // The fields are decoded straight into the result, so a failure halfway leaves some of
        // them filled; the reset stops callers that don't look at m_Valid from seeing half a
        // record.
        attr = SFileDownloadAttr();
    }
    return attr;
}

// The namespace qualifier is needed: unqualified, the name would find this member, which hides the
// free function of the same name.
SFileDownloadAttr CServerUpdate::FileDownloadParams(CSyncItem* item) { return sync::FileDownloadParams(ItemsDb(), *item); }

void CServerUpdate::SetItemPending(CSyncItem* item, const std::string* signature) {
    SFileDownloadAttr attr = FileDownloadParams(item);
    // An unreadable record stays as it is: written back it would read as a version without md5,
    // and the commit would then wipe the item's md5 and signature.
    if (attr.m_Valid) {
        // A null signature wipes the one stored before. For an item flagged as a local copy the
        // gap is then filled from the copy source's signature, as the copied content is that
        // source's content.
        attr.m_Signature = signature ? *signature : std::string();
        if (attr.m_Signature.empty() && item->HasFlag(FLAG_LOCAL_COPY)) {
            LocalCopyAttr copy;
            if (Decode(ItemsDb().Attribute(*item, kLocalCopyAttribute, std::string()), copy)) attr.m_Signature = copy.m_Signature;
        }
        ItemsDb().SetAttribute(*item, kFileDownloadAttribute, Encode(attr));
    }
    // The status takes over from the flag as the sign of a pending version: GetFileContentInfo
    // accepts either, so the version stays visible to peers between arrival and placing.
    item->ClearFlag(FLAG_REQ_UPDATE);
    item->set_status(PendingUpdate);
    ItemsDb().Update(item, NO_SYNC_OPERATION);
}

// Looks for the pending version's md5 and size first among deleted files, then among other synced
// files, and records the first hit as candidate. LocalCopySource later starts from that record and
// moves on if it doesn't serve.
bool CServerUpdate::ResolveLocalCopy(CSyncItem* item) {
    const SFileDownloadAttr attr = FileDownloadParams(item);
    if (!attr.m_Valid) return false;
    std::string stored;
    // The mere presence of the attribute ends the attempt, readable or not: a search already begun
    // for this item must not be restarted from the first candidate.
    if (ItemsDb().LoadAttribute(*item, kLocalCopyAttribute, stored)) return false;
    // Content is found by its md5: without one there is nothing to look for.
    if (attr.m_Md5.empty()) return false;

    LocalCopyAttr candidate;
    candidate.m_Md5 = attr.m_Md5;
    candidate.m_Size = attr.m_Size;
    if (CDeletedFilePtr deleted = CDeletedFile::FindByMd5(Connection(), attr.m_RootId, attr.m_Md5, attr.m_Size, 0)) {
        VLOG(3, "Sync req resolve content by deleted item copy: " << deleted->Dump());
        candidate.m_Kind = 'D';
        candidate.m_SourceId = deleted->id();
        if (deleted->has_signature()) candidate.m_Signature = deleted->signature();
    } else if (CSyncItemPtr other = ItemsDb().FindItemWithMd5(item->id(), attr.m_Md5, attr.m_Size, 0)) {
        VLOG(3, "Sync req resolve content by local copy: " << other->Dump());
        candidate.m_Kind = 'F';
        candidate.m_SourceId = other->id();
        if (other->has_signature()) candidate.m_Signature = other->signature();
    } else {
        return false;
    }
    // Flag and attribute are committed together, since an item flagged as a local copy without its
    // attribute would get no source from LocalCopySource.
    sqlite3x::sqlite3_transaction transaction(Connection());
    item->set_flags((item->flags() & ~uint32_t(FLAG_REQ_UPDATE | FLAG_MISSING)) | FLAG_LOCAL_COPY);
    ItemsDb().Update(item, NO_SYNC_OPERATION);
    ItemsDb().SetAttribute(*item, kLocalCopyAttribute, Encode(candidate));
    transaction.commit();
    return true;
}

// Without next, the search begins at the stored candidate itself; with next, just after it. Each
// hit is written back to the attribute, so repeated calls with next walk on through the
// candidates. When nothing is found the attribute stays unchanged and m_Found is false.
SLocalCopySource CServerUpdate::LocalCopySource(CSyncItem* item, bool next) {
    SLocalCopySource result;
    LocalCopyAttr candidate;
    if (!Decode(ItemsDb().Attribute(*item, kLocalCopyAttribute, std::string()), candidate)) return result;
    const SFileDownloadAttr attr = FileDownloadParams(item);
    result.m_Mtime = attr.m_Mtime;
    result.m_Size = attr.m_Size;

    if (candidate.m_Md5 == attr.m_Md5 && candidate.m_Size == attr.m_Size) {
        // The look-ups take the id as their starting point, so one more than the current id leaves
        // the current source out: after source 17 the search goes on from 18.
        if (next) ++candidate.m_SourceId;
    } else {
        // Another server version since: start over in the trash.
        candidate.m_Kind = 'D';
        candidate.m_SourceId = 0;
        candidate.m_Md5 = attr.m_Md5;
        candidate.m_Size = attr.m_Size;
        candidate.m_Signature.clear();
    }

    CProjectFolderManager& folders = m_Engine->ProjectFolders();
    auto fromTrash = [&]() {
        // The id goes in as the starting point and comes back as the row found; that value is what
        // gets stored for the next step.
        long long id = candidate.m_SourceId;
        std::string signature;
        bool originalPathNull = false;
        const std::string path =
            folders.FindDeletedItem(id, signature, originalPathNull, attr.m_RootId, candidate.m_Md5, candidate.m_Size);
        if (path.empty()) return false;
        candidate.m_Kind = 'D';
        candidate.m_SourceId = id;
        candidate.m_Signature = signature;
        ItemsDb().SetAttribute(*item, kLocalCopyAttribute, Encode(candidate));
        VLOG(4, "Copy source - deleted file [" << id << "]: " << path);
        result.m_Found = true;
        result.m_Ready = true;
        result.m_Movable = originalPathNull;
        result.m_Signature = signature;
        result.m_Path = path;
        return true;
    };

    if (candidate.m_Kind == 'D') {
        if (fromTrash()) return result;
        // The id so far counted deleted files and means nothing among synced items, so their
        // search starts from 0.
        candidate.m_SourceId = 0;
        // Running out of trash files while stepping on bars a return to them, which is what ends
        // the walk. Example: the candidate is synced file 40 and the trash has since gained file
        // 5. Next finds no later synced file and falls back to 5; next again finds no more trash,
        // clears the permission and returns to 40; the next call finds nothing.
        if (next) candidate.m_TrashFallback = false;
    }
    if (CSyncItemPtr other = ItemsDb().FindItemWithMd5(item->id(), candidate.m_Md5, candidate.m_Size,
                                                        candidate.m_SourceId)) {
        VLOG(4, "Copy source: " << other->Dump());
        candidate.m_Kind = 'F';
        candidate.m_SourceId = other->id();
        candidate.m_Signature = other->has_signature() ? other->signature() : std::string();
        ItemsDb().SetAttribute(*item, kLocalCopyAttribute, Encode(candidate));
        result.m_Found = true;
        // A source that isn't InSync is still reported with its path but not as ready, so the
        // caller can tell a source to wait for from no source at all.
        result.m_Ready = other->status() == InSync;
        result.m_Path = PathCache().Path(other.Get());
        return result;
    }
    // Reached when no synced file is left. If this call began in the trash the kind is still 'D',
    // so the trash isn't searched a second time.
    if (candidate.m_Kind == 'F' && candidate.m_TrashFallback) {
        candidate.m_SourceId = 0;
        fromTrash();
    }
    return result;
}

// Lifts the filter mark and, where the content isn't already present or on its way, marks it
// missing. Without force, a file that isn't filtered is left alone.
void CServerUpdate::RequestFileContent(CSyncItem* item, bool force) {
    if (item->item_type() != ITEM_TYPE_FILE) return;
    if (!(item->content_flags() & CONTENT_FLAG_FILTER) && !force) return;
    item->ClearContentFlag(CONTENT_FLAG_FILTER);
    switch (item->status()) {
    case ServerDirty:
        if (!item->HasFlag(FLAG_REQ_UPDATE | FLAG_LOCAL_COPY)) item->SetFlag(FLAG_MISSING);
        break;
    case AgentDirty:
        if (!item->HasFlag(FLAG_NOTIFY_DIRTY)) item->SetFlag(FLAG_MISSING);
        break;
    case InSync:
        item->set_status(ServerDirty);
        // Replaces the whole flag set, unlike the SetFlag calls above: an item that was in sync
        // becomes a plain server change whose content is missing.
        item->set_flags(FLAG_MISSING);
        break;
    default:
        break;
    }
    ItemsDb().Update(item, NO_SYNC_OPERATION);
}

// Changes only the row; nothing on disk is touched here. A file with a local change still to be
// reported is skipped, so its md5 and signature aren't lost before the upload.
void CServerUpdate::PurgeFileContent(CSyncItem* item) {
    if (item->item_type() != ITEM_TYPE_FILE) return;
    if ((item->content_flags() & CONTENT_FLAG_FILTER) || item->HasFlag(FLAG_NOTIFY_DIRTY)) return;
    item->SetContentFlag(CONTENT_FLAG_FILTER);
    item->ClearContentFlag(CONTENT_FLAG_PDF | CONTENT_FLAG_IMG);
    // With the md5 gone, GetFileContentInfo no longer offers this row's file to peers and can
    // answer only from the LAN cache.
    item->set_md5_null();
    item->set_signature_null();
    ItemsDb().Update(item, NO_SYNC_OPERATION);
}

// An item in sync is compared with its own row, any other with its pending version. An equal
// signature is enough for "unchanged"; a different or unknown one leaves the decision to the md5.
// With neither match possible, as when the attribute is unreadable, the answer is "changed".
bool CServerUpdate::IsRemotelyChanged(CSyncItem* item, const std::string* signature, const std::string* md5) {
    if (item->status() == InSync) return item->IsSignatureChanged(signature, md5);
    const SFileDownloadAttr attr = FileDownloadParams(item);
    if (signature && !attr.m_Signature.empty() && attr.m_Signature == *signature) return false;
    if (md5) return attr.m_Md5.empty() || attr.m_Md5 != *md5;
    return true;
}

// Settles a conflict between a local row and the server's row when at most one side really
// changed. The server's row survives, takes over the local file's state, and the local row is
// deleted.
bool CServerUpdate::ResolveWithLocalCacheItem(CSyncItem* item, const std::string* signature,
                                              const std::string* md5) {
    CSyncItemPtr competing = ItemsDb().GetConflictItem(*item);
    // The survivor must be known to the service by file id and version, or nothing would tie the
    // merged row to it.
    if (!competing || !competing->has_srv_file_id() || !competing->has_srv_lut()) return false;
    const bool localChanged = item->IsSignatureChanged(signature, md5);
    const bool remoteChanged = IsRemotelyChanged(competing.Get(), signature, md5);
    if (localChanged && remoteChanged) return false;

    VLOG(4, "File signature has not changed - remove conflict item, ID " << item->id() << ": "
                                                                          << (signature ? *signature : md5 ? *md5 : ""));
    competing->ClearFlag(FLAG_CONFLICT);
    competing->set_mtime(item->mtime());
    competing->set_size(item->size());
    if (item->has_node_id()) competing->set_node_id(item->node_id());
    competing->UpdateSignature(signature ? *signature : std::string(), md5 ? *md5 : std::string());
    // The disk already holds the pending version, so its download is dropped and the row
    // committed. If instead only the server side changed, the pending attributes stay and the
    // download still goes ahead.
    if (!remoteChanged && competing->status() == ServerDirty && competing->HasFlag(FLAG_REQ_UPDATE)) {
        ItemsDb().ResetAttributes(*competing, kFileDownloadAttribute, kLocalCopyAttribute);
        competing->CommitItemCreated();
    }
    // The local row goes before the survivor is written, because the survivor has just lost its
    // conflict flag and would otherwise stand beside it as a second regular row.
    ItemsDb().Delete(item, NO_SYNC_OPERATION);
    ItemsDb().Update(competing.Get(), CL_FILE_MERGED);
    return true;
}

// Adopts a file found on disk as the item's pending version when both size and mtime agree; one
// differing value, or no readable pending version, leaves the item untouched.
bool CServerUpdate::MergeWithLocalFile(CSyncItem* item, const CDirectoryEntry& entry) {
    const SFileDownloadAttr attr = FileDownloadParams(item);
    if (!attr.m_Valid || attr.m_Size != entry.m_Size || attr.m_Mtime != entry.m_ModificationTime) return false;
    VLOG(3, "Sync merge item content - size and mtime are identical");
    item->ClearFlag(FLAG_CONFLICT);
    item->set_mtime(static_cast<long>(entry.m_ModificationTime));
    item->set_size(entry.m_Size);
    // An inode of 0 means the entry brought none; the old node id is cleared because it would
    // point to another file.
    if (entry.m_Inode != 0) item->set_node_id(static_cast<long long>(entry.m_Inode));
    else item->set_node_id_null();
    item->UpdateSignature(attr.m_Signature, attr.m_Md5);
    ItemsDb().ResetAttributes(*item, kFileDownloadAttribute, kLocalCopyAttribute);
    item->UpdateName(entry);
    // Must come before the status and flag set below, so that these have the last word and the
    // file still goes through the comparison.
    item->CommitItemCreated();
    // Equal size and mtime do not make equal content (a copy that kept its times, an edit within
    // the same second): the file goes through the upload's content comparison, which commits an
    // equal content without sending it and sends a different one as a new version.
    item->set_status(AgentDirty);
    item->SetFlag(FLAG_NOTIFY_DIRTY);
    ItemsDb().Update(item, CL_FILE_MERGED);
    return true;
}

// Tries the pending version, then the row's current one, then the LAN cache, and each must match
// both md5 and key. Example: the row has md5 A and a pending version has B. A request for B gets
// the transfer id and cache path, a request for A the local path.
bool CServerUpdate::GetFileContentInfo(const std::string& serverFileId, const std::string& md5,
                                       const std::string& fileKey, SContentInfo& info, bool allowCache) {
    // The key is what proves a peer may have the content: an empty one proves nothing, and would
    // match every record that never learnt its key.
    if (fileKey.empty()) return false;
    CSyncItemPtr item = ItemsDb().FindItemWithFileId(serverFileId, std::string());
    if (item && item->has_md5()) {
        // An item outside any known project ends the look-up at once; even the LAN cache isn't
        // asked.
        if (!PathCache().FindProjectForItem(item.Get())) {
            VLOG(1, "Sync GetFileContentInfo - root not found for " << serverFileId);
            return false;
        }
        const bool pending = item->HasFlag(FLAG_REQ_UPDATE) || item->status() == PendingUpdate;
        const SFileDownloadAttr attr = pending ? FileDownloadParams(item.Get()) : SFileDownloadAttr();
        if (pending && attr.m_Valid && attr.m_Md5 == md5 && attr.m_FileKey == fileKey) {
            CFileCache& cache = m_Engine->FileCache();
            info.m_TransferId = cache.GetTransferFileId(item->id(), attr.m_Lut, REQ_TYPE_ORIGINAL);
            info.m_CachePath = cache.GetCachePath(item.Get(), REQ_TYPE_ORIGINAL);
            info.m_LocalPath = PathCache().Path(item.Get());
            info.m_InLanCache = false;
            info.m_Size = attr.m_Size;
            info.m_Mtime = attr.m_Mtime;
            return true;
        }
        if (item->has_filekey() && item->filekey() == fileKey && item->md5() == md5) {
            info.m_TransferId = 0;
            info.m_LocalPath = PathCache().Path(item.Get());
            info.m_InLanCache = false;
            info.m_Size = item->size();
            info.m_Mtime = item->mtime();
            return true;
        }
    }
    if (allowCache) {
        CFSACachedFile cached;
        // The cache is searched by md5 alone, so the key has to be compared here; the server file
        // id plays no part beyond the log line.
        if (cached.TryLoadFromMd5(Connection(), md5) && cached.filekey() == fileKey) {
            VLOG(3, "Sync GetFileContentInfo - found in cache:  server_id(" << serverFileId << ") md5=" << md5);
            info.m_TransferId = 0;
            info.m_InLanCache = true;
            info.m_Size = cached.size();
            info.m_Mtime = 0;
            return true;
        }
    }
    return false;
}

}  // namespace velko::sync
