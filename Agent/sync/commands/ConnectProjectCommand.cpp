/*
 * Connects a project of the service to a local folder as a chain of statuses: subscribe, suspend
 * the project, fetch its listing, merge it with the folder, resume, send the init. Execute carries
 * out the current status and, for a request, moves on to a waiting one; ProcessCommitResponse
 * turns the reply into the next status, and NotifyConnected steps a waiting status back so its
 * request is sent again. During the merge HaltCommand and StartCommand park and wake the command
 * around folder scans. The project is marked as recovering before the suspension, and the mark is
 * lifted after the merge or on failure.
 */
#include "Agent/sync/commands/ConnectProjectCommand.h"

#include <atomic>

#include "Agent/sync/commands/GenerateInitXml.h"
#include "Agent/sync/commands/ProjectConnect.h"
#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/engine/OutOfDiskManager.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/SyncErrors.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/roots/ProjectFolderManager.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/text/LogText.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// Atomic, with a release store and an acquire load, so a test may set the hook from a thread other
// than the one running the command. Null, the initial value, makes TestPoint do nothing.
std::atomic<CConnectProjectCommand::TestHook> g_TestHook{nullptr};

void TestPoint(const char* point) {
    if (CConnectProjectCommand::TestHook hook = g_TestHook.load(std::memory_order_acquire)) hook(point);
}

}  // namespace

void CConnectProjectCommand::SetTestHook(TestHook hook) { g_TestHook.store(hook, std::memory_order_release); }

// The texts are indexed by the status value, so a status added to the enum needs its text at the
// same position. The range check keeps a value outside the table from reading past it.
const char* EnumString(EConnectProjectCommandStatus status) {
    static const char* const kNames[] = {
        "cp_check_started",        "cp_request_subscribe",       "cp_wait_subscription_reply",
        "cp_request_suspend",      "cp_wait_subspend_reply",     "cp_request_project_data",
        "cp_wait_project_data_reply", "cp_processing_project_data", "cp_processing_project_done",
        "cp_request_resume",       "cp_wait_resume_reply",       "cp_request_sync_init",
        "cp_wait_sync_init_reply", "cp_init_done",
    };
    return status >= 0 && status <= CP_INIT_DONE ? kNames[status] : "<UNKNOWN>";
}

// The project's id serves as the folder id too. An invalid link option becomes 0 here, and
// HandleProjectData later replaces the option with the one the merge really follows.
CConnectProjectCommand::CConnectProjectCommand(const std::string& path, const std::string& projectId,
                                               LinkOption linkOption, const std::map<std::string, std::string>& params)
    : m_ProjectId(projectId),
      m_FolderId(projectId),
      m_LinkOption(IsValidLinkOption(linkOption) ? linkOption : 0),
      m_Path(path),
      m_Params(params) {}

CConnectProjectCommand::~CConnectProjectCommand() = default;

// Without a core client the status is dropped silently; the connect itself does not depend on
// anyone listening.
void CConnectProjectCommand::Report(CCommandContext& context, int status, int count) {
    if (CTwoWaySyncCoreClient* client = context.m_UpdateEngine->CoreClient())
        client->NotifyProjectConnectStatus(m_ProjectId, m_Params, EProjectConnectStatus(status), count);
}

void CConnectProjectCommand::ResetRecovery(CCommandContext& context) {
    context.m_UpdateEngine->ProjectFolders().ResetRecovery(m_ProjectId, m_Path);
}

// May be called at any point and more than once: without a merge it does nothing. CleanupFolder
// has to run before the reset, which destroys the merge.
void CConnectProjectCommand::DropMerge() {
    if (!m_Merge) return;
    m_Merge->CleanupFolder();
    m_Merge.reset();
}

// The flag is kept besides the delay because HandleProjectData and HandleProjectDataProcessing set
// the delay anew after calling the merge. They read m_Halted to tell a merge that still waits for
// a scan from one already woken by StartCommand.
void CConnectProjectCommand::HaltCommand(CUpdateScheduler& scheduler) {
    m_Halted = true;
    scheduler.SetInfiniteDelay(this);
}

void CConnectProjectCommand::StartCommand(CUpdateScheduler& scheduler) {
    m_Halted = false;
    scheduler.SetEpsilonDelay(this);
}

