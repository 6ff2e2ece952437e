#include "common/http/NetlinkReachability.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <atomic>
#include <thread>

#include "common/base/Logger.h"
#include "common/os/LoopbackGuard.h"

namespace velko {

namespace {

// Probe threads are detached (a name lookup may take long), but a probe still finishing when
// its source goes holds the source's queue; the source waits a little for such probes, so an
// orderly exit never ends the process under a probe's last steps. Never destroyed: a probe may
// outlive every static object.
struct SProbeCount {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;  // guarded by mutex
};
SProbeCount& Probes() {
    static SProbeCount* probes = new SProbeCount;
    return *probes;
}
void ProbeStarted() {
    std::lock_guard<std::mutex> lock(Probes().mutex);
    ++Probes().running;
}
void ProbeEnded() {
    std::lock_guard<std::mutex> lock(Probes().mutex);
    if (--Probes().running == 0) Probes().done.notify_all();
}

constexpr unsigned kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                             RTMGRP_IPV6_ROUTE;
// Addresses of one name tried by the probe.
constexpr int kMaxProbedAddresses = 8;

// The route table of a route message: the RTA_TABLE attribute when present (tables above 255),
// else the header's field.
uint32_t RouteTable(const uint8_t* message, size_t length) {
    rtmsg rt;
    memcpy(&rt, message + NLMSG_HDRLEN, sizeof rt);
    uint32_t table = rt.rtm_table;
    size_t offset = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
    while (offset + sizeof(rtattr) <= length) {
        rtattr attr;
        memcpy(&attr, message + offset, sizeof attr);
        if (attr.rta_len < sizeof(rtattr) || offset + attr.rta_len > length) break;
        if (attr.rta_type == RTA_TABLE && attr.rta_len >= RTA_LENGTH(sizeof(uint32_t)))
            memcpy(&table, message + offset + RTA_LENGTH(0), sizeof table);
        offset += RTA_ALIGN(attr.rta_len);
    }
    return table;
}

// Wireless drivers report their events as link messages carrying IFLA_WIRELESS; they say
// nothing about connectivity and come often.
bool IsWirelessEvent(const uint8_t* message, size_t length) {
    size_t offset = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
    while (offset + sizeof(rtattr) <= length) {
        rtattr attr;
        memcpy(&attr, message + offset, sizeof attr);
        if (attr.rta_len < sizeof(rtattr) || offset + attr.rta_len > length) break;
        if (attr.rta_type == IFLA_WIRELESS) return true;
        offset += RTA_ALIGN(attr.rta_len);
    }
    return false;
}

bool IsLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

}  // namespace

SNetlinkSummary ParseNetlinkMessages(const void* data, size_t size) {
    SNetlinkSummary summary;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t offset = 0;
    while (offset < size) {
        if (size - offset < sizeof(nlmsghdr)) {
            summary.malformed = true;
            break;
        }
        nlmsghdr header;
        memcpy(&header, bytes + offset, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) {
            summary.malformed = true;
            break;
        }
        const uint8_t* message = bytes + offset;
        size_t length = header.nlmsg_len;
        switch (header.nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
                if (length < NLMSG_LENGTH(sizeof(ifinfomsg))) summary.malformed = true;
                else if (IsWirelessEvent(message, length)) ++summary.ignored;
                else ++summary.links;
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                if (length < NLMSG_LENGTH(sizeof(ifaddrmsg))) summary.malformed = true;
                else ++summary.addresses;
                break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE: {
                if (length < NLMSG_LENGTH(sizeof(rtmsg))) {
                    summary.malformed = true;
                    break;
                }
                // The local and other tables change with addresses and policy routing; the main
                // table is where reachability of other hosts is decided.
                uint32_t table = RouteTable(message, length);
                if (table == RT_TABLE_MAIN || table == RT_TABLE_DEFAULT) ++summary.routes;
                else ++summary.ignored;
                break;
            }
            default:
                ++summary.ignored;
                break;
        }
        if (summary.malformed) break;
        offset += NLMSG_ALIGN(length);
    }
    return summary;
}

uint32_t ProbeReachability(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* addresses = nullptr;
    if (!loopback_guard::AllowHost(host, "reachability probe")) return 0;
    int rc = getaddrinfo(host.c_str(), "443", &hints, &addresses);
    if (rc != 0) {
        VLOG(4, "Connection monitor: cannot resolve " << host << ": " << gai_strerror(rc));
        return 0;
    }
    uint32_t flags = 0;
    int tried = 0;
    for (addrinfo* a = addresses; a && tried < kMaxProbedAddresses && !flags; a = a->ai_next, ++tried) {
        if (!loopback_guard::AllowAddress(a->ai_addr, a->ai_addrlen, "reachability probe")) continue;
        int fd = socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        // Connecting a datagram socket only chooses the route and the source address.
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            flags = kReachabilityReachable;
            if (IsLoopback(a->ai_addr)) flags |= kReachabilityIsLocalAddress | kReachabilityIsDirect;
        }
        close(fd);
    }
    freeaddrinfo(addresses);
    return flags;
}

