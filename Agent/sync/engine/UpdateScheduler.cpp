/*
 * Holds the sync commands of items in m_Requests and decides when each of them runs. Item changes
 * from the database and the sweep at load go through Process, which compares what an item needs
 * with the commands it has and creates, re-asks or aborts them. Commands set their own fire time
 * in a heap, and one timer executes those that are due; answers and transfer results reach them by
 * message id or item id. Calls into a command run inside a bracket that guards its item, and a
 * command found finished is deleted only after its call returned.
 */
#include "Agent/sync/engine/UpdateScheduler.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/commands/ResetUpdateCommand.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/data/Loggable.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {
// Content flags above this value ask for work on the item.
constexpr uint32_t kRenditionFlagsAbove = 63;
}  // namespace

// Process(item) learns which kinds exist only from CCommandFactory, so registration has to come
// before the first item. It looks at no more than the first 32 factory entries; a kind registered
// beyond index 31 would never be created from an item.
CUpdateScheduler::CUpdateScheduler() : m_Timer(this, &CUpdateScheduler::OnTimer) {
    RegisterCRenameItemRequest();
    RegisterCDeleteFolderRequest();
    RegisterCDeleteFileRequest();
    RegisterCLockFileRequest();
    RegisterCCreateFolderRequest();
    RegisterCUploadFileCommand();
    RegisterCCreateFolderCommand();
    RegisterCUnsubscribeCommand();
    RegisterCDeleteItemCommand();
    RegisterCRequestMissingItemCommand();
    RegisterCRecoveryCheckCommand();
    RegisterCRenameItemNotification();
    RegisterCRequestFileInfoCommand();
    RegisterCDownloadFileRequest();
    RegisterCConflictResolveCommand();
    RegisterCCopyFileRequest();
    RegisterCVfsCopyFileRequest();
    RegisterCMapLocalNameCommand();
}

// The scheduler owns its commands: ClearCommands deletes those still held, and it does so without
// calling Abort on them.
CUpdateScheduler::~CUpdateScheduler() {
    CUpdateEngineClient::Halt();
    ClearCommands();
    m_Timer.Unregister();
}

double CUpdateScheduler::Now() const { return platform::Clock().Now(); }

// False for a null pointer and for an item whose id column is not present. Commands are keyed by
// item id, so such an item cannot be matched with any and is not re-evaluated.
bool CUpdateScheduler::ItemExists(CSyncItem* item) { return item && item->IsPresent(CSyncItem::COL_ID); }

// --- lifecycle ---

void CUpdateScheduler::OnNotifyEngineStarted() {
    // From here on item changes arrive through the OnItem callbacks. Work already stored in the
    // database is not read here; that takes a call of Load, and m_Loaded stays false until it has
    // gone through the rows.
    m_Engine->ItemsDb().AddClient(this);
    m_Paused = false;
    m_Loaded = false;
    m_StaleCopiesDue = true;
    m_Timer.Unregister();
    // At once, then every 300 s unless a command re-arms it sooner.
    m_Timer.RegisterAsTimer(0, kIdleTimerInterval);
    m_WaitingRequests.clear();
    m_NumPendingRequests = 0;
    m_ExecutingItem = -1;
    m_LastScheduled = nullptr;
    m_RequestedProcessing = false;
    m_ActiveCommands.clear();
}

// Only cuts the inputs, the database notifications and the timer. The commands stay in m_Requests;
// ClearCommands is what deletes them.
void CUpdateScheduler::OnNotifyEngineStopped() {
    m_Engine->ItemsDb().RemoveClient(this);
    m_Timer.Unregister();
}

void CUpdateScheduler::OnNotifyEngineRestart() {
    ClearCommands();
}

void CUpdateScheduler::OnNotifyConnected(bool connected) {
    // The flag is stored before the status check, so it is right even when the engine is not
    // started and no command is told.
    m_Connected = connected;
    if (!m_Engine || m_Engine->Status() != CUpdateEngine::ENGINE_STARTED) return;
    const char* what = connected ? "connected" : "disconnected";
    VLOG(3, "Sync scheduler notify " << what);
    NotifyCommands(connected);
    VLOG(3, "Sync scheduler notify " << what << " finished");
}

void CUpdateScheduler::NotifyCommands(bool connected) {
    if (connected) {
        // A new connection starts with no requests under way, and each held command is notified
        // below anyway, so the list of items waiting for a free request is dropped rather than
        // worked off.
        m_NumPendingRequests = 0;
        m_WaitingRequests.clear();
    }
    for (auto it = m_Requests.begin(); it != m_Requests.end();) {
        // The iterator moves on before the call: a command that finishes in it is erased from
        // m_Requests, which invalidates the iterator pointing at it.
        CCommand* command = (it++)->second;
        CCommandContext context(m_Engine, command);
        Call(context, command, [&] {
            if (connected) command->NotifyConnected(context);
            else command->NotifyDisconnected(context);
        });
    }
}

void CUpdateScheduler::SetSyncEnabled(bool enabled) {
    // Setting the same value again is a no-op, so commands hear only real changes and a repeated
    // enable does not sweep the database again.
    if (enabled == m_SyncEnabled) return;
    m_SyncEnabled = enabled;
    for (auto it = m_Requests.begin(); it != m_Requests.end();) {
        CCommand* command = (it++)->second;
        CCommandContext context(m_Engine, command);
        Call(context, command, [&] { command->NotifySyncEnabled(context, enabled); });
    }
    // The database is open only while the engine runs; the start loads the work anyway.
    if (enabled && m_Engine && m_Engine->Status() == CUpdateEngine::ENGINE_STARTED) Load();
}

void CUpdateScheduler::Clear() {
    ClearCommands();
}

// Bulk removal that bypasses DeleteCommand on purpose of order: the queue, the lists and the
// indexes hold plain pointers and are emptied before any command is deleted, and no deferred
// command is offered the slots that become free.
void CUpdateScheduler::ClearCommands() {
    VLOG(4, "Sync scheduler clear commands");
    m_TimerQueue.Clear();
    m_DeferredCommandsHi.clear();
    m_DeferredCommandsLow.clear();
    m_DeferredAt.clear();
    m_ByResponseId.clear();
    m_ResponseIdOf.clear();
    m_ActiveCommands.clear();
    m_HeldBack.clear();
    Requests commands;
    // The map is swapped into a local first, so m_Requests is already empty while the commands are
    // being deleted.
    commands.swap(m_Requests);
    m_ExecutingItem = 0;
    m_LastScheduled = nullptr;
    for (auto& [id, command] : commands) delete command;
}

