#pragma once
// The base of every unit of sync work. A command is owned by the update scheduler from the
// moment it is handed over (or created by a registered kind) until it reports FINISHED, and is
// destroyed by the scheduler after that call returns: a command never touches itself after it
// finished itself.
//
// The scheduler calls every operation on the engine thread, with a context built for that call,
// and reads the fire time afterwards. Every operation must leave a new fire time, set through
// the scheduler's setters (SetDelay, SetEpsilonDelay, SetNextFireTime, SetInfiniteDelay,
// SetFinished, DeferCommand), which keep the timer queue consistent; m_NextFireTime is never
// written directly.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/data/InternalDump.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CCommandContext;

// The slot of an element in the scheduler's timer heap; 0 while it is not in the heap.
struct SHeapEntryBase {
    size_t m_HeapIndex = 0;
};

// The kind of transfer result handed to ProcessFileResponse; the names are also the log texts.
enum EFileResponseType : int32_t {
    CACHE_RESPONSE = 0,
    DOWNLOAD_RESPONSE = 1,
    UPLOAD_RESPONSE = 2,
    UPLOAD_ABORTED = 3,
    COPY_RESPONSE = 4,
};
// "CACHE_RESPONSE" … "COPY_RESPONSE"; "<UNKNOWN>" above 4.
const char* EnumString(EFileResponseType type);

class CCommand : public SHeapEntryBase {
public:
    using TParameterMap = std::map<std::string, std::string>;

    // Fire-time sentinels: done (deleted after the current call), waiting without a time until
    // something gives it one, waiting in one of the scheduler's deferred lists.
    static constexpr double FINISHED = -1.0;
    static constexpr double INFINIT_DELAY = -2.0;
    static constexpr double DEFERRED = -3.0;

    // Named delays, in seconds.
    static constexpr double VALID_PARENT_DELAY = 30;
    static constexpr double PENDING_UPDATE_DELAY = 5;  // invalid parent or path, suspended work
    static constexpr double UPDATE_RESPONSE_DELAY = 300;
    static constexpr double PENDING_RESPONSE_DELAY = 10;  // another command of the item awaits its answer
    static constexpr double FILE_ZERO_DELAY = 3;
    static constexpr double GENERAL_FAIL_DELAY = 5;
    static constexpr double WAIT_CONFLICT_RESOLUTION_DELAY = 300;
    static constexpr double WAIT_UPDATE_COMMAND_DELAY = 15;  // the item waits for another item
    static constexpr double OUT_OF_QUOTA_DELAY = 120;
    static constexpr double PARENT_DELETED_DELAY = 600;  // also INVALID_CONTEXT
    static constexpr double AFTER_ABORT_DELAY = 600;
    static constexpr double ITEM_REJECTED_DELAY = 300;  // one step of the soft-reject back-off
    static constexpr double CONFLICT_RES_RETRY_DELAY = 60;
    static constexpr double OUT_OF_PROJECTS_RETRY_DELAY = 1800;
    static constexpr double DELETE_NONEMPTY_DELAY = 10;
    static constexpr double TOO_MANY_RETRIES_DELAY = 900;
    static constexpr double RETRY_LOCK_DELAY = 10;
    static constexpr double RETRY_UNLOCK_DELAY = 10;
    static constexpr double RETRY_INVALID_PARAMETER = 18000;
    static constexpr double RESPONSE_TIMEOUT = 420;  // how long a sent request waits for its answer
    static constexpr int64_t PARTIAL_INFO_MIN_SIZE = 1048576;  // bytes

    CCommand() = default;
    explicit CCommand(int64_t itemId) : m_ItemId(itemId) {}
    CCommand(const CCommand&) = delete;
    CCommand& operator=(const CCommand&) = delete;
    virtual ~CCommand() = default;

    // The kind's name constant: the same object for every command of a kind, compared by
    // address.
    virtual const char* Kind() const = 0;
    // The command is wanted (again) now. Default: due at the next tick.
    virtual void RequestProcessing(CCommandContext& context);
    virtual void Execute(CCommandContext& context) = 0;
    // No longer wanted: finish, or arrange to finish.
    virtual void Abort(CCommandContext& context) = 0;
    // Message id of the awaited reply; 0 when none.
    virtual uint32_t ResponseMsgId() const { return 0; }
    virtual void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) {
        (void)msgId;
        (void)context;
        (void)body;
    }
    virtual void ProcessErrorResponse(CCommandContext& context, const std::string& body) {
        (void)context;
        (void)body;
    }
    // True when the result was meant for this command and taken.
    virtual bool ProcessFileResponse(CCommandContext& context, EFileResponseType type, os::EStatusCode status,
                                     const TParameterMap& params) {
        (void)context;
        (void)type;
        (void)status;
        (void)params;
        return false;
    }
    virtual void NotifyConnected(CCommandContext& context) { (void)context; }
    virtual void NotifyDisconnected(CCommandContext& context) { (void)context; }
    virtual void NotifySyncEnabled(CCommandContext& context, bool enabled) {
        (void)context;
        (void)enabled;
    }
    virtual void CommitUpdate(CCommandContext& context) { (void)context; }
    // "Kind", "m_ItemId", "m_NextFireTime", "DelayFromNow", "m_RetryCount".
    virtual void InternalDump(CInternalDump& dump) const;

    bool IsFinished() const { return m_NextFireTime == FINISHED; }

    int64_t m_ItemId = 0;  // 0 until the scheduler gives an item-less command its id
    double m_NextFireTime = 0;
    int32_t m_RetryCount = 0;
};

}  // namespace velko::sync
