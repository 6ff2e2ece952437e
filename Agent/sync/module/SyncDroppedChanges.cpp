/*
 * Turns refused changes into desktop messages without flooding the user. The first refusal in a
 * project is shown at once; later ones are gathered in m_Notices, one entry per project, and
 * summed up by the timer when the project has been quiet for kCollapseDelay. Files without read
 * access take a separate path and are reported directly. Both entry points only queue their work,
 * so Initialize must have given the queue a loop and a manager first; after Halt, work still
 * queued finds no manager and does nothing.
 */
#include "Agent/sync/module/SyncDroppedChanges.h"

#include <algorithm>
#include <initializer_list>

#include "Agent/sync/module/bus/SyncEvents.h"
#include "common/config/Configuration.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/contract/AgentEvents.h"
#include "common/system/SystemInfo.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace events = contract::events;

namespace {

// Both limits are in bytes, not characters, and are applied by CutAtUtf8Boundary just before a
// message is sent.
constexpr size_t kMessageLimit = 1023;     // a 1,024-byte buffer
constexpr size_t kCacheErrorLimit = 2047;  // a 2,048-byte buffer
constexpr size_t kCacheErrorLines = 5;

double Now() { return platform::Clock().Now(); }

// The localised text with its "%s", "%d", "%ld" and "%c" filled in order by the given texts. The
// arguments go in as text, never as a format: a "%" in a file name stays a "%".
std::string Format(const std::string& format, std::initializer_list<std::string> args) {
    // "Folder %s %d files" with {"Docs", "3"} gives "Folder Docs 3 files". Arguments are taken
    // strictly by position, so a localised text has to keep the order of its placeholders.
    std::string out;
    auto arg = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        // A "%" at the very end has no letter after it and is copied as it is; this also keeps
        // format[i + 1] below within the text.
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        size_t length = 0;
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        if (format.compare(i + 1, 2, "ld") == 0) length = 3;
        else if (format[i + 1] == 's' || format[i + 1] == 'd' || format[i + 1] == 'c') length = 2;
        // An unknown letter, or a placeholder with no argument left, stays in the text: only the
        // "%" is copied here and the next round copies the letter.
        if (length == 0 || arg == args.end()) {
            out += format[i];
            continue;
        }
        out += *arg++;
        // The loop's own ++i takes the last character: for "%ld" i moves by 2 here and by 1 there.
        i += length - 1;
    }
    return out;
}

std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Gives the verb for the single-file texts. The kinds that yield an empty string include those for
// which Send has texts of their own.
std::string CSyncDroppedChanges::SNotification::ReasonString() const {
    switch (m_Denied) {
        case sync::UPDATE_PERMISSIONS_DENIED: return GetLocalizedString("PermissionViolationReason.Update", "changed");
        case sync::CREATE_PERMISSIONS_DENIED: return GetLocalizedString("PermissionViolationReason.Create", "created");
        case sync::RENAME_PERMISSIONS_DENIED: return GetLocalizedString("PermissionViolationReason.Rename", "renamed");
        case sync::DELETE_PERMISSIONS_DENIED: return GetLocalizedString("PermissionViolationReason.Delete", "deleted");
        default: return std::string();
    }
}

CSyncDroppedChanges::CSyncDroppedChanges() : m_Timer(this, &CSyncDroppedChanges::OnTimer) {}

// Halt leaves the queue alive so that Initialize can follow it; only here is the queue halted too,
// as its calls capture `this`.
CSyncDroppedChanges::~CSyncDroppedChanges() {
    Halt();
    m_Queue.Halt();
}

// The queue takes the loop of the calling thread, so the first call decides where notices are
// handled. A later call, as after Halt, replaces only the configuration and the manager.
bool CSyncDroppedChanges::Initialize(CConfiguration* configuration, INotificationManager& manager) {
    m_Configuration = configuration;
    m_Manager = &manager;
    // Once: the queue stays on the loop it was first given.
    if (!m_Queue.GetLoop()) {
        CRunLoop loop = CRunLoop::Current();
        m_Queue.Initialize(loop);
    }
    return true;
}

// Notices not yet sent are dropped, not flushed. Clearing m_Manager is what stops calls still
// waiting in the queue.
void CSyncDroppedChanges::Halt() {
    m_Notices.clear();
    m_Timer.Unregister();
    m_Configuration = nullptr;
    m_Manager = nullptr;
}

std::string CSyncDroppedChanges::MasterProjectFolder() const {
    return m_Configuration ? m_Configuration->Copy(&CConfiguration::master_project_folder) : std::string();
}

