#pragma once
// The client side of one peer connection's downloads: turns a two-way sync request into a LAN
// download with a transfer id of its own (from 1 after every approval of the connection),
// re-requests every download at its sink's offset when the peer approves a new connection, cancels
// a download the service cancelled, lets every sink go when the agent logs in to the service
// again, and sends the peer's pings and has-file checks.
//
// Threads: as the download handler, every operation runs as a task of the connection's context.
// The ping time is on the monotonic clock, so a round trip is never distorted by the wall clock
// being set.
#include <cstdint>
#include <string>

#include "Agent/lan/LanFileRequest.h"
#include "Agent/lan/transfer/DownloadHandler.h"

namespace velko::fsa {

class CFileInbox : public CDownloadHandler {
public:
    explicit CFileInbox(CLanSyncAPI* link) : CDownloadHandler(link) {}

    // False (and nothing sent) when the request holds no sink.
    bool BeginFileTransfer(SLanFileRequest request);
    // A soft abort of the first transfer carrying that id of the service's.
    void AbortTransferByServerTransferId(uint32_t serverTransferId);
    // The peer approved the connection (again): every transfer is requested anew.
    void NotifyFsaConnected();
    // The agent logged in to the service again: every sink is let go, the entries stay.
    void NotifyServerDisconnected();
    void Ping(int64_t value);
    void HasFileCheck(const std::string& serverFileId, const std::string& md5, const std::string& fileKey);

    // Monotonic seconds of the last ping sent; negative before the first.
    double LastPingTime() const { return m_LastPing; }
    uint32_t Counter() const { return m_Counter; }

private:
    int64_t PeerId() const { return m_Connection ? m_Connection->PeerId() : 0; }

    uint32_t m_Counter = 0;
    double m_LastPing = -1;
};

}  // namespace velko::fsa
