/*
 * HandleFinderRequest takes a request from the dispatcher and either shows the violations or
 * passes an "open-web" command to OpenWeb. OpenWeb launches an ordinary view at once; for a public
 * link with a page template it fetches a ticket first and goes on in ShowPublicLink when the
 * answer arrives. ShowPublicLink records the file's id and name, which CopyLink reads later, so
 * there is nothing to copy until a ticket has come in. m_TicketPending limits this to one open
 * ticket request, and m_Alive tells a late answer that the object is gone.
 */
#include "client/statusapp/urlcommands/FinderRequests.h"

#include <cctype>

#include "client/common/agents/ProgramLog.h"
#include "common/contract/AgentEvents.h"
#include "common/system/DesktopOpen.h"

namespace velko::statusapp {

using client::LogLine;

namespace {

// Signs, spaces, an empty text and anything longer than 19 digits fail.
bool IsDecimal(const std::string& text) {
    if (text.empty() || text.size() > 19) return false;
    for (unsigned char c : text)
        if (!std::isdigit(c)) return false;
    return true;
}

// Zero in any spelling counts as no id: "0" and "000" fail, while "015" passes and keeps its
// leading zero.
bool IsNonZeroDecimal(const std::string& text) { return IsDecimal(text) && text.find_first_not_of('0') != std::string::npos; }

// A name that can stand in an address as it is: letters, digits, "_", "-" and ".".
bool IsPlainWord(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

// Works on bytes, so a multi-byte character becomes several escapes. A space is 0x20: the high
// half gives '2', the low half '0', hence "%20".
std::string PercentEncoded(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The search resumes behind the inserted text, so a value containing the placeholder is not
// expanded again and the loop ends. The searched text must not be empty.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) text.replace(at, what.size(), with);
}

std::string Get(const NotificationDictionary& event, const char* key) { return event.GetString(key).value_or(""); }

}  // namespace

std::string PublicLinkPageUrl(const std::string& pageTemplate, const std::string& fileId, const std::string& userId,
                              const std::string& rcid, const std::string& ticket, bool dark) {
    std::string url = pageTemplate;
    // The order of the replacements does not matter: a "{" inside a value becomes "%7B", so no
    // value can form a placeholder for a later step.
    ReplaceAll(url, "{fileId}", PercentEncoded(fileId));
    ReplaceAll(url, "{userId}", PercentEncoded(userId));
    ReplaceAll(url, "{rcId}", PercentEncoded(rcid));
    ReplaceAll(url, "{ticket}", PercentEncoded(ticket));
    ReplaceAll(url, "{theme}", dark ? "dark" : "light");
    return url;
}

CFinderRequests::~CFinderRequests() {
    // The dispatcher holds a plain pointer to this object, so it must be released here, and the
    // dispatcher must outlive the object.
    if (m_Dispatcher) m_Dispatcher->UnregisterTarget(this);
}

void CFinderRequests::Register(client::CAgentEventDispatcher& dispatcher) {
    m_Dispatcher = &dispatcher;
    dispatcher.RegisterEventName(contract::events::kFinderPrequest, this, &CFinderRequests::HandleFinderRequest);
}

void CFinderRequests::HandleFinderRequest(const NotificationDictionary& event) {
    const std::string command = Get(event, "command");
    if (command == "show-permissions-violations") {
        if (m_Hooks.showPermissionViolations) m_Hooks.showPermissionViolations();
        return;
    }
    if (command != "open-web") return;
    // A missing key drops the request here; the folder and file names may be missing and then read
    // as empty.
    const std::optional<std::string> webCommand = event.GetString("web-command");
    const std::optional<std::string> fileId = event.GetString("file-id");
    if (!webCommand || !fileId) return;
    OpenWeb(*webCommand, *fileId, Get(event, "folder-name"), Get(event, "file-name"));
}

void CFinderRequests::OpenWeb(const std::string& webCommand, const std::string& fileId,
                              const std::string& folderName, const std::string& fileName) {
    const std::string pageTemplate = m_Hooks.setting ? m_Hooks.setting("pl_webview_url_template") : std::string();
    // Without a template even "showPublicLink" is launched as an ordinary view name.
    if (pageTemplate.empty() || webCommand != "showPublicLink") {
        if (!m_Hooks.launchUrl) return;
        if (!IsNonZeroDecimal(fileId)) {
            m_Hooks.launchUrl("%@/web/front/ticketlogin.jsp?ticket=%@");
            return;
        }
        const std::string rcid = m_Hooks.rcid ? m_Hooks.rcid() : std::string();
        // Both names go into the format unencoded. The check keeps out "&", which would add a
        // parameter, and "%", which would disturb the "%@" placeholders. An empty rcid is
        // accepted.
        if (!IsPlainWord(webCommand) || (!rcid.empty() && !IsPlainWord(rcid))) {
            LogLine("INFO: file manager request with an unusable web view name ignored");
            return;
        }
        m_Hooks.launchUrl("%@/directnavigation?view=" + webCommand + "&fileID=" + fileId + "&rcid=" + rcid +
                          "&ticket=%@");
        return;
    }
    if (!IsNonZeroDecimal(fileId)) {
        LogLine("INFO: public link request without a file id ignored");
        return;
    }
    // A request made while a ticket is awaited is dropped, not queued.
    if (!m_Hooks.getTicket || m_TicketPending) {
        if (!m_Hooks.getTicket) LogLine("Unable to receive token for PL webview");
        return;
    }
    // Set before the call, because a hook that answers at once clears it inside the call; setting
    // it afterwards would block later requests.
    m_TicketPending = true;
    m_Hooks.getTicket([alive = std::weak_ptr<int>(m_Alive), this, pageTemplate, fileId, folderName,
                       fileName](std::optional<std::string> ticket) {
        // This test must come before any use of a member, since "this" may already be destroyed.
        if (alive.expired()) return;
        // Cleared before the ticket is looked at, so a failed fetch does not block the next
        // request.
        m_TicketPending = false;
        if (!ticket || ticket->empty()) {
            LogLine("Unable to receive token for PL webview");
            return;
        }
        ShowPublicLink(*ticket, pageTemplate, fileId, folderName, fileName);
    });
}

void CFinderRequests::ShowPublicLink(const std::string& ticket, const std::string& pageTemplate,
                                     const std::string& fileId, const std::string& folderName,
                                     const std::string& fileName) {
    m_FileId = fileId;
    m_FileName = fileName;
    const std::string url =
        PublicLinkPageUrl(pageTemplate, fileId, m_Hooks.userId ? m_Hooks.userId() : std::string(),
                          m_Hooks.rcid ? m_Hooks.rcid() : std::string(), ticket, m_Hooks.dark && m_Hooks.dark());
    // The finished address is checked, not the template, so a "file:" template ends here.
    if (!IsOpenableWebUrl(url)) {
        LogLine("INFO: the public link page's template is not a web address");
        return;
    }
    if (m_Hooks.openWebPage) m_Hooks.openWebPage(url);
    if (!m_Hooks.showPopup) return;
    SPopup popup;
    popup.text = folderName.empty() ? std::string("Brimo Quillfen - Public Link")
                                    : "Brimo Quillfen - Public Link - " + folderName;
    popup.linkText = "Copy link";
    popup.link = kCopyPublicLinkLink;
    popup.timeout = 60;
    m_Hooks.showPopup(popup);
}

void CFinderRequests::CopyLink() {
    if (m_FileId.empty() || !m_Hooks.directLinkPath || !m_Hooks.webBaseUrl || !m_Hooks.copyToClipboard) return;
    std::optional<std::string> path = m_Hooks.directLinkPath(m_Hooks.userId ? m_Hooks.userId() : std::string(), m_FileId);
    if (!path) {
        LogLine("INFO: no direct link for the public link's file");
        return;
    }
    const std::string cell = m_Hooks.cellId ? m_Hooks.cellId() : std::string();
    // The cell id goes between the base address and the path: "c7" and "/filelink/42-15" give
    // "/c7/filelink/42-15".
    if (!cell.empty()) path = "/" + cell + *path;
    if (!m_Hooks.copyToClipboard(m_Hooks.webBaseUrl() + *path)) return;
    if (m_Hooks.post)
        m_Hooks.post("0", "show_message",
                     {{"title", "Quillfen"},
                      {"text", "A link to '" + m_FileName + "' has been copied to your clipboard"},
                      {"timeout", "5"}});
}

}  // namespace velko::statusapp
