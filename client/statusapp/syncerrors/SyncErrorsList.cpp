/*
 * Turns "sync_error" events into a sorted list of entries and keeps the popups and the status icon
 * in step with it. HandleSyncError first removes what the event replaces, then decides by code
 * whether a new entry takes its place. Once an event has passed the first filter, each way out
 * goes through NotifyDelegate, which informs the delegate and then sets the icon from the list.
 * Popups are shown and hidden by events to agent "1" that carry an identifier, so the hiding code
 * must build the same identifier as the showing code.
 */
#include "client/statusapp/syncerrors/SyncErrorsList.h"

#include <algorithm>

#include "client/common/ProgramConfig.h"
#include "client/statusapp/events/AgentEventsController.h"
#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/text/LogText.h"

namespace velko::statusapp {

namespace ev = contract::events;

namespace {

constexpr char kHideKey[] = "hide";

// Reads a value as text whichever type the sender chose: the number 12 and the string "12" both
// give "12". A missing key gives an empty string, just like an empty value, so callers that need
// the difference ask Has() first.
std::string ErrorText(const NotificationDictionary& info, const std::string& key) {
    const NotificationDictionary::Value* v = info.Find(key);
    if (!v) return std::string();
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* i = std::get_if<int32_t>(v)) return std::to_string(*i);
    // Only int64_t may be left at this point; std::get throws on any other type.
    return std::to_string(std::get<int64_t>(*v));
}

// Trailing slashes go first: "/a/b//" becomes "/a/b" and gives "b". A name without a slash comes
// back whole, and "/" alone gives an empty string.
std::string LastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// One row per code, each with a localisation key and its English default. A row that sets
// masterKey must set masterText too, because a std::string is built from it.
struct SWindowText {
    int code;
    const char* projectKey;
    const char* projectText;
    const char* masterKey;  // nullptr: the project's text for both
    const char* masterText;
};

// The window's texts by code.
const SWindowText kWindowTexts[] = {
    {kSyncErrorRootMissing, "ProjectSync.EPFMissing", "Project folder missing.", "ProjectSync.MPFMissing",
     "%@ folder missing."},
    {kSyncErrorInvalidRootPath, "ProjectSync.InvalidMPFLocation",
     "The file watcher does not work where your Projects reside. Please choose a new location for the Projects "
     "or contact technical support if the problem persists.",
     nullptr, nullptr},
    {kSyncErrorCannotCreateRoot, "ProjectSync.CannotCreateRootEPF", "Unable to create project folder.",
     "ProjectSync.CannotCreateRootMPF", "Unable to create %@ folder."},
    {kSyncErrorRootNotOwned, "ProjectSync.EPFNotOwned", "The Project is not owned by this $(BRAND_SHORT_SERVICE) app",
     "ProjectSync.MPFNotOwned", "%@ folder is not owned by this $(BRAND_SHORT_SERVICE) app"},
    {kSyncErrorNewRootNotEmpty, "ProjectSync.NewEPFNotEmpty", "Your projects folder is not empty and cannot be used",
     "ProjectSync.NewMPFNotEmpty", "%@ folder is not empty and cannot be used"},
    {kSyncErrorInvalidWatcher, "ProjectSync.InvalidWatcher",
     "The file watcher has stopped working where your Projects reside. Please reboot your machine or consider "
     "moving the project to a new drive. Contact technical support for more help if the problem persists.",
     nullptr, nullptr},
    {kSyncErrorCreateProjectFailed, "ProjectSync.CreateProjectFailedEPF", "Unable to create Project folder.",
     "ProjectSync.CreateProjectFailedMPF", "Unable to create %@ folder."},
    {kSyncErrorOutOfDiskSpace, "ProjectSync.VolumeOutOfSpace", "Volume is out of disk space", nullptr, nullptr},
    {kSyncErrorCannotPlaceFile, "ProjectSync.CannotPlaceFile",
     "Cannot place file, please check permissions for this file.", nullptr, nullptr},
    {kSyncErrorCannotUploadFile, "ProjectSync.CannotUploadFile",
     "Cannot upload file, please check permissions for this file.", nullptr, nullptr},
    {kSyncErrorRepeatedRebuild, "ProjectSync.ErrorRepeatedRebuildDB",
     "Repeated DB rebuild. Call tech support or restart within hour", nullptr, nullptr},
};

}  // namespace

