#pragma once
// The serving side's book of its peers' connections, kept apart from the sockets so that the
// rules are plain: at most 64 connections at once; connections are named by the peer's port; a
// peer id belongs to the certificate its first approved connection showed, so another agent that
// states that id with another certificate is refused instead of cutting the first one off; the
// newest connection of an id replaces the older ones of that id; id 0 (a peer that did not say)
// replaces nothing.
//
// No one may hold the listener: at most kPerAddress connections come from one address and at
// most kPerPeer show one certificate; a connection has kHandshakeLimit seconds from its accept to
// finish TLS, and kHelloLimit from its approval to say who it is; a named connection without a
// transfer or a request for kIdleLimit seconds is closed. A connection that finds its address,
// its certificate or the listener full takes the place of one that is still in its handshake
// (the oldest first) or, failing that, of one idle for at least kIdleBeforeEviction (the longest
// idle first); one with a transfer under way is never taken. Only when there is none is the
// newcomer refused.
//
// Times are monotonic seconds of the process clock, given by the caller.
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
    // Agents of one team behind one NAT share an address; a client engine keeps one connection to
    // a server, so eight leave room for a team's office while one host can take an eighth.
    static constexpr size_t kPerAddress = 8;
    // One connection per server is what a client engine keeps; the rest covers its reconnects
    // while the connection it replaces has not gone yet.
    static constexpr size_t kPerPeer = 4;
    // A LAN handshake takes milliseconds; the service's check after it has its own limit (the
    // connection handler's).
    static constexpr double kHandshakeLimit = 10.0;
    // A client says who it is once its own check of our certificate with the service is over,
    // which that same limit (15 s) bounds.
    static constexpr double kHelloLimit = 20.0;
    static constexpr double kIdleLimit = 600.0;
    // A named connection this recently used is not taken for a newcomer: peers that replace each
    // other in turn come to rest instead of reconnecting for ever.
    static constexpr double kIdleBeforeEviction = 60.0;

    enum EStatus : int { kConnecting = 0, kConnectionFailed = 1, kConnected = 2, kHalting = 3, kHalted = 4, kDisconnected = 5 };
    // The status texts of list notifications; "---" for any other value.
    static const char* StatusText(int status);

    struct SAdmission {
        bool admitted = false;
        std::vector<uint16_t> evicted;  // connections to close for this one; they no longer count
    };
    // A connection accepted from the address. Not admitted (nothing recorded) when the port is
    // already listed, or its address or the listener is full of connections none of which may go.
    SAdmission Admit(uint16_t port, const std::string& address, double now);
    // The service vouched for the certificate (its SHA-1 signature) the connection showed. Not
    // admitted (the connection is to be closed, it stays listed until removed) when that
    // certificate's connections are full and none may go.
    SAdmission Approve(uint16_t port, const std::string& signature, double now);
    void Remove(uint16_t port);
    // Connections that count: every listed one but those evicted.
    size_t Count() const;

    struct SNaming {
        bool accepted = false;
        std::vector<uint16_t> replaced;  // older connections of the same id, to be removed
    };
    // The peer of a connection said who it is. `signature` is the SHA-1 signature of the
    // certificate the connection presented (and the service approved).
    SNaming Name(uint16_t port, int64_t peerId, const std::string& signature, double now);
    // -1 for an unknown port.
    int64_t PeerId(uint16_t port) const;

    // What a connection is doing: `busy` while a transfer or request of its peer is under way;
    // `request` when the peer has just asked for something. Either counts as use.
    void Use(uint16_t port, bool busy, bool request, double now);
    // Seconds until the connection is over its limit; 0 or less: close it. A busy connection has
    // kIdleLimit left; an unknown port none.
    double TimeLeft(uint16_t port, double now) const;

private:
    enum EStage { kHandshaking, kApproved, kNamed };
    struct SConnection {
        std::string address;
        std::string signature;  // once approved
        int64_t peerId = 0;     // 0 until named
        EStage stage = kHandshaking;
        double since = 0;       // of the accept, the approval, or the last use once named
        bool busy = false;
        bool evicted = false;
    };
    // The connection to give up among those the filter selects, or 0.
    uint16_t Victim(const std::function<bool(const SConnection&)>& among, double now) const;
    bool Evict(const std::function<bool(const SConnection&)>& among, double now, SAdmission& admission);

    std::map<uint16_t, SConnection> m_Connections;
    std::map<int64_t, std::string> m_Signatures;   // peer id -> the certificate it was first seen with
};

// The wait of the engine's Halt for its connections to close: looks at the count, and while it
// is not zero sleeps 50 ms, at most 101 looks. `look` is told each look's number (from 1) before
// it is taken. Returns the count found at the last look.
size_t WaitForConnectionsToClose(const std::function<size_t()>& count, const std::function<void(int)>& look,
                                 const std::function<void(double)>& sleep);

}  // namespace velko::fsa