// Pausing stops the item notifications only. The timer and the commands already held go on, and
// changes made meanwhile are not replayed by Resume.
void CUpdateScheduler::Pause() {
    if (m_Paused) return;
    if (m_Engine) m_Engine->ItemsDb().RemoveClient(this);
    m_Paused = true;
}

void CUpdateScheduler::Resume() {
    if (!m_Paused) return;
    m_Paused = false;
    if (m_Engine) m_Engine->ItemsDb().AddClient(this);
}

void CUpdateScheduler::RequestSyncReset() {
    Process(new CResetUpdateCommand(), true);
}

// --- the bracket ---

// A bracket opened while another is open (a command's call took in a new command, say) hands
// the outer one its state back when it closes, and the outer item stays guarded meanwhile: a
// change of it made inside only asks for its re-evaluation, which the outer bracket does once its
// own call returned. Zeroing the state instead let the item's change abort and delete the outer
// command in the middle of its call.
CUpdateScheduler::CBracket::CBracket(CUpdateScheduler& scheduler, int64_t itemId) : m_Scheduler(scheduler) {
    // Example: a command of item 5 runs and adds one for item 9. The state {5, false, ...} is
    // pushed and m_ExecutingItem becomes 9. If item 5 changes now, Process sets the flag in the
    // pushed entry, and closing this bracket brings back 5 with the request set to true.
    m_Scheduler.m_OuterBrackets.push_back(
        {m_Scheduler.m_ExecutingItem, m_Scheduler.m_RequestedProcessing, m_Scheduler.m_LastScheduled});
    m_Scheduler.m_ExecutingItem = itemId;
    m_Scheduler.m_RequestedProcessing = false;
    m_Scheduler.m_LastScheduled = nullptr;
}

CUpdateScheduler::CBracket::~CBracket() {
    // Brackets close in the reverse order of opening, so the last entry belongs to this one.
    // Restoring in the destructor also covers a command that throws.
    const SOuterBracket outer = m_Scheduler.m_OuterBrackets.back();
    m_Scheduler.m_OuterBrackets.pop_back();
    m_Scheduler.m_ExecutingItem = outer.m_ItemId;
    m_Scheduler.m_RequestedProcessing = outer.m_Requested;
    m_Scheduler.m_LastScheduled = outer.m_LastScheduled;
}

// The common way into a command: fn runs with the item guarded, then the command is deleted or
// re-armed and the item re-evaluated if it changed. The command may be gone when this returns, so
// callers must not touch it without looking it up again.
template <class Fn>
void CUpdateScheduler::Call(CCommandContext& context, CCommand* command, Fn&& fn) {
    CBracket bracket(*this, command->m_ItemId);
    fn();
    // Zeroed while the bracket is still open: the re-evaluation in PostprocessCommand has to go
    // through Process in full, and with the id still set it would only raise the flag again.
    m_ExecutingItem = 0;
    // The item is re-evaluated after the call only when it changed during it; loading it here
    // (when the command did not) sees the row as the call left it.
    CSyncItem* item = m_RequestedProcessing || context.ItemLoaded() ? context.SafeItem() : nullptr;
    PostprocessCommand(item, command, Now());
}

void CUpdateScheduler::PostprocessCommand(CSyncItem* item, CCommand* command, double now) {
    // Read before DeleteCommand, which can free a slot and so run other commands, each with
    // bracket state of its own.
    const bool requested = m_RequestedProcessing;
    if (command->IsFinished()) {
        DeleteCommand(command);
    } else {
        NoteResponseId(command);
        // The timer follows the top of the heap only. A command further down needs no re-arming,
        // since an earlier one fires first and the end of that tick arms the timer for the next.
        if (!m_TimerQueue.Empty() && m_TimerQueue.Top() == command) ScheduleTimer(now);
    }
    // m_LastScheduled is still set here and must be: Process leaves out the command that has just
    // chosen its own time. It is cleared afterwards, so that a later change of the item asks the
    // command again.
    if (item && requested && ItemExists(item)) Process(item);
    m_RequestedProcessing = false;
    m_LastScheduled = nullptr;
}

// --- timer ---

