#pragma once
// The sync engine's work queue. Every unit of sync work is a command (CCommand); the scheduler
// owns every live command, keyed by item id, and
// - after each change of an item asks every registered command kind whether the item needs a
//   command of that kind, creating, re-requesting or aborting commands accordingly;
// - fires due commands from one run-loop timer, at most 50 per tick, earliest first;
// - hands service answers (by message id) and transfer results (by item id) to the command that
//   waits for them;
// - caps the active transfer commands at 50 (the others wait in a high and a low deferred
//   list) and holds back requests while the service has 7 or more unanswered.
//
// What runs once per answer or per finished transfer finds its command through an index kept
// beside the containers (by message id, by place in the deferred lists), never by walking every
// command: a large upload queues thousands, and a walk per answer made it quadratic.
//
// Threads: engine thread only, no locks. Re-entrancy within the thread is expected: every call
// into a command is bracketed (m_ExecutingItem, m_RequestedProcessing, m_LastScheduled; a nested
// bracket keeps the outer ones' items guarded and hands their state back), so an item change
// caused by a command's own operation only asks for a re-evaluation once the call returned, and every walk over the commands takes the next entry before calling into one,
// because the call may delete it.
//
// Times are the process clock's monotonic seconds (platform::Clock().Now()): delays never jump
// with the wall clock.
//
// Failures: an exception in a timer tick ends the tick and goes to the engine's exception
// policy as "UpdateScheduler"; other entry points let exceptions reach the engine's guards.
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Agent/sync/engine/Command.h"
#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/UpdateEngineClient.h"
#include "Agent/sync/store/ItemsDb.h"
#include "common/data/InternalDump.h"
#include "common/runtime/RunLoop.h"
#include "common/tasks/PriorityQueue.h"

namespace velko::sync {

class CUpdateScheduler : public CItemsDbClient, public CUpdateEngineClient, public CTarget {
public:
    // Earliest fire time on top; equal times keep the order the heap gives them.
    struct CommandFiretimeCmp {
        bool operator()(const CCommand* a, const CCommand* b) const { return a->m_NextFireTime < b->m_NextFireTime; }
    };
    using TimerQueue = CPriorityQueue<CCommand*, std::vector<CCommand*>, CommandFiretimeCmp>;

    static constexpr int kMaxExecutionsPerTick = 50;
    static constexpr size_t kMaxActiveCommands = 50;
    // Unanswered requests at which commands wait before sending.
    static constexpr int32_t kMaxPendingRequests = 7;
    static constexpr double kIdleTimerInterval = 300.0;
    static constexpr int32_t kRetriesBeforeLongDelay = 100;
    static constexpr double kLongRetryDelay = 300.0;
    static constexpr int64_t kFirstCommandId = -1000;
    static constexpr int64_t kLastCommandId = -1999;

    // Registers the command kinds the scheduler creates by itself.
    CUpdateScheduler();
    ~CUpdateScheduler();
    CUpdateScheduler(const CUpdateScheduler&) = delete;
    CUpdateScheduler& operator=(const CUpdateScheduler&) = delete;

    // --- engine client ---
    void OnNotifyEngineStarted() override;
    void OnNotifyEngineStopped() override;
    void OnNotifyEngineRestart() override;
    void OnNotifyConnected(bool connected) override;

    // --- item notifications ---
    void OnItemCreated(CSyncItem* item, ESyncOperation operation) override;
    void OnItemPreUpdate(CSyncItem* item, ESyncOperation operation) override;
    void OnItemPostUpdate(CSyncItem* item, ESyncOperation operation) override;
    void OnItemDeleted(CSyncItem*, ESyncOperation) override {}

    // Deletes every command and empties all queues.
    void Clear();
    // Detach from / re-attach to item notifications.
    void Pause();
    void Resume();
    bool IsPaused() const { return m_Paused; }
    void SetSyncEnabled(bool enabled);
    bool SyncEnabled() const { return m_SyncEnabled; }
    // Queues the work the database holds: the pending reset, then every item that is not in
    // sync or carries a lock, flags or rendition flags.
    void Load();
    // Adopts the reset command (unique).
    void RequestSyncReset();
    void InternalDump(CInternalDump& dump) const;

