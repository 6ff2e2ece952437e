// The login of the session: token, login document with the key's hash, and the verdict.
#include <arpa/inet.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "Agent/shell/session/BasicProtocol.h"
#include "common/contract/AgentEvents.h"
#include "common/text/HostName.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"
#include "common/data/RequestParameters.h"
#include "common/data/Xml.h"
#include "common/system/HardwareId.h"
#include "common/system/SystemInfo.h"
#include "common/text/Encoding.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko {

namespace events = contract::events;

namespace {

// Carries a login from the token request to the reaction to the service's verdict. The token reply
// leads to SendLoginResponse, which collects the account and agent values, shows them to the
// clients, hashes the key with the token and sends the XML document. HandleLoginResponse then
// enters the logged-in state or passes the error code to ReactToLoginError, which disconnects,
// waits, redirects, wipes or reconnects. m_LoginCount, m_WipeDone and m_HardwareChangeApproved
// carry over between attempts and shape the next login document.
const char* const kProtocolVersion = "435";
const char* const kBuildNumber = "3";
const char* const kAgentVersion = "8.4.2.3";
const char* const kProduct = "Quillfen";

std::string ComputerName() {
    char name[256] = {};
    // The buffer is zeroed and its last byte withheld, so the name stays terminated even when a
    // long one is cut without a terminator.
    if (gethostname(name, sizeof(name) - 1) != 0) return {};
    return name;
}

// Puts kProduct in place of every "%s" by hand instead of using the text as a printf format. A
// translation may therefore hold the marker any number of times, as the AGENT_DELETED text does
// twice, and other percent signs come out unchanged.
std::string Localized(const std::string& key, const std::string& fallback) {
    std::string text = GetLocalizedString(key, fallback);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
            out += kProduct;
            ++i;
        } else {
            out += text[i];
        }
    }
    // The limit counts bytes after the replacement, so a long product name uses up part of it.
    if (out.size() > 511) out.resize(511);
    return out;
}

// A decimal number at the start of text; 0 when there is none.
long long LeadingNumber(const std::string& text) {
    char* end = nullptr;
    long long value = strtoll(text.c_str(), &end, 10);
    // strtoll leaves end at the start when it finds no digits. "15 min" gives 15, "abc" gives 0
    // and "-5" gives -5, so a caller that needs a positive number has to check the sign.
    return end == text.c_str() ? 0 : value;
}

}  // namespace

// Hashes the key directly followed by the token, with no separator, and returns the 20-byte SHA-1
// digest as hex. The order matters: token before key would give another hash.
std::string CBasicProtocolBase::PassHash(const std::string& key, const std::string& token) {
    std::string data = key + token;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    // The joined buffer holds a copy of the key, so it is overwritten before the string gives its
    // memory back. This has to stay after the SHA1 call, which reads it.
    OPENSSL_cleanse(data.data(), data.size());
    return CHexEncoding::Encode(digest, digest + SHA_DIGEST_LENGTH);
}

std::string CBasicProtocolBase::WriteLoginXml(const TStringMap& account, const TStringMap& agent,
                                              const std::string& eulaVersion) {
    std::ostringstream out;
    XmlWriter writer(out);
    // The start tag stays open for the attribute and WriteCloseElement finishes only the tag. The
    // element itself ends with the last WriteEndElement, which is why account, agent and eula end
    // up nested in login.
    writer.WriteStartElement("login", false);
    writer.WriteAttribute("protocol", kProtocolVersion);
    writer.WriteCloseElement();
    writer.WriteStartElement("account", true);
    // Keys become element names and only the values are escaped, so whoever adds an entry to the
    // map must choose a key that is a valid XML name.
    for (const auto& [key, value] : account) writer.WriteElementWithText(key, EscapeString(value, false));
    writer.WriteEndElement();
    writer.WriteStartElement("agent", true);
    for (const auto& [key, value] : agent) writer.WriteElementWithText(key, EscapeString(value, false));
    writer.WriteEndElement();
    // Without an accepted version the whole block is left out, so the document never claims
    // acceptance of an unnamed version.
    if (!eulaVersion.empty()) {
        writer.WriteStartElement("eula", true);
        writer.WriteElementWithText("eulaversion", EscapeString(eulaVersion, false));
        writer.WriteElementWithText("accepted", "true");
        writer.WriteEndElement();
    }
    writer.WriteEndElement();
    return out.str();
}

