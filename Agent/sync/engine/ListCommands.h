#pragma once
// The commands of the sync lists, run by the engine's scheduler: a list entry's pending online
// command (CSyncListCommand), a JSON request whose answer goes to the user interface
// (CJsonRequest, and the browse command CBrowseOnlineCommand built on it).
//
// Both are item-less agent commands: handed to the scheduler with item id 0 (it gives them a
// negative id), sent when they run, and settled by the answer the scheduler finds for their
// message id.
//
// Engine thread only. A CSyncListCommand points to a list that lives as long as the lists
// manager, which outlives the scheduler's commands.
#include <cstdint>
#include <memory>
#include <string>

#include "Agent/sync/engine/AgentCommand.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "common/data/Json.h"

namespace velko::sync {

class CSyncListFactory;

// The message types these commands speak.
enum EListMessageType : uint16_t {
    LIST_MSG_SRV_OK = 5,
    LIST_MSG_SRV_ERROR = 7,
    LIST_MSG_CL_REQ_LISTS = 210,
    LIST_MSG_SRV_LISTDATA = 211,
    LIST_MSG_CL_BROWSE_COMMAND = 213,
    LIST_MSG_SRV_NOTIFY_DATALIST_CHANGED = 218,
};

// A list entry's pending command: asks the list for the text to send when it is about to send,
// so a command that a newer one replaced, or whose entry went, ends without sending. Sent again
// on the next connection when the connection went while its answer was awaited.
class CSyncListCommand : public CAgentCommand {
public:
    static constexpr char SYNC_LIST_COMMAND[] = "SyncListCommand";
    CSyncListCommand(CSyncListFactory* list, const rapidjson::Value& command);
    const char* Kind() const override { return SYNC_LIST_COMMAND; }
    void Execute(CCommandContext& context) override;
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;
    // Due now; a postponement is not lifted.
    void NotifyConnected(CCommandContext& context) override;
    const rapidjson::Value& Command() const { return m_Command; }

protected:
    void SendCommand(CCommandContext& context) override;

private:
    CSyncListFactory* m_List;
    rapidjson::Document m_Command;
};

// A request document sent as JSON; its answer (or the error, "DISCONNECTED", "FAILED") reaches
// the user interface as NotifyServerResponse (name, request id, answer completed with the
// request's members). It runs ahead of every command that merely became due, is sent once and
// does not wait for the limit of unanswered requests.
//
// The program waits for exactly one answer: an answer not come within RESPONSE_TIMEOUT, and a
// request the scheduler drops unanswered (the engine stopped or restarted), are answered with
// the error "TIMEOUT". The core client must outlive the command (it outlives the engine).
class CJsonRequest : public CAgentCommand {
public:
    static constexpr char JSON_REQUEST[] = "JsonRequest";
    static constexpr char TIMEOUT_ERROR[] = "TIMEOUT";
    CJsonRequest(uint16_t type, const std::string& name, int requestId, std::unique_ptr<rapidjson::Document> request);
    ~CJsonRequest() override;
    const char* Kind() const override { return JSON_REQUEST; }
    void RequestProcessing(CCommandContext& context) override;
    void Execute(CCommandContext& context) override;
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;
    void NotifyDisconnected(CCommandContext& context) override;

    // Answers the user interface with the error and finishes.
    void FinishWithError(CCommandContext& context, const std::string& error);

protected:
    void SendCommand(CCommandContext& context) override;

    // Finishes and answers the program with the text as it is.
    void ReportRaw(CCommandContext& context, const std::string& text);
    int RequestId() const { return m_RequestId; }
    const rapidjson::Document& Request() const { return *m_Request; }

private:
    void Report(CCommandContext& context, const std::string& answer, const std::string* error);
    void Answer(const std::string& answer, const std::string* error);
    void Notify(const std::string& text);

    uint16_t m_Type;
    std::string m_Name;
    int m_RequestId;
    std::unique_ptr<rapidjson::Document> m_Request;
    CTwoWaySyncCoreClient* m_Client = nullptr;  // known once the scheduler has the command
    bool m_Answered = false;
};

// An online request that no list handles, sent to the service as it came.
class CBrowseOnlineCommand : public CJsonRequest {
public:
    CBrowseOnlineCommand(int requestId, std::unique_ptr<rapidjson::Document> request)
        : CJsonRequest(LIST_MSG_CL_BROWSE_COMMAND, "browse-command", requestId, std::move(request)) {}
};

}  // namespace velko::sync
