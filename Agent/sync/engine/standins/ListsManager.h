#pragma once
// Stand-in of the sync lists manager.
#include "Agent/sync/engine/standins/RecordingClient.h"
#include "common/data/InternalDump.h"

namespace velko::sync {

class CListsManager : public CRecordingClient {
public:
    CListsManager() : CRecordingClient("ListsManager", kEngineStarted | kEngineStopped | kConnected) {}
    void InternalDump(CInternalDump& dump) const { dump.Dump("Lists", 0); }
};

}  // namespace velko::sync
