/*
 * Keeps the table of command kinds, each with a predicate and a creator, reachable by kind or by
 * index. A kind is filled from two sides, in either order: Offer records its functions, and the
 * RegisterC functions enter it in the table with whatever has been offered so far. An offer for a
 * kind already in the table is passed on at once. Kinds are compared by the address of their name,
 * so an equal text at another address counts as a different kind.
 */
#include "Agent/sync/engine/CommandFactory.h"

#include "common/base/Logger.h"

namespace velko::sync {

// Built on first use and never destroyed, so a registration made during static initialisation
// finds the map constructed.
std::map<const char*, CCommandFactory::SEntry>& CCommandFactory::CommandMap() {
    static auto* const map = new std::map<const char*, SEntry>();
    return *map;
}
CCommandFactory::SEntry CCommandFactory::s_Commands[kMaxCommands];
const char* CCommandFactory::s_Kinds[kMaxCommands];
int32_t CCommandFactory::s_CommandCount = 0;
std::map<const char*, CCommandFactory::SEntry>& CCommandFactory::Offers() {
    static auto* const offers = new std::map<const char*, SEntry>();
    return *offers;
}

int32_t CCommandFactory::Register(const char* kind, Predicate predicate, Creator creator) {
    // Each entry is stored twice, in the map for Find and in the array for At, so a change must
    // reach both. Registering again swaps the functions but keeps the index: a kind at 2 stays at
    // 2.
    auto found = CommandMap().find(kind);
    if (found != CommandMap().end()) {
        SEntry& entry = found->second;
        entry.m_Predicate = predicate;
        entry.m_Creator = creator;
        s_Commands[entry.m_Index] = entry;
        VLOG(4, "Update command registration: index=" << entry.m_Index << " kind=" << kind);
        return entry.m_Index;
    }
    // A full table leaves the kind out of both the map and the arrays, so Find keeps returning
    // null for it.
    if (s_CommandCount >= kMaxCommands) {
        VLOG(1, "Register command: no room for kind=" << kind);
        return -1;
    }
    // The count before the increment is the new index: the first kind gets 0, the next 1.
    SEntry entry{s_CommandCount, predicate, creator};
    s_Commands[s_CommandCount] = entry;
    s_Kinds[s_CommandCount] = kind;
    CommandMap()[kind] = entry;
    ++s_CommandCount;
    VLOG(4, "Register command: index=" << entry.m_Index << " kind=" << kind);
    return entry.m_Index;
}

const CCommandFactory::SEntry* CCommandFactory::Find(const char* kind) {
    auto found = CommandMap().find(kind);
    return found == CommandMap().end() ? nullptr : &found->second;
}

int32_t CCommandFactory::Count() { return s_CommandCount; }

// The index is not checked: it must lie between 0 and Count() - 1.
const CCommandFactory::SEntry& CCommandFactory::At(int32_t index) { return s_Commands[index]; }

const char* CCommandFactory::KindAt(int32_t index) { return s_Kinds[index]; }

namespace {
// Placeholders that keep a kind callable before its functions are offered: the predicate declines
// and the creator yields null.
bool NotYet(CCommandContext&) { return false; }
CCommand* NoCommand(CCommandContext&) { return nullptr; }
}  // namespace

void CCommandFactory::Offer(const char* kind, Predicate predicate, Creator creator) {
    SEntry& offer = Offers()[kind];
    // A null argument keeps what was offered earlier, so the predicate and the creator can come in
    // separate calls.
    if (predicate) offer.m_Predicate = predicate;
    if (creator) offer.m_Creator = creator;
    if (Find(kind)) RegisterOffered(kind);
}

// A kind offered with only a predicate is registered with that predicate and NoCommand. Returns
// the index, or -1 when the table is full.
int32_t CCommandFactory::RegisterOffered(const char* kind) {
    auto offer = Offers().find(kind);
    Predicate predicate = NotYet;
    Creator creator = NoCommand;
    if (offer != Offers().end()) {
        if (offer->second.m_Predicate) predicate = offer->second.m_Predicate;
        if (offer->second.m_Creator) creator = offer->second.m_Creator;
    }
    return Register(kind, predicate, creator);
}

// Indexes follow the order in which these functions are first called, not the order they are
// written in here.
void RegisterCRenameItemRequest() { CCommandFactory::RegisterOffered(RENAME_ITEM_REQUEST); }
void RegisterCDeleteFolderRequest() { CCommandFactory::RegisterOffered(DELETE_FOLDER_REQUEST); }
void RegisterCDeleteFileRequest() { CCommandFactory::RegisterOffered(DELETE_FILE_REQUEST); }
void RegisterCLockFileRequest() { CCommandFactory::RegisterOffered(LOCK_FILE_REQUEST); }
void RegisterCCreateFolderRequest() { CCommandFactory::RegisterOffered(CREATE_FOLDER_REQUEST); }
void RegisterCUploadFileCommand() { CCommandFactory::RegisterOffered(UPLOAD_FILE_COMMAND); }
void RegisterCCreateFolderCommand() { CCommandFactory::RegisterOffered(CREATE_FOLDER_COMMAND); }
void RegisterCUnsubscribeCommand() { CCommandFactory::RegisterOffered(UNSUBSCRIBE_COMMAND); }
void RegisterCDeleteItemCommand() { CCommandFactory::RegisterOffered(DELETE_ITEM_COMMAND); }
void RegisterCRequestMissingItemCommand() { CCommandFactory::RegisterOffered(REQUEST_MISSING_ITEM); }
void RegisterCRecoveryCheckCommand() { CCommandFactory::RegisterOffered(RECOVERY_CHECK_COMMAND); }
void RegisterCRenameItemNotification() { CCommandFactory::RegisterOffered(RENAME_ITEM_NOTIFICATION); }
void RegisterCRequestFileInfoCommand() { CCommandFactory::RegisterOffered(REQUEST_FILE_INFO); }
void RegisterCDownloadFileRequest() { CCommandFactory::RegisterOffered(DOWNLOAD_FILE_REQUEST); }
void RegisterCConflictResolveCommand() { CCommandFactory::RegisterOffered(CONFLICT_RESOLVE_COMMAND); }
void RegisterCCopyFileRequest() { CCommandFactory::RegisterOffered(COPY_FILE_REQUEST); }
void RegisterCVfsCopyFileRequest() { CCommandFactory::RegisterOffered(VFS_COPY_FILE_REQUEST); }
void RegisterCMapLocalNameCommand() { CCommandFactory::RegisterOffered(MAP_LOCAL_NAME); }

}  // namespace velko::sync
