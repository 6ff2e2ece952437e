#pragma once
// A folder the service announces in a synced project. Process records it as a new item through
// the server update and answers at once; the command of kind "CreateFolderRequest", which the
// scheduler creates for such an item, makes the folder on disk through the project folder's
// traits and commits it. A folder that cannot be made for lack of rights is tried every 5 s; after
// more than 10 attempts the user is told once (SYNC_ERROR_CANNOT_CREATE_FOLDER), and the notice is
// withdrawn when the folder is made at last.
//
// Engine thread only.
#include <cstdint>

#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/ServerCommand.h"

namespace velko::sync {

// The item permission a request grants: 0 without "permissions"; else its level plus
// PERM_SUBSCRIBED unless "onsubpath" is exactly "Y".
EItemPermissions GetPermissions(const RequestParams& params);

class CCreateFolderRequest : public CServerCommand {
public:
    explicit CCreateFolderRequest(int64_t itemId) : CServerCommand(itemId) {}
    const char* Kind() const override;
    void Abort(CCommandContext& context) override;

    // srv_sync_create_folder: "parentId", "folder", "timestamp", "fileid", "permissions", and
    // optionally "onsubpath" and "dirtycount".
    static void Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params);
    // The database side; null on success, else the code to answer.
    static const char* UpdateDb(CUpdateEngine* engine, const RequestParams& params);

    bool ErrorReported() const { return m_ErrorReported; }

protected:
    void Handle(CCommandContext& context) override;

private:
    void CreateFolder(CCommandContext& context);
    void ReportCannotCreate(CCommandContext& context, const std::string& path, bool failed);

    bool m_ErrorReported = false;
};

CCommand* CreateCCreateFolderRequest(CCommandContext& context);

}  // namespace velko::sync
