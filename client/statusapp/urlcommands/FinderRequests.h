#pragma once
// The file manager's requests to the tray (agent event "finder_prequest"): show the permission
// violations, or open a page of the service's web front end for a file or folder. The public
// link's page opens in the browser (there is no embedded browser here) once a login ticket has
// been fetched, and a popup offers to copy the file's direct link; the copy is confirmed with a
// popup of its own ("show_message" to "0").
//
// Every value that goes into an address is checked first: the file id is a decimal number, the
// web view's name a plain word, and the values put into the page template are percent-encoded,
// so no request can steer the browser anywhere but the service's own pages.
//
// Thread: the GUI thread; hooks answer later on it. A ticket that arrives after the object is
// gone is dropped.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/common/agents/AgentEventDispatcher.h"
#include "client/statusapp/events/Ports.h"

namespace velko::statusapp {

struct SFinderRequestHooks {
    std::function<void()> showPermissionViolations;
    // The first account's setting (empty when unset), user id, rcid and cell id.
    std::function<std::string(const std::string& key)> setting;
    std::function<std::string()> userId;
    std::function<std::string()> rcid;
    std::function<std::string()> cellId;
    // Whether the desktop's appearance is dark.
    std::function<bool()> dark;
    // The password controller's page launch: format with two "%@", the web base URL and a fresh
    // login ticket; the user is asked for the password first when the account wants it.
    std::function<void(const std::string& format)> launchUrl;
    // A login ticket, after the password check; none when there is none.
    std::function<void(std::function<void(std::optional<std::string> ticket)> done)> getTicket;
    std::function<void(const std::string& url)> openWebPage;
    std::function<void(const SPopup& popup)> showPopup;
    // The signed direct-link path of a file of the user; none without a key.
    std::function<std::optional<std::string>(const std::string& userId, const std::string& fileId)> directLinkPath;
    std::function<std::string()> webBaseUrl;
    // True when the clipboard took the text.
    std::function<bool(const std::string& text)> copyToClipboard;
    std::function<void(const std::string& agentId, const std::string& event, const TEventPairs& pairs)> post;
};

// The link a popup's button carries to copy the public link (routed by CLinkRouter).
inline constexpr const char* kCopyPublicLinkLink = "notification:copy-public-link";

// The template with "{fileId}", "{userId}", "{rcId}", "{ticket}" and "{theme}" replaced by the
// percent-encoded values ("dark" or "light" for the theme).
std::string PublicLinkPageUrl(const std::string& pageTemplate, const std::string& fileId, const std::string& userId,
                              const std::string& rcid, const std::string& ticket, bool dark);

class CFinderRequests {
public:
    explicit CFinderRequests(SFinderRequestHooks hooks) : m_Hooks(std::move(hooks)) {}
    ~CFinderRequests();
    CFinderRequests(const CFinderRequests&) = delete;
    CFinderRequests& operator=(const CFinderRequests&) = delete;

    // Handles "finder_prequest" from the dispatcher until the object is gone.
    void Register(client::CAgentEventDispatcher& dispatcher);

    void HandleFinderRequest(const NotificationDictionary& event);
    // The copy-link popup's button.
    void CopyLink();

    const std::string& FileIdForPublicLink() const { return m_FileId; }
    bool TicketPending() const { return m_TicketPending; }

private:
    void OpenWeb(const std::string& webCommand, const std::string& fileId, const std::string& folderName,
                 const std::string& fileName);
    void ShowPublicLink(const std::string& ticket, const std::string& pageTemplate, const std::string& fileId,
                        const std::string& folderName, const std::string& fileName);

    SFinderRequestHooks m_Hooks;
    client::CAgentEventDispatcher* m_Dispatcher = nullptr;
    std::string m_FileId;
    std::string m_FileName;
    bool m_TicketPending = false;
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);
};

}  // namespace velko::statusapp