// Builds a new string from the pieces between the placeholders, so the inserted argument is not
// searched again and a "%@" inside it stays as it is. In "Volume %@ is out of disk space" the
// placeholder is found at 7 and copying goes on from 9. A text without a placeholder is returned
// unchanged and the argument is dropped.
std::string LocalizedWithArgument(const std::string& key, const std::string& englishDefault, const std::string& arg) {
    std::string text = client::LocalizedText(key, englishDefault);
    std::string out;
    size_t from = 0;
    for (size_t at = text.find("%@"); at != std::string::npos; at = text.find("%@", from)) {
        out.append(text, from, at - from).append(arg);
        from = at + 2;
    }
    return out.append(text, from, std::string::npos);
}

std::string SSyncError::Value(const std::string& key) const {
    if (key == "error") return std::to_string(error);
    if (key == "path") return path;
    if (key == "mpf") return mpf ? "1" : "0";
    if (key == "msg") return msg;
    if (key == "ident") return ident;
    if (key == "notificationText") return notificationText;
    // A missing id shows the same as an empty one.
    if (key == "id") return id.value_or(std::string());
    return std::string();
}

CProjectSyncErrorsList::CProjectSyncErrorsList(client::CAgentEventDispatcher& dispatcher, IEventSender& sender,
                                               ISyncErrorsHost& host)
    : m_Dispatcher(dispatcher), m_Sender(sender), m_Host(host) {
    // Done in the body, when all members are set, since events can reach the handler from here on.
    m_Dispatcher.RegisterEventName(ev::kSyncError, this, &CProjectSyncErrorsList::HandleSyncError);
}

// The dispatcher was given a raw pointer to this object and must not keep it.
CProjectSyncErrorsList::~CProjectSyncErrorsList() { m_Dispatcher.UnregisterTarget(this); }

