/*
 * Runs one import as a state machine on the scheduler: Execute dispatches on m_Status, a state
 * sends a request or does a slice of local work, and the reply handlers choose the state that
 * follows. Two numbers run side by side: m_Status is the step in memory, while m_Project.m_Status
 * is the stage stored in the import database, from which a later run finds its place. LoadProject
 * enters a row at request_subscribe whatever its stage, and the request states pass it on from
 * there. After HandleSyncInit has deleted a finished row, the same command loads the next one.
 * Endings go through End, which closes the listing and the database before finishing.
 */
#include "Agent/sync/commands/ProjectImportCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "Agent/sync/commands/CreateProjectRequest.h"
#include "Agent/sync/commands/GenerateInitXml.h"
#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/data/InternalDump.h"

namespace velko::sync {

namespace {

// Indexed by EImportCommandStatus, so the order must follow the enum: value 7 gives
// "import_project".
constexpr const char* kStatusNames[] = {
    "check_started",   "init_import",     "request_subscribe",  "wait_subscription_reply",
    "request_project_data", "wait_project_data_reply", "compute_project_statistics", "import_project",
    "import_items",    "request_sync_init", "wait_sync_init_reply", "init_failed",
};

// Marks the command's own operations, so that an engine stop inside one leaves the deletion to
// the scheduler.
class CInCall {
public:
    // Remembers the flag's value on entry, so that the destructor restores that instead of
    // clearing it. If Execute leads into NotifyDisconnected, the inner guard saves true and puts
    // true back, and the command still counts as busy until Execute itself returns.
    explicit CInCall(bool& flag) : m_Flag(flag), m_Was(flag) { m_Flag = true; }
    ~CInCall() { m_Flag = m_Was; }
    CInCall(const CInCall&) = delete;
    CInCall& operator=(const CInCall&) = delete;

private:
    bool& m_Flag;
    const bool m_Was;  // an operation called from within another keeps the outer one marked
};

// Walks the scheduler's commands for an unfinished import of one root path.
struct IsSameRootPathOp {
    // A reference, so the path must outlive the walk; both users pass their own rootPath argument.
    const std::string& m_Path;
    CProjectImportCommand* m_Found = nullptr;
    // The return value steers the walk: true goes on to the next command, false stops at the first
    // match.
    bool operator()(CCommand* command) {
        // Kinds are compared by address, not by text. This works because PROJECT_IMPORT_COMMAND is
        // an inline constant with one address in the whole program, and it makes the static_cast
        // below valid.
        if (command->Kind() != PROJECT_IMPORT_COMMAND || command->IsFinished()) return true;
        auto* import = static_cast<CProjectImportCommand*>(command);
        if (import->RootPath() != m_Path) return true;
        m_Found = import;
        return false;
    }
};

std::string Decimal(long long value) { return std::to_string(value); }

// Null unless a test sets it, in which case TestPoint does nothing. The release store pairs with
// the acquire load, so what was written before the hook was set is visible to the thread that
// calls it.
std::atomic<CProjectImportCommand::TestHook> g_TestHook{nullptr};

// Indexed by the stage stored in the row (0 to 5), not by EImportCommandStatus.
constexpr const char* kStagePoints[] = {"import-stage-0", "import-stage-1", "import-stage-2",
                                        "import-stage-3", "import-stage-4", "import-stage-5"};

}  // namespace

void CProjectImportCommand::TestPoint(const char* point) {
    if (CProjectImportCommand::TestHook hook = g_TestHook.load(std::memory_order_acquire)) hook(point);
}

void CProjectImportCommand::SetTestHook(TestHook hook) { g_TestHook.store(hook, std::memory_order_release); }

const char* EnumString(EImportCommandStatus status) {
    // The negative check comes before the cast to size_t. The table has 12 names, so 11 gives
    // "init_failed" and 12 gives "<UNKNOWN>".
    if (status < 0 || size_t(status) >= std::size(kStatusNames)) return "<UNKNOWN>";
    return kStatusNames[status];
}

CProjectImportCommand::CProjectImportCommand(const std::string& rootPath, bool check)
    : m_RootPath(rootPath), m_Status(check ? check_started : init_import) {}

// A start-up check that is queued but has not run yet counts as running too.
bool CProjectImportCommand::IsRunning(CUpdateEngine* engine, const std::string& rootPath) {
    IsSameRootPathOp op{rootPath};
    engine->UpdateScheduler().Traverse(op);
    return op.m_Found != nullptr;
}

// A check is queued without looking for another import of the folder; the search below is made for
// the user's request alone.
void CProjectImportCommand::Start(CUpdateEngine* engine, const std::string& rootPath, bool check) {
    // Two imports of one folder would send each subscription twice and take each other's rows:
    // the user's request joins the one under way (a start-up check not yet run becomes the
    // request, so rows never subscribed are taken up too).
    if (!check) {
        IsSameRootPathOp op{rootPath};
        engine->UpdateScheduler().Traverse(op);
        if (op.m_Found) {
            // Changing the state is enough here: a command still at check_started has not opened
            // its database, so its first Execute simply goes to InitImport instead of
            // CheckImportStarted. A command further on is left as it is.
            if (op.m_Found->m_Status == check_started) op.m_Found->m_Status = init_import;
            VLOG(3, "Detected ongoing import of [" << rootPath << "] - the request joins it.");
            return;
        }
    }
    // The scheduler holds the command from here on; DropAll removes it through the scheduler as
    // well, not with a plain delete.
    engine->UpdateScheduler().Process(new CProjectImportCommand(rootPath, check), false);
}

// Collects the commands first and ends them afterwards, so that none is deleted while the
// scheduler's own walk is still going over them.
void CProjectImportCommand::DropAll(CUpdateEngine* engine) {
    CUpdateScheduler& scheduler = engine->UpdateScheduler();
    std::vector<CProjectImportCommand*> imports;
    auto collect = [&imports](CCommand* command) {
        if (command->Kind() == PROJECT_IMPORT_COMMAND) imports.push_back(static_cast<CProjectImportCommand*>(command));
        return true;
    };
    scheduler.Traverse(collect);
    for (CProjectImportCommand* import : imports) {
        VLOG(3, "Project import of [" << import->m_RootPath << "] stopped with the engine at "
                                      << EnumString(import->m_Status));
        // A method of this command is still on the call stack, so deleting it now would pull the
        // object away beneath that method. The flag is picked up by EndIfDropped when the method
        // is done.
        if (import->m_InCall) {
            // Its operation goes on with what it holds; it ends when that returns.
            import->m_Dropped = true;
            continue;
        }
        import->m_Parser.Close();
        import->m_Import.Halt();
        scheduler.SetFinished(import);
        scheduler.DeleteCommand(import);
    }
}

CUpdateEngine* CProjectImportCommand::Engine(CCommandContext& context) const { return context.m_UpdateEngine; }

std::string CProjectImportCommand::ProjectDataPath() const {
    return m_Import.ImportPath() + "/" + IMPORT_PROJECT_DATA_NAME;
}

// Code 0 means no error and leaves "error" out of the map. The project id is tied to
// m_Project.m_Id, so the map describes the folder alone when no row is loaded.
StringMap CProjectImportCommand::StatusMap(int code) const {
    StringMap map{{"path", m_RootPath}};
    if (m_Project.m_Id != 0) map["project_id"] = m_Project.m_ProjectId;
    if (code != 0) map["error"] = Decimal(code);
    return map;
}

StringMap CProjectImportCommand::ErrorMap(const std::string& text) const {
    StringMap map{{"path", m_RootPath}, {"error", text}};
    if (m_Project.m_Id != 0) map["project_id"] = m_Project.m_ProjectId;
    return map;
}

// Without a connected core client the event is dropped and the import goes on; no state depends on
// its delivery.
void CProjectImportCommand::Notify(CCommandContext& context, EImportEvent event, const StringMap& params) {
    if (CTwoWaySyncCoreClient* client = Engine(context)->CoreClient()) client->NotifyImportEvent(event, params);
}

// Sends running totals, not differences: a receiver can replace its earlier figures with these.
void CProjectImportCommand::NotifyProjectStatistics(CCommandContext& context) {
    StringMap map = StatusMap(0);
    map["total_files"] = Decimal(m_Project.m_TotalFiles);
    map["total_size"] = Decimal(m_Project.m_TotalSize);
    map["match_files"] = Decimal(m_Project.m_MatchFiles);
    map["match_size"] = Decimal(m_Project.m_MatchSize);
    map["processed_files"] = Decimal(m_Project.m_ProcessedFiles);
    map["processed_size"] = Decimal(m_Project.m_ProcessedSize);
    std::ostringstream line;
    for (const auto& [key, value] : map) line << " " << key << "=" << value;
    VLOG(4, "Import Statistics" << line.str());
    Notify(context, IMPORT_STATISTICS, map);
}

// Stores the whole of m_Project, counters included. Callers set the new stage first and move
// m_Status on afterwards, so an exception from the database leaves the command in its old state
// for Fail to judge. The test point comes after the write, so a stop there finds the new stage on
// disk.
void CProjectImportCommand::WriteRow() {
    m_Import.UpdateProject(m_Project);
    if (m_Project.m_Status >= 0 && size_t(m_Project.m_Status) < std::size(kStagePoints))
        TestPoint(kStagePoints[m_Project.m_Status]);
}

// The common way out. An exception from closing the listing is logged and swallowed, because
// otherwise the database would stay open and the command would never finish. Several callers have
// already halted the database before sending their event, so Halt runs a second time here.
void CProjectImportCommand::End(CCommandContext& context) {
    try {
        m_Parser.Close();
    } catch (const std::exception& e) {
        VLOG(1, "Project import of [" << m_RootPath << "]: closing the listing failed: " << e.what());
    }
    m_Import.Halt();
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    Finish(context);
}

// The finished check keeps a command from ending twice when the operation has already ended it,
// for example through Fail.
void CProjectImportCommand::EndIfDropped(CCommandContext& context) {
    if (m_Dropped && !IsFinished()) End(context);
}

// Ends the command first and reports afterwards, with the event chosen by the state the exception
// came from. With the listing gone, a row at stage 3 or 4 repairs itself on the next run:
// LoadProjectDataFile returns false, RequestProjectData sets the stage back to 2 and asks the
// service again.
void CProjectImportCommand::Fail(CCommandContext& context, const char* what) {
    VLOG(1, "Project Import status for [" << m_RootPath << "] failed: exception: " << what);
    // The import folder holds the user's files that are not in a project yet: it stays for the
    // next run. The stored listing goes, so that the next run asks for it again.
    const bool started = m_Status != check_started && m_Status != init_import;
    // Kept from before End, so that the choice of event below does not depend on what finishing
    // does to the command.
    const EImportCommandStatus status = m_Status;
    End(context);
    // With an empty import path ProjectDataPath would name a file in the root of the disk, so
    // nothing is removed then.
    if (!m_Import.ImportPath().empty()) ::unlink(ProjectDataPath().c_str());
    // A failure in the two opening states is logged without an event, since IMPORT_STARTED has not
    // been reported for a row yet.
    if (!started) return;
    EImportEvent event = IMPORT_PROJECT_DATA_REQ_FAILED;
    switch (status) {
        case request_subscribe:
        case wait_subscription_reply:
            event = IMPORT_SUBSCRIPTION_FAILED;
            break;
        case import_project:
        case import_items:
            event = IMPORT_PROJECT_FOLDER_FAILED;
            break;
        case request_sync_init:
        case wait_sync_init_reply:
            event = IMPORT_REQ_INIT_FAILED;
            break;
        default:
            break;
    }
    Notify(context, event, StatusMap(os::kFailure));
}

// --- the states ---

void CProjectImportCommand::Execute(CCommandContext& context) {
    // Declared before anything else, so the mark covers the whole run, including EndIfDropped at
    // the end.
    CInCall inCall(m_InCall);
    if (CheckWaitingResponse(context)) return;
    CUpdateScheduler& scheduler = Scheduler(context);
    try {
        switch (m_Status) {
            case check_started:
                CheckImportStarted(context);
                break;
            case init_import:
                InitImport(context);
                break;
            case request_subscribe:
                RequestSubscribe(context);
                break;
            case request_project_data:
                RequestProjectData(context);
                break;
            case compute_project_statistics:
                ComputeProjectStatistics(context);
                break;
            case import_project:
                ImportProject(context);
                break;
            case import_items:
                ImportItems(context);
                break;
            case request_sync_init:
                RequestSyncInit(context);
                break;
            case wait_subscription_reply:
            case wait_project_data_reply:
            case wait_sync_init_reply:
                // Nothing to do until a reply or a connection change comes in; those handlers set
                // a new state and a short delay to wake the command.
                scheduler.SetInfiniteDelay(this);
                break;
            case init_failed:
            default:
                End(context);
                break;
        }
    } catch (const std::exception& e) {
        Fail(context, e.what());
    } catch (...) {
        Fail(context, CaughtException().c_str());
    }
    EndIfDropped(context);
}

// A folder without an import database or without a row to resume is ordinary at start-up, so the
// command ends here without an event. InitImport reports the same cases as IMPORT_START_FAILED.
void CProjectImportCommand::CheckImportStarted(CCommandContext& context) {
    if (m_Import.Open(m_RootPath) == os::kSuccess && LoadProject(context, true)) return;
    End(context);
}

void CProjectImportCommand::InitImport(CCommandContext& context) {
    const os::EStatusCode status = m_Import.Open(m_RootPath);
    if (status != os::kSuccess) {
        VLOG(1, "Project import of [" << m_RootPath << "] cannot open its database: " << status);
        Notify(context, IMPORT_START_FAILED, StatusMap(status));
        End(context);
        return;
    }
    if (!LoadProject(context, false)) {
        m_Import.Halt();
        Notify(context, IMPORT_START_FAILED, StatusMap(os::kResourceUnavailable));
        End(context);
    }
}

// Overwrites m_Project even when it returns false. After the last row is deleted its m_Id is
// therefore 0, and the final IMPORT_FINISHED event carries no project id.
bool CProjectImportCommand::LoadProject(CCommandContext& context, bool check) {
    m_Project = m_Import.GetProject();
    if (m_Project.m_Id == 0 || (check && m_Project.m_Status == 0)) return false;
    VLOG(3, "Project import of [" << m_RootPath << "]: project " << m_Project.m_ProjectId << " at stage "
                                  << m_Project.m_Status);
    // The stage is not looked at here, as the following states sort it out. A row stored at stage
    // 4 passes through RequestSubscribe, which sends nothing, to RequestProjectData, which reopens
    // the listing, reports the stored statistics and goes on to import_project.
    m_Status = request_subscribe;
    Scheduler(context).SetEpsilonDelay(this);
    Notify(context, IMPORT_STARTED, StatusMap(0));
    return true;
}

void CProjectImportCommand::RequestSubscribe(CCommandContext& context) {
    // Stage 2 and above mean the subscription is settled. Stage 1 means it was sent but no answer
    // was recorded, so it is sent again; HandleSubscriptionFailed copes with a service that had
    // already taken it.
    if (m_Project.m_Status > 1) {
        m_Status = request_project_data;
        Scheduler(context).SetEpsilonDelay(this);
        return;
    }
    if (SendRequest(context, kSubscribeListType, m_Project.m_RequestXml)) {
        // Stage 1 is what lets a later start-up check take this row up, since LoadProject with the
        // check flag refuses stage 0.
        m_Project.m_Status = 1;
        WriteRow();
        Notify(context, IMPORT_REQ_SUBSCRIBE, StatusMap(0));
        m_Status = wait_subscription_reply;
        return;
    }
    // Parked until the connection returns; a subscription never asked for is given up.
    if (m_Project.m_Status == 0) {
        m_Import.Halt();
        Notify(context, IMPORT_SUBSCRIPTION_FAILED, ErrorMap("DISCONNECTED"));
        End(context);
    }
}

// Branches on the stored stage: 3 and 4 need the listing on disk, 2 has to fetch it, and a later
// stage has no more use for it and goes straight to the init tree.
void CProjectImportCommand::RequestProjectData(CCommandContext& context) {
    switch (m_Project.m_Status) {
        case 3:
        case 4:
            if (LoadProjectDataFile()) {
                if (m_Project.m_Status == 3) {
                    m_Status = compute_project_statistics;
                } else {
                    NotifyProjectStatistics(context);
                    m_Status = import_project;
                }
            } else {
                // The stored listing is missing or cannot be opened. m_Status stays at
                // request_project_data, so the next run lands in case 2 and fetches a new one.
                m_Project.m_Status = 2;
                WriteRow();
            }
            break;
        case 2:
            if (SendRequest(context, kDatabaseStatusType, "cl_sync_req_database_status",
                            {{"projectid", m_Project.m_ProjectId}, {"reason", "import"}})) {
                Notify(context, IMPORT_REQ_PROJECT_DATA, StatusMap(0));
                m_Status = wait_project_data_reply;
            }
            // Returns without a delay of its own. If the request could not be sent, the state is
            // unchanged and NotifyConnected wakes the command to try again.
            return;
        default:
            m_Status = request_sync_init;
            break;
    }
    Scheduler(context).SetEpsilonDelay(this);
}

// Reads the listing in slices so that a long one does not hold up the engine thread. Every event
// uses up the batch, not just files: a listing whose end is event 450 takes three runs of 200, 200
// and 50. The totals reach the row together with stage 4, so a restart midway finds stage 3 and
// reads the listing from its start.
void CProjectImportCommand::ComputeProjectStatistics(CCommandContext& context) {
    for (int i = 0; i < kStatisticsBatch; ++i) {
        const int event = m_Parser.ReadNext();
        if (event == CProjectXmlParser::FILE) {
            const SProjectXmlElement& file = m_Parser.m_Element;
            ++m_Project.m_TotalFiles;
            m_Project.m_TotalSize += file.m_Size;
            // An MD5 seen for the first time gets an empty path, and the entry is passed on to the
            // search for the next copy. With three listed files of one MD5 and size but two local
            // copies, the total grows by 3 and the matches by 2.
            std::string& last = m_Matches[file.m_Md5];
            if (m_Import.FindNextFile(file.m_Md5, file.m_Size, last)) {
                ++m_Project.m_MatchFiles;
                m_Project.m_MatchSize += file.m_Size;
            }
        } else if (event == CProjectXmlParser::PROJECT_END || event == CProjectXmlParser::END_OF_DOCUMENT) {
            m_Project.m_Status = 4;
            WriteRow();
            // The reader now stands at the end, and the import has to walk the same listing from
            // its beginning, so it is opened afresh. A failure throws and ends in Fail.
            if (!LoadProjectDataFile()) throw CProjectXmlException("Cannot reopen the stored project listing");
            m_Matches.clear();
            m_Status = import_project;
            break;
        }
    }
    NotifyProjectStatistics(context);
    Scheduler(context).SetEpsilonDelay(this);
}

// Checks the connection before building the tree, which would be wasted work if it could not be
// sent. When sending is not possible, the state stays and NotifyConnected brings the command back
// here. A missing project row or a tree that cannot be built ends the import, but the import row
// keeps its stage for a later run.
void CProjectImportCommand::RequestSyncInit(CCommandContext& context) {
    if (!CanSendRequest(context)) return;
    CUpdateEngine* engine = Engine(context);
    CSyncItemPtr item = engine->ItemsDb().FindItemWithFileId(m_Project.m_ProjectId, std::string());
    if (item) {
        CGenerateInitXml init(engine, false);
        if (init.Process(item.Get())) {
            if (SendRequest(context, kInitResponseType, init.Text())) {
                Notify(context, IMPORT_REQ_INIT, StatusMap(0));
                m_Status = wait_sync_init_reply;
            }
            return;
        }
    }
    VLOG(1, "Project import of [" << m_RootPath << "]: no init tree for project " << m_Project.m_ProjectId);
    m_Import.Halt();
    Notify(context, IMPORT_REQ_INIT_FAILED, StatusMap(os::kFailure));
    End(context);
}

// --- replies ---

void CProjectImportCommand::ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string& body) {
    CInCall inCall(m_InCall);
    // The wait is over whatever the handler does, so the message id and the deadline are cleared
    // before it chooses the next state.
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    try {
        switch (m_Status) {
            case wait_subscription_reply:
                m_Project.m_Status = 2;
                WriteRow();
                m_Status = request_project_data;
                Scheduler(context).SetEpsilonDelay(this);
                break;
            case wait_project_data_reply:
                HandleProjectData(context, body);
                break;
            case wait_sync_init_reply:
                HandleSyncInit(context);
                break;
            default:
                // A reply that no state waits for is logged and changes nothing, so it cannot
                // advance the stored stage.
                VLOG(2, "Out of order commit: status=" << EnumString(m_Status) << " payload=" << body);
                break;
        }
    } catch (const std::exception& e) {
        Fail(context, e.what());
    }
    EndIfDropped(context);
}

void CProjectImportCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    CInCall inCall(m_InCall);
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    const char* code = ParseErrorCode(body);
    try {
        switch (m_Status) {
            case wait_subscription_reply:
                HandleSubscriptionFailed(context, code);
                break;
            case wait_project_data_reply:
                HandleProjectDataFailed(context, code);
                break;
            case wait_sync_init_reply:
                HandleSyncInitFailed(context, code);
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        Fail(context, e.what());
    }
    EndIfDropped(context);
}

// The listing must be on disk before stage 3 is written, because stage 3 tells a later run that it
// can read the file instead of asking again.
void CProjectImportCommand::HandleProjectData(CCommandContext& context, const std::string& body) {
    if (!LoadProjectData(body)) {
        HandleProjectDataFailed(context, "OUT_OF_DISK_SPACE");
        return;
    }
    m_Project.m_Status = 3;
    WriteRow();
    m_Status = compute_project_statistics;
    Scheduler(context).SetEpsilonDelay(this);
}

// The row is deleted once the service has confirmed the init tree. The open folder, the folder
// stack and the MD5 matches belong to the finished project and must be emptied before LoadProject
// takes the next row, or they would leak into its import.
void CProjectImportCommand::HandleSyncInit(CCommandContext& context) {
    m_Import.DeleteProject(m_Project);
    m_Folder = nullptr;
    m_Stack.clear();
    m_Matches.clear();
    if (LoadProject(context, false)) return;
    m_Import.Halt();
    // The programs ask for the lists once they hear of the end: not from the list of before.
    Engine(context)->ProjectManager().ListOutdated();
    Notify(context, IMPORT_FINISHED, StatusMap(0));
    End(context);
}

