#pragma once
// Stand-in of the upload command, as far as the encryption guard holds and releases it.
#include <cstdint>
#include <string>

#include "Agent/sync/engine/standins/StandinClient.h"

namespace velko::sync {

class CUploadFileCommand {
public:
    explicit CUploadFileCommand(int64_t itemId) : m_ItemId(itemId) {}
    int64_t m_ItemId;
};

// Hands a held command back to the scheduler; recorded until the scheduler takes commands.
inline void ProcessInScheduler(CUploadFileCommand* command, bool unique) {
    StandinAnnounce("UpdateScheduler.Process(" + std::to_string(command->m_ItemId) + "," + (unique ? "1" : "0") + ")");
}

}  // namespace velko::sync
