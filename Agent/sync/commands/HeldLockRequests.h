#pragma once
// The service's lock announcements (187) and releases (188) that name a file id no item has yet
// while one of this agent's own pushes of a new file still waits for its result.
//
// The service answers a push with the new file's id before it announces a lock on that file, and
// both travel on the one connection in that order; but the push's result reaches the engine by
// another road (the store's worker) than the announcement (the session), and may come second.
// Answered "FILE_NOT_FOUND" then, the lock would never reach this computer. Such a request is held
// instead, in arrival order, and handled as though it arrived now once no push of a file without
// a server id waits any more: a file found by then has the lock recorded and the service gets
// "cl_ok"; one still unknown is answered "FILE_NOT_FOUND", as at any other time. Nothing is
// recorded for a file the agent does not know. A request is held at most kMaxHoldSeconds; later
// requests for a file id that has one held queue behind it, so that a release never overtakes
// its lock.
//
// One item-less command of this kind holds them all; it checks again whenever a push's result
// was taken (Wake) and every kPollSeconds. The answers go out on the connection the requests
// came on: a disconnection drops them unanswered (the service sends its requests again after a
// login). Dropped with the scheduler's commands (an engine restart), the command answers what it
// still holds "RESOURCE_UNAVAILABLE", as a stopped engine answers.
//
// Engine thread only.
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "Agent/sync/engine/Command.h"

namespace velko::sync {

class CTwoWaySyncCoreClient;
class CUpdateEngine;

class CHeldLockRequests : public CCommand {
public:
    using Params = std::map<std::string, std::string>;

    static constexpr char KIND[] = "HeldLockRequests";
    static constexpr double kPollSeconds = 1.0;
    static constexpr double kMaxHoldSeconds = 60.0;

    // True when the request was held and gets its answer later; false when it is to be handled
    // now (its file is known, or no push of a new file waits).
    static bool Hold(CUpdateEngine* engine, uint32_t msgId, bool lock, const Params& params);
    // A push's result was taken: the held requests are looked at again at the next tick.
    static void Wake(CUpdateEngine* engine);
    // Whether an upload of a file the service has given no id yet waits for its push's result.
    static bool AwaitsNewFilePush(CUpdateEngine* engine);

    explicit CHeldLockRequests(CTwoWaySyncCoreClient* client) : m_Client(client) {}
    ~CHeldLockRequests() override;
    CHeldLockRequests(const CHeldLockRequests&) = delete;
    CHeldLockRequests& operator=(const CHeldLockRequests&) = delete;

    const char* Kind() const override { return KIND; }
    void Execute(CCommandContext& context) override;
    // Handles every held request now.
    void Abort(CCommandContext& context) override;
    void NotifyDisconnected(CCommandContext& context) override;
    void InternalDump(CInternalDump& dump) const override;

    size_t HeldCount() const { return m_Held.size(); }

private:
    struct SHeld {
        uint32_t msgId;
        bool lock;
        Params params;
        double since;  // the process clock's seconds
    };
    static CHeldLockRequests* Find(CUpdateEngine* engine);
    bool Holds(const std::string& fileId) const;
    // Handles the requests that need wait no longer (all of them with force).
    void Release(CCommandContext& context, bool force);

    // Outlives the engine (the sync module): the answers of a command dropped at a restart.
    CTwoWaySyncCoreClient* m_Client;
    std::deque<SHeld> m_Held;
};

}  // namespace velko::sync