void CProjectImportCommand::HandleSubscriptionFailed(CCommandContext& context, const char* code) {
    // Already subscribed on the service, though not here yet: go on with the listing.
    if (code == RESPONSE_EXISTS &&
        !Engine(context)->ItemsDb().FindItemWithFileId(m_Project.m_ProjectId, std::string())) {
        m_Project.m_Status = 2;
        WriteRow();
        m_Status = request_project_data;
        Scheduler(context).SetEpsilonDelay(this);
        return;
    }
    // Back to stage 0: a start-up check then passes the row over, and it takes a request by the
    // user to subscribe again.
    m_Project.m_Status = 0;
    WriteRow();
    m_Import.Halt();
    Notify(context, IMPORT_SUBSCRIPTION_FAILED, ErrorMap(code));
    End(context);
}

// Goes back to stage 0, not 2, so the next run repeats the subscription as well and a start-up
// check does not retry by itself.
void CProjectImportCommand::HandleProjectDataFailed(CCommandContext& context, const std::string& code) {
    m_Project.m_Status = 0;
    WriteRow();
    m_Import.Halt();
    Notify(context, IMPORT_PROJECT_DATA_REQ_FAILED, ErrorMap(code));
    End(context);
}

// Unlike the two failures above, this leaves the row's stage alone: folders and files are already
// in place, and a later run needs to repeat no more than the stages still open.
void CProjectImportCommand::HandleSyncInitFailed(CCommandContext& context, const char* code) {
    m_Import.Halt();
    Notify(context, IMPORT_REQ_INIT_FAILED, ErrorMap(code));
    End(context);
}

