#pragma once
// The base of the agent commands about one existing sync item (upload, create folder, delete,
// rename, ...): the item must still be there and enabled when the command runs; an answer counts
// as an attempt when it is an error (the retry count grows) and clears the count when it is a
// commit. The subclass settles the answer in HandleCommit / HandleError and passes the error
// codes it does not know to ProcessGeneralErrorResponse.
//
// Engine thread only.
#include <cstdint>
#include <string>

#include "Agent/sync/engine/AgentCommand.h"

namespace velko::sync {

class CAgentItemCommand : public CAgentCommand {
public:
    explicit CAgentItemCommand(int64_t itemId) : CAgentCommand(itemId) {}

    // Aborts when the item is gone or disabled; otherwise sends unless an answer is awaited, a
    // postponement holds or another command of the item waits for its answer.
    void Execute(CCommandContext& context) override;
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;

protected:
    // Only called while the item exists.
    virtual void HandleCommit(uint32_t msgId, CCommandContext& context, const std::string& body) = 0;
    // code: the result code constant of the answer (compared by address).
    virtual void HandleError(CCommandContext& context, const char* code, const std::string& body) = 0;

    // True (and the command put back) while another item of the folder must go first.
    bool ShouldPostpone(CCommandContext& context);
    // False (and the command finished) when the item's parent is not valid on the service.
    bool CheckParentValid(CCommandContext& context);
};

}  // namespace velko::sync
