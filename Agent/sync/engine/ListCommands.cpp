#include "Agent/sync/engine/ListCommands.h"

#include <vector>

#include "Agent/sync/engine/SyncListFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/ListSnapshot.h"
#include "common/base/Logger.h"

namespace velko::sync {

bool CListCommand::IsConnected(CUpdateEngine* engine) { return engine->UpdateScheduler().m_Connected; }

bool CListCommand::SendRequest(CUpdateEngine* engine, uint16_t type, const std::string& text) {
    engine->AddPendingRequest();
    m_ResponseMsgId = engine->CoreClient()->SendRequest(type, text.data(), uint32_t(text.size()), 0);
    return m_ResponseMsgId != 0;
}

// --- CSyncListCommand ---

CSyncListCommand::CSyncListCommand(CSyncListFactory* list, const rapidjson::Value& command) : m_List(list) {
    m_Command.CopyFrom(command, m_Command.GetAllocator());
}

void CSyncListCommand::Execute(CUpdateEngine* engine) {
    if (ResponseMsgId() != 0) return;
    try {
        if (!IsConnected(engine)) return;
        const std::string text = m_List->GetCommand(m_Command);
        if (text.empty()) {
            SetFinished();
            return;
        }
        SendRequest(engine, LIST_MSG_CL_BROWSE_COMMAND, text);
    } catch (const std::exception& e) {
        VLOG(1, Kind() << " " << LoggableJson(m_Command) << ": exception " << e.what());
        SetFinished();
    }
}

void CSyncListCommand::ProcessCommitResponse(CUpdateEngine*, uint32_t, const std::string& body) {
    SetFinished();
    m_List->ProcessCommandResponse(m_Command, true, body);
}

void CSyncListCommand::ProcessErrorResponse(CUpdateEngine*, const std::string& body) {
    SetFinished();
    m_List->ProcessCommandResponse(m_Command, false, body);
}

// --- CJsonRequest ---

CJsonRequest::CJsonRequest(uint16_t type, const std::string& name, int requestId,
                           std::unique_ptr<rapidjson::Document> request)
    : m_Type(type), m_Name(name), m_RequestId(requestId), m_Request(std::move(request)) {
    if (!m_Request) m_Request = std::make_unique<rapidjson::Document>(rapidjson::kObjectType);
}

void CJsonRequest::Execute(CUpdateEngine* engine) {
    if (ResponseMsgId() != 0) return;
    static const std::string kDisconnected = "DISCONNECTED";
    static const std::string kFailed = "FAILED";
    try {
        if (!IsConnected(engine)) {
            Report(engine, std::string(), &kDisconnected);
            return;
        }
        SendRequest(engine, m_Type, json::ToString(*m_Request));
    } catch (const std::exception& e) {
        VLOG(1, Kind() << " " << m_Name << " " << LoggableJson(*m_Request) << ": exception " << e.what());
        Report(engine, std::string(), &kFailed);
    }
}

void CJsonRequest::ProcessCommitResponse(CUpdateEngine* engine, uint32_t, const std::string& body) {
    Report(engine, body, nullptr);
}

void CJsonRequest::ProcessErrorResponse(CUpdateEngine* engine, const std::string& body) {
    Report(engine, std::string(), &body);
}

void CJsonRequest::NotifyDisconnected(CUpdateEngine* engine) {
    static const std::string kDisconnected = "DISCONNECTED";
    ForgetRequest();
    Report(engine, std::string(), &kDisconnected);
}

void CJsonRequest::Report(CUpdateEngine* engine, const std::string& answer, const std::string* error) {
    SetFinished();
    rapidjson::Document response;
    json::ParseObject(response, answer);
    if (m_Request->IsObject()) json::AddDefaultValues(response, *m_Request);
    if (error) {
        response.RemoveMember("error");
        json::Add(response, "error", *error);
    }
    engine->CoreClient()->NotifyServerResponse(m_Name, m_RequestId, json::ToString(response));
}

// --- CListCommandQueue ---

CListCommandQueue::CListCommandQueue() = default;

CListCommandQueue::~CListCommandQueue() = default;

void CListCommandQueue::Process(std::unique_ptr<CListCommand> command) {
    m_Commands.push_back(std::move(command));
    PostRun();
}

void CListCommandQueue::PostRun() {
    if (m_RunPosted || !m_Engine) return;
    m_RunPosted = true;
    // Runs after the calls already queued; a run posted before Clear finds its token gone.
    std::weak_ptr<int> alive = m_Alive;
    m_Engine->CallQueue().Call([this, alive] {
        if (alive.expired()) return;
        m_RunPosted = false;
        VELKO_SYNC_GUARD(m_Engine, "CListCommandQueue::RunDue", 0, false, RunDue())
    });
}

void CListCommandQueue::NotifyConnected(bool connected) {
    if (!m_Engine) return;
    if (!connected) {
        // Answers to requests sent on the old connection never come.
        std::vector<CListCommand*> waiting;
        for (auto& command : m_Commands)
            if (!command->IsFinished() && command->ResponseMsgId() != 0) waiting.push_back(command.get());
        for (CListCommand* command : waiting) command->NotifyDisconnected(m_Engine);
        Purge();
        return;
    }
    if (!m_Commands.empty()) PostRun();
}

void CListCommandQueue::Clear() {
    m_Alive = std::make_shared<int>(0);
    m_RunPosted = false;
    m_Commands.clear();
}

void CListCommandQueue::RunDue() {
    // Commands handed in while these run wait for the next pass.
    std::vector<CListCommand*> due;
    for (auto& command : m_Commands)
        if (!command->IsFinished() && command->ResponseMsgId() == 0) due.push_back(command.get());
    for (CListCommand* command : due) {
        command->Execute(m_Engine);
        if (!command->IsFinished() && command->ResponseMsgId() != 0)
            m_Engine->RegisterResponseHandler(command->ResponseMsgId(), this, &CListCommandQueue::OnResponse);
    }
    Purge();
}

void CListCommandQueue::OnResponse(uint16_t type, uint32_t msgId, const std::string& body) {
    CListCommand* found = nullptr;
    for (auto& command : m_Commands) {
        if (!command->IsFinished() && command->ResponseMsgId() == msgId) {
            found = command.get();
            break;
        }
    }
    if (!found) return;
    try {
        if (type == LIST_MSG_SRV_OK) found->ProcessCommitResponse(m_Engine, msgId, body);
        else found->ProcessErrorResponse(m_Engine, body);
    } catch (...) {
        Purge();
        throw;
    }
    Purge();
}

void CListCommandQueue::Purge() {
    m_Commands.remove_if([](const std::unique_ptr<CListCommand>& command) { return command->IsFinished(); });
}

}  // namespace velko::sync
