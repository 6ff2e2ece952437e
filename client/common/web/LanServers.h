#pragma once
// The LAN file servers the agent is connected to, from its "lan-event" events (list
// "connections": 0 add, 1 update, 2 remove), a history of the connection steps (newest first,
// at most kMaxHistory records), and the answer to the settings program's "lan-info" question:
// the names of the connected servers.
//
// Threads: the programs' main thread. The port and the delegate must outlive the manager.
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "client/common/web/AgentEventPort.h"
#include "common/base/RefCounted.h"

namespace velko::web {

struct SLanServer {
    std::string rcid, host, port, name, status;
};

struct SLanHistoryRecord {
    double timestamp = 0;  // wall-clock seconds since 1970
    std::string rcid;
    std::string message;
};

class ILanServerListDelegate {
public:
    virtual ~ILanServerListDelegate() = default;
    virtual void ServerListChanged() = 0;
};

class CLanServerList : private CNoncopyable {
public:
    static constexpr size_t kMaxHistory = 1000;

    // Registers "lan-event" and "lan-info" with the port. now: the wall clock (seconds since 1970).
    CLanServerList(IAgentEventPort& port, ILanServerListDelegate& delegate, std::function<double()> now);
    ~CLanServerList();

    void HandleLanEvent(const TAgentEvent& event);
    void HandleLanInfo(const TAgentEvent& event);
    // Posts "lan-info" to agent "0": "command" "response-FSA-list", "list" the names of the
    // connected servers, in list order, joined by ",".
    void SendServerList();

    const SLanServer* ServerForRcid(const std::string& rcid) const;
    const std::vector<SLanServer>& Servers() const { return m_Servers; }
    const std::deque<SLanHistoryRecord>& History() const { return m_History; }

private:
    void AddHistoryRecord(const SLanServer& server);

    IAgentEventPort& m_Port;
    ILanServerListDelegate& m_Delegate;
    std::function<double()> m_Now;
    std::vector<SLanServer> m_Servers;
    std::deque<SLanHistoryRecord> m_History;
};

}  // namespace velko::web
