/*
 * Decides whether a sync database that no longer matches the service is repaired for one project
 * or given up whole, and carries out the project repair as a scheduled command. The static Process
 * tries RebuildProject, which finds the project's path and root data and lets Start queue a
 * command; otherwise it stores its decision and halts the engine. A queued command runs through
 * Execute and SendCommand, and its reply ends it, postpones it or leaves it queued. The paths
 * share the stored "rebuild-*" properties and the project folder manager's recovering set, which
 * must be unmarked whenever the command finishes.
 */
#include "Agent/sync/commands/RebuildProjectCommand.h"

#include "Agent/sync/commands/DeleteFolderRequest.h"
#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/SyncErrors.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/roots/ProjectFolderManager.h"
#include "Agent/sync/roots/ProjectListRecords.h"
#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/update/SyncDbReaderRecovery.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"
#include "common/base/SwallowedException.h"

namespace velko::sync {

namespace {

constexpr uint16_t kDatabaseStatusRequest = 191;

// Empty until a test sets it, and an empty std::function tests false, so Process then takes its
// normal path.
CRebuildProjectCommand::Handler& TestHandler() {
    static CRebuildProjectCommand::Handler handler;  // engine thread only
    return handler;
}

// A missing "reset" property reads as 0, which means that no reset is pending.
bool ResetPending(CUpdateEngine* engine) { return engine->PropertiesDb().Get<long long>("reset", 0) != 0; }

// Exceptions stop here so that the ReportError after each call still runs. The number which only
// tells the two call sites apart in the log: 1 after a deliberate halt, 2 after an exception.
void NotifyDatabaseRebuild(CUpdateEngine* engine, int which) {
    try {
        if (engine->ItemStatusClient()) engine->ItemStatusClient()->NotifyDatabaseRebuild();
    } catch (const std::exception& e) {
        VLOG(1, "NotifyDatabaseRebuild failed " << which << ": " << e.what());
    } catch (...) {
        VLOG(1, "NotifyDatabaseRebuild failed " << which << ": " << CaughtException());
    }
}

}  // namespace

CRebuildProjectCommand::CRebuildProjectCommand(const std::string& projectId, const std::string& path, bool full,
                                               EFsType fsType, ESyncRootType rootType, bool isDefault,
                                               const std::string& reason)
    : m_ProjectId(projectId),
      m_Path(path),
      m_Full(full),
      m_FsType(fsType),
      m_RootType(rootType),
      m_IsDefault(isDefault),
      m_Reason(reason) {}

void CRebuildProjectCommand::SetProcessForTests(Handler handler) { TestHandler() = std::move(handler); }

void CRebuildProjectCommand::Process(CUpdateEngine* engine, uint32_t msgId,
                                     const std::map<std::string, std::string>& params) {
    // The answer goes out before the decision, because the decision may halt the engine.
    engine->SendOk(msgId);
    auto repair = params.find("repair");
    auto project = params.find("projectid");
    // The comparison is exact, so "FULL" or a missing "repair" gives full=false. A missing
    // "projectid" becomes an empty string, which RebuildProject turns down, so the request ends in
    // a whole-database rebuild.
    Process(engine, repair != params.end() && repair->second == "full",
            project != params.end() ? project->second : std::string(), "server request");
}

void CRebuildProjectCommand::Process(CUpdateEngine* engine, bool full, const std::string& projectId,
                                     const std::string& reason) {
    // A test handler takes the place of the whole decision: no property is read or written and
    // nothing halts.
    if (TestHandler()) {
        TestHandler()(engine, full, projectId, reason);
        return;
    }
    VLOG(1, "Sync project rebuild req: full=" << (full ? 1 : 0) << " fileid " << projectId << " reason " << reason);
    const char* kind = "CRebuildProjectCommand";
    try {
        CPropertiesDb& properties = engine->PropertiesDb();
        // 0 stands for no finished project rebuild on record, and a missing type counts as "all".
        const long long last = properties.Get<long long>("rebuild-time", 0);
        const std::string type = properties.Get("rebuild-type", "all");
        // The limit itself still counts as recent: with last = 1000 the window runs up to and
        // including 4600, and 4601 is outside it.
        const bool recent = last != 0 && last + REBUILD_INTERVAL >= platform::UnixNow();
        // A recent rebuild skips the project attempt altogether. Outside the window, false means
        // that the project could not be found, and control goes on to the whole-database branch.
        if (!recent && RebuildProject(engine, full, projectId, reason)) {
            properties.Set("rebuild-type", "project");
            return;
        }
        // Uses the type read at the start. Nothing is stored on this path, so the earlier type and
        // reason stay as they were.
        if (recent && type == "all") {
            engine->HaltInternal(false);
            engine->ReportError(SYNC_ERROR_REPEATED_REBUILD_DB, StringMap(), std::string());
            return;
        }
        // Type and reason are stored before the halt, since NeedDbRebuild reads them back to
        // justify throwing the database away.
        properties.Set("rebuild-type", "all");
        properties.Set("rebuild-reason", reason);
        engine->HaltInternal(false);
        NotifyDatabaseRebuild(engine, 1);
        engine->ReportError(SYNC_ERROR_DB_REBUILD, StringMap(), std::string());
        return;
    } catch (const sqlite3x::database_error& e) {
        // The handlers differ only in what they log; each of them goes on to the halt after the
        // try block.
        VLOG(3, kind << ": database_error: " << e.code() << ": " << e.what());
    } catch (const CConsistencyError& e) {
        VLOG(3, kind << ": CConsistencyError: ID " << e.ItemId() << " path " << e.Path() << ": " << e.Message());
    } catch (const CSyncDbRecoveryError& e) {
        VLOG(3, kind << ": CSyncDbRecoveryError: " << e.Message());
    } catch (const CProjectConnectError& e) {
        VLOG(3, kind << ": CProjectConnectError: " << e.Message());
    } catch (const std::exception& e) {
        VLOG(3, kind << ": exception: " << e.what());
    } catch (...) {
        VLOG(3, kind << ": Unknown exception: " << CaughtException());
    }
    // Reached only from a handler, as each path through the try block returns.
    engine->HaltInternal(true);
    NotifyDatabaseRebuild(engine, 2);
    engine->ReportError(SYNC_ERROR_DB_REBUILD, StringMap(), std::string());
}

// Looks in the project list file first and falls back to the database and path cache. False means
// that nothing was queued, and Process then turns to the whole database.
bool CRebuildProjectCommand::RebuildProject(CUpdateEngine* engine, bool full, const std::string& projectId,
                                            const std::string& reason) {
    if (projectId.empty()) return false;
    if (CSyncConfigPtr config = engine->Config()) {
        contract::CProjectListFile file(config->Rcid(), config->ConfigurationFolder(), config->MasterProjectFolder());
        if (file.Load()) {
            auto record = file.FindByProjectId(projectId);
            if (record != file.m_Entries.end()) {
                const SProjectListEntry entry = FromProjectListRecord(*record);
                // The list path passes false for isDefault; only the node path below takes the
                // flag from the root.
                Start(engine, projectId, entry.Path, full, entry.FsType, entry.RootType, false, reason);
                return true;
            }
        }
    }
    // Also reached when there is no configuration, the list does not load or it has no entry for
    // the project.
    CSyncItemPtr item = engine->ItemsDb().FindItemWithFileId(projectId, std::string());
    if (!item) return false;
    const SProjectNode* node = engine->PathCache().FindProjectForItem(item.Get());
    // A node without its root or project cannot supply the reader's data, so it counts as not
    // found.
    if (!node || !node->m_Root || !node->m_Project) return false;
    // Copied before Start: the node lives in the projects table's cache.
    const CSyncRootPtr root = node->m_Root;
    const std::string path = engine->PathCache().Path(node);
    Start(engine, projectId, path, full, root->fs_type(), root->root_type(), root->is_default(), reason);
    return true;
}

void CRebuildProjectCommand::Start(CUpdateEngine* engine, const std::string& projectId, const std::string& path,
                                   bool full, EFsType fsType, ESyncRootType rootType, bool isDefault,
                                   const std::string& reason) {
    engine->UpdateScheduler().Process(
        new CRebuildProjectCommand(projectId, path, full, fsType, rootType, isDefault, reason), false);
    // Marked as soon as the command is queued, not only when its request goes out.
    engine->ProjectFolders().SetRecovery(projectId, path);
}

bool CRebuildProjectCommand::NeedDbRebuild(CUpdateEngine* engine, std::string& reason) {
    // The default here is empty, unlike the "all" in Process: a database with no stored decision
    // must not be thrown away. On false, reason is left untouched.
    if (engine->PropertiesDb().Get("rebuild-type", "") != "all") return false;
    reason = engine->PropertiesDb().Get("rebuild-reason", "");
    return true;
}

// The shared way to finish: it forgets the awaited reply, finishes, then lifts the recovery mark.
// The id and path are read after Finish, so the object must still exist then.
void CRebuildProjectCommand::End(CCommandContext& context) {
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    Finish(context);
    context.m_UpdateEngine->ProjectFolders().ResetRecovery(m_ProjectId, m_Path);
}

// Each turn does one of three things: gives up on an overdue reply, goes on waiting, or sends the
// request.
void CRebuildProjectCommand::Execute(CCommandContext& context) {
    try {
        // A reply that never came is asked for again rather than left as a project marked
        // recovering for good.
        if (m_ResponseMsgId != 0 && m_WaitUntil <= platform::Clock().Now()) {
            VLOG(3, "Request db status for " << Describe() << ": no reply, asking again");
            // With the id left set, the next turn would take this branch again and postpone once
            // more instead of sending.
            m_ResponseMsgId = 0;
            m_WaitUntil = 0;
            ++m_RetryCount;
            // The wait grows by one step per attempt and stops growing at ten: attempt 3 waits 3
            // steps, attempt 12 waits 10.
            PostponeProcessing(Scheduler(context), std::min(m_RetryCount, 10) * TRY_LATER_STEP);
            return;
        }
        if (!CheckWaitingResponse(context)) SendCommand(context);
    } catch (const std::exception& e) {
        VLOG(1, "Request db status for " << Describe() << " failed: exception: " << e.what());
        // A failure while sending is not retried; ending the command keeps the project from
        // staying marked as recovering.
        End(context);
    } catch (...) {
        VLOG(1, "Request db status for " << Describe() << " failed: exception: " << CaughtException());
        End(context);
    }
}

void CRebuildProjectCommand::SendCommand(CCommandContext& context) {
    // Needed again for a repeated request, because ListingRefused lifts the mark that Start had
    // set.
    context.m_UpdateEngine->ProjectFolders().SetRecovery(m_ProjectId, m_Path);
    std::map<std::string, std::string> params{{"projectid", m_ProjectId}};
    if (!m_Reason.empty()) params["reason"] = m_Reason;
    SendRequest(context, kDatabaseStatusRequest, "cl_sync_req_database_status", params);
}

void CRebuildProjectCommand::ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string& body) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    // Set before the reset check, because that early return neither finishes nor postpones the
    // command; this delay is what brings it back to ask again.
    Scheduler(context).SetDelay(this, RESET_RETRY_DELAY);
    if (ResetPending(engine)) {
        // A reply ignored for a reset is no refusal, so the back-off starts afresh.
        m_RetryCount = 0;
        VLOG(3, "Ignore sync db status response, need sync reset");
        return;
    }
    // A listing that cannot be read or does not fit says nothing about the database, only about
    // this answer: the project's repair is asked for again later, the other projects and the
    // database stay as they are. Thrown away, the database would take every project's history
    // with it and the project list copy would be discarded, so that the next scan took the
    // projects' folders for new projects.
    try {
        // Only the two exception types below count as a refused listing; any other leaves this
        // method.
        CSyncDbReaderRecovery reader(engine, m_Path, m_ProjectId, m_FsType, m_RootType, m_IsDefault, m_Full);
        reader.ProcessMemory(body.data(), body.size());
    } catch (const CSyncDbRecoveryError& e) {
        ListingRefused(context, e.Message());
        return;
    } catch (const CProjectXmlException& e) {
        ListingRefused(context, e.what());
        return;
    }
    m_RetryCount = 0;
    End(context);
    // Recorded only once a listing has been applied. It opens the hour in which Process no longer
    // tries a project rebuild.
    engine->PropertiesDb().Set("rebuild-time", platform::UnixNow());
}

