#pragma once
// Marks a folder being unsubscribed, and everything below it, so that no further commands are
// made for its items: files and subfolders become PendingDelete with the unsubscribe flag, the
// unsubscribed folder itself PendingDelete with unsubscribe and send-unsubscribe (its unsubscribe
// command then tells the service). Files under a live lock are unlocked locally; a lock id whose
// file_locks row is gone reads as no lock.
//
// A file whose content the service does not hold (never uploaded: no server id, or a local
// change not yet sent: notify-dirty) keeps notify-dirty beside the unsubscribe flag: the forced
// removal of the project's folder moves such files to the user's Trash instead of deleting them.
// Every other flag is dropped.
//
// The slow-update command runs it; the whole subtree is done in one call, one transaction per
// visit of a folder (a folder's files first, then, after its subfolders, the folder itself), so a
// crash leaves finished folders marked and the walk, started again, skips marked items. The folder
// being unsubscribed is recorded in the sync property "unsubscribing" until its own mark is
// committed, so that an engine started after a crash walks it again (ResumeUnsubscriptions). A
// database error rolls back the current folder and passes to the command. A folder met twice (parent links
// that form a cycle) ends the walk with CConsistencyError "Sync item parent cycle".
//
// Engine thread only.
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "Agent/sync/engine/SlowUpdater.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

class CUpdateEngine;
class CFileLock;
class CPropertiesDb;

// The folders whose unsubscription is under way (sync property "unsubscribing", ids separated by
// blanks); unreadable words are skipped.
std::vector<long long> PendingUnsubscriptions(CPropertiesDb& properties);
// Adds the folder to them, or removes it; the property goes with the last one.
void RecordUnsubscription(CPropertiesDb& properties, long long folderId, bool pending);
// At engine start: walks again every recorded folder that is not yet marked; forgets the others.
void ResumeUnsubscriptions(CUpdateEngine* engine);

class UnsubscribeFolderUpdater : public CSlowUpdater {
public:
    // The engine must outlive the updater.
    UnsubscribeFolderUpdater(CUpdateEngine* engine, long long folderId);
    // Always false: the subtree is done.
    bool ProcessMore(CCommandContext& context) override;
    // Puts a folder on the stack; CConsistencyError when it was there before.
    void Push(long long folderId);

    // Whether a file's content is missing on the service (it keeps notify-dirty when marked).
    static bool HasUnsentContent(const CSyncItem& item);

private:
    CUpdateEngine* m_Engine;
    long long m_FolderId;
    std::vector<long long> m_Stack;
    std::unordered_set<long long> m_Pushed;
};

// Applied to each child row of the folder being visited.
class UnsubscribeFolderOp {
public:
    UnsubscribeFolderOp(CUpdateEngine* engine, UnsubscribeFolderUpdater& updater) : m_Engine(engine), m_Updater(updater) {}
    void operator()(CSyncItem* item);
    bool FoundSubfolder() const { return m_FoundSubfolder; }

    // Whether the local file is released from the lock (now: seconds since 1970): a lock that
    // is live (no expiry, or a later one), a row already unlocked, and any lock of the user's own.
    // Expired locks of others are left.
    static bool IsLockToRelease(const CFileLock& lock, long now);

private:
    void ReleaseLock(CSyncItem* item);

    CUpdateEngine* m_Engine;
    UnsubscribeFolderUpdater& m_Updater;
    bool m_FoundSubfolder = false;
};

}  // namespace velko::sync