void CConnectProjectCommand::Execute(CCommandContext& context) {
    VLOG(4, "CConnectProjectCommand status=" << EnumString(m_Status));
    // A wait that is still open ends the call here, so no request is sent twice. If the check has
    // finished the command, no reply came, and GiveUp undoes what was begun; m_Status still names
    // the wait that failed.
    if (CheckWaitingResponse(context)) {
        if (IsFinished()) GiveUp(context);
        return;
    }
    CUpdateScheduler& scheduler = Scheduler(context);
    try {
        switch (m_Status) {
            case CP_REQUEST_SUBSCRIBE:
                SendSubscribeCommand(context);
                break;
            case CP_REQUEST_SUSPEND:
                // The mark is set before the suspension is asked for, so the project counts as
                // recovering from before the service stops its updates. A resend after a reconnect
                // sets it again.
                context.m_UpdateEngine->ProjectFolders().SetRecovery(m_ProjectId, m_Path);
                SendSuspendCommand(context, true);
                break;
            case CP_REQUEST_PROJECT_DATA:
                SendProjectDataCommand(context);
                break;
            case CP_PROCESSING_PROJECT_DATA:
                HandleProjectDataProcessing(context);
                break;
            case CP_PROCESSING_PROJECT_DONE:
                HandleProjectDataProcessed(context);
                break;
            case CP_REQUEST_RESUME:
                SendSuspendCommand(context, false);
                break;
            case CP_REQUEST_SYNC_INIT:
                SendInitCommand(context);
                break;
            case CP_INIT_DONE:
                ResetRecovery(context);
                Report(context, PROJECT_CONNECT_FINISHED);
                Finish(context);
                break;
            // The waiting statuses come here: they have nothing to do until a reply, a reconnect
            // or a disconnect changes them, so the command sleeps without a deadline of its own.
            default:
                scheduler.SetInfiniteDelay(this);
                break;
        }
    } catch (const std::exception& e) {
        VLOG(1, "Connect Project status for " << LogText(m_ProjectId) << " [" << LogText(m_Path)
                                              << "] failed: exception: " << e.what());
        // An exception from any step must not leave the project marked as recovering or the
        // merge's folder open, so both are released along with the command.
        ResetRecovery(context);
        Finish(context);
        DropMerge();
    } catch (...) {
        VLOG(1, "Connect Project status for " << LogText(m_ProjectId) << " [" << LogText(m_Path)
                                              << "] failed: exception: " << CaughtException());
        ResetRecovery(context);
        Finish(context);
        DropMerge();
    }
}

// Undoes only as much as the status had reached. Without a reply to the subscription there is only
// the failure to report; without one to the listing the merge is dropped, the recovery mark lifted
// and the project resumed; without one to the init the project is already resumed, so no
// resumption is sent.
void CConnectProjectCommand::GiveUp(CCommandContext& context) {
    VLOG(1, "Connect Project " << LogText(m_ProjectId) << " [" << LogText(m_Path) << "]: no reply in "
                               << EnumString(m_Status) << ", given up");
    // From the suspension's request until the resumption's reply the service may hold the
    // project suspended, and this command alone would lift it.
    const bool suspended = m_Status >= CP_WAIT_SUSPEND_REPLY && m_Status <= CP_WAIT_RESUME_REPLY;
    if (m_Status >= CP_REQUEST_SUSPEND) {
        DropMerge();
        ResetRecovery(context);
    }
    if (suspended) {
        // The resumption goes through the disk manager, since this command has finished and can no
        // longer run its own resume step.
        COutOfDiskManager& disk = context.m_UpdateEngine->OutOfDiskManager();
        // One the disk's shortage suspended stays so until there is room.
        if (!disk.SuspendedProjects().count(m_ProjectId)) disk.SendSuspendProject(m_ProjectId, false, "ProjectMerge");
    }
    Report(context, PROJECT_CONNECT_FAILED);
}

