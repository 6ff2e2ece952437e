/*
 * Answers a rebuild request by halting the engine and reporting an error, with stored properties
 * telling a first request from a repeat within the hour. A separate helper deletes a saved project
 * list.
 */
#include "Agent/sync/engine/standins/SyncCommands.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "common/text/Strings.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {
CRebuildProjectCommand::Handler& TestHandler() {
    static CRebuildProjectCommand::Handler handler;  // engine thread only
    return handler;
}
}  // namespace

void CRebuildProjectCommand::SetProcessForTests(Handler handler) { TestHandler() = std::move(handler); }

// Here full and fileId reach only the log and the test handler; they do not alter the steps taken.
void CRebuildProjectCommand::Process(CUpdateEngine* engine, bool full, const std::string& fileId,
                                     const std::string& reason) {
    if (TestHandler()) {
        TestHandler()(engine, full, fileId, reason);
        return;
    }
    VLOG(1, "Sync project rebuild req: full=" << full << " id=" << fileId << " reason=" << reason);
    try {
        CPropertiesDb& properties = engine->PropertiesDb();
        const long long now =
            static_cast<long long>(platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
        const long long last = properties.Get<long long>("rebuild-time", 0);
        // In whole seconds: with last = 10000, now = 13599 is recent and 13600 is not. A missing
        // time reads as 0 and is not recent.
        const bool recent = last > 0 && now - last < 3600;
        // A repeat returns before the properties are written, so the hour runs from the earlier
        // request.
        if (recent && properties.Get("rebuild-type", "") == "all") {
            engine->HaltInternal(false);
            engine->ReportError(SYNC_ERROR_REPEATED_REBUILD_DB, StringMap(), reason);
            return;
        }
        properties.Set("rebuild-type", "all");
        properties.Set("rebuild-reason", reason);
        properties.Set("rebuild-time", now);
        engine->HaltInternal(false);
        // Caught separately so that a failing notification does not keep the rebuild error from
        // being reported.
        try {
            if (engine->ItemStatusClient()) engine->ItemStatusClient()->NotifyDatabaseRebuild();
        } catch (const std::exception& e) {
            VLOG(1, "NotifyDatabaseRebuild failed 1: " << e.what());
        }
        engine->ReportError(SYNC_ERROR_DB_REBUILD, StringMap(), reason);
    } catch (const std::exception& e) {
        VLOG(1, "Sync project rebuild failed: " << e.what());
    }
}

void DiscardProjectListCopy(const std::string& configurationFolder, const std::string& rcid) {
    const std::string path = configurationFolder + "/project_list_" + rcid;
    // A file that is already gone counts as discarded; other failures are only logged.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        VLOG(2, "Cannot discard the project list " << path << ": " << strerror(errno));
}

}  // namespace velko::sync