// The order matters: old entries are removed before the code is judged, so a repeated report
// replaces its predecessor and a report of recovery simply adds nothing.
void CProjectSyncErrorsList::HandleSyncError(const NotificationDictionary& info) {
    const int code = static_cast<int>(IntegerValue(ErrorText(info, ev::kError)));
    const std::string path = ErrorText(info, ev::kPath);
    const bool mpf = BoolValue(ErrorText(info, ev::kMpf));
    const std::string detail = ErrorText(info, ev::kErrorDetail);
    // An event without a path, or with an error detail, is ignored and changes nothing. The one
    // exception is code 20, which goes on and may be stored under an empty path.
    if (path.empty() || !detail.empty()) {
        if (code != kSyncErrorRepeatedRebuild) return;
    }
    if (code == kSyncErrorWatcherStarted && mpf) m_Host.CheckMasterFolderIconInBackground();

    // Entries are added only after this call, so a path is in the list at most once.
    RemoveErrorForPath(path);
    // Relies on codes 12 to 14 being consecutive. Such a condition on the master folder leaves its
    // other entries alone, while any other master code replaces them all. With 5 stored for "/p"
    // and 12 for "/p/a", both from the master folder, a later 2 for "/p" clears both.
    const bool fileCondition = code >= kSyncErrorOutOfDiskSpace && code <= kSyncErrorCannotUploadFile;
    if (mpf && !fileCondition) RemoveErrorForMpf();

    // Codes below 5 never add an entry. Of these, 0 and 2 also hide the popup.
    if (code < kSyncErrorRootMissing) {
        if (code == 0 || code == kSyncErrorWatcherStarted) RemoveNotificationForPath(path, mpf);
        NotifyDelegate();
        return;
    }

    SSyncError entry;
    entry.error = code;
    entry.path = path;
    entry.mpf = mpf;
    if (info.Has(ev::kId)) entry.id = ErrorText(info, ev::kId);
    // The event's own id is only the fallback. The master popup or the id of a project found by
    // path overrides it below, because RemoveNotificationForPath looks for exactly those
    // identifiers. With event id "7" and project id "9" the result is "sync-error-9".
    if (entry.id && !entry.id->empty()) entry.ident = kSyncErrorPopupPrefix + *entry.id;
    const std::string folderName = m_Host.FolderServiceName();
    if (mpf) {
        entry.notificationText = LocalizedWithArgument("ProjectSyncErrors.NotificationMPF",
                                                       "There is a sync error in your %@ Folder", folderName);
        entry.ident = kSyncErrorMasterPopup;
    } else if (const std::optional<SSyncErrorProject> project = m_Host.ProjectWithPath(path)) {
        entry.notificationText = LocalizedWithArgument("ProjectSyncErrors.NotificationProject",
                                                       "There is a sync error in your project: %@.", project->name);
        entry.ident = kSyncErrorPopupPrefix + project->id;
    }

    const auto text = std::find_if(std::begin(kWindowTexts), std::end(kWindowTexts),
                                   [code](const SWindowText& t) { return t.code == code; });
    if (text == std::end(kWindowTexts)) {
        // Codes this program does not know add nothing; what step 2 removed is still announced,
        // so the window and the icon never show an entry that is gone.
        NotifyDelegate();
        return;
    }
    // Rows without a masterKey use the project text for the master folder as well: code 5 has its
    // own master wording, code 6 does not.
    const bool master = mpf && text->masterKey;
    std::string english = master ? text->masterText : text->projectText;
    // The English default is branded before the lookup and the result once more after it, because
    // a translation can bring the placeholder in again.
    if (code == kSyncErrorRootNotOwned) english = m_Host.ProcessBranding(english);
    entry.msg = LocalizedWithArgument(master ? text->masterKey : text->projectKey, english, folderName);
    if (code == kSyncErrorRootNotOwned) entry.msg = m_Host.ProcessBranding(entry.msg);

    if (fileCondition) {
        // Either flag keeps the condition alive. When both are off, the entry is already gone
        // through the removal by path, and only the popup is left to hide, which needs the
        // identifier worked out above.
        const bool err = BoolValue(ErrorText(info, ev::kErr));
        const bool low = BoolValue(ErrorText(info, ev::kLow));
        if (!err && !low) {
            // The condition is over.
            RemoveNotificationForIdent(entry.ident);
            NotifyDelegate();
            return;
        }
        // Replaces the general popup text set above, and so gives one even when the path belongs
        // to no known project. A full volume is named by its whole path, a file by its last part:
        // "/p/a/b.txt" shows as "b.txt".
        if (code == kSyncErrorOutOfDiskSpace) {
            entry.notificationText = LocalizedWithArgument("ProjectSyncNotification.VolumOutOfSpace",
                                                           "Volume %@ is out of disk space", path);
        } else if (code == kSyncErrorCannotPlaceFile) {
            entry.notificationText = LocalizedWithArgument("ProjectSyncNotification.CannotPlaceFile",
                                                           "Cannot place file %@", LastPathComponent(path));
        } else {
            entry.notificationText = LocalizedWithArgument("ProjectSyncNotification.CannotUploadFile",
                                                           "Cannot upload file %@", LastPathComponent(path));
        }
    }

    // A full list drops the new entry and its popup. A new report for a listed path still fits, as
    // its old entry was removed first: 100, then 99, then 100 again.
    if (m_Errors.size() < kMaxSyncErrors) {
        m_Errors.push_back(entry);
        AddNotification(entry);
        // Paths compare byte by byte, so "/Z" comes before "/a".
        std::stable_sort(m_Errors.begin(), m_Errors.end(),
                         [](const SSyncError& a, const SSyncError& b) { return a.path < b.path; });
    }
    NotifyDelegate();
}

