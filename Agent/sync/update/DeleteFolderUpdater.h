#pragma once
// The service deleted a folder or a project: its rows are marked for deletion step by step, one
// folder's direct children per step, depth first, so the engine thread serves everything else
// between two steps (the slow-update command runs the steps). Files become PendingDelete, or
// stay local changes (AgentDirty; DirtyRejected in a project delete) that are sent again; a
// folder becomes PendingDelete once nothing below it survives, else it is kept as a local change.
// When the last step is done the service's request is acknowledged by its message id; a walk
// that ends before (a failed step, the command dropped) answers it with an error.
//
// Engine thread only. Between steps the updater keeps ids, not rows: each step reloads its
// folder, so what other commands changed in between is seen. Each step runs in a transaction of
// its own; a database error rolls that step back and passes to the slow-update command. A folder
// that turns up inside itself (parent links that form a cycle) ends the walk with
// CConsistencyError "Sync item parent cycle".
#include <cstdint>
#include <deque>
#include <set>
#include <unordered_set>
#include <vector>

#include "Agent/sync/engine/SlowUpdater.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

class CUpdateEngine;

struct SDeleteFolderUpdater : public CSlowUpdater {
    // messageId 0: nothing to acknowledge. The engine must outlive the updater.
    SDeleteFolderUpdater(CUpdateEngine* engine, uint32_t messageId) : m_Engine(engine), m_MessageId(messageId) {}

    // One folder per call; false once the walk is done and acknowledged. The context's item is
    // loaded afresh at the end.
    bool ProcessMore(CCommandContext& context) override;
    // The walk ends unfinished: the service's request is answered with the error (acknowledged
    // when there is none), so the service does not wait for an answer that never comes.
    void Abandon(const char* error) override;

    // Puts a folder on the stack to walk next; CConsistencyError when it was put there before.
    void Push(long long folderId);

    CUpdateEngine* m_Engine;
    uint32_t m_MessageId;
    std::deque<long long> m_FolderStack;
    std::set<long long> m_FinishedFolders;
    bool m_ProjectDelete = false;
    // Every folder ever put on the stack: a folder is walked again only from the stack it never
    // left, so one put there twice can only come from a cycle.
    std::unordered_set<long long> m_Pushed;
};

// Walks the direct children of one folder in its constructor and finishes there too (the
// folder's own status, the obsolete children deleted), so a failing statement leaves through the
// constructor and never through a destructor.
class RequestDeleteFolderOp {
public:
    RequestDeleteFolderOp(SDeleteFolderUpdater& updater, CSyncItem* folder);
    RequestDeleteFolderOp(const RequestDeleteFolderOp&) = delete;
    RequestDeleteFolderOp& operator=(const RequestDeleteFolderOp&) = delete;

private:
    // At most once per walk; later requests of the same walk do nothing.
    void SetFolderStatus(ESyncItemStatus status);

    SDeleteFolderUpdater& m_Updater;
    CSyncItemPtr m_Folder;
    std::vector<CSyncItemPtr> m_Obsolete;
    bool m_HasPendingSubfolders = false;
};

}  // namespace velko::sync