void CUpdateScheduler::OnTimer(CTimer*) {
    if (!m_Engine) {
        TimerTick();
        return;
    }
    // Stays false when an exception cuts the tick short, which is how the code below tells that
    // EndTick has not been completed.
    bool ended = false;
    VELKO_SYNC_GUARD(m_Engine, "UpdateScheduler", 0, false, {
        TimerTick();
        ended = true;
    })
    if (ended) return;
    // The loop moved the repeating timer a whole idle interval on before this tick ran, and the
    // tick's end re-arms it: a tick cut short by an exception would leave the commands still due
    // (and the requests waiting for a slot) until the idle tick. Not while the exception's
    // handling has stopped the engine: its start arms the timer again.
    if (m_Engine->Status() != CUpdateEngine::ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(m_Engine, "UpdateScheduler", 0, false, EndTick())
}

void CUpdateScheduler::TimerTick() {
    m_PostponedFolders.clear();
    if (m_TimerQueue.Empty()) return;
    // Read once for the whole tick. A command made due while the tick runs gets a later time and
    // waits for the next one, unless the clock has not moved since.
    const double now = Now();
    // A command made due again by its own run waits for the next tick, behind the others: work
    // done in slices gives the engine thread back after each one and lets the other due commands
    // run in between, whatever the clock's grain. Such a command leaves the queue for the rest of
    // the tick and comes back at its end (also when the tick ends by an exception).
    struct SHeldBack {
        CUpdateScheduler& scheduler;
        ~SHeldBack() { scheduler.RequeueHeldBack(); }
    } heldBack{*this};
    std::set<CCommand*> ran;
    // The counter goes up only for real executions. Taking a command that already ran out of the
    // queue costs nothing of the limit, and the loop still ends because each such step makes the
    // queue shorter.
    for (int i = 0; i < kMaxExecutionsPerTick && !m_TimerQueue.Empty();) {
        CCommand* command = m_TimerQueue.Top();
        if (now < command->m_NextFireTime) break;
        if (!ran.insert(command).second) {
            RemoveFromQueue(command);
            m_HeldBack.push_back(command);
            continue;
        }
        ++i;
        CCommandContext context(m_Engine, command);
        {
            CBracket bracket(*this, command->m_ItemId);
            command->Execute(context);
            // Same steps as in PostprocessCommand but without re-arming the timer, which EndTick
            // does once for all commands of the tick. The item is unguarded first so that Process
            // evaluates it.
            m_ExecutingItem = 0;
            const bool requested = m_RequestedProcessing;
            if (command->IsFinished()) DeleteCommand(command);
            if (requested) {
                CSyncItem* item = context.SafeItem();
                if (ItemExists(item)) Process(item);
            }
        }
    }
    // Needed here although the guard object does it as well: EndTick must find the held-back
    // commands in the queue, or it would arm the timer without them. The guard's later call then
    // finds an empty list.
    RequeueHeldBack();
    EndTick();
}

// Arms the timer for the earliest command and lets waiting requests go only when nothing is due
// any more. With due work left, the timer fires again at once and the waiting items keep their
// place until a later tick.
void CUpdateScheduler::EndTick() {
    const double now = Now();
    if (m_TimerQueue.Empty()) {
        ProcessWaitingRequests();
        return;
    }
    ScheduleTimer(now);
    if (m_TimerQueue.Top()->m_NextFireTime <= now) return;
    ProcessWaitingRequests();
}

void CUpdateScheduler::RequeueHeldBack() {
    std::vector<CCommand*> held;
    held.swap(m_HeldBack);
    // One given a new time meanwhile is back already; one parked or finished stays out.
    for (CCommand* command : held)
        if (command->m_HeapIndex == 0 && command->m_NextFireTime >= 0) m_TimerQueue.Push(command);
}

void CUpdateScheduler::ScheduleTimer(double now) {
    // With an empty queue the timer keeps its repeating interval. The delay computed below serves
    // the log line only and is cut off at 0 for a command that is overdue.
    if (m_TimerQueue.Empty()) return;
    CCommand* top = m_TimerQueue.Top();
    const double delay = std::max(0.0, top->m_NextFireTime - now);
    VLOG(4, "Update scheduler change delay: t=" << delay << " cmd=" << top->Kind() << " id=" << top->m_ItemId);
    // The command's own fire time, not now + delay: the clock may have moved since `now` was read.
    if (m_Timer.IsRegistered()) m_Timer.SetNextFireAt(top->m_NextFireTime);
}

// --- fire times ---

void CUpdateScheduler::RemoveFromQueue(CCommand* command) {
    if (command->m_HeapIndex != 0) m_TimerQueue.Remove(command);
}

// Apart from the held-back ones, commands enter the queue only through here, so this handles a
// command that is not in the heap yet as well as one whose time has changed.
void CUpdateScheduler::Requeue(CCommand* command) { m_TimerQueue.Adjust(command); }

void CUpdateScheduler::SetNextFireTime(CCommand* command, double time) {
    // The time is stored before the heap is adjusted, because the heap orders its entries by this
    // field. Changing m_NextFireTime of a queued command without Requeue would leave it in the
    // wrong place.
    command->m_NextFireTime = time;
    Requeue(command);
    m_LastScheduled = command;
    // Requests and answers also make commands due outside a command's own call, where nothing
    // looks at the queue afterwards: a new earliest command re-arms the timer here, or it would
    // wait for the idle interval.
    if (m_TimerQueue.Top() == command) ScheduleTimer(Now());
}

void CUpdateScheduler::SetDelay(CCommand* command, double seconds) { SetNextFireTime(command, Now() + seconds); }

void CUpdateScheduler::SetEpsilonDelay(CCommand* command) { SetNextFireTime(command, Now()); }

// Only marks the command. Deleting it is left to PostprocessCommand or the tick, so a command can
// call this in the middle of its own method and still return normally.
void CUpdateScheduler::SetFinished(CCommand* command) {
    RemoveFromQueue(command);
    command->m_RetryCount = 0;
    command->m_NextFireTime = CCommand::FINISHED;
    m_LastScheduled = command;
}

// Parks the command outside the queue: no timer wakes it, but an answer, an item change or a
// connection notice still reaches it through m_Requests. Unlike SetFinished this keeps the retry
// count.
void CUpdateScheduler::SetInfiniteDelay(CCommand* command) {
    RemoveFromQueue(command);
    command->m_NextFireTime = CCommand::INFINIT_DELAY;
    m_LastScheduled = command;
}

void CUpdateScheduler::ProcessErrorCode(CCommand* command, os::EStatusCode status) {
    // Stays at -1 for results that end the command, so the rescheduling below is skipped. The
    // other results pick a retry delay in seconds.
    double delay = -1;
    switch (status) {
        case os::kSuccess:
            SetFinished(command);
            break;
        case os::kInvalidFilename:
            // Waiting does not make a name valid: no retry, but a refused name must not go
            // unnoticed. The item keeps its status.
            VLOG(2, "Sync: " << command->Kind() << " item ID " << command->m_ItemId
                             << " failed: invalid file name, not retried (status " << os::EnumString(status)
                             << ")");
            SetFinished(command);
            break;
        case os::kFileNotFound:
        case os::kInvalidPath:
            delay = 10;
            break;
        case os::kFileExistsError:
        case os::kPermissionNotAllowed:
        case os::kSharingViolation:
        case os::kNotEmptyError:
            delay = 15;
            break;
        case os::kFailure:
        case os::kOutOfDiskSpace:
        case os::kIoError:
        case os::kResourceUnavailable:
            delay = 30;
            break;
        default:
            delay = 60;
            break;
    }
    if (delay >= 0) {
        // The count is only read here. Example: a sharing violation retries after 15 s until
        // m_RetryCount is greater than kRetriesBeforeLongDelay; from then on the long delay
        // replaces the value chosen by status, whichever it was.
        if (command->m_RetryCount > kRetriesBeforeLongDelay) delay = kLongRetryDelay;
        SetDelay(command, delay);
    }
    VLOG(4, "Sync: " << command->Kind() << " item ID " << command->m_ItemId << " failed:"
                     << " retry " << command->m_RetryCount << " status " << os::EnumString(status) << " delay "
                     << delay);
    m_LastScheduled = command;
}

// --- active slots and the request throttle ---

void CUpdateScheduler::ActivateCommand(CCommand* command) { m_ActiveCommands.insert(command); }

// Moves a command from the timer queue to the end of a waiting list; the high list is served
// before the low one. It gets its next turn from ReleaseActive when a slot becomes free.
void CUpdateScheduler::DeferCommand(CCommand* command, bool high) {
    RemoveFromQueue(command);
    command->m_NextFireTime = CCommand::DEFERRED;
    std::list<CCommand*>& list = high ? m_DeferredCommandsHi : m_DeferredCommandsLow;
    list.push_back(command);
    // Remembers where in the list the command stands, so that it can be taken out without a
    // search. This relies on std::list, whose iterators stay valid while other elements come and
    // go. A command deferred twice has two places, kept in list order.
    SDeferredAt& at = m_DeferredAt[command];
    (high ? at.m_Hi : at.m_Low).push_back(std::prev(list.end()));
}

// Keeps the index in step with the lists: whoever takes a command's first place out of a list
// calls this for the same list. The entry goes once neither list has a place left.
void CUpdateScheduler::UnindexDeferredFront(CCommand* command, bool high) {
    auto at = m_DeferredAt.find(command);
    if (at == m_DeferredAt.end()) return;
    auto& places = high ? at->second.m_Hi : at->second.m_Low;
    if (!places.empty()) places.erase(places.begin());
    if (at->second.m_Hi.empty() && at->second.m_Low.empty()) m_DeferredAt.erase(at);
}

void CUpdateScheduler::ReleaseActive(CCommand* command) {
    // Its first place in the high list, else in the low one.
    auto at = m_DeferredAt.find(command);
    if (at != m_DeferredAt.end()) {
        const bool high = !at->second.m_Hi.empty();
        // The list element is erased first, since the iterator to it is stored in the index entry
        // that the next step drops.
        if (high) m_DeferredCommandsHi.erase(at->second.m_Hi.front());
        else m_DeferredCommandsLow.erase(at->second.m_Low.front());
        UnindexDeferredFront(command, high);
    }
    const bool wasActive = m_ActiveCommands.erase(command) != 0;
    // Giving up a mere waiting place frees no slot, so nobody else is offered one.
    if (!wasActive) return;
    // Each deferred command is offered a slot once per refill, so one that defers itself again
    // cannot keep the refill going.
    size_t offers = m_DeferredCommandsHi.size() + m_DeferredCommandsLow.size();
    while (m_ActiveCommands.size() < kMaxActiveCommands && offers-- > 0) {
        const bool high = !m_DeferredCommandsHi.empty();
        std::list<CCommand*>& list = high ? m_DeferredCommandsHi : m_DeferredCommandsLow;
        if (list.empty()) break;
        CCommand* next = list.front();
        UnindexDeferredFront(next, high);
        list.pop_front();
        CCommandContext context(m_Engine, next);
        // The offer is a plain request to process; it does not take the slot. Only ActivateCommand
        // adds to m_ActiveCommands, so a command that does not activate itself leaves the slot for
        // the next in line.
        Call(context, next, [&] { next->RequestProcessing(context); });
    }
}

// True means the caller must not send now: the item id has been queued, and ProcessWaitingRequests
// makes its commands due once the engine has fewer requests pending. False queues nothing.
bool CUpdateScheduler::WaitPendingRequests(long long itemId) {
    if (!m_Engine || m_Engine->NumPendingRequests() < kMaxPendingRequests) return false;
    m_WaitingRequests.push_back(itemId);
    return true;
}

void CUpdateScheduler::ProcessWaitingRequests() {
    if (!m_Engine) return;
    const int32_t pending = m_Engine->NumPendingRequests();
    if (pending >= kMaxPendingRequests) return;
    // The budget is charged per command but tested per item. Example: with a budget of 1 and an
    // item that has 3 commands, all three are made due, the budget drops to -2 and the loop ends;
    // the remaining items wait for a later tick.
    int32_t budget = kMaxPendingRequests - pending;
    while (!m_WaitingRequests.empty() && budget >= 1) {
        const int64_t itemId = m_WaitingRequests.front();
        m_WaitingRequests.pop_front();
        for (CCommand* command : CommandsOf(itemId)) {
            // A deferred command waits for a slot, not for a request.
            if (command->IsFinished() || command->m_NextFireTime == CCommand::DEFERRED) continue;
            // Makes the command due rather than running it here. The postprocessing then clears
            // m_LastScheduled, which would otherwise make the next evaluation of the item skip
            // this command.
            SetNextFireTime(command, Now());
            PostprocessCommand(nullptr, command, Now());
            --budget;
        }
    }
}

// --- commands ---

std::vector<CCommand*> CUpdateScheduler::CommandsOf(int64_t itemId) const {
    std::vector<CCommand*> out;
    auto [first, last] = m_Requests.equal_range(itemId);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
}

// Looks only under the command's current m_ItemId. That id must therefore not change while the
// command is held, or neither this nor DeleteCommand would find it. The pointer is compared, never
// the kind.
bool CUpdateScheduler::Holds(const CCommand* command) const {
    auto [first, last] = m_Requests.equal_range(command->m_ItemId);
    for (auto it = first; it != last; ++it)
        if (it->second == command) return true;
    return false;
}

// Unhooks the command from each structure that points at it, then frees it. It leaves m_Requests
// first, so that other commands run by ReleaseActive further down no longer find it under its
// item.
void CUpdateScheduler::DeleteCommand(CCommand* command) {
    auto [first, last] = m_Requests.equal_range(command->m_ItemId);
    for (auto it = first; it != last; ++it) {
        if (it->second == command) {
            m_Requests.erase(it);
            break;
        }
    }
    RemoveFromQueue(command);
    m_HeldBack.erase(std::remove(m_HeldBack.begin(), m_HeldBack.end(), command), m_HeldBack.end());
    ReleaseActive(command);
    ForgetResponseId(command);
    // A pointer left behind could equal the address of a command allocated later, and Process
    // would then skip that one as just scheduled. The saved states of outer brackets are cleaned
    // for the same reason.
    if (m_LastScheduled == command) m_LastScheduled = nullptr;
    for (SOuterBracket& outer : m_OuterBrackets)
        if (outer.m_LastScheduled == command) outer.m_LastScheduled = nullptr;
    VLOG(4, "Delete sync command " << command->Kind() << " ID " << command->m_ItemId << " ptr "
                                   << static_cast<const void*>(command));
    delete command;
    // Comes last because the check wants m_Requests empty, which the removal of this command may
    // just have brought about.
    DropStaleCopiesWhenIdle();
}

void CUpdateScheduler::DropStaleCopiesWhenIdle() {
    // Before the load a waiting upload may not hold its command yet, and its copy would be made
    // again for nothing.
    if (!m_StaleCopiesDue || !m_Loaded || !m_Requests.empty() || !m_Engine ||
        m_Engine->Status() != CUpdateEngine::ENGINE_STARTED)
        return;
    // Reset before the call, so this happens once per engine start however often the scheduler
    // runs empty.
    m_StaleCopiesDue = false;
    VLOG(4, "Sync scheduler idle after the load: stale upload copies go");
    if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient()) client->DropStaleSyncCopies();
}