    // Adopts and schedules a command (it is owned from now on). With unique, a command of the
    // same kind already held for its id is used instead and the new one destroyed. Throws
    // std::runtime_error when an item-less command finds no free id (the command is destroyed).
    void Process(CCommand* command, bool unique);
    // Re-evaluates an item's commands against the registered kinds.
    void Process(CSyncItem* item);
    void Process(CChangeSet& items);

    // --- database sweeps ---
    void ProcessChildren(CSyncItem* item);
    void ReloadFolderHierarchy(CSyncItem* item);
    void AbortSubitems(CSyncItem* item);
    void AbortSubitems(long long itemId);
    void ProcessPendingProjects();
    void CleanupAbandonedDownloads();

    // --- timer ---
    void OnTimer(CTimer*);
    void ScheduleTimer(double now);
    // Puts the commands that a tick held back into the queue again.
    void RequeueHeldBack();
    void PostprocessCommand(CSyncItem* item, CCommand* command, double now);

    // --- fire times (each makes the command m_LastScheduled) ---
    void SetDelay(CCommand* command, double seconds);
    void SetEpsilonDelay(CCommand* command);
    void SetNextFireTime(CCommand* command, double time);
    void SetFinished(CCommand* command);
    void SetInfiniteDelay(CCommand* command);
    // Retry delay by status; SUCCESS and INVALID_FILENAME finish the command.
    void ProcessErrorCode(CCommand* command, os::EStatusCode status);

    // --- active slots and the request throttle ---
    void ActivateCommand(CCommand* command);
    void DeferCommand(CCommand* command, bool high);
    void ReleaseActive(CCommand* command);
    bool IsActive(CCommand* command) const { return m_ActiveCommands.count(command) != 0; }
    size_t ActiveCount() const { return m_ActiveCommands.size(); }
    // The high or the low deferred list, front first.
    std::vector<const CCommand*> DeferredCommands(bool high) const {
        const std::list<CCommand*>& list = high ? m_DeferredCommandsHi : m_DeferredCommandsLow;
        return {list.begin(), list.end()};
    }
    // True (and the item queued) when the service has too many unanswered requests.
    bool WaitPendingRequests(long long itemId);
    void ProcessWaitingRequests();

    void DeleteCommand(CCommand* command);
    int64_t GetNextCommandId();
    // Once a start, the first time no command is held after the work was loaded: what the store
    // cached for uploads that a stopped agent never ended goes.
    void DropStaleCopiesWhenIdle();

    // --- answers and transfer results ---
    void ProcessResponse(uint16_t type, uint32_t msgId, const std::string& body);
    void ProcessFileResponse(long long itemId, EFileResponseType type, os::EStatusCode status,
                             const CCommand::TParameterMap& params);

    // --- look-ups ---
    CCommand* FindCommand(long long itemId, const char* kind) const;
    CCommand* FindCommand(long long itemId, const std::string& kind) const;
    bool HasCommand(long long itemId, const char* kind) const;
    bool HasPendingResponse(long long itemId) const;
    CCommand* FindCommandForResponseId(uint32_t msgId) const;
    // To be called when a command's ResponseMsgId() became non-zero: the answer finds it by the
    // index. A command the scheduler does not hold (yet) is noted when it is adopted.
    void NoteResponseId(CCommand* command);
    size_t CommandCount() const { return m_Requests.size(); }
    // The queued commands in the dump's order: pre-order from the top, earlier child first.
    std::vector<CCommand*> TimerQueueToArray() const;
    const TimerQueue& Queue() const { return m_TimerQueue; }
    bool TimerArmed() const { return m_Timer.IsRegistered(); }