void CRebuildProjectCommand::ListingRefused(CCommandContext& context, const std::string& message) {
    // Counted before the delay is worked out, so the first refusal waits one step rather than
    // none.
    ++m_RetryCount;
    const double delay = std::min(m_RetryCount, 10) * TRY_LATER_STEP;
    VLOG(1, "Error occurred rebuilding project " << Describe() << ": " << message << "; asking again in " << delay
                                                 << " s");
    PostponeProcessing(Scheduler(context), delay);
    // Nothing is being rebuilt until then: the root holding the project (and every other project
    // in it) is watched meanwhile, and marked again when the listing is asked for again.
    context.m_UpdateEngine->ProjectFolders().ResetRecovery(m_ProjectId, m_Path);
}

void CRebuildProjectCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    VLOG(1, "Request db status for " << Describe() << " failed: " << body);
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    ++m_RetryCount;
    const char* code = ParseErrorCode(body);
    if (ResetPending(engine)) {
        VLOG(3, "Ingore sync db status response, need sync reset");
        // Unlike a listing that arrives during a reset, an error reply ends the command whatever
        // its code.
        End(context);
        return;
    }
    if (code == RESPONSE_NOT_FOUND) {
        VLOG(3, "Server does not subscribe project ID " << m_ProjectId << ", unsubscribe");
        // The repair ends and its mark is lifted before the local removal of the project begins.
        End(context);
        CDeleteProjectRequest::Process(engine, m_ProjectId);
        return;
    }
    // The service refused for now (busy, locked, a code this agent does not know): ask again
    // later, the database stays as it is.
    const bool handled = code != RESPONSE_LOCKED && ProcessGeneralErrorResponse(context, code);
    if (handled) {
        // The general handling may finish the command or keep it for another try; the mark goes
        // only when it has finished.
        if (IsFinished()) context.m_UpdateEngine->ProjectFolders().ResetRecovery(m_ProjectId, m_Path);
        return;
    }
    PostponeProcessing(Scheduler(context), std::min(m_RetryCount, 10) * TRY_LATER_STEP);
}

void CRebuildProjectCommand::Abort(CCommandContext& context) {
    CAgentCommand::Abort(context);
    // The base class decides whether the abort finishes the command. If it does not, the project
    // stays marked.
    if (IsFinished()) context.m_UpdateEngine->ProjectFolders().ResetRecovery(m_ProjectId, m_Path);
}

}  // namespace velko::sync
