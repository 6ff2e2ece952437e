#include "Agent/sync/files/FileSystemTraits.h"

namespace velko::sync {

const char* EnumString(EPlaceFileResult value) {
    switch (value) {
        case PLACE_FILE_DONE: return "PLACE_FILE_DONE";
        case PLACE_FILE_POSTPONED: return "PLACE_FILE_POSTPONED";
        case PLACE_FILE_NO_CONTENT: return "PLACE_FILE_NO_CONTENT";
        case PLACE_FILE_RETRY: return "PLACE_FILE_RETRY";
    }
    return "<UNKNOWN>";
}

void CFileSystemTraits::CommitItemDeleted(CCommandContext&) {}

void CFileSystemTraits::NotifyFilterChanged() {}

}  // namespace velko::sync