// With mpf "/m/P", the path "/m/P/Docs/sub/a.txt" gives project "Docs" and file "a.txt"; folders
// between are left out. On false both outputs are untouched, which CacheError relies on for empty
// names.
bool CSyncDroppedChanges::ExtractProjectAndFile(const std::string& mpf, const std::string& path, std::string& project,
                                                std::string& file) {
    // The length is checked first so that path[mpf.size()] exists; the slash keeps "/m/P2/x" from
    // passing as a path inside "/m/P".
    if (path.size() <= mpf.size() + 1 || path[mpf.size()] != '/' || path.compare(0, mpf.size(), mpf) != 0)
        return false;
    const size_t start = mpf.size() + 1;
    const size_t end = path.find('/', start);
    // An entry directly in the master folder belongs to no project.
    if (end == std::string::npos) return false;
    project = path.substr(start, end - start);
    file = LastComponent(path);
    return true;
}

void CSyncDroppedChanges::AddCollapseNotification(sync::EPermissionsDenied denied, sync::EItemPermissions perms,
                                                  const std::string& path) {
    // The path is copied into the call, as the caller's string may be gone when it runs. m_Notices
    // has no lock: it is changed only in the queued work, the timer and Halt.
    m_Queue.Call([this, denied, perms, path] { Collapse(denied, perms, path); });
}

void CSyncDroppedChanges::NotifyCacheError(const std::vector<std::string>& paths, long count) {
    m_Queue.Call([this, paths, count] { CacheError(paths, count); });
}

void CSyncDroppedChanges::Collapse(sync::EPermissionsDenied denied, sync::EItemPermissions perms,
                                   const std::string& path) {
    if (!m_Manager) return;
    std::string project, file;
    if (!ExtractProjectAndFile(MasterProjectFolder(), path, project, file)) return;
    auto found = m_Notices.find(project);
    if (found == m_Notices.end()) {
        // Tested before the entry is inserted below. With other entries present the timer is
        // already armed, and OnTimer arms it again for the earliest expiry.
        if (m_Notices.empty()) m_Timer.RegisterAsTimer(kCollapseDelay, 0);
        SNotification& notice = m_Notices[project];
        notice.m_Text = path;
        notice.m_Expiry = Now() + kCollapseDelay;
        notice.m_Denied = denied;
        notice.m_Perms = perms;
        // The first refusal is told at once and counts as 0. Files a, b and c refused in turn show
        // a now and leave a count of 2 for the summary.
        notice.m_Count = 0;
        Send(project, notice);
        return;
    }
    SNotification& notice = found->second;
    // The same file again right away is a repeat.
    if (notice.m_Count <= 1 && notice.m_Text == path) return;
    ++notice.m_Count;
    notice.m_Sent = false;
    notice.m_Text = project;
    // Each further refusal pushes the expiry out, so the summary waits for a quiet spell. The
    // timer is not moved: it fires at the old time, finds the entry unexpired and is armed again.
    notice.m_Expiry = Now() + kCollapseDelay;
    notice.m_Perms = perms;
    // The highest enum value seen decides the text, whereas the permissions are those of the
    // latest refusal.
    notice.m_Denied = std::max(notice.m_Denied, denied);
    // Not held back for the timer. Send marks the notice as sent, so the timer will not repeat it
    // unless another refusal follows.
    if (denied == sync::CREATE_PROJECT_PERMISSIONS_DENIED) Send(project, notice);
}

void CSyncDroppedChanges::OnTimer(CTimer*) {
    const double now = Now();
    double next = 0;
    for (auto it = m_Notices.begin(); it != m_Notices.end();) {
        if (it->second.m_Expiry <= now) {
            // An entry whose only refusal was shown at once is just removed; from then on the
            // project's next refusal counts as a first one.
            if (!it->second.m_Sent) Send(it->first, it->second);
            it = m_Notices.erase(it);
            continue;
        }
        if (next == 0 || it->second.m_Expiry < next) next = it->second.m_Expiry;
        ++it;
    }
    // Never under 1.0: with `now` at 100 and the next expiry at 100.4 the timer gets 1.0, not 0.4.
    // With no entry left it stays unarmed until Collapse adds one.
    if (!m_Notices.empty()) m_Timer.RegisterAsTimer(std::max(1.0, next - now), 0);
}

