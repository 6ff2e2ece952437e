#pragma once
// The commands of the sync lists: a list entry's pending online command (CSyncListCommand),
// a JSON request whose answer goes to the user interface (CJsonRequest, and the browse command
// CBrowseOnlineCommand built on it), and the small queue that runs them.
//
// The queue stands where the engine's command scheduler will take these commands over: it runs
// a command after the engine calls already queued when it was handed in, keeps it while its
// request is answered (by message id, through the engine's one-shot response handlers), runs it
// again when the connection comes back, and drops everything when the engine stops (the lists
// reload their pending commands from their tables when it starts again).
//
// Engine thread only. The queue belongs to the lists manager and outlives its commands; a
// CSyncListCommand points to a list that lives as long as the manager.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/data/Json.h"
#include "common/runtime/RunLoop.h"

namespace velko::sync {

class CUpdateEngine;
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

class CListCommand {
public:
    virtual ~CListCommand() = default;
    virtual const char* Kind() const = 0;
    // Runs when due: sends the command's request (SendRequest below), finishes, or, while
    // disconnected, waits to be run again at the next connection.
    virtual void Execute(CUpdateEngine* engine) = 0;
    virtual void ProcessCommitResponse(CUpdateEngine* engine, uint32_t msgId, const std::string& body) = 0;
    virtual void ProcessErrorResponse(CUpdateEngine* engine, const std::string& body) = 0;
    // The connection went while the answer was awaited.
    virtual void NotifyDisconnected(CUpdateEngine* engine) = 0;

    uint32_t ResponseMsgId() const { return m_ResponseMsgId; }
    bool IsFinished() const { return m_Finished; }
    void ForgetRequest() { m_ResponseMsgId = 0; }

protected:
    static bool IsConnected(CUpdateEngine* engine);
    // Sends the text as a request of the type and counts it pending; the queue routes the answer
    // to this command. False when the agent could not send it (the command waits for the
    // connection).
    bool SendRequest(CUpdateEngine* engine, uint16_t type, const std::string& text);
    void SetFinished() { m_Finished = true; }

private:
    uint32_t m_ResponseMsgId = 0;
    bool m_Finished = false;
};

// A list entry's pending command: asks the list for the text to send when it is about to send,
// so a command that a newer one replaced, or whose entry went, ends without sending.
class CSyncListCommand : public CListCommand {
public:
    static constexpr const char* kKind = "SyncListCommand";
    CSyncListCommand(CSyncListFactory* list, const rapidjson::Value& command);
    const char* Kind() const override { return kKind; }
    void Execute(CUpdateEngine* engine) override;
    void ProcessCommitResponse(CUpdateEngine* engine, uint32_t msgId, const std::string& body) override;
    void ProcessErrorResponse(CUpdateEngine* engine, const std::string& body) override;
    void NotifyDisconnected(CUpdateEngine*) override { ForgetRequest(); }
    const rapidjson::Value& Command() const { return m_Command; }

private:
    CSyncListFactory* m_List;
    rapidjson::Document m_Command;
};

// A request document sent as JSON; its answer (or the error, "DISCONNECTED", "FAILED") reaches
// the user interface as NotifyServerResponse (name, request id, answer completed with the
// request's members).
class CJsonRequest : public CListCommand {
public:
    static constexpr const char* kKind = "JsonRequest";
    CJsonRequest(uint16_t type, const std::string& name, int requestId, std::unique_ptr<rapidjson::Document> request);
    const char* Kind() const override { return kKind; }
    void Execute(CUpdateEngine* engine) override;
    void ProcessCommitResponse(CUpdateEngine* engine, uint32_t msgId, const std::string& body) override;
    void ProcessErrorResponse(CUpdateEngine* engine, const std::string& body) override;
    void NotifyDisconnected(CUpdateEngine* engine) override;

private:
    void Report(CUpdateEngine* engine, const std::string& answer, const std::string* error);

    uint16_t m_Type;
    std::string m_Name;
    int m_RequestId;
    std::unique_ptr<rapidjson::Document> m_Request;
};

// An online request that no list handles, sent to the service as it came.
class CBrowseOnlineCommand : public CJsonRequest {
public:
    CBrowseOnlineCommand(int requestId, std::unique_ptr<rapidjson::Document> request)
        : CJsonRequest(LIST_MSG_CL_BROWSE_COMMAND, "browse-command", requestId, std::move(request)) {}
};

class CListCommandQueue {
public:
    CListCommandQueue();
    ~CListCommandQueue();
    CListCommandQueue(const CListCommandQueue&) = delete;
    CListCommandQueue& operator=(const CListCommandQueue&) = delete;

    void Initialize(CUpdateEngine* engine) { m_Engine = engine; }
    // Runs the command at the next pass of the engine loop.
    void Process(std::unique_ptr<CListCommand> command);
    void NotifyConnected(bool connected);
    // Drops every command; answers still on their way find none.
    void Clear();
    size_t Size() const { return m_Commands.size(); }

private:
    void PostRun();
    void OnResponse(uint16_t type, uint32_t msgId, const std::string& body);
    void RunDue();
    void Purge();

    CUpdateEngine* m_Engine = nullptr;
    bool m_RunPosted = false;
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);
    std::list<std::unique_ptr<CListCommand>> m_Commands;
};

}  // namespace velko::sync
