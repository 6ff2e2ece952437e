/*
 * Keeps local copies of service files open for editing. An edit command asks the agent for a
 * download into the cache folder, the copy is opened once it is in place, and a timer compares
 * modification dates and uploads what was saved since. One list of sessions is shared by the event
 * handlers, the timer and the calls from the windows; its indexes shift when a session ends.
 * Requests are answered later by events, which move a session from state to state. The list is
 * stored in a property list that must be read before unowned folders are removed.
 */
#include "client/statusapp/editsessions/LocalEditSessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "client/common/Formatting.h"
#include "client/common/agents/AgentEventDispatcher.h"
#include "client/common/agents/ProgramLog.h"
#include "common/config/ConfigStore.h"
#include "common/contract/AgentEvents.h"
#include "common/os/PathConfinement.h"
#include "common/os/RemoveTree.h"
#include "common/system/DesktopOpen.h"
#include "common/text/LogText.h"
#include "platform/clock/Clock.h"

namespace velko::statusapp {

namespace ev = contract::events;
using client::LogLine;

namespace {

constexpr char kEditCommand[] = "edit";

// Reads a value as text whether the event carries it as a string or as an integer: both "12" and
// the number 12 give "12". A missing key and a value of another type give the empty text, so
// callers test for empty rather than for presence.
std::string Text(const NotificationDictionary& info, const std::string& key) {
    const NotificationDictionary::Value* v = info.Find(key);
    if (!v) return std::string();
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* i = std::get_if<int32_t>(v)) return std::to_string(*i);
    if (const auto* l = std::get_if<int64_t>(v)) return std::to_string(*l);
    return std::string();
}

// Takes the leading decimal digits: "12" gives 12, while a missing or non-numeric value gives 0. A
// number too large for 64 bits comes out as the nearest limit.
int64_t Number(const NotificationDictionary& info, const std::string& key) {
    return std::strtoll(Text(info, key).c_str(), nullptr, 10);
}

// An id becomes a folder name, so nothing but 1 to 30 ASCII digits passes: "12" does, while "",
// "..", "1/2" and the "-1" of a renamed copy do not.
bool IsDecimalId(const std::string& id) {
    return !id.empty() && id.size() <= 30 &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Works on the text alone: "/c/12/a.txt" gives "/c/12", while "/a" and "a" both give the empty
// text.
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Dates are kept to the microsecond, as the sessions file stores them: a copy read back after a
// restart must not look newer than its own stored date.
double MicrosecondsToDate(int64_t us) { return static_cast<double>(us) / 1e6; }
int64_t DateToMicroseconds(double date) { return std::llround(date * 1e6); }

// Makes one folder level (mode 0700) unless a real folder is already there.
bool MakeRealFolder(const std::string& path, std::string& why) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    // Kept before lstat, which may overwrite errno.
    const int error = errno;
    struct stat st {};
    // lstat and not stat: a symbolic link to a folder is refused, as files written through it
    // would land outside the cache.
    if (error == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    why = error == EEXIST ? "not a folder" : strerror(error);
    return false;
}

// Local time, with the fraction of a second dropped. strftime gives 0 when the text does not fit
// the buffer, whose content is then undefined, so the empty text is returned instead.
std::string FormatLastSaved(double date) {
    const time_t seconds = static_cast<time_t>(date);
    struct tm local {};
    localtime_r(&seconds, &local);
    char text[128];
    // The full date and the short time.
    if (strftime(text, sizeof text, "%A, %B %-d, %Y at %H:%M", &local) == 0) return std::string();
    return text;
}

// Fills the first "%@" and leaves the rest: "Last saved: %@" with "noon" gives "Last saved: noon".
// A format without the mark comes back unchanged.
std::string Replace(std::string format, const std::string& value) {
    const size_t at = format.find("%@");
    if (at != std::string::npos) format.replace(at, 2, value);
    return format;
}

}  // namespace

// Keeps the count between 0 and the size: with 90 of 100 bytes done, a chunk of 20 gives 100. The
// upper limit is applied first, so that even a negative size ends at 0.
void SEditSession::AddTransfered(int64_t bytes) {
    transferedSize += bytes;
    if (transferedSize > size) transferedSize = size;
    if (transferedSize < 0) transferedSize = 0;
}

// Compares the service's code exactly, case included. A code not in the table is logged and
// becomes the general upload failure, so an error always leaves the session in a failed state.
// SetConflict uses this for refused unlocks as well as for refused uploads.
unsigned StateForUploadError(const std::string& code) {
    static const std::pair<const char*, unsigned> kCodes[] = {
        {"SyncShareRejectUpdate", kSessionRejectUpdate}, {"FileLockedByOtherUser", kSessionLockedByOther},
        {"FileIdNotFound", kSessionFileIdNotFound},      {"OutOfQuota", kSessionOutOfQuota},
        {"NoAccessRightsForUser", kSessionNoAccess},     {"NoUpdateRightsForUser", kSessionNoUpdate},
        {"FileIsDeleted", kSessionFileDeleted},          {"FileCreationError", kSessionFileCreationError},
        {"ParentFolderIsDeleted", kSessionParentDeleted},
    };
    for (const auto& [name, state] : kCodes)
        if (code == name) return state;
    LogLine("ERROR: Unexpected error code: " + LogText(code));
    return kSessionUploadFailed;
}

// The line shown below a session's name. A state without a text of its own gives the empty text.
std::string DetailTextForSession(const SEditSession& s) {
    switch (s.state) {
        case kSessionDownloading:
        case kSessionUploading:
            // Without a known size there is no sensible "x of y", so nothing is shown until a
            // transfer has started and told its size.
            if (s.size <= 0) return std::string();
            return "Syncing " + client::FileSizeString(s.transferedSize) + " of " + client::FileSizeString(s.size);
        case kSessionDownloadFailed: return "Download Failed!";
        case kSessionInSync:
            return Replace("Last saved: %@", s.lastUploadDate ? FormatLastSaved(*s.lastUploadDate) : std::string());
        case kSessionPendingChanges: return "Pending changes...";
        case kSessionRejectUpdate: return "Cannot sync file because another user changed the file";
        case kSessionLockedByOther: return "Cannot sync file because another user locked the file";
        case kSessionFileIdNotFound: return "File cannot sync because the file can not be found";
        case kSessionOutOfQuota: return "File cannot be uploaded because you are out of storage";
        case kSessionNoAccess:
        case kSessionNoUpdate: return "File cannot be uploaded because you have insufficient rights";
        case kSessionFileDeleted: return "File cannot be uploaded because it was deleted in the service";
        case kSessionFileCreationError: return "Unable to create file";
        case kSessionParentDeleted: return "File cannot be uploaded because parent folder is deleted";
        case kSessionUploadFailed: return "Failed to upload file. Your changes are not saved";
        case kSessionCanceled: return "Canceled...";
        case kSessionDiscarded: return "Discarded...";
        case kSessionFinishing: return "Finishing...";
        default: return std::string();
    }
}

// One image for the state and, after it, one for the lock when there is one: a session in sync and
// locked by this user gives "in-sync", "locked". The state image comes first in all cases, so the
// list is not empty.
std::vector<std::string> ImagesForSession(const SEditSession& s) {
    std::vector<std::string> images;
    if (s.state == kSessionInSync) images.emplace_back("in-sync");
    else if (s.IsUploadConflict() || s.state == kSessionDownloadFailed) images.emplace_back("permissionViolation");
    else images.emplace_back("syncing");
    // 2 means locked by this user, 1 by somebody else, 0 not locked; HandleDownloadAnswer sets
    // these values.
    if (s.locked == 2) images.emplace_back("locked");
    else if (s.locked == 1) images.emplace_back("locked_red");
    return images;
}

// Builds the one layout the cache uses: cache "/c", id "12" and name "a.txt" give "/c/12/a.txt".
// Both parts come from outside the program, so an id that is not decimal or a name that is not
// plain gives nothing rather than a path leading elsewhere.
std::optional<std::string> SessionPathFor(const std::string& cacheFolder, const std::string& fileID,
                                          const std::string& fileName) {
    if (!IsDecimalId(fileID) || !os::IsPlainName(fileName)) return std::nullopt;
    return cacheFolder + "/" + fileID + "/" + fileName;
}

// --- life -------------------------------------------------------------------------------------

CLocalEditSessions::CLocalEditSessions(platform::CEventLoop& loop, client::CAgentEventDispatcher& dispatcher,
                                       IEventSender& sender, ILocalEditHost& host, std::string configFolder)
    : m_Loop(loop),
      m_Dispatcher(dispatcher),
      m_Sender(sender),
      m_Host(host),
      m_ConfigFolder(std::move(configFolder)),
      m_Cache(m_ConfigFolder + "/" + kLocalCacheFolderName),
      m_SessionsFile(m_ConfigFolder + "/" + kLocalSessionsFileName) {}

// The way to get an engine that has started. When Start fails the half-made object is destroyed
// here and the caller gets null; the destructor copes with that, as it checks what was registered.
std::unique_ptr<CLocalEditSessions> CLocalEditSessions::Create(platform::CEventLoop& loop,
                                                               client::CAgentEventDispatcher& dispatcher,
                                                               IEventSender& sender, ILocalEditHost& host,
                                                               const std::string& configFolder) {
    std::unique_ptr<CLocalEditSessions> engine(new CLocalEditSessions(loop, dispatcher, sender, host, configFolder));
    if (!engine->Start()) return nullptr;
    return engine;
}

// Prepares the cache, restores the stored sessions, cleans up, and only then listens to the agent.
// Gives false when the cache folder cannot be made; a sessions file that cannot be read is not a
// failure.
bool CLocalEditSessions::Start() {
    std::string why;
    if (m_ConfigFolder.empty() || !MakeRealFolder(m_Cache, why)) {
        LogLine("ERROR: unable to create cache folder: " + LogText(m_Cache) + ". Error " + why);
        return false;
    }
    // Has to come before the clean-up below, which removes the folders that no session in the list
    // owns: with the list still empty, that would be all of them.
    Load();
    // Whatever no known session owns goes: copies of sessions that ended while the program was
    // not running, and folders the sessions file no longer names.
    if (DIR* dir = opendir(m_Cache.c_str())) {
        // Names are collected first and removed after the reading has ended, as removing entries
        // while readdir walks the folder may disturb the walk.
        std::vector<std::string> strays;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // Leaves out "." and "..", along with other entries that start with a dot.
            if (name.empty() || name[0] == '.') continue;
            const bool known = std::any_of(m_Sessions.begin(), m_Sessions.end(), [&](const SEditSession& s) {
                // Compares folders and not ids: a renamed copy has the id "-1" but still lives in
                // the folder of its old id.
                return SessionFolder(s.filePath) == m_Cache + "/" + name;
            });
            if (!known) strays.push_back(name);
        }
        for (const std::string& name : strays) {
            if (const int error = RemoveTreeAt(dirfd(dir), name, false); error != 0)
                LogLine("ERROR: unable to remove folder at path: " + LogText(m_Cache + "/" + name) +
                        " err: " + strerror(error));
        }
        closedir(dir);
    }
    // A session stored as in sync whose copy is missing is asked for again before the first tick
    // of the watch.
    if (IntegrityCheck()) Save();
    StartWatcher();
    // Registered last, so that no handler runs on a list that is still being restored.
    m_Dispatcher.RegisterEventName(ev::kExecuteCommand, this, &CLocalEditSessions::HandleExecuteCommand);
    m_Dispatcher.RegisterEventName(ev::kServerResponse, this, &CLocalEditSessions::HandleServerResponse);
    m_Dispatcher.RegisterEventName(ev::kSyncDwFileEnd, this, &CLocalEditSessions::HandleDownloadFileEnd);
    m_Dispatcher.RegisterEventName(ev::kSyncDwProgress, this, &CLocalEditSessions::HandleDownloadProgress);
    m_Dispatcher.RegisterEventName(ev::kSyncDwFileStart, this, &CLocalEditSessions::HandleDownloadFileStart);
    m_Dispatcher.RegisterEventName(ev::kSyncUpFileStart, this, &CLocalEditSessions::HandleUploadFileStart);
    m_Dispatcher.RegisterEventName(ev::kSyncUpProgress, this, &CLocalEditSessions::HandleUploadProgress);
    m_Dispatcher.RegisterEventName(ev::kSyncUpFileEnd, this, &CLocalEditSessions::HandleUploadFileEnd);
    m_Registered = true;
    return true;
}

