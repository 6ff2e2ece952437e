#pragma once
// Asks the service to reset this agent's sync state ("cl_sync_req_reset", 177) while the sync
// property "reset" is set, and clears the mark ("reset" and "recovery" 0) once the service
// accepts. The scheduler creates it at its load when "reset" is not 0, under the fixed id
// RESET_UPDATE_COMMAND_ID, as unique.
//
// Error replies never end it: it asks again every 5 s until the service accepts. An exception
// retries after 5 s as long as fewer than MAX_ERROR_REPLIES error replies were counted. A reply
// that never comes ends it at the answer deadline; "reset" then stays set until the next load.
//
// Engine thread only, like every command.
#include <cstdint>
#include <string>

#include "Agent/sync/engine/AgentCommand.h"

namespace velko::sync {

class CResetUpdateCommand : public CAgentCommand {
public:
    static constexpr int64_t RESET_UPDATE_COMMAND_ID = -100;
    static constexpr uint16_t kRequestType = 177;
    static constexpr char KIND[] = "ResetCommand";
    static constexpr double RETRY_DELAY = 5;
    static constexpr int32_t MAX_ERROR_REPLIES = 6;

    CResetUpdateCommand() : CAgentCommand(RESET_UPDATE_COMMAND_ID) {}

    const char* Kind() const override { return KIND; }
    void Execute(CCommandContext& context) override;
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;

protected:
    void SendCommand(CCommandContext& context) override;
};

}  // namespace velko::sync
