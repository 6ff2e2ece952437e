#pragma once
// What two-way sync hands the LAN side to fetch one file from a peer instead of the service,
// and the codes the LAN side reports back to it.
//
// The record owns the sink (the transfer service's handler that receives the bytes) while it
// holds one, and exactly one record holds it at any time: the record is move-only, and a move
// takes the sink along. A record destroyed while it still owns its sink aborts it with
// "CONTENT_NEEDED", so a request that never reached a download tells the transfer service to get
// the content elsewhere, once, and no sink is leaked. A consumer that takes the sink over
// (TakeSink) answers for it from then on.
#include <cstdint>
#include <string>

#include "Agent/lan/interfaces/LanTransfer.h"

namespace velko::fsa {

struct SLanFileRequest {
    SLanFileRequest(std::string destinationPath, uint32_t serverMessageId, uint32_t serverTransferId, std::string fileName,
                    int64_t size, int64_t timestamp, std::string md5, std::string projectId, std::string serverFileId,
                    int64_t fsaId, std::string fileKey, int64_t localTransferId, bool callerFlag1, bool callerFlag2,
                    int64_t chunkOffset, int64_t range, IFileTransferHandler* sink);
    SLanFileRequest(SLanFileRequest&& other) noexcept;
    SLanFileRequest& operator=(SLanFileRequest&& other) noexcept;
    SLanFileRequest(const SLanFileRequest&) = delete;
    SLanFileRequest& operator=(const SLanFileRequest&) = delete;
    ~SLanFileRequest();

    // The sink, no longer owned by the record (null when it owned none).
    IFileTransferHandler* TakeSink();
    IFileTransferHandler* Sink() const { return m_Sink; }
    bool WholeFile() const { return chunkOffset == -1 && range == -1; }

    std::string destinationPath;
    uint32_t serverMessageId;
    uint32_t serverTransferId;
    std::string fileName;
    int64_t size;
    int64_t timestamp;
    std::string md5;
    std::string projectId;
    std::string serverFileId;
    int64_t fsaId;  // -1: no peer
    std::string fileKey;
    int64_t localTransferId;
    bool callerFlag1;
    bool callerFlag2;
    int64_t chunkOffset;  // -1 with range -1: the whole file
    int64_t range;

private:
    void AbortOwnedSink();
    IFileTransferHandler* m_Sink;
};

enum ELanSyncError : int { NO_LANSYNC_ERROR = 0, LISTENER_ERROR = 1 };
// "NO_LANSYNC_ERROR", "LISTENER_ERROR", "<UNKNOWN>" for any other value.
const char* EnumString(ELanSyncError error);

}  // namespace velko::fsa
