/*
 * Runs incoming LAN transfers from the first message to the last chunk, and supplies one
 * destination that feeds a transfer-service sink. Initialize must come first, since a start
 * without a connection is refused. A started transfer enters a table keyed by its id; chunks and
 * peer errors look it up there, RemoveTransfer ends a single entry and Cleanup empties the table.
 * These paths share the table, the connection pointer, one timer and a flag saying whether a chunk
 * came in the current period. Where a specific reason must reach the destination, AbortTransfer
 * comes before TransferFinished.
 */
#include "Agent/lan/transfer/DownloadHandler.h"

#include <exception>

#include "Agent/lan/Payloads.h"
#include "Agent/lan/transfer/ListItems.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/data/Loggable.h"

namespace velko::fsa {

// --- The client writing into a transfer-service sink ------------------------------------------

CFileDownloadHandlerClient::CFileDownloadHandlerClient(CLanSyncAPI* link, std::string projectId,
                                                       std::string serverFileId, std::string md5, std::string fileKey,
                                                       int64_t timestamp, int64_t size, int64_t chunkOffset,
                                                       int64_t range, IFileTransferHandler* sink,
                                                       uint32_t serverTransferId, uint32_t serverMessageId)
    : m_Link(link), m_ProjectId(std::move(projectId)), m_ServerFileId(std::move(serverFileId)), m_Md5(std::move(md5)),
      m_FileKey(std::move(fileKey)), m_Timestamp(timestamp), m_Size(size), m_ChunkOffset(chunkOffset), m_Range(range),
      m_Sink(sink), m_ServerTransferId(serverTransferId), m_ServerMessageId(serverMessageId) {}

// A client destroyed with its sink still attached tells the sink here. After an abort, a completed
// write or TransferFinished the pointer is already null and nothing happens.
CFileDownloadHandlerClient::~CFileDownloadHandlerClient() {
    if (IFileTransferHandler* sink = m_Sink) {
        m_Sink = nullptr;
        sink->Abort(ERR_TRANSFER_ABORTED);
    }
}

// A sink that has finished is not asked again, so the count drops to 0 once m_Sink is null.
int64_t CFileDownloadHandlerClient::Offset() { return m_Sink ? int64_t(m_Sink->BytesCopied()) : 0; }

int CFileDownloadHandlerClient::WriteChunk(uint32_t, const void* data, uint32_t size) {
    // A chunk without a sink counts as a failed write, which makes HandleChunk send
    // ERR_WRITE_FAILED and drop the transfer.
    if (!m_Sink) return 1;
    const int result = m_Sink->DepositChunk(data, size);
    if (result != 0) m_Sink = nullptr;  // the sink has finished with the transfer
    return result;
}

bool CFileDownloadHandlerClient::TimerTick() {
    // m_Ticks reads 0 to 5 over six ticks: the sixth compares 5 >= 5 and sends, and the send
    // resets it to 0. At 30 s a tick that is one note every 180 s.
    if (m_Ticks++ >= kTicksPerNote - 1) SendNotifyProgress();
    return true;
}

void CFileDownloadHandlerClient::SendNotifyProgress() {
    const int64_t completed = Offset();
    VLOG(4, "FSA extend response timeout: msgID=" << m_ServerMessageId << " transferID=" << m_ServerTransferId
                                                  << " total=" << m_Size << " completed=" << completed);
    CListItem body;
    body.Add("total", m_Size);
    body.Add("completed", completed);
    if (m_Link) m_Link->SendFsaMessage(kMsgNotifyProgress, m_ServerMessageId, body.Text());
    // Reset here and not in TimerTick, so a note sent by a direct call also puts the next one six
    // ticks away.
    m_Ticks = 0;
}

void CFileDownloadHandlerClient::AbortTransfer(const std::string& reason) {
    if (IFileTransferHandler* sink = m_Sink) {
        // Cleared before the call, so a call that comes back into this client during Abort, or any
        // later one, finds no sink and cannot tell it twice.
        m_Sink = nullptr;
        sink->Abort(reason);
    }
}

// Has no effect after an abort or a finished write, as both leave m_Sink null. Only a transfer
// that ends with its sink still attached gets this fallback reason.
void CFileDownloadHandlerClient::TransferFinished() { AbortTransfer(ERR_CONTENT_NEEDED); }

// --- The handler ------------------------------------------------------------------------------

CDownloadHandler::~CDownloadHandler() {
    Halt();
    // Halt returns at once when there is no connection, so entries present in that state are ended
    // here.
    if (!m_Transfers.empty()) Cleanup(ERR_DISCONNECTED);
    StopTimer();
}

// Only prepares the tick; AddTransfer schedules it. The callback captures this, so the timer has
// to be stopped before the handler goes.
void CDownloadHandler::Initialize(IPeerConnection* connection, CTimerService* timers, CTaskContext* context) {
    m_Connection = connection;
    m_Timers = timers;
    m_Timer.SetContext(context);
    m_Timer.m_Function = [this](CTimerTask*) { OnTimerTick(); };
}

void CDownloadHandler::Halt() {
    if (!m_Connection) return;
    // Runs while m_Connection is still set, so the log lines name the descriptor. The peer hears
    // nothing because Cleanup skips its messages for this reason, not because the connection is
    // gone.
    Cleanup(ERR_DISCONNECTED);
    m_Connection = nullptr;
    StopTimer();
}

bool CDownloadHandler::Refuse(CDownloadHandlerClient& client) {
    if (m_Connection) return false;
    // Before Initialize or after Halt nothing could be sent, and no timer would end it.
    VLOG(3, "FSA download refused: no connection");
    client.TransferFinished();
    return true;
}

// The table keeps ownership: the pointer dangles once the transfer is removed, so look it up again
// instead of storing it.
CDownloadHandlerClient* CDownloadHandler::Client(uint32_t transferId) const {
    auto it = m_Transfers.find(transferId);
    return it == m_Transfers.end() ? nullptr : it->second.get();
}

bool CDownloadHandler::RequestTransfer(uint32_t transferId, const std::string& projectId,
                                       const std::string& serverFileId, const std::string& md5,
                                       const std::string& fileKey, int64_t timestamp, int64_t size,
                                       int64_t chunkOffset, int64_t range, int64_t offset,
                                       std::unique_ptr<CDownloadHandlerClient> client) {
    VLOG(3, "FSA request file conn=" << Conn() << " transferID=" << transferId << " serverID=" << serverFileId
                                     << " size=" << size << " offset=" << offset);
    // The null test has to come first because Refuse takes a reference. A refused client has had
    // its TransferFinished and is destroyed with the parameter.
    if (!client || Refuse(*client)) return false;
    // Needed because AddTransfer assigns by key: a second client under the same id would replace
    // and destroy the running one without its TransferFinished.
    if (m_Transfers.count(transferId)) {
        VLOG(1, "FSA transfer with transferID " << transferId << " already exists for conn=" << Conn());
        client->TransferFinished();
        return false;
    }
    // If Send then drops the message the caller still gets true; the entry stays until a tick, an
    // abort or Cleanup ends it.
    AddTransfer(transferId, std::move(client));
    Send(fsa_req_receive_file, {{"transferid", uint64_t(transferId)},
                                {"projectid", projectId},
                                {"serverid", serverFileId},
                                {"md5", md5},
                                {"key", fileKey},
                                {"timestamp", timestamp},
                                {"size", size},
                                {"chunkOffset", chunkOffset},
                                {"range", range},
                                {"offset", offset}});
    NotifyTransferStarted(transferId, projectId, serverFileId, md5, timestamp, size, offset);
    return true;
}

bool CDownloadHandler::StartPendingTransfer(uint32_t transferId, std::unique_ptr<CDownloadHandlerClient> client) {
    if (!client || Refuse(*client)) return false;
    if (m_Transfers.count(transferId)) {
        VLOG(1, "FSA transfer with transferID " << transferId << " already exists for conn=" << Conn());
        // The error carries the id that the running transfer also uses; that transfer's entry here
        // is left as it is.
        SendError(transferId, ERR_INVALID_REQUEST);
        client->TransferFinished();
        return false;
    }
    // Read before the move, which leaves client null. A sink already holding 40 bytes makes the
    // message ask for offset 40.
    const int64_t offset = client->Offset();
    AddTransfer(transferId, std::move(client));
    Send(fsa_start_send_file, {{"transferid", uint64_t(transferId)}, {"offset", offset}});
    return true;
}

void CDownloadHandler::AddTransfer(uint32_t transferId, std::unique_ptr<CDownloadHandlerClient> client) {
    // The first transfer starts the timer and a fresh period. Later ones join the running period:
    // one added 20 s into it sees its first tick after 10 s.
    if (m_Transfers.empty()) {
        m_Received = false;
        if (m_Timers) {
            m_Timers->Schedule(m_Timer, kTickSeconds, kTickSeconds);
            m_TimerRunning = true;
        }
    }
    m_Transfers[transferId] = std::move(client);
}

void CDownloadHandler::HandleChunk(const CMessage& message) {
    const SPayload chunk = ReadPayload(message, ESide::kClient);
    if (!chunk.valid) {
        VLOG(1, "FSA cache invalid chunk: conn=" << Conn());
        return;
    }
    VLOG(3, "FSA incoming chunk conn=" << Conn() << " transferID=" << chunk.transferId << " chunkID=" << chunk.chunkId
                                       << " chunkSize=" << chunk.dataSize);
    auto it = m_Transfers.find(chunk.transferId);
    // Returning before m_Received is set means that chunks for ended or unknown transfers do not
    // keep the connection's period alive.
    if (it == m_Transfers.end()) {
        VLOG(3, "FSA incoming chunk lost: conn=" << Conn() << " transferID=" << chunk.transferId
                                                 << " chunkID=" << chunk.chunkId << " chunkSize=" << chunk.dataSize);
        return;
    }
    // One flag serves the whole connection, so a chunk for one transfer carries the others past
    // the next tick too. It is set even when the write then fails.
    m_Received = true;
    const int result = it->second->WriteChunk(chunk.chunkId, chunk.data, uint32_t(chunk.dataSize));
    if (result == 2) {
        // The null reason marks success: the list's removal item then carries no error.
        RemoveTransfer(it, nullptr);
    } else if (result == 1) {
        SendError(chunk.transferId, ERR_WRITE_FAILED);
        RemoveTransfer(it, ERR_WRITE_FAILED);
    }
}

void CDownloadHandler::HandleError(const CMessage& message) {
    const std::string text = message.GetPayloadString();
    VLOG(3, "FSA download handle error: conn=" << Conn() << " msg=" << LoggableJsonText(text));
    const SPayload payload = ReadPayload(message, ESide::kClient);
    if (!payload.valid) {
        VLOG(1, "FSA invalid download error: conn=" << Conn() << " msg=" << LoggableJsonText(text));
        return;
    }
    const uint32_t transferId = uint32_t(payload.Uint64("transferid"));
    auto it = m_Transfers.find(transferId);
    if (it == m_Transfers.end()) {
        VLOG(3, "FSA ignore cache transfer error: conn=" << Conn() << " transferID=" << transferId);
        return;
    }
    std::string reason = payload.String("error");
    // The peer has no copy to give: the service has.
    if (reason == ERR_FILE_NOT_FOUND || reason == ERR_READ_FAILED) reason = ERR_CONTENT_NEEDED;
    // Must precede RemoveTransfer, whose TransferFinished would otherwise give the sink
    // ERR_CONTENT_NEEDED in place of this reason.
    it->second->AbortTransfer(reason);
    RemoveTransfer(it, reason.c_str());
}

void CDownloadHandler::SendRequestAbort(uint32_t transferId, bool soft) {
    VLOG(3, "Request abort download: conn=" << Conn() << " transferID=" << transferId << " soft=" << (soft ? 1 : 0));
    Send(fsa_req_abort_receive, {{"transferid", uint64_t(transferId)}, {"notify", soft}});
    // A soft abort leaves the entry in place, and chunks are still written until the peer's answer
    // reaches HandleError.
    if (soft) return;
    auto it = m_Transfers.find(transferId);
    if (it == m_Transfers.end()) return;
    it->second->AbortTransfer(ERR_TRANSFER_ABORTED);
    RemoveTransfer(it, ERR_TRANSFER_ABORTED);
}

void CDownloadHandler::SendError(uint32_t transferId, const std::string& text) {
    VLOG(3, "FSA send download error: conn=" << Conn() << " transferID=" << transferId << " error=" << text);
    Send(fsa_receive_error, {{"transferid", uint64_t(transferId)}, {"error", text}});
}

void CDownloadHandler::Send(EMessageType type, const std::map<std::string, TValue>& values) {
    std::string json;
    CMessage message(type);
    // A message with no connection, or whose values make no payload, is dropped without telling
    // the caller. The map sorts values by key, but WritePayload decides the order of the fields
    // sent.
    if (!m_Connection || !WritePayload(type, ESide::kClient, values, json) || !message.SetPayload(json)) return;
    m_Connection->Send(message);
}

void CDownloadHandler::RemoveTransfer(TTable::iterator it, const char* reason) {
    const uint32_t transferId = it->first;
    VLOG(3, "FSA remove download conn=" << Conn() << " transferID=" << transferId);
    NotifyTransferFinished(transferId, reason);
    // Taken out and erased first, so the table no longer holds the id while TransferFinished runs.
    // The client is destroyed on return, after the timer check.
    std::unique_ptr<CDownloadHandlerClient> client = std::move(it->second);
    m_Transfers.erase(it);
    client->TransferFinished();
    if (m_Transfers.empty()) StopTimer();
}

// The caller takes over the duty to call TransferFinished, and the list hears nothing. Detaching
// the last entry stops the timer; the next AddTransfer starts a new period.
std::unique_ptr<CDownloadHandlerClient> CDownloadHandler::DetachClient(TTable::iterator it) {
    std::unique_ptr<CDownloadHandlerClient> client = std::move(it->second);
    m_Transfers.erase(it);
    if (m_Transfers.empty()) StopTimer();
    return client;
}

void CDownloadHandler::StopTimer() {
    if (!m_TimerRunning) return;
    m_TimerRunning = false;
    // Also takes a tick already handed to the queue back out of it.
    if (m_Timers) m_Timers->Cancel(m_Timer);
}

void CDownloadHandler::OnTimerTick() {
    if (!m_Connection) return;
    int line = __LINE__;
    try {
        // Each tick uses the flag up: a chunk since the last tick buys one more period, and a tick
        // that finds none ends everything.
        if (!m_Received) {
            line = __LINE__;
            Cleanup(ERR_CONTENT_NEEDED);
            return;
        }
        m_Received = false;
        for (auto it = m_Transfers.begin(); it != m_Transfers.end();) {
            // Step on before handling the entry: RemoveTransfer erases current, and a map erase
            // leaves the other iterators valid.
            auto current = it++;
            line = __LINE__;
            if (current->second->TimerTick()) continue;
            const uint32_t transferId = current->first;
            SendError(transferId, ERR_TIMEOUT);
            current->second->AbortTransfer(ERR_CONTENT_NEEDED);
            RemoveTransfer(current, ERR_CONTENT_NEEDED);
        }
        if (m_Transfers.empty()) StopTimer();
    } catch (const std::exception& e) {
        VLOG(1, "CDownloadHandler::OnTimerTick exception: " << e.what() << " line: " << line);
    } catch (...) {
        VLOG(1, "CDownloadHandler::OnTimerTick exception: unknown, line: " << line << ": " << CaughtException());
    }
}

void CDownloadHandler::Cleanup(const std::string& reason) {
    VLOG(3, "FSA abort download transfers conn=" << Conn() << " error=" << reason);
    TTable transfers;
    // Swapped into a local, so whatever the clients do during their calls meets an empty table and
    // cannot disturb this loop. The clients are destroyed when the function returns.
    transfers.swap(m_Transfers);
    for (auto& [transferId, client] : transfers) {
        if (reason != ERR_DISCONNECTED) SendError(transferId, ERR_TIMEOUT);
        // Caught per client, so one that throws does not keep the rest from being ended.
        try {
            client->AbortTransfer(reason);
            client->TransferFinished();
        } catch (const std::exception& e) {
            VLOG(1, "CDownloadHandler::Cleanup (abort) exception: " << e.what() << " line: " << __LINE__);
        } catch (...) {
            VLOG(1, "CDownloadHandler::Cleanup(abort) exception: unknown, line: " << __LINE__ << ": " << CaughtException());
        }
    }
    StopTimer();
}

void CDownloadHandler::NotifyFSAMessage(const std::string& text) {
    if (m_Link) m_Link->NotifyFSAMessage(text);
}

void CDownloadHandler::NotifyTransferStarted(uint32_t transferId, const std::string& projectId,
                                             const std::string& serverFileId, const std::string& md5,
                                             int64_t timestamp, int64_t size, int64_t offset) {
    if (!m_Link) return;
    CListItem item;
    // NotifyTransferFinished passes the same 1 with the same id, so the added and removed items
    // match.
    item.Add("dir", int64_t(1));
    item.Add("transferid", int64_t(transferId));
    item.Add("rcid", m_Connection ? m_Connection->PeerId() : int64_t(0));
    item.Add("projectid", projectId);
    item.Add("serverid", serverFileId);
    item.Add("md5", md5);
    item.Add("timestamp", timestamp);
    item.Add("size", size);
    item.Add("offset", offset);
    m_Link->NotifyLanSyncListItemUpdate(LIST_TRANSFERS, LIST_ITEM_ADDED, item.Text());
}

void CDownloadHandler::NotifyTransferFinished(uint32_t transferId, const char* reason) {
    if (!m_Link) return;
    m_Link->NotifyLanSyncListItemUpdate(LIST_TRANSFERS, LIST_ITEM_REMOVED, TransferEndedItem(1, transferId, reason));
}

}  // namespace velko::fsa
