#pragma once
// Stand-ins of the file-system strategies not built yet: virtual folders, none.
#include "Agent/sync/engine/standins/RecordingClient.h"

namespace velko::sync {

class CVirtualFileSystemTraits : public CRecordingClient {
public:
    CVirtualFileSystemTraits()
        : CRecordingClient("VirtualTraits", kWorkerStarted | kEngineStarted | kWorkerStopped) {}
};

// Never attached: it reacts to nothing.
class CNullFileSystemTraits {};

}  // namespace velko::sync
