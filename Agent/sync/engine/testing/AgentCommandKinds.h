#pragma once
// A test kind of agent item command, handed to the scheduler directly: it asks the service for
// its item's file information and keeps, per item, what became of its answers, so a test reads
// the outcome even after the scheduler destroyed the command. Every operation runs on the engine
// thread; tests read through the engine's call queue.
#include <map>
#include <string>
#include <vector>

#include "Agent/sync/engine/AgentItemCommand.h"
#include "Agent/sync/engine/UpdateEngine.h"

namespace velko::sync::testing {

// What the test commands did, by item id; engine thread only.
inline std::map<long long, std::vector<std::string>>& ItemCommandJournal() {
    static std::map<long long, std::vector<std::string>> journal;
    return journal;
}

class CTestItemCommand : public CAgentItemCommand {
public:
    static constexpr char KIND[] = "TestItemCommand";
    static constexpr uint16_t kType = 189;
    static constexpr char kName[] = "cl_sync_req_file_info";

    explicit CTestItemCommand(long long itemId, std::map<std::string, std::string> params = {})
        : CAgentItemCommand(itemId), m_Params(std::move(params)) {}
    const char* Kind() const override { return KIND; }

    // The state tests compare.
    bool UnknownErrorCode() const { return m_UnknownErrorCode; }

    uint16_t m_Type = kType;
    const char* m_Name = kName;

protected:
    void SendCommand(CCommandContext& context) override {
        if (!CanSendRequest(context)) return;
        std::map<std::string, std::string> params = m_Params;
        params["fileid"] = std::to_string(m_ItemId);
        if (SendRequest(context, m_Type, m_Name, params)) Note("send");
    }
    void HandleCommit(uint32_t, CCommandContext& context, const std::string& body) override {
        Note("commit " + body);
        Finish(context);
    }
    // Codes the general handling leaves to the command park it until a test looks.
    void HandleError(CCommandContext& context, const char* code, const std::string&) override {
        if (ProcessGeneralErrorResponse(context, code)) return;
        Note(std::string("left ") + code);
        Scheduler(context).SetInfiniteDelay(this);
    }

private:
    void Note(const std::string& what) { ItemCommandJournal()[m_ItemId].push_back(what); }

    std::map<std::string, std::string> m_Params;
};

}  // namespace velko::sync::testing