void CConnectProjectCommand::SendSubscribeCommand(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CUpdateScheduler& scheduler = Scheduler(context);
    // Parked until NotifyConnected sets a short delay; the status stays the same, so the
    // subscription is then tried again.
    if (!scheduler.m_Connected) {
        scheduler.SetInfiniteDelay(this);
        return;
    }
    CSyncItemPtr item = engine->ItemsDb().FindItemWithFileId(m_ProjectId, std::string());
    // The project's root item is still on its way out from an earlier subscription. Subscribing
    // now would collide with that removal, so the command looks again after a delay until the item
    // is gone or no longer marked.
    if (item && (item->HasFlag(FLAG_SEND_UNSUBSCRIBE) || item->status() == AgentObsolete)) {
        VLOG(4, "Sync Subscribe Project " << LogText(m_ProjectId) << " postponed: " << item->Dump());
        scheduler.SetDelay(this, 1);
        return;
    }
    VLOG(4, "Sync Subscribe Project " << LogText(m_ProjectId) << " folder " << LogText(m_FolderId));
    std::map<std::string, std::string> params{{"hassource", "true"}};
    if (!m_ProjectId.empty()) params["projectid"] = m_ProjectId;
    if (!m_FolderId.empty()) params["folderid"] = m_FolderId;
    if (!SendRequest(context, kSubscribeType, "cl_sync_subscribe", params)) {
        Report(context, PROJECT_CONNECT_FAILED);
        Finish(context);
        return;
    }
    m_Status = CP_WAIT_SUBSCRIPTION_REPLY;
    CServerUpdate update = EngineServerUpdate(engine);
    auto filter = m_Params.find("content-filter");
    // The filter and the root are recorded once the request is out, without waiting for the reply.
    // HandleSubscriptionFailed relies on this when it goes on to the suspension after a refusal. A
    // program that gave no filter passes null, which differs from an empty filter text.
    update.SetProjectFilter(m_ProjectId, filter == m_Params.end() ? nullptr : &filter->second);
    update.SetProjectRoot(m_ProjectId, FS_TYPE_REGULAR, m_Path);
    Report(context, PROJECT_CONNECT_STARTED);
}

void CConnectProjectCommand::SendSuspendCommand(CCommandContext& context, bool suspend) {
    if (!IsConnected(context)) {
        Scheduler(context).SetInfiniteDelay(this);
        return;
    }
    VLOG(3, (suspend ? "Suspend project ID: " : "Unsuspend project ID: ") << LogText(m_ProjectId));
    // The status moves only when the request was really sent; otherwise it still names this
    // request, and the next Execute tries it again.
    if (!SendRequest(context, kSuspendType, COutOfDiskManager::SuspendRequestBody(m_ProjectId, suspend, "ProjectMerge")))
        return;
    m_Status = suspend ? CP_WAIT_SUSPEND_REPLY : CP_WAIT_RESUME_REPLY;
}

void CConnectProjectCommand::SendProjectDataCommand(CCommandContext& context) {
    SendRequest(context, kListingType, "cl_sync_req_database_status",
                {{"projectid", m_ProjectId}, {"reason", "Connect Project"}});
    m_Status = CP_WAIT_PROJECT_DATA_REPLY;
}

void CConnectProjectCommand::SendInitCommand(CCommandContext& context) {
    if (!CanSendRequest(context)) return;
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItemPtr root = engine->ItemsDb().FindItemWithFileId(m_ProjectId, std::string());
    CGenerateInitXml init(engine, false);
    // The init is built from the project's root item, so without that item, or when nothing can be
    // generated from it, the command ends.
    if (!root || !init.Process(root.Get())) {
        VLOG(1, "Connect Project " << LogText(m_ProjectId) << ": no init for the project");
        Finish(context);
        return;
    }
    if (SendRequest(context, kInitType, init.Text())) m_Status = CP_WAIT_SYNC_INIT_REPLY;
}

// Moves a wait to the step after it: a commit in cp_wait_suspend_reply, for example, gives
// cp_request_project_data, which the short delay at the end lets Execute send. The message id and
// the deadline are cleared first, or the next Execute would still see an open wait.
void CConnectProjectCommand::ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string& body) {
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    switch (m_Status) {
        case CP_WAIT_SUBSCRIPTION_REPLY:
            m_Status = CP_REQUEST_SUSPEND;
            break;
        case CP_WAIT_SUSPEND_REPLY:
            m_Status = CP_REQUEST_PROJECT_DATA;
            break;
        case CP_WAIT_PROJECT_DATA_REPLY:
            HandleProjectData(context, body);
            // Returns past the common delay below, because HandleProjectData chooses its own: a
            // merge waiting for a scan must stay parked.
            return;
        case CP_WAIT_RESUME_REPLY:
            m_Status = CP_REQUEST_SYNC_INIT;
            break;
        case CP_WAIT_SYNC_INIT_REPLY:
            m_Status = CP_INIT_DONE;
            break;
        default:
            VLOG(2, "Connect Project - out of order commit: status=" << EnumString(m_Status)
                                                                     << " payload=" << LoggableResponse(body));
            return;
    }
    Scheduler(context).SetEpsilonDelay(this);
}

