/*
 * Runs the client end of LAN file transfers, from registering the engine's certificate to tearing
 * down the last peer connection. A call such as Connect or BeginFileTransfer finds the peer's
 * record under m_Mutex and posts a task. That task drives the record's handler, inbox and upload
 * handler, whose events come back through SConnectionInfo into the On... methods. The record's
 * state decides what each step may do, and tasks test it again when they run because it can change
 * while they wait. Start comes first. Halt empties the records before HaltBase stops the queue,
 * since tearing a record down needs its context on that queue.
 */
#include "Agent/lan/transfer/ClientEngine.h"

#include <sys/stat.h>

#include "Agent/lan/Payloads.h"
#include "Agent/lan/transfer/ListItems.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"
#include "platform/clock/Clock.h"

namespace velko::fsa {

// --- The engine base --------------------------------------------------------------------------

CEngineBase::CEngineBase(int64_t ownId, CLanSyncAPI* link, CServerConnection* registry, const STlsCertificate* own,
                         int workers)
    : m_OwnId(ownId), m_Link(link), m_Registry(registry), m_Own(own), m_Workers(workers),
      // The timer and I/O services each hold a worker for as long as they run.
      m_Queue("zmr-lanclient", workers + 2),
      m_Signatures(*registry) {
    m_Runtime = {&m_Queue, &m_Io, &m_Timers, &m_Signatures};
}

CEngineBase::~CEngineBase() { HaltBase(); }

// False means a service did not start, and then nothing has been registered with the registry. If
// registering this engine has already led to a request, the call to SendCertSignature ends at the
// non-zero m_RegistrationId and sends no second one.
bool CEngineBase::Start() {
    if (!m_Io.Start() || !m_Timers.Start()) return false;
    m_Registry->RegisterClient(&m_Signatures);
    m_Registry->RegisterClient(this);
    if (m_Registry->IsConnected()) SendCertSignature();
    return true;
}

void CEngineBase::OnServerConnected() { SendCertSignature(); }

// Forgets a request whose reply may not come any more. If the id stayed at, say, 7,
// SendCertSignature would take the registration for still open and skip it at the next login.
void CEngineBase::OnServerDisconnected() {
    std::lock_guard lock(m_SignatureMutex);
    m_RegistrationId = 0;
}

void CEngineBase::SendCertSignature() {
    // The registry's lock comes before ours (it tells us of logins with it held): ask it first.
    if (!m_Registry || !m_Registry->IsConnected()) return;
    CLanSyncAPI* link = m_Registry->Link();
    if (!link || !m_Own) return;
    std::lock_guard lock(m_SignatureMutex);
    // One request at a time: a non-zero id means a reply is still awaited. A state of
    // kSignatureRegistered does not stop the request, so each new login registers the certificate
    // again.
    if (m_Halted || m_SignatureState.load() == kSignatureNone || m_RegistrationId != 0) return;
    CListItem body;
    body.Add("certSig", CSslConnection::GetCertificateInfo(*m_Own).fingerprint);
    m_RegistrationId =
        link->SendFsaRequest(kMsgSetCertSignature, body.Text(), [this](const CMessageWrapper& reply) { HandleCommitSignature(reply); });
}

// The state must be registered before OnCertSignatureCommitted runs. A Connect that still read the
// old state has its record in the map by the time m_Mutex is free, so the sweep finds it. A later
// Connect reads the new state and starts by itself. The signature mutex is released first because
// the client's override takes m_Mutex.
void CEngineBase::HandleCommitSignature(const CMessageWrapper&) {
    {
        std::lock_guard lock(m_SignatureMutex);
        if (m_Halted) return;
        m_SignatureState = kSignatureRegistered;
        m_RegistrationId = 0;
    }
    OnCertSignatureCommitted();
}

// Runs its body once: a second call, such as the destructor's after an explicit Halt, returns at
// m_Halted. The open request id is taken out under the mutex but used after it, because the
// registry's lock has to come before this mutex and must not be asked for while it is held.
void CEngineBase::HaltBase() {
    uint32_t open = 0;
    {
        std::lock_guard lock(m_SignatureMutex);
        if (m_Halted) return;
        m_Halted = true;
        open = m_RegistrationId;
        m_RegistrationId = 0;
    }
    if (m_Registry) {
        m_Signatures.Halt();
        m_Registry->UnregisterClient(this);
        m_Registry->UnregisterClient(&m_Signatures);
        // The registry's link stays: it belongs to whoever set it, and other engines use it.
        if (CLanSyncAPI* link = m_Registry->Link(); link && open != 0) link->ResetFsaResponseHandler(open);
    }
    // The I/O and timer services run on workers of the queue, so they stop before it does.
    m_Io.Stop();
    m_Timers.Stop();
    m_Queue.Stop();
}

// --- Connection records -----------------------------------------------------------------------

// What a record runs its peer with. Destroyed only inside a task of the record's context (or
// with the context held): never under the event that ended the connection, and never where the
// queue releases the record (under the queue's own lock).
struct SPeerParts {
    SPeerParts(CTaskQueue* queue, CTaskContext* context, CLanSyncAPI* link)
        : peer(&handler, queue, context), inbox(link), upload(link, &peer) {}
    // Destroyed in reverse: the upload handler, the inbox, then the connection.
    CConnectionHandler handler;
    // Members are built in the order declared: the peer takes the handler's address and the upload
    // handler takes the peer's, so this order must stay.
    CConnectionPeer peer;
    CFileInbox inbox;
    CUploadHandler upload;
};

// One peer's connection, and at the same time the task context its steps run in and the receiver
// of its handler's events. handler(), inbox() and upload() dereference parts without a check, so
// they may be used only in a task sent through Post, in an event, or with the context held and
// parts tested.
struct CClientEngine::SConnectionInfo : public CTaskContext, public CConnectionHandlerClient {
    SConnectionInfo(CClientEngine* e, int64_t id, std::string h, uint16_t p, CLanSyncAPI* link)
        : engine(e), peerId(id), host(std::move(h)), port(p),
          parts(std::make_unique<SPeerParts>(&e->Queue(), this, link)) {}

