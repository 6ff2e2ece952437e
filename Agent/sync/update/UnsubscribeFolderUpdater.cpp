/*
 * Marks the subtree of one folder as unsubscribed by a depth-first walk over its database rows,
 * and keeps the list of walks not yet finished. ProcessMore works on the folder on top of m_Stack:
 * UnsubscribeFolderOp marks its files and pushes its unmarked subfolders, and the folder gets its
 * own mark only on a visit that pushes nothing. A mark therefore means that everything below was
 * handled before it, and a repeated walk relies on this when it skips marked rows. The folder at
 * the bottom of the stack is the one that was asked for, and its mark and the removal of its
 * record share one transaction.
 */
#include "Agent/sync/update/UnsubscribeFolderUpdater.h"

#include <algorithm>
#include <sstream>

#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/FileLock.h"
#include "Agent/sync/store/PropertiesDb.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {

// Both tests are needed: a row that is PendingDelete without the flag still has to be marked by
// the walk.
bool IsUnsubscribed(const CSyncItem& item) {
    return item.status() == PendingDelete && item.HasFlag(FLAG_UNSUBSCRIBE);
}

constexpr char kPendingProperty[] = "unsubscribing";

}  // namespace

// Gives the ids in stored order: "12 x7 30 -4" yields 12 and 30.
std::vector<long long> PendingUnsubscriptions(CPropertiesDb& properties) {
    std::vector<long long> ids;
    std::istringstream words(properties.Get(kPendingProperty, ""));
    for (std::string word; words >> word;) {
        char* end = nullptr;
        const long long id = std::strtoll(word.c_str(), &end, 10);
        // strtoll stops at the first character it can't use, so a word counts only when it was
        // read to its end: "7x" leaves end at the x and is dropped.
        if (*end == '\0' && id > 0) ids.push_back(id);
    }
    return ids;
}

void RecordUnsubscription(CPropertiesDb& properties, long long folderId, bool pending) {
    std::vector<long long> ids = PendingUnsubscriptions(properties);
    const auto at = std::find(ids.begin(), ids.end(), folderId);
    // Nothing is written when the list already agrees, so recording a folder twice leaves one id
    // and forgetting an unknown one is harmless.
    if ((at != ids.end()) == pending) return;
    if (pending)
        ids.push_back(folderId);
    else
        ids.erase(at);
    if (ids.empty()) {
        properties.Delete(kPendingProperty);
        return;
    }
    std::string text;
    // The blank goes before every id but the first: 12 and 30 become "12 30", which
    // PendingUnsubscriptions splits again.
    for (long long id : ids) text += (text.empty() ? "" : " ") + std::to_string(id);
    properties.Set(kPendingProperty, text);
}

void ResumeUnsubscriptions(CUpdateEngine* engine) {
    // The loop runs over a copy of the list, since forgetting an id rewrites the property
    // meanwhile.
    for (long long id : PendingUnsubscriptions(engine->PropertiesDb())) {
        CSyncItemPtr folder = engine->ItemsDb().Load(id);
        if (folder && folder->IsFolder() && !IsUnsubscribed(*folder)) {
            VLOG(3, "sync: resume unsubscribe of folder ID " << id);
            engine->LocalUpdate().UnsubscribeFolder(folder.Get());
        } else {
            RecordUnsubscription(engine->PropertiesDb(), id, false);
        }
    }
}

bool UnsubscribeFolderOp::IsLockToRelease(const CFileLock& lock, long now) {
    const int32_t status = lock.status();
    // The pending-unlock bit is masked out, so a locked row already waiting for its unlock still
    // counts as locked. With now at 1000, an expiry of 1001 is live and one of 1000 is not.
    if ((status & ~kPendingUnlockCommand) == FILE_LOCK_LOCKED && (lock.expires() == 0 || lock.expires() > now))
        return true;
    // Expiry plays no part here, so a lock past its time can still be released by its status.
    return status == FILE_LOCK_UNLOCKED || (status & 0x80) != 0;
}

UnsubscribeFolderUpdater::UnsubscribeFolderUpdater(CUpdateEngine* engine, long long folderId)
    : m_Engine(engine), m_FolderId(folderId) {
    Push(folderId);
}

