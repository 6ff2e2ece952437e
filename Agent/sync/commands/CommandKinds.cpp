#include "Agent/sync/commands/CommandKinds.h"

#include "Agent/sync/commands/ConflictResolveCommand.h"
#include "Agent/sync/commands/DownloadFileRequest.h"
#include "Agent/sync/commands/LockFileRequest.h"
#include "Agent/sync/commands/RenameItemNotification.h"
#include "Agent/sync/commands/UploadFileCommand.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/update/LocalPredicates.h"
#include "Agent/sync/update/ServerUpdate.h"

namespace velko::sync {

void OfferCommandKinds() {
    // Its predicate (IsConflictUpdate) comes with the local scheduling predicates.
    CCommandFactory::Offer(CONFLICT_RESOLVE_COMMAND, nullptr, CreateCConflictResolveCommand);
    CCommandFactory::Offer(RENAME_ITEM_NOTIFICATION, IsItemRenameUpdate, CreateCRenameItemNotification);
    CCommandFactory::Offer(LOCK_FILE_REQUEST, IsLockRequest, CreateCLockFileRequest);
    CCommandFactory::Offer(UPLOAD_FILE_COMMAND, IsFileUploadUpdate, CreateCUploadFileCommand);
    CCommandFactory::Offer(DOWNLOAD_FILE_REQUEST, IsFileDownloadRequest, CreateCDownloadFileRequest);
}

}  // namespace velko::sync
