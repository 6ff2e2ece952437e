#pragma once
// The service's side of file locks: its announcements of a lock (message 187) and of a release
// (188), answered at once after the item's lock state is recorded, and the scheduled
// "LockFileRequest" that applies or removes the lock on the local file through the project
// folder's file-system traits and wakes up when a lock expires.
//
// A local change the traits refuse is tried again every 10 s; an unlock whose file is gone
// counts as done. The command lives while the predicate finds work: a lock to apply (0x10), one to
// remove (0x20), an unlock of this user pending, or an expiry.
//
// A request naming a file id no item has while a push of a new file awaits its result is held
// until that result is taken (CHeldLockRequests): the service may have named the new file's id in
// its answer to that push.
//
// Engine thread only; the handlers run while the engine is started (its gate answers otherwise).
#include <cstdint>
#include <map>
#include <string>

#include "Agent/sync/engine/ServerCommand.h"

namespace velko::sync {

class CFileLock;
class CUpdateEngine;

class CLockFileRequest : public CServerCommand {
public:
    using Params = std::map<std::string, std::string>;

    explicit CLockFileRequest(int64_t itemId) : CServerCommand(itemId) {}
    const char* Kind() const override;

    // Message 187: "projectid", "fileid", "lockid", "user", "userid" required; "keepfor",
    // "locktime", "locktype", "details" optional. Answers cl_ok or an error code.
    static void ProcessLock(CUpdateEngine* engine, uint32_t msgId, const Params& params);
    // Message 188: "projectid", "fileid" required.
    static void ProcessUnlock(CUpdateEngine* engine, uint32_t msgId, const Params& params);
    // The handling of a request whose parameters were checked and which is not held (or no
    // longer: CHeldLockRequests): the item's lock state recorded and the service answered.
    static void AnswerLock(CUpdateEngine* engine, uint32_t msgId, const Params& params);
    static void AnswerUnlock(CUpdateEngine* engine, uint32_t msgId, const Params& params);

protected:
    void Handle(CCommandContext& context) override;

private:
    bool LockFile(CCommandContext& context, CFileLock& lock);
    bool UnlockFile(CCommandContext& context, CFileLock& lock);
};

// The kind's predicate: the item has a lock whose row asks for local work or expires.
bool IsLockRequest(CCommandContext& context);
CCommand* CreateCLockFileRequest(CCommandContext& context);

}  // namespace velko::sync
