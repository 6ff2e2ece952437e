/*
 * Open splits a popup link at its first colon and sends it to one of three handlers by scheme.
 * OpenNotification maps an area name to a hook or to one of a few permitted agent events, OpenFile
 * turns the rest into a local path that must exist, and OpenWeb receives the whole link because
 * the scheme is part of the address. A web link with a login ticket may have to wait for an answer
 * to the password check, and m_Alive guards that answer against a router already destroyed.
 */
#include "client/statusapp/urlcommands/LinkRouter.h"

#include <sys/stat.h>

#include <memory>

#include "client/common/agents/ProgramLog.h"
#include "client/statusapp/urlcommands/UrlCommands.h"
#include "common/system/DesktopOpen.h"

namespace velko::statusapp {

using client::LogLine;

namespace {

bool HasLeading(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Area names other programs' links may not reach through the fallback.
bool FallbackEventAllowed(const std::string& name) {
    // Compares whole names, so an area with arguments behind it does not match.
    return name == "add_projects_window" || name == "open_preferences" || name == "storage_window";
}

// Returns nothing, like the hooks, so it can be the other branch of the conditional expressions
// below.
void Unbound(const std::string& what) { LogLine("INFO: [log-only windows] popup link " + what); }

}  // namespace

CLinkRouter::~CLinkRouter() = default;

void CLinkRouter::Open(const std::string& link, const std::string& agentId) {
    const std::string agent = agentId.empty() ? std::string("1") : agentId;
    const size_t colon = link.find(':');
    if (colon == std::string::npos) {
        LogLine("INFO: popup link without a scheme ignored");
        return;
    }
    const std::string scheme = link.substr(0, colon);
    const std::string rest = link.substr(colon + 1);
    if (scheme == "notification")
        OpenNotification(rest, agent);
    else if (scheme == "file")
        OpenFile(rest);
    else
        OpenWeb(link, agent);
}

void CLinkRouter::OpenNotification(const std::string& rest, const std::string& agentId) {
    static const std::string kPreferences = "open_preferences";
    // Areas that take arguments are matched by their beginning, so the order of these branches
    // matters if a new name starts like an existing one.
    if (HasLeading(rest, kPreferences)) {
        if (m_Hooks.openPreferences)
            m_Hooks.openPreferences();
        else
            Unbound("notification:" + rest);
        // The name has 16 characters, so "open_preferences:Backup" yields "Backup" from position
        // 17. A bare "open_preferences:" has nothing behind the colon and selects no tab.
        if (rest.size() > kPreferences.size() + 1 && m_Hooks.post)
            m_Hooks.post(agentId, "preferences_select_tab", {{"tab", rest.substr(kPreferences.size() + 1)}});
    } else if (HasLeading(rest, "fix_permissions")) {
        m_Hooks.showPermissionViolations ? m_Hooks.showPermissionViolations() : Unbound("notification:" + rest);
    } else if (HasLeading(rest, "sync_error")) {
        m_Hooks.showSyncErrors ? m_Hooks.showSyncErrors() : Unbound("notification:" + rest);
    } else if (HasLeading(rest, "local-edit-sessions")) {
        // 19 is the length of "local-edit-sessions", as 13 is that of "smart-locking" below; the
        // hook receives the rest with its colon.
        m_Hooks.localEditSessions ? m_Hooks.localEditSessions(rest.substr(19)) : Unbound("notification:" + rest);
    } else if (HasLeading(rest, "smart-locking")) {
        m_Hooks.smartLocking ? m_Hooks.smartLocking(rest.substr(13)) : Unbound("notification:" + rest);
    } else if (rest == "copy-public-link") {
        m_Hooks.copyPublicLink ? m_Hooks.copyPublicLink() : Unbound("notification:" + rest);
    } else if ((rest == "add_projects_window" || rest == "sync_new_project") && m_Hooks.openSubscribeDialog) {
        m_Hooks.openSubscribeDialog();
    } else if (FallbackEventAllowed(rest)) {
        if (m_Hooks.post) m_Hooks.post(agentId, rest, {});
    } else {
        LogLine("INFO: popup link to an unknown area ignored: " + rest);
    }
}

void CLinkRouter::OpenFile(const std::string& rest) {
    // "file:///a/b" and "file:/a/b" both name /a/b; a host other than the empty one names none.
    std::string path = rest;
    if (HasLeading(path, "//")) {
        path = path.substr(2);
        if (!HasLeading(path, "/")) {
            LogLine("INFO: popup link to another computer's file ignored");
            return;
        }
    }
    path = PercentDecoded(path);
    struct stat st {};
    // A zero byte would cut the path short in lstat, so another file than the named one would be
    // tested. lstat does not follow a symbolic link, so a dangling one still counts as existing.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || lstat(path.c_str(), &st) != 0) {
        LogLine("INFO: popup link to a missing file ignored: " + path);
        return;
    }
    m_Hooks.reveal ? m_Hooks.reveal(path) : Unbound("file:" + path);
}

void CLinkRouter::OpenWeb(const std::string& link, const std::string& agentId) {
    if (!m_Hooks.openWebPage) return Unbound(link);
    // The desktop's opener runs whatever claims a scheme: only web pages go there.
    if (!IsOpenableWebUrl(link)) {
        LogLine("INFO: popup link that is not a web page ignored");
        return;
    }
    const bool ticket = link.find("&ticket=") != std::string::npos;
    if (!ticket || !m_Hooks.askForPassword || !m_Hooks.askForPassword()) {
        m_Hooks.openWebPage(link);
        return;
    }
    // The ticket logs the user in: whoever sits at the computer proves first to be them.
    if (!m_Hooks.authenticate) {
        LogLine("INFO: the password check is not available: page with a login ticket not opened");
        return;
    }
    // The link is captured by value because the answer may come after Open has returned.
    m_Hooks.authenticate(agentId, [alive = std::weak_ptr<int>(m_Alive), this, link](bool passed) {
        if (alive.expired()) return;
        if (!passed) {
            LogLine("INFO: password check not passed: page not opened");
            return;
        }
        m_Hooks.openWebPage(link);
    });
}

}  // namespace velko::statusapp
