#pragma once
// Stand-in of the project manager (the service's project list and subscriptions).
#include "Agent/sync/engine/standins/RecordingClient.h"
#include "common/data/InternalDump.h"

namespace velko::sync {

class CProjectManager : public CRecordingClient {
public:
    CProjectManager() : CRecordingClient("ProjectManager", kInitialize | kHalt | kEngineStarted | kConnected) {}
    void InternalDump(CInternalDump& dump) const { dump.Dump("Projects", 0); }
};

}  // namespace velko::sync
