/*
 * Journals the notifications its mask selects, and each disk check asked for, by root id.
 */
#pragma once
// Stand-in of the out-of-disk manager.
#include <cstdint>
#include <string>

#include "Agent/sync/engine/standins/RecordingClient.h"

namespace velko::sync {

class COutOfDiskManager : public CRecordingClient {
public:
    COutOfDiskManager() : CRecordingClient("OutOfDiskManager", kInitialize | kHalt | kEngineStarted | kConnected) {}
    // Measures no space: root 7 just adds "OutOfDiskManager.CheckOutOfDisk(7)".
    void CheckOutOfDisk(long long rootId) { Record("CheckOutOfDisk(" + std::to_string(rootId) + ")"); }
};

}  // namespace velko::sync
