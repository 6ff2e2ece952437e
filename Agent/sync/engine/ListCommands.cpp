/*
 * Sends queued list work to the service and settles it with the reply. Execute sends only when
 * CheckWaitingResponse returns false. A list command then hands the outcome to its list. A JSON
 * request goes through Report to Answer, which builds the text, and Notify, which passes it to the
 * core client. Finish runs before the result is handed on, and m_Answered is shared by the reply
 * paths and the destructor, so that one reply leaves.
 */
#include "Agent/sync/engine/ListCommands.h"

#include "Agent/sync/engine/SyncListFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/ListSnapshot.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/data/Loggable.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

// --- CSyncListCommand ---

CSyncListCommand::CSyncListCommand(CSyncListFactory* list, const rapidjson::Value& command) : m_List(list) {
    // A deep copy into the command's own allocator, so it does not depend on the caller's
    // document.
    m_Command.CopyFrom(command, m_Command.GetAllocator());
}

void CSyncListCommand::Execute(CCommandContext& context) {
    try {
        if (!CheckWaitingResponse(context)) SendCommand(context);
    } catch (const std::exception& e) {
        // Both handlers log and finish without calling the list, so the entry gets no outcome from
        // here.
        VLOG(1, Kind() << " " << LoggableJson(m_Command) << ": exception " << e.what());
        Finish(context);
    } catch (...) {
        VLOG(1, Kind() << " " << LoggableJson(m_Command) << ": exception: " << CaughtException());
        Finish(context);
    }
}

void CSyncListCommand::SendCommand(CCommandContext& context) {
    if (!CanSendRequest(context)) return;
    const std::string text = m_List->GetCommand(m_Command);
    // An empty text means the list has nothing to send any more, so the command ends without a
    // message.
    if (text.empty()) {
        Finish(context);
        return;
    }
    SendRequest(context, LIST_MSG_CL_BROWSE_COMMAND, text);
}

void CSyncListCommand::ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string& body) {
    // Finished first: an answer the list cannot apply is not awaited again.
    Finish(context);
    m_List->ProcessCommandResponse(m_Command, true, body);
}

void CSyncListCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    // Same order as for a commit; the false tells the list that the body is an error.
    Finish(context);
    m_List->ProcessCommandResponse(m_Command, false, body);
}

void CSyncListCommand::NotifyConnected(CCommandContext& context) { Scheduler(context).SetEpsilonDelay(this); }

// --- CJsonRequest ---

CJsonRequest::CJsonRequest(uint16_t type, const std::string& name, int requestId,
                           std::unique_ptr<rapidjson::Document> request)
    : m_Type(type), m_Name(name), m_RequestId(requestId), m_Request(std::move(request)) {
    if (!m_Request) m_Request = std::make_unique<rapidjson::Document>(rapidjson::kObjectType);
}

CJsonRequest::~CJsonRequest() {
    // Dropped unanswered: the engine stopped with the request queued or waiting.
    if (m_Answered) return;
    // The same text serves as answer and as error, so the program gets the request's members plus
    // "error":"TIMEOUT".
    const std::string error(TIMEOUT_ERROR);
    Answer(error, &error);
}

void CJsonRequest::RequestProcessing(CCommandContext& context) {
    // Kept now because the destructor may have to answer and has no context to ask.
    m_Client = context.m_UpdateEngine->CoreClient();
    // A moment long past: ahead of every command that merely became due.
    Scheduler(context).SetNextFireTime(this, 1.0);
}

void CJsonRequest::Execute(CCommandContext& context) {
    try {
        // Tested before the look for an answer: once the deadline is reached, even exactly, the
        // request ends as timed out.
        if (m_ResponseMsgId != 0 && m_WaitUntil <= platform::Clock().Now()) {
            VLOG(3, "Sync [" << m_Name << "] request " << m_RequestId << ": no answer, timeout");
            m_ResponseMsgId = 0;
            m_WaitUntil = 0;
            FinishWithError(context, TIMEOUT_ERROR);
            return;
        }
        if (!CheckWaitingResponse(context)) SendCommand(context);
    } catch (const std::exception& e) {
        VLOG(1, "Sync Execute [" << m_Name << "] " << LoggableJson(*m_Request) << ": exception " << e.what());
        FinishWithError(context, "FAILED");
    }
}

void CJsonRequest::SendCommand(CCommandContext& context) {
    // Without a connection the request is answered at once and not kept for the next one.
    if (!IsConnected(context)) {
        FinishWithError(context, "DISCONNECTED");
        return;
    }
    SendRequest(context, m_Type, json::ToString(*m_Request));
}

void CJsonRequest::ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string& body) {
    Report(context, body, nullptr);
}

void CJsonRequest::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    FinishWithError(context, body);
}

void CJsonRequest::NotifyDisconnected(CCommandContext& context) {
    CAgentCommand::NotifyDisconnected(context);
    FinishWithError(context, "DISCONNECTED");
}

void CJsonRequest::FinishWithError(CCommandContext& context, const std::string& error) {
    // An error text that is itself a JSON object keeps its members.
    Report(context, error, &error);
}

void CJsonRequest::Report(CCommandContext& context, const std::string& answer, const std::string* error) {
    Finish(context);
    // Covers a request that finishes before RequestProcessing stored the client.
    if (!m_Client) m_Client = context.m_UpdateEngine->CoreClient();
    Answer(answer, error);
}

void CJsonRequest::ReportRaw(CCommandContext& context, const std::string& text) {
    Finish(context);
    if (!m_Client) m_Client = context.m_UpdateEngine->CoreClient();
    Notify(text);
}

void CJsonRequest::Answer(const std::string& answer, const std::string* error) {
    rapidjson::Document response;
    json::ParseObject(response, answer);
    // The answer's own members win and the request fills the gaps. A refused
    // {"command":"addfavorite","itemid":500} comes back with both members and the error text.
    if (m_Request->IsObject()) json::AddDefaultValues(response, *m_Request);
    if (error) {
        // The answer or the request may have brought an "error" member; it goes first so that only
        // the given text remains.
        response.RemoveMember("error");
        json::Add(response, "error", *error);
    }
    Notify(json::ToString(response));
}

void CJsonRequest::Notify(const std::string& text) {
    // One answer per request: a second (a late answer after a time-out) is dropped.
    if (m_Answered) return;
    // Set before the call, so that neither a nested call nor the destructor answers again.
    m_Answered = true;
    if (m_Client) m_Client->NotifyServerResponse(m_Name, m_RequestId, text);
}

}  // namespace velko::sync
