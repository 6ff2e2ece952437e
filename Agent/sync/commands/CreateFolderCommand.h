#pragma once
// Creates on the service a folder that so far exists only locally. The scheduler creates the
// command (kind "CreateFolderCommand") for a folder item waiting to be created there. A folder
// inside a project goes as "cl_sync_create_folder" (161); a folder without a parent is the top
// folder of a new project and goes as "cl_sync_create_project" (164). The answer gives the item
// its server id, and the folder's children, which waited for it, are processed again.
//
// A project whose name the service has taken ("EXISTS") is first looked for in the service's
// project list: one of that name that this computer holds, that this user owns and that no local
// folder stands for was made for this folder by a request whose answer the agent never committed
// (it stopped in between), and it is taken over as a merge. Otherwise it is asked for again under
// a generated name ("<name> 1", "<name> 2" ... then random numbers), skipping the names of local projects;
// the counter lives on in the command. A project the service refuses ("REJECTED") is reported
// and given up. "OUT_OF_PROJECTS" waits half an hour.
//
// A folder inside a project whose name the service has taken under its parent is looked for in
// the project's listing (191, "cl_sync_req_database_status"): a folder of that name right below
// that parent that no local item stands for is the one a request made before the agent stopped
// (its answer never committed), and it is taken over as a merge, so that the files inside check
// what the service holds before they are sent. Otherwise, as for any item whose name is taken,
// the request waits a quarter of an hour.
//
// Engine thread only, like every command.
#include <cstdint>
#include <string>

#include "Agent/sync/commands/ProjectNameGenerator.h"
#include "Agent/sync/engine/AgentItemCommand.h"

namespace velko::sync {

class CCreateFolderCommand : public CAgentItemCommand {
public:
    static constexpr uint16_t kCreateFolderType = 161;
    static constexpr uint16_t kCreateProjectType = 164;
    // NOT_FOUND is tried again this often, until the retry count passes kNotFoundRetries.
    static constexpr double NOT_FOUND_DELAY = 60;
    static constexpr int32_t kNotFoundRetries = 14;

    explicit CCreateFolderCommand(int64_t itemId) : CAgentItemCommand(itemId) {}
    const char* Kind() const override;
    // The base abort; then, when the folder exists on the service, its children run.
    void Abort(CCommandContext& context) override;

    // The state tests compare.
    const std::string& NameSent() const { return m_NameSent; }
    int32_t NameAttempt() const { return m_NameGenerator.Counter(); }

    // The name a project goes to the service under: the local name while a local rename is
    // pending, else the server name (either falling back to the other when unset).
    static const std::string& CurrentName(const CSyncItem& item);

protected:
    void SendCommand(CCommandContext& context) override;
    void HandleCommit(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void HandleError(CCommandContext& context, const char* code, const std::string& body) override;

    void SendCreateFolderCommand(CCommandContext& context);
    void SendCreateProjectCommand(CCommandContext& context, bool generateName);
    // The answer to the project list: true when a project of the name sent was taken over.
    bool TakeOverOwnProject(CCommandContext& context, const std::string& body);
    // The answer to the project's listing: true when a folder of the name sent below the parent
    // it was sent to was taken over.
    bool TakeOverListedFolder(CCommandContext& context, const std::string& body);
    // A name the service holds and that was not taken over: the general handling of "EXISTS".
    void WaitNameTaken(CCommandContext& context);

private:
    // The item's local name when the request went out; the name committed with the answer.
    std::string m_NameSent;
    // The project name of the last "cl_sync_create_project".
    std::string m_ProjectNameSent;
    // The project list was asked for after "EXISTS" for the name not generated.
    bool m_CheckingOwnProject = false;
    // The project and parent ids of the last "cl_sync_create_folder".
    std::string m_ProjectIdSent;
    std::string m_ParentIdSent;
    // The project's listing was asked for after "EXISTS" for a folder inside the project.
    bool m_CheckingListedFolder = false;
    CProjectNameGenerator m_NameGenerator;
};

// The kind's creator: a new command for the context's item.
CCommand* CreateCCreateFolderCommand(CCommandContext& context);

}  // namespace velko::sync