// Ids for commands that belong to no item. The counter runs downwards: kLastCommandId itself is
// still handed out, and the draw after it starts again at kFirstCommandId. Ids under which a
// command is still held are skipped, and 999 taken ids in a row count as failure.
int64_t CUpdateScheduler::GetNextCommandId() {
    for (int attempt = 0; attempt < 999; ++attempt) {
        const int64_t candidate = m_NextCommandId;
        m_NextCommandId = candidate < kLastCommandId + 1 ? kFirstCommandId : candidate - 1;
        if (m_Requests.find(candidate) == m_Requests.end()) return candidate;
    }
    throw std::runtime_error("Cannot assing sync command ID");
}

// Takes over the command: it is stored, or deleted when no id can be found or an unfinished one of
// the same kind stands for it. The caller must not use its pointer afterwards, as even a stored
// command may finish and be deleted in here.
void CUpdateScheduler::Process(CCommand* command, bool unique) {
    if (command->m_ItemId == 0) {
        try {
            command->m_ItemId = GetNextCommandId();
        } catch (...) {
            LogCurrentException("Scheduler: command not added; passing on", 4);
            delete command;
            throw;
        }
    }
    bool inserted = false;
    if (unique) {
        // A finished command is gone once its call returns: it no longer stands for the new one.
        CCommand* held = FindCommand(command->m_ItemId, command->Kind());
        if (held && !held->IsFinished()) {
            // The command passed in can be the held one itself, asked to run once more; deleting
            // it then would free the object used right below.
            if (held != command) delete command;
            command = held;
            inserted = true;
        }
    }
    if (!inserted) {
        m_Requests.emplace(command->m_ItemId, command);
        VLOG(4, "Insert sync command " << command->Kind() << " ID " << command->m_ItemId << " ptr "
                                       << static_cast<const void*>(command));
    }
    // It may have sent its request before it was adopted.
    NoteResponseId(command);
    CCommandContext context(m_Engine, command);
    CBracket bracket(*this, command->m_ItemId);
    command->RequestProcessing(context);
    m_ExecutingItem = 0;
    // No item is passed on, so this path does not re-evaluate one; it deletes a finished command
    // or arms the timer.
    PostprocessCommand(nullptr, command, Now());
}