    void OnHandlerConnected(CConnectionHandler*) override { engine->OnConnected(this); }
    void OnHandlerInvalidSignature(CConnectionHandler*) override { engine->OnInvalidSignature(this); }
    void OnHandlerDispatch(CConnectionHandler*, CMessage& message) override { engine->OnDispatch(this, message); }
    void OnHandlerOutputQueueEmpty(CConnectionHandler*) override { engine->OnOutputQueueEmpty(this); }
    void OnHandlerDisconnected(CConnectionHandler*) override { engine->OnLost(this, "disconnected", 0); }
    void OnHandlerConnectionError(CConnectionHandler*, os::EStatusCode code) override {
        engine->OnLost(this, "connection error", int(code));
    }
    CConnectionHandler& handler() { return parts->handler; }
    CFileInbox& inbox() { return parts->inbox; }
    CUploadHandler& upload() { return parts->upload; }

    CClientEngine* const engine;
    const int64_t peerId;
    const std::string host;
    const uint16_t port;
    // Atomic because State, Connect and others read it from any thread under m_Mutex, while the
    // record's own tasks change it without that mutex.
    std::atomic<int> state{kConnecting};
    std::unique_ptr<SPeerParts> parts;  // null once the record was torn down
};

const char* CClientEngine::StateText(int state) {
    switch (state) {
    case kPostponed: return "postponed";
    case kConnecting: return "connecting";
    case kConnectionFailed: return "connection_failed";
    case kConnected: return "connected";
    case kHalting: return "halting";
    case kHalted: return "halted";
    default: return "---";
    }
}

CClientEngine::CClientEngine(int64_t ownId, std::string name, CLanSyncAPI* link, CServerConnection* registry,
                             const STlsCertificate* own, int workers)
    : CEngineBase(ownId, link, registry, own, workers), m_Name(std::move(name)) {}

// Halts here and not just in the base destructor, which runs after the record map and m_Mutex are
// already gone.
CClientEngine::~CClientEngine() { Halt(); }

// Gives an empty record for an unknown peer and, unlike the map's operator[], adds no entry for
// it.
CClientEngine::TRecord CClientEngine::Find(int64_t peerId) {
    auto it = m_Connections.find(peerId);
    return it == m_Connections.end() ? TRecord() : it->second;
}

// The task holds a reference to the record, which is why callers may capture the bare pointer.
// Testing parts inside the task is sound because they are reset only in this context or while it
// is held.
void CClientEngine::Post(const TRecord& record, std::function<void()> task) {
    TRecord keep = record;
    // A step that comes after the record was torn down has nothing left to act on.
    m_Queue.Submit([keep, task = std::move(task)] {
        if (keep->parts) task();
    }, record.Get());
}

int CClientEngine::State(int64_t peerId) {
    std::lock_guard lock(m_Mutex);
    TRecord record = Find(peerId);
    return record.Get() ? record->state.load() : -1;
}

size_t CClientEngine::RecordCount() {
    std::lock_guard lock(m_Mutex);
    return m_Connections.size();
}

// Sends either the extra key or the state, never both: a ping update carries "rcid" and "ping" but
// no "stat". Host, port and name are added only when a name is given, as for a newly added record.
// Without a link nothing is sent.
void CClientEngine::NotifyItem(int op, SConnectionInfo* record, const char* extraKey, int64_t extra,
                               const std::string* name) {
    if (!m_Link) return;
    CListItem item;
    item.Add("rcid", record->peerId);
    if (extraKey) {
        item.Add(extraKey, extra);
    } else {
        item.Add("stat", std::string(StateText(record->state.load())));
    }
    if (name) {
        item.Add("host", record->host);
        item.Add("port", int64_t(record->port));
        item.Add("name", *name);
    }
    m_Link->NotifyLanSyncListItemUpdate(LIST_CONNECTIONS, op, item.Text());
}

void CClientEngine::SetState(SConnectionInfo* record, int state) {
    record->state = state;
    NotifyItem(LIST_ITEM_CHANGED, record);
}

// The mutex is held from the lookup to the insertion, so two calls for the same new peer cannot
// each make a record.
void CClientEngine::Connect(int64_t peerId, const std::string& name, const std::string& host, uint16_t port) {
    std::lock_guard lock(m_Mutex);
    if (m_Halted) return;
    VLOG(4, "FSA CClientEngine::Connect fsaid: " << peerId);
    TRecord record = Find(peerId);
    if (!record.Get()) {
        CreateConnection(peerId, name, host, port);
        return;
    }
    // A peer named again (listed twice, or listed and named by a download) keeps the connection
    // it has or is making: starting over would reach the peer a second time, and a postponed one
    // would connect before the certificate is registered. Only a refused one is tried again.
    const int state = record->state.load();
    if (state != kConnectionFailed) {
        VLOG(4, "FSA client connection kept fsa=" << peerId << " state=" << StateText(state));
        return;
    }
    // Reconnect is posted and not called, since the caller's thread is not in the record's
    // context.
    SConnectionInfo* r = record.Get();
    Post(record, [this, r] { Reconnect(r); });
}

// Needs m_Mutex held by the caller. The task that initializes the handler and inbox is posted
// before StartConnection posts the connect, and the connect relies on it having run.
void CClientEngine::CreateConnection(int64_t peerId, const std::string& name, const std::string& host, uint16_t port) {
    TRecord record(new SConnectionInfo(this, peerId, host, port, m_Link));
    const bool registered = SignatureState() == kSignatureRegistered;
    record->state = registered ? kConnecting : kPostponed;
    m_Connections[peerId] = record;
    NotifyItem(LIST_ITEM_ADDED, record.Get(), nullptr, 0, &name);
    SConnectionInfo* r = record.Get();
    Post(record, [this, r] {
        r->handler().Initialize(&m_Runtime, r->peerId, r, m_Own, r);
        r->inbox().Initialize(&r->parts->peer, &m_Timers, r);
    });
    if (registered) {
        VLOG(4, "FSA client create connection fsa=" << peerId << " name=" << LogText(name) << " host=" << LogText(host)
                                                    << ":" << port);
        StartConnection(record, kConnectTimeout);
    } else {
        VLOG(4, "FSA client create postponed connection fsa=" << peerId << " name=" << LogText(name)
                                                              << " host=" << LogText(host) << ":" << port);
    }
}

void CClientEngine::StartConnection(const TRecord& record, double timeout) {
    SConnectionInfo* r = record.Get();
    // The state is tested when the task runs. If Disconnect was posted for a postponed record and
    // the registration then made it connecting, HaltConnection runs first and sets kHalting, and
    // this task must not connect.
    Post(record, [r, timeout] {
        if (r->state.load() == kConnecting) r->handler().StartConnect(r->host, r->port, timeout);
    });
}

// Runs after every registration, so at later logins it passes over records that were started
// before. The state is set before the start is posted, because that task does nothing unless it
// finds kConnecting.
void CClientEngine::OnCertSignatureCommitted() {
    std::lock_guard lock(m_Mutex);
    for (auto& [peerId, record] : m_Connections) {
        if (record->state.load() != kPostponed) continue;
        VLOG(4, "FSA client starting postponed connection fsa=" << peerId << " host=" << LogText(record->host) << ":"
                                                               << record->port);
        SetState(record.Get(), kConnecting);
        StartConnection(record, kConnectTimeout);
    }
}

void CClientEngine::OnServerConnected() {
    // This override replaces the base version, so it has to send the registration itself. It does
    // so before taking m_Mutex, which keeps the signature mutex from being taken inside it.
    SendCertSignature();
    std::lock_guard lock(m_Mutex);
    for (auto& [peerId, record] : m_Connections) {
        SConnectionInfo* r = record.Get();
        Post(record, [r] { r->inbox().NotifyServerDisconnected(); });
    }
}

// --- Handler events (in the record's context) -------------------------------------------------

void CClientEngine::OnConnected(SConnectionInfo* record) {
    // Sending our approval does not make the record connected. It stays kConnecting until the
    // peer's own approval reaches OnDispatch.
    if (record->state.load() != kConnecting) return;
    std::string json;
    WritePayload(fsa_connection_approved, ESide::kClient, {{"name", m_Name}, {"rcid", m_OwnId}}, json);
    CMessage message(fsa_connection_approved);
    message.SetPayload(json);
    record->handler().Send(message);
}

// The state changes before the shutdown, so messages that still arrive are ignored by OnDispatch.
// A loss reported afterwards deletes the record and does not reconnect it, since it is no longer
// connected.
void CClientEngine::OnInvalidSignature(SConnectionInfo* record) {
    if (record->state.load() != kConnecting) return;
    SetState(record, kConnectionFailed);
    record->handler().Shutdown();
}

void CClientEngine::OnDispatch(SConnectionInfo* record, CMessage& message) {
    const int state = record->state.load();
    // Connecting has to be let through, because the approval that ends this state is itself a
    // message.
    if (state != kConnecting && state != kConnected) {
        VLOG(4, "FSA client ignored message: fsa=" << record->peerId << " type=" << message.Type()
                                                   << " id=" << message.Id() << " plsize=" << message.Payload().Size());
        return;
    }
    VLOG(4, "FSA client dispatch message: fsa=" << record->peerId << " type=" << message.Type() << " id=" << message.Id()
                                                << " size=" << message.Payload().Size());
    switch (message.Type()) {
    case fsa_connection_approved: {
        const std::string payload = message.GetPayloadString();
        if (!payload.empty()) VLOG(4, "FSA client connection: " << LogText(payload));
        // Set before the list update, which reads the state for its "stat" text. From here on a
        // loss leads to a reconnect and an empty output queue to more upload chunks.
        record->state = kConnected;
        record->inbox().NotifyFsaConnected();
        NotifyItem(LIST_ITEM_CHANGED, record);
        break;
    }
    case fsa_pong: {
        // A negative time means there is no ping to measure from, so the pong is dropped.
        if (record->inbox().LastPingTime() < 0) break;
        const double rtt = platform::Clock().Now() - record->inbox().LastPingTime();
        // The difference is scaled by a million and cut to a whole number: 0.0025 is reported as
        // 2500.
        NotifyItem(LIST_ITEM_CHANGED, record, "ping", int64_t(rtt * 1e6));
        break;
    }
    case fsa_start_send_file: record->upload().HandleStartPendingTransfer(message); break;
    // Errors cross over: the peer's receive error concerns a file we send, so it goes to the
    // upload handler, and its send error concerns a file we receive, so it goes to the inbox.
    case fsa_receive_error: record->upload().HandleError(message); break;
    case fsa_send_error: record->inbox().HandleError(message); break;
    case fsa_push_chunk: record->inbox().HandleChunk(message); break;
    case fsa_response_file_check: {
        // Read and not passed on: nothing asks for the answer yet.
        const SPayload answer = ReadPayload(message, ESide::kClient);
        VLOG(4, "FSA client has-file answer: fsa=" << record->peerId << " hasfile=" << answer.String("hasfile"));
        break;
    }
    default:
        VLOG(1, "FSA client unhandled message: fsa=" << record->peerId << " type=" << message.Type()
                                                     << " id=" << message.Id() << " plsize=" << message.Payload().Size());
    }
}

// Uploads are fed from here: more chunks are queued once the earlier output has drained, and not
// before the peer's approval.
void CClientEngine::OnOutputQueueEmpty(SConnectionInfo* record) {
    if (record->state.load() == kConnected) record->upload().QueueChunks();
}

// Allows one retry per approved connection. The first loss finds kConnected and reconnects, which
// sets kConnecting; a loss before the next approval then deletes the record. A record in kHalting
// is deleted here too, which completes a Disconnect. A code of 0 is logged without an error text.
void CClientEngine::OnLost(SConnectionInfo* record, const char* what, int code) {
    VLOG(4, "FSA client " << what << " fsaid=" << record->peerId << (code ? " err=" : "")
                          << (code ? os::EnumString(code) : ""));
    if (record->state.load() == kConnected) {
        Reconnect(record);
    } else {
        DeleteConnection(record);
    }
}

// Runs in the record's context, for a dropped connection or for a refused one that Connect names
// again. The state is set at once and the restart left to a later task, so a further loss in
// between is already treated as a failed attempt.
void CClientEngine::Reconnect(SConnectionInfo* record) {
    const int state = record->state.load();
    if (state == kHalting || state == kHalted) return;
    record->state = kConnecting;
    if (state != kConnecting) NotifyItem(LIST_ITEM_CHANGED, record);
    // A later task, not inside the event of the connection that is being replaced.
    TRecord keep(record);
    Post(keep, [this, record] {
        // A Disconnect may have run since this task was posted and set kHalting; connecting now
        // would undo it.
        if (record->state.load() != kConnecting) return;
        // Uploads end with the old connection. The inbox is not halted and hears of the new
        // connection through NotifyFsaConnected once the peer approves it.
        record->upload().Cleanup(ERR_DISCONNECTED);
        // A halted handler starts afresh: status, queues and message counter.
        record->handler().Halt();
        record->handler().Initialize(&m_Runtime, record->peerId, record, m_Own, record);
        VLOG(4, "FSA client reconnect fsa=" << record->peerId << " host=" << LogText(record->host) << ":"
                                           << record->port);
        record->handler().StartConnect(record->host, record->port, kReconnectTimeout);
    });
}

void CClientEngine::Disconnect(int64_t peerId) {
    std::lock_guard lock(m_Mutex);
    TRecord record = Find(peerId);
    if (!record.Get()) return;
    SConnectionInfo* r = record.Get();
    Post(record, [this, r] { HaltConnection(r); });
}

// A postponed record has started no connection whose end could remove it, so it is deleted
// directly. A connecting or connected one is only shut down, and OnLost deletes it when the end is
// reported. Other states are left alone.
void CClientEngine::HaltConnection(SConnectionInfo* record) {
    const int state = record->state.load();
    if (state == kPostponed) {
        DeleteConnection(record);
    } else if (state == kConnecting || state == kConnected) {
        SetState(record, kHalting);
        record->handler().Shutdown();
    }
}

// Needs the record's context. kHalted is set first so that an event raised by the halts below ends
// in DeleteConnection's early return and does not tear down twice. The inbox and upload handler
// are finished before the handler, because they work through its connection. The parts stay
// allocated for the caller to drop.
void CClientEngine::TearDown(SConnectionInfo* record) {
    record->state = kHalted;
    record->inbox().Halt();
    record->upload().Detach(ERR_CONTENT_NEEDED);
    record->handler().Halt();
    NotifyItem(LIST_ITEM_REMOVED, record);
}

void CClientEngine::DeleteConnection(SConnectionInfo* record) {
    if (record->state.load() == kHalted) return;
    VLOG(4, "FSA client delete connection fsa=" << record->peerId << " conn=" << record->handler().Descriptor());
    TearDown(record);
    TRecord keep;
    {
        std::lock_guard lock(m_Mutex);
        auto it = m_Connections.find(record->peerId);
        // Halt may have swapped the map out in the meantime. Then nothing is found here, keep
        // stays empty, and Halt drops the parts once it gets hold of the context.
        if (it != m_Connections.end() && it->second.Get() == record) {
            keep = it->second;
            m_Connections.erase(it);
        }
    }
    if (!keep.Get()) return;
    // Its parts go in a later task of its own context, never under the event that removed it.
    // Until then Halt can find it, should the queue stop before that task runs.
    {
        std::lock_guard lock(m_Mutex);
        m_Retired.push_back(keep);
    }
    Post(keep, [this, record] {
        // The parts are destroyed before m_Mutex is taken, so their destructors do not run under
        // it. Erasing the entry from m_Retired does not free the record, because the running task
        // still holds a reference.
        record->parts.reset();
        std::lock_guard lock(m_Mutex);
        for (auto it = m_Retired.begin(); it != m_Retired.end(); ++it) {
            if (it->Get() != record) continue;
            m_Retired.erase(it);
            break;
        }
    });
}

void CClientEngine::Ping(int64_t peerId) {
    std::lock_guard lock(m_Mutex);
    TRecord record = Find(peerId);
    if (!record.Get() || record->state.load() != kConnected) return;
    SConnectionInfo* r = record.Get();
    Post(record, [r, peerId] { r->inbox().Ping(peerId); });
}

void CClientEngine::RequestHasFileCheck(int64_t peerId, const std::string& serverId, const std::string& md5,
                                        const std::string& fileKey) {
    std::lock_guard lock(m_Mutex);
    TRecord record = Find(peerId);
    if (!record.Get() || record->state.load() != kConnected) return;
    SConnectionInfo* r = record.Get();
    Post(record, [r, serverId, md5, fileKey] { r->inbox().HasFileCheck(serverId, md5, fileKey); });
}

// A connecting record is accepted as well, so the inbox can be given a request before the peer's
// approval. A postponed one is refused like an unknown peer, whose state counts as -1 here.
bool CClientEngine::BeginFileTransfer(SLanFileRequest request) {
    std::lock_guard lock(m_Mutex);
    TRecord record = Find(request.fsaId);
    const int state = record.Get() ? record->state.load() : -1;
    if (m_Halted || (state != kConnecting && state != kConnected)) {
        if (IFileTransferHandler* sink = request.TakeSink()) sink->Abort(ERR_DISCONNECTED);
        return false;
    }
    // A task that never runs drops the request, which lets its sink go with "CONTENT_NEEDED".
    auto shared = std::make_shared<SLanFileRequest>(std::move(request));
    SConnectionInfo* r = record.Get();
    Post(record, [r, shared] { r->inbox().BeginFileTransfer(std::move(*shared)); });
    return true;
}

// The id is not tied to a peer here, so every record's inbox is asked to abort it.
void CClientEngine::AbortTransferByServerTransferId(uint32_t serverTransferId) {
    std::lock_guard lock(m_Mutex);
    for (auto& [peerId, record] : m_Connections) {
        SConnectionInfo* r = record.Get();
        Post(record, [r, serverTransferId] { r->inbox().AbortTransferByServerTransferId(serverTransferId); });
    }
}

// Offers the file to every record, whatever its state. Each gets its own transfer id: with the
// counter at 4 and two records, the requests carry 5 and 6. The tasks capture request and info by
// value, as the caller's references may be gone when they run.
void CClientEngine::BeginCacheUpload(const SContentInfo& info, const std::string& projectId,
                                     const std::string& parentId, const std::string& serverId, const std::string& md5,
                                     const std::string& fileKey, const std::string& projectPath,
                                     const std::string& changedBy, int64_t changedById) {
    std::lock_guard lock(m_Mutex);
    for (auto& [peerId, record] : m_Connections) {
        CUploadHandler::Request request;
        request.transferId = ++m_UploadCounter;
        request.projectId = projectId;
        request.parentId = parentId;
        request.serverFileId = serverId;
        request.md5 = md5;
        request.fileKey = fileKey;
        request.size = info.size;
        request.timestamp = info.modificationTime;
        request.projectPath = projectPath;
        request.changedBy = changedBy;
        request.changedById = changedById;
        SConnectionInfo* r = record.Get();
        Post(record, [r, request, info] { r->upload().RequestStreamingUpload(request, info); });
    }
}

void CClientEngine::BeginCacheUpload(const std::string& path, const std::string& projectId,
                                     const std::string& parentId, const std::string& serverId, const std::string& md5,
                                     const std::string& fileKey, const std::string& projectPath,
                                     const std::string& changedBy, int64_t changedById) {
    struct stat st {};
    // The file is examined before the other overload takes m_Mutex, so a slow disk does not hold
    // up the engine. If this fails, nothing is queued and the log line is the only sign.
    if (stat(path.c_str(), &st) != 0) {
        VLOG(1, "Begin cache upload failed: path=" << LogText(path));
        return;
    }
    SContentInfo info;
    info.secondPath = path;
    info.size = int64_t(st.st_size);
    info.modificationTime = int64_t(st.st_mtime);
    BeginCacheUpload(info, projectId, parentId, serverId, md5, fileKey, projectPath, changedBy, changedById);
}

// The records are moved out under m_Mutex and handled without it. Holding a context waits for the
// task running in it, and that task may need m_Mutex, as DeleteConnection does, so keeping the
// mutex here could deadlock. A second call finds both containers empty.
void CClientEngine::Halt() {
    std::map<int64_t, TRecord> records;
    std::vector<TRecord> retired;
    {
        std::lock_guard lock(m_Mutex);
        records.swap(m_Connections);
        retired.swap(m_Retired);
    }
    for (TRecord& record : retired) {
        // These records were torn down when they were removed and only their parts are left.
        // Should the task from DeleteConnection still run later, Post finds the parts gone and
        // skips it.
        CTaskContextAcquire hold(m_Queue, record.Get());
        record->parts.reset();
    }
    retired.clear();
    for (auto& [peerId, record] : records) {
        // The record's own context may be deleting it after a failed connect right now (closing
        // its descriptor, dropping its parts): it is looked at only while held.
        CTaskContextAcquire hold(m_Queue, record.Get());
        if (!record->parts) continue;
        VLOG(4, "FSA client halt connection fsa=" << peerId << " conn=" << record->handler().Descriptor());
        // kHalted with parts still present means DeleteConnection has done the teardown but its
        // last task has not run, so only the parts remain to be dropped.
        if (record->state.load() != kHalted) TearDown(record.Get());
        record->parts.reset();
    }
    // Queued tasks may still hold references to these records, but with the parts gone, releasing
    // the last one closes no connection. The queue can then be stopped.
    records.clear();
    HaltBase();
}

}  // namespace velko::fsa