// The dispatcher and the timer both hold this object and must let go of it here. An answer still
// due from the opener is dealt with separately, by the weak pointer OpenChecked hands out.
CLocalEditSessions::~CLocalEditSessions() {
    if (m_Registered) m_Dispatcher.UnregisterTarget(this);
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
}

// --- queries ----------------------------------------------------------------------------------

const SEditSession* CLocalEditSessions::SessionAtIndex(size_t index) const {
    return index < m_Sessions.size() ? &m_Sessions[index] : nullptr;
}

std::optional<size_t> CLocalEditSessions::IndexForFileID(const std::string& fileID) const {
    for (size_t i = 0; i < m_Sessions.size(); ++i)
        if (m_Sessions[i].fileID == fileID) return i;
    return std::nullopt;
}

// The agent's transfer events carry the transfer's id in their "file-id" field, not the file's.
// That id is set by the download answer or the upload start, so it names a session's latest
// transfer.
std::optional<size_t> CLocalEditSessions::IndexForTransferID(const std::string& transferID) const {
    for (size_t i = 0; i < m_Sessions.size(); ++i)
        if (m_Sessions[i].transferID == transferID) return i;
    return std::nullopt;
}

std::optional<size_t> CLocalEditSessions::IndexForFilePath(const std::string& path) const {
    for (size_t i = 0; i < m_Sessions.size(); ++i)
        if (m_Sessions[i].filePath == path) return i;
    return std::nullopt;
}