// Does not call the delegate or hide the popup, so the caller has to refresh its own view. Later
// entries move down by one index.
void CProjectSyncErrorsList::RemoveErrorAt(size_t index) {
    if (index >= m_Errors.size()) return;
    m_Errors.erase(m_Errors.begin() + static_cast<std::ptrdiff_t>(index));
    UpdateStatusIcon();
}

void CProjectSyncErrorsList::ShowNotifications() {
    // Must be set before the loop, because AddNotification does nothing while it is off.
    m_ShowNotifications = true;
    for (const SSyncError& entry : m_Errors) AddNotification(entry);
}

void CProjectSyncErrorsList::HideAllNotifications() {
    // Entries are still collected while this is off; ShowNotifications posts them later.
    m_ShowNotifications = false;
    // Identifiers are matched by prefix: this hides every sync-error popup.
    RemoveNotificationForIdent(kSyncErrorPopupPrefix);
}

void CProjectSyncErrorsList::UpdateStatusIcon() { m_Host.SetSyncError(!m_Errors.empty()); }

void CProjectSyncErrorsList::NotifyDelegate() {
    // The delegate comes first, so if it changes the list during the call, the icon still shows
    // the final state.
    if (m_Delegate) m_Delegate->ProjectSyncErrorsListChanged();
    UpdateStatusIcon();
}

void CProjectSyncErrorsList::AddNotification(const SSyncError& entry) {
    if (!m_ShowNotifications) return;
    // Without an identifier the popup could not be hidden again, so such an entry stays in the
    // list without one.
    if (entry.ident.empty() || entry.notificationText.empty()) {
        VLOG(1, "ERROR: cannot show notification without ident AND/OR infoText");
        return;
    }
    m_Sender.PostAgentEvent("1", ev::kShowMessage,
                            {{ev::kTitle, "Quillfen"},
                             {ev::kText, entry.notificationText},
                             {ev::kUrlText, client::LocalizedText("ProjectSyncErrors.Fix", "Fix")},
                             {ev::kUrlLink, "notification:sync_error"},
                             {ev::kTimeout, "86400"},
                             {ev::kId, entry.ident}});
}

// Builds the identifier by the same rule as HandleSyncError. A path that matches no project hides
// nothing.
void CProjectSyncErrorsList::RemoveNotificationForPath(const std::string& path, bool mpf) {
    if (mpf) {
        RemoveNotificationForIdent(kSyncErrorMasterPopup);
    } else if (const std::optional<SSyncErrorProject> project = m_Host.ProjectWithPath(path)) {
        RemoveNotificationForIdent(kSyncErrorPopupPrefix + project->id);
    }
}

void CProjectSyncErrorsList::RemoveNotificationForIdent(const std::string& ident) {
    // Because identifiers match by prefix, an empty one would fit every popup.
    if (ident.empty()) {
        VLOG(1, "ERROR: Remove notification ID cannot be empty");
        return;
    }
    // Hiding uses the same event as showing, with only the identifier and the hide flag.
    m_Sender.PostAgentEvent("1", ev::kShowMessage, {{ev::kId, ident}, {kHideKey, "1"}});
}

void CProjectSyncErrorsList::RemoveErrorForPath(const std::string& path) {
    // Stopping at the first match is enough, as paths are unique in the list.
    const auto it = std::find_if(m_Errors.begin(), m_Errors.end(), [&](const SSyncError& e) { return e.path == path; });
    if (it != m_Errors.end()) m_Errors.erase(it);
}

void CProjectSyncErrorsList::RemoveErrorForMpf() {
    // Several entries can match here, since file conditions in the master folder are kept under
    // their own paths.
    std::erase_if(m_Errors, [](const SSyncError& e) { return e.mpf; });
}

}  // namespace velko::statusapp
