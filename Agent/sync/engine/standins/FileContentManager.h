#pragma once
// Stand-in of the file content manager: records the engine only and hears no notifications.
#include "Agent/sync/engine/standins/RecordingClient.h"
#include "common/data/InternalDump.h"

namespace velko::sync {

class CFileContentManager : public CEngineHolder {
public:
    CFileContentManager() : CEngineHolder("FileContentManager") {}
    void InternalDump(CInternalDump& dump) const { dump.Dump("ConvertTargets", 0); }
};

}  // namespace velko::sync