// Closes the reader before the file beneath it is truncated. The result is true when the whole
// body was written, the descriptor closed without error and the parser could open the file.
bool CProjectImportCommand::LoadProjectData(const std::string& body) {
    m_Parser.Close();
    const std::string path = ProjectDataPath();
    // Never through a link someone left under that name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        VLOG(1, "Project import: cannot write " << path << ": " << std::strerror(errno));
        return false;
    }
    bool written = true;
    // A write may take fewer bytes than asked for, so the loop goes on from what was done: of
    // 10000 bytes with 4096 accepted, the next call offers the remaining 5904. An interrupted call
    // is repeated, and a result of 0 counts as failure, which keeps the loop from spinning.
    for (size_t done = 0; done < body.size();) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        done += size_t(n);
    }
    // Some file systems report a failed write as late as close, so its result counts too.
    if (::close(fd) != 0) written = false;
    if (!written) {
        VLOG(1, "Project import: cannot write " << path << ": " << std::strerror(errno));
        ::unlink(path.c_str());
        return false;
    }
    // Leaves the reader at the start of the new file, where ComputeProjectStatistics begins.
    return m_Parser.OpenFile(path);
}

// Also serves to rewind: closing and reopening puts the reader back at the first element. False
// sends RequestProjectData back to fetching the listing.
bool CProjectImportCommand::LoadProjectDataFile() {
    m_Parser.Close();
    struct stat st {};
    // Only the file this command wrote: a regular file, not a link.
    if (::lstat(ProjectDataPath().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return m_Parser.OpenFile(ProjectDataPath());
}

void CProjectImportCommand::RevertSubscription(CCommandContext& context) {
    Engine(context)->LocalUpdate().UnsubscribeProjectId(m_Project.m_ProjectId, std::string());
}

// --- connection ---

void CProjectImportCommand::NotifyConnected(CCommandContext& context) {
    CInCall inCall(m_InCall);
    CAgentCommand::NotifyConnected(context);
    // An answer to a request sent over the old connection is not waited for any longer: each
    // waiting state steps back to the one that sends, and the request goes out again. Other states
    // keep their place and are merely woken, which also revives a request state that could not
    // send earlier.
    switch (m_Status) {
        case wait_subscription_reply:
            m_Status = request_subscribe;
            break;
        case wait_project_data_reply:
            m_Status = request_project_data;
            break;
        case wait_sync_init_reply:
            m_Status = request_sync_init;
            break;
        default:
            break;
    }
    Scheduler(context).SetEpsilonDelay(this);
    EndIfDropped(context);
}

void CProjectImportCommand::NotifyDisconnected(CCommandContext& context) {
    CInCall inCall(m_InCall);
    CAgentCommand::NotifyDisconnected(context);
    // Only a state waiting for a reply is held up by the lost connection, so only then is it
    // reported. The state itself stays, and NotifyConnected turns it back into a request.
    if (m_Status == wait_subscription_reply || m_Status == wait_project_data_reply || m_Status == wait_sync_init_reply)
        Notify(context, IMPORT_DISCONNECTED, StatusMap(0));
    EndIfDropped(context);
}

void CProjectImportCommand::InternalDump(CInternalDump& dump) const {
    CCommand::InternalDump(dump);
    dump.Dump("m_RootPath", m_RootPath);
    dump.Dump("m_Status", std::string(EnumString(m_Status)));
    dump.Dump("m_ResponseMsgId", int64_t(m_ResponseMsgId));
    dump.Dump("m_Import", m_Import);
    dump.Dump("m_Project", m_Project);
}

}  // namespace velko::sync
