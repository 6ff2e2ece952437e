/*
 * Runs one licence offer from request to decision. Offer asks for the links, Answered parses the
 * reply and hands it to the window, and Accept or RemindLater ends the offer. m_Showing is set
 * from the request until that end, so it also covers the wait for the answer. Each failure goes
 * through Failed, which frees the offer and starts the pause before the next request.
 */
#include "client/statusapp/windows/EulaOffer.h"

#include "client/common/agents/ProgramLog.h"
#include "client/common/web/WebApiResponse.h"
#include "client/statusapp/windows/DocumentFetch.h"
#include "client/statusapp/windows/TrayHost.h"
#include "common/text/Strings.h"

namespace velko::statusapp::windows {

using client::LogLine;

// Checks run from the outside in: a parsable answer, response code 0, both nodes present, exactly
// two links, each an https address. The first failure decides the error, and Answered logs only
// reasons that start with "ERROR:".
CResult<SEulaLinks> ParseEulaLinks(const std::string& body) {
    const std::optional<web::CWebApiResponse> response = web::CWebApiResponse::Parse(body, nullptr);
    if (!response) return SError{"getEulaLinks", "invalid answer", 0};
    if (response->ResponseCode() != 0)
        return SError{"getEulaLinks", "ERROR: Unable to get valid getEulaLink: " + response->ReturnMessage(), 0};
    const std::vector<CXmlTree> nodes = response->Parameter("commandResponse/links");
    const std::optional<std::string> version = response->ParameterValue("commandResponse/version");
    // A missing node or version ends the offer quietly.
    if (nodes.empty() || !version) return SError{"getEulaLinks", "", 0};
    SEulaLinks links;
    links.version = *version;
    std::string listed;
    for (CXmlTree child = nodes.front().FirstChildNode(); child; child = child.NextNode()) {
        links.links.push_back(UnescapeString(child.Content()));
        // Collected for the error text alone: three links a, b and c are reported as "(a, b, c)",
        // none as "()".
        listed += (listed.empty() ? "" : ", ") + links.links.back();
    }
    if (links.links.size() != 2)
        return SError{"getEulaLinks", "ERROR: Unexpected count of eula links: (" + listed + ")", 0};
    for (const std::string& link : links.links)
        if (!IsHttpsAddress(link))
            return SError{"getEulaLinks", "ERROR: the agreement's address is not https: " + UrlForLog(link), 0};
    return links;
}

CEulaOffer::CEulaOffer(platform::CEventLoop& loop, ITrayHost& host, TFetch fetch, TShow show, double retrySeconds)
    : m_Loop(loop), m_Host(host), m_Fetch(std::move(fetch)), m_Show(std::move(show)), m_RetrySeconds(retrySeconds) {}

CEulaOffer::~CEulaOffer() = default;

void CEulaOffer::Offer(bool remind) {
    if (m_Showing) return;
    // With the default pause, a failure at 100 s on the loop's clock turns requests away until 160
    // s, when the difference is no longer below 60.
    if (m_FailedAt && m_Loop.Now() - *m_FailedAt < m_RetrySeconds) {
        LogLine("INFO: the licence agreement's links failed less than a minute ago: not asked again yet");
        return;
    }
    // Set before the fetch, so a second request that comes while the answer is pending is ignored.
    m_Showing = true;
    std::weak_ptr<int> alive = m_Alive;
    m_Fetch([this, alive, remind](CResult<std::string> body) {
        if (alive.expired()) return;
        Answered(body, remind);
    });
}

void CEulaOffer::Answered(const CResult<std::string>& body, bool remind) {
    if (!body) {
        LogLine("Error during getEulaLinks: " + body.Error().Text());
        Failed();
        return;
    }
    const CResult<SEulaLinks> links = ParseEulaLinks(body.Value());
    if (!links) {
        if (!links.Error().reason.empty() && links.Error().reason.rfind("ERROR:", 0) == 0)
            LogLine(links.Error().reason);
        Failed();
        return;
    }
    // A good answer clears the pause. The version is stored before the window is shown because
    // Accept reads it from m_Version.
    m_FailedAt.reset();
    m_Version = links.Value().version;
    m_Show(links.Value(), remind);
}

void CEulaOffer::Failed() {
    // Not left marked as offered: the agent waits disconnected until someone accepts.
    m_Showing = false;
    m_FailedAt = m_Loop.Now();
}

// The version is stored before the settings change and the agent event are posted, so whoever
// reacts to them can already read it. An empty version skips storing, but the agent is still told.
void CEulaOffer::Accept() {
    if (!m_Version.empty()) {
        if (!m_Host.SetSettingValue("eula_version_accepted", m_Version))
            LogLine("ERROR: the accepted agreement version could not be stored");
        m_Host.PostSettingsChanged("1", kHintAccountAndPolicy);
    }
    m_Host.PostAgentEvent("1", "eula_accept", {{"command", "accepted"}});
    m_Showing = false;
}

void CEulaOffer::RemindLater() { m_Showing = false; }

}  // namespace velko::statusapp::windows
