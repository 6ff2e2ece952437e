#pragma once
// Stand-in of the project folder manager (one project folder per sync root).
#include "Agent/sync/engine/standins/RecordingClient.h"

namespace velko::sync {

class CProjectFolderManager : public CRecordingClient {
public:
    CProjectFolderManager()
        : CRecordingClient("ProjectFolderManager", kEngineStarted | kEngineStopped | kConfig) {}
    // Rescans every project folder (the error policy's mildest reaction).
    void RescanProjects() { Record("RescanProjects"); }
};

}  // namespace velko::sync
