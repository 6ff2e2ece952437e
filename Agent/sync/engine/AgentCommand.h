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
// Engine thread only, like every command.
#include <cstdint>
#include <string>

#include "Agent/sync/engine/Command.h"

namespace velko::sync {

class CUpdateScheduler;

class CAgentCommand : public CCommand {
public:
    // How long a sent request waits for its answer.
    static constexpr double RESPONSE_TIMEOUT = 420.0;
    // Another command of the same item awaits an answer: look again after this.
    static constexpr double PENDING_RESPONSE_DELAY = 10.0;
    // A woken command that still waits for its answer looks again this often.
    static constexpr double WAITING_RECHECK = 0.5;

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
    // unanswered requests (the item then waits in the scheduler's list).
    bool CanSendRequest(CCommandContext& context);
    // Sends a prepared body and waits RESPONSE_TIMEOUT for the answer; false (parked) when not
    // connected. A message id of 0 (the connection took nothing) leaves no answer awaited: the
    // deadline then acts as a postponement.
    bool SendRequest(CCommandContext& context, uint16_t msgType, const std::string& body);
    // True when the command must not send now: it waits for its answer (and finishes when that
    // timed out), is postponed, or another command of its item waits for an answer.
    bool CheckWaitingResponse(CCommandContext& context);
    void Finish(CCommandContext& context);

    static CUpdateScheduler& Scheduler(CCommandContext& context);
    static bool IsConnected(CCommandContext& context);

    uint32_t m_ResponseMsgId = 0;
    double m_WaitUntil = 0;
};

}  // namespace velko::sync
