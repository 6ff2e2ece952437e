/*
 * Carries one import from request to summary as a chain of states. A start event is checked, the
 * staging folder and its database are prepared, and a new loader is started; its thread merely
 * signals a loop source, and OnLoaderSource turns each status change into one step of ActOnStatus.
 * When the copy finishes, the database is closed and the agent takes over, and its numbered events
 * then drive the display until Summary or Error ends in ImportFinished. A non-zero m_Timer marks
 * the phase in which the copy can still be stopped, and m_ImportRunning marks the agent's phase.
 * Text for the window is gathered in m_Display and pushed out whole by Redraw.
 */
#include "client/statusapp/import/ProjectLoaderController.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdlib>

#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"
#include "client/common/projects/SubscriptionRequest.h"
#include "client/statusapp/import/ImportLog.h"
#include "common/os/PathContainment.h"
#include "common/text/LogText.h"

namespace velko::statusapp {

namespace {

using client::FormatLocalized;
using client::LocalizedText;

// Keeps empty pieces, so the result has at least one item: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty string. The callers rely on both, one to drop the tail after the last
// separator, the other to notice an empty project id.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

// The pointer leads into the event's own map, so it is good only while the event lives; null means
// the key is absent, which differs from an empty value.
const std::string* Find(const projects::TAgentEvent& event, const char* key) {
    auto it = event.find(key);
    return it == event.end() ? nullptr : &it->second;
}

// Takes the first item with that key. A missing key and a text that is not a number both read as
// 0, so a caller cannot tell them from a real zero.
int64_t Number(const std::vector<std::pair<std::string, std::string>>& params, const char* key) {
    for (const auto& [k, v] : params)
        if (k == key) return std::strtoll(v.c_str(), nullptr, 10);
    return 0;
}

// Resolves links, "." and ".." and needs the path to exist; an empty string stands for any
// failure.
std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// A whole of 0 counts as complete, which avoids dividing by zero and shows an empty file as 100%
// done.
double Percent(int64_t part, int64_t whole) {
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 100.0;
}

std::string Size(int64_t bytes) { return client::FileSizeString(bytes); }

}  // namespace

// Keeps the order and any duplicates. For "match_files=3", 0x18, "total_files=10", 0x18 the split
// gives three pieces, the last one empty and dropped, which leaves two pairs. Text without a
// single 0x18 gives an empty list.
std::vector<std::pair<std::string, std::string>> ParseImportParams(const std::string& params) {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string> items = Split(params, '\x18');
    // Split returns at least one piece, so there is always something to remove here.
    items.pop_back();  // what follows the last separator
    for (const std::string& item : items) {
        const size_t first = item.find('=');
        // An item without "=" is kept as a key with an empty value instead of being skipped.
        if (first == std::string::npos) {
            out.emplace_back(item, std::string());
            continue;
        }
        // For "k=a=b" the signs stand at 1 and 3, so the value has 3 - 1 - 1 = 1 character, "a",
        // and the rest is dropped.
        const size_t second = item.find('=', first + 1);
        out.emplace_back(item.substr(0, first),
                         item.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    }
    return out;
}

CProjectLoaderController::CProjectLoaderController(projects::IAgentPort& port, platform::CEventLoop& loop,
                                                   IImportProjects& projects, std::string agentId)
    : m_Port(port), m_Loop(loop), m_Projects(projects), m_AgentId(std::move(agentId)) {
    // The source comes before the targets, so its id is known before a start event can create a
    // loader that signals it.
    m_LoaderSource = m_Loop.AddSource([this] { OnLoaderSource(); });
    m_Port.RegisterTarget(this, kProjectImportStart, [this](const projects::TAgentEvent& e) { HandleProjectImportStart(e); });
    m_Port.RegisterTarget(this, kProjectImportEventName,
                          [this](const projects::TAgentEvent& e) { HandleProjectImportEvent(e); });
    m_Display.HideTitle = LocalizedText("ProjectLoaderController.Hide", "Hide");
}

CProjectLoaderController::~CProjectLoaderController() {
    // The order matters. First no new event can come in, then the timer stops, then the loader is
    // cancelled and joined. Until that join its thread may still record digests and signal the
    // source, so the source and the import database are let go after it.
    m_Port.UnregisterTarget(this);
    InvalidateTimer();
    // The loader's thread ends before the source it signals goes.
    m_Loader.reset();
    m_Loop.RemoveSource(m_LoaderSource);
    m_ProjectImport.Halt();
}

void CProjectLoaderController::SetView(IProjectLoaderView* view) {
    // The redraw gives a newly attached window the current state at once, even in the middle of an
    // import; for null it does nothing.
    m_View = view;
    Redraw();
}

std::string CProjectLoaderController::MenuItemTitle() {
    return LocalizedText("MenuItem.ProjectLoading", "Project loading...");
}

// The two halves are the two phases: the loader's thread, then the agent's work from the hand-over
// until ImportFinished clears the flag.
bool CProjectLoaderController::IsExecuting() const {
    return (m_Loader && m_Loader->IsExecuting()) || m_ImportRunning;
}

void CProjectLoaderController::Reply(int result, bool running) {
    // The "running" key is sent just with the busy answer; in the other answers it is absent, not
    // "0".
    projects::TAgentEvent values{{"result", std::to_string(result)}};
    if (running) values["running"] = "1";
    m_Port.PostAgentEvent(m_AgentId, kProjectImportResponse, values);
}

// Only looks and logs, and changes nothing on disk or in the controller, so a refusal leaves the
// state of an earlier import as it was.
bool CProjectLoaderController::CheckRequest(const std::string& source, const std::string& root) const {
    if (!m_Projects.IsProjectRoot(root)) {
        VELKO_IMPORT_LOG("ERROR: project import refused: " << LogText(root) << " is no project folder");
        return false;
    }
    struct stat st {};
    // Both paths are resolved before they are compared, because a link or a ".." could otherwise
    // hide that source and staging folder overlap.
    const std::string realSource = RealPath(source);
    const std::string realRoot = RealPath(root);
    if (realSource.empty() || realRoot.empty() || ::stat(realSource.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        VELKO_IMPORT_LOG("ERROR: project import refused: source " << LogText(source) << " is no folder");
        return false;
    }
    // The staging folder is emptied before and after: the source may neither hold it nor lie in it.
    const std::string staging = realRoot + "/" + sync::IMPORT_FOLDER_NAME;
    // Both directions count. With root /home/a/P and source /home/a the staging folder lies below
    // the source, and the copy would run into itself; with the source inside the staging folder
    // the cleanup would delete what is to be copied. A sibling such as /home/a/P/Docs passes.
    if (StartsWithPath(staging, realSource) || StartsWithPath(realSource, staging)) {
        VELKO_IMPORT_LOG("ERROR: project import refused: source " << LogText(source) << " and staging folder "
                                                          << LogText(staging) << " overlap");
        return false;
    }
    return true;
}

// Nothing is replaced until the request has passed its checks, and the loader's thread starts
// last, when folder, database and counters are ready. An event lacking one of the four keys gets a
// log line and no answer; the other refusals are answered.
void CProjectLoaderController::HandleProjectImportStart(const projects::TAgentEvent& event) {
    // Must come first: the steps below replace the loader and empty the staging folder, which a
    // running import still needs.
    if (IsExecuting()) {
        Reply(1, true);
        return;
    }
    const std::string* ids = Find(event, "project-ids");
    const std::string* xmls = Find(event, "subscribe-xmls");
    const std::string* path = Find(event, "path");
    const std::string* root = Find(event, "project-root");
    if (!ids || !xmls || !path || !root) {
        VELKO_IMPORT_LOG("ERROR: unable to start project import for: " << LogText(ids ? *ids : "(null)") << " and "
                                                              << LogText(path ? *path : "(null)") << " and "
                                                              << LogText(root ? *root : "(null)"));
        return;
    }
    std::vector<std::string> projectIds = Split(*ids, ',');
    std::vector<std::string> projectXmls = Split(*xmls, ',');
    // Id and request belong together by position, so the counts must match: ids "12,15" need two
    // requests, such as "0,0". An empty id list splits into one empty id and is refused by the
    // loop below.
    bool valid = projectIds.size() == projectXmls.size();
    for (const std::string& id : projectIds) valid = valid && !id.empty();
    // CheckRequest logs its own reason and is skipped when the lists are already invalid, so each
    // refusal logs one cause. Both kinds get the same answer.
    if (!valid || !CheckRequest(*path, *root)) {
        if (!valid) VELKO_IMPORT_LOG("ERROR: project import refused: project ids and requests do not pair up");
        Reply(os::kInvalidPath, false);
        return;
    }
    // A finished loader of an earlier import goes (its thread has ended).
    m_Loader.reset();
    // A drop still pending for the earlier loader must not hit the new one.
    m_DropLoader = false;
    // A loader runs once, so each accepted request gets a new one. It stays idle until
    // StartForPath at the end, and the failure paths before that simply discard it.
    m_Loader = std::make_unique<CProjectLoader>(static_cast<IProjectLoaderDelegate*>(this));
    m_SourcePath = *path;
    m_ProjectIds = std::move(projectIds);
    m_ProjectXmls = std::move(projectXmls);
    m_ProjectRootPath = *root;

    // The second attempt happens only after a successful cleanup, and just once. If the cleanup
    // fails, its status is the one answered and acted upon below.
    os::EStatusCode status = m_ProjectImport.Initialize(m_ProjectRootPath);
    if (status == os::kFileExistsError) {
        // Left by an earlier run that did not end (the program was killed while copying).
        status = m_ProjectImport.Cleanup();
        if (status != os::kSuccess) {
            VELKO_IMPORT_LOG("ERROR: Unable to cleanup project Import folder: " << LogText(m_ProjectImport.ImportPath()));
        } else {
            status = m_ProjectImport.Initialize(m_ProjectRootPath);
        }
    }
    // The answer goes out before the project list is written, so a database error there is
    // reported by a second answer with kFailure.
    Reply(status, false);
    if (status != os::kSuccess) {
        VELKO_IMPORT_LOG("ERROR: Unable to initialize projectImport: " << static_cast<int>(status));
        // Halt goes before Cleanup, so that the database is closed before its folder is removed.
        m_ProjectImport.Halt();
        // With kFileExistsError the folder was not made by this attempt, so it is left alone.
        if (status != os::kFileExistsError) m_ProjectImport.Cleanup();
        m_Loader.reset();
        Close();
        return;
    }
    try {
        // Has to be done before the loader starts: from then on the loader's thread writes its
        // digests to the same database.
        SetProjects();
    } catch (const sqlite3x::database_error& e) {
        VELKO_IMPORT_LOG("ERROR: Unable to write the projects to import: " << e.what());
        Reply(os::kFailure, false);
        m_ProjectImport.Halt();
        m_ProjectImport.Cleanup();
        m_Loader.reset();
        Close();
        return;
    }

    m_Project = 0;
    // These must be zero before the agent's first kImportStarted, which adds them to the totals
    // over all projects.
    m_MatchFiles = m_ProcessedFiles = m_TotalFiles = 0;
    m_MatchSize = m_ProcessedSize = m_TotalSize = 0;
    m_AllMatchFiles = m_AllTotalFiles = 0;
    m_AllMatchSize = m_AllTotalSize = 0;
    // 6 is none of the loader's status values (0 to 5), so the first status seen counts as a
    // change, even kLoaderScanning, which is 0.
    m_PreviousProgressStatus = 6;
    // A stop left over from an earlier run would turn this loader's finish into a cancel.
    m_Stopping = false;
    m_WindowClosed = false;
    m_Display.HideTitle = LocalizedText("ProjectLoaderController.Hide", "Hide");
    m_Display.CancelVisible = true;
    m_Loader->SetTargetPath(m_ProjectImport.ImportPath());
    // The loader may signal at once, but OnLoaderSource runs on this same thread and so not before
    // this method returns. The timer below is therefore set before any status can clear it.
    m_Loader->StartForPath(m_SourcePath);
    InvalidateTimer();
    m_Timer = m_Loop.AddTimer(m_Loop.GetClock().Now() + kImportProgressInterval, kImportProgressInterval,
                              [this] { UpdateView(); });
    ShowWindow();
}

// Relies on the caller's check that both lists are equally long. A database error leaves as an
// exception, which the start handler catches to undo the preparation.
void CProjectLoaderController::SetProjects() {
    std::vector<sync::SSubscriptionXml> list;
    for (size_t i = 0; i < m_ProjectIds.size(); ++i) {
        std::string xml = m_ProjectXmls[i];
        // A request of "0" is a placeholder: it is replaced by a generated request for that id
        // with Include set. Any other text is passed on unchanged.
        if (xml == "0") {
            sync::SSubscriptionPoint point;
            point.Id = m_ProjectIds[i];
            point.Include = true;
            xml = sync::GenerateSubsciptionRequestXml(point, true);
        }
        list.push_back({m_ProjectIds[i], xml});
    }
    m_ProjectImport.SetSubscribeList(list);
}

// --- The loader (its thread, then the loop) ------------------------------------------------------

bool CProjectLoaderController::Md5Calculated(const std::string& md5, const std::string& relativePath) {
    // Called on the loader's thread for each finished copy. Both a refused path and a database
    // error become false, the one signal the loader understands as a failed run.
    try {
        // AddFile takes the path first and the digest second, the reverse of this method's
        // parameters. Both are strings, so the compiler would not notice a swap.
        if (m_ProjectImport.AddFile(relativePath, md5) != os::kSuccess) {
            VELKO_IMPORT_LOG("ERROR: copy not recorded, not a file below the import folder: " << LogText(relativePath));
            return false;
        }
        return true;
    } catch (const sqlite3x::database_error& e) {
        // Without its digests the import would download everything: the loader fails and says so.
        VELKO_IMPORT_LOG("ERROR: Unable to record " << LogText(relativePath) << ": " << e.what());
        return false;
    }
}

// No data travels with the signal. OnLoaderSource reads the status for itself, so of several
// changes before the loop's next turn it sees the last.
void CProjectLoaderController::ProjectLoaderChanged() { m_Loop.SignalSource(m_LoaderSource); }

// Needed besides the final report: while that is handled the thread may still be running, and a
// cancelled loader could then not be dropped. This signal gives the loop another turn to do it.
void CProjectLoaderController::ProjectLoaderEnded() { m_Loop.SignalSource(m_LoaderSource); }

void CProjectLoaderController::OnLoaderSource() {
    // A signal can still be pending after its loader was dropped.
    if (!m_Loader) return;
    const uint64_t status = m_Loader->ProgressStatus();
    if (status != m_PreviousProgressStatus) {
        // Changes are read on the loop's next turn: a short copy may have passed through the
        // copying state unseen, and the window still shows it before the hand-over.
        const bool copyingUnseen = status == kLoaderFinished && (m_PreviousProgressStatus < kLoaderCopying ||
                                                                 m_PreviousProgressStatus == 6);
        m_PreviousProgressStatus = status;
        // Going from 0 to 3, the copying step is acted out first and then the finish. The start
        // value 6 is not below kLoaderCopying, which is why it has a test of its own.
        if (copyingUnseen) ActOnStatus(kLoaderCopying);
        ActOnStatus(status);
    }
    // Dropped once its thread has ended (then the join returns at once).
    if (m_DropLoader && m_Loader && !m_Loader->IsExecuting()) {
        m_Loader.reset();
        m_DropLoader = false;
    }
}

// Runs once per status change seen. kLoaderScanned has no case and merely redraws, so the scan's
// labels stay until copying begins.
void CProjectLoaderController::ActOnStatus(uint64_t status) {
    // The user stopped the copy: a loader that finished meanwhile is not handed to the agent.
    if (m_Stopping && status == kLoaderFinished) status = kLoaderCancelled;
    switch (status) {
    case kLoaderScanning:
        ClearAndHideAllLabels();
        m_Display.Step = LocalizedText("ProjectLoaderController.Scanning", "Scanning Location...");
        m_Display.Progress.Visible = true;
        break;
    case kLoaderCopying:
        ClearAndHideAllLabels();
        m_Display.File.Visible = true;
        m_Display.Progress.Visible = true;
        m_Display.Step = LocalizedText("ProjectLoaderController.Indexing", "Copying and Indexing...");
        break;
    case kLoaderFinished:
        // With the timer gone the stop button no longer cancels, which has to hold before the
        // agent gets the folder. UpdateView is then called by hand, as no further tick will show
        // the final figures.
        InvalidateTimer();
        UpdateView();
        StartProjectImport();
        m_Display.CancelVisible = false;
        break;
    case kLoaderCancelled:
        // The loader is marked here, not destroyed, because its thread may still be returning from
        // its last report. If it has already ended, OnLoaderSource drops it in this same turn.
        m_Stopping = false;
        InvalidateTimer();
        m_DropLoader = true;
        m_ProjectImport.Halt();
        m_ProjectImport.Cleanup();
        CloseWindow();
        break;
    case kLoaderFailed:
        // The window stays open with the error as its step, and ImportFinished turns the hide
        // button into "Close". The loader object remains until the next request or the destructor.
        InvalidateTimer();
        ClearAndHideAllLabels();
        m_Display.Step = LocalizedText("ProjectLoaderController.Error", "Error occured during process. Process aborted");
        m_Display.CancelVisible = false;
        m_ProjectImport.Halt();
        ImportFinished();
        break;
    default:
        break;
    }
    Redraw();
}

void CProjectLoaderController::WaitForLoader() {
    if (!m_Loader) return;
    // The status is acted upon directly, without a turn of the loop. The signal still pending
    // later finds the status unchanged and does not repeat the step.
    m_Loader->Wait();
    OnLoaderSource();
}

// Sets values only; which lines are visible is decided in ActOnStatus. In the states not named
// here the last values stay as they are.
void CProjectLoaderController::UpdateView() {
    if (!m_Loader) return;
    const SLoaderProgress p = m_Loader->Progress();
    if (p.Status == kLoaderCopying || p.Status == kLoaderFinished) {
        m_Display.File.Value = FormatLocalized("ProjectLoaderController.fileText", "%s - %.0f%% done",
                                               p.CurrentFileName.c_str(), Percent(p.CurrentFileDone, p.CurrentFileSize));
        // The percentage goes by bytes, not files: 1 of 2 files with 90 of 100 bytes copied reads
        // "90.0%". The casts make the int64_t counts fit %lld on every platform.
        m_Display.Progress.Value = FormatLocalized(
            "ProjectLoaderController.Progress1", "%lld of %lld files (%s of %s) - %.1f%% done",
            static_cast<long long>(p.TotalFilesDone), static_cast<long long>(p.TotalFileCount),
            Size(p.TotalCompletedBytes).c_str(), Size(p.TotalSize).c_str(), Percent(p.TotalCompletedBytes, p.TotalSize));
    } else if (p.Status == kLoaderScanning) {
        // No percentage here, since the whole is not known until the scan has ended.
        m_Display.Progress.Value = FormatLocalized("ProjectLoaderController.Progress", "%lld files - %s",
                                                   static_cast<long long>(p.TotalFileCount), Size(p.TotalSize).c_str());
    }
    Redraw();
}

void CProjectLoaderController::StartProjectImport() {
    // Closing the database lets the agent open it. From here on the agent owns the staging
    // folder: a second request before the agent's first event must not empty it.
    m_ProjectImport.Halt();
    m_ImportRunning = true;
    VELKO_IMPORT_LOG("Project import handed over to the agent: " << LogText(m_ProjectRootPath));
    // The agent is told the project root, not the staging folder's own path.
    m_Port.PostAgentEvent(m_AgentId, "sync_request", {{"command", "project-import-start"}, {"root-path", m_ProjectRootPath}});
}

// The common end of a failed copy, an agent's error and a completed import. It leaves the step and
// the labels alone, so a summary or an error text stays readable until the user closes the window.
void CProjectLoaderController::ImportFinished() {
    m_ImportRunning = false;
    m_ProjectImport.Cleanup();
    m_Display.HideTitle = LocalizedText("ProjectLoaderController.Close", "Close");
    m_Projects.RequestProjects();
    Redraw();
}

// May be called repeatedly. Resetting the id to 0 matters beyond the timer itself, because the
// stop and close handlers read it as "no longer copying".
void CProjectLoaderController::InvalidateTimer() {
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    m_Timer = 0;
}

// Touches the six lines and the second to-be-synced line; step, cancel button and hide title
// survive, so callers set a new step themselves.
void CProjectLoaderController::ClearAndHideAllLabels() {
    for (SImportLine* line : {&m_Display.Project, &m_Display.File, &m_Display.Matched, &m_Display.ToBeSynced,
                              &m_Display.Status, &m_Display.Progress}) {
        line->Value.clear();
        line->Visible = false;
    }
    m_Display.ToBeSynced2ndLine.clear();
}

// --- The agent's phase ----------------------------------------------------------------------------

void CProjectLoaderController::HandleProjectImportEvent(const projects::TAgentEvent& event) {
    const std::string* number = Find(event, "event");
    const std::string* params = Find(event, "params");
    // A missing number becomes -1, which matches no event and ends in the default case's log line.
    const int value = number ? std::atoi(number->c_str()) : -1;
    VELKO_IMPORT_LOG("Project import event: " << value << " with params: " << LogText(params ? *params : "(null)"));
    // Without "params" the event is ignored whatever its number, so it changes neither state nor
    // counters.
    if (!params) return;
    const auto items = ParseImportParams(*params);
    // The name is looked up before the switch, because the displays below use it. An event without
    // "project_id" keeps the name of the one before.
    for (const auto& [key, text] : items) {
        if (key == "project_id") {
            m_ProjectName = m_Projects.ProjectName(text);
            break;
        }
    }
    switch (value) {
    case kImportStarted:
        m_ImportRunning = true;
        m_WindowClosed = false;
        // Comes once per project. The previous project's figures move into the totals before they
        // are cleared: if the first matched 3 of 10 files, the totals become 3 of 10 when the
        // second starts. For the first project zeros are added.
        m_Project += 1;
        m_AllMatchFiles += m_MatchFiles;
        m_AllTotalFiles += m_TotalFiles;
        m_AllMatchSize += m_MatchSize;
        m_AllTotalSize += m_TotalSize;
        m_MatchFiles = m_ProcessedFiles = m_TotalFiles = 0;
        m_MatchSize = m_ProcessedSize = m_TotalSize = 0;
        break;
    case kImportStartFailed:
        Error(LocalizedText("ProjectLoaderController.IMPORT_START_FAILED", "Import start failed."));
        break;
    case kImportReqSubscribe:
        PhaseDisplay(LocalizedText("ProjectLoaderController.Initializing", "Initializing Sync with server..."),
                     LocalizedText("ProjectLoaderController.RequestingFileData", "Requesting file data from service..."));
        break;
    case kImportSubscriptionFailed:
        Error(LocalizedText("ProjectLoaderController.IMPORT_SUBSCRIPTION_FAILED", "Import subscription failed."));
        break;
    case kImportDisconnected:
        Error(LocalizedText("ProjectLoaderController.IMPORT_DISCONNECTED", "Import disconnected."));
        break;
    case kImportReqProjectData:
    // Known events with nothing to show; listing them keeps them out of the default case's error
    // log.
    case kImportFolder:
        break;
    case kImportProjectDataReqFailed:
        Error(LocalizedText("ProjectLoaderController.IMPORT_PROJECT_DATA_REQ_FAILED", "Import project data request failed."));
        break;
    case kImportProjectFolderFailed:
        Error(LocalizedText("ProjectLoaderController.IMPORT_PROJECT_FOLDER_FAILED", "Import project folder failed."));
        break;
    case kImportStatistics:
        StatisticsDisplay(items);
        break;
    case kImportFile:
    case kImportFileNotFound:
        // Found or not, the file counts as processed. The matched count is not touched here, as it
        // comes from the statistics event alone, and so does the total shown.
        m_ProcessedFiles += 1;
        m_Display.Project.Visible = true;
        m_Display.Project.Value = m_ProjectName;
        m_Display.Progress.Visible = true;
        m_Display.Progress.Value = FormatLocalized("ProjectLoaderController.Progress2", "%d of %d files", m_ProcessedFiles,
                                                   m_TotalFiles);
        break;
    case kImportReqInit:
        PhaseDisplay(LocalizedText("ProjectLoaderController.Populating", "Populating Project..."),
                     LocalizedText("ProjectLoaderController.SyncingWithServer", "Syncing with server"));
        break;
    case kImportReqInitFailed:
        Error(LocalizedText("ProjectLoaderController.IMPORT_REQ_INIT_FAILED", "Import request initialization failed."));
        break;
    case kImportFinished:
        // Each project finishes on its own, but the summary waits for the last one. With two ids
        // the first finish sees 1 against 2 and does nothing; the second sees 2 against 2.
        if (m_Project == static_cast<int>(m_ProjectIds.size())) Summary();
        break;
    default:
        VELKO_IMPORT_LOG("ERROR: unknown value for event!");
        break;
    }
    Redraw();
}

// The clearing comes first, so that lines of the previous phase, such as file counts, do not stay
// beside the new status.
void CProjectLoaderController::PhaseDisplay(const std::string& step, const std::string& status) {
    ClearAndHideAllLabels();
    m_Display.Step = step;
    m_Display.Project.Visible = true;
    m_Display.Project.Value = m_ProjectName;
    m_Display.Status.Visible = true;
    m_Display.Status.Value = status;
}

void CProjectLoaderController::StatisticsDisplay(const std::vector<std::pair<std::string, std::string>>& params) {
    m_ImportRunning = true;
    m_WindowClosed = false;
    ClearAndHideAllLabels();
    m_Display.Step = LocalizedText("ProjectLoaderController.Populating", "Populating Project...");
    // The figures replace the current project's counters instead of adding to them, including the
    // processed count that file events have been raising. A key missing from the event sets its
    // counter to 0.
    m_MatchFiles = static_cast<int>(Number(params, "match_files"));
    m_ProcessedFiles = static_cast<int>(Number(params, "processed_files"));
    m_TotalFiles = static_cast<int>(Number(params, "total_files"));
    m_MatchSize = Number(params, "match_size");
    m_ProcessedSize = Number(params, "processed_size");
    m_TotalSize = Number(params, "total_size");
    m_Display.Project.Visible = true;
    m_Display.Project.Value = m_ProjectName;
    m_Display.Progress.Visible = true;
    m_Display.Progress.Value =
        FormatLocalized("ProjectLoaderController.Progress2", "%d of %d files", m_ProcessedFiles, m_TotalFiles);
    m_Display.Matched.Visible = true;
    m_Display.Matched.Value = FormatLocalized("ProjectLoaderController.Matches", "%d of %d files (%s of %s)", m_MatchFiles,
                                              m_TotalFiles, Size(m_MatchSize).c_str(), Size(m_TotalSize).c_str());
}

void CProjectLoaderController::Summary() {
    // The last project is added here because no further kImportStarted follows to do it. With 3 of
    // 10 files from the first project and 5 of 8 from the second, the window shows 8 of 18.
    m_AllMatchFiles += m_MatchFiles;
    m_AllTotalFiles += m_TotalFiles;
    m_AllMatchSize += m_MatchSize;
    m_AllTotalSize += m_TotalSize;
    // Cleared so that the same figures cannot enter the totals twice.
    m_MatchFiles = m_TotalFiles = 0;
    m_MatchSize = m_TotalSize = 0;
    ClearAndHideAllLabels();
    m_Display.Step = LocalizedText("ProjectLoaderController.Finished", "Import Finished");
    m_Display.Project.Visible = true;
    m_Display.Project.Value = m_ProjectIds.size() == 1
                                  ? m_ProjectName
                                  : LocalizedText("ProjectLoaderController.MultipleProjects", "Multiple projects");
    m_Display.Matched.Visible = true;
    m_Display.Matched.Value =
        FormatLocalized("ProjectLoaderController.Matches", "%d of %d files (%s of %s)", m_AllMatchFiles, m_AllTotalFiles,
                        Size(m_AllMatchSize).c_str(), Size(m_AllTotalSize).c_str());
    m_Display.ToBeSynced.Visible = true;
    // What did not match locally is the remainder: 8 of 18 matched leaves 10 of 18 to be synced,
    // and the sizes are worked out the same way.
    m_Display.ToBeSynced.Value = FormatLocalized(
        "ProjectLoaderController.ToBeSynced", "%d of %d files (%s of %s)", m_AllTotalFiles - m_AllMatchFiles,
        m_AllTotalFiles, Size(m_AllTotalSize - m_AllMatchSize).c_str(), Size(m_AllTotalSize).c_str());
    // With no bytes at all Percent would give 100 and the sentence would claim local matches, so
    // the line stays empty. For 300 of 400 bytes it names 75% and 25%.
    if (m_AllTotalSize != 0) {
        const double matched = Percent(m_AllMatchSize, m_AllTotalSize);
        m_Display.ToBeSynced2ndLine =
            FormatLocalized("ProjectLoaderController.ToBeSynced2",
                            "%.0f%% of content from locally matched files. Rest %.0f%% will be synced from service",
                            matched, 100.0 - matched);
    }
    m_Display.Status.Visible = true;
    m_Display.Status.Value = LocalizedText("ProjectLoaderController.CompletedSuccessfully",
                                           "Project Loader completed successfully");
    VELKO_IMPORT_LOG("Project import finished: " << LogText(m_Display.Project.Value) << ": matched "
                                        << m_Display.Matched.Value << ", to be synced " << m_Display.ToBeSynced.Value
                                        << ". " << m_Display.ToBeSynced2ndLine);
    ImportFinished();
}

// With a window, the cleanup waits for the user's answer. Until then the staging folder stays and
// m_ImportRunning is unchanged, so a new request may still be answered as busy.
void CProjectLoaderController::Error(const std::string& text) {
    VELKO_IMPORT_LOG("ERROR: " << text);
    SImportAlert alert;
    alert.Message = LocalizedText("ProjectLoaderController.ImportError", "Project Loader failed");
    alert.Details = text;
    alert.Buttons = {LocalizedText("ProjectLoaderController.Ok", "Ok")};
    // Captures the controller, so the view must not call it once the controller is gone. The
    // button's index is ignored, as there is a single button.
    auto done = [this](int) {
        ImportFinished();
        CloseWindow();
    };
    if (m_View) {
        m_View->ShowAlert(alert, done);
    } else {
        // Without a window nobody can answer, and the import would stay marked as running; so it
        // ends at once.
        done(0);
    }
}

// --- The window -----------------------------------------------------------------------------------

void CProjectLoaderController::Redraw() {
    if (m_View) m_View->Update(m_Display);
}

void CProjectLoaderController::ShowWindow() {
    // The content is updated before the window appears, so it does not come up with old text.
    Redraw();
    if (m_View) m_View->Show();
}

void CProjectLoaderController::CloseWindow() {
    // Hides and nothing more; m_WindowClosed is left to Close and WindowWillClose.
    if (m_View) m_View->Hide();
}

void CProjectLoaderController::Close() {
    // While something runs the flag stays false, which keeps the menu item visible as the way back
    // to the window.
    if (!IsExecuting()) m_WindowClosed = true;
    CloseWindow();
}

// Hiding stops nothing, and unlike Close it leaves m_WindowClosed alone even after the import has
// ended.
void CProjectLoaderController::HideButtonPressed() { CloseWindow(); }

void CProjectLoaderController::WindowWillClose() {
    if (!IsExecuting()) m_WindowClosed = true;
    // Copying as far as the window knows: the loader's thread may have ended already, with its
    // last change still to be acted upon on the loop; the stop wins over it all the same.
    if (m_Timer != 0) {
        InvalidateTimer();
        // Makes ActOnStatus treat a finish that is already waiting as a cancel. After the
        // hand-over the timer is 0, this branch is skipped, and the agent goes on importing.
        m_Stopping = true;
        if (m_Loader) m_Loader->Cancel();
    }
}

// Nothing is stopped until the answer arrives. The copy goes on behind the question, so the phase
// is tested in the callback and not here.
void CProjectLoaderController::StopButtonPressed() {
    SImportAlert alert;
    alert.Message = LocalizedText("ProjectLoaderController.StopAreYouSure", "Are you sure?");
    alert.Details = LocalizedText("ProjectLoaderController.StopDetails",
                                  "Are you sure, you want to stop import process and delete all files copied until now?");
    alert.Buttons = {LocalizedText("ProjectSyncErrors.Yes", "Yes"), LocalizedText("ProjectSyncErrors.No", "No")};
    auto answered = [this](int button) {
        // Index 0 is "Yes", the first of the buttons above; their order and this test belong
        // together.
        if (button != 0) return;
        if (m_Timer != 0) {
            // Still copying: the loader's cancelled state cleans up.
            InvalidateTimer();
            m_Stopping = true;
            if (m_Loader) m_Loader->Cancel();
            CloseWindow();
            return;
        }
        // Reached when the timer is gone by the time of the answer, for instance because the copy
        // finished while the question was open.
        SImportAlert invalid;
        invalid.Message = LocalizedText("ProjectLoaderController.OperationInvalid", "Operation invalid");
        invalid.Details = LocalizedText("ProjectLoaderController.UnableToCancel",
                                        "Unable to cancel Project Loader. Syncing phase has already started");
        invalid.Buttons = {LocalizedText("ProjectLoaderController.OK", "OK")};
        if (m_View) m_View->ShowAlert(invalid, [](int) {});
    };
    // Without a window there is no one to confirm, so the request to stop has no effect.
    if (m_View) {
        m_View->ShowAlert(alert, answered);
    }
}

}  // namespace velko::statusapp
