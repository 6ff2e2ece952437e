#pragma once
// The serving side's book of its peers' connections, kept apart from the sockets so that the
// rules are plain: at most 64 connections at once; connections are named by the peer's port; a
// peer id belongs to the certificate its first approved connection showed, so another agent that
// states that id with another certificate is refused instead of cutting the first one off; the
// newest connection of an id replaces the older ones of that id; id 0 (a peer that did not say)
// replaces nothing.
//
// Threads: not locked; the engine calls it under its mutex.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velko::fsa {

class CServerPeers {
public:
    static constexpr size_t kMaxConnections = 64;
    enum EStatus : int { kConnecting = 0, kConnectionFailed = 1, kConnected = 2, kHalting = 3, kHalted = 4, kDisconnected = 5 };
    // The status texts of list notifications; "---" for any other value.
    static const char* StatusText(int status);

    // False (nothing recorded) when kMaxConnections are open or the port is already listed.
    bool Admit(uint16_t port);
    void Remove(uint16_t port);
    size_t Count() const { return m_Connections.size(); }

    struct SNaming {
        bool accepted = false;
        std::vector<uint16_t> replaced;  // older connections of the same id, to be removed
    };
    // The peer of a connection said who it is. `signature` is the SHA-1 signature of the
    // certificate the connection presented (and the service approved).
    SNaming Name(uint16_t port, int64_t peerId, const std::string& signature);
    // -1 for an unknown port.
    int64_t PeerId(uint16_t port) const;

private:
    std::map<uint16_t, int64_t> m_Connections;     // port -> peer id (0 until named)
    std::map<int64_t, std::string> m_Signatures;   // peer id -> the certificate it was first seen with
};

// The wait of the engine's Halt for its connections to close: looks at the count, and while it
// is not zero sleeps 50 ms, at most 101 looks. `look` is told each look's number (from 1) before
// it is taken. Returns the count found at the last look.
size_t WaitForConnectionsToClose(const std::function<size_t()>& count, const std::function<void(int)>& look,
                                 const std::function<void(double)>& sleep);

}  // namespace velko::fsa
