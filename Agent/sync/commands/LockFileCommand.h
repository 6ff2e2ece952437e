#pragma once
// The desktop programs' "lock" and "unlock" of a synced file, forwarded to the service
// ("cl_sync_lock_file" 185, "cl_sync_unlock_file" 186). The service's answer is recorded in the
// item's lock state (CLockUpdate) and reported back as a numeric result (ELockRequestResult)
// through NotifyLockRequestResult.
//
// Every request gets exactly one result: a request for a file whose command of that kind is
// still queued joins that command and gets its result; a command that ends without a result of
// its own (its answer timed out, the engine stopped and dropped it) reports "failed" when it is
// destroyed. An unlock of a file this user modified and has not uploaded yet waits, with the
// pending-unlock bit set, and is tried again every 300 s.
//
// Engine thread only; the core client must outlive the commands (it outlives the engine).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Agent/sync/engine/AgentCommand.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"

namespace velko::sync {

class CUpdateEngine;

// What the lock and the unlock command share: the requests they answer.
class CLockCommandBase : public CAgentCommand {
public:
    using Params = std::map<std::string, std::string>;
    ~CLockCommandBase() override;
    // Another request of the same kind for the same file: answered with this command's result.
    void Join(const Params& params) { m_Requests.push_back(params); }

protected:
    CLockCommandBase(CUpdateEngine* engine, int64_t itemId, const Params& params);
    // Reports the result to every joined request once, and finishes.
    void Report(CCommandContext& context, ELockRequestResult result);

    CUpdateEngine* m_Engine;

private:
    void Notify(ELockRequestResult result);

    CTwoWaySyncCoreClient* m_Client;
    std::vector<Params> m_Requests;
    bool m_Reported = false;
};

class CLockFileCommand : public CLockCommandBase {
public:
    static constexpr char LOCK_FILE_COMMAND[] = "LockFileCommand";
    CLockFileCommand(CUpdateEngine* engine, int64_t itemId, long expires, const std::string& lockType,
                     const std::string& details, const Params& params);
    const char* Kind() const override { return LOCK_FILE_COMMAND; }
    void Execute(CCommandContext& context) override;
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;
    void NotifyDisconnected(CCommandContext& context) override;

    // Finds the item of the absolute path and hands a lock command to the scheduler; result 1 when
    // there is no item.
    static void RequestLockFile(CUpdateEngine* engine, const std::string& path, const std::string& lockType,
                                const std::string& details, long expires, const Params& params);

protected:
    void SendCommand(CCommandContext& context) override;

private:
    long m_Expires;
    std::string m_LockType;
    std::string m_Details;
};

class CUnlockFileCommand : public CLockCommandBase {
public:
    static constexpr char UNLOCK_FILE_COMMAND[] = "UnlockFileCommand";
    // How long an unlock of a modified file of this user waits before it looks again.
    static constexpr double MODIFIED_UNLOCK_DELAY = 300;
    CUnlockFileCommand(CUpdateEngine* engine, int64_t itemId, const Params& params);
    const char* Kind() const override { return UNLOCK_FILE_COMMAND; }
    void Execute(CCommandContext& context) override;
    void Abort(CCommandContext& context) override;
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;
    void NotifyDisconnected(CCommandContext& context) override;

    static void RequestUnlockFile(CUpdateEngine* engine, const std::string& path, const Params& params);

protected:
    void SendCommand(CCommandContext& context) override;

private:
    void ClearPending(CCommandContext& context);
};

}  // namespace velko::sync