// What a probe thread shares with its source: the answer goes through the queue, which the
// source halts when it stops, so a late probe finds nobody to answer.
namespace {
std::atomic<int> g_LiveSharedStates{0};
}  // namespace

struct CNetlinkReachabilitySource::SShared {
    SShared() { ++g_LiveSharedStates; }
    ~SShared() { --g_LiveSharedStates; }
    CCallQueueForLoop queue;
    bool probing = false;  // loop thread only
    bool again = false;    // loop thread only
    IListener* listener = nullptr;
};

CNetlinkReachabilitySource::CNetlinkReachabilitySource() = default;

int CNetlinkReachabilitySource::LiveSharedStates() { return g_LiveSharedStates.load(); }

CNetlinkReachabilitySource::~CNetlinkReachabilitySource() {
    Unschedule();
    if (m_Fd >= 0) close(m_Fd);
    // Bounded: a lookup hanging on a dead name server must not hold up the agent's exit.
    std::unique_lock<std::mutex> lock(Probes().mutex);
    Probes().done.wait_for(lock, std::chrono::seconds(2), [] { return Probes().running == 0; });
}

int CNetlinkReachabilitySource::OpenSocket() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kGroups;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool CNetlinkReachabilitySource::Create(const std::string& host) {
    if (host.empty()) return false;
    m_Fd = OpenSocket();
    if (m_Fd < 0) {
        VLOG(1, "Connection monitor: cannot open the routing socket: " << strerror(errno));
        return false;
    }
    m_Host = host;
    return true;
}

bool CNetlinkReachabilitySource::Schedule(CRunLoop& loop, IListener* listener) {
    if (m_Fd < 0 || !loop || m_Shared) return false;
    auto shared = std::make_shared<SShared>();
    if (!shared->queue.Initialize(loop)) return false;
    shared->listener = listener;
    m_Source = loop->AddFd(m_Fd, EPOLLIN, [this](uint32_t events) { OnReadable(events); });
    if (m_Source == 0) {
        shared->queue.Halt();
        return false;
    }
    m_Loop = loop;
    m_Shared = std::move(shared);
    return true;
}

void CNetlinkReachabilitySource::Unschedule() {
    if (m_Source) m_Loop->RemoveFd(m_Source);
    m_Source = 0;
    if (m_Shared) {
        m_Shared->listener = nullptr;
        m_Shared->queue.Halt();
        m_Shared.reset();
    }
}

void CNetlinkReachabilitySource::OnReadable(uint32_t) {
    alignas(nlmsghdr) static thread_local uint8_t buffer[32768];
    bool changed = false;
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(m_Fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                             &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Lost messages: the kernel's queue overflowed, so something surely changed.
            if (errno == ENOBUFS) changed = true;
            break;
        }
        if (n == 0) break;
        // Only the kernel speaks on these groups; anything else is not believed.
        if (from.nl_pid != 0) continue;
        SNetlinkSummary summary = ParseNetlinkMessages(buffer, size_t(n));
        if (summary.malformed) VLOG(3, "Connection monitor: malformed routing message");
        if (summary.Changes()) changed = true;
    }
    if (changed && m_Shared && m_Shared->listener) m_Shared->listener->ReachabilityChanged();
}

void CNetlinkReachabilitySource::Evaluate() {
    if (!m_Shared) return;
    if (m_Shared->probing) {
        m_Shared->again = true;
        return;
    }
    StartProbe();
}

void CNetlinkReachabilitySource::StartProbe() {
    std::shared_ptr<SShared> shared = m_Shared;
    shared->probing = true;
    shared->again = false;
    struct SProbe {
        std::shared_ptr<SShared> shared;
        std::string host;
        std::function<void(uint32_t)> answer;
    };
    // The answer holds its state weakly: a halted queue keeps a late answer until the queue
    // itself goes, and a strong hold there would keep queue and answer alive for each other.
    std::weak_ptr<SShared> weak = shared;
    auto* probe = new SProbe{shared, m_Host, [this, weak](uint32_t flags) {
                                 std::shared_ptr<SShared> shared = weak.lock();
                                 if (!shared) return;
                                 shared->probing = false;
                                 if (!shared->listener) return;
                                 // A newer question supersedes this answer.
                                 if (shared->again) StartProbe();
                                 else shared->listener->ReachabilityFlags(flags);
                             }};
    ProbeStarted();
    try {
        std::thread([probe] {
            SetCurrentThreadName("zmr-probe");
            uint32_t flags = ProbeReachability(probe->host);
            probe->shared->queue.Call([answer = std::move(probe->answer), flags] { answer(flags); });
            // Everything the probe shares is let go before it counts as ended.
            delete probe;
            ProbeEnded();
        }).detach();
    } catch (const std::system_error& e) {
        VLOG(1, "Connection monitor: cannot start the reachability probe: " << m_Host << ": " << e.what());
        shared->probing = false;
        delete probe;
        ProbeEnded();
    }
}

}  // namespace velko