// Brings the commands of an item in line with its row. Example: the item needs kinds 2 and 5 and
// holds commands of kinds 2 and 7. The command of kind 2 is asked again, that of kind 7 is
// aborted, and one of kind 5 is created.
void CUpdateScheduler::Process(CSyncItem* item) {
    if (item->id() == m_ExecutingItem) {
        m_RequestedProcessing = true;
        // The change came after the command chose its time, so that choice no longer counts and
        // the command is asked again. In the other order, change first and SetDelay second,
        // m_LastScheduled is set anew and the delay stands.
        m_LastScheduled = nullptr;
        return;
    }
    for (SOuterBracket& outer : m_OuterBrackets) {
        // Id 0 marks an outer bracket whose call has returned already; it guards nothing any more.
        if (outer.m_ItemId != 0 && outer.m_ItemId == item->id()) {
            outer.m_Requested = true;
            outer.m_LastScheduled = nullptr;
            return;
        }
    }
    CCommandContext context(m_Engine, item);
    // The needs are worked out for all kinds before any command is called, so what one command
    // does to the item does not alter the picture halfway through.
    bool need[32] = {};
    const int32_t kinds = std::min<int32_t>(CCommandFactory::Count(), 32);
    for (int32_t i = 0; i < kinds; ++i) {
        CCommandFactory::Predicate predicate = CCommandFactory::At(i).m_Predicate;
        need[i] = predicate && predicate(context);
    }
    for (CCommand* command : CommandsOf(item->id())) {
        // An earlier call may have deleted it.
        bool live = false;
        for (CCommand* c : CommandsOf(item->id())) live |= c == command;
        if (!live) continue;
        const CCommandFactory::SEntry* entry = CCommandFactory::Find(command->Kind());
        if (entry && entry->m_Index < 32 && need[entry->m_Index]) {
            // One command covers the need. A second command of the same kind finds the flag
            // cleared and is treated as not needed, and the loop at the end creates none.
            need[entry->m_Index] = false;
            if (command != m_LastScheduled) Call(context, command, [&] { command->RequestProcessing(context); });
        } else if (entry) {
            if (!command->IsFinished()) {
                VLOG(4, "Aborting " << command->Kind() << " ID " << command->m_ItemId << " ptr "
                                    << static_cast<const void*>(command));
                // Abort goes through Call, so a command that finishes in it is deleted there,
                // while one that still has something to wind up stays held.
                Call(context, command, [&] { command->Abort(context); });
            } else {
                DeleteCommand(command);
            }
        } else if (!command->IsFinished() && command != m_LastScheduled) {
            // Kinds without a factory entry have no predicate to say whether they are needed. They
            // are never aborted from here, only told that the item changed.
            Call(context, command, [&] { command->RequestProcessing(context); });
        }
    }
    for (int32_t i = 0; i < kinds; ++i) {
        if (!need[i]) continue;
        CCommandFactory::Creator creator = CCommandFactory::At(i).m_Creator;
        // A creator may decline by returning null, and the kind is then left out for this
        // evaluation.
        CCommand* command = creator ? creator(context) : nullptr;
        if (!command) continue;
        command->m_ItemId = item->id();
        m_Requests.emplace(command->m_ItemId, command);
        VLOG(4, "Create " << command->Kind() << " ID " << command->m_ItemId << " ptr "
                          << static_cast<const void*>(command));
        Call(context, command, [&] { command->RequestProcessing(context); });
    }
}

