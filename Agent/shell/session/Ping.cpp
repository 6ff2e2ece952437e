// Pings, pushed communication settings, account settings, the client configuration, the speed
// limits and immediate-backup requests of the session.
#include <libxml/tree.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include "Agent/shell/session/BasicProtocol.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"
#include "common/config/ConfigurationLists.h"
#include "common/config/SpeedLimits.h"
#include "common/contract/AgentEvents.h"
#include "common/data/RequestParameters.h"
#include "common/data/Xml.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko {

namespace {

// Takes the leading number and ignores what follows it: "12abc" gives 12. Text without a number
// gives 0, and a number out of range gives the nearest long long limit.
long long Decimal(const std::string& text) {
    char* end = nullptr;
    long long value = strtoll(text.c_str(), &end, 10);
    return end == text.c_str() ? 0 : value;
}

// Works on the view's length alone, since a view into a payload has no terminating zero for
// strtoul to stop at. " 300x" gives 300; "-5", empty text and "4294967296" give 0.
unsigned UnsignedDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    unsigned long long value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + unsigned(text[i] - '0');
        // Checked after each digit, so the value is below 2^32 before the next multiplication and
        // the 64-bit sum cannot overflow.
        if (value > 0xffffffffull) return 0;
    }
    return digits ? unsigned(value) : 0;
}

