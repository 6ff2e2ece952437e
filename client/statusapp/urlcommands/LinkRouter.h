#pragma once
// Where the tray's popup links go. A popup's button carries a link; the popup manager hands it
// here in-process (never over the bus, where any program of the session could post one):
//  - "notification:" plus an area and its arguments separated by ":": the settings program
//    ("open_preferences[:tab]"), the permission violations ("fix_permissions"), the sync errors
//    ("sync_error"), the local edit sessions ("local-edit-sessions:…"), smart locking
//    ("smart-locking:…"), the public link's copy ("copy-public-link"); other areas are posted as
//    an agent event of that name only when it is one of the few the tray itself handles
//    ("add_projects_window", "open_preferences", "storage_window");
//  - "file:" plus a path: the file is shown in the file manager;
//  - anything else must be a web page ("https://" and a host): one that carries a login ticket ("&ticket=") opens only after
//    the online password check when the first account asks for the password.
// A link without ":" is ignored.
//
// Thread: the GUI thread. Hooks left empty are logged instead (windows not in this build).
#include <functional>
#include <string>

#include "client/statusapp/events/Ports.h"

namespace velko::statusapp {

struct SLinkRouterHooks {
    // The settings program, raised or started (no tab change).
    std::function<void()> openPreferences;
    std::function<void(const std::string& agentId, const std::string& event, const TEventPairs& pairs)> post;
    std::function<void()> showPermissionViolations;
    std::function<void()> showSyncErrors;
    // The rest of the link after the area's name, its ":" included.
    std::function<void(const std::string& rest)> localEditSessions;
    std::function<void(const std::string& rest)> smartLocking;
    std::function<void()> copyPublicLink;
    // The subscribe dialog: the "add_projects_window" and "sync_new_project" areas.
    std::function<void()> openSubscribeDialog;
    // Shows an existing file or folder in the file manager.
    std::function<void(const std::string& path)> reveal;
    // The first account's "ask_for_password".
    std::function<bool()> askForPassword;
    // The online password check for the agent's account; done(true) once passed.
    std::function<void(const std::string& agentId, std::function<void(bool passed)> done)> authenticate;
    std::function<void(const std::string& url)> openWebPage;
};

class CLinkRouter {
public:
    explicit CLinkRouter(SLinkRouterHooks hooks) : m_Hooks(std::move(hooks)) {}
    ~CLinkRouter();
    CLinkRouter(const CLinkRouter&) = delete;
    CLinkRouter& operator=(const CLinkRouter&) = delete;

    // agentId empty: "1".
    void Open(const std::string& link, const std::string& agentId = std::string());

    SLinkRouterHooks& Hooks() { return m_Hooks; }

private:
    void OpenNotification(const std::string& rest, const std::string& agentId);
    void OpenFile(const std::string& rest);
    void OpenWeb(const std::string& link, const std::string& agentId);

    SLinkRouterHooks m_Hooks;
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);  // password answers hold it weakly
};

}  // namespace velko::statusapp