void CUpdateScheduler::Process(CChangeSet& items) {
    for (CSyncItem* item = items.First(); item; item = items.First()) {
        // The item is held by a pointer of its own before the set lets go of it, and it is out of
        // the set before its commands run. The set is empty on return.
        CSyncItemPtr hold(item);
        items.RemoveFirst();
        Process(hold.Get());
    }
}

// --- answers and transfer results ---

CCommand* CUpdateScheduler::FindCommandForResponseId(uint32_t msgId) const {
    if (msgId == 0) return nullptr;
    CCommand* found = nullptr;
    auto [first, last] = m_ByResponseId.equal_range(msgId);
    for (auto it = first; it != last; ++it) {
        // The index is refreshed only after calls, so an entry may name an id its command no
        // longer waits for. The command's own value decides.
        if (it->second->ResponseMsgId() != msgId) continue;
        if (found) {
            // Two commands wait for one id (ids are not reused within a connection): the first in
            // item-id order takes it, as ever.
            for (auto& [id, command] : m_Requests)
                if (command->ResponseMsgId() == msgId) return command;
        }
        found = it->second;
    }
    return found;
}

void CUpdateScheduler::NoteResponseId(CCommand* command) {
    const uint32_t msgId = command->ResponseMsgId();
    // An id of 0 means that no answer is awaited. An older entry is left in place then; the check
    // in FindCommandForResponseId keeps it from matching.
    if (msgId == 0) return;
    auto of = m_ResponseIdOf.find(command);
    if (of != m_ResponseIdOf.end() && of->second == msgId) return;
    // Only a held command: DeleteCommand takes its entry out, so none outlives its command.
    if (!Holds(command)) return;
    ForgetResponseId(command);
    m_ResponseIdOf.emplace(command, msgId);
    m_ByResponseId.emplace(msgId, command);
}

// The two maps mirror each other, one entry per command in each: m_ResponseIdOf gives the id under
// which the command has to be looked for in m_ByResponseId.
void CUpdateScheduler::ForgetResponseId(CCommand* command) {
    auto of = m_ResponseIdOf.find(command);
    if (of == m_ResponseIdOf.end()) return;
    auto [first, last] = m_ByResponseId.equal_range(of->second);
    for (auto it = first; it != last; ++it) {
        if (it->second == command) {
            m_ByResponseId.erase(it);
            break;
        }
    }
    m_ResponseIdOf.erase(of);
}

void CUpdateScheduler::ProcessResponse(uint16_t type, uint32_t msgId, const std::string& body) {
    CCommand* command = msgId == 0 ? nullptr : FindCommandForResponseId(msgId);
    if (!command) {
        VLOG(4, "Update command not found for msg ID " << msgId);
        return;
    }
    CCommandContext context(m_Engine, command);
    Call(context, command, [&] {
        // A type other than 7 and 5 reaches neither handler, but the postprocessing of Call still
        // takes place.
        if (type == 7) command->ProcessErrorResponse(context, body);
        else if (type == 5) command->ProcessCommitResponse(msgId, context, body);
    });
}

void CUpdateScheduler::ProcessFileResponse(long long itemId, EFileResponseType type, os::EStatusCode status,
                                           const CCommand::TParameterMap& params) {
    // Offers the result to the item's commands in turn until one takes it. Each is checked against
    // the live ones first, because an earlier call may have deleted it.
    for (CCommand* command : CommandsOf(itemId)) {
        bool live = false;
        for (CCommand* c : CommandsOf(itemId)) live |= c == command;
        if (!live) continue;
        CCommandContext context(m_Engine, command);
        // Kept outside the command, since Call may already have deleted the command when the
        // answer is read.
        bool taken = false;
        Call(context, command, [&] { taken = command->ProcessFileResponse(context, type, status, params); });
        if (taken) return;
    }
    std::string text;
    // A push answer that arrives after its command ended carries the file's key.
    for (auto& [key, value] : params) text += " " + key + "=" + (IsSecretName(key) ? std::string("***") : value);
    VLOG(4, "Update command not found for file response: RID " << itemId << " rt " << EnumString(type) << " status "
                                                               << os::EnumString(status) << " params" << text);
}

// --- look-ups ---

CCommand* CUpdateScheduler::FindCommand(long long itemId, const char* kind) const {
    auto [first, last] = m_Requests.equal_range(itemId);
    for (auto it = first; it != last; ++it)
        if (it->second->Kind() == kind) return it->second;
    return nullptr;
}

CCommand* CUpdateScheduler::FindCommand(long long itemId, const std::string& kind) const {
    auto [first, last] = m_Requests.equal_range(itemId);
    for (auto it = first; it != last; ++it)
        if (kind == it->second->Kind()) return it->second;
    return nullptr;
}

// FindCommand can return a command that is finished but not yet deleted, for example in the middle
// of its own call. Here such a command counts as absent.
bool CUpdateScheduler::HasCommand(long long itemId, const char* kind) const {
    CCommand* command = FindCommand(itemId, kind);
    return command && !command->IsFinished();
}

bool CUpdateScheduler::HasPendingResponse(long long itemId) const {
    auto [first, last] = m_Requests.equal_range(itemId);
    for (auto it = first; it != last; ++it)
        if (it->second->ResponseMsgId() != 0) return true;
    return false;
}