void CConnectProjectCommand::HandleProjectData(CCommandContext& context, const std::string& body) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CUpdateScheduler& scheduler = Scheduler(context);
    Finish(context);
    // With a sync reset pending the listing is not merged, and the recovery mark is lifted because
    // no merge will follow to do it.
    if (engine->PropertiesDb().Get<long long>("reset", 0) != 0) {
        VLOG(3, "Ingore sync db status response, need sync reset");
        ResetRecovery(context);
        return;
    }
    engine->ProjectFolders().SetRecovery(m_ProjectId, m_Path);
    // The merge gets this command's address, so it must not outlive the command; m_Merge owns it
    // and keeps that order. It may halt or start the command already during ProcessMemory.
    m_Merge = std::make_unique<CProjectConnect>(engine, m_Params, m_Path, m_ProjectId, m_LinkOption, this);
    try {
        m_Merge->ProcessMemory(body.data(), body.size());
    } catch (const CProjectConnectError& e) {
        VLOG(1, "Error occurred project connect " << LogText(m_ProjectId) << " [" << LogText(m_Path)
                                                  << "]: " << e.what());
        ResetRecovery(context);
    } catch (const CProjectXmlException& e) {
        VLOG(1, "Error occurred project connect " << LogText(m_ProjectId) << " [" << LogText(m_Path)
                                                  << "]: " << e.what());
        ResetRecovery(context);
    }
    // A resumed merge follows the option stored with it; the command waits as that merge does.
    m_LinkOption = m_Merge->LinkOption();
    // Only a merge with another option than LINK_AGENT_LIVE and a folder still open has scan
    // results to wait for. Any other goes straight to the done status, where it is dropped.
    if (m_LinkOption != CProjectConnect::LINK_AGENT_LIVE && m_Merge->HasOpenFolder()) {
        m_Status = CP_PROCESSING_PROJECT_DATA;
        // The scan's result may have come already (a test's synchronous scan).
        if (m_Halted) scheduler.SetInfiniteDelay(this);
        else scheduler.SetEpsilonDelay(this);
    } else {
        m_Status = CP_PROCESSING_PROJECT_DONE;
        scheduler.SetEpsilonDelay(this);
    }
}

void CConnectProjectCommand::HandleProjectDataProcessing(CCommandContext& context) {
    CUpdateScheduler& scheduler = Scheduler(context);
    TestPoint("connect-merge-step");
    // Handles one scan result per call; true from ProcessScanResult means that none is left. A
    // missing merge counts as done, so the command goes on to resume the project instead of
    // waiting for a scan.
    if (!m_Merge || m_Merge->ProcessScanResult()) m_Status = CP_PROCESSING_PROJECT_DONE;
    // The halt counts only while the merge goes on. Once the status is done, the command must run
    // again even with m_Halted still set, as no scan would wake it.
    if (m_Halted && m_Status == CP_PROCESSING_PROJECT_DATA) scheduler.SetInfiniteDelay(this);
    else scheduler.SetEpsilonDelay(this);
}

void CConnectProjectCommand::HandleProjectDataProcessed(CCommandContext& context) {
    // The merge closes its folder while the project is still marked as recovering. Only then is
    // the mark lifted and a scan of the folder requested, before the service is asked to resume.
    DropMerge();
    ResetRecovery(context);
    context.m_UpdateEngine->RegularTraits().AddScanRequest(m_Path, true);
    m_Status = CP_REQUEST_RESUME;
    Scheduler(context).SetEpsilonDelay(this);
}

void CConnectProjectCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    const char* code = ParseErrorCode(body);
    VLOG(1, "Connect Project " << LogText(m_ProjectId) << " refused in " << EnumString(m_Status) << ": "
                               << LoggableResponse(body));
    // Only a refused subscription may still lead to a connect, so it is judged apart. A refusal in
    // a later wait ends the command, and one that comes in no waiting status is just logged.
    switch (m_Status) {
        case CP_WAIT_SUBSCRIPTION_REPLY:
            HandleSubscriptionFailed(context, code);
            break;
        case CP_WAIT_SUSPEND_REPLY:
        case CP_WAIT_PROJECT_DATA_REPLY:
        case CP_WAIT_RESUME_REPLY:
        case CP_WAIT_SYNC_INIT_REPLY:
            ResetRecovery(context);
            Report(context, PROJECT_CONNECT_FAILED);
            Finish(context);
            break;
        default:
            break;
    }
}

// Goes on at the suspension, skipping the subscription's commit, only for RESPONSE_EXISTS. A known
// item with a parent, or without FLAG_REQ_CONNECT, is not such a leftover, so the connect fails
// even then.
void CConnectProjectCommand::HandleSubscriptionFailed(CCommandContext& context, const char* code) {
    CSyncItemPtr item;
    if (code == RESPONSE_EXISTS) item = context.m_UpdateEngine->ItemsDb().FindItemWithFileId(m_ProjectId, std::string());
    // Subscribed on the service already and unknown here, or known only from a merge that
    // stopped before its end (the agent was stopped): the connect goes on and the merge resumes.
    if (code == RESPONSE_EXISTS && (!item || (item->parent_id() == 0 && item->HasFlag(FLAG_REQ_CONNECT)))) {
        m_Status = CP_REQUEST_SUSPEND;
        Scheduler(context).SetEpsilonDelay(this);
        return;
    }
    Report(context, PROJECT_CONNECT_FAILED);
    Finish(context);
}

// A reply awaited on the lost connection is not counted on: each waiting status returns to its
// request. After a drop in cp_wait_resume_reply, for example, the status is cp_request_resume
// again and Execute repeats the resumption. Statuses that wait for no reply are kept and simply
// run.
void CConnectProjectCommand::NotifyConnected(CCommandContext& context) {
    if (m_ResponseMsgId == 0) m_WaitUntil = 0;
    switch (m_Status) {
        case CP_WAIT_SUBSCRIPTION_REPLY:
            m_Status = CP_REQUEST_SUBSCRIBE;
            break;
        case CP_WAIT_SUSPEND_REPLY:
            m_Status = CP_REQUEST_SUSPEND;
            break;
        case CP_WAIT_PROJECT_DATA_REPLY:
            m_Status = CP_REQUEST_PROJECT_DATA;
            break;
        case CP_WAIT_RESUME_REPLY:
            m_Status = CP_REQUEST_RESUME;
            break;
        case CP_WAIT_SYNC_INIT_REPLY:
            m_Status = CP_REQUEST_SYNC_INIT;
            break;
        case CP_PROCESSING_PROJECT_DATA:
            // A new connection brings no scan result, so the parked merge must not be woken;
            // StartCommand does that.
            if (m_Halted) return;  // still waiting for a folder scan
            break;
        default:
            break;
    }
    Scheduler(context).SetEpsilonDelay(this);
}

void CConnectProjectCommand::NotifyDisconnected(CCommandContext& context) {
    CAgentCommand::NotifyDisconnected(context);
    switch (m_Status) {
        case CP_WAIT_SUBSCRIPTION_REPLY:
        case CP_WAIT_SUSPEND_REPLY:
        case CP_WAIT_SYNC_INIT_REPLY:
            Report(context, PROJECT_CONNECT_DISCONNECTED);
            break;
        case CP_WAIT_PROJECT_DATA_REPLY: {
            Report(context, PROJECT_CONNECT_DISCONNECTED);
            const double now = platform::Clock().AbsoluteNow();
            // Limits the aborts to one per ABORT_INTERVAL. A drop within the interval after the
            // last abort is only reported, the command stays in its wait, and NotifyConnected asks
            // for the listing again. The comparison is strict, so a drop exactly one interval
            // later does not abort either.
            if (now - m_LastAbortTime > ABORT_INTERVAL) {
                CAgentCommand::Abort(context);
                DropMerge();
                // Abandoned: the project is no longer held as recovering.
                ResetRecovery(context);
                m_LastAbortTime = now;
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace velko::sync
