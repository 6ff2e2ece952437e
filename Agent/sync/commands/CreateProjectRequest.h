#pragma once
// The service tells the agent to hold a project (srv_sync_create_project). Process creates the
// project's local folder and its records, or updates a project already known, and answers at
// once; no command of its own.
//
// Where the project lives is this agent's choice, not the service's: a "path" in the request is
// honoured only when it is the folder the user chose for that project here (recorded by the
// user's own subscribe or connect). Any other path is logged and ignored, and the project goes to
// the root recorded for it, else to the default root, so the service cannot make an arbitrary
// local folder (say one of the home folder's own) a project folder and have its content taken
// over.
//
// Engine thread only.
#include <cstdint>
#include <string>

#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CCreateProjectRequest {
public:
    // "project", "projectid", "permissions" (and "onsubpath"); optionally "userid", "username",
    // "single", "dirtycount", "path" and "fstype" ("regular" or "virtual").
    static void Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params);
    // Creates the project's folder in its root and its records. name: in, the project's name;
    // out, the folder name used.
    static os::EStatusCode Create(CUpdateEngine* engine, const std::string& projectId, std::string& name,
                                  long long ownerId, const std::string& ownerName, EItemPermissions permissions,
                                  bool single, bool dropFolder, long downloadCount);
};

}  // namespace velko::sync
