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

bool CServerPeers::Admit(uint16_t port) {
    if (m_Connections.size() >= kMaxConnections || m_Connections.count(port)) return false;
    m_Connections.emplace(port, 0);
    return true;
}

void CServerPeers::Remove(uint16_t port) { m_Connections.erase(port); }

int64_t CServerPeers::PeerId(uint16_t port) const {
    auto found = m_Connections.find(port);
    return found == m_Connections.end() ? -1 : found->second;
}

CServerPeers::SNaming CServerPeers::Name(uint16_t port, int64_t peerId, const std::string& signature) {
    SNaming naming;
    auto self = m_Connections.find(port);
    if (self == m_Connections.end()) return naming;
    if (peerId != 0) {
        if (signature.empty()) return naming;
        auto [known, first] = m_Signatures.emplace(peerId, signature);
        if (!first && known->second != signature) {
            VLOG(1, "FSA server refused a peer id shown with another certificate: fsaId=" << peerId << " port=" << port);
            return naming;
        }
    }
    naming.accepted = true;
    self->second = peerId;
    if (peerId == 0) return naming;  // a peer that did not say who it is replaces nobody
    for (const auto& [other, id] : m_Connections)
        if (other != port && id == peerId) naming.replaced.push_back(other);
    return naming;
}

size_t WaitForConnectionsToClose(const std::function<size_t()>& count, const std::function<void(int)>& look,
                                 const std::function<void(double)>& sleep) {
    constexpr int kLooks = 101;
    constexpr double kPause = 0.05;
    size_t left = 0;
    for (int n = 1; n <= kLooks; ++n) {
        look(n);
        left = count();
        if (left == 0 || n == kLooks) break;
        sleep(kPause);
    }
    return left;
}

}  // namespace velko::fsa
