/*
 * Parks lock and unlock requests in one item-less scheduler command until the upload that may name
 * their file is answered. Hold either declines, which leaves the request to its caller, or appends
 * it to the queue and creates the command if there is none. Execute and Abort both go through
 * Release, which splits the queue into requests to answer now and requests to keep, then finishes
 * or reschedules the command. No pointer to the command is stored: Hold and Wake look it up in the
 * scheduler each time.
 */
#include "Agent/sync/commands/HeldLockRequests.h"

#include <cstring>
#include <set>
#include <utility>

#include "Agent/sync/commands/LockFileRequest.h"
#include "Agent/sync/commands/UploadFileCommand.h"
#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// A request that lacks the parameter gives an empty id, not an error; such requests then compare
// equal in Holds and Release.
std::string FileIdOf(const CHeldLockRequests::Params& params) {
    auto it = params.find("fileid");
    return it == params.end() ? std::string() : it->second;
}

bool IsKnown(CUpdateEngine* engine, const std::string& fileId) {
    return bool(engine->ItemsDb().FindItemWithFileId(fileId, std::string()));
}

}  // namespace

CHeldLockRequests* CHeldLockRequests::Find(CUpdateEngine* engine) {
    CHeldLockRequests* found = nullptr;
    auto op = [&](CCommand* command) {
        // A finished command is passed over, so that Hold starts a new one instead of adding to
        // its queue.
        if (command->Kind() != KIND || command->IsFinished()) return true;
        found = static_cast<CHeldLockRequests*>(command);
        return false;
    };
    // Asked after every push's result: a walk over every queued upload made a large upload
    // quadratic.
    engine->UpdateScheduler().TraverseItemLess(op);
    return found;
}

bool CHeldLockRequests::AwaitsNewFilePush(CUpdateEngine* engine) {
    bool awaits = false;
    auto op = [&](CCommand* command) {
        if (command->Kind() != UPLOAD_FILE_COMMAND) return true;
        const auto status = static_cast<CUploadFileCommand*>(command)->Status();
        // An aborted push can still be answered with the file's id.
        if (status != CUploadFileCommand::UPLOAD_PUSHING && status != CUploadFileCommand::UPLOAD_ABORTED) return true;
        CSyncItemPtr item = engine->ItemsDb().Load(command->m_ItemId);
        // Overwriting the result for each upload loses nothing, because the walk ends as soon as
        // it is true. An upload whose item row is gone does not count.
        awaits = item && !item->has_srv_file_id();
        return !awaits;
    };
    engine->UpdateScheduler().Traverse(op);
    return awaits;
}

bool CHeldLockRequests::Hold(CUpdateEngine* engine, uint32_t msgId, bool lock, const Params& params) {
    const std::string fileId = FileIdOf(params);
    CHeldLockRequests* held = Find(engine);
    // Behind one held for the same file, whatever the file's state now: the order stays.
    const bool queued = held && held->Holds(fileId);
    // Say a lock for f5 is held and f5 has just become known: its unlock still joins the queue,
    // because queued skips both other tests.
    if (!queued && (IsKnown(engine, fileId) || !AwaitsNewFilePush(engine))) return false;
    VLOG(3, "Sync " << (lock ? "lock" : "unlock") << " request held until the pushes of new files are answered: fileid="
                    << fileId << " msgid=" << msgId);
    const bool created = held == nullptr;
    if (created) held = new CHeldLockRequests(engine->CoreClient());
    held->m_Held.push_back({msgId, lock, params, platform::Clock().Now()});
    // Scheduled only after the request is in the queue: run with an empty one, Release would
    // finish the command at once.
    if (created) engine->UpdateScheduler().Process(held, false);
    return true;
}

// Only a command destroyed with requests still queued sends anything here; after a normal finish
// the queue is empty.
CHeldLockRequests::~CHeldLockRequests() {
    if (!m_Client) return;
    for (const SHeld& h : m_Held) {
        VLOG(3, "Sync held " << (h.lock ? "lock" : "unlock") << " request dropped: msgid=" << h.msgId);
        m_Client->SendClientMessage(4, h.msgId, RESPONSE_RESOURCE_UNAVAILABLE,
                                    uint32_t(std::strlen(RESPONSE_RESOURCE_UNAVAILABLE)), 0);
    }
}

void CHeldLockRequests::Wake(CUpdateEngine* engine) {
    if (CHeldLockRequests* held = Find(engine)) engine->UpdateScheduler().SetEpsilonDelay(held);
}

bool CHeldLockRequests::Holds(const std::string& fileId) const {
    for (const SHeld& h : m_Held)
        if (FileIdOf(h.params) == fileId) return true;
    return false;
}

void CHeldLockRequests::Execute(CCommandContext& context) { Release(context, false); }

void CHeldLockRequests::Abort(CCommandContext& context) { Release(context, true); }

void CHeldLockRequests::Release(CCommandContext& context, bool force) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CUpdateScheduler& scheduler = engine->UpdateScheduler();
    const double now = platform::Clock().Now();
    bool awaits = false;
    try {
        awaits = !force && AwaitsNewFilePush(engine);
    } catch (const std::exception& e) {
        // The flag is still false here, so a failed check makes every request due now instead of
        // leaving it queued.
        VLOG(1, "Sync held lock requests: " << e.what());
    }
    // Taken out first: handling a request changes items, and a request arriving meanwhile must
    // find the ones still held.
    std::deque<SHeld> due;
    std::deque<SHeld> kept;
    // Ids kept in this pass; a later request for one of them is kept too, whatever its age. With a
    // push awaited and f5 unknown at now = 100, a lock held since 39 (61 s) is due while its
    // unlock held since 60 (40 s) stays. The reverse, an unlock answered before its lock, cannot
    // happen.
    std::set<std::string> waiting;
    for (SHeld& h : m_Held) {
        const std::string fileId = FileIdOf(h.params);
        bool wait = false;
        if (waiting.count(fileId)) {
            wait = true;
        } else if (awaits && now - h.since < kMaxHoldSeconds) {
            try {
                wait = !IsKnown(engine, fileId);
            } catch (const std::exception&) {
                wait = false;  // the handling below meets the same error and answers it
            }
        }
        if (wait) {
            waiting.insert(fileId);
            kept.push_back(std::move(h));
        } else {
            due.push_back(std::move(h));
        }
    }
    m_Held = std::move(kept);
    for (const SHeld& h : due) {
        if (h.lock) CLockFileRequest::AnswerLock(engine, h.msgId, h.params);
        else CLockFileRequest::AnswerUnlock(engine, h.msgId, h.params);
    }
    // Tested after the answers, so a request that Hold added during them keeps the command alive.
    if (m_Held.empty()) scheduler.SetFinished(this);
    else scheduler.SetDelay(this, kPollSeconds);
}

void CHeldLockRequests::NotifyDisconnected(CCommandContext& context) {
    // The answers would go out on a connection that is gone.
    VLOG(3, "Sync held lock requests dropped on disconnection: " << m_Held.size());
    // Emptied before the command ends, or the destructor would still send an answer for each
    // request.
    m_Held.clear();
    context.m_UpdateEngine->UpdateScheduler().SetFinished(this);
}

void CHeldLockRequests::InternalDump(CInternalDump& dump) const {
    CCommand::InternalDump(dump);
    dump.Dump("HeldCount", static_cast<long long>(m_Held.size()));
}

}  // namespace velko::sync