// Walks the heap, whose root is at index 1 and whose children of i are 2i and 2i+1, with the
// earlier child first. The result starts with the next command to fire but is not fully sorted:
// heap times 5, 20, 10, 25, 28, 30 come out as 5, 10, 30, 20, 25, 28.
std::vector<CCommand*> CUpdateScheduler::TimerQueueToArray() const {
    std::vector<CCommand*> out;
    if (m_TimerQueue.Empty()) return out;
    const size_t n = m_TimerQueue.Size();
    std::vector<size_t> stack{1};
    CommandFiretimeCmp less;
    while (!stack.empty()) {
        const size_t i = stack.back();
        stack.pop_back();
        out.push_back(m_TimerQueue.At(i));
        size_t first = 2 * i, second = 2 * i + 1;
        if (second <= n && less(m_TimerQueue.At(second), m_TimerQueue.At(first))) std::swap(first, second);
        // The later child is pushed first, so the stack gives back the earlier one, with all that
        // lies below it, before the other.
        if (second <= n) stack.push_back(second);
        if (first <= n) stack.push_back(first);
    }
    return out;
}

// --- item notifications ---

void CUpdateScheduler::OnItemCreated(CSyncItem* item, ESyncOperation) { Process(item); }

void CUpdateScheduler::OnItemPreUpdate(CSyncItem* item, ESyncOperation) {
    // The changed columns are noted before the update and acted on in OnItemPostUpdate, when the
    // row is stored and the queries made by commands can see it. An item that has a lock id is
    // processed on each update, whatever changed.
    m_ProcessUpdated = item->IsChanged(CSyncItem::COL_MTIME) || item->IsChanged(CSyncItem::COL_SIZE) ||
                       item->IsChanged(CSyncItem::COL_STATUS) || item->IsChanged(CSyncItem::COL_FLAGS) ||
                       item->IsChanged(CSyncItem::COL_SRV_FILE_ID) || item->IsChanged(CSyncItem::COL_LOCK_ID) ||
                       item->IsChanged(CSyncItem::COL_CONTENT_FLAGS) || item->has_lock_id();
    m_NameUpdated = item->IsChanged(CSyncItem::COL_NAME);
}

void CUpdateScheduler::OnItemPostUpdate(CSyncItem* item, ESyncOperation) {
    // Processing may update other items, which overwrites both.
    const bool nameUpdated = m_NameUpdated;
    if (m_ProcessUpdated) Process(item);
    if (nameUpdated) ProcessConflictWaiters(*item);
}

// An item of the service flagged conflict waits, minutes at a time, for another item of its
// folder to give up the name (a rename under way). Whichever way that item's new name is
// stored (its rename command, the scan that finds the renamed file), the waiting items whose
// name is free now are looked at again at once.
void CUpdateScheduler::ProcessConflictWaiters(const CSyncItem& item) {
    if (!item.IsPresent(CSyncItem::COL_PARENT_ID) || !item.IsPresent(CSyncItem::COL_ID)) return;
    // Example: an item leaves the name "a" in folder 10, where a flagged item has the server name
    // "a". If no other row of the folder is called "a", the flagged one is returned; if a third
    // row has that name, it goes on waiting. Without a server name its own name is compared.
    sqlite3x::sqlite3_command command(
        m_Engine->SyncDb(),
        "select * from sync_items w where w.parent_id=?1 and (w.flags&?2)!=0 and w.id!=?3 and not exists (select 1 "
        "from sync_items o where o.parent_id=?1 and o.name=ifnull(w.server_name,w.name) and o.id!=w.id)");
    command.bind(1, item.parent_id());
    command.bind(2, static_cast<int>(FLAG_CONFLICT));
    command.bind(3, item.id());
    // All rows are read and the reader is closed before the first one is processed, because
    // commands may change the same table.
    std::vector<CSyncItemPtr> waiting;
    {
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) waiting.emplace_back(new CSyncItem(reader));
    }
    for (CSyncItemPtr& waiter : waiting) Process(waiter.Get());
}

// --- database sweeps ---

void CUpdateScheduler::Load() {
    VLOG(4, "Sync scheduler load");
    // A reset still recorded in the properties is taken up before any item is looked at.
    if (m_Engine->PropertiesDb().Get<long long>("reset", 0) != 0) Process(new CResetUpdateCommand(), true);
    // The "and" binds tighter than the "or": a row that is InSync is still loaded when it has a
    // lock id, flags or high content flags. The 63 in the text has to match kRenditionFlagsAbove.
    sqlite3x::sqlite3_command command(m_Engine->SyncDb(),
                                      "select * from sync_items where status!=? and status!=? or lock_id is not null "
                                      "or flags!=0 or content_flags>63");
    command.bind(1, static_cast<int>(InSync));
    command.bind(2, static_cast<int>(NewPlaceholder));
    CChangeSet items;
    {
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) items.Add(new CSyncItem(reader));
    }
    for (CSyncItem* item = items.First(); item; item = items.First()) {
        CSyncItemPtr hold(item);
        items.RemoveFirst();
        // Their deletes are held back by the obsolete-items list before the commands see them.
        if (item->status() == AgentObsolete) m_Engine->ObsoleteItems().Add(item);
        Process(item);
    }
    // Set only after the last row. The check is repeated here because a load that created no
    // commands never gets to DeleteCommand, the other place that makes it.
    m_Loaded = true;
    DropStaleCopiesWhenIdle();
}

// Covers direct children only, and picks them by status alone: one that is InSync but has flags
// set is not taken up here.
void CUpdateScheduler::ProcessChildren(CSyncItem* item) {
    sqlite3x::sqlite3_command command(m_Engine->SyncDb(),
                                      "select * from sync_items where parent_id=? and status!=? and status!=?");
    command.bind(1, item->id());
    command.bind(2, static_cast<int>(InSync));
    command.bind(3, static_cast<int>(NewPlaceholder));
    CChangeSet children;
    {
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) children.Add(new CSyncItem(reader));
    }
    Process(children);
}

