// The service's answers to the agent's commands, written back into the items: the upload
// decision after a cache copy, the commits of uploads, folder creations, renames and deletes,
// the repair of a server file id that another row already holds, and the entropy figures.
#include <cstdio>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/FileRecords.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {

// The attribute dropped once an upload is known to hold the item's current content.
// CommitFileUploaded keeps it while another pass is due.
const char kCacheParams[] = "cache-params";

// SQLITE_CONSTRAINT (19) or SQLITE_CONSTRAINT_UNIQUE (2067): a second row with one server file id.
bool IsConstraintViolation(const sqlite3x::database_error& e) { return (e.code() | 0x800) == 2067; }

// Ignores case, so "A.TXT" and "a.txt" count as one place when HandleFalseMerge compares names.
bool SameName(const std::string& a, const std::string& b) { return Utf8CaseInsensitiveCompare(a, b) == 0; }

// The six figures in the text's order, then the type and the decision.
struct SEntropyKey {
    // ParseEntropy searches for the bare key and takes the first hit, so "Entropy" must be written
    // before "EntropyLow" and "EntropyAvg", or it would return their values.
    const char* key;
    const char* format;
};
constexpr SEntropyKey kReals[] = {{"Average", "%.2f"},  {"Entropy", "%.2f"}, {"EntropyLow", "%.2f"},
                                  {"EntropyAvg", "%.2f"}, {"HLProp", "%.2f"},  {"piAprox", "%.3f"}};

// Between key and value stand exactly nine characters: quote, space, val, space, equals sign,
// space, quote. ParseEntropy skips that many, so a change of spacing here has to be made there
// too.
void AppendParam(std::string& out, const char* key, const std::string& value) {
    out += "<Param name = \"";
    out += key;
    out += "\" val = \"";
    out += value;
    out += "\" />";
}

std::string Format(const char* format, double value) {
    // snprintf cuts the text at 63 characters and ends it with a null, so a huge double cannot
    // overrun the buffer.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// "%lf" of the value; a missing or unreadable one stays 0.0.
double ParseReal(const std::string& text, const char* key) {
    const std::string value = ParseEntropy(text, key);
    double result = 0.0;
    if (value.empty() || std::sscanf(value.c_str(), "%lf", &result) != 1) return 0.0;
    return result;
}

}  // namespace

// The folder test comes first, so a file is a file operation whatever its parent. Only a folder
// with parent id 0 counts as a project.
ESyncOperation ClientRenameOperation(const CSyncItem& item) {
    if (!item.IsFolder()) return CL_FILE_RENAME;
    return item.parent_id() == 0 ? CL_PROJECT_RENAME : CL_FOLDER_RENAME;
}

ESyncOperation ClientDeleteOperation(const CSyncItem& item) {
    if (!item.IsFolder()) return CL_FILE_DELETE;
    return item.parent_id() == 0 ? CL_PROJECT_DELETE : CL_FOLDER_DELETE;
}

// The same three-way choice as ClientRenameOperation, giving the SRV_ values instead of the CL_
// ones.
ESyncOperation ServerRenameOperation(const CSyncItem& item) {
    if (!item.IsFolder()) return SRV_FILE_RENAME;
    return item.parent_id() == 0 ? SRV_PROJECT_RENAME : SRV_FOLDER_RENAME;
}

ESyncOperation ServerDeleteOperation(const CSyncItem& item) {
    if (!item.IsFolder()) return SRV_FILE_DELETE;
    return item.parent_id() == 0 ? SRV_PROJECT_DELETE : SRV_FOLDER_DELETE;
}

// --- entropy text -------------------------------------------------------------------------------