bool CBasicProtocolBase::SendLoginRequest() {
    CMessage request(msgtype::cl_req_login_token, NextMessageId(), 0);
    if (!m_Transport->Send(request)) return false;
    // Registered only once the send succeeded, so a failed request leaves no handler behind.
    m_Dispatcher.RegisterHandler(msgtype::srv_login_token, this, &CBasicProtocolBase::HandleLoginToken);
    return true;
}

void CBasicProtocolBase::HandleLoginToken(CMessage& message) {
    // Removed before anything else, even if the parameters turn out to be unreadable: one request
    // takes one token, and a repeated token message cannot start a second login through this
    // handler.
    m_Dispatcher.UnregisterHandler(msgtype::srv_login_token);
    TStringMap parameters;
    if (!ParseRequestParameters(message.PayloadString(), parameters)) {
        SendErrorReply(message.Id(), "Cannot parse parameters", 0);
        return;
    }
    if (parameters.count("logintoken")) SendLoginResponse(parameters);
    else SendErrorReply(message.Id(), "Token not found", 0);
}

bool CBasicProtocolBase::SendLoginResponse(const TStringMap& tokenParameters) {
    CConfiguration& c = *m_Configuration;
    TStringMap account;
    account["brand"] = "zmr";
    account["remoteclientid"] = c.Copy(&CConfiguration::rcid);
    account["userid"] = c.Copy(&CConfiguration::user_id);
    account["remotename"] = Base64::encode(c.Copy(&CConfiguration::desktop_name));
    account["devicename"] = Base64::encode(ComputerName());

    TStringMap agent;
    agent["os"] = GetSystemVersion();
    agent["arch"] = GetSystemArchitecture();
    agent["buildnumber"] = kBuildNumber;
    agent["builddate"] = m_BuildDate;
    agent["version"] = kAgentVersion;
    agent["locale"] = GetCurrentLocaleId();
    agent["agent-start"] = std::to_string(m_AgentStart);
    agent["login-count"] = std::to_string(m_LoginCount);
    agent["srv_dns"] = m_Transport->ServerName();
    agent["srv_port"] = std::to_string(m_Transport->ActivePort());
    // The connection's own local address: IPv4 whenever the service is reached over IPv4 (the
    // transport tries IPv4 first), the IPv6 one when the service has no IPv4 address.
    std::string localAddress;
    // Covers both a failed lookup and one that succeeds with an empty text.
    if (m_Transport->GetLocalAddressText(localAddress) != 0 || localAddress.empty()) localAddress = "0.0.0.0";
    agent["fsadefaultaddress"] = localAddress;
    std::string hwid;
    if (GetHardwareId(hwid) && !hwid.empty()) agent["hwid"] = hwid;
    if (m_WipeDone) {
        agent["wipecomplete"] = "true";
        VLOG(3, "Included wipecomplete");
    }
    // Cleared only when a login succeeds, so an attempt that ends in an error repeats the approval
    // in the next document.
    if (m_HardwareChangeApproved) {
        agent["accepthwid"] = "true";
        VLOG(3, "Included accepthwid");
    }
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // Local wall-clock time in milliseconds, not UTC. With now at 1000000 and an offset of two
    // hours (7200) the value is 1007200000.
    agent["agenttimestamp"] = std::to_string((static_cast<long long>(now) + local.tm_gmtoff) * 1000);

    // The clients are called when both maps are filled but before passhash is added, so they do
    // not see the hash, and a passhash entry of theirs would be replaced whenever a token is
    // present.
    ForEachClient([&](CBasicProtocolClient* client) { client->OnLoginRequest(tokenParameters, account, agent); });

    auto token = tokenParameters.find("logintoken");
    if (token != tokenParameters.end()) account["passhash"] = PassHash(c.m_AuthenticationKey, token->second);

    std::string xml = WriteLoginXml(account, agent, c.eula_version_accepted);
    unsigned id = NextMessageId();
    m_Transport->Send(CMessage(msgtype::cl_login5, id, 0, xml));
    VLOG(3, "Sending login response...");
    // The verdict is matched by the id of the login message, so srv_ok and srv_error both arrive
    // in HandleLoginResponse.
    m_Dispatcher.RegisterResponseHandler(id, this, &CBasicProtocolBase::HandleLoginResponse);
    m_Dispatcher.RegisterHandler(msgtype::srv_notify_login_delay, this, &CBasicProtocolBase::HandleLoginDelay);
    m_Dispatcher.RegisterHandler(msgtype::srv_notify_comm_config, this, &CBasicProtocolBase::HandleNotifyCommConfig);
    // Starts again with each login document, so kMaxLoginDelays limits the delays of one attempt
    // and not of the whole session.
    m_LoginDelayCount = 0;
    return true;
}