// The two special kinds are tested before the count, so they keep their own text however many
// refusals were gathered. After that the count picks the single-file or the summary text, and the
// permissions pick the wording.
void CSyncDroppedChanges::Send(const std::string& project, SNotification& notice) {
    const std::string fix = GetLocalizedString("FixPermissions.Fix", "Fix");
    const bool subscribed = notice.m_Perms >= sync::PERM_SUBSCRIBED;
    std::string text;
    std::string link = fix;
    if (notice.m_Denied == sync::RENAME_TO_EXISTING_DENIED) {
        text = Format(GetLocalizedString("Sync.RenameToExisting",
                                         "Project %s.\nYou may not create a folder which already exists in this "
                                         "project. Changes are not sync'ed."),
                      {project});
    } else if (notice.m_Denied == sync::CREATE_PROJECT_PERMISSIONS_DENIED) {
        text = Format(GetLocalizedString("Sync.ProjectNotAllowed",
                                         "Project %s.\nYou do not have permission to create projects. Changes are "
                                         "not sync'ed."),
                      {project});
        // No link text here, unlike the other kinds, which offer the fix.
        link.clear();
    } else if (notice.m_Count < 2) {
        const std::string file = LastComponent(notice.m_Text);
        // The arguments differ in order between the two texts: file, reason, project in the first,
        // but project, file, reason in the second.
        text = subscribed
                   ? Format(GetLocalizedString("Sync.PermissionsViolationFile",
                                               "%s %s in %s where you have restricted permissions. The change will "
                                               "not be synced."),
                            {file, notice.ReasonString(), project})
                   : Format(GetLocalizedString("Sync.SelectiveSyncViolationFile",
                                               "Folder %s file %s %s.\nYou have restricted access to this folder. "
                                               "You have not synced this folder."),
                            {project, file, notice.ReasonString()});
    } else {
        const std::string count = std::to_string(notice.m_Count);
        text = subscribed
                   ? Format(GetLocalizedString("Sync.PermissionsViolationMore",
                                               "Project %s %d files changed.\nYou have restricted access to this "
                                               "project. Changes are not sync'ed."),
                            {project, count})
                   : Format(GetLocalizedString("Sync.SelectiveSyncViolationMore",
                                               "Folder %s %d files changed.\nYou have restricted access to this "
                                               "folder. You have not synced this folder."),
                            {project, count});
    }
    notice.m_Sent = true;
    if (!m_Manager) return;
    // The id is made from the project name, so all messages about one project share it.
    m_Manager->NotifyAgentEvent(events::kShowMessage, {{events::kTitle, "Quillfen"},
                                                       {events::kText, sync::CutAtUtf8Boundary(text, kMessageLimit)},
                                                       {events::kUrlText, link},
                                                       {events::kUrlLink, "notification:fix_permissions"},
                                                       {events::kTimeout, "86400"},
                                                       {events::kId, "sync-perms-prj-" + project}});
}

void CSyncDroppedChanges::CacheError(const std::vector<std::string>& paths, long count) {
    if (count <= 0 || !m_Manager) return;
    const std::string mpf = MasterProjectFolder();
    std::string text;
    if (count == 1) {
        std::string project, file;
        // With no path, or one outside any project, both names stay empty and the message still
        // goes out.
        if (!paths.empty()) ExtractProjectAndFile(mpf, paths[0], project, file);
        text = Format(GetLocalizedString("Sync.CacheError1", "File %s%c%s changed.\n\nYou don't have read access to "
                                                             "this file. Changes are not sync'ed."),
                      {project, "/", file});
    } else {
        text = Format(GetLocalizedString("Sync.CacheErrorHeader",
                                         "%ld files changed.\n\nYou don't have read access to these files. Changes "
                                         "are not sync'ed.\n\n"),
                      {std::to_string(count)});
        const std::string fileWord = GetLocalizedString("Sync.File", "File");
        const std::string inProject = GetLocalizedString("Sync.inProject", "in project:");
        // `count` is the total and `paths` may hold fewer. A count of 7 with 7 paths gives 5 lines
        // and "..."; a count of 3 with 2 paths gives 2 lines and no dots.
        const size_t lines = std::min({paths.size(), kCacheErrorLines, static_cast<size_t>(count)});
        for (size_t i = 0; i < lines; ++i) {
            std::string project, file;
            ExtractProjectAndFile(mpf, paths[i], project, file);
            text += fileWord + " " + file + " " + inProject + " " + project + "\n";
        }
        if (count > static_cast<long>(kCacheErrorLines)) text += "...";
    }
    // One fixed id serves every message of this kind, whatever the project.
    m_Manager->NotifyAgentEvent(events::kShowMessage, {{events::kId, "sync-cache-error"},
                                                       {events::kTitle, "Quillfen"},
                                                       {events::kText, sync::CutAtUtf8Boundary(text, kCacheErrorLimit)},
                                                       {events::kTimeout, "86400"}});
}

}  // namespace velko
