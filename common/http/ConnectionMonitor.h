#pragma once
// Tells the session when the service's host becomes reachable (or unreachable): a source watches
// the network (on Linux: rtnetlink link, address and route changes), the monitor waits until the
// changes settle, asks the source for the host's reachability and calls its target with
// "connected".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "common/base/RefCounted.h"
#include "common/runtime/RunLoop.h"

namespace velko {

// Reachability flags (the values the session's log lines have always shown).
enum EReachabilityFlags : uint32_t {
    kReachabilityTransientConnection = 1u << 0,
    kReachabilityReachable = 1u << 1,
    kReachabilityConnectionRequired = 1u << 2,
    kReachabilityConnectionOnTraffic = 1u << 3,
    kReachabilityInterventionRequired = 1u << 4,
    kReachabilityIsLocalAddress = 1u << 16,
    kReachabilityIsDirect = 1u << 17,
};

// Connected: reachable without first having to bring a connection up.
inline bool IsConnected(uint32_t flags) {
    return (flags & kReachabilityReachable) && !(flags & kReachabilityConnectionRequired);
}

// Where network changes and reachability answers come from. The real one is rtnetlink
// (NetlinkReachability.h); tests give a fake.
class IReachabilitySource {
public:
    class IListener {
    public:
        // Something in the network changed (called on the scheduled loop).
        virtual void ReachabilityChanged() = 0;
        // The host's reachability, in answer to Evaluate (on the scheduled loop).
        virtual void ReachabilityFlags(uint32_t flags) = 0;

    protected:
        ~IListener() = default;
    };

    virtual ~IReachabilitySource() = default;
    // Creates the watch for a host name. False when the system refuses it.
    virtual bool Create(const std::string& host) = 0;
    // Starts delivering events to the listener on the loop. False when it cannot.
    virtual bool Schedule(CRunLoop& loop, IListener* listener) = 0;
    // Stops every delivery, including answers still under way.
    virtual void Unschedule() = 0;
    // Asks for the host's current reachability; the answer comes later through ReachabilityFlags.
    virtual void Evaluate() = 0;
};

using TReachabilitySourceFactory = std::function<std::unique_ptr<IReachabilitySource>()>;

class CConnectionMonitor final : private IReachabilitySource::IListener, private CNoncopyable {
public:
    using Member = void (CTarget::*)(bool connected);

    // Quiet time after the last network change before the host is evaluated; a stream of
    // changes is evaluated at the latest kMaxSettleDelay after its first change.
    static constexpr double kSettleDelay = 1.0;
    static constexpr double kMaxSettleDelay = 10.0;

    // Without a factory the monitor watches rtnetlink.
    explicit CConnectionMonitor(TReachabilitySourceFactory factory = {});
    // Halts first.
    ~CConnectionMonitor();

    // Remembers the calling thread's loop and the target; logs "Connection monitor initialized".
    bool Initialize(CTarget* target, Member member);
    template <class T, class = std::enable_if_t<std::is_base_of_v<CTarget, T>>>
    bool Initialize(T* target, void (T::*member)(bool)) {
        return Initialize(static_cast<CTarget*>(target), static_cast<Member>(member));
    }
    // The same with an explicit loop (tests running a loop built with a virtual clock).
    bool Initialize(CRunLoop& loop, CTarget* target, Member member);

    // Watches host (one at a time). The first answer follows the settle delay.
    bool SetMonitoringHostName(const std::string& host);
    void ResetMonitoringHostName();
    void Halt();

    const std::string& MonitoredHost() const { return m_Host; }

    // The log text of a set of flags: "[hex] Reachable IsLocalAddress…".
    static std::string DescribeFlags(uint32_t flags);

private:
    void ReachabilityChanged() override;
    void ReachabilityFlags(uint32_t flags) override;
    void OnSettled(CTimer*);

    TReachabilitySourceFactory m_Factory;
    CTarget* m_Target = nullptr;
    Member m_Member = nullptr;
    CRunLoop m_Loop;
    std::string m_Host;
    std::unique_ptr<IReachabilitySource> m_Source;
    CTimer m_Settle;
    double m_FirstChange = -1;  // loop time of the first change not yet evaluated; -1: none
};

}  // namespace velko