// --- paths and dates --------------------------------------------------------------------------

bool CLocalEditSessions::Confined(const std::string& path) const { return os::IsConfinedBelow(m_Cache, path); }

// The reverse of SessionPathFor: with the cache at "/c", "/c/12/a.txt" gives "/c/12". Any other
// shape, such as "/c/a.txt" or "/c/12/sub/a.txt", gives the empty text, which callers must check
// before they create, move or remove a folder.
std::string CLocalEditSessions::SessionFolder(const std::string& path) const {
    const std::string folder = ParentOf(path);
    if (ParentOf(folder) != m_Cache || !IsDecimalId(LastComponent(folder)) || !os::IsPlainName(LastComponent(path)))
        return std::string();
    return folder;
}

// Seconds since 1970, the same scale as file modification dates, so the two can be compared
// directly. Read from the loop's clock, so a virtual clock moves it in tests.
double CLocalEditSessions::WallNow() {
    return m_Loop.GetClock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970;
}

// Gives nothing, and logs an error, for a path outside the cache, a missing file or anything but a
// regular file. Callers for which a missing copy is normal look with lstat first to keep the log
// quiet.
std::optional<double> CLocalEditSessions::ModificationDate(const std::string& path) const {
    struct stat st {};
    if (!Confined(path) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LogLine("ERROR: Cannot obtain the modification date for " + LogText(path));
        return std::nullopt;
    }
    // Nanoseconds are cut to whole microseconds: 5 s and 1234567 ns become 5001234 microseconds,
    // that is 5.001234.
    return MicrosecondsToDate(int64_t(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000);
}

// --- requests ---------------------------------------------------------------------------------

void CLocalEditSessions::Request(const TEventPairs& pairs) { m_Sender.PostAgentEvent("1", ev::kSyncRequest, pairs); }

// Makes the session's folder and asks the agent to download into it. The state is left alone;
// HandleDownloadAnswer changes it when the service answers.
void CLocalEditSessions::StartDownload(SEditSession& session) {
    const std::string folder = SessionFolder(session.filePath);
    // The text logged when the path or its confinement is refused; MakeRealFolder replaces it with
    // its own reason.
    std::string why = "not a session path";
    if (folder.empty() || !Confined(folder) || !MakeRealFolder(folder, why)) {
        // The agent would write wherever the path points: nothing is asked for.
        LogLine("ERROR: unable to create folder for session: " + LogText(session.filePath) + " (" + why + ")");
        return;
    }
    Request({{ev::kCommand, "browse-file"}, {"path", session.filePath}, {"fileid", session.fileID},
             {"format", "ORIGINAL_FILE"}});
}

// Names the download by the request id that HandleDownloadAnswer stored.
void CLocalEditSessions::CancelDownload(const SEditSession& session) {
    Request({{ev::kCommand, "browse-file-cancel"}, {"request-id", session.requestID}});
}

void CLocalEditSessions::UploadChanges(SEditSession& session) {
    // The copy as asked for counts as sent, also when no upload-start event names it: a save
    // made later is still newer, the one being sent is never sent twice.
    struct stat st {};
    // Checked first because ModificationDate would log an error for a copy that is merely missing.
    if (lstat(session.filePath.c_str(), &st) == 0)
        if (const std::optional<double> modified = ModificationDate(session.filePath))
            session.lastUploadDate = std::max(*modified, session.lastUploadDate.value_or(*modified));
    // Sent as a whole number without an exponent: 1700000000123 goes out as "1700000000123".
    // HandleExecuteCommand, HandleUploadAnswer and RealOf keep infinities and NaN out of the
    // field.
    char lut[64];
    snprintf(lut, sizeof lut, "%.0f", session.lut);
    Request({{ev::kCommand, "browse-putfile"}, {"filepath", session.filePath}, {"contentpath", session.filePath},
             {"fileid", session.fileID}, {"filename", session.fileName}, {"parentid", session.parentID},
             {"lut", lut}});
}

void CLocalEditSessions::LockSession(const SEditSession& session) {
    Request({{ev::kCommand, "lock-file"}, {"fileid", session.fileID}});
}

// The answer to this request ends the session: HandleLockAnswer removes it once the file is
// unlocked. Do not call it for a session that should go on.
void CLocalEditSessions::UnlockSession(const SEditSession& session) {
    Request({{ev::kCommand, "unlock-file"}, {"fileid", session.fileID}});
}

// --- popups, delegate, watcher ----------------------------------------------------------------

void CLocalEditSessions::Changed(size_t index) {
    if (m_Delegate && index < m_Sessions.size()) m_Delegate->SessionChangedAtIndex(index);
}

// Problem popups, and saved popups of sessions not being worked on, are held back per path,
// because the watch raises them again at each tick; other types pass at once. A stale index is
// ignored.
void CLocalEditSessions::ShowNotification(int type, size_t index) {
    if (index >= m_Sessions.size()) return;
    const SEditSession& s = m_Sessions[index];
    if (type == kSessionPopupProblem || (type == kSessionPopupSaved && !s.active)) {
        const double now = WallNow();
        const auto it = m_Throttle.find(s.filePath);
        // With a window of 10 s and a mark at 100, a call at 105 shows nothing, while one at 111
        // is shown.
        if (it != m_Throttle.end() && !(it->second + kSessionDormancySeconds < now)) return;
        // The mark moves on by one window instead of to the current time: in the example above it
        // becomes 110, so the next popup needs a time past 120. A path without a mark starts with
        // the current time.
        if (it != m_Throttle.end()) it->second += kSessionDormancySeconds;
        else m_Throttle[s.filePath] = now;
    }
    m_Host.ShowSessionPopup(type, s.filePath);
}

// May be called at any time: it adds one repeating timer at most, and none while there are no
// sessions. The host's flag is brought up to date either way.
void CLocalEditSessions::StartWatcher() {
    if (!m_Timer && !m_Sessions.empty())
        m_Timer = m_Loop.AddTimer(m_Loop.Now() + kSessionWatchInterval, kSessionWatchInterval, [this] { CheckDates(); });
    m_Host.SetLocalEditSessions(!m_Sessions.empty());
}

// Does not stop the watch while a session remains; it is called after each removal and takes the
// timer away with the last one. The zero lets StartWatcher add a new timer later.
void CLocalEditSessions::StopWatcher() {
    if (m_Timer && m_Sessions.empty()) {
        m_Loop.RemoveTimer(m_Timer);
        m_Timer = 0;
    }
    m_Host.SetLocalEditSessions(!m_Sessions.empty());
}

// --- opening ----------------------------------------------------------------------------------

void CLocalEditSessions::OpenSession(size_t index) {
    if (index >= m_Sessions.size()) return;
    StartWatcher();
    OpenChecked(m_Sessions[index].filePath);
}

void CLocalEditSessions::OpenChecked(const std::string& path) {
    // The opener may answer long after this call, when the engine or the session is gone. The weak
    // pointer tells whether the engine still lives, and the path is a copy, looked up again,
    // because indexes shift when other sessions end.
    auto done = [this, path, alive = std::weak_ptr<int>(m_Alive)](bool opened) {
        if (alive.expired()) return;
        const std::optional<size_t> index = IndexForFilePath(path);
        if (opened) {
            // Opening starts a quiet window for this path, so a held-back saved or problem popup
            // does not follow the opened one straight away.
            m_Throttle[path] = WallNow();
            if (index) ShowNotification(kSessionPopupOpened, *index);
            return;
        }
        m_Host.ShowUnableToOpen(LastComponent(path));
        m_Host.HideSessionPopup(path);
    };
    struct stat st {};
    std::string refusal;
    if (!Confined(path) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) refusal = "not a file of its session";
    else refusal = RefusalToOpenForEditing(path);
    if (!refusal.empty()) {
        // The copy came from the service: what could run is never handed to the opener.
        LogLine("ERROR: not opening " + LogText(path) + ": " + refusal);
        // A refusal takes the same way as a failed opening, so the user is told and the popup goes
        // away.
        done(false);
        return;
    }
    m_Host.OpenFile(path, std::move(done));
}

// --- the watch --------------------------------------------------------------------------------

bool CLocalEditSessions::IntegrityCheck() {
    // Asks again for copies that vanished while their session was in sync. Sessions in other
    // states are left alone, as their copy may not have arrived yet or their conflict is still
    // open. True means at least one such copy was found, and callers then save the list.
    bool any = false;
    for (SEditSession& s : m_Sessions) {
        struct stat st {};
        if (s.state == kSessionInSync && lstat(s.filePath.c_str(), &st) != 0) {
            StartDownload(s);
            any = true;
        }
    }
    return any;
}

// One tick of the watch, also run by CloseSession to catch the latest save. The order counts:
// finished downloads are taken in first, then missing copies are asked for, then dates are
// compared, so that a copy just placed already has its date.
void CLocalEditSessions::CheckDates() {
    CheckPlacements();
    if (m_Sessions.empty()) {
        StopWatcher();
        return;
    }
    if (IntegrityCheck()) Save();
    const double now = WallNow();
    for (size_t i = 0; i < m_Sessions.size(); ++i) {
        SEditSession& s = m_Sessions[i];
        // A session is dormant when its last upload lies longer ago than the window: with a window
        // of 10 s and an upload at 100, from just after 110. Its dates are then no longer
        // compared, which is why CloseSession compares them itself. On the first run all sessions
        // count as dormant, so restored ones report their state once.
        if (m_FirstRun || (s.lastUploadDate && *s.lastUploadDate + kSessionDormancySeconds < now)) {
            s.active = false;
            if (s.IsUploadConflict()) ShowNotification(kSessionPopupProblem, i);
            else if (s.state == kSessionInSync) ShowNotification(kSessionPopupSaved, i);
            continue;
        }
        if (!s.lastUploadDate) continue;
        struct stat st {};
        // A missing copy is passed over here; IntegrityCheck handles it for sessions in sync.
        if (lstat(s.filePath.c_str(), &st) != 0) continue;
        const std::optional<double> modified = ModificationDate(s.filePath);
        if (!modified) continue;
        if (*modified > *s.lastUploadDate) {
            // A save made during an upload is not lost: its date stays newer than the mark, so it
            // is picked up at a tick after the session is back in sync.
            if (s.state != kSessionInSync) continue;
            // An active session's saved popup is not held back, so the user sees the result of
            // this save at once.
            s.active = true;
            s.state = kSessionPendingChanges;
            Changed(i);
            // Moves the date mark up to this copy, so the next tick does not see the same save as
            // new.
            UploadChanges(s);
        } else if (*s.lastUploadDate > *modified) {
            // A copy set back in time (an older version put in its place) is this session's
            // matter only: the sessions after it are still watched.
            LogLine("ERROR: last modification date is earlier than actuall modification date");
        }
    }
    m_FirstRun = false;
}

// --- agent events -----------------------------------------------------------------------------

void CLocalEditSessions::HandleExecuteCommand(const NotificationDictionary& info) {
    if (Text(info, ev::kCommand) != kEditCommand || !info.Has("file-id") || !info.Has("file-name")) return;
    const std::string fileID = Text(info, "file-id");
    const std::string fileName = Text(info, "file-name");
    // Id and name come with the event and decide where the agent will write, so they are checked
    // before a session exists.
    const std::optional<std::string> path = SessionPathFor(m_Cache, fileID, fileName);
    if (!path) {
        LogLine("ERROR: refusing to edit file id " + LogText(fileID) + " named " + LogText(fileName) +
                ": not a plain id and name");
        return;
    }
    // One session for each file: a second edit command opens the copy already there instead of
    // downloading over changes not yet uploaded.
    if (const std::optional<size_t> existing = IndexForFileID(fileID)) {
        OpenSession(*existing);
        return;
    }
    SEditSession s;
    s.filePath = *path;
    s.fileName = fileName;
    s.fileID = fileID;
    s.parentID = Text(info, "parent-id");
    s.lut = std::strtod(Text(info, "lut").c_str(), nullptr);
    // strtod accepts "inf" and "nan", which could not be sent back as a number. A missing value
    // reads as 0.
    if (!std::isfinite(s.lut)) s.lut = 0;
    m_Sessions.push_back(std::move(s));
    Changed(m_Sessions.size() - 1);
    StartDownload(m_Sessions.back());
    StartWatcher();
}

// Answers come in one event and are told apart by the command they answer. The answers to lock and
// unlock requests both arrive as "browse-command".
void CLocalEditSessions::HandleServerResponse(const NotificationDictionary& info) {
    const std::string command = Text(info, ev::kCommand);
    if (command == "browse-file") HandleDownloadAnswer(info);
    else if (command == "browse-putfile") HandleUploadAnswer(info);
    else if (command == "browse-command") HandleLockAnswer(info);
}

void CLocalEditSessions::HandleDownloadAnswer(const NotificationDictionary& info) {
    const std::optional<size_t> index = IndexForFileID(Text(info, "file-id"));
    if (!index) return;
    SEditSession& s = m_Sessions[*index];
    if (!Text(info, "error").empty()) {
        // The service refused the download: told now, not left waiting for a transfer.
        if (s.state == kSessionDownloading) {
            s.state = kSessionDownloadFailed;
            Changed(*index);
            ShowNotification(kSessionPopupOpened, *index);
        }
        return;
    }
    const std::string transfer = Text(info, "transfer-id");
    const std::string request = Text(info, "request-id");
    const std::string project = Text(info, "project-id");
    // All three ids are needed: the transfer id to match the events that follow, the request id to
    // cancel, the project id for the sessions file. An incomplete answer leaves the session as it
    // was.
    if (transfer.empty() || request.empty() || project.empty()) return;
    s.transferID = transfer;
    s.requestID = request;
    s.projectID = project;
    const std::string lockedBy = Text(info, "lockedby");
    // 0 when nobody holds the lock, 2 when the holder is this user, 1 for anybody else.
    // EndOrUnlock relies on this: only a lock marked 2 is given back.
    s.locked = lockedBy.empty() ? 0 : (lockedBy == m_Host.UserId() ? 2 : 1);
    s.state = kSessionDownloading;
    Changed(*index);
    ShowNotification(kSessionPopupProgress, *index);
    Save();
}

void CLocalEditSessions::HandleDownloadFileStart(const NotificationDictionary& info) {
    const std::optional<size_t> index = IndexForTransferID(Text(info, "file-id"));
    if (!index) return;
    m_Sessions[*index].SetSize(Number(info, "size"));
    // A transfer that does not start at the beginning counts the bytes before its offset as done.
    m_Sessions[*index].AddTransfered(Number(info, "start-offset"));
    Changed(*index);
    ShowNotification(kSessionPopupProgress, *index);
}

void CLocalEditSessions::HandleDownloadProgress(const NotificationDictionary& info) {
    const std::optional<size_t> index = IndexForTransferID(Text(info, "file-id"));
    if (!index) return;
    m_Sessions[*index].AddTransfered(Number(info, "chunk-size"));
    Changed(*index);
    ShowNotification(kSessionPopupProgress, *index);
}

void CLocalEditSessions::HandleDownloadFileEnd(const NotificationDictionary& info) {
    const std::optional<size_t> index = IndexForTransferID(Text(info, "file-id"));
    if (!index) return;
    SEditSession& s = m_Sessions[*index];
    const std::string result = Text(info, "result");
    if (result == "0") {
        // The agent writes a download aside and places it after this report: a copy not there
        // yet is waited for by the watch, rather than taken for a file that is not the session's.
        struct stat st {};
        if (lstat(s.filePath.c_str(), &st) != 0) {
            LogLine("Download of " + LogText(s.filePath) + " ended; waiting for it to be placed");
            // Keyed by file id. CheckPlacements takes it from here and gives up after
            // kSessionPlacementSeconds.
            m_Placing[s.fileID] = WallNow();
            return;
        }
        DownloadPlaced(*index);
        return;
    }
    // A failure is news only while downloading. After a cancel it is expected and passes in
    // silence; in other states it is logged and the state stays.
    if (s.state == kSessionDownloading) {
        s.state = kSessionDownloadFailed;
        Changed(*index);
        ShowNotification(kSessionPopupOpened, *index);
    } else if (s.state != kSessionCanceled) {
        LogLine("ERROR: unexpected error: " + LogText(result) + " for session: " + LogText(s.filePath));
    }
}

// Completes a download once the copy is in place, whether the end report found it there or a later
// tick did.
void CLocalEditSessions::DownloadPlaced(size_t index) {
    SEditSession& s = m_Sessions[index];
    m_Placing.erase(s.fileID);
    const std::optional<double> modified = ModificationDate(s.filePath);
    // The copy's own date is the starting point, so the fresh download does not look like a change
    // but the user's first save does. Without a date the session is neither watched nor stored.
    s.lastUploadDate = modified;
    s.startDate = modified;
    // Must come before Save, which leaves out sessions that are still downloading.
    s.state = kSessionInSync;
    Changed(index);
    Save();
    OpenChecked(s.filePath);
}

void CLocalEditSessions::CheckPlacements() {
    const double now = WallNow();
    for (auto it = m_Placing.begin(); it != m_Placing.end();) {
        const std::string fileID = it->first;
        const double since = it->second;
        // Moved on before the body, as each of the paths below may erase the current entry,
        // DownloadPlaced included.
        ++it;
        const std::optional<size_t> index = IndexForFileID(fileID);
        // The session may have ended, failed or been canceled while its copy was awaited; then
        // there is nothing left to wait for.
        if (!index || m_Sessions[*index].state != kSessionDownloading) {
            m_Placing.erase(fileID);
            continue;
        }
        SEditSession& s = m_Sessions[*index];
        struct stat st {};
        if (lstat(s.filePath.c_str(), &st) == 0) {
            DownloadPlaced(*index);
        } else if (since + kSessionPlacementSeconds < now) {
            m_Placing.erase(fileID);
            LogLine("ERROR: download of " + LogText(s.filePath) + " was never placed");
            s.state = kSessionDownloadFailed;
            Changed(*index);
            ShowNotification(kSessionPopupOpened, *index);
        }
    }
}

void CLocalEditSessions::HandleUploadFileStart(const NotificationDictionary& info) {
    // Found by path, because the transfer id is new to the session at this point. It is stored
    // below so that progress and end events can find the session.
    const std::optional<size_t> index = IndexForFilePath(Text(info, "filename"));
    if (!index) return;
    SEditSession& s = m_Sessions[*index];
    s.transferID = Text(info, "file-id");
    s.SetSize(Number(info, "size"));
    s.AddTransfered(Number(info, "start-offset"));
    s.state = kSessionUploading;
    // The copy's date at the start of the upload becomes the mark, so a save made while the bytes
    // are being sent is newer and is uploaded afterwards.
    if (const std::optional<double> modified = ModificationDate(s.filePath)) s.lastUploadDate = modified;
    Changed(*index);
    ShowNotification(kSessionPopupProgress, *index);
}

void CLocalEditSessions::HandleUploadProgress(const NotificationDictionary& info) {
    const std::optional<size_t> index = IndexForTransferID(Text(info, "file-id"));
    if (!index) return;
    m_Sessions[*index].AddTransfered(Number(info, "count"));
    Changed(*index);
    ShowNotification(kSessionPopupProgress, *index);
}

void CLocalEditSessions::HandleUploadFileEnd(const NotificationDictionary& info) {
    const std::optional<size_t> index = IndexForTransferID(Text(info, "file-id"));
    if (!index) return;
    SEditSession& s = m_Sessions[*index];
    if (Text(info, "result") == "0") {
        // Progress reports need not add up to the size, so the count is filled up and shown once
        // as complete before the session turns to in sync.
        s.transferedSize = s.size;
        Changed(*index);
        ShowNotification(kSessionPopupProgress, *index);
        s.state = kSessionInSync;
        Changed(*index);
        Save();
    } else {
        s.state = kSessionUploadFailed;
        Changed(*index);
        // Takes the progress popup away, which would otherwise stay at the point the transfer had
        // reached.
        m_Host.HideSessionPopup(s.filePath);
    }
}

// The service's verdict on an upload, separate from the end of the transfer. An answer for a known
// id settles that session; an answer with an unknown id can belong to a copy renamed by
// ForceUpload, which is found by its path.
void CLocalEditSessions::HandleUploadAnswer(const NotificationDictionary& info) {
    const std::string fileID = Text(info, "file-id");
    const std::string error = Text(info, "error");
    const double lut = std::strtod(Text(info, "lut").c_str(), nullptr);
    if (const std::optional<size_t> index = IndexForFileID(fileID)) {
        if (!error.empty()) {
            SetConflict(*index, error);
            return;
        }
        SEditSession& s = m_Sessions[*index];
        s.state = kSessionInSync;
        // The value sent with the next upload of this file; one that is not finite leaves the old
        // one in place.
        if (std::isfinite(lut)) s.lut = lut;
        Changed(*index);
        // Lifts the hold on popups, so the confirmation is shown even if another popup came up
        // shortly before.
        m_Throttle.erase(s.filePath);
        ShowNotification(kSessionPopupSaved, *index);
        Save();
        return;
    }
    const std::optional<size_t> index = IndexForFilePath(Text(info, "file-path"));
    if (!index || !error.empty()) {
        LogLine("ERROR: Unexpected fileID: " + LogText(fileID));
        return;
    }
    // A renamed copy made as a new file: its folder follows its new id.
    SEditSession& s = m_Sessions[*index];
    const std::string from = SessionFolder(s.filePath);
    // A copy renamed to "report 2.txt" in folder 14 that gets the new id 27 moves from "/c/14" to
    // "/c/27", with "/c" as the cache, and keeps its name. This restores the rule that the folder
    // is named after the id.
    const std::optional<std::string> newPath = SessionPathFor(m_Cache, fileID, s.fileName);
    const std::string to = newPath ? ParentOf(*newPath) : std::string();
    if (from.empty() || !newPath || !Confined(from) || !Confined(to) ||
        renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        LogLine("ERROR: Unable to move directory from:" + LogText(from) + " to:" + LogText(to) +
                " err:" + (newPath ? strerror(errno) : "not a plain id"));
        return;
    }
    // The host knows popups by path, so it needs the old path before it is overwritten below.
    m_Host.MoveSessionPopup(s.filePath, *newPath);
    s.fileID = fileID;
    s.filePath = *newPath;
    if (std::isfinite(lut)) s.lut = lut;
    s.state = kSessionInSync;
    Changed(*index);
    ShowNotification(kSessionPopupSaved, *index);
    Save();
    // The new file has no lock of this user yet. The answer sets the lock mark, and with it the
    // unlock when the session ends.
    LockSession(s);
}

void CLocalEditSessions::HandleLockAnswer(const NotificationDictionary& info) {
    const std::string server = Text(info, "server-command");
    if (server != "lockfile" && server != "unlockfile") return;
    const std::string fileID = Text(info, "file-id");
    const std::string code = Text(info, "error-code");
    const std::optional<size_t> index = IndexForFileID(fileID);
    // A refused lock does not stop the editing; the session goes on with the lock mark it had.
    if (server == "lockfile" && !code.empty()) {
        LogLine("ERROR: unable to lock file " + LogText(code));
        return;
    }
    if (!index) {
        LogLine("ERROR: Unexpected fileID: " + LogText(fileID));
        return;
    }
    SEditSession& s = m_Sessions[*index];
    if (server == "lockfile") {
        s.locked = 2;
        Changed(*index);
        Save();
        return;
    }
    if (!code.empty()) {
        LogLine("ERROR: unable to unlock file " + LogText(code));
        // A file that was not locked is as good as unlocked, so the session ends as asked. With
        // any other code it stays and shows the conflict.
        if (code != "FileNotLocked") {
            SetConflict(*index, code);
            return;
        }
    }
    s.locked = 0;
    Changed(*index);
    RemoveSession(*index);
}

// Repeated refusals of the same kind do not bother the user each time: only a change of state
// lifts the hold on popups, while the same state again is held back by ShowNotification.
void CLocalEditSessions::SetConflict(size_t index, const std::string& code) {
    SEditSession& s = m_Sessions[index];
    const unsigned state = StateForUploadError(code);
    if (state != s.state) {
        s.state = state;
        Save();
        Changed(index);
        m_Throttle.erase(s.filePath);
    }
    ShowNotification(kSessionPopupProblem, index);
}

// --- ending -----------------------------------------------------------------------------------

void CLocalEditSessions::EndOrUnlock(size_t index, unsigned state) {
    SEditSession& s = m_Sessions[index];
    s.state = state;
    Changed(index);
    // A lock of this user is given back first, and the session is removed when the answer to that
    // arrives. Without one it goes at once, so the index and the reference are no longer valid
    // after this call.
    if (s.locked == 2) UnlockSession(s);
    else RemoveSession(index);
}

// False means that changes could not be uploaded and the caller must ask what to do with them.
// True means nothing has to be asked, but not that the session is gone: it may still be uploading
// or waiting for its unlock.
bool CLocalEditSessions::CloseSession(size_t index) {
    if (index >= m_Sessions.size()) return true;
    SEditSession& s = m_Sessions[index];
    if (s.state == kSessionDownloading || s.state == kSessionDownloadFailed) {
        // Set before the cancel request, so that the end report of the broken-off download is
        // taken as expected and not as an error.
        s.state = kSessionCanceled;
        CancelDownload(s);
        EndOrUnlock(index, kSessionCanceled);
        return true;
    }
    if (s.IsUploadConflict()) return false;
    const std::string path = s.filePath;
    // Catches a save made since the last tick. It calls out to the delegate and the host, so the
    // session is then looked up again by its path.
    CheckDates();
    const std::optional<size_t> again = IndexForFilePath(path);
    if (!again) return true;
    SEditSession& now = m_Sessions[*again];
    if (now.state == kSessionPendingChanges) return true;
    // A dormant session is no longer watched: a change made since is uploaded before the end,
    // never dropped with the folder.
    if (now.state == kSessionInSync && now.lastUploadDate) {
        const std::optional<double> modified = ModificationDate(now.filePath);
        if (modified && *modified > *now.lastUploadDate) {
            now.state = kSessionPendingChanges;
            Changed(*again);
            UploadChanges(now);
            return true;
        }
    }
    // An upload is under way: the session stays until it is done, and the user can finish it then.
    if (now.state == kSessionPendingChanges || now.state == kSessionUploading) return true;
    EndOrUnlock(*again, kSessionFinishing);
    return true;
}

// Ends the session together with its folder, whatever its state; changes not uploaded are lost, so
// the caller must have asked before.
void CLocalEditSessions::ForceCloseSession(size_t index) {
    if (index >= m_Sessions.size()) return;
    m_Sessions[index].state = kSessionDiscarded;
    Changed(index);
    RemoveSession(index);
}

// The state does not change here; the start of the upload or its answer does that. Whether a retry
// makes sense in the current state is for the caller to decide.
void CLocalEditSessions::RetrySession(size_t index) {
    if (index < m_Sessions.size()) UploadChanges(m_Sessions[index]);
}

// Ends a session by moving its copy to a place the user chose. False leaves the session and its
// copy as they were, so the user can try another place. An existing regular file is replaced only
// with replaceConfirmed; a folder or a symbolic link is refused even then.
bool CLocalEditSessions::CloseSessionByMovingTo(size_t index, const std::string& destination, bool replaceConfirmed) {
    if (index >= m_Sessions.size()) return false;
    const SEditSession& s = m_Sessions[index];
    auto failed = [&](const std::string& why) {
        LogLine("ERROR: Unable to move file from:" + LogText(s.filePath) + " to:" + LogText(destination) + " err:" + why);
        return false;
    };
    if (destination.empty() || destination[0] != '/') return failed("not an absolute path");
    struct stat st {};
    const bool exists = lstat(destination.c_str(), &st) == 0;
    if (exists && !(replaceConfirmed && S_ISREG(st.st_mode)))
        return failed(S_ISREG(st.st_mode) ? "replacing it was not confirmed" : "not a regular file there");
    if (!Confined(s.filePath) || lstat(s.filePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return failed("the copy is not a regular file");
    // With nothing there at the check, a file that appears before the move makes it fail instead
    // of being overwritten.
    const unsigned flags = exists ? 0 : RENAME_NOREPLACE;
    if (renameat2(AT_FDCWD, s.filePath.c_str(), AT_FDCWD, destination.c_str(), flags) != 0) {
        // rename cannot cross file systems and says so with EXDEV; any other error is final.
        if (errno != EXDEV) return failed(strerror(errno));
        // Another file system: a copy next to the destination, then put in its place.
        const int in = open(s.filePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) return failed(strerror(errno));
        // Put in the destination's own folder, so that the last step is a rename within one file
        // system and a half-written file does not appear under the chosen name.
        std::string temp = ParentOf(destination) + "/.edit-copy-XXXXXX";
        // mkostemp writes the final name into the text it is given, so temp names the real file
        // afterwards.
        const int out = mkostemp(temp.data(), O_CLOEXEC);
        if (out < 0) {
            const int error = errno;
            close(in);
            return failed(strerror(error));
        }
        bool ok = true;
        char buffer[65536];
        for (ssize_t n; ok && (n = read(in, buffer, sizeof buffer)) != 0;) {
            // A read broken off by a signal is tried again: n is -1, the inner loop is skipped and
            // the outer one goes round once more.
            if (n < 0) ok = errno == EINTR;
            for (ssize_t done = 0; ok && n > 0 && done < n;) {
                // write may take less than it is given: after 40000 of 65536 bytes, the next round
                // sends the remaining 25536.
                const ssize_t w = write(out, buffer + done, size_t(n - done));
                if (w < 0) ok = errno == EINTR;
                else done += w;
            }
        }
        close(in);
        // close stands first so that the file is closed even after a failure; its own result
        // counts too, since some write errors show up only there.
        ok = close(out) == 0 && ok;
        if (ok) ok = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, destination.c_str(), flags) == 0;
        if (!ok) {
            const int error = errno;
            unlink(temp.c_str());
            return failed(strerror(error));
        }
        // The copy is dropped only after the new file is in place.
        unlink(s.filePath.c_str());
    }
    m_Sessions[index].state = kSessionFinishing;
    Changed(index);
    RemoveSession(index);
    return true;
}

// Uploads a copy as a new file under another name, the way out of a conflict. The copy is renamed
// within its folder; if that fails, nothing in the session changes. The session's present name is
// refused as well, because that file exists.
bool CLocalEditSessions::ForceUpload(size_t index, const std::string& newName) {
    if (index >= m_Sessions.size()) return false;
    SEditSession& s = m_Sessions[index];
    const std::string folder = SessionFolder(s.filePath);
    const std::string to = folder + "/" + newName;
    if (folder.empty() || !os::IsPlainName(newName) || !Confined(s.filePath) || !Confined(to) ||
        renameat2(AT_FDCWD, s.filePath.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        LogLine("ERROR: Unable to move item at path:" + LogText(s.filePath) + " toPath:" + LogText(to) +
                " err:" + (os::IsPlainName(newName) ? strerror(errno) : "not a plain name"));
        return false;
    }
    // Before the path changes, as popup and quiet window are both kept under the old one. Dropping
    // the latter lets the result of this upload be shown at once.
    m_Host.MoveSessionPopup(s.filePath, to);
    m_Throttle.erase(s.filePath);
    s.fileName = newName;
    s.filePath = to;
    // Marks a copy that has no file in the service yet. HandleUploadAnswer puts the new id here
    // and moves the folder; until then the folder keeps the name of the old id, and Load allows
    // for that.
    s.fileID = "-1";
    Changed(index);
    Save();
    UploadChanges(s);
    return true;
}

// The common end of sessions. Popup and delegate are told while the session is still in the list,
// as both are given its index. Afterwards the indexes above it move down by one and references
// into the list are invalid.
void CLocalEditSessions::RemoveSession(size_t index) {
    if (index >= m_Sessions.size()) return;
    const SEditSession& s = m_Sessions[index];
    ShowNotification(kSessionPopupEnded, index);
    const std::string folder = SessionFolder(s.filePath);
    // Removes a whole tree, so the path must have the shape of a session folder inside the cache.
    // If it has not, or the removal fails, the session still leaves the list; a folder left behind
    // is cleared at the next start.
    if (folder.empty() || !Confined(folder)) {
        LogLine("ERROR: unable to remove directory: " + LogText(s.filePath) + " not a session folder");
    } else if (const int error = RemoveTree(folder, false); error != 0) {
        LogLine("ERROR: unable to remove directory: " + LogText(folder) + " " + strerror(error));
    }
    if (m_Delegate) m_Delegate->RemoveSessionAtIndex(index);
    m_Sessions.erase(m_Sessions.begin() + std::ptrdiff_t(index));
    Save();
    StopWatcher();
}

// --- the sessions file ------------------------------------------------------------------------

namespace {

// Gives nothing for a missing key or another type, so Load can tell that from an empty text. The
// node stays with the dictionary; the text is a copy made by the library and has to be freed here.
std::optional<std::string> StringOf(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string text = value ? value : "";
    free(value);
    return text;
}

// Accepts a real number too and drops its fraction: 5.9 gives 5.
std::optional<int64_t> IntegerOf(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node) return std::nullopt;
    if (plist_get_node_type(node) == PLIST_UINT) {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return static_cast<int64_t>(v);
    }
    if (plist_get_node_type(node) == PLIST_REAL) {
        double v = 0;
        plist_get_real_val(node, &v);
        return std::isfinite(v) ? std::optional<int64_t>(static_cast<int64_t>(v)) : std::nullopt;
    }
    return std::nullopt;
}

// Accepts an integer as well, so a "lut" stored as 5 reads as 5.0.
std::optional<double> RealOf(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node) return std::nullopt;
    if (plist_get_node_type(node) == PLIST_REAL) {
        double v = 0;
        plist_get_real_val(node, &v);
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    if (const std::optional<int64_t> i = IntegerOf(dict, key)) return static_cast<double>(*i);
    return std::nullopt;
}

// Property list dates count from 2001; the offset brings them to the scale from 1970 that the
// sessions use. Adding up in whole microseconds gives exactly the double that ModificationDate
// made for the same moment.
std::optional<double> DateOf(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
    int32_t sec = 0, usec = 0;
    plist_get_date_val(node, &sec, &usec);
    return MicrosecondsToDate((int64_t(sec) + int64_t(platform::kAbsoluteTimeIntervalSince1970)) * 1000000 + usec);
}

// The reverse of DateOf.
plist_t DateNode(double date) {
    const int64_t us = DateToMicroseconds(date) - int64_t(platform::kAbsoluteTimeIntervalSince1970) * 1000000;
    int64_t sec = us / 1000000, usec = us % 1000000;
    // Division rounds towards zero, so a date before 2001 leaves a negative rest: -1500000 splits
    // into -1 and -500000, which becomes -2 s and 500000 microseconds.
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    return plist_new_date(int32_t(sec), int32_t(usec));
}

}  // namespace

void CLocalEditSessions::Load() {
    // No file is the normal case before the first save and is not logged as an error.
    if (access(m_SessionsFile.c_str(), F_OK) != 0) return;
    CResult<plist_t> loaded = LoadProperties(m_SessionsFile);
    if (!loaded) {
        LogLine("ERROR: " + loaded.Error().Text());
        return;
    }
    plist_t root = *loaded;
    // From here on the tree belongs to this function and is freed on each way out; the items read
    // from it below are borrowed.
    if (plist_get_node_type(root) != PLIST_ARRAY) {
        LogLine("ERROR: Wrong format of sessions list " + LogText(m_SessionsFile));
        plist_free(root);
        return;
    }
    for (uint32_t i = 0; i < plist_array_get_size(root); ++i) {
        plist_t d = plist_array_get_item(root, i);
        const bool isDict = d && plist_get_node_type(d) == PLIST_DICT;
        const std::optional<std::string> id = isDict ? StringOf(d, "file-id") : std::nullopt;
        const std::optional<std::string> name = isDict ? StringOf(d, "file-name") : std::nullopt;
        const std::optional<std::string> storedPath = isDict ? StringOf(d, "file-path") : std::nullopt;
        const std::optional<std::string> parent = isDict ? StringOf(d, "parent-id") : std::nullopt;
        const std::optional<std::string> project = isDict ? StringOf(d, "project-id") : std::nullopt;
        const std::optional<int64_t> state = isDict ? IntegerOf(d, "state") : std::nullopt;
        const std::optional<double> start = isDict ? DateOf(d, "start-date") : std::nullopt;
        const std::optional<double> last = isDict ? DateOf(d, "last-upload-date") : std::nullopt;
        // An entry lacking one of these is dropped by itself and the others are still read. As no
        // session then owns its folder, Start removes that too.
        if (!id || !name || !storedPath || !parent || !project || !state || !start || !last || *state < 1 ||
            *state > kSessionFinishing) {
            LogLine("ERROR: Wrong format of dictionary for local edit session");
            continue;
        }
        // The path is the cache folder, the id and the name; a renamed copy waiting for its new
        // id ("-1") keeps the folder of its old id. What the file says is only compared.
        const std::string folderId = *id == "-1" ? LastComponent(ParentOf(*storedPath)) : *id;
        const std::optional<std::string> path = SessionPathFor(m_Cache, folderId, *name);
        // A second entry with the same path or id is dropped, as lookups would find just the
        // first. "-1" may occur more than once, so those entries are told apart by path; for
        // "/c/14/report 2.txt" the folder id is 14 and the rebuilt path must equal the stored one.
        if (!path || !Confined(*path) || (*id == "-1" && *path != *storedPath) ||
            IndexForFilePath(*path) || (*id != "-1" && IndexForFileID(*id))) {
            LogLine("ERROR: Wrong format of dictionary for local edit session: " + LogText(*storedPath));
            continue;
        }
        SEditSession s;
        s.filePath = *path;
        s.fileName = *name;
        s.fileID = *id;
        s.parentID = *parent;
        s.projectID = *project;
        s.state = unsigned(*state);
        s.startDate = start;
        s.lastUploadDate = last;
        // These three may be missing and then count as 0. Transfer and request ids are not stored,
        // as they belong to transfers of the earlier run.
        s.lut = RealOf(d, "lut").value_or(0);
        s.locked = int(IntegerOf(d, "locked").value_or(0));
        s.size = IntegerOf(d, "size").value_or(0);
        m_Sessions.push_back(std::move(s));
    }
    plist_free(root);
}

// Writes the whole list anew, so it has to be called after each change that should outlast the
// program. A failure is logged and the list in memory stays in use.
void CLocalEditSessions::Save() {
    plist_t array = plist_new_array();
    for (const SEditSession& s : m_Sessions) {
        // Load needs both dates, and a download under way cannot be taken up again after a
        // restart. The folder of a session left out here is removed at the next start.
        if (s.state == kSessionDownloading || !s.startDate || !s.lastUploadDate) continue;
        plist_t d = plist_new_dict();
        // The dictionary takes over each node given to it, and the array each dictionary, so
        // nothing but the array is freed at the end.
        plist_dict_set_item(d, "file-id", plist_new_string(s.fileID.c_str()));
        plist_dict_set_item(d, "file-name", plist_new_string(s.fileName.c_str()));
        plist_dict_set_item(d, "file-path", plist_new_string(s.filePath.c_str()));
        plist_dict_set_item(d, "parent-id", plist_new_string(s.parentID.c_str()));
        plist_dict_set_item(d, "project-id", plist_new_string(s.projectID.c_str()));
        plist_dict_set_item(d, "state", plist_new_uint(s.state));
        plist_dict_set_item(d, "start-date", DateNode(*s.startDate));
        plist_dict_set_item(d, "last-upload-date", DateNode(*s.lastUploadDate));
        plist_dict_set_item(d, "lut", plist_new_real(s.lut));
        plist_dict_set_item(d, "locked", plist_new_uint(uint64_t(s.locked)));
        // The field is unsigned: a size of -1 would otherwise be stored as 18446744073709551615.
        plist_dict_set_item(d, "size", plist_new_uint(uint64_t(std::max<int64_t>(s.size, 0))));
        plist_array_append_item(array, d);
    }
    // Replaced as a whole: a program killed while writing leaves the previous list.
    const CResult<void> stored = StoreProperties(m_SessionsFile, array);
    if (!stored) LogLine("ERROR: Error during saving of sessions list: " + stored.Error().Text());
    plist_free(array);
}

}  // namespace velko::statusapp