// The two values are untyped and their meaning depends on the name. For PN_LOGIN_RESULT they are C
// strings, the second null on success. On an error they point into local strings of
// HandleLoginResponse, so a client that wants to keep them must copy them.
void CBasicProtocolBase::FireNotification(const char* name, const void* first, const void* second) {
    VLOG(4, "Protocol notification: " << name);
    ForEachClient([&](CBasicProtocolClient* client) { client->OnNotification(name, first, second); });
}

void CBasicProtocolBase::HandleLoginResponse(CMessage& reply) {
    if (reply.Type() == msgtype::srv_ok) {
        VLOG(3, "Received srv_ok for login request.");
        ++m_LoginCount;
        // The service has now accepted the document that carried the approval, so the next login
        // must not repeat it. The error path below leaves it set.
        m_HardwareChangeApproved = false;
        m_Configuration->ResetEulaAcceptedVersion();
        TStringMap settings = ParseAccountSettings(reply.PayloadString());
        // The state changes before the settings are processed, and the clients hear "ONLINE" last,
        // when both are done.
        Transition(&CBasicProtocolBase::StateLoggedIn);
        ProcessAccountSettings(settings);
        FireNotification(PN_LOGIN_RESULT, "ONLINE", nullptr);
        return;
    }
    if (reply.Type() != msgtype::srv_error) return;
    std::string payload = reply.PayloadString();
    VLOG(3, "Received srv_error for login request. Message: " << LogText(payload));
    // Splits at the first space: "WAIT_RETRY 5" gives the code "WAIT_RETRY" and the detail "5".
    // Without a space the whole payload is the code and the detail is empty.
    size_t space = payload.find(' ');
    std::string code = payload.substr(0, space);
    std::string detail = space == std::string::npos ? std::string() : payload.substr(space + 1);
    m_LoginError = true;
    // Sent before the reaction, so the clients learn the code before the state changes or a
    // reconnect begins.
    FireNotification(PN_LOGIN_RESULT, code.c_str(), detail.c_str());
    ReactToLoginError(code, detail);
}

