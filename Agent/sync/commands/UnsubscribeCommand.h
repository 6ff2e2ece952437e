#pragma once
// Ends this computer's subscription to a project, or to a folder of one: for a project whose top
// folder vanished locally (AgentObsolete) or a folder the user unsubscribed (PendingDelete with
// send-unsubscribe, set by the unsubscription's marking). The scheduler creates the command
// (kind "UnsubscribeCommand") through IsUnsubscribeUpdate. It sends "cl_sync_delete_project"
// (165) with "projectid" and "project" (the project's server name, else its local name), plus
// "folderid" for a folder inside a project; then removes the item locally (PerformCommit). An
// item the service never knew is removed at once without a request. Error answers the general
// handling leaves complete the unsubscription locally as well: the local items go, the service
// keeps its data.
//
// Engine thread only, like every command.
#include <cstdint>
#include <string>

#include "Agent/sync/engine/AgentItemCommand.h"

namespace velko::sync {

class CUnsubscribeCommand : public CAgentItemCommand {
public:
    static constexpr uint16_t kDeleteProjectType = 165;

    explicit CUnsubscribeCommand(int64_t itemId) : CAgentItemCommand(itemId) {}
    const char* Kind() const override;
    // While the request is out for an item that is InSync again, the item's content is sent to
    // the service again afterwards; then the base abort.
    void Abort(CCommandContext& context) override;

protected:
    void SendCommand(CCommandContext& context) override;
    void HandleCommit(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void HandleError(CCommandContext& context, const char* code, const std::string& body) override;

private:
    // The local end of the unsubscription.
    void PerformCommit(CCommandContext& context);
};

CCommand* CreateCUnsubscribeCommand(CCommandContext& context);

}  // namespace velko::sync
