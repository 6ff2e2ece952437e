/*
 * Runs the downloads of one peer connection on top of the base download handler, which keeps the
 * table, sends the requests and takes the chunks. A sync request becomes a client that owns the
 * request's sink, and that client moves into the table under the next value of m_Counter. When the
 * peer approves a connection again, the table is emptied, the counter starts over and the same
 * clients are requested at the offsets they report. The service's own transfer id serves only to
 * find the entry to cancel.
 */
#include "Agent/lan/transfer/FileInbox.h"

#include <exception>

#include "Agent/lan/Payloads.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"
#include "platform/clock/Clock.h"

namespace velko::fsa {

bool CFileInbox::BeginFileTransfer(SLanFileRequest request) {
    if (!request.Sink()) {
        VLOG(3, "Begin File Transfer FAILED: fsa=" << request.fsaId << " fileId=" << LogText(request.serverFileId)
                                                   << " md5=" << LogText(request.md5));
        return false;
    }
    // A request without a sink uses up no id, but one that RequestTransfer refuses does.
    const uint32_t transferId = ++m_Counter;
    auto client = std::make_unique<CFileDownloadHandlerClient>(
        m_Link, request.projectId, request.serverFileId, request.md5, request.fileKey, request.timestamp, request.size,
        request.chunkOffset, request.range, request.TakeSink(), request.serverTransferId, request.serverMessageId);
    CFileDownloadHandlerClient* raw = client.get();
    // Read before the call below takes the client over. The sink decides where the download
    // starts: 100 bytes already held give a request at offset 100.
    const int64_t offset = raw->Offset();
    if (!RequestTransfer(transferId, request.projectId, request.serverFileId, request.md5, request.fileKey,
                         request.timestamp, request.size, request.chunkOffset, request.range, offset, std::move(client))) {
        // The refused client was finished and let its sink go with "CONTENT_NEEDED".
        VLOG(3, "Begin File Transfer FAILED: fsa=" << request.fsaId << " fileId=" << LogText(request.serverFileId)
                                                   << " md5=" << LogText(request.md5));
        return false;
    }
    VLOG(3, "Begin File Transfer OK: fsa=" << request.fsaId << " transferId=" << transferId << " projectId="
                                           << LogText(request.projectId) << " fileId=" << LogText(request.serverFileId)
                                           << " md5=" << LogText(request.md5)
                                           << " file=" << LogText(request.destinationPath));
    return true;
}

void CFileInbox::AbortTransferByServerTransferId(uint32_t serverTransferId) {
    for (const auto& [transferId, client] : m_Transfers) {
        // The cast relies on each entry being a CFileDownloadHandlerClient, the type that both
        // RequestTransfer calls of this class pass.
        if (static_cast<CFileDownloadHandlerClient*>(client.get())->ServerTransferId() != serverTransferId) continue;
        SendRequestAbort(transferId, true);
        return;
    }
}

void CFileInbox::NotifyFsaConnected() {
    TTable moved;
    // Old and new ids both count from 1 and so overlap; the old entries must leave the table
    // before the first new id is given out.
    moved.swap(m_Transfers);
    StopTimer();
    m_Counter = 0;
    for (auto& [oldId, entry] : moved) {
        const uint32_t transferId = ++m_Counter;
        // The old id is reported as ended before the new request is made. The two can be the same
        // number, and the other order would then remove the new item from the list.
        NotifyTransferFinished(oldId, ERR_DISCONNECTED);
        std::unique_ptr<CDownloadHandlerClient> owned = std::move(entry);
        auto* client = static_cast<CFileDownloadHandlerClient*>(owned.get());
        const int64_t offset = client->Offset();
        // Copies, because a refused client is already finished when the failure is logged.
        const std::string projectId = client->ProjectId(), fileId = client->ServerFileId(), md5 = client->Md5();
        if (RequestTransfer(transferId, projectId, fileId, md5, client->FileKey(), client->Timestamp(), client->Size(),
                            client->ChunkOffset(), client->Range(), offset, std::move(owned))) {
            VLOG(3, "Resume File Transfer OK: fsa=" << PeerId() << " transferId=" << transferId << " projectId="
                                                    << LogText(projectId) << " fileId=" << LogText(fileId)
                                                    << " md5=" << LogText(md5) << " offset=" << offset);
        } else {
            VLOG(3, "Resume File Transfer FAILED: fsa=" << PeerId() << " fileId=" << LogText(fileId)
                                                        << " md5=" << LogText(md5));
        }
    }
}

void CFileInbox::NotifyServerDisconnected() {
    for (auto& [transferId, client] : m_Transfers) {
        try {
            // Caught for each client, so that one which has already finished does not keep the
            // sinks after it from being told.
            client->AbortTransfer(ERR_DISCONNECTED);
        } catch (const std::exception&) {
            VLOG(3, "CFileInbox, transfer already finished");
        }
    }
}

void CFileInbox::Ping(int64_t value) {
    CMessage message(fsa_ping);
    message.SetPayload(std::to_string(value));
    m_LastPing = platform::Clock().Now();
    if (m_Connection) m_Connection->Send(message);
}

void CFileInbox::HasFileCheck(const std::string& serverFileId, const std::string& md5, const std::string& fileKey) {
    Send(fsa_req_has_file_check, {{"serverid", serverFileId}, {"md5", md5}, {"key", fileKey}, {"noCache", std::string("no")}});
}

}  // namespace velko::fsa
