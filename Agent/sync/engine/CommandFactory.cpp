#include "Agent/sync/engine/CommandFactory.h"

#include "common/base/Logger.h"

namespace velko::sync {

std::map<const char*, CCommandFactory::SEntry> CCommandFactory::s_CommandMap;
CCommandFactory::SEntry CCommandFactory::s_Commands[kMaxCommands];
const char* CCommandFactory::s_Kinds[kMaxCommands];
int32_t CCommandFactory::s_CommandCount = 0;

int32_t CCommandFactory::Register(const char* kind, Predicate predicate, Creator creator) {
    auto found = s_CommandMap.find(kind);
    if (found != s_CommandMap.end()) {
        SEntry& entry = found->second;
        entry.m_Predicate = predicate;
        entry.m_Creator = creator;
        s_Commands[entry.m_Index] = entry;
        VLOG(4, "Update command registration: index=" << entry.m_Index << " kind=" << kind);
        return entry.m_Index;
    }
    if (s_CommandCount >= kMaxCommands) {
        VLOG(1, "Register command: no room for kind=" << kind);
        return -1;
    }
    SEntry entry{s_CommandCount, predicate, creator};
    s_Commands[s_CommandCount] = entry;
    s_Kinds[s_CommandCount] = kind;
    s_CommandMap[kind] = entry;
    ++s_CommandCount;
    VLOG(4, "Register command: index=" << entry.m_Index << " kind=" << kind);
    return entry.m_Index;
}

const CCommandFactory::SEntry* CCommandFactory::Find(const char* kind) {
    auto found = s_CommandMap.find(kind);
    return found == s_CommandMap.end() ? nullptr : &found->second;
}

int32_t CCommandFactory::Count() { return s_CommandCount; }

const CCommandFactory::SEntry& CCommandFactory::At(int32_t index) { return s_Commands[index]; }

const char* CCommandFactory::KindAt(int32_t index) { return s_Kinds[index]; }

namespace {
bool NotYet(CCommandContext&) { return false; }
CCommand* NoCommand(CCommandContext&) { return nullptr; }
}  // namespace

void RegisterCRenameItemRequest() { CCommandFactory::Register(RENAME_ITEM_REQUEST, NotYet, NoCommand); }
void RegisterCDeleteFolderRequest() { CCommandFactory::Register(DELETE_FOLDER_REQUEST, NotYet, NoCommand); }
void RegisterCDeleteFileRequest() { CCommandFactory::Register(DELETE_FILE_REQUEST, NotYet, NoCommand); }
void RegisterCLockFileRequest() { CCommandFactory::Register(LOCK_FILE_REQUEST, NotYet, NoCommand); }
void RegisterCCreateFolderRequest() { CCommandFactory::Register(CREATE_FOLDER_REQUEST, NotYet, NoCommand); }
void RegisterCUploadFileCommand() { CCommandFactory::Register(UPLOAD_FILE_COMMAND, NotYet, NoCommand); }
void RegisterCCreateFolderCommand() { CCommandFactory::Register(CREATE_FOLDER_COMMAND, NotYet, NoCommand); }
void RegisterCUnsubscribeCommand() { CCommandFactory::Register(UNSUBSCRIBE_COMMAND, NotYet, NoCommand); }
void RegisterCDeleteItemCommand() { CCommandFactory::Register(DELETE_ITEM_COMMAND, NotYet, NoCommand); }
void RegisterCRequestMissingItemCommand() { CCommandFactory::Register(REQUEST_MISSING_ITEM, NotYet, NoCommand); }
void RegisterCRecoveryCheckCommand() { CCommandFactory::Register(RECOVERY_CHECK_COMMAND, NotYet, NoCommand); }
void RegisterCRenameItemNotification() { CCommandFactory::Register(RENAME_ITEM_NOTIFICATION, NotYet, NoCommand); }
void RegisterCRequestFileInfoCommand() { CCommandFactory::Register(REQUEST_FILE_INFO, NotYet, NoCommand); }
void RegisterCDownloadFileRequest() { CCommandFactory::Register(DOWNLOAD_FILE_REQUEST, NotYet, NoCommand); }
void RegisterCConflictResolveCommand() { CCommandFactory::Register(CONFLICT_RESOLVE_COMMAND, NotYet, NoCommand); }
void RegisterCCopyFileRequest() { CCommandFactory::Register(COPY_FILE_REQUEST, NotYet, NoCommand); }
void RegisterCVfsCopyFileRequest() { CCommandFactory::Register(VFS_COPY_FILE_REQUEST, NotYet, NoCommand); }
void RegisterCMapLocalNameCommand() { CCommandFactory::Register(MAP_LOCAL_NAME, NotYet, NoCommand); }

}  // namespace velko::sync
