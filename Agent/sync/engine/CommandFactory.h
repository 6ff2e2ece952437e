#pragma once
// The registry of the command kinds that the scheduler creates by itself: per kind an index, a
// predicate (does the context's item need a command of this kind now?) and a creator (a new
// command of the kind for the context's item). A kind is its name constant, compared by
// address; the index fixes the order in which missing commands are created for an item.
//
// Registration happens on the thread that constructs the engine, before any engine thread
// processes items (the scheduler's constructor registers the kinds below); afterwards the
// registry is only read. Registering a known kind again replaces only its predicate and
// creator, so constructing a second scheduler keeps the indices.
#include <cstdint>
#include <map>

namespace velko::sync {

class CCommand;
class CCommandContext;

class CCommandFactory {
public:
    using Predicate = bool (*)(CCommandContext& context);
    using Creator = CCommand* (*)(CCommandContext& context);

    struct SEntry {
        int32_t m_Index = -1;
        Predicate m_Predicate = nullptr;
        Creator m_Creator = nullptr;
    };

    static constexpr int32_t kMaxCommands = 30;

    // Returns the kind's index; -1 when the registry is full (the kind is not registered).
    static int32_t Register(const char* kind, Predicate predicate, Creator creator);
    // The commands and predicates live above the engine: their libraries offer them here, and
    // the scheduler's registration of the kind takes what was offered (a kind nobody offered
    // answers "not needed" and creates nothing). A null predicate or creator keeps the one
    // offered before; an offer for a kind already registered is registered at once, so the
    // order of the two never matters.
    static void Offer(const char* kind, Predicate predicate, Creator creator);
    // Registers the kind with what was offered for it.
    static int32_t RegisterOffered(const char* kind);
    // Null when the kind is not registered.
    static const SEntry* Find(const char* kind);
    static int32_t Count();
    static const SEntry& At(int32_t index);
    // The kind name registered at that index.
    static const char* KindAt(int32_t index);

private:
    // Made on first use and never destroyed.
    static std::map<const char*, SEntry>& CommandMap();
    static SEntry s_Commands[kMaxCommands];
    static const char* s_Kinds[kMaxCommands];
    static int32_t s_CommandCount;
    static std::map<const char*, SEntry>& Offers();
};

// The kind names the scheduler registers, in registration (index) order. Commands of these
// kinds return the very constant from Kind().
inline constexpr char RENAME_ITEM_REQUEST[] = "RequestRenameRequest";
inline constexpr char DELETE_FOLDER_REQUEST[] = "DeleteFolderRequest";
inline constexpr char DELETE_FILE_REQUEST[] = "DeleteFileRequest";
inline constexpr char LOCK_FILE_REQUEST[] = "LockFileRequest";
inline constexpr char CREATE_FOLDER_REQUEST[] = "CreateFolderRequest";
inline constexpr char UPLOAD_FILE_COMMAND[] = "UploadFileCommand";
inline constexpr char CREATE_FOLDER_COMMAND[] = "CreateFolderCommand";
inline constexpr char UNSUBSCRIBE_COMMAND[] = "UnsubscribeCommand";
inline constexpr char DELETE_ITEM_COMMAND[] = "DeleteItemCommand";
inline constexpr char REQUEST_MISSING_ITEM[] = "RequestMissingItem";
inline constexpr char RECOVERY_CHECK_COMMAND[] = "RecoveryCheckCommand";
inline constexpr char RENAME_ITEM_NOTIFICATION[] = "RenameItemNotification";
inline constexpr char REQUEST_FILE_INFO[] = "RequestFileInfo";
inline constexpr char DOWNLOAD_FILE_REQUEST[] = "DownloadFile";
inline constexpr char CONFLICT_RESOLVE_COMMAND[] = "ConflictResolveCommand";
inline constexpr char COPY_FILE_REQUEST[] = "CopyFileRequest";
inline constexpr char VFS_COPY_FILE_REQUEST[] = "VfsCopyFileRequest";
inline constexpr char MAP_LOCAL_NAME[] = "MapLocalName";

// One registration per kind, with what was offered for it (Offer). Until the commands and the
// change processing offer theirs, a kind's predicate answers false and no creator is ever called
// (a creator answering null creates nothing).
void RegisterCRenameItemRequest();
void RegisterCDeleteFolderRequest();
void RegisterCDeleteFileRequest();
void RegisterCLockFileRequest();
void RegisterCCreateFolderRequest();
void RegisterCUploadFileCommand();
void RegisterCCreateFolderCommand();
void RegisterCUnsubscribeCommand();
void RegisterCDeleteItemCommand();
void RegisterCRequestMissingItemCommand();
void RegisterCRecoveryCheckCommand();
void RegisterCRenameItemNotification();
void RegisterCRequestFileInfoCommand();
void RegisterCDownloadFileRequest();
void RegisterCConflictResolveCommand();
void RegisterCCopyFileRequest();
void RegisterCVfsCopyFileRequest();
void RegisterCMapLocalNameCommand();

}  // namespace velko::sync