    // Calls op(command) for every command in item-id order until it returns false.
    template <class Op>
    void Traverse(Op& op) {
        for (auto it = m_Requests.begin(); it != m_Requests.end();) {
            CCommand* command = (it++)->second;
            if (!op(command)) return;
        }
    }
    // The same over the item-less commands only (ids of the scheduler's own, from Process): a
    // look-up for one of them need not walk every item's command.
    template <class Op>
    void TraverseItemLess(Op& op) {
        for (auto it = m_Requests.lower_bound(kLastCommandId);
             it != m_Requests.end() && it->first <= kFirstCommandId;) {
            CCommand* command = (it++)->second;
            if (!op(command)) return;
        }
    }

    bool m_Connected = false;
    bool m_SyncEnabled = true;
    bool m_Paused = false;
    bool m_Loaded = false;
    bool m_StaleCopiesDue = false;
    int32_t m_NumPendingRequests = 0;

private:
    using Requests = std::multimap<int64_t, CCommand*>;

    // The bracket around every call into a command.
    template <class Fn>
    void Call(CCommandContext& context, CCommand* command, Fn&& fn);
    void RemoveFromQueue(CCommand* command);
    void Requeue(CCommand* command);
    std::vector<CCommand*> CommandsOf(int64_t itemId) const;
    bool Holds(const CCommand* command) const;
    // The index's side of taking a command out of the deferred lists.
    void UnindexDeferredFront(CCommand* command, bool high);
    void ForgetResponseId(CCommand* command);
    // Whether the item's row is still there (its id column loaded).
    static bool ItemExists(CSyncItem* item);
    double Now() const;
    void TimerTick();
    // Re-arms the timer for the first command and lets waiting requests go when none is due.
    void EndTick();
    void NotifyCommands(bool connected);
    void ClearCommands();
    // The items flagged conflict of the item's folder whose name no other item holds now.
    void ProcessConflictWaiters(const CSyncItem& item);

    CTimer m_Timer;
    Requests m_Requests;
    TimerQueue m_TimerQueue;
    std::set<CCommand*> m_ActiveCommands;
    std::list<CCommand*> m_DeferredCommandsHi;
    std::list<CCommand*> m_DeferredCommandsLow;
    // Where each deferred command stands in the lists, in list order (a command deferred again
    // before it was taken out stands there twice, as the lists hold it).
    struct SDeferredAt {
        std::vector<std::list<CCommand*>::iterator> m_Hi;
        std::vector<std::list<CCommand*>::iterator> m_Low;
    };
    std::unordered_map<const CCommand*, SDeferredAt> m_DeferredAt;
    // The held commands by the message id they were noted with. An entry is checked against the
    // command's ResponseMsgId() when used: a command that stopped waiting leaves a stale entry,
    // removed when it is noted again or deleted.
    std::unordered_multimap<uint32_t, CCommand*> m_ByResponseId;
    std::unordered_map<const CCommand*, uint32_t> m_ResponseIdOf;
    int64_t m_NextCommandId = kFirstCommandId;
    std::map<int64_t, bool> m_PostponedFolders;
    std::deque<int64_t> m_WaitingRequests;
    // Commands made due again by their own run, out of the queue until the tick ends.
    std::vector<CCommand*> m_HeldBack;
    bool m_ProcessUpdated = false;
    bool m_NameUpdated = false;
    int64_t m_ExecutingItem = 0;
    CCommand* m_LastScheduled = nullptr;
    bool m_RequestedProcessing = false;
    // The state of the brackets a nested call interrupted, innermost last.
    struct SOuterBracket {
        int64_t m_ItemId = 0;
        bool m_Requested = false;
        CCommand* m_LastScheduled = nullptr;
    };
    std::vector<SOuterBracket> m_OuterBrackets;
    class CBracket {
    public:
        CBracket(CUpdateScheduler& scheduler, int64_t itemId);
        ~CBracket();
        CBracket(const CBracket&) = delete;
        CBracket& operator=(const CBracket&) = delete;

    private:
        CUpdateScheduler& m_Scheduler;
    };
};

}  // namespace velko::sync
