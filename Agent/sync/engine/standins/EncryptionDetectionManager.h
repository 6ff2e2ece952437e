#pragma once
// Stand-in of the reaction to suspected mass encryption.
#include "Agent/sync/engine/standins/RecordingClient.h"

namespace velko::sync {

class CEncryptionDetectionManager : public CRecordingClient {
public:
    CEncryptionDetectionManager()
        : CRecordingClient("EncryptionDetectionManager", kInitialize | kHalt | kEngineStarted | kConnected) {}
};

}  // namespace velko::sync
