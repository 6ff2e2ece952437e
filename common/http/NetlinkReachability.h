#pragma once
// The Linux reachability source: an rtnetlink socket subscribed to link, address and route
// changes, read as a run-loop fd source, and a reachability check for the host that resolves
// its name and asks the kernel for a route to each address (a connected UDP socket: the kernel
// picks a route, nothing is sent).
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/http/ConnectionMonitor.h"

namespace velko {

// What one read of the rtnetlink socket carried.
struct SNetlinkSummary {
    unsigned links = 0;      // interface appeared, vanished or changed state
    unsigned addresses = 0;  // address added or removed
    unsigned routes = 0;     // route of the main table added or removed
    unsigned ignored = 0;    // other messages (wireless events, other route tables, NOOP, DONE…)
    bool malformed = false;  // a message ran past the buffer or had an impossible length

    unsigned Changes() const { return links + addresses + routes; }
};

// Walks a buffer of netlink messages. Never reads past size; stops at the first malformed one.
SNetlinkSummary ParseNetlinkMessages(const void* data, size_t size);

// The reachability of host now: flags as the monitor expects them. Blocking (name resolution).
uint32_t ProbeReachability(const std::string& host);

class CNetlinkReachabilitySource : public IReachabilitySource {
public:
    CNetlinkReachabilitySource();
    ~CNetlinkReachabilitySource() override;

    bool Create(const std::string& host) override;
    bool Schedule(CRunLoop& loop, IListener* listener) override;
    void Unschedule() override;
    // Runs the probe on a short-lived thread (at most one at a time; a request while one runs
    // is served by a second probe after it) and answers on the scheduled loop.
    void Evaluate() override;

    // Opens an rtnetlink socket with the groups the source listens to; -1 with errno on failure.
    static int OpenSocket();
    // Shared states (a scheduled source's, or one a probe still holds) alive now: for tests.
    static int LiveSharedStates();

private:
    struct SShared;
    void OnReadable(uint32_t events);
    void StartProbe();

    std::string m_Host;
    int m_Fd = -1;
    CRunLoop m_Loop;
    platform::CEventLoop::Id m_Source = 0;
    std::shared_ptr<SShared> m_Shared;
};

}  // namespace velko
