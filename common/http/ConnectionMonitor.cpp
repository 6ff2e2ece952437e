/*
 * Turns bursts of network change notices into one connected or disconnected call for a single
 * host. A new host gets its own source from the factory, and each notice from it starts or
 * postpones the settle timer; when that fires, the source is asked for the host's flags, which
 * reach the target as a bool. Initialize has to come first, since without a loop no source can be
 * scheduled.
 */
#include "common/http/ConnectionMonitor.h"

#include <algorithm>
#include <cstdio>

#include "common/http/NetlinkReachability.h"
#include "common/base/Logger.h"

namespace velko {

CConnectionMonitor::CConnectionMonitor(TReachabilitySourceFactory factory)
    : m_Factory(std::move(factory)), m_Settle([this](CTimer* timer) { OnSettled(timer); }) {
    if (!m_Factory) m_Factory = [] { return std::make_unique<CNetlinkReachabilitySource>(); };
}

CConnectionMonitor::~CConnectionMonitor() { Halt(); }

bool CConnectionMonitor::Initialize(CTarget* target, Member member) {
    CRunLoop loop = CRunLoop::Current();
    return Initialize(loop, target, member);
}

bool CConnectionMonitor::Initialize(CRunLoop& loop, CTarget* target, Member member) {
    m_Loop = loop;
    m_Target = target;
    m_Member = member;
    VLOG(4, "Connection monitor initialized");
    return true;
}

bool CConnectionMonitor::SetMonitoringHostName(const std::string& host) {
    // A repeated name keeps the running watch and causes no new callback. After a failed attempt
    // m_Source is empty, so the same name is tried again.
    if (m_Source && host == m_Host) return true;
    ResetMonitoringHostName();
    std::unique_ptr<IReachabilitySource> source = m_Factory();
    if (!source || !source->Create(host)) {
        VLOG(1, "Cannot create connection monitor for target " << host);
        return false;
    }
    if (!m_Loop || !source->Schedule(m_Loop, this)) {
        VLOG(1, "Cannot schedule connection monitor for target " << host);
        return false;
    }
    // Stored only once Create and Schedule have both succeeded; until then ReachabilityChanged and
    // ReachabilityFlags ignore whatever the new source reports.
    m_Host = host;
    m_Source = std::move(source);
    VLOG(4, "Created connection monitor for " << host);
    // The current state is reported like a change, once it has settled.
    ReachabilityChanged();
    return true;
}

void CConnectionMonitor::ResetMonitoringHostName() {
    m_Settle.Unregister();
    m_FirstChange = -1;
    if (!m_Source) return;
    m_Source->Unschedule();
    m_Source.reset();
    m_Host.clear();
    VLOG(4, "Connection monitor halted");
}

void CConnectionMonitor::Halt() {
    ResetMonitoringHostName();
    m_Target = nullptr;
    m_Member = nullptr;
}

void CConnectionMonitor::ReachabilityChanged() {
    if (!m_Source) return;
    double now = m_Loop.Now();
    if (m_FirstChange < 0 || !m_Settle.IsRegistered()) {
        m_FirstChange = now;
        m_Settle.RegisterAsTimer(m_Loop, kSettleDelay, 0);
        return;
    }
    // Seconds left until the cap. With a first change at 100.0, one at 105.0 waits the full 1.0,
    // but one at 109.5 waits 0.5, so the timer fires at 110.0; a cap already passed gives 0.
    double latest = m_FirstChange + kMaxSettleDelay - now;
    m_Settle.SetNextFire(std::max(0.0, std::min(kSettleDelay, latest)));
}

void CConnectionMonitor::OnSettled(CTimer*) {
    // Cleared before Evaluate, so that a change reported from then on opens a new burst with its
    // own cap.
    m_FirstChange = -1;
    if (m_Source) m_Source->Evaluate();
}

std::string CConnectionMonitor::DescribeFlags(uint32_t flags) {
    static const std::pair<uint32_t, const char*> kNames[] = {
        {kReachabilityTransientConnection, " TransientConnection"},
        {kReachabilityReachable, " Reachable"},
        {kReachabilityConnectionRequired, " ConnectionRequired"},
        {kReachabilityConnectionOnTraffic, " ConnectionOnTraffic"},
        {kReachabilityInterventionRequired, " InterventionRequired"},
        {kReachabilityIsLocalAddress, " IsLocalAddress"},
        {kReachabilityIsDirect, " IsDirect"},
    };
    char hex[16];
    snprintf(hex, sizeof hex, "%x", flags);
    std::string text = std::string("[") + hex + "]";
    // Bits without a name in the table show only in the hex number.
    for (const auto& [bit, name] : kNames) {
        if (flags & bit) text += name;
    }
    return text;
}

void CConnectionMonitor::ReachabilityFlags(uint32_t flags) {
    if (!m_Source) return;
    bool connected = IsConnected(flags);
    VLOG(4, "Connection monitor notification flags: " << DescribeFlags(flags));
    VLOG(4, "Connection monitor notification: " << (connected ? "connected" : "disconnected"));
    if (m_Target && m_Member) (m_Target->*m_Member)(connected);
}

}  // namespace velko
