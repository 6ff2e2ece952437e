/*
 * Ties each sync command kind to the two functions it is run by: a predicate telling whether an
 * item needs the command, and a creator that builds it from the context. CCommandFactory::Offer
 * takes the three together, so the kinds are held by the factory and nothing is kept here. No
 * command is created by this code itself; it only makes the kinds known.
 */
#include "Agent/sync/commands/CommandKinds.h"

#include "Agent/sync/commands/ConflictResolveCommand.h"
#include "Agent/sync/commands/CopyFileRequest.h"
#include "Agent/sync/commands/CreateFolderCommand.h"
#include "Agent/sync/commands/CreateFolderRequest.h"
#include "Agent/sync/commands/DeleteFileRequest.h"
#include "Agent/sync/commands/DeleteFolderRequest.h"
#include "Agent/sync/commands/DeleteItemCommand.h"
#include "Agent/sync/commands/DownloadFileRequest.h"
#include "Agent/sync/commands/ItemInfoCommands.h"
#include "Agent/sync/commands/LockFileRequest.h"
#include "Agent/sync/commands/RecoveryCheckCommand.h"
#include "Agent/sync/commands/RenameItemNotification.h"
#include "Agent/sync/commands/RenameItemRequest.h"
#include "Agent/sync/commands/UnsubscribeCommand.h"
#include "Agent/sync/commands/UploadFileCommand.h"
#include "Agent/sync/commands/VfsCopyFileRequest.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/update/LocalPredicates.h"
#include "Agent/sync/update/ServerUpdate.h"

namespace velko::sync {

// Name, predicate and creator of a line have to belong to the same kind. All the lines go through
// the same Offer, so the compiler may not notice a creator paired with another kind's predicate,
// and the wrong command would then be started for an item.
void OfferCommandKinds() {
    CCommandFactory::Offer(CREATE_FOLDER_COMMAND, IsFolderCreateUpdate, CreateCCreateFolderCommand);
    CCommandFactory::Offer(DELETE_ITEM_COMMAND, IsItemDeleteUpdate, CreateCDeleteItemCommand);
    CCommandFactory::Offer(REQUEST_MISSING_ITEM, IsItemMissingUpdate, CreateCRequestMissingItemCommand);
    CCommandFactory::Offer(REQUEST_FILE_INFO, IsFileInfoNeeded, CreateCRequestFileInfoCommand);
    CCommandFactory::Offer(CONFLICT_RESOLVE_COMMAND, IsConflictUpdate, CreateCConflictResolveCommand);
    CCommandFactory::Offer(MAP_LOCAL_NAME, IsMapLocalNameUpdate, CreateCMapLocalNameCommand);
    CCommandFactory::Offer(RENAME_ITEM_NOTIFICATION, IsItemRenameUpdate, CreateCRenameItemNotification);
    CCommandFactory::Offer(LOCK_FILE_REQUEST, IsLockRequest, CreateCLockFileRequest);
    // The service's changes waiting on an item, carried out on disk.
    CCommandFactory::Offer(RENAME_ITEM_REQUEST, IsItemRenameRequest, CreateCRenameItemRequest);
    CCommandFactory::Offer(DELETE_FOLDER_REQUEST, IsFolderDeleteRequest, CreateCDeleteFolderRequest);
    CCommandFactory::Offer(DELETE_FILE_REQUEST, IsFileDeleteRequest, CreateCDeleteFileRequest);
    // A different kind from CREATE_FOLDER_COMMAND above, in spite of the similar name: each has
    // its own predicate and creator, and they must not be merged or swapped.
    CCommandFactory::Offer(CREATE_FOLDER_REQUEST, IsFolderCreateRequest, CreateCCreateFolderRequest);
    // Copying is split into two kinds, this one and VFS_COPY_FILE_REQUEST, each chosen by its own
    // predicate.
    CCommandFactory::Offer(COPY_FILE_REQUEST, IsRegularFileCopyRequest, CreateCCopyFileRequest);
    CCommandFactory::Offer(VFS_COPY_FILE_REQUEST, IsVfsFileCopyRequest, CreateCVfsCopyFileRequest);
    CCommandFactory::Offer(UPLOAD_FILE_COMMAND, IsFileUploadUpdate, CreateCUploadFileCommand);
    CCommandFactory::Offer(DOWNLOAD_FILE_REQUEST, IsFileDownloadRequest, CreateCDownloadFileRequest);
    CCommandFactory::Offer(UNSUBSCRIBE_COMMAND, IsUnsubscribeUpdate, CreateCUnsubscribeCommand);
    CCommandFactory::Offer(RECOVERY_CHECK_COMMAND, IsRecoveryCheckNeeded, CreateCRecoveryCheckCommand);
}

}  // namespace velko::sync
