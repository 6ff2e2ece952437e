/*
 * Keeps a server list in step with agent events and reports each accepted change. An event is
 * checked in full first, then merged into a copy of the listed entry, recorded in the history and
 * applied to the list; after that the delegate is told and the names of the connected servers are
 * posted. A refused event returns before any of this, so list, history and listeners stay as they
 * were.
 */
#include "client/common/web/LanServers.h"

#include <cstdio>

#include "common/base/Logger.h"
#include "common/data/Json.h"
#include "common/data/Loggable.h"
#include "common/text/LogText.h"

namespace velko::web {

namespace {

// The present flag tells a missing member from an empty string, which lets an update leave a field
// alone or clear it. A port sent as the number 5001 becomes "5001", the same as if it had come as
// a string.
std::string Member(const rapidjson::Value& object, const char* name, bool& present) {
    auto it = object.FindMember(name);
    present = it != object.MemberEnd();
    if (!present) return {};
    if (it->value.IsString()) return std::string(it->value.GetString(), it->value.GetStringLength());
    if (it->value.IsInt64()) return std::to_string(it->value.GetInt64());
    return json::ToString(it->value);
}

// The history text of a status, "%s" the server's name; null for a status without one.
const char* HistoryFormat(const std::string& status) {
    if (status == "connecting") return "Connecting to %s";
    if (status == "connection_failed") return "Connection failed to %s";
    if (status == "connected") return "Connection established to %s";
    if (status == "halting") return "Connection stopping to %s";
    if (status == "halted") return "Connection stopped to %s";
    return nullptr;
}

}  // namespace

CLanServerList::CLanServerList(IAgentEventPort& port, ILanServerListDelegate& delegate, std::function<double()> now)
    : m_Port(port), m_Delegate(delegate), m_Now(std::move(now)) {
    // The handlers capture this, so the destructor has to unregister them before the object goes.
    m_Port.RegisterTarget(this, "lan-event", [this](const TAgentEvent& event) { HandleLanEvent(event); });
    m_Port.RegisterTarget(this, "lan-info", [this](const TAgentEvent& event) { HandleLanInfo(event); });
}

CLanServerList::~CLanServerList() { m_Port.UnregisterTarget(this); }

// The pointer leads into the vector, so use it before the next accepted event, which may move or
// erase the entry.
const SLanServer* CLanServerList::ServerForRcid(const std::string& rcid) const {
    for (const SLanServer& server : m_Servers)
        if (server.rcid == rcid) return &server;
    return nullptr;
}

void CLanServerList::HandleLanEvent(const TAgentEvent& event) {
    auto lid = event.find("lid"), item = event.find("item"), op = event.find("op");
    // A missing "op" is let through here; it becomes an empty string below and is refused as an
    // unexpected operation.
    if (lid == event.end() || item == event.end()) {
        VLOG(1, "ERROR: unexpected format of message for AGENT_EVENT_LAN");
        return;
    }
    if (lid->second != "connections") return;
    rapidjson::Document document;
    if (!json::ParseObject(document, item->second)) {
        VLOG(1, "ERROR: Unable to parse JSON for handleLANEvent: " << LoggableJsonText(item->second));
        return;
    }
    const std::string operation = op == event.end() ? std::string() : op->second;
    if (operation != "0" && operation != "1" && operation != "2") {
        VLOG(1, "ERROR: unexpected operation for AGENT_EVENT_LAN: " << LogText(operation));
        return;
    }
    bool present = false;
    const std::string rcid = Member(document, "rcid", present);
    auto listed = m_Servers.end();
    for (auto it = m_Servers.begin(); it != m_Servers.end(); ++it)
        if (it->rcid == rcid) {
            listed = it;
            break;
        }
    const bool isListed = listed != m_Servers.end();
    if (operation == "0" && isListed) {
        VLOG(1, "ERROR: Unable to add, this FSA already exists: " << LogText(rcid));
        return;
    }
    if (operation != "0" && !isListed) {
        VLOG(1, "ERROR: Unable to " << (operation == "1" ? "update" : "remove")
                                    << ", this FSA does not exist: " << LogText(rcid));
        return;
    }
    // Starting from the listed entry keeps each field the event omits:
    // {"rcid":"R1","stat":"connected"} changes the status but not host, port or name. A removal is
    // merged as well, so that its final status and the known name reach the history.
    SLanServer server = isListed ? *listed : SLanServer();
    server.rcid = rcid;
    std::string value = Member(document, "host", present);
    if (present) server.host = value;
    value = Member(document, "port", present);
    if (present) server.port = value;
    value = Member(document, "name", present);
    if (present) server.name = value;
    value = Member(document, "stat", present);
    if (present) server.status = value;
    AddHistoryRecord(server);
    // Both push_back and erase can invalidate the iterator, so it is not used after this step. The
    // delegate is called once the list has changed and therefore sees the new state.
    if (operation == "0") m_Servers.push_back(server);
    else if (operation == "1") *listed = server;
    else m_Servers.erase(listed);
    m_Delegate.ServerListChanged();
    SendServerList();
}

void CLanServerList::AddHistoryRecord(const SLanServer& server) {
    const char* format = HistoryFormat(server.status);
    if (!format) return;
    const std::string text = format;
    const size_t at = text.find("%s");
    // The name is spliced in, not passed to a formatting function, so a percent sign in it stays
    // literal. For "Connecting to %s" the marker is at 14, and the text is characters 0 to 13, the
    // name, then whatever follows position 16.
    m_History.push_front({m_Now ? m_Now() : 0.0, server.rcid, text.substr(0, at) + server.name + text.substr(at + 2)});
    // The agent reports every connection step; the history keeps the newest ones.
    while (m_History.size() > kMaxHistory) m_History.pop_back();
}

void CLanServerList::HandleLanInfo(const TAgentEvent& event) {
    auto command = event.find("command");
    // Answers travel under the same event name, so replying to anything but the request could make
    // the list answer itself without end.
    if (command != event.end() && command->second == "request-FSA-list") SendServerList();
}

void CLanServerList::SendServerList() {
    std::string list;
    for (const SLanServer& server : m_Servers) {
        // Skipping empty names also keeps the comma test right: an empty list string means that no
        // name has been written yet. With no connected server the post still goes out, with an
        // empty "list".
        if (server.name.empty() || server.status != "connected") continue;
        if (!list.empty()) list += ",";
        list += server.name;
    }
    m_Port.PostAgentEvent("0", "lan-info", {{"command", "response-FSA-list"}, {"list", list}});
}

}  // namespace velko::web