void CUpdateScheduler::ReloadFolderHierarchy(CSyncItem* item) {
    auto needsWork = [](const CSyncItem* i) {
        return i->status() != InSync || i->flags() != 0 || i->content_flags() > kRenditionFlagsAbove;
    };
    if (needsWork(item)) {
        Process(item);
        // Nothing below an AgentObsolete folder is looked at; the evaluation of the folder itself
        // has to cover its contents.
        if (item->status() == AgentObsolete) return;
    }
    // Folders are selected whatever their state, as a settled folder may still have work deeper
    // down. Other children have to show some sign of work in their row.
    sqlite3x::sqlite3_command command(
        m_Engine->SyncDb(),
        "select * from sync_items where parent_id=? and (status!=? and status!=? or item_type=? or lock_id is not null "
        "or flags!=0 or content_flags>63)");
    command.bind(1, item->id());
    command.bind(2, static_cast<int>(InSync));
    command.bind(3, static_cast<int>(NewPlaceholder));
    command.bind(4, static_cast<int>(ITEM_TYPE_FOLDER));
    std::vector<CSyncItemPtr> children;
    {
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) children.emplace_back(new CSyncItem(reader));
    }
    for (CSyncItemPtr& child : children) {
        if (child->IsFolder()) ReloadFolderHierarchy(child.Get());
        else if (needsWork(child.Get())) Process(child.Get());
    }
}

void CUpdateScheduler::AbortSubitems(CSyncItem* item) {
    if (ItemExists(item)) AbortSubitems(item->id());
}

// Aborts the commands of everything below the item but not those of the item itself. The
// children's ids and types are read up front, so the descent does not depend on rows that an Abort
// may change or remove.
void CUpdateScheduler::AbortSubitems(long long itemId) {
    std::vector<std::pair<long long, int>> children;
    {
        sqlite3x::sqlite3_command command(m_Engine->SyncDb(), "select id,item_type from sync_items where parent_id=?");
        command.bind(1, itemId);
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) children.emplace_back(reader.getint64(0), reader.getint(1));
    }
    for (auto& [childId, type] : children) {
        for (CCommand* command : CommandsOf(childId)) {
            bool live = false;
            for (CCommand* c : CommandsOf(childId)) live |= c == command;
            if (!live) continue;
            CCommandContext context(m_Engine, command);
            Call(context, command, [&] { command->Abort(context); });
        }
        // Goes down after the child's own commands were aborted, so a folder's commands stop
        // before those of its contents.
        if (type == ITEM_TYPE_FOLDER) AbortSubitems(childId);
    }
}

void CUpdateScheduler::ProcessPendingProjects() {
    sqlite3x::sqlite3_command command(m_Engine->SyncDb(), "select * from sync_items where parent_id=0 and status=?");
    command.bind(1, static_cast<int>(AgentDirty));
    std::vector<CSyncItemPtr> roots;
    {
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) roots.emplace_back(new CSyncItem(reader));
    }
    for (CSyncItemPtr& root : roots) {
        // A root that has commands is not evaluated again: the unfinished ones are made due now,
        // which cuts short any retry delay. Only a root without commands goes through Process to
        // get them.
        std::vector<CCommand*> commands = CommandsOf(root->id());
        if (commands.empty()) {
            Process(root.Get());
            continue;
        }
        for (CCommand* c : commands) {
            bool live = false;
            for (CCommand* l : CommandsOf(root->id())) live |= l == c;
            if (!live || c->IsFinished()) continue;
            SetNextFireTime(c, Now());
            PostprocessCommand(nullptr, c, Now());
        }
    }
}

// Removes the rows of nameless downloads that nobody is transferring. Candidates are collected
// first and deleted after the reader is closed, so the table is not changed under a running query.
void CUpdateScheduler::CleanupAbandonedDownloads() {
    VLOG(4, "Clear abandoned transfers");
    sqlite3x::sqlite3_command command(
        m_Engine->SyncDb(), "select * from sync_items where item_type=? and status=? and name is null and flags&?");
    command.bind(1, static_cast<int>(ITEM_TYPE_FILE));
    command.bind(2, static_cast<int>(ServerDirty));
    command.bind(3, static_cast<int>(8));
    std::vector<CSyncItemPtr> abandoned;
    {
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) {
            CSyncItemPtr item(new CSyncItem(reader));
            if (!m_Engine->FileCache().InTransfer(item.Get(), ALL_REQ_TYPES)) abandoned.push_back(item);
        }
    }
    if (abandoned.empty()) return;
    // The deletes belong together: an exception before commit rolls all of them back, and the rows
    // are found again by the next cleanup.
    sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
    for (CSyncItemPtr& item : abandoned) {
        VLOG(4, "Sync delete abandoned transfer " << item->Dump());
        m_Engine->ItemsDb().Delete(item.Get(), NO_SYNC_OPERATION);
    }
    transaction.commit();
}

// --- dump ---

void CUpdateScheduler::InternalDump(CInternalDump& dump) const {
    dump.Dump("m_Connected", m_Connected);
    dump.Dump("m_SyncEnabled", m_SyncEnabled);
    dump.Dump("m_Paused", m_Paused);
    dump.Dump("m_NextCommandId", m_NextCommandId);
    dump.Dump("m_PostponedFolders", m_PostponedFolders);
    dump.Dump("m_NumPendingRequests", m_NumPendingRequests);
    dump.Dump("m_WaitingRequests", m_WaitingRequests);
    dump.Dump("m_ProcessUpdated", m_ProcessUpdated);
    dump.Dump("m_ExecutingItem", m_ExecutingItem);
    dump.Dump("m_RequestedProcessing", m_RequestedProcessing);
    dump.Dump("m_Timer", m_Timer.IsRegistered());
    // The containers are copied into vectors of const pointers for the dump. The timer queue is
    // listed in the order of TimerQueueToArray, so its first entry is the next command to fire.
    std::vector<std::pair<int64_t, const CCommand*>> requests;
    for (auto& [id, command] : m_Requests) requests.emplace_back(id, command);
    dump.Dump("m_Requests", requests);
    dump.Dump("TimeNow", Now());
    std::vector<const CCommand*> queue;
    for (CCommand* c : TimerQueueToArray()) queue.push_back(c);
    dump.Dump("m_TimerQueue", queue);
    dump.Dump("m_ActiveCommands", std::vector<const CCommand*>(m_ActiveCommands.begin(), m_ActiveCommands.end()));
    dump.Dump("m_DeferredCommandsHi",
              std::vector<const CCommand*>(m_DeferredCommandsHi.begin(), m_DeferredCommandsHi.end()));
    dump.Dump("m_DeferredCommandsLow",
              std::vector<const CCommand*>(m_DeferredCommandsLow.begin(), m_DeferredCommandsLow.end()));
}

}  // namespace velko::sync
