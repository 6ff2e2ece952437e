#pragma once
// The rebuild of a sync database that no longer matches the service, at one of two levels: one
// project's rows rebuilt from the service's listing of it while the engine runs on (this
// command), or the whole database thrown away (the engine halts, the next open starts empty and
// the project folder manager's recovery starts one project rebuild per entry of the project list
// file).
//
// Process decides between them and remembers the decision in sync_properties: "rebuild-time"
// (the last finished project rebuild, seconds since the epoch), "rebuild-type" ("project" or
// "all"), "rebuild-reason". A whole-database rebuild within an hour of a project rebuild that
// already chose "all" stops at SYNC_ERROR_REPEATED_REBUILD_DB for the user to act on.
//
// The command asks for the listing (191, "cl_sync_req_database_status") and hands the reply to
// the rebuild reader. A listing that cannot be applied (unreadable, another project, a structural
// fault) costs only this project's repair: the reader changed nothing, and the request is sent
// again after a back-off of a minute more with each refused listing (at most ten); the project's
// recovery mark is lifted meanwhile (it keeps the whole root unwatched) and set again with the
// next request. An error reply other than "NOT_FOUND" (the project is gone: deleted
// locally) is a passing refusal of the service: it is retried through the general error handling
// and nothing is thrown away; a lost reply is asked for again. While a sync reset is pending
// ("reset" non-zero) replies are ignored.
//
// Engine thread only. The project is in the project folder manager's recovering set from Start
// until the command ends, except while a refused listing waits to be asked for again.
#include <functional>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/AgentCommand.h"

namespace velko::sync {

class CUpdateEngine;

class CRebuildProjectCommand : public CAgentCommand {
public:
    static constexpr char REBUILD_PROJECT_COMMAND[] = "RebuildProjectCommand";
    // A reply ignored for a pending reset is asked for again after this long.
    static constexpr double RESET_RETRY_DELAY = 15;
    // A whole-database rebuild within this long of a project rebuild is a repeated one.
    static constexpr long long REBUILD_INTERVAL = 3600;

    CRebuildProjectCommand(const std::string& projectId, const std::string& path, bool full, EFsType fsType,
                           ESyncRootType rootType, bool isDefault, const std::string& reason);

    // The service's request to report the database status: acknowledged at once, then
    // Process(engine, "repair" == "full", "projectid", "server request").
    static void Process(CUpdateEngine* engine, uint32_t msgId, const std::map<std::string, std::string>& params);
    // The decision between a project rebuild and a whole-database rebuild. Never throws.
    static void Process(CUpdateEngine* engine, bool full, const std::string& projectId, const std::string& reason);
    // Starts a project rebuild when the project can be found (project list file, else its node).
    static bool RebuildProject(CUpdateEngine* engine, bool full, const std::string& projectId,
                               const std::string& reason);
    // Queues the command (item-less) and marks the project as recovering.
    static void Start(CUpdateEngine* engine, const std::string& projectId, const std::string& path, bool full,
                      EFsType fsType, ESyncRootType rootType, bool isDefault, const std::string& reason);
    // True when the database must be thrown away at its next open ("rebuild-type" "all"); the
    // reason stored with it in reason.
    static bool NeedDbRebuild(CUpdateEngine* engine, std::string& reason);

    // Tests of the callers see the decisions instead (null restores them).
    using Handler = std::function<void(CUpdateEngine*, bool, const std::string&, const std::string&)>;
    static void SetProcessForTests(Handler handler);

    const char* Kind() const override { return REBUILD_PROJECT_COMMAND; }
    void Execute(CCommandContext& context) override;
    void Abort(CCommandContext& context) override;
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;

protected:
    void SendCommand(CCommandContext& context) override;

private:
    void End(CCommandContext& context);
    // A listing that could not be applied: logged, asked for again after the back-off.
    void ListingRefused(CCommandContext& context, const std::string& message);
    std::string Describe() const { return m_ProjectId + " [" + m_Path + "]"; }

    std::string m_ProjectId;
    std::string m_Path;
    bool m_Full;
    EFsType m_FsType;
    ESyncRootType m_RootType;
    bool m_IsDefault;
    std::string m_Reason;
};

}  // namespace velko::sync
