/*
 * Lets the user create a project from a folder, sync a service project into a new folder, or merge
 * one with an existing folder. Field edits keep the shown paths and m_FullPath in step; Ok then
 * acts on m_FullPath for the window that is open. The folder is checked first, the project list is
 * asked to do the work, and the dialog waits for the agent: creation is tracked by
 * m_SubscribeOperation, sync and merge by a running m_Timer. Replies arrive as events and end in
 * an alert or in CloseLater. Callbacks that may outlive the dialog hold a weak reference to
 * m_Alive.
 */
#include "client/prefpane/projects/ProjectFolderDialog.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "client/common/SystemHelpers.h"
#include "client/common/projects/ProjectsList.h"
#include "common/base/Logger.h"
#include "common/contract/ProjectFolderOwner.h"
#include "common/contract/ProjectFolderOwnership.h"
#include "common/data/Json.h"
#include "common/text/LogText.h"

namespace velko::prefpane {

namespace {

constexpr char kUnableToSync[] = "Unable to sync project";
constexpr char kUnableToCreate[] = "Unable to create project";
constexpr char kNoProjects[] = "No projects available to sync (all projects are already synced)";
constexpr char kRecursion[] = "Path is subfolder of another project";
// Bounds the memory a reply can take; entries beyond it are dropped.
constexpr size_t kMaxTeamUsers = 10000;

// The path's components after lexical standardisation ("." and ".." resolved, no empty ones).
std::vector<std::string> FolderComponents(const std::string& path) {
    // Comparing components instead of text keeps siblings apart: "/home/ann/doc" is a text prefix
    // of "/home/ann/docs" but not its parent. "/home/ann/../bob/" gives {"home", "bob"}.
    std::vector<std::string> out;
    for (const auto& part : std::filesystem::path(path).lexically_normal()) {
        const std::string text = part.string();
        // The root and the empty part that a trailing slash leaves behind are skipped, so "/a/b"
        // and "/a/b/" give the same list and "/" gives an empty one.
        if (text.empty() || text == "/" || text == ".") continue;
        out.push_back(text);
    }
    return out;
}

// Gives the default project name for a folder: "/home/ann/Work//" yields "Work". For "/" the
// result is empty, which CheckAvailabilityOfName then reports as a missing name.
std::string LastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string JoinComponent(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Accepts an id sent as text or as a number, so "17" and 17 both give "17". A missing member, null
// or another type gives an empty string; the caller cannot tell these apart from an empty value.
std::string JsonString(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd()) return {};
    if (it->value.IsString()) return std::string(it->value.GetString(), it->value.GetStringLength());
    if (it->value.IsInt64()) return std::to_string(it->value.GetInt64());
    return {};
}

std::string FindValue(const projects::TAgentEvent& event, const char* key) {
    auto it = event.find(key);
    return it == event.end() ? std::string() : it->second;
}

}  // namespace

// Returns the message to show, or nothing when the path may be used. The rule callbacks replace
// the real system checks where they are set; the subscribed paths must be filled in by the caller,
// as ValidatePath does.
std::optional<std::string> ValidateNewProjectPath(const std::string& path, const SFolderPathRules& rules) {
    const bool system = rules.isSystemPath ? rules.isSystemPath(path) : client::IsSystemPath(path);
    if (system) return std::string("Invalid path. Projects can not sync with a system folder");
    if (rules.restrictedToHome) {
        const bool local = rules.isLocalPath ? rules.isLocalPath(path) : client::isLocalPath(path);
        const bool inside = rules.insideHome ? rules.insideHome(path) : client::isInsideUserHome(path);
        // Both conditions are needed: a network mount inside the home folder is refused as well as
        // a local folder outside it.
        if (!local || !inside)
            return std::string(
                "Not valid path for project. Must be inside user profile and on local volume (internal or external)");
    }
    const std::string nested = "Not valid path for project. Path contains another subscribed project/s";
    const std::vector<std::string> mine = FolderComponents(path);
    // A path without components, such as "/", would contain every project, so it is refused even
    // when nothing is subscribed yet.
    if (mine.empty()) return nested;
    for (const std::string& other : rules.subscribedPaths) {
        const std::vector<std::string> theirs = FolderComponents(other);
        if (theirs.empty()) continue;
        // Equal up to the shorter one: one folder lies in (or is) the other.
        const size_t common = std::min(mine.size(), theirs.size());
        // With {"home", "ann", "docs"} against {"home", "ann", "docs", "work"} the first three
        // parts are compared and match, so the new folder is refused as a parent. Swapping the two
        // refuses it as a subfolder, and equal paths are refused too.
        if (std::equal(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(common), theirs.begin())) return nested;
    }
    return std::nullopt;
}

// Chooses between going on, asking for ownership and refusing, from the project ids found in the
// folder and its owner. With rcid "rc-1" and project "7": ids {"7"} owned by "rc-1" proceed, ids
// {"7"} owned by "rc-2" ask, ids {"9"} owned by "rc-1" are refused because another project already
// syncs there, and ids {"7", "9"} are refused whoever owns them.
SMergeDecision DecideMerge(const std::set<std::string>& ids, const std::string& owner, const std::string& rcid,
                           const std::string& projectId) {
    using D = SMergeDecision;
    // Without an rcid of our own nothing counts as ours; otherwise an empty owner would equal an
    // empty rcid.
    const bool mineOwner = !rcid.empty() && owner == rcid;
    if (ids.size() == 1) {
        if (*ids.begin() == projectId) {
            if (mineOwner) return {D::kProceed, ""};
            if (owner == contract::PROJECT_FOLDER_RECURSION) return {D::kMessage, kRecursion};
            if (owner == contract::PROJECT_FOLDER_NO_ID || owner.empty()) return {D::kProceed, ""};
            return {D::kAskOwnership,
                    "The selected path is owned by another instance of $(BRAND_SHORT_SERVICE). Do you want to take "
                    "ownership?"};
        }
        if (mineOwner) return {D::kMessage, "The path you have specified contains a syncing Project"};
        if (owner.empty()) return {D::kProceed, ""};
        return {D::kAskOwnership,
                "Path contains a folder that is being synced by another instance of $(BRAND_SHORT_SERVICE). Do you "
                "want to take ownership?"};
    }
    // Several ids mean a folder that holds projects, not a project folder, so ownership is not
    // even offered; the owner decides only which message is shown.
    if (ids.size() >= 2) {
        if (mineOwner) return {D::kMessage, "Selected path is your Master Project Folder"};
        return {D::kMessage, "Selected path is the $(BRAND_SHORT_SERVICE) folder of another instance of "
                             "$(BRAND_SHORT_SERVICE)"};
    }
    // No ids were found here. An owner value that is none of the known markers is then another
    // instance, and unlike the single-id case there is no offer to take over.
    if (owner == contract::PROJECT_FOLDER_RECURSION) return {D::kMessage, kRecursion};
    if (owner == contract::PROJECT_FOLDER_NOT_EMPTY || owner == contract::PROJECT_FOLDER_NO_ID || owner.empty())
        return {D::kProceed, ""};
    return {D::kMessage, "Path is owned by another instance of $(BRAND_SHORT_SERVICE)."};
}

// The method numbers of the dialog run opposite to the option numbers sent with the subscription:
// 0 becomes 2, 1 stays 1, 2 becomes 0. An unknown method gives no value, which SetMergeMethod also
// uses as its validity test.
std::optional<std::string> MergeOptionForMethod(const std::string& method) {
    if (method == "0") return std::string("2");
    if (method == "1") return std::string("1");
    if (method == "2") return std::string("0");
    return std::nullopt;
}

std::string MergeMethodDescription(const std::string& method) {
    if (method == "0") return "Merge the local project with the service project";
    if (method == "1") return "Sync the service Project into the local Project";
    if (method == "2") return "Sync the local project into the service";
    return {};
}

// No value means the text was not a JSON array; an empty array is a valid, empty team. The caller
// relies on the difference to keep its old list after a bad reply.
std::optional<std::vector<STeamUser>> ParseTeamUsers(const std::string& json) {
    rapidjson::Document document;
    if (!json::Parse(document, json) || !document.IsArray()) return std::nullopt;
    std::vector<STeamUser> users;
    for (const rapidjson::Value& element : document.GetArray()) {
        if (!element.IsObject()) continue;
        // The cap applies before sorting, so the users kept are the first ones in the reply, not
        // the first by name.
        if (users.size() >= kMaxTeamUsers) break;
        users.push_back({JsonString(element, "id"), JsonString(element, "nm"), JsonString(element, "mail")});
    }
    // Names are compared byte by byte, so capitals sort before small letters. The stable sort
    // leaves users of the same name in the order of the reply.
    std::stable_sort(users.begin(), users.end(),
                     [](const STeamUser& a, const STeamUser& b) { return a.name < b.name; });
    return users;
}

// --- The dialog ----------------------------------------------------------------------------------

CProjectFolderDialog::CProjectFolderDialog(projects::CProjectsList& list, projects::IAgentPort& port,
                                           platform::CEventLoop& loop, SFolderDialogSettings settings,
                                           SFolderDialogPorts ports, IFolderDialogHost& host)
    : m_List(list), m_Port(port), m_Loop(loop), m_Settings(std::move(settings)), m_Ports(std::move(ports)),
      m_Host(host) {
    m_Subscribable = m_List.notSubscribedProjects();
    // Registered before the request below, so an answer that comes at once is not missed. The
    // callbacks registered here capture this directly, which is sound because the destructor
    // removes them.
    m_List.AddClient(this, [this](const projects::SProjectsChange& change) {
        OnListChanged(change.Operation == "1", change.TimedOut == "1");
    });
    m_List.requestNotSubscribedProjects();
    m_Port.RegisterTarget(this, "sync_response", [this](const projects::TAgentEvent& e) { HandleSyncResponse(e); });
    m_Port.RegisterTarget(this, "server_response", [this](const projects::TAgentEvent& e) { HandleServerResponse(e); });
    m_Port.RegisterTarget(this, "sync_error", [this](const projects::TAgentEvent& e) { HandleSyncError(e); });
    // The owner choice lists the team: the agent answers with the list it keeps at once and again
    // when the service's copy changed it.
    m_Port.PostAgentEvent("1", "sync_request", {{"command", "sync-lists"}, {"list-name", "users"}});
}

CProjectFolderDialog::~CProjectFolderDialog() {
    *m_Alive = false;
    // The close timer of CloseLater is not held in m_Timer and may still fire. It and the other
    // delayed callbacks test whether m_Alive has expired, so nothing else may hold a strong
    // reference to it.
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    m_Port.UnregisterTarget(this);
    m_List.RemoveClient(this);
}

void CProjectFolderDialog::OpenChooser() {
    m_Window = EWindow::kChooser;
    m_Host.DialogChanged();
}

// Starts the create window with a folder already chosen. m_FullPath is what Ok uses and
// m_ImportPath what the field shows, so both must be set.
void CProjectFolderDialog::OpenCreateFor(const std::string& path) {
    m_Window = EWindow::kCreate;
    m_FullPath = path;
    m_ImportPath = path;
    m_ProjectName = LastComponent(path);
    CheckAvailabilityOfName();
    m_Host.DialogChanged();
}

void CProjectFolderDialog::ChooseCreate() {
    if (!CreateChoiceEnabled()) return;
    m_Window = EWindow::kCreate;
    CheckAvailabilityOfName();
    m_Host.DialogChanged();
}

void CProjectFolderDialog::ChooseSync() {
    std::weak_ptr<bool> alive = m_Alive;
    // The count is delivered through a callback, by which time the dialog may be gone; hence the
    // check on m_Alive. With nothing to sync the window does not change and an alert explains why.
    m_List.subscribableProjectsCountWithKnown(true, [this, alive](size_t count) {
        if (alive.expired()) return;
        if (count == 0) return Show("", kNoProjects);
        m_Window = EWindow::kSync;
        m_Host.DialogChanged();
    });
}

void CProjectFolderDialog::ChooseMerge() {
    std::weak_ptr<bool> alive = m_Alive;
    m_List.subscribableProjectsCountWithKnown(true, [this, alive](size_t count) {
        if (alive.expired()) return;
        if (count == 0) return Show("", kNoProjects);
        m_Window = EWindow::kMerge;
        m_Host.DialogChanged();
    });
}

// --- Fields ---------------------------------------------------------------------------------------

void CProjectFolderDialog::SetFieldText(EField field, const std::string& text) {
    switch (field) {
        case EField::kProjectName:
            m_ProjectName = text;
            CheckAvailabilityOfName();
            break;
        case EField::kImportPath:
            // A new source folder also renames the project after it, replacing a name typed
            // before. To keep a custom name the user enters it after the folder.
            m_ImportPath = m_FullPath = text;
            m_Red.erase(field);
            m_ProjectName = LastComponent(text);
            CheckAvailabilityOfName();
            break;
        case EField::kExportPath:
            // Typed text is the complete target, so the project's name is not appended here as it
            // is for a browsed folder.
            m_ExportPath = m_FullPath = text;
            m_Red.erase(field);
            UpdateTargetFolderLabel();
            break;
        case EField::kMergePath:
            m_MergePath = m_FullPath = text;
            m_Red.erase(field);
            break;
    }
    m_Host.DialogChanged();
}

// Returns a message when the volume check excludes the folder under the allowed kinds of volume.
// Without such a check no folder is refused.
std::optional<std::string> CProjectFolderDialog::RefusedFolder(const std::string& path) const {
    if (m_Ports.volumeExcluded && m_Ports.volumeExcluded(AllowedMask(), path))
        return path + " is not allowed path for Folder Sync";
    return std::nullopt;
}

std::optional<std::string> CProjectFolderDialog::BrowsedFolder(EField field, const std::string& path) {
    // Tested before anything is assigned, so a refused folder leaves the earlier choice in place.
    if (auto refused = RefusedFolder(path)) return refused;
    m_FullPath = path;
    switch (field) {
        case EField::kImportPath: m_ImportPath = path; break;
        case EField::kExportPath: m_ExportPath = path; break;
        case EField::kMergePath: m_MergePath = path; break;
        case EField::kProjectName: break;
    }
    m_ProjectName = LastComponent(path);
    // All marks are cleared, not just this field's, since the folder they complained about has
    // been replaced.
    m_Red.clear();
    CheckAvailabilityOfName();
    // Must follow the assignment of m_FullPath above: it appends the project's name to whatever
    // that holds.
    UpdateTargetFolderText();
    m_Host.DialogChanged();
    return std::nullopt;
}

std::string CProjectFolderDialog::FieldText(EField field) const {
    switch (field) {
        case EField::kImportPath: return m_ImportPath;
        case EField::kExportPath: return m_ExportPath;
        case EField::kMergePath: return m_MergePath;
        case EField::kProjectName: return m_ProjectName;
    }
    return {};
}

bool CProjectFolderDialog::FieldRed(EField field) const { return m_Red.count(field) != 0; }

void CProjectFolderDialog::SetProject(const projects::CProject& project) {
    m_Project = project;
    // Outside the merge window the target ends in the previous project's name, so it is dropped
    // and SyncEnabled stays false until a folder is chosen again. A merge folder does not depend
    // on the project's name and is kept.
    if (m_Window != EWindow::kMerge) m_FullPath.clear();
    m_ExportPath.clear();
    UpdateTargetFolderText();
    m_Host.DialogChanged();
}

void CProjectFolderDialog::SetMergeMethod(const std::string& method) {
    // An unknown method is stored as empty, which keeps MergeEnabled false.
    m_MergeMethod = MergeOptionForMethod(method) ? method : std::string();
    m_Host.DialogChanged();
}

// An empty m_NameError is the sign of a usable name that CreateEnabled tests, so this must run
// after each change of m_ProjectName.
void CProjectFolderDialog::CheckAvailabilityOfName() {
    if (m_ProjectName.empty()) {
        m_NameError = "A project name can not be empty, you must set a name for this project.";
    } else if (m_List.projectWithName(m_ProjectName)) {
        m_NameError = "A project of the same name exists. Please set a different name for this project.";
    } else {
        m_NameError.clear();
    }
}

void CProjectFolderDialog::UpdateTargetFolderText() {
    // Merging uses the chosen folder itself, so nothing is appended there.
    if (m_FullPath.empty() || !m_Project || m_Window == EWindow::kMerge) return;
    // The parent folder the user chose plus the project's name, as if typed.
    m_ExportPath = m_FullPath = JoinComponent(m_FullPath, m_Project->name());
    m_Red.erase(EField::kExportPath);
    UpdateTargetFolderLabel();
}

void CProjectFolderDialog::UpdateTargetFolderLabel() {
    // The label is a hint only; SubscribeProject makes its own check when the user presses Ok.
    m_TargetLabel = !m_ExportPath.empty() && Exists(m_ExportPath) ? "Folder exists, use merge instead, or change path"
                                                                  : "The Project will be synced into this folder:";
}

// --- Buttons ----------------------------------------------------------------------------------------

bool CProjectFolderDialog::CreateEnabled() const { return !Busy() && !m_FullPath.empty() && m_NameError.empty(); }
bool CProjectFolderDialog::SyncEnabled() const { return !Busy() && !m_FullPath.empty() && m_Project.has_value(); }
bool CProjectFolderDialog::MergeEnabled() const {
    return !Busy() && !m_FullPath.empty() && m_Project.has_value() && !m_MergeMethod.empty();
}

void CProjectFolderDialog::Ok() {
    if (Busy()) return;
    // Checked again here because text typed into a field goes through SetFieldText, which does not
    // test the volume.
    if (auto refused = RefusedFolder(m_FullPath)) return Show("", *refused);
    switch (m_Window) {
        case EWindow::kCreate: return CreateProject();
        case EWindow::kSync: return SubscribeProject();
        case EWindow::kMerge: return MergeProject();
        default: return;
    }
}

void CProjectFolderDialog::Cancel() {
    // Stopping the timer also makes a late answer to the subscription harmless: the reply handlers
    // ignore it when m_Timer is zero.
    StopRequest();
    m_Window = EWindow::kNone;
    m_Host.CloseDialog();
}

// --- Create ---------------------------------------------------------------------------------------

void CProjectFolderDialog::CreateProject() {
    if (!CreateEnabled()) return;
    // The limit is reached at equality: with a limit of 3, a third project can still be created
    // and a fourth is refused.
    if (m_Settings.limitedAccount &&
        static_cast<int64_t>(m_List.subscribedProjectsCount()) >= m_Settings.limitedProjectCount) {
        return Show("Cannot create project",
                    "Unable to sync more Projects. This account must be upgraded to a fully-featured user account to "
                    "sync more Projects.");
    }
    if (!Exists(m_FullPath)) {
        m_Red.insert(EField::kImportPath);
        m_Host.DialogChanged();
        return Show(kUnableToCreate, "Folder path doesn't exist!", "Close");
    }
    if (auto message = ValidatePath(m_FullPath)) {
        m_Red.insert(EField::kImportPath);
        m_Host.DialogChanged();
        return Show(kUnableToCreate, *message, "Close");
    }
    // Set before the call, so that a list change or error reported while the call still runs is
    // recognised as belonging to this creation.
    m_SubscribeOperation = true;
    m_List.createEPPath(m_FullPath, m_ProjectName);
    m_Host.DialogChanged();
}

void CProjectFolderDialog::OnListChanged(bool operation, bool timedOut) {
    m_Subscribable = m_List.notSubscribedProjects();
    // While a creation is pending, a change whose operation flag is set means it is still under
    // way; the first one without the flag closes the dialog. A timeout is tested first, so that it
    // shows an alert and keeps the dialog open for another try.
    if (m_SubscribeOperation) {
        if (timedOut) {
            m_SubscribeOperation = false;
            Show("Create project failed", "Request timeout.", "Close");
        } else if (!operation) {
            m_SubscribeOperation = false;
            CloseLater();
        }
    }
    m_Host.DialogChanged();
}

void CProjectFolderDialog::HandleSyncError(const projects::TAgentEvent& event) {
    // Sync errors for other folders arrive here too; the path must equal m_FullPath exactly for
    // the error to count as this dialog's.
    if (!m_SubscribeOperation || m_FullPath.empty() || FindValue(event, "path") != m_FullPath) return;
    const std::string detail = FindValue(event, "error-detail");
    std::string text;
    if (detail == "PERMISSION_NOT_ALLOWED") {
        text = "Permission to create project is not allowed. Wrong user credentials.";
    } else if (detail == "EXISTS" || detail == "REJECTED") {
        text = "Project with the same name exists for selected user. Please change project name or owner.";
    } else if (detail == "OUT_OF_PROJECTS") {
        text = "Reached projects quota";
    } else {
        // An unknown detail leaves the creation pending, so a later list change or timeout still
        // decides how it ends.
        VLOG(1, "Unknown error returned for create project with owner: " << LogText(detail));
        return;
    }
    // The list's own wait for the project ends too, so a later list change cannot close the
    // dialog over the error.
    m_SubscribeOperation = false;
    m_List.setPendingSyncOperation(1, std::string(), std::string());
    StopRequest();
    Show(kUnableToCreate, text);
}

// --- Sync into a new folder -------------------------------------------------------------------------

void CProjectFolderDialog::SubscribeProject() {
    if (!SyncEnabled()) return;
    std::optional<std::string> message;
    // A non-empty owner string means the folder is already in use in some way; even the marker for
    // a non-empty folder ends here. A missing or empty-owner folder goes on to the path rules.
    if (!Owner(m_FullPath).empty()) {
        message = "Target folder is not empty. Use merge instead";
    } else {
        message = ValidatePath(m_FullPath);
    }
    if (message) return Show(kUnableToSync, *message, "Close");
    // The folder is created only after the checks passed, so a refused path leaves nothing on
    // disk. The second look at the folder catches a creation that reported no error but left
    // nothing there.
    if (!Exists(m_FullPath)) {
        std::error_code error;
        std::filesystem::create_directories(m_FullPath, error);
        if (error || !Exists(m_FullPath)) {
            VLOG(1, "ERROR: unable to create path: " << LogText(m_FullPath));
            m_Red.insert(EField::kExportPath);
            m_Host.DialogChanged();
            return Show(kUnableToSync, "Unable to create path \"" + m_FullPath + "\"", "Close");
        }
    }
    // A copy, because the calls below reach the host and the list, and the last test must still
    // see the project that was sent even if m_Project changes meanwhile.
    const projects::CProject project = *m_Project;
    // The wait starts before the request, since a reply is accepted only while m_Timer is set. A
    // project that uses the project loader has no wait here: the dialog closes right after handing
    // it over.
    if (!project.shouldUseProjectLoader()) StartRequest();
    m_List.subscribeProject(project, m_FullPath, std::string());
    if (project.shouldUseProjectLoader()) CloseLater();
}

// --- Merge ------------------------------------------------------------------------------------------

void CProjectFolderDialog::MergeProject() {
    if (!MergeEnabled()) return;
    // Unlike syncing, merging never creates the folder: it needs one that is already there.
    if (!Exists(m_FullPath)) {
        m_Red.insert(EField::kMergePath);
        m_Host.DialogChanged();
        return Show(kUnableToSync, "Selected path does not exist. \"" + m_FullPath + "\"", "Close");
    }
    if (auto message = ValidatePath(m_FullPath)) return Show(kUnableToSync, *message, "Close");
    const std::string owner = Owner(m_FullPath);
    // The ids and the owner are read at the moment of the click, so the decision reflects the
    // folder as it is now, not as it was when chosen.
    const std::set<std::string> ids =
        m_Ports.folderProjectIds ? m_Ports.folderProjectIds(m_FullPath, m_Settings.masterFolder)
                                 : contract::LoadProjectFolderInfo(m_FullPath, m_Settings.masterFolder).projectIds;
    const SMergeDecision decision = DecideMerge(ids, owner, m_Settings.rcid, m_Project->id());
    if (decision.kind == SMergeDecision::kMessage) return Show(kUnableToSync, Brand(decision.text), "Close");
    if (decision.kind == SMergeDecision::kProceed) return SendMerge();

    SFolderAlert ask{"", Brand(decision.text), {"Yes", "No"}, false};
    std::weak_ptr<bool> alive = m_Alive;
    // The path is copied because the fields may change while the question is open. Ownership is
    // taken of the folder that was asked about, and the merge goes on only if that folder is still
    // the chosen one.
    const std::string path = m_FullPath;
    m_Host.Alert(ask, [this, alive, path](int answer) {
        if (alive.expired() || answer != 0) return;  // "No" ends the merge without a word
        const bool taken = m_Ports.takeOwnership ? m_Ports.takeOwnership(path)
                                                 : contract::TakeProjectFolderOwnership(path) == os::kSuccess;
        if (!taken) return Show(kUnableToSync, "Unable to take ownership", "Close");
        if (path == m_FullPath && m_Project) SendMerge();
    });
}

void CProjectFolderDialog::SendMerge() {
    const projects::CProject project = *m_Project;
    if (!project.shouldUseProjectLoader()) StartRequest();
    // An unset third argument and the translated merge option set this apart from a plain sync,
    // which passes an empty string and no option. Method "0" is sent as "2".
    m_List.subscribeProject(project, m_FullPath, std::nullopt, MergeOptionForMethod(m_MergeMethod));
    if (project.shouldUseProjectLoader()) CloseLater();
}

// --- Waiting for the agent --------------------------------------------------------------------------

void CProjectFolderDialog::StartRequest() {
    // A running wait is replaced, so at most one timeout can be pending.
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    m_Timer = m_Loop.AddTimer(m_Loop.Now() + kFolderRequestTimeoutSeconds, 0, [this] {
        // Cleared first: this timer has already fired, and StopRequest must not try to remove it.
        m_Timer = 0;
        StopRequest();
        Show("Sync failed", "Request timeout.", "Close");
    });
    m_Host.DialogChanged();
}

// Can be called with no wait running. A zero m_Timer marks the dialog as not waiting, so
// StopRequest has to come before the alert or the close in each handler that ends a wait.
void CProjectFolderDialog::StopRequest() {
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    m_Timer = 0;
    m_Host.DialogChanged();
}

void CProjectFolderDialog::HandleSyncResponse(const projects::TAgentEvent& event) {
    const std::string command = FindValue(event, "command");
    if (command == "sync-lists") {
        if (FindValue(event, "lid") != "users") return;
        auto users = ParseTeamUsers(FindValue(event, "items"));
        if (!users) {
            // The previous user list stays in use after a reply that cannot be parsed, and the log
            // takes at most a shortened form of it.
            VLOG(1, "ERROR: Error parsing JSON: " << LogText(FindValue(event, "items"), 256));
            return;
        }
        m_Users = std::move(*users);
        m_Host.DialogChanged();
        return;
    }
    if (command != "subscribe" && command != "connect-project") return;
    // Only the answer to this dialog's own request: the tray may subscribe other projects meanwhile.
    if (!m_Timer || !m_Project || m_Project->isPartialSubscribe()) return;
    const std::string projectId = FindValue(event, "project-id");
    const std::string result = FindValue(event, "result");
    if (projectId.empty() || result.empty() || projectId != m_Project->id()) return;
    // Success is accepted in both spellings, the named and the numeric one.
    if (result == "PS_SUCCEEDED" || result == "0") {
        StopRequest();
        CloseLater();
    } else if (result != "PS_ALREADY_SUBSCRIBED") {
        StopRequest();
        // The list's current name is preferred; the chosen project's copy stands in when the list
        // no longer has the id.
        const auto named = m_List.projectWithId(projectId);
        Show("Sync failed", "Cannot sync project " + (named ? named->name() : m_Project->name()), "Close");
    }
}

void CProjectFolderDialog::HandleServerResponse(const projects::TAgentEvent& event) {
    if (FindValue(event, "command") != "set-partial-subscribe") return;
    if (!m_Timer || !m_Project || !m_Project->isPartialSubscribe()) return;
    // Another result does not end the wait; if no success follows, the timeout reports the
    // failure.
    if (FindValue(event, "result") != "1") return;
    StopRequest();
    CloseLater();
}

// --- Helpers --------------------------------------------------------------------------------------

std::optional<std::string> CProjectFolderDialog::ValidatePath(const std::string& path) const {
    // The injected checks are kept from the ports, while the restriction and the subscribed paths
    // are filled in anew on each call, so a project added while the dialog is open is taken into
    // account.
    SFolderPathRules rules = m_Ports.pathRules;
    rules.restrictedToHome = m_Settings.restrictedToHome;
    rules.subscribedPaths.clear();
    for (const projects::CProject& p : m_List.subscribedProjects()) rules.subscribedPaths.push_back(p.path());
    return ValidateNewProjectPath(path, rules);
}

// Shows an alert with one button and ignores the answer, so callers return straight after it and
// the dialog stays open.
void CProjectFolderDialog::Show(const std::string& title, const std::string& text, const std::string& button) {
    m_Host.Alert({title, text, {button}, true}, [](int) {});
}

void CProjectFolderDialog::CloseLater() {
    if (m_Closing) return;
    m_Closing = true;
    std::weak_ptr<bool> alive = m_Alive;
    // Closing waits for the next turn of the loop because the callers are still inside one of this
    // dialog's methods or in a callback from the list or the port; the host may destroy the dialog
    // in CloseDialog. That is also why CloseDialog is the last statement. m_Closing keeps two
    // events from closing twice.
    m_Loop.AddTimer(m_Loop.Now(), 0, [this, alive] {
        if (alive.expired()) return;
        m_Closing = false;
        m_Window = EWindow::kNone;
        m_Host.CloseDialog();
    });
}

// Replaces placeholders such as $(BRAND_SHORT_SERVICE) through the branding port; without one the
// text is shown with the placeholder in it. Texts from DecideMerge must pass through here before
// an alert.
std::string CProjectFolderDialog::Brand(const std::string& text) const {
    return m_Ports.branding ? m_Ports.branding(text) : text;
}

std::string CProjectFolderDialog::Owner(const std::string& path) const {
    return m_Ports.folderOwner ? m_Ports.folderOwner(m_Settings.rcid, path)
                               : contract::DetectProjectFolderOwner(m_Settings.rcid, path);
}

bool CProjectFolderDialog::Exists(const std::string& path) const {
    struct stat st {};
    // Follows symbolic links, so a dangling link counts as missing. A plain file counts as
    // existing, and so does nothing that cannot be reached for lack of permission.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

unsigned CProjectFolderDialog::AllowedMask() const {
    // Bit 0x2 allows network volumes and 0x4 external ones: both give 0x6, neither gives 0.
    return (m_Settings.allowNetwork ? 0x2u : 0u) | (m_Settings.allowExternal ? 0x4u : 0u);
}

}  // namespace velko::prefpane
