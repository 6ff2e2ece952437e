#pragma once
// The base of the commands that send a request of their own to the service and wait for its
// answer: it keeps the message id of the awaited answer and the deadline, holds a request back
// while the connection is down or the service has too many unanswered requests, and drops an
// awaited answer when the connection goes (the answer of a lost connection never comes).
//
// A subclass builds and sends its request in SendCommand, which Execute calls when no answer is
// awaited and no postponement holds. Answers reach the command through the scheduler, which
// finds it by ResponseMsgId.
//
// m_WaitUntil has two meanings: while an answer is awaited it is the answer's deadline, otherwise
// the end of a postponement. A postponement holds even when the command is made due earlier (a
// new RequestProcessing puts it back until then); only a reconnect lifts it.
//
// The service's error codes that every agent command treats alike are settled by
// ProcessGeneralErrorResponse; a subclass handles the codes it knows first. Rebuild and recovery
// requests go to the rebuild and recovery-check commands.
//
// Engine thread only, like every command.
#include <cstdint>
#include <map>
#include <string>

#include "Agent/sync/engine/Command.h"

namespace velko::sync {

class CSyncItem;
class CUpdateScheduler;

class CAgentCommand : public CCommand {
public:
    // A woken command that still waits for its answer looks again this often.
    static constexpr double WAITING_RECHECK = 0.5;
    // "EXISTS" for an item that is neither a top folder nor in conflict: looked at again after.
    static constexpr double ITEM_EXISTS_DELAY = 900;
    // One step of the "TRY_LATER" back-off (at most ten steps).
    static constexpr double TRY_LATER_STEP = 60;
    // The reject at which a soft reject becomes a hard one.
    static constexpr int32_t HARD_REJECT_RETRIES = 10;

    CAgentCommand() = default;
    explicit CAgentCommand(int64_t itemId) : CCommand(itemId) {}

    void Execute(CCommandContext& context) override;
    // Keeps a command whose item still exists while its answer is awaited; finishes any other.
    void Abort(CCommandContext& context) override;
    uint32_t ResponseMsgId() const override { return m_ResponseMsgId; }
    // Lifts a postponement when no answer is awaited, and makes the command due now.
    void NotifyConnected(CCommandContext& context) override;
    // Forgets the awaited answer; the fire time stays.
    void NotifyDisconnected(CCommandContext& context) override;

    double WaitUntil() const { return m_WaitUntil; }

protected:
    // Builds and sends the request.
    virtual void SendCommand(CCommandContext& context) = 0;

    // False (and the command parked) while disconnected, or while the service has too many
    // unanswered requests (the item then waits, first come first served, in the scheduler's
    // list).
    bool CanSendRequest(CCommandContext& context);
    // Sends a request document (name and parameters) and waits RESPONSE_TIMEOUT for the answer;
    // false (parked) when not connected. The parameters reach the log with their secrets masked;
    // a project's password (type 164) not at all.
    bool SendRequest(CCommandContext& context, uint16_t msgType, const char* name,
                     const std::map<std::string, std::string>& params);
    // Sends a prepared body and waits RESPONSE_TIMEOUT for the answer; false (parked) when not
    // connected. A message id of 0 (the connection took nothing) leaves no answer awaited: the
    // deadline then acts as a postponement.
    bool SendRequest(CCommandContext& context, uint16_t msgType, const std::string& body);
    // True when the command must not send now: it waits for its answer (and finishes when that
    // timed out), is postponed, or another command of its item waits for an answer.
    bool CheckWaitingResponse(CCommandContext& context);
    // For commands with an Execute of their own: true (and the command put back) while a
    // postponement holds.
    bool CheckPostponed(CCommandContext& context);
    // Puts the command back by seconds, and keeps it there even when it is made due earlier.
    void PostponeProcessing(CUpdateScheduler& scheduler, double seconds);
    void Finish(CCommandContext& context);

    // The result code constant of an error answer; remembers whether the service's code was one
    // the agent knows (an unknown one reads as RESPONSE_INVALID_PARAMETER).
    const char* ParseErrorCode(const std::string& body);
    // Settles the codes every agent command treats alike; false for the codes left to the
    // subclass. The retry count already counts this answer (first error = 1).
    bool ProcessGeneralErrorResponse(CCommandContext& context, const char* code);
    // The service refused the item: soft rejects back off by ITEM_REJECTED_DELAY steps, the
    // tenth is a hard reject.
    void ProcessRejected(CCommandContext& context);

    static CUpdateScheduler& Scheduler(CCommandContext& context);
    static bool IsConnected(CCommandContext& context);

    uint32_t m_ResponseMsgId = 0;
    double m_WaitUntil = 0;
    // The last error answer carried a code the agent does not know.
    bool m_UnknownErrorCode = false;

private:
    void SendBody(CCommandContext& context, uint16_t msgType, const std::string& body);
    void AskForRebuild(CCommandContext& context, CSyncItem& item);
    void AskForRecovery(CCommandContext& context, CSyncItem& item);
};

}  // namespace velko::sync
