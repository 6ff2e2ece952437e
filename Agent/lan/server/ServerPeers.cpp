/*
 * Keeps a table of connections by port and decides which of them may stay. It closes no socket: it
 * hands back the ports to give up, and the caller closes them and calls Remove. The calls follow a
 * connection's life: Admit, Approve, Name, then Use for its activity, with TimeLeft giving the
 * deadline. A successful Admit, Approve or Name sets `since`, which is both the start of the
 * current limit and the age by which Victim chooses. WaitForConnectionsToClose stands apart and
 * only polls its callbacks.
 */
#include "Agent/lan/server/ServerPeers.h"

#include "common/base/Logger.h"

namespace velko::fsa {

const char* CServerPeers::StatusText(int status) {
    switch (status) {
    case kConnecting: return "connecting";
    case kConnectionFailed: return "connection_failed";
    case kConnected: return "connected";
    case kHalting: return "halting";
    case kHalted: return "halted";
    case kDisconnected: return "disconnected";
    default: return "---";
    }
}

// Returns 0 for none, which cannot be mistaken for a connection because Admit never lists port 0.
// Both comparisons of `since` are strict and the map is walked in port order, so among equal times
// the lowest port goes.
uint16_t CServerPeers::Victim(const std::function<bool(const SConnection&)>& among, double now) const {
    uint16_t handshaking = 0, idle = 0;
    double handshakingSince = 0, idleSince = 0;
    for (const auto& [port, c] : m_Connections) {
        // An evicted entry stays in the map until Remove; if it were not skipped, one closing
        // connection would make room for several newcomers.
        if (c.evicted || c.busy || !among(c)) continue;
        if (c.stage != kNamed) {
            if (handshaking == 0 || c.since < handshakingSince) {
                handshaking = port;
                handshakingSince = c.since;
            }
        } else if (now - c.since >= kIdleBeforeEviction && (idle == 0 || c.since < idleSince)) {
            idle = port;
            idleSince = c.since;
        }
    }
    return handshaking != 0 ? handshaking : idle;
}

bool CServerPeers::Evict(const std::function<bool(const SConnection&)>& among, double now, SAdmission& admission) {
    const uint16_t victim = Victim(among, now);
    if (victim == 0) return false;
    m_Connections[victim].evicted = true;
    admission.evicted.push_back(victim);
    return true;
}

CServerPeers::SAdmission CServerPeers::Admit(uint16_t port, const std::string& address, double now) {
    SAdmission admission;
    if (port == 0 || m_Connections.count(port)) return admission;
    auto ofAddress = [&](const SConnection& c) { return c.address == address; };
    size_t fromAddress = 0;
    for (const auto& [other, c] : m_Connections) fromAddress += !c.evicted && ofAddress(c);
    // At most one connection is given up per call: the count never exceeds 64, so an eviction here
    // leaves at most 63 and the listener's limit below is not reached.
    if (fromAddress >= kPerAddress && !Evict(ofAddress, now, admission)) return admission;
    if (Count() >= kMaxConnections && !Evict([](const SConnection&) { return true; }, now, admission)) {
        return admission;
    }
    SConnection& c = m_Connections[port];
    c.address = address;
    c.since = now;
    admission.admitted = true;
    return admission;
}

CServerPeers::SAdmission CServerPeers::Approve(uint16_t port, const std::string& signature, double now) {
    SAdmission admission;
    auto self = m_Connections.find(port);
    if (self == m_Connections.end() || self->second.evicted || signature.empty()) return admission;
    // A connection up for its first approval is still kHandshaking, so this filter cannot choose
    // it as its own victim.
    auto ofPeer = [&](const SConnection& c) { return c.stage != kHandshaking && c.signature == signature; };
    size_t ofSignature = 0;
    for (const auto& [other, c] : m_Connections) ofSignature += other != port && !c.evicted && ofPeer(c);
    // A refusal leaves the stage and `since` as they were, so the earlier limit goes on running.
    if (ofSignature >= kPerPeer && !Evict(ofPeer, now, admission)) return admission;
    self->second.signature = signature;
    self->second.stage = kApproved;
    self->second.since = now;
    admission.admitted = true;
    return admission;
}

void CServerPeers::Remove(uint16_t port) { m_Connections.erase(port); }

size_t CServerPeers::Count() const {
    size_t n = 0;
    for (const auto& [port, c] : m_Connections) n += !c.evicted;
    return n;
}

int64_t CServerPeers::PeerId(uint16_t port) const {
    auto found = m_Connections.find(port);
    return found == m_Connections.end() ? -1 : found->second.peerId;
}

CServerPeers::SNaming CServerPeers::Name(uint16_t port, int64_t peerId, const std::string& signature, double now) {
    SNaming naming;
    auto self = m_Connections.find(port);
    if (self == m_Connections.end()) return naming;
    if (peerId != 0) {
        if (signature.empty()) return naming;
        // emplace keeps an existing entry, so the first certificate shown for an id stays bound to
        // it. Remove does not touch this map, and the binding outlasts the connection.
        auto [known, first] = m_Signatures.emplace(peerId, signature);
        if (!first && known->second != signature) {
            VLOG(1, "FSA server refused a peer id shown with another certificate: fsaId=" << peerId << " port=" << port);
            return naming;
        }
    }
    naming.accepted = true;
    self->second.peerId = peerId;
    self->second.stage = kNamed;
    self->second.since = now;
    if (peerId == 0) return naming;  // a peer that did not say who it is replaces nobody
    for (const auto& [other, c] : m_Connections)
        if (other != port && c.peerId == peerId) naming.replaced.push_back(other);
    return naming;
}

void CServerPeers::Use(uint16_t port, bool busy, bool request, double now) {
    auto self = m_Connections.find(port);
    if (self == m_Connections.end()) return;
    SConnection& c = self->second;
    // Before the peer is named only its handshake counts: nothing it sends then is used.
    if (c.stage != kNamed) return;
    c.busy = busy;
    // When a transfer ends without a new request, `since` stays at the last busy report and idle
    // time counts from there.
    if (busy || request) c.since = now;
}

double CServerPeers::TimeLeft(uint16_t port, double now) const {
    auto self = m_Connections.find(port);
    if (self == m_Connections.end()) return 0;
    const SConnection& c = self->second;
    if (c.stage == kHandshaking) return c.since + kHandshakeLimit - now;
    if (c.stage == kApproved) return c.since + kHelloLimit - now;
    if (c.busy) return kIdleLimit;
    return c.since + kIdleLimit - now;
}

size_t WaitForConnectionsToClose(const std::function<size_t()>& count, const std::function<void(int)>& look,
                                 const std::function<void(double)>& sleep) {
    constexpr int kLooks = 101;
    constexpr double kPause = 0.05;
    size_t left = 0;
    for (int n = 1; n <= kLooks; ++n) {
        look(n);
        left = count();
        // Leaving before the sleep means 101 looks have at most 100 pauses between them, 5 seconds
        // in all.
        if (left == 0 || n == kLooks) break;
        sleep(kPause);
    }
    return left;
}

}  // namespace velko::fsa
