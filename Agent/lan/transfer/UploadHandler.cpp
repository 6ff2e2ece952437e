/*
 * Sends files to one peer in chunks, with each upload kept as a client in m_Transfers under its
 * transfer id. An upload starts at once or pending; a pending one holds its source open until the
 * peer names an offset. SendChunk moves an upload on by one read at a time, called at the start,
 * from QueueChunks, or when the source says that data has come. RemoveTransfer and Cleanup end
 * uploads, report them and give their sources back to the link. A source's notice may come while
 * the handler is going away, so it travels through a shared notifier and a task posted to the
 * connection.
 */
#include "Agent/lan/transfer/UploadHandler.h"

#include "Agent/lan/Payloads.h"
#include "Agent/lan/transfer/ListItems.h"
#include "common/base/Logger.h"
#include "common/data/Loggable.h"

namespace velko::fsa {

// --- The client over a streaming source -------------------------------------------------------

bool CStreamingSourceHandlerClient::InitStreamingSource(CLanSyncAPI* link, const SContentInfo& info, int64_t offset,
                                                        const std::string& md5, int64_t range, int64_t chunkOffset,
                                                        std::function<void(IStreamingSource*)> dataAvailable) {
    // One client opens one source: a second call is refused and leaves the first source in place.
    if (!link || m_Source) return false;
    StreamingRequest request;
    request.contentId = info.contentId;
    request.firstPath = info.firstPath;
    request.secondPath = info.secondPath;
    request.size = info.size;
    request.modificationTime = info.modificationTime;
    request.range = range;
    request.chunkOffset = chunkOffset;
    request.md5 = md5;
    request.dataAvailable = std::move(dataAvailable);
    m_Source = link->InitStreamingSource(request);
    if (!m_Source) return false;
    m_Link = link;
    // When the offset is refused the source is already held, so false does not mean that nothing
    // was opened. TransferFinished gives it back, which is why StartStreamingTransfer calls it
    // after a failure.
    return offset == 0 || m_Source->SetOffset(offset);
}

bool CStreamingSourceHandlerClient::SetOffset(int64_t offset) { return m_Source && m_Source->SetOffset(offset); }

CUploadHandlerClient::SChunk CStreamingSourceHandlerClient::ReadChunk(void* buffer, size_t capacity) {
    if (!m_Source) {
        m_LastStatus = IStreamingSource::kReadFailed;
        return {kChunkFailed, 0};
    }
    const IStreamingSource::SReadResult r = m_Source->Read(buffer, capacity);
    // Kept because ProcessStreamingNotification sends only for a client whose last read found no
    // data.
    m_LastStatus = r.status;
    switch (r.status) {
    case IStreamingSource::kReadData:
    case IStreamingSource::kReadNoData:
        return {kChunkGoOn, r.bytes};
    case IStreamingSource::kReadEnd:
        return {kChunkEnd, r.bytes};
    // A modified file looks like a read with nothing new. SendChunk tells the two apart by asking
    // IsModified() before it acts on the zero bytes.
    case IStreamingSource::kReadModified:
        return {kChunkGoOn, 0};
    default:
        return {kChunkFailed, r.bytes};
    }
}

void CStreamingSourceHandlerClient::TransferFinished() {
    // The member is cleared before the source is closed, so a second call, or one made from within
    // Close, finds nothing to do and the source is released once.
    IStreamingSource* source = m_Source;
    if (!source) return;
    m_Source = nullptr;
    source->Close();
    m_Link->ReleaseStreamingSource(source);
}

// --- The handler ------------------------------------------------------------------------------

CUploadHandler::CUploadHandler(CLanSyncAPI* link, IPeerConnection* connection)
    : m_Link(link), m_Connection(connection), m_Notifier(std::make_shared<SNotifier>()),
      m_Self(std::make_shared<CUploadHandler*>(this)) {
    // The notifier holds its own copy of the connection pointer, which Detach clears under the
    // notifier's mutex. m_Self is the other guard: posted tasks hold it weakly, so they do nothing
    // once the handler is destroyed.
    m_Notifier->connection = connection;
}

CUploadHandler::~CUploadHandler() { Detach(ERR_CONTENT_NEEDED); }

// Ends every upload without sending the peer anything, then cuts the callbacks off. A callback
// posts while holding the notifier's mutex, so once the pointer is cleared here no source can
// reach the old connection. Calling it again, as the destructor may, finds an empty table.
void CUploadHandler::Detach(const char* reason) {
    Cleanup(reason);
    {
        std::lock_guard lock(m_Notifier->mutex);
        m_Notifier->connection = nullptr;
    }
    m_Connection = nullptr;
}

int CUploadHandler::Conn() const { return m_Connection ? m_Connection->Descriptor() : -1; }

std::function<void(IStreamingSource*)> CUploadHandler::MakeCallback(uint32_t transferId,
                                                                    CStreamingSourceHandlerClient* client) {
    // Holds the notifier, not the handler: a download may call it while the handler goes.
    std::shared_ptr<SNotifier> notifier = m_Notifier;
    std::weak_ptr<CUploadHandler*> self = m_Self;
    // Called by the source, possibly on another thread, so it touches neither the table nor the
    // client and only posts a task. The raw client pointer goes along as an identity to compare,
    // not as proof that the client still exists.
    return [notifier, self, transferId, client](IStreamingSource*) {
        std::lock_guard lock(notifier->mutex);
        if (!notifier->connection) return;
        notifier->connection->Post([self, transferId, client] {
            if (std::shared_ptr<CUploadHandler*> handler = self.lock())
                (*handler)->ProcessStreamingNotification(transferId, client);
        });
    };
}

void CUploadHandler::OnStreamingNotification(uint32_t transferId, CStreamingSourceHandlerClient* client) {
    // Takes the same path as a notice from the source. The callback ignores its argument, so null
    // will do.
    MakeCallback(transferId, client)(nullptr);
}

void CUploadHandler::ProcessStreamingNotification(uint32_t transferId, CStreamingSourceHandlerClient* client) {
    auto it = m_Transfers.find(transferId);
    // The id alone is not enough, as another transfer may have taken it since the task was posted.
    // The pointer is compared with the table's client first and followed only when they match,
    // because the client it names may be gone.
    if (it == m_Transfers.end() || it->second.client.get() != client || client->IsPending()) return;
    // Only an upload that ran out of data is waiting for this notice. One whose last read gave
    // data is left to QueueChunks, so repeated notices do not send extra chunks.
    if (client->LastReadStatus() != IStreamingSource::kReadNoData) return;
    SendChunk(it);
}

// The source is opened and the pending entry stored before the request goes out, because the
// peer's answer is looked up in the table by transfer id.
void CUploadHandler::RequestStreamingUpload(const Request& request, const SContentInfo& info) {
    if (!AddPendingStreamingTransfer(request.transferId, info, 0, request.md5)) return;
    NotifyTransferStarted(request.transferId, request.projectId, request.serverFileId, request.md5, request.timestamp,
                          request.size, 0, true, true);
    if (SendRequest(request)) return;
    // The peer will never start it: holding the file open for it would only block the slot.
    auto it = m_Transfers.find(request.transferId);
    if (it != m_Transfers.end()) RemoveTransfer(it, ERR_DISCONNECTED);
}

bool CUploadHandler::AddPendingStreamingTransfer(uint32_t transferId, const SContentInfo& info, int64_t offset,
                                                 const std::string& md5) {
    auto client = std::make_unique<CStreamingSourceHandlerClient>();
    // The callback keeps the client's address, which stays the same when the unique_ptr moves into
    // the table.
    if (!client->InitStreamingSource(m_Link, info, offset, md5, -1, -1, MakeCallback(transferId, client.get())))
        return false;
    // Has to come before StartTransfer, which calls SendChunk at once; only the pending mark keeps
    // data from going out before the peer has named its offset.
    client->SetPending(true);
    StartTransfer(transferId, std::move(client));
    // Refused (an id in use, or the table full): nothing must be announced for it.
    return HasTransfer(transferId);
}

void CUploadHandler::StartStreamingTransfer(std::unique_ptr<CStreamingSourceHandlerClient> client, uint32_t transferId,
                                            const std::string& projectId, const std::string& serverFileId,
                                            const SContentInfo& info, int64_t offset, int64_t range,
                                            int64_t chunkOffset, const std::string& md5) {
    if (!client) return;
    if (!client->InitStreamingSource(m_Link, info, offset, md5, range, chunkOffset,
                                     MakeCallback(transferId, client.get()))) {
        // A failed start can still hold a source, namely when only the offset was refused, so the
        // client is finished before the peer is told.
        client->TransferFinished();
        SendError(transferId, ERR_READ_FAILED);
        return;
    }
    // Announced before the start, because a short file can be read, sent and removed within
    // StartTransfer; the list would otherwise see the removal before the addition.
    NotifyTransferStarted(transferId, projectId, serverFileId, md5, info.modificationTime, info.size, offset, false,
                          true);
    StartTransfer(transferId, std::move(client));
}

// Takes the client over in every case. Each refusal calls TransferFinished, so a source opened
// beforehand goes back to the link instead of staying open.
void CUploadHandler::StartTransfer(uint32_t transferId, std::unique_ptr<CUploadHandlerClient> client) {
    if (!client) return;
    if (!m_Connection) {
        // Detached: nothing could be sent and nothing would end it.
        client->TransferFinished();
        return;
    }
    if (m_Transfers.count(transferId)) {
        VLOG(1, "File upload conn=" << Conn() << " transferId=" << transferId << " already exists");
        SendError(transferId, ERR_INVALID_REQUEST);
        client->TransferFinished();
        return;
    }
    if (m_Transfers.size() >= kMaxTransfers) {
        SendError(transferId, ERR_TOO_MANY_TRANSFERS);
        client->TransferFinished();
        return;
    }
    SEntry& entry = m_Transfers[transferId];
    entry.client = std::move(client);
    entry.storage = std::make_unique<uint8_t[]>(kChunkBufferSize);
    // The message writes into the entry's own storage, so one buffer serves all chunks of the
    // upload and has to live as long as the message does.
    entry.chunk.Payload().SetExternalBuffer(entry.storage.get(), kChunkBufferSize);
    // A short file may be finished and erased in this call, so entry must not be used after it.
    SendChunk(m_Transfers.find(transferId));
}

// Reads once and sends what came, as one chunk plus an end mark when the content is complete. The
// entry may be erased on the way, so callers must not use the iterator afterwards.
void CUploadHandler::SendChunk(TTable::iterator it) {
    const uint32_t transferId = it->first;
    SEntry& entry = it->second;
    CUploadHandlerClient& client = *entry.client;
    if (client.IsPending()) return;
    CharBuffer& payload = entry.chunk.Payload();
    payload.Clear();
    payload.Append(transferId);
    payload.Append(uint32_t(0));  // the chunk id, taken only when the chunk goes out
    // The file is read straight into the message behind the eight header bytes, without a copy in
    // between. If no room can be reserved, the read gets a capacity of 0.
    uint8_t* room = payload.Reserve(kMaxChunkData);
    const CUploadHandlerClient::SChunk read = client.ReadChunk(room, room ? kMaxChunkData : 0);
    if (read.status == CUploadHandlerClient::kChunkFailed) {
        SendError(transferId, ERR_READ_FAILED);
        RemoveTransfer(it, ERR_READ_FAILED);
        return;
    }
    // Must stay ahead of the test for zero bytes below: a modified file also reads as "go on" with
    // 0 bytes and would otherwise wait in the table as if more data were to come.
    if (client.IsModified()) {
        SendError(transferId, ERR_FILE_MODIFIED);
        RemoveTransfer(it, ERR_FILE_MODIFIED);
        return;
    }
    // The upload stays in the table and has used no chunk id. The next notice or QueueChunks tries
    // it again.
    if (read.status == CUploadHandlerClient::kChunkGoOn && read.bytes == 0) return;  // nothing yet
    payload.Commit(std::min<size_t>(read.bytes, kMaxChunkData));
    // Ids stay consecutive on the wire even when a growing file had nothing new for a drain.
    const uint32_t chunkId = client.NextChunkId();
    uint8_t* header = payload.Data();
    // Writes the id over the placeholder in bytes 4 to 7, high byte first: 258 becomes 0 0 1 2.
    for (int i = 0; i < 4; ++i) header[4 + i] = uint8_t(chunkId >> (24 - 8 * i));
    // The same message object carries every chunk, so its id is set back to kNewId before each
    // send.
    entry.chunk.SetId(CMessage::kNewId);
    if (m_Connection) m_Connection->Send(entry.chunk);
    if (read.status != CUploadHandlerClient::kChunkEnd) return;
    // If the last read gave 10 bytes as chunk 7, an empty chunk 8 follows. If it gave none, the
    // chunk just sent was already empty and is itself the end mark.
    if (read.bytes > 0) {
        // The chunk without data marks the end of the content.
        payload.Clear();
        payload.Append(transferId);
        payload.Append(client.NextChunkId());
        entry.chunk.SetId(CMessage::kNewId);
        if (m_Connection) m_Connection->Send(entry.chunk);
    }
    // No reason means that the upload completed, and the list item then carries no error.
    RemoveTransfer(it, nullptr);
}

void CUploadHandler::QueueChunks() {
    for (auto it = m_Transfers.begin(); it != m_Transfers.end();) {
        // Steps on before the call, since SendChunk may erase the entry it is given.
        auto current = it++;
        SendChunk(current);
    }
}

void CUploadHandler::HandleStartPendingTransfer(const CMessage& message) {
    const std::string text = message.GetPayloadString();
    VLOG(3, "Handle start pending upload: conn=" << Conn() << ": " << LoggableJsonText(text));
    const SPayload payload = ReadPayload(message, ESide::kClient);
    if (!payload.valid) return;
    StartPendingTransfer(uint32_t(payload.Uint64("transferid")), payload.Uint64("offset"));
}

// The peer's go-ahead for a pending upload, with the position to read from: at offset 100 the
// first chunk begins with the file's byte 100. An id that is not in the table, perhaps of an
// upload already ended, is ignored without an answer.
void CUploadHandler::StartPendingTransfer(uint32_t transferId, uint64_t offset) {
    auto it = m_Transfers.find(transferId);
    if (it == m_Transfers.end()) {
        VLOG(3, "FSA starting of pending upload ignored: conn=" << Conn() << " transferID=" << transferId);
        return;
    }
    VLOG(4, "Start pending upload: conn=" << Conn() << " transferID=" << transferId << " offset=" << offset);
    CUploadHandlerClient& client = *it->second.client;
    // An offset beyond 63 bits cannot be a position in any file.
    if (offset != 0 && (offset > uint64_t(INT64_MAX) || !client.SetOffset(int64_t(offset)))) {
        VLOG(1, "Start pending upload failed: conn=" << Conn() << " transferID=" << transferId << " offset=" << offset);
        // The peer waits for data after its go-ahead, so it is told that none will come.
        AbortTransfer(transferId, true);
        return;
    }
    // The list learns of the start before any data is read, because SendChunk may finish the
    // upload and report its removal. The pending mark has to be cleared before that call too, or
    // it would return without sending.
    NotifyTransferStartPendig(transferId, offset);
    client.SetPending(false);
    SendChunk(it);
}

void CUploadHandler::HandleAbort(const CMessage& message) {
    VLOG(3, "Handle upload abort: conn=" << Conn() << ": " << LoggableJsonText(message.GetPayloadString()));
    const SPayload payload = ReadPayload(message, ESide::kClient);
    if (!payload.valid) return;
    // With "notify" the peer asks for an answer, the TRANSFER_ABORTED error. A download that was
    // cancelled softly lets its sink go only when that answer arrives.
    AbortTransfer(uint32_t(payload.Uint64("transferid")), payload.Bool("notify"));
}

void CUploadHandler::AbortTransfer(uint32_t transferId, bool notify) {
    auto it = m_Transfers.find(transferId);
    // An unknown id gets no answer, even when one was asked for.
    if (it == m_Transfers.end()) return;
    if (notify) SendError(transferId, ERR_TRANSFER_ABORTED);
    RemoveTransfer(it, ERR_TRANSFER_ABORTED);
}

void CUploadHandler::HandleError(const CMessage& message) {
    const std::string text = message.GetPayloadString();
    VLOG(3, "FSA upload handle error: " << LoggableJsonText(text));
    const SPayload payload = ReadPayload(message, ESide::kClient);
    if (!payload.valid) {
        VLOG(1, "FSA invalid upload error " << LoggableJsonText(text));
        return;
    }
    const uint32_t transferId = uint32_t(payload.Uint64("transferid"));
    auto it = m_Transfers.find(transferId);
    if (it == m_Transfers.end()) {
        VLOG(4, "FSA ignore upload error: conn=" << Conn() << " transferID=" << transferId);
        return;
    }
    const std::string error = payload.String("error");
    // The peer already knows of the failure, so the upload ends here and no error is sent back.
    RemoveTransfer(it, error.c_str());
}

// Ends one upload: the list is told, the entry is erased, and the client is finished last. The
// client is moved out first to outlive its entry, so anything that looks at the table during
// TransferFinished no longer finds the upload. The iterator, and references into the entry, are
// dead afterwards.
void CUploadHandler::RemoveTransfer(TTable::iterator it, const char* reason) {
    const uint32_t transferId = it->first;
    VLOG(4, "FSA remove upload transfer: conn=" << Conn() << " transferId=" << transferId);
    NotifyTransferFinished(transferId, reason);
    std::unique_ptr<CUploadHandlerClient> client = std::move(it->second.client);
    m_Transfers.erase(it);
    client->TransferFinished();
}

void CUploadHandler::Cleanup(const char* reason) {
    TTable transfers;
    // Emptied by a swap before the clients are finished, so the loop runs over a table that no
    // other method can change. The peer is sent nothing here.
    transfers.swap(m_Transfers);
    for (auto& [transferId, entry] : transfers) {
        if (!entry.client) continue;
        NotifyTransferFinished(transferId, reason);
        entry.client->TransferFinished();
    }
}

// True only when the connection took the message. False covers a payload that cannot be written, a
// missing connection and a Send that returned 0; RequestStreamingUpload then drops the pending
// entry.
bool CUploadHandler::SendRequest(const Request& request) {
    std::map<std::string, TValue> values = {
        {"transferid", uint64_t(request.transferId)},
        {"projectid", request.projectId},
        {"parentid", request.parentId},
        {"serverid", request.serverFileId},
        {"md5", request.md5},
        {"size", request.size},
        {"timestamp", request.timestamp},
        {"projectpath", request.projectPath},
        {"changedby", request.changedBy},
        {"changedbyid", request.changedById},
        {"key", request.fileKey},
    };
    std::string json;
    if (!WritePayload(fsa_req_send_file, ESide::kClient, values, json)) {
        VLOG(1, "FSA upload request cannot be written: conn=" << Conn() << " transferId=" << request.transferId);
        return false;
    }
    // The file key opens the content to any peer: it never reaches the log.
    VLOG(4, "FSA request upload file conn=" << Conn() << " " << LoggableJsonText(json));
    CMessage message(fsa_req_send_file);
    if (!message.SetPayload(json) || !m_Connection) return false;
    return m_Connection->Send(message) != 0;
}

void CUploadHandler::SendError(uint32_t transferId, const std::string& text) {
    VLOG(3, "Send upload error: conn=" << Conn() << " transferId=" << transferId << " error=" << text);
    Send(fsa_send_error, {{"transferid", uint64_t(transferId)}, {"error", text}});
}

// Gives no result: without a connection, or when the payload cannot be written, the message is
// dropped. Callers such as SendChunk go on to remove the transfer either way.
void CUploadHandler::Send(EMessageType type, const std::map<std::string, TValue>& values) {
    std::string json;
    CMessage message(type);
    if (!m_Connection || !WritePayload(type, ESide::kClient, values, json) || !message.SetPayload(json)) return;
    m_Connection->Send(message);
}

void CUploadHandler::NotifyFSAMessage(const std::string& text) {
    // The link alone would be enough to deliver the text; asking for the connection as well keeps
    // a detached handler quiet.
    if (m_Connection && m_Link) m_Link->NotifyFSAMessage(text);
}

void CUploadHandler::NotifyTransferStarted(uint32_t transferId, const std::string& projectId,
                                           const std::string& serverFileId, const std::string& md5, int64_t timestamp,
                                           int64_t size, int64_t offset, bool pending, bool streaming) {
    if (!m_Link) return;
    CListItem item;
    // The casts choose the overload of Add: a plain 0 or a uint32_t converts equally well to
    // int64_t and to bool, and the call would not compile.
    item.Add("dir", int64_t(0));
    item.Add("transferid", int64_t(transferId));
    item.Add("rcid", m_Connection ? m_Connection->PeerId() : int64_t(0));
    item.Add("projectid", projectId);
    item.Add("serverid", serverFileId);
    item.Add("md5", md5);
    item.Add("timestamp", timestamp);
    item.Add("size", size);
    item.Add("offset", offset);
    item.Add("pending", pending);
    item.Add("streaming", streaming);
    m_Link->NotifyLanSyncListItemUpdate(LIST_TRANSFERS, LIST_ITEM_ADDED, item.Text());
}

// Sends only the members that changed, with the direction and id that name the item.
// StartPendingTransfer has already refused offsets above INT64_MAX, so the cast below keeps the
// value.
void CUploadHandler::NotifyTransferStartPendig(uint32_t transferId, uint64_t offset) {
    if (!m_Link) return;
    CListItem item;
    item.Add("dir", int64_t(0));
    item.Add("transferid", int64_t(transferId));
    item.Add("offset", int64_t(offset));
    item.Add("pending", false);
    m_Link->NotifyLanSyncListItemUpdate(LIST_TRANSFERS, LIST_ITEM_CHANGED, item.Text());
}

void CUploadHandler::NotifyTransferFinished(uint32_t transferId, const char* reason) {
    if (!m_Link) return;
    // The leading 0 marks an upload. Upload 5 ending well gives {"dir":0,"transferid":5}, and a
    // failure adds the reason as "error".
    m_Link->NotifyLanSyncListItemUpdate(LIST_TRANSFERS, LIST_ITEM_REMOVED, TransferEndedItem(0, transferId, reason));
}

}  // namespace velko::fsa
