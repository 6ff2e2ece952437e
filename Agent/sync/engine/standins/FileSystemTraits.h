#pragma once
// Stand-ins of the three file-system strategies: regular folders, virtual folders, none.
#include "Agent/sync/engine/standins/RecordingClient.h"

namespace velko::sync {

class CRegularFileSystemTraits : public CRecordingClient {
public:
    CRegularFileSystemTraits() : CRecordingClient("RegularTraits", kWorkerStarted | kWorkerStopped) {}
};

class CVirtualFileSystemTraits : public CRecordingClient {
public:
    CVirtualFileSystemTraits()
        : CRecordingClient("VirtualTraits", kWorkerStarted | kEngineStarted | kWorkerStopped) {}
};

// Never attached: it reacts to nothing.
class CNullFileSystemTraits {};

}  // namespace velko::sync
