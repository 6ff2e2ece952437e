#pragma once
// A folder or a whole project the service says was deleted. Process hands the folder item to the
// server update's delete, which marks the folder and its content in steps run by a slow-update
// command; that command acknowledges the request when the last step is done. The command of kind
// "DeleteFolderRequest", which the scheduler creates for a folder pending delete, then removes
// the folder from disk, or, for a project being unsubscribed, the whole local copy.
//
// A folder that still holds locally changed files is kept: the user is told once
// (DELETE_MODIFIED_DENIED) and the command looks again every 900 s. Files the agent never synced
// in a folder it removes go to the freedesktop Trash (the regular traits do it). A non-empty
// folder without local changes is tried every 10 s and rescanned every tenth attempt; after 50
// attempts only every 900 s.
//
// Engine thread only.
#include <cstdint>

#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/engine/ServerCommand.h"

namespace velko::sync {

class CDeleteFolderRequest : public CServerCommand {
public:
    explicit CDeleteFolderRequest(int64_t itemId) : CServerCommand(itemId) {}
    const char* Kind() const override;

    // srv_sync_delete_folder: "fileid".
    static void Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params);
    // The item step; item null: nothing to delete. msgId 0: nothing to answer.
    static void Process(CUpdateEngine* engine, uint32_t msgId, CSyncItem* item);

    bool DenialReported() const { return m_DenialReported; }

protected:
    void Handle(CCommandContext& context) override;

private:
    void UnsubscribeProject(CCommandContext& context);
    void DeleteFolder(CCommandContext& context);
    void ProcessNotEmpty(CCommandContext& context, const std::string& path);

    bool m_DenialReported = false;
};

class CDeleteProjectRequest {
public:
    // srv_sync_delete_project: "projectid" (the server file id of the project's top folder).
    static void Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params);
    // The same deletion without a request to answer (the recovery and rebuild commands).
    static void Process(CUpdateEngine* engine, const std::string& projectId);
};

CCommand* CreateCDeleteFolderRequest(CCommandContext& context);

}  // namespace velko::sync