// Codes that need more than a message and a wait are handled first, and each of those branches
// returns. The rest are looked up in kRows, and a code found nowhere gets the general failure at
// the end.
void CBasicProtocolBase::ReactToLoginError(const std::string& code, const std::string& detail) {
    struct SRow {
        const char* code;
        const char* key;      // null: no error posted
        const char* text;
        double wait;          // 0: no wait; the next state is then disconnected
    };
    // Waits are in seconds. IP_ADDRESS_BLOCKED posts its text and retries after 60, LOGIN_ERROR
    // after 10800, which is three hours. AGENT_TOO_OLD has 0 and goes to the disconnected state,
    // with no retry armed here.
    static const SRow kRows[] = {
        {"ACCOUNT_DEACTIVATED", "Connection.AccountDeactivated", "Account is deactivated. Please, activate account first.", 0},
        {"AGENT_TOO_OLD", "Connection.AgentTooOld", "%s app is outdated. Update required.", 0},
        {"IP_ADDRESS_BLOCKED", "Connection.IPAddressBlocked",
         "Your current IP address is blocked from connecting to the %s service.", 60},
        {"LOGIN_ERROR", "Connection.AuthenticationFailed", "Authentication failed", 10800},
        {"BAD_HASH", "Connection.AuthenticationFailed", "Authentication failed", 10800},
        {"WRONG_PASSWORD", "Connection.AuthenticationFailed", "Authentication failed", 10800},
        {"GUEST_ACCOUNT", "Connection.GuestAccountDisabled", "The account is a guest account and cannot be used", 0},
        {"REMOTE_COMPUTER_DISABLED", "Connection.AgentDisabled", "%s Device Disabled", 3600},
        {"AGENT_COUNT_EXCEEDED", "Connection.TooManyAgents",
         "Too many devices installed. Please recycle devices to continue installation.", 3600},
        {"AGENT_DELETED", "Connection.RemoteComputerDeleted", "This %s device has been deleted. Please uninstall %s.", 3600},
        {"ACCOUNT_UNDER_MAINTENANCE", "Connection.AccountUnderMaintenance", "Account under maintenance", 1800},
        {"AWAITING_APPROVAL", "Connection.AwaitingApproval", "Awaiting approval", 60},
        {"AWAITING_HWCHANGE_APPROVAL", "Connection.AwaitingApproval", "Awaiting approval", 60},
        {"AD_LINK_ERROR", "Connection.TemporalLoginError", "Temporal login error", 3},
        {"PASSWORD_LOCKED", "Connection.AccountLocked", "Account locked", 3600},
        {"ACCOUNT_LOCKED", "Connection.AccountLocked", "Account locked", 3600},
        {"EULA_NOT_ACCEPTED", "Connection.EulaNotAccepted", "Eula not accepted", 0},
    };

    if (code == "BLOCKED_SHOW_DIALOG") {
        PostAgentEvent(events::kAnnouncement, {{events::kJson, detail}});
        PostError(code, Localized("Connection.AccessBlockedSeeDialog", "Access blocked - see dialog"));
        ArmThenWait(30);
        return;
    }
    if (code == "LOGIN_DENIED_SCRIPT") {
        PostError(code, detail);
        Transition(&CBasicProtocolBase::StateDisconnected);
        return;
    }
    // Returns only if the redirect was carried out. A refused one falls through, is not found in
    // kRows, and ends as "Login failed" with a wait of 300 seconds.
    if ((code == "REDIRECT_LOGIN" || code == "REDIRECT_LOGIN_CLUSTER") && HandleRedirect(code, detail)) return;
    if (code == "WAIT_RETRY") {
        // The detail is in minutes: "5" waits 300 seconds.
        ArmThenWait(double(LeadingNumber(detail)) * 60);
        return;
    }
    // No wait is armed and no state is changed here; the two posted events ask for the disconnect
    // and the stop.
    if (code == "NO_KEY_FOR_AGENT" || code == "HW_ID_CHANGED" || code == "APPROVAL_REJECTED") {
        PostError(code, "");
        PostAgentEvent(events::kRequestDisconnect, {});
        PostAgentEvent(events::kRequestStop, {});
        return;
    }
    if (code == "WIPE_DATA") {
        PostError(code, "");
        // The first WIPE_DATA wipes and reconnects, and the flag, set before the reconnect, makes
        // the next login report wipecomplete. If the service still answers WIPE_DATA, the wipe is
        // not run again and killAfterWipe is called instead.
        if (m_WipeDone) {
            m_WipeFunctions.killAfterWipe();
        } else if (m_WipeFunctions.wipe(m_Configuration)) {
            m_WipeDone = true;
            Reconnect();
        }
        return;
    }
    if (code == "WIPE_COMPLETE") {
        PostError(code, "");
        m_WipeFunctions.killAfterWipe();
        return;
    }
    if (code == "BAD_SYNC_SEQUENCE") {
        Reconnect();
        return;
    }
    for (const SRow& row : kRows) {
        if (code != row.code) continue;
        PostError(code, Localized(row.key, row.text));
        if (row.wait > 0) ArmThenWait(row.wait);
        else Transition(&CBasicProtocolBase::StateDisconnected);
        return;
    }
    // Reached by codes with no branch or row and by refused redirects: a general text and another
    // try after five minutes.
    PostError(code, Localized("Connection.LoginFailed", "Login failed"));
    ArmThenWait(300);
}