std::string ParseEntropy(const std::string& text, const std::string& key) {
    if (text.size() < key.size()) return std::string();
    // An empty key is taken to stand at 0, so the value starts at character 9.
    const size_t p = key.empty() ? 0 : text.find(key);
    if (p == std::string::npos) return std::string();
    // The value follows the key's closing quote, " val = " and its opening quote.
    const size_t start = p + key.size() + 9;
    // A text cut off after the key would make substr throw. In `<Param name = "Average` the key is
    // at 15, so the value would start at 15 + 7 + 9 = 31, past the 22 characters there.
    if (start > text.size()) return std::string();
    const size_t end = text.find('"', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string EntropyText(double average, double entropy, double entropyLow, double entropyAvg, double hlProp,
                        double piAprox, const std::string& type, bool encrypted) {
    // Paired with kReals by index, so both lists must keep the same order. UpdateFileEntropy
    // relies on that order again for reals[0] to reals[5].
    const double reals[] = {average, entropy, entropyLow, entropyAvg, hlProp, piAprox};
    std::string out;
    for (size_t i = 0; i < std::size(kReals); ++i) AppendParam(out, kReals[i].key, Format(kReals[i].format, reals[i]));
    AppendParam(out, "type", type);
    AppendParam(out, "Encrypted", encrypted ? "true" : "false");
    return out;
}

std::string EntropyText(const CFileEntropy& row) {
    return EntropyText(row.average(), row.entropy(), row.entropyLow(), row.entropyAvg(), row.HLProp(), row.piAprox(),
                       row.file_type(), row.encrypted());
}

void CLocalUpdate::UpdateFileEntropy(CSyncItem* item, const std::string& text) {
    // No text means no new figures, and a stored row stays as it is. A text that merely lacks a
    // key does overwrite that figure, with 0.0.
    if (text.empty()) return;
    double reals[std::size(kReals)];
    for (size_t i = 0; i < std::size(kReals); ++i) reals[i] = ParseReal(text, kReals[i].key);
    CFileEntropy row(m_ItemsDb.Connection(), item->id());
    // Has to be read before set_item_id below, which would make each row look like an existing one
    // and send new rows to Update.
    const bool existed = row.item_id() != 0;
    row.set_item_id(item->id());
    row.set_last_update(CRacyItems::WallNow());
    row.set_average(reals[0]);
    row.set_entropy(reals[1]);
    row.set_entropyLow(reals[2]);
    row.set_entropyAvg(reals[3]);
    row.set_HLProp(reals[4]);
    row.set_piAprox(reals[5]);
    row.set_file_type(ParseEntropy(text, "type"));
    // Only the exact word "true" counts. "True", or no such element, is stored as not encrypted.
    row.set_encrypted(ParseEntropy(text, "Encrypted") == "true");
    if (existed)
        row.Update(m_ItemsDb.Connection());
    else
        row.Create(m_ItemsDb.Connection());
}

// --- upload decision and commits ----------------------------------------------------------------

bool CLocalUpdate::CheckShouldUpload(CSyncItem* item, const std::string* signature, const std::string* md5) {
    // An item that is not dirty is not compared at all and gets true, even with an equal
    // signature.
    if (item->status() != AgentDirty && item->status() != DirtyRejected) return true;
    // Content can count as unchanged only against something the service holds, hence the need for
    // both the server file id and the time stamp.
    if (item->has_srv_file_id() && item->has_srv_lut() && !item->IsSignatureChanged(signature, md5)) {
        const std::string* shown = signature ? signature : md5;
        VLOG(4, "File signature has not changed, ID " << item->id() << ": " << (shown ? *shown : std::string()));
        CommitFileNotModified(item);
        return false;
    }
    if (!item->HasFlag(FLAG_CONFLICT)) return true;
    CServerUpdate update(m_Engine, m_Config, m_PathCache, m_ItemsDb, m_ProjectsDb, m_Engine->SyncDb());
    // The server update gets the first say on a changed item in conflict. The upload goes on only
    // if it did not resolve the item.
    return !update.ResolveWithLocalCacheItem(item, signature, md5);
}

void CLocalUpdate::CommitFileNotModified(CSyncItem* item) {
    if (item->status() != AgentDirty && item->status() != DirtyRejected) return;
    if (item->HasFlag(FLAG_CONFLICT)) {
        CSyncItemPtr other = m_ItemsDb.GetConflictItem(*item);
        if (other) {
            // The competing item is released first and written without a sync operation. The
            // item's own flags are settled further down.
            other->ClearFlag(FLAG_CONFLICT);
            m_ItemsDb.Update(other.Get(), NO_SYNC_OPERATION);
        }
    }
    // Nothing is left to send, so the unsubscribe can go ahead: all flags go and the item waits
    // for deletion. The early return keeps ResetStatus from overwriting that status.
    if (item->HasFlag(FLAG_UNSUBSCRIBE)) {
        item->set_status(PendingDelete);
        item->set_flags(0);
        m_ItemsDb.Update(item, CL_FILE_NOT_MODIFIED);
        return;
    }
    // The content was just compared: a racy mark stays only while the racy window lasts.
    m_Engine->RacyItems().Record(item->id(), item->mtime());
    item->ClearFlag(FLAG_NOTIFY_DIRTY);
    // A pending rename still has to reach the service.
    if (!item->HasFlag(FLAG_NOTIFY_RENAME)) item->ResetStatus();
    m_ItemsDb.Update(item, CL_FILE_NOT_MODIFIED);
}

// The item is changed in memory first and then stored in one transaction. The mtime and size are
// those of the uploaded snapshot; comparing them with the item's shows whether the file changed
// during the upload.
void CLocalUpdate::CommitFileUploaded(CSyncItem* item, const std::string& fileId, const std::string& lut,
                                      const std::string& md5, const std::string& signature,
                                      const std::string& entropy, const std::string& name, long mtime, long long size,
                                      const std::string& fileKey) {
    // An empty string in the answer means no new value, and the stored one stays.
    if (!fileId.empty()) item->set_srv_file_id(fileId);
    if (!lut.empty()) item->set_srv_lut(lut);
    if (!fileKey.empty()) item->set_filekey(fileKey);
    item->UpdateSignature(signature, md5);
    // Remembered before the flag is cleared, because it selects the operation reported with the
    // update below.
    const bool uploadFlag = item->HasFlag(FLAG_UPLOAD);
    item->ClearFlag(FLAG_UPLOAD);
    item->SetContentFlag(CONTENT_FLAG_ORIGIN);
    item->ProcessLocalCommit();
    item->ProcessCommittedName(name);
    item->set_srv_last_mod_user_id(UserId());
    item->set_srv_last_mod_user_null();

    // A snapshot whose mtime was recorded within the racy window may have missed a second write
    // of the same size in the same second: its content is checked once more (a cache copy
    // compared by signature, sent only when it differs) instead of being taken as current.
    CRacyItems& racy = m_Engine->RacyItems();
    // Must be asked before Record below marks the item anew.
    const bool snapshotRacy = racy.IsRacy(item->id(), mtime);
    // With the item at mtime 10, a snapshot of mtime 9 is an older state, and the item stays dirty
    // for another pass.
    const bool unchanged = mtime == item->mtime() && size == item->size();
    bool removeCacheParams = false;
    if (unchanged && !snapshotRacy) {
        removeCacheParams = true;
        // A flag that survived ProcessLocalCommit, such as notify-dirty on an item in conflict,
        // still stands for work to do, so the status is left alone.
        if ((item->status() == AgentDirty || item->status() == DirtyRejected) &&
            !item->HasFlag(FLAG_NOTIFY_DIRTY | FLAG_NOTIFY_RENAME))
            item->ResetStatus();
    } else {
        if (snapshotRacy) {
            VLOG(3, "Sync upload snapshot is racy, content check follows: " << item->Dump());
            racy.Record(item->id(), mtime);
        }
        // Brings the item back to CheckShouldUpload, which commits it as not modified if the
        // content turns out equal.
        item->set_status(AgentDirty);
        item->SetFlag(FLAG_NOTIFY_DIRTY);
    }

    // Attribute, entropy row and item become visible together. If an exception leaves this method,
    // the uncommitted transaction rolls all of them back.
    sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
    if (removeCacheParams) m_ItemsDb.ResetAttribute(*item, kCacheParams);
    UpdateFileEntropy(item, entropy);
    try {
        m_ItemsDb.Update(item, uploadFlag ? CL_FILE_UPLOADED : CL_FILE_MERGED);
    } catch (const sqlite3x::database_error& e) {
        // The failed update undoes only its own statement, so the repair runs inside the same
        // transaction. What HandleFalseMerge cannot repair is thrown on.
        if (!IsConstraintViolation(e) || !HandleFalseMerge(item)) throw;
    }
    transaction.commit();

    // Comes after the commit, so the change is already stored when it is announced.
    // HandleFalseMerge may also have made the item dirty again.
    if (item->status() == AgentDirty || item->status() == DirtyRejected)
        m_Engine->ProgressManager().NotifyLocalChanges();
}

// True only if the row was stored at the first attempt. False covers both a clash of a top-level
// folder, left unrepaired, and a clash that HandleFalseMerge has settled.
bool CLocalUpdate::CommitFolderCreated(CSyncItem* item, const std::string& fileId, const std::string& name,
                                       bool merged) {
    if (!fileId.empty()) item->set_srv_file_id(fileId);
    item->ProcessLocalCommit();
    item->ProcessCommittedName(name);
    if (merged) item->SetFlag(FLAG_MERGE);
    try {
        m_ItemsDb.Update(item, item->parent_id() == 0 ? CL_PROJECT_CREATE : CL_FOLDER_CREATE);
    } catch (const sqlite3x::database_error& e) {
        if (!IsConstraintViolation(e)) throw;
        // The failed update leaves the stored row without the new id, though the object in memory
        // already carries it.
        if (item->parent_id() == 0) return false;
        if (HandleFalseMerge(item)) return false;
        throw;
    }
    return true;
}

// Called after an update broke the uniqueness of the server file id. True means one row holds the
// id again, though not necessarily this item's; false means no second row was found and the caller
// must rethrow.
bool CLocalUpdate::HandleFalseMerge(CSyncItem* item) {
    if (!item->has_srv_file_id()) return false;
    CSyncItemPtr other = m_ItemsDb.FindItemWithFileId(item->srv_file_id(), std::string());
    if (!other || other->id() == item->id()) return false;
    const bool sameFolder = other->parent_id() == item->parent_id();
    // Same folder, both files, equal md5, and the other in conflict: two rows for one file. The
    // other row already holds the id, so this item's row is the one to go.
    if (sameFolder && !item->IsFolder() && !other->IsFolder() && item->has_md5() && other->has_md5() &&
        item->md5() == other->md5() && other->HasFlag(FLAG_CONFLICT)) {
        VLOG(3, "Merge with " << other->Dump());
        m_ItemsDb.Delete(item, NO_SYNC_OPERATION);
        other->ClearFlag(FLAG_CONFLICT);
        m_ItemsDb.Update(other.Get(), CL_FILE_MERGED);
        return true;
    }
    const std::string& name = item->ServerSideName();
    if (sameFolder && (SameName(name, other->ServerSideName()) ||
                       (other->has_original_name() && SameName(name, other->original_name())))) {
        if (other->status() == AgentObsolete) {
            VLOG(3, "Merge with " << other->Dump());
            // The obsolete row has to go before the item is written, or the update would hit the
            // same constraint again.
            m_ItemsDb.Delete(other.Get(), NO_SYNC_OPERATION);
            item->ClearFlag(FLAG_CONFLICT | FLAG_RECOVERY);
            m_ItemsDb.Update(item, CL_FILE_MERGED);
        } else {
            VLOG(3, "False sync items merge with " << other->Dump());
            // The other row is live and keeps the id. The item gives up its server ids and is sent
            // as a conflicting new file.
            item->ResetServerIds();
            item->set_status(AgentDirty);
            // Replaces the whole flag set, so earlier marks such as FLAG_RECOVERY are dropped as
            // well.
            item->set_flags(FLAG_NOTIFY_DIRTY | FLAG_FORCE_CONFLICT | FLAG_CONFLICT);
            m_ItemsDb.Update(item, NO_SYNC_OPERATION);
            m_ItemsDb.CreateConflictRecord(*item, other->srv_file_id());
        }
        return true;
    }
    VLOG(1, "# # # # # # # # # # DUPLICATE ITEM ISSUE: " << other->Dump());
    // The rows share neither content nor place. The item just answered for wins, and the delete
    // comes first to free the id.
    m_ItemsDb.Delete(other.Get(), NO_SYNC_OPERATION);
    m_ItemsDb.Update(item, NO_SYNC_OPERATION);
    return true;
}

void CLocalUpdate::CommitItemRenamed(CSyncItem* item, const std::string& name) {
    item->ProcessCommittedName(name);
    // With a server rename still requested, the original name and content flags are kept.
    if (!item->HasFlag(FLAG_REQ_RENAME) && item->has_original_name()) {
        // The local name mapping is reported next, on its own.
        item->set_original_name_null();
        // Overwrites the content flags instead of adding one, so origin and the like are not
        // reported along with the mapping.
        item->set_content_flags(CONTENT_FLAG_MAP_NAME);
    }
    m_ItemsDb.Update(item, ClientRenameOperation(*item));
}

// The item may have changed since the delete was sent, so its present status decides whether the
// row is removed, resubmitted or kept without server ids.
void CLocalUpdate::CommitItemDeleted(CSyncItem* item) {
    const ESyncOperation operation = ClientDeleteOperation(*item);
    switch (item->status()) {
        case InSync: {
            // The item came back meanwhile: it and its subtree go to the service again.
            ResubmitItemsOp resubmit(m_ItemsDb, false);
            resubmit(item);
            m_ItemsDb.Update(item, operation);
            return;
        }
        case PendingDelete:
            if (item->HasFlag(FLAG_SEND_UNSUBSCRIBE)) {
                // Without a local name the row is removed at once, and the project bookkeeping
                // below is skipped.
                if (!item->has_name()) {
                    m_ItemsDb.Delete(item, CL_PROJECT_DELETE);
                    return;
                }
                if (item->has_srv_file_id()) {
                    // Needs the server file id, so it must run before ResetServerIds.
                    m_Engine->OutOfDiskManager().RemoveProject(item->srv_file_id());
                    m_Engine->ProgressManager().CheckRequestUpdateInfo();
                }
                item->ResetServerIds();
                m_ItemsDb.Update(item, CL_PROJECT_DELETE);
                return;
            }
            break;
        case AgentObsolete:
            // An obsolete item has nothing left to send or keep, so its row is removed.
            m_ItemsDb.Delete(item, operation);
            return;
        default:
            break;
    }
    // The local item stays and will be sent as new.
    item->ResetServerIds();
    m_ItemsDb.Update(item, operation);
}

// Sends nothing itself. SetDirty decides by status what an upload request changes, and the row is
// written even where it changes nothing.
void CLocalUpdate::RequestUpload(CSyncItem* item) {
    item->SetDirty();
    m_ItemsDb.Update(item, NO_SYNC_OPERATION);
}

long long CLocalUpdate::UserId() const { return m_Config ? m_Config->UserId() : 0; }

}  // namespace velko::sync