// The pointer leads into the map and is valid only while that entry exists. Null means the key is
// absent, which callers keep apart from an empty value.
const std::string* Find(const TStringMap& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

std::optional<std::string> Optional(const TStringMap& map, const char* key) {
    const std::string* value = Find(map, key);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

// --- Pings ------------------------------------------------------------------------------------

std::string CBasicProtocolBase::PingPayload(const std::string& rcid, const TStringMap& attributes) {
    std::string payload;
    // An rcid of "0" is left out. With rcid "7" and the one attribute COM_PING=300 the payload is
    // "RID=7;COM_PING=300;".
    if (rcid != "0") payload = "RID=" + rcid + ";";
    for (const auto& [name, value] : attributes) payload += name + "=" + value + ";";
    return payload;
}

void CBasicProtocolBase::StartPinging() {
    // Registered before the first ping goes out, so that its answer finds a handler.
    m_Dispatcher.RegisterHandler(msgtype::ping_response, this, &CBasicProtocolBase::HandlePingResponse);
    if (m_PingInterval != 0)
        m_PingTimer.RegisterAsTimer(m_Loop, Scaled(m_PingInterval), Scaled(m_PingInterval));
    // Sent at once, even with an interval of 0. In that case no further ping is scheduled unless
    // an answer or a pushed setting brings an interval through SetPingTime.
    SendPingRequest();
}

// Undoes StartPinging and also ends the wait for an open answer, so that PingResponseTimeout
// cannot ask for a reconnect after pinging has stopped.
void CBasicProtocolBase::StopPinging() {
    m_Dispatcher.UnregisterHandler(msgtype::ping_response);
    m_PingTimer.Unregister();
    m_PingResponseTimer.Unregister();
}

void CBasicProtocolBase::PingTimeout(CTimer*) {
    // A ping is still unanswered: its own timer decides.
    if (m_PingResponseTimer.IsRegistered()) return;
    SendPingRequest();
}

void CBasicProtocolBase::SendPingRequest() {
    // The clients are called before the payload is built, so that an attribute they set here still
    // travels with this ping.
    ForEachClient([](CBasicProtocolClient* c) { c->OnRequestPingParameters(); });
    std::string payload = PingPayload(m_Configuration->Copy(&CConfiguration::rcid), m_PingAttributes);
    VLOG(4, "Send ping request: " << payload);
    m_Transport->Send(CMessage(msgtype::ping_request, NextMessageId(), 0, payload));
    // Marks the ping as open. While this timer is registered PingTimeout sends no further ping;
    // HandlePingResponse ends the wait.
    m_PingResponseTimer.RegisterAsTimer(m_Loop, Scaled(kPingResponseFirstCheck), Scaled(kPingResponseInterval));
}

void CBasicProtocolBase::PingResponseTimeout(CTimer*) {
    // Measures the silence of the whole transport, not the age of the ping. A late answer alone
    // does not cause a reconnect while the transport still records activity; the timer then simply
    // checks again.
    if (Now() - m_Transport->LastActivityTime() > Scaled(kPingSilenceAllowed)) Reconnect();
}

void CBasicProtocolBase::HandlePingResponse(CMessage& message) {
    m_PingResponseTimer.Unregister();
    // Only the first three fields are read, in place: the payload is the service's and may be
    // of any size.
    std::vector<std::string_view> fields;
    const CBuffer& bytes = message.Payload();
    const std::string_view payload =
        bytes.Empty() ? std::string_view() : std::string_view(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
    size_t start = 0;
    // Splits at semicolons and stops after three fields: "a;300;9;rest" gives "a", "300" and "9".
    // An empty payload still gives one empty field, so the checks on the field count below are
    // what guard the second and third.
    while (fields.size() < 3) {
        size_t semicolon = payload.find(';', start);
        fields.push_back(payload.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start));
        if (semicolon == std::string::npos) break;
        start = semicolon + 1;
    }
    // LogText keeps the service's text bounded and escaped in the log line. A field that was not
    // sent shows as <n/a>, an empty one as empty.
    auto field = [&](size_t i) { return i < fields.size() ? LogText(fields[i]) : std::string("<n/a>"); };
    VLOG(3, "Ping response: ClientID=" << field(0) << ", ping time=" << field(1) << ", server version=" << field(2));
    if (fields.size() >= 2) {
        unsigned seconds = UnsignedDecimal(fields[1]);
        // An unchanged interval is skipped, so the running timer is not registered anew with each
        // answer. A field that does not parse reads as 0 and turns the periodic pings off.
        if (double(seconds) != m_PingInterval) SetPingTime(seconds);
    }
}

// Sets the ping period in seconds; 0 stops the periodic pings. m_PingInterval is not touched by 0,
// so it keeps the last period that was in use.
void CBasicProtocolBase::SetPingTime(unsigned seconds) {
    if (seconds > 0) {
        m_PingInterval = seconds;
        m_PingTimer.RegisterAsTimer(m_Loop, Scaled(seconds), Scaled(seconds));
        // The reconnect delay follows the ping period, a third of it but at least 20: 300 seconds
        // give 100, 30 seconds give 20.
        m_Configuration->m_ReconnectBaseDelay = std::max(20u, seconds / 3);
        SetPingAttribute("COM_PING", std::to_string(seconds), false);
    } else {
        m_PingTimer.Unregister();
        SetPingAttribute("COM_PING", "stop", false);
    }
}

// Stores an attribute for the coming pings. With soon set, a changed value also brings the next
// ping forward, provided periodic pinging is on.
void CBasicProtocolBase::SetPingAttribute(const std::string& name, const std::string& value, bool soon) {
    auto it = m_PingAttributes.find(name);
    const std::string current = it == m_PingAttributes.end() ? std::string() : it->second;
    // A missing attribute compares as empty, so setting an unknown name to an empty value stores
    // nothing.
    if (current == value) return;
    m_PingAttributes[name] = value;
    if (soon && m_PingTimer.IsRegistered()) {
        // The open wait must go first: PingTimeout returns without sending while it is registered,
        // and the early ping would be lost.
        m_PingResponseTimer.Unregister();
        m_PingTimer.SetNextFire(Scaled(3));
    }
}

// --- Pushed settings --------------------------------------------------------------------------

void CBasicProtocolBase::HandleNotifyCommConfig(CMessage& message) {
    TStringMap parameters;
    if (!ParseRequestParameters(message.PayloadString(), parameters)) {
        SendErrorReply(message.Id(), "Cannot parse comm config request", 0);
        return;
    }
    // Acknowledged as soon as the request parses, before the settings take effect.
    m_Transport->Send(CMessage(msgtype::cl_ok, message.Id(), 0));
    // Unlike HandlePingResponse, this applies the interval even when it equals the current one,
    // which restarts pings that an earlier 0 had stopped.
    if (const std::string* interval = Find(parameters, "ping-interval")) SetPingTime(UnsignedDecimal(*interval));
    ForEachClient([&](CBasicProtocolClient* c) { c->OnPropertiesChanged(parameters); });
}

void CBasicProtocolBase::HandleNotifyAccountSettings(CMessage& message) {
    m_Transport->Send(CMessage(msgtype::cl_ok, message.Id(), 0));
    // A document that does not parse comes back as an empty map, which ProcessAccountSettings
    // ignores. The service has its cl_ok by then.
    ProcessAccountSettings(ParseAccountSettings(message.PayloadString()));
}

// Each path sends exactly one reply. "remotename" is the one name accepted here; another name is
// answered with an error and changes nothing.
void CBasicProtocolBase::HandleNotifyConfiguration(CMessage& message) {
    TStringMap parameters;
    if (!ParseRequestParameters(message.PayloadString(), parameters)) {
        SendErrorReply(message.Id(), "Cannot parse config request", 0);
        return;
    }
    const std::string* name = Find(parameters, "name");
    const std::string* value = Find(parameters, "value");
    if (!name || !value) {
        SendErrorReply(message.Id(), "Params not found", 0);
        return;
    }
    if (*name == "remotename") {
        m_Configuration->SetDesktopName(*value);
        m_Transport->Send(CMessage(msgtype::cl_ok, message.Id(), 0));
        return;
    }
    SendErrorReply(message.Id(), "Unknown param", 0);
}

// Flattens the document into "group.name" keys. In a group "account", a property named fax_enabled
// with the content y becomes account.fax_enabled = "y".
TStringMap CBasicProtocolBase::ParseAccountSettings(const std::string& xml) {
    TStringMap map;
    CXmlTree root = CXmlTree::CreateFromString(xml);
    if (root.IsEmpty()) {
        VLOG(2, "Cannot parse settings xml" << " (" << xml.size() << " bytes)");
        return map;
    }
    // Under a "settings" root the children are the groups; with another root, the root itself is
    // the first group.
    CXmlTree group = root.Name() == "settings" ? root.FirstChildNode() : root;
    for (; group; group = group.NextNode()) ParseGroup(group, group.Name() + ".", map);
    return map;
}

void CBasicProtocolBase::ParseGroup(const CXmlTree& element, const std::string& prefix, TStringMap& map) {
    for (CXmlTree child = element.FirstChildNode(); child; child = child.NextNode()) {
        std::string name = child.Name();
        if (name == "properties" || name == "capabilities") {
            // The wrapper adds nothing to the key: its entries get the same prefix as if they
            // stood directly in the group.
            ParseGroup(child, prefix, map);
        } else if (name == "property" || name == "capability") {
            std::string value = UnescapeString(child.Content());
            std::string key = prefix + child.Attribute("name");
            // Without content, the first attribute supplies both key and value: an element whose
            // only attribute is cellid="5" in the group "account" gives account.cellid = "5".
            if (value.empty()) {
                auto attributes = child.Attributes();
                if (!attributes.empty()) {
                    key = prefix + attributes.begin()->first;
                    value = UnescapeString(attributes.begin()->second);
                }
            }
            map[key] = value;
        } else if (name == "propertylist") {
            // Kept whole: the list readers take a document rooted at "propertylist".
            map[prefix + child.Attribute("name")] = child.ContentDump();
        } else {
            map[prefix + name] = child.Content();
        }
    }
}

// Applies the settings that are present; a missing key leaves its stored value alone, so a partial
// document is fine. Flags compare with "y" or with "true", depending on the key, and other text
// counts as off.
void CBasicProtocolBase::ProcessAccountSettings(const TStringMap& s) {
    if (s.empty()) return;
    CConfiguration& c = *m_Configuration;
    if (auto v = Find(s, "account.cellid")) c.SetCellId(*v);
    if (auto v = Find(s, "account.full_utf8_support")) c.SetFullUtf8Support(*v == "true");
    // Made on each pass, with nullopt for a missing key, so that UpdateAccount can tell "not sent"
    // from "sent empty".
    c.UpdateAccount(Optional(s, "account.newAccount"), Optional(s, "desktop.userid"), Optional(s, "desktop.email"),
                    Optional(s, "desktop.fullname"), Optional(s, "desktop.teamname"));
    if (auto v = Find(s, "desktop.remotename")) c.SetDesktopName(*v);
    {
        auto read = [&](const char* key) {
            const std::string* v = Find(s, key);
            // Here -1 stands for a missing key, which the conditions below rely on.
            return v ? config::ClampSpeedKiBps(Decimal(*v), key, "the account settings") : -1;
        };
        int upload = read("desktop.upload_speed_kbps");
        int download = read("desktop.download_speed_kbps");
        // The "speed" keys are a fallback for both directions together. One value from the
        // "desktop" keys is enough to keep them from being read.
        if (upload == -1 && download == -1) {
            upload = read("speed.upload_speed_kbps");
            download = read("speed.download_speed_kbps");
        }
        if (upload != -1 || download != -1) c.StoreMaxAllowedUploadAndDownloadValues(upload, download);
        // Runs even if no limit was sent, so the transport is brought in line with whatever the
        // configuration holds now.
        SetUploadAndDownloadSpeed();
    }
    if (auto v = Find(s, "desktop.convert_targets")) c.UpdateConvertTargets(*v);
    if (auto v = Find(s, "desktop.convert_targets_img")) c.UpdateConvertTargetsImg(*v);
    {
        const std::string* mb = Find(s, "account.popup_mb_threshold");
        const std::string* files = Find(s, "account.popup_fl_threshold");
        long long mbValue = mb ? Decimal(*mb) : -1;
        long long filesValue = files ? Decimal(*files) : -1;
        // One threshold is enough to store the pair; the missing one is passed as -1.
        if (mbValue != -1 || filesValue != -1) c.StoreMbAndFilesTreshold(mbValue, filesValue);
    }
    if (auto v = Find(s, "account.print_enabled")) c.StorePrintingValue(*v == "y");
    if (auto v = Find(s, "account.fax_enabled")) c.StoreFaxValue(*v == "y");
    {
        const std::string* share = Find(s, "account.public_share_enabled");
        const std::string* allowed = Find(s, "company.policy_publiclink_allowed");
        // Both the account and the company policy must agree, and with either key missing the
        // stored value stays.
        if (share && allowed) c.SetStorePublicShareEnabled(*share == "y" && *allowed == "true");
    }
    if (auto v = Find(s, "company.policyAgentConfigLocked")) c.SetAgentConfigLocked(*v == "true");
    if (auto v = Find(s, "company.backupPaths")) c.SetBackupPaths(ParseBackupPaths(*v));
    if (auto v = Find(s, "company.syncProjects")) c.SetSyncProjectsPolicy(CSyncProjectsParser(*v).m_Projects);
    if (auto v = Find(s, "account.public_upload")) c.SetStorePublicUpload(*v == "y");
    if (auto v = Find(s, "account.public_expiration")) c.SetStorePublicExpiration(*v == "y");
    if (auto v = Find(s, "account.public_password")) c.SetStorePublicPassword(*v == "y");
    {
        const std::string* limited = Find(s, "account.limited_connection");
        const std::string* type = Find(s, "account.accounttype");
        // The limited connection holds for guests only, so it needs both keys, while the guest
        // flag below needs just the account type.
        if (limited && type) c.SetLimitedConnection(*limited == "y" && *type == "guest");
        if (type) c.SetGuestAccount(*type == "guest");
    }
    if (auto v = Find(s, "account.agent_autoupdate")) c.SetAutoUpgrade(*v == "y");
    // A count of -1 leaves the stored value alone, here and in the next two settings. Text without
    // a number reads as 0 and is stored.
    if (auto v = Find(s, "account.lc_project_count"); v && Decimal(*v) != -1)
        c.SetLimitedConnectionProjectCount(Decimal(*v));
    if (auto v = Find(s, "account.lc_file_count"); v && Decimal(*v) != -1) c.SetLimitedConnectionFileCount(Decimal(*v));
    if (auto v = Find(s, "account.lc_project_size"); v && Decimal(*v) != -1)
        c.SetLimitedConnectionProjectsSize(Decimal(*v));
    if (auto v = Find(s, "account.sync_allownetw")) c.SetAllowNetworkSync(*v == "y");
    if (auto v = Find(s, "account.sync_allowexter")) c.SetAllowExternalSync(*v == "y");
    if (auto v = Find(s, "desktop.announcement"))
        PostAgentEvent(contract::events::kAnnouncement, {{contract::events::kJson, *v}});
    // Comes last, so that clients which look at the configuration find the new values there.
    ForEachClient([&](CBasicProtocolClient* client) { client->OnPropertiesChanged(s); });
}

// --- Client configuration ---------------------------------------------------------------------

void CBasicProtocolBase::OnRequestClientConfiguration(TStringMap& configuration) {
    configuration["desktop_name"] = m_Configuration->Copy(&CConfiguration::desktop_name);
    configuration["username"] = m_Configuration->Copy(&CConfiguration::user);
}

// Collects the configuration in layers: the default folders, then the session's own names, then
// what the clients add. A later layer can replace an entry of an earlier one.
void CBasicProtocolBase::RequestSendClientConfiguration(bool onlyIfChanged) {
    TStringMap configuration(m_Configuration->m_DefaultFolders.begin(), m_Configuration->m_DefaultFolders.end());
    OnRequestClientConfiguration(configuration);
    ForEachClient([&](CBasicProtocolClient* c) { c->OnRequestClientConfiguration(configuration); });
    SendClientConfiguration(configuration, onlyIfChanged);
    // Must follow SendClientConfiguration, which compares with the previous map; stored earlier,
    // the new map would be compared with itself and found unchanged.
    m_LastClientConfiguration = std::move(configuration);
    // Counts the next periodic check from now, whether or not this pass sent something.
    if (m_ClientConfigurationTimerExists) m_ClientConfigurationTimer.SetNextFire(Scaled(kClientConfigurationInterval));
}

void CBasicProtocolBase::DelayedRequestSendClientConfiguration(double seconds) {
    // kNever leaves the timer as it is; it does not cancel a check that is already due.
    if (!m_ClientConfigurationTimerExists || seconds == CTimer::kNever) return;
    m_ClientConfigurationTimer.SetNextFire(Scaled(seconds));
}

void CBasicProtocolBase::ClientConfigurationTimeout(CTimer*) { RequestSendClientConfiguration(true); }

std::string CBasicProtocolBase::ClientConfigurationXml(const TStringMap& configuration) {
    std::ostringstream out;
    XmlWriter writer(out);
    writer.WriteStartElement("configuration", true);
    writer.WriteStartElement("settings", true);
    for (const auto& [name, value] : configuration) {
        writer.WriteStartElement("setting", false);
        writer.WriteAttribute("name", name);
        writer.WriteCloseElement();
        // The value goes straight to the stream, past the writer, so it has to be escaped here.
        out << EscapeString(value, true);
        writer.WriteEndElement();
    }
    writer.WriteEndElement();
    writer.WriteEndElement();
    return out.str();
}

void CBasicProtocolBase::SendClientConfiguration(const TStringMap& configuration, bool onlyIfChanged) {
    if (configuration.empty()) return;
    bool changed = !onlyIfChanged;
    // Stops at the first key that is new or has another value. With onlyIfChanged false the loop
    // is skipped and the configuration is sent as it is.
    for (auto it = configuration.begin(); !changed && it != configuration.end(); ++it) {
        auto last = m_LastClientConfiguration.find(it->first);
        changed = last == m_LastClientConfiguration.end() || last->second != it->second;
    }
    if (!changed) return;
    unsigned id = NextMessageId();
    m_Transport->Send(CMessage(msgtype::cl_notify_configuration, id, 0, ClientConfigurationXml(configuration)));
    m_Dispatcher.RegisterResponseHandler(id, this, &CBasicProtocolBase::HandleNotifyConfigurationResponse);
}

void CBasicProtocolBase::HandleNotifyConfigurationResponse(CMessage& reply) {
    // The service did not take the configuration. With the remembered map empty, the next periodic
    // check finds each key new and sends them all again.
    if (reply.Type() == msgtype::srv_error) m_LastClientConfiguration.clear();
}

// --- Speed limits -----------------------------------------------------------------------------

void CBasicProtocolBase::SetUploadAndDownloadSpeed() {
    int upload = m_Configuration->max_allowed_upload_speed;
    // The adapter's limit can only lower the configured one: with 500 configured, an adapter limit
    // of 200 gives 200 and one of 800 leaves 500. Below 1 it is not used.
    if (m_AdapterUpload >= 1 && m_AdapterUpload <= upload) upload = m_AdapterUpload;
    int download = m_Configuration->max_allowed_download_speed;
    if (m_AdapterDownload >= 1 && m_AdapterDownload <= download) download = m_AdapterDownload;
    SetUploadAndDownloadSpeed(upload, download);
}

void CBasicProtocolBase::SetUploadAndDownloadSpeed(int upload, int download) {
    // Written to the map directly, so it waits for the next regular ping. The value is the limit
    // before the max_bandwidth override below.
    m_PingAttributes["SPD"] = std::to_string(upload);
    // A max_bandwidth setting other than -1 replaces the computed limit, even if it is higher.
    int output = m_Configuration->max_bandwidth_upload != -1 ? m_Configuration->max_bandwidth_upload : upload;
    int input = m_Configuration->max_bandwidth_download != -1 ? m_Configuration->max_bandwidth_download : download;
    // A negative limit means none.
    m_Transport->SetOutputLimit(output > 0 ? uint32_t(output) * 1024u : 0u);
    // The transport takes bytes: 200 KiB/s becomes 204800. Zero and negative values are both
    // passed as 0.
    m_Transport->SetInputLimit(input > 0 ? uint32_t(input) * 1024u : 0u);
}

// --- Immediate backup -------------------------------------------------------------------------

void CBasicProtocolBase::SendImmediateBackupMessage(const std::string& requested) {
    std::string path = requested;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a directory is requested as an entry of
    // its parent folder. The trailing slashes had to go first, because "link/" would resolve to
    // the directory behind it.
    if (lstat(path.c_str(), &st) != 0) {
        VLOG(1, "There was an error during getting stat: " << LogText(path) << ": " << strerror(errno));
        return;
    }
    std::string folder;
    std::string filename;
    bool hasFilename = false;
    if (S_ISDIR(st.st_mode)) {
        // The folder is sent with a closing slash, which "/" already has.
        folder = path == "/" ? path : path + "/";
    } else {
        size_t slash = path.rfind('/');
        // "/home/docs/a.txt" splits into "/home/docs/" and "a.txt"; a bare "a.txt" gets the folder
        // "./".
        folder = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
        filename = slash == std::string::npos ? path : path.substr(slash + 1);
        hasFilename = true;
    }
    std::ostringstream out;
    XmlWriter writer(out);
    writer.WriteStartElement("request", false);
    writer.WriteAttribute("id", "cl_req_immediate_backup");
    writer.WriteCloseElement();
    writer.WriteStartElement("parameters", true);
    writer.WriteElementWithText("path", EscapeXmlString(folder));
    // Left out for a directory, so the request then names the folder alone.
    if (hasFilename) writer.WriteElementWithText("filename", EscapeXmlString(filename));
    writer.WriteEndElement();
    writer.WriteEndElement();
    std::string xml = out.str();
    VLOG(4, "cl_req_immediate_backup: " << xml);
    // No response handler is registered for this id, so a srv_ok or srv_error to it ends in
    // HandleResponse as an unhandled reply.
    m_Transport->Send(CMessage(msgtype::cl_req_immediate_backup, NextMessageId(), 0, xml));
}

}  // namespace velko
