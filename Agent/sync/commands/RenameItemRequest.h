#pragma once
// A file or folder the service renamed. Process records the new server name through the server
// update (the item is flagged req-rename) and answers at once; the command of kind
// "RequestRenameRequest", which the scheduler creates for such an item, renames the local copy
// through the project folder's traits and commits the rename. An item blocked by a conflict waits
// 300 s at a time, six times at most; a rename that keeps failing rescans the parent folder every
// tenth attempt.
//
// Engine thread only.
#include <cstdint>

#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/engine/ServerCommand.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

class CRenameItemRequest : public CServerCommand {
public:
    explicit CRenameItemRequest(int64_t itemId) : CServerCommand(itemId) {}
    const char* Kind() const override;

    // srv_sync_rename_file (expecting a file) and srv_sync_rename_folder (a folder): "fileid" and
    // "newname".
    static void Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params, ESyncItemType expected);

protected:
    void Handle(CCommandContext& context) override;

private:
    void RenameItem(CCommandContext& context);
};

CCommand* CreateCRenameItemRequest(CCommandContext& context);

}  // namespace velko::sync