void CBasicProtocolBase::ArmThenWait(double seconds) {
    // Armed first, so the waiting state keeps this wait instead of its short default.
    SetReconnectTimeout(seconds);
    Transition(&CBasicProtocolBase::StateWaitingReconnect);
}

bool CBasicProtocolBase::HandleRedirect(const std::string& code, const std::string& detail) {
    if (code == "REDIRECT_LOGIN") {
        // Checked before anything is changed, so a refused host leaves the monitor, the transport
        // and the redirect count as they were.
        if (!IsAcceptableHostName(detail)) {
            VLOG(1, "Refusing redirect to an invalid host: " << ShortTextForLog(detail));
            return false;
        }
        PostError(code, GetLocalizedString("Connection.Redirect", "Redirecting to ") + detail);
        m_ConnectionMonitor->SetMonitoringHostName(detail);
        // The monitor and the transport must both have the new name before the reconnect, or the
        // next attempt would still go to the old host. Unlike the cluster redirect, this one
        // writes nothing to the configuration.
        m_Transport->SetServerName(detail);
        ReconnectAfterRedirect();
        return true;
    }
    if (code == "REDIRECT_LOGIN_CLUSTER") {
        TStringMap properties;
        ParseRequestProperties(detail, properties);
        auto domain = properties.find("domain");
        auto pool = properties.find("clientpoolhostname");
        auto api = properties.find("apiDomainName");
        // All three names are required; with one missing nothing is stored and the redirect counts
        // as refused.
        if (domain == properties.end() || pool == properties.end() || api == properties.end()) {
            VLOG(1, "Cannot parse redirect login cluster: " << LogText(detail));
            return false;
        }
        // Stored in the settings files and used by every later start: checked first.
        if (!IsAcceptableHostName(pool->second) || !IsAcceptableHostName(domain->second, true) ||
            !IsAcceptableHostName(api->second, true)) {
            VLOG(1, "Refusing cluster redirect with an invalid host: " << ShortTextForLog(pool->second) << ", "
                                                                        << ShortTextForLog(domain->second) << ", "
                                                                        << ShortTextForLog(api->second));
            return false;
        }
        PostError(code, GetLocalizedString("Connection.Redirect", "Redirecting to ") + domain->second);
        // The domain is what the user is shown, but the connection and the monitor use the pool
        // host. The configuration gets all three names.
        m_Configuration->SetCluster(domain->second, pool->second, api->second);
        m_ConnectionMonitor->SetMonitoringHostName(pool->second);
        m_Transport->SetServerName(pool->second);
        ReconnectAfterRedirect();
        return true;
    }
    return false;
}

void CBasicProtocolBase::ReconnectAfterRedirect() {
    // A service that redirects at every login (to itself, or round a circle) would otherwise be
    // asked again at once, hundreds of times a second. A few redirects in a row connect at once;
    // the next one waits with the back-off, as a failed attempt does, and the wait returns to
    // the configured server.
    if (++m_RedirectsInARow <= kMaxRedirectsInARow) {
        Reconnect();
        return;
    }
    VLOG(3, "Redirected " << kMaxRedirectsInARow << " times in a row, waiting");
    Transition(&CBasicProtocolBase::StateWaitingReconnect);
    SetConnectionFailedReconnectTimeout();
}

void CBasicProtocolBase::HandleLoginDelay(CMessage& message) {
    // A delay is granted only below the limit and for a positive number of seconds. A payload such
    // as "0" or "soon", or one delay too many, gives up this login and reconnects.
    if (m_LoginDelayCount < kMaxLoginDelays) {
        long long seconds = LeadingNumber(message.PayloadString());
        if (seconds > 0) {
            ++m_LoginDelayCount;
            // Only the timer moves. The response handler stays registered, so the verdict on the
            // login already sent can still arrive during the delay.
            m_LoginTimer.SetNextFire(Scaled(double(seconds)));
            VLOG(3, "Login postponed by " << seconds << "s, " << m_LoginDelayCount << ". time");
            return;
        }
    } else {
        VLOG(3, "Login postponed " << m_LoginDelayCount << " times, reconnecting...");
    }
    m_Dispatcher.RemoveResponseHandler(message.Id());
    Reconnect();
}

}  // namespace velko
