/*
 * Turns the selected sync error into button states and carries out the repair the user picks. A
 * new destination goes from OpenChooser to ValidateChosenFolder, which gathers facts about the
 * folder and lets JudgeDestination decide from them; the result is AcceptFolder, a question, or
 * the chooser again. After an entry is removed, ProjectSyncErrorsListChanged mends the selection
 * before the view reloads and the buttons are worked out anew. The chooser and question callbacks
 * hold a copy of the error and a weak handle to m_Alive, because both the row and the controller
 * may be gone when the user answers.
 */
#include "client/statusapp/syncerrors/SyncErrorsController.h"

#include <climits>
#include <cstdlib>

#include "client/common/ProgramConfig.h"
#include "client/common/SystemHelpers.h"
#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/contract/ProjectFolderOwner.h"
#include "common/contract/ProjectFolderOwnership.h"
#include "common/os/PathContainment.h"
#include "common/text/LogText.h"

namespace velko::statusapp {

namespace ev = contract::events;

namespace {

std::string L(const char* key, const char* english) { return client::LocalizedText(key, english); }

// Falls back to the root folder, so the chooser gets a usable start even when HOME is not set.
std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    return home ? home : "/";
}

// The path with its links resolved; the path itself when it cannot be resolved.
std::string Resolved(const std::string& path) {
    // realpath fails for a path that does not exist, for example, and its buffer must not be read
    // then.
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

}  // namespace

// The values set before the switch are the common case, and each case records only its departures
// from them.
SSyncErrorButtons ButtonsForError(const SSyncError* error) {
    SSyncErrorButtons b;
    if (!error) return b;
    // No case below turns this on again, so a master folder entry (mpf) never offers Unsubscribe.
    b.unsubscribeEnabled = !error->mpf;
    b.pickEnabled = true;
    switch (error->error) {
        case kSyncErrorRootMissing:
        case kSyncErrorCannotCreateRoot:
            break;
        case kSyncErrorInvalidRootPath:
        case kSyncErrorCreateProjectFailed:
            // A single project with one of these errors can only be unsubscribed; the master
            // folder can be moved.
            b.pickEnabled = error->mpf;
            break;
        case kSyncErrorRootNotOwned:
            b.takeOwnershipEnabled = true;
            break;
        case kSyncErrorNewRootNotEmpty:
            b.takeOwnershipEnabled = error->mpf;
            break;
        case kSyncErrorInvalidWatcher:
            b.pickEnabled = error->mpf;
            b.contactSupportVisible = true;
            break;
        case kSyncErrorOutOfDiskSpace:
            // Hidden is not disabled: pickEnabled stays true here while Resume is shown.
            b.pickVisible = false;
            b.resumeVisible = true;
            break;
        case kSyncErrorRepeatedRebuild:
            b.pickEnabled = false;
            b.unsubscribeEnabled = false;
            b.contactSupportVisible = true;
            break;
        default:
            // A code without a case of its own offers no action; Pick stays visible but greyed.
            b.pickEnabled = false;
            b.unsubscribeEnabled = false;
            break;
    }
    return b;
}

// Collects every fact without stopping at a bad one; which of them counts first is left to
// JudgeDestination.
SDestinationFacts ReadDestinationFacts(const std::string& folder, const std::string& rcid,
                                       const std::string& masterFolder,
                                       const std::vector<std::string>& subscribedPaths) {
    SDestinationFacts f;
    // Judged as chosen and with its links resolved: a link must not lead into the system.
    f.systemPath = client::IsSystemPath(folder) || client::IsSystemPath(Resolved(folder));
    f.localVolume = client::isLocalPath(folder);
    // Both forms must pass here, while one bad form is enough for systemPath. With /home/u as
    // home, a link /home/u/x to /mnt/data gives false.
    f.insideHome = client::isInsideUserHome(folder) && client::isInsideUserHome(Resolved(folder));
    f.rcid = rcid;
    f.owner = contract::DetectProjectFolderOwner(rcid, folder);
    f.projectIds = contract::LoadProjectFolderInfo(folder, masterFolder).projectIds;
    for (const std::string& path : subscribedPaths) {
        // The subscribed path is tested against the chosen folder, not the reverse: choosing
        // Parent while Parent/Sub is subscribed sets the flag.
        if (StartsWithPath(path, folder)) f.containsSubscribedProject = true;
    }
    return f;
}

// The first check that fails supplies the message, so reordering the checks changes what the user
// reads. The two kinds have opposite needs: a master folder must be unclaimed or already ours, and
// neither the home folder nor the project ids are looked at; a project's folder must already
// contain that very project.
SDestinationVerdict JudgeDestination(const SSyncError& error, const SDestinationFacts& facts,
                                     const std::function<std::string(const std::string&)>& processBranding) {
    using V = SDestinationVerdict;
    const std::string systemFolder =
        L("SubscribeEP.InvalidPath", "Invalid path. Projects can not sync with a system folder");
    if (error.mpf) {
        // Asks whether an answer exists, not what it is: a volume known to be non-local gets past
        // this line.
        if (!facts.localVolume) {
            VLOG(1, "ERROR: getting resource for volume URL: the volume could not be told");
            return {V::kRefuse, ""};
        }
        if (facts.systemPath) return {V::kRefuse, systemFolder};
        if (facts.owner == contract::PROJECT_FOLDER_NOT_EMPTY)
            return {V::kRefuse, L("ProjectSyncErrors.MPFNotEmpty", "Folder is not empty. Must be empty.")};
        if (facts.owner == contract::PROJECT_FOLDER_RECURSION)
            return {V::kRefuse, L("ProjectSyncErrors.MPFRecursion",
                                  "Selected path is subfolder for another project. Unable to change path")};
        // Nobody's folder or our own is fine. With rcid "ME", owner "OTHER" falls through to the
        // refusal below; a takeover is not offered for a master folder here.
        if (facts.owner == contract::PROJECT_FOLDER_NO_ID || facts.owner.empty() || facts.owner == facts.rcid)
            return {V::kAccept, ""};
        return {V::kRefuse, L("ProjectSyncErrors.MPFUsed", "Selected path is not valid")};
    }
    if (facts.systemPath) return {V::kRefuse, systemFolder};
    // Comparing with true also refuses an optional without a value, so an unknown volume counts as
    // not local.
    if (facts.localVolume != true || !facts.insideHome)
        return {V::kRefuse, L("SubscribeEP.NotValidPath",
                              "Not valid path for project. Must be inside user profile and on local volume "
                              "(internal or external)")};
    if (facts.containsSubscribedProject)
        return {V::kRefuse, L("SubscribeEP.NotValidPathRoot",
                              "Not valid path for project. Path contains another subscribed project/s")};
    // An error without an id is refused too, since nothing could be matched. For id p1, a folder
    // listing only p2 ends here.
    if (!error.id || facts.projectIds.count(*error.id) == 0)
        return {V::kRefuse, L("ProjectSyncErrors.ProjectNotFound", "Project not found on selected path")};
    // The wanted id is known to be present by now, so this catches a folder that holds others
    // beside it, such as p1 and p2.
    if (facts.projectIds.size() > 1)
        return {V::kRefuse, L("ProjectSyncErrors.PathNotValid", "Selected path is not valid")};
    // Has to precede the question at the end, which takes any owner other than our rcid and would
    // offer this marker for a takeover.
    if (facts.owner == contract::PROJECT_FOLDER_RECURSION)
        return {V::kRefuse, L("ProjectSyncErrors.Recursion",
                              "Selected path is subfolder for another project. Unable to change path")};
    if (facts.owner == facts.rcid) return {V::kAccept, ""};
    return {V::kAskTakeOwnership,
            processBranding(L("ProjectSyncErrors.TakeOwnership",
                              "This Project belongs to another instance of $(BRAND_SHORT_SERVICE). Do you want "
                              "to take ownership?"))};
}

CProjectSyncErrorsController::CProjectSyncErrorsController(client::CAgentEventDispatcher& dispatcher,
                                                           IEventSender& sender, ISyncErrorsHost& host,
                                                           ISyncErrorsRepair& repair)
    : m_Sender(sender), m_Host(host), m_Repair(repair), m_Errors(dispatcher, sender, host) {
    // Registered in the body because the delegate's method uses m_View, m_Selected and m_Buttons,
    // which are declared after m_Errors and initialised later.
    m_Errors.SetDelegate(this);
}

// Detached first: m_Errors is destroyed after the members declared behind it and must not call
// into a controller that is half gone.
CProjectSyncErrorsController::~CProjectSyncErrorsController() { m_Errors.SetDelegate(nullptr); }

// Brings a view that arrives late up to date with the list and the selection. Detaching keeps
// both, so the next view continues from them.
void CProjectSyncErrorsController::SetView(ISyncErrorsView* view) {
    m_View = view;
    if (!m_View) return;
    m_View->ReloadErrors();
    if (!m_Selected && m_Errors.Count() > 0) m_Selected = 0;
    UpdateButtons();
}

void CProjectSyncErrorsController::Show() {
    if (m_Errors.Count() == 0) {
        VLOG(1, "ERROR: Project sync errors 0");
        return;
    }
    // Popups are off while the window lists the errors. WindowClosed is the counterpart, so every
    // way of closing has to reach it.
    m_Errors.HideAllNotifications();
    if (!m_Selected) m_Selected = 0;
    UpdateButtons();
    if (m_View) m_View->Present();
}

void CProjectSyncErrorsController::WindowClosed() { m_Errors.ShowNotifications(); }

void CProjectSyncErrorsController::ProjectSyncErrorsListChanged() {
    // The selection is a row number, not an identity. With three rows, removing row 0 leaves 0
    // selected, now the former row 1; removing row 2 leaves 2 out of range, and the first row is
    // taken. This must happen before the buttons are updated.
    if (m_Selected && *m_Selected >= m_Errors.Count()) m_Selected.reset();
    if (!m_Selected && m_Errors.Count() > 0) m_Selected = 0;
    if (m_View) m_View->ReloadErrors();
    UpdateButtons();
    if (m_Errors.Count() == 0 && m_View && m_View->IsShown()) {
        m_View->Hide();
        // Hidden because nothing is left, not closed by the user: later errors must pop up
        // again, so the popups come back as on any closing.
        WindowClosed();
    }
}

void CProjectSyncErrorsController::SelectRow(std::optional<size_t> row) {
    m_Selected = row && *row < m_Errors.Count() ? row : std::nullopt;
    UpdateButtons();
}

// Refers to the list's own entry, so the pointer is stale once that entry is removed.
const SSyncError* CProjectSyncErrorsController::Selected() const {
    return m_Selected && *m_Selected < m_Errors.Count() ? &m_Errors.ErrorAt(*m_Selected) : nullptr;
}

void CProjectSyncErrorsController::UpdateButtons() {
    m_Buttons = ButtonsForError(Selected());
    if (m_View) m_View->SetButtons(m_Buttons);
}

void CProjectSyncErrorsController::PickNewDestination() {
    if (const SSyncError* error = Selected()) OpenChooser(*error);
}

void CProjectSyncErrorsController::OpenChooser(const SSyncError& error) {
    if (!m_View) return;
    std::weak_ptr<int> alive = m_Alive;
    // The error is captured by value because the entry may leave the list while the chooser is
    // open. Creating a folder is allowed for the master folder only; a project's destination must
    // already hold the project.
    m_View->ChooseFolder(HomeFolder(), error.mpf, [this, alive, error](std::optional<std::string> folder) {
        // The weak handle is checked before any member is touched. Cancelling ends the round and
        // leaves the entry as it was.
        if (alive.expired() || !folder) return;
        ValidateChosenFolder(error, *folder);
    });
}

void CProjectSyncErrorsController::ValidateChosenFolder(const SSyncError& error, const std::string& folder) {
    const SDestinationFacts facts =
        m_ReadFacts ? m_ReadFacts(folder)
                    : ReadDestinationFacts(folder, m_Repair.Rcid(), m_Repair.MasterProjectFolder(),
                                           m_Repair.SubscribedProjectPaths());
    const SDestinationVerdict verdict =
        JudgeDestination(error, facts, [this](const std::string& text) { return m_Host.ProcessBranding(text); });
    std::weak_ptr<int> alive = m_Alive;
    auto again = [this, alive, error] {
        if (!alive.expired()) OpenChooser(error);
    };
    switch (verdict.kind) {
        case SDestinationVerdict::kAccept:
            AcceptFolder(error, folder);
            return;
        case SDestinationVerdict::kRefuse:
            // The chooser stays: it opens again after the message.
            if (verdict.message.empty() || !m_View) {
                // A refusal without text has nothing to show, so the chooser reopens at once.
                // Without a view OpenChooser returns and the round ends.
                again();
            } else {
                m_View->ShowMessage(verdict.message, again);
            }
            return;
        case SDestinationVerdict::kAskTakeOwnership:
            if (!m_View) return;
            m_View->AskYesNo(verdict.message, [this, alive, error, folder, again](bool yes) {
                if (alive.expired()) return;
                if (!yes) {
                    again();
                    return;
                }
                // The new path is accepted only after the takeover succeeded; on failure the entry
                // stays and the user can choose again.
                if (contract::TakeProjectFolderOwnership(folder) == os::kSuccess) {
                    AcceptFolder(error, folder);
                } else if (m_View) {
                    m_View->ShowMessage(L("ProjectSyncErrors.UnableToTake", "Unable to take ownership"), again);
                }
            });
            return;
    }
}

// The error must be a copy, not a reference into the list, since it is read again after the entry
// is removed.
void CProjectSyncErrorsController::AcceptFolder(const SSyncError& error, const std::string& folder) {
    for (size_t i = 0; i < m_Errors.Count(); ++i) {
        // Found by value, as rows may have shifted while the chooser was open. If the entry is
        // gone already, the folder is still applied.
        if (m_Errors.ErrorAt(i) == error) {
            m_Errors.RemoveErrorAt(i);
            break;
        }
    }
    if (error.mpf) {
        const CResult<void> stored = m_Repair.SetMasterProjectFolder(folder);
        if (!stored) VLOG(1, "Could not store the master project folder: " << stored.Error().Text());
        // Comes after the store, because it tells the agents that the folder moved.
        m_Sender.PostSettingsChanged("1", kHintSyncProjectsChanged);
    } else {
        m_Repair.UpdateProjectPath(error.path, folder);
    }
    ProjectSyncErrorsListChanged();
}

void CProjectSyncErrorsController::TakeOwnership() {
    const SSyncError* error = Selected();
    if (!error || !m_View) return;
    // Looked up on disk now, as the folder may have changed since the error was reported.
    const std::string owner = contract::DetectProjectFolderOwner(m_Repair.Rcid(), error->path);
    if (owner == contract::PROJECT_FOLDER_RECURSION) {
        m_View->ShowMessage(L("ProjectSyncErrors.UnableToTakeRecursion",
                              "Unable to take ownership. Path is part of another project"),
                            [] {});
        return;
    }
    const os::EStatusCode status = contract::TakeProjectFolderOwnership(error->path);
    if (status != os::kSuccess) {
        VLOG(1, "Unable to take ownership: " << static_cast<int>(status));
        m_View->ShowMessage(L("ProjectSyncErrors.UnableToTake", "Unable to take ownership"), [] {});
        return;
    }
    // The entry stays until the agent reports the folder again.
    if (error->mpf) m_Sender.PostSettingsChanged("1", kHintSyncProjectsChanged);
}

void CProjectSyncErrorsController::Unsubscribe() {
    const SSyncError* error = Selected();
    if (!error) return;
    if (error->id && !error->id->empty()) {
        m_Repair.UnsubscribeProject(*error->id);
    } else {
        m_Repair.UnsubscribeProjectPath(error->path);
    }
    // Selected() returned an entry, so m_Selected holds a valid row. The removal follows the last
    // use of error, which refers to that entry.
    m_Errors.RemoveErrorAt(*m_Selected);
    ProjectSyncErrorsListChanged();
}

void CProjectSyncErrorsController::Resume() {
    const SSyncError* error = Selected();
    if (!error) return;
    // Only asks the agent to check again; the entry is not removed here.
    m_Sender.PostAgentEvent("1", ev::kSyncRequest, {{ev::kCommand, "check-out-of-disk"}, {ev::kPath, error->path}});
}

// Needs no selection. Partner-managed support takes precedence over the web site, and an empty URL
// opens nothing.
void CProjectSyncErrorsController::ContactSupport() {
    if (m_Repair.IsPartnerManaged()) {
        if (m_View) m_View->ShowSupportSheet();
        return;
    }
    const std::string url = m_Repair.SupportUrl();
    if (!url.empty()) m_Repair.OpenWebPage(url);
}

void CProjectSyncErrorsController::Cancel() {
    if (m_View) m_View->Hide();
    WindowClosed();
}

}  // namespace velko::statusapp