void UnsubscribeFolderUpdater::Push(long long folderId) {
    // Ids stay in m_Pushed after their folder has left the stack. A subfolder is not pushed again
    // in a sound tree because it is marked before its parent is visited a second time; a second
    // push thus means the parent links lead back.
    if (!m_Pushed.insert(folderId).second) throw CConsistencyError("Sync item parent cycle", folderId, std::string());
    m_Stack.push_back(folderId);
}

bool UnsubscribeFolderUpdater::HasUnsentContent(const CSyncItem& item) {
    return !item.has_srv_file_id() || item.HasFlag(FLAG_NOTIFY_DIRTY);
}

// For folder A with subfolder B, the first visit marks A's files and pushes B, the second marks
// B's files and B itself, and the third finds B marked and marks A.
bool UnsubscribeFolderUpdater::ProcessMore(CCommandContext& context) {
    CItemsDb& items = m_Engine->ItemsDb();
    while (!m_Stack.empty()) {
        const long long folderId = m_Stack.back();
        CSyncItemPtr folder = items.Load(folderId);
        // A row that has vanished or is no folder can't be marked. It is taken off the stack so
        // the loop can end, and if it was the requested folder its record goes too.
        if (!folder || !folder->IsFolder()) {
            m_Stack.pop_back();
            if (m_Stack.empty()) RecordUnsubscription(m_Engine->PropertiesDb(), m_FolderId, false);
            continue;
        }
        sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
        // Copies first: the rows are rewritten while the folder is walked.
        std::vector<CSyncItemPtr> children;
        items.TraverseFolder(folderId, [&](CSyncItem* child) { children.push_back(CSyncItemPtr(new CSyncItem(*child))); });
        // Made anew for each visit, since FoundSubfolder must speak of this visit alone.
        UnsubscribeFolderOp op(m_Engine, *this);
        for (CSyncItemPtr& child : children) op(child.Get());
        if (!op.FoundSubfolder()) {
            // Popped before the flags are chosen: an empty stack is what tells the requested
            // folder from its subfolders.
            m_Stack.pop_back();
            folder->set_status(PendingDelete);
            folder->set_flags(m_Stack.empty() ? FLAG_UNSUBSCRIBE | FLAG_SEND_UNSUBSCRIBE : FLAG_UNSUBSCRIBE);
            items.Update(folder.Get(), NO_SYNC_OPERATION);
            // The walk is over with this commit: an engine started later has nothing to resume.
            if (m_Stack.empty()) RecordUnsubscription(m_Engine->PropertiesDb(), m_FolderId, false);
        }
        transaction.commit();
        if (folderId == context.m_ItemId && m_Stack.empty()) context.ReloadItem();
    }
    return false;
}

void UnsubscribeFolderOp::operator()(CSyncItem* item) {
    if (IsUnsubscribed(*item)) return;
    if (item->IsFolder()) {
        // The folder is only queued, not marked: were it marked now, a walk started again would
        // skip it with its unfinished contents.
        m_Updater.Push(item->id());
        m_FoundSubfolder = true;
        return;
    }
    // Read before set_flags, which replaces the flags and would wipe the notify-dirty this depends
    // on.
    const bool unsent = UnsubscribeFolderUpdater::HasUnsentContent(*item);
    item->set_status(PendingDelete);
    item->set_flags(unsent ? FLAG_UNSUBSCRIBE | FLAG_NOTIFY_DIRTY : FLAG_UNSUBSCRIBE);
    m_Engine->ItemsDb().Update(item, NO_SYNC_OPERATION);
    if (item->has_lock_id()) ReleaseLock(item);
}

void UnsubscribeFolderOp::ReleaseLock(CSyncItem* item) {
    CFileLock lock;
    // A lock id without its row (left by an old upgrade) holds nothing to release; failing here
    // would stop the walk half-way, every time it is started again.
    if (!m_Engine->ItemsDb().FindLock(*item, lock)) {
        VLOG(4, "sync: unsubscribe: no lock row for lock ID " << item->lock_id() << " of " << item->Dump());
        return;
    }
    if (!IsLockToRelease(lock, CRacyItems::WallNow())) return;
    CCommandContext context(m_Engine, item);
    context.Traits().LockItem(context, &lock, LOCK_REQ_UNLOCK_FILE);
}

}  // namespace velko::sync
