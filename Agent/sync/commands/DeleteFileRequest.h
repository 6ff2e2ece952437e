#pragma once
// A file the service says was deleted. Process applies the delete to the item through the server
// update, which keeps a local file that is no longer the version the service deleted, and answers
// at once. The command of kind "DeleteFileRequest" then removes the file from disk (a file of a
// regular root goes to the project folder's trash). The agent's user side may ask to confirm the
// delete first: until it does, the item forgets its server file id and the command looks again
// every 300 s; the confirmation arrives as CommitUpdate.
//
// Engine thread only.
#include <cstdint>

#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/engine/ServerCommand.h"

namespace velko::sync {

class CDeleteFileRequest : public CServerCommand {
public:
    explicit CDeleteFileRequest(int64_t itemId) : CServerCommand(itemId) {}
    const char* Kind() const override;
    void CommitUpdate(CCommandContext& context) override;

    // srv_sync_delete_file: "fileid", "lut", "exp_timestamp", "exp_size"; optionally "exp_md5"
    // and "deletedby".
    static void Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params);

    bool CommitGranted() const { return m_CommitGranted; }

protected:
    void Handle(CCommandContext& context) override;

private:
    void DeleteFile(CCommandContext& context);

    bool m_CommitGranted = false;
};

CCommand* CreateCDeleteFileRequest(CCommandContext& context);

}  // namespace velko::sync
