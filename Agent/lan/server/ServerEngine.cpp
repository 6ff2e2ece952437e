/*
 * Serves files and cache pushes to LAN peers over accepted TLS connections. An accepted descriptor
 * is first admitted or refused by m_Peers, then gets a record that runs as a task context of its
 * own; the finished handshake leads to a second check by certificate, and the peer's hello to a
 * third by its stated id. Later messages go to the record's upload, download and request queue.
 * The mutex guards m_Records, m_Retired and m_Peers, while a record's parts belong to its context,
 * so work on another record is posted to it. Records end through RemoveConnection or Halt, both of
 * which use TearDown.
 */
#include "Agent/lan/server/ServerEngine.h"

#include <unistd.h>

#include "Agent/lan/Payloads.h"
#include "Agent/lan/transfer/ConnectionPeer.h"
#include "Agent/lan/transfer/ListItems.h"
#include "common/base/Logger.h"
#include "common/data/Loggable.h"
#include "common/text/LogText.h"
#include "platform/clock/Clock.h"

namespace velko::fsa {

namespace {

// What a record runs its peer with; destroyed only in the record's context (or with it held).
struct SServerParts {
    // The members point at each other: peer takes the handler's address, upload takes the peer's
    // and target takes the upload's. Members are initialised in the order they are declared, so
    // reordering them would change both what exists when each is built and what is still alive
    // when each is destroyed.
    SServerParts(CTaskQueue* queue, CTaskContext* context, CLanSyncAPI* link)
        : peer(&handler, queue, context), download(link), upload(link, &peer), target(&upload) {}
    // Destroyed in reverse: the queue first, the connection last.
    CConnectionHandler handler;
    CConnectionPeer peer;
    CDownloadHandler download;  // pushes into the LAN cache
    CUploadHandler upload;
    CUploadHandlerTarget target;
    CUploadQueue queue;
};

// Blocks the calling thread by waiting on a condition that nobody signals. It is the default for
// m_Sleep, which Halt passes to its wait for the connections to close.
void PauseFor(double seconds) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // The clock's deadlines are monotonic time: a condition on the default (real-time) clock
    // takes one for a moment long past, and every pause would end at once.
    pthread_cond_t cond;
    platform::InitMonotonicCondition(&cond);
    pthread_mutex_lock(&mutex);
    // The deadline is absolute, so an early wake-up does not lengthen the pause: with the clock at
    // 100.0 and a pause of 0.5, a wake-up at 100.2 waits again for the same 100.5. The loop ends
    // at the first non-zero result.
    const double deadline = platform::Clock().Now() + seconds;
    while (platform::Clock().TimedWait(&cond, &mutex, deadline) == 0) {
    }
    pthread_mutex_unlock(&mutex);
    pthread_cond_destroy(&cond);
}

}  // namespace

// One accepted connection: the task context its work runs in, and the client of its own handler,
// whose events it forwards to the engine with itself as the argument. The record is counted by
// reference and may outlive its parts, because queued tasks can still hold it after the parts are
// gone.
struct CServerEngine::SConnectionInfo : public CTaskContext, public CConnectionHandlerClient {
    SConnectionInfo(CServerEngine* e, std::string a, uint16_t p, CLanSyncAPI* link)
        : engine(e), address(std::move(a)), port(p),
          parts(std::make_unique<SServerParts>(&e->Queue(), this, link)),
          watch([this](CTimerTask*) { engine->OnWatch(this); }, this) {}

    void OnHandlerConnected(CConnectionHandler*) override { engine->OnConnected(this); }
    void OnHandlerInvalidSignature(CConnectionHandler*) override { engine->OnInvalidSignature(this); }
    void OnHandlerDispatch(CConnectionHandler*, CMessage& message) override { engine->OnDispatch(this, message); }
    void OnHandlerOutputQueueEmpty(CConnectionHandler*) override { engine->OnOutputQueueEmpty(this); }
    void OnHandlerDisconnected(CConnectionHandler*) override { engine->OnLost(this, "disconnected", 0); }
    void OnHandlerConnectionError(CConnectionHandler*, os::EStatusCode code) override {
        engine->OnLost(this, "connection error", int(code));
    }
    CConnectionHandler& handler() { return parts->handler; }

    CServerEngine* const engine;
    const std::string address;
    // The peer's port, by which m_Peers and the list notifications identify the connection.
    const uint16_t port;
    int fd = -1;
    // Moves forward only: from connecting to connected or straight to halted, and never back from
    // halted. The event handlers test it to ignore what arrives too early or too late.
    std::atomic<int> status{CServerPeers::kConnecting};
    std::unique_ptr<SServerParts> parts;  // null once let go of
    bool named = false;                   // the peer said who it is; in the record's context
    // The handshake and idle limits; runs in the record's context, cancelled by its tear-down.
    CTimerTask watch;
};

CServerEngine::CServerEngine(int64_t ownId, CLanSyncAPI* link, CServerConnection* registry, const STlsCertificate* own,
                             ILanContentSource* content, ILanCacheView* cache, IFileKeyVerifier* keys, int workers,
                             std::function<void(int, const std::string&)> reportError)
    : CEngineBase(ownId, link, registry, own, workers), m_Content(content), m_Cache(cache), m_Keys(keys),
      m_ReportError(std::move(reportError)), m_Sleep(PauseFor) {}

CServerEngine::~CServerEngine() { Halt(); }

// The new listener must be running before the old one is shut, so a bad certificate or a port that
// cannot be bound returns false and leaves the earlier listener serving. The engine itself is
// started by the first call only.
bool CServerEngine::Listen(const std::string& address, uint16_t port) {
    if (m_Halted || !m_Own) return false;
    if (!m_Started) {
        if (!Start()) return false;
        m_Started = true;
    }
    CSmartPtr<CTlsContext*> context = CTlsContext::Create(*m_Own);
    if (!context.Get()) return false;
    CSmartPtr<CTlsListener*> listener(new CTlsListener);
    if (!listener->Start(address, port, &m_Queue, &m_Io, context, this)) return false;
    CSmartPtr<CTlsListener*> before = m_Listener;
    m_Listener = listener;
    if (before.Get()) {
        before->Shutdown();
        {
            // Holding the old listener's context for a moment lets a task of it that is still
            // under way finish.
            CTaskContextAcquire hold(m_Queue, before.Get());
        }
        // Kept until Halt has stopped the queue, so that no worker drops the last reference to it.
        m_Replaced.push_back(before);
    }
    return true;
}

uint16_t CServerEngine::Port() { return m_Listener.Get() ? m_Listener->Port() : 0; }

size_t CServerEngine::RecordCount() {
    std::lock_guard lock(m_Mutex);
    return m_Records.size();
}

// Runs the task in the record's context. The parts are tested when the task runs, not when it is
// posted: a task that was waiting while the parts were dropped does nothing. The captured
// reference also keeps raw record pointers inside the task valid.
void CServerEngine::Post(const TRecord& record, std::function<void()> task) {
    TRecord keep = record;
    m_Queue.Submit([keep, task = std::move(task)] {
        if (keep->parts) task();
    }, record.Get());
}

// The fields depend on the change, with the port in all of them as the key. A new connection sends
// port, stat, rcid 0 and ip; a status change sends port and stat; a named peer sends port, rcid
// and name; a removal sends the port alone. Without a link nothing is sent.
void CServerEngine::Notify(int op, SConnectionInfo* record, bool added, const std::string* name) {
    if (!m_Link) return;
    CListItem item;
    item.Add("port", int64_t(record->port));
    if (name) {
        item.Add("rcid", record->handler().PeerId());
        item.Add("name", *name);
    } else if (op != LIST_ITEM_REMOVED) {
        item.Add("stat", std::string(CServerPeers::StatusText(record->status.load())));
    }
    if (added) {
        item.Add("rcid", int64_t(0));
        item.Add("ip", record->address);
    }
    // Straight to the link, as the client engine does: a notification left as a task would be
    // dropped when Halt stops the queue, and the lists would keep records that are gone.
    m_Link->NotifyLanSyncListItemUpdate(LIST_CONNECTIONS, op, item.Text());
}

// The caller holds m_Mutex. The returned references keep the records alive after the lock is
// released; a port without a record adds nothing.
std::vector<CServerEngine::TRecord> CServerEngine::RecordsOf(const std::vector<uint16_t>& ports) {
    std::vector<TRecord> out;
    for (uint16_t port : ports)
        for (const TRecord& record : m_Records)
            if (record->port == port) out.push_back(record);
    return out;
}

// Only posts the removals: each record must be torn down in its own context, so the connections
// may still be open when this returns.
void CServerEngine::Evict(const std::vector<TRecord>& records, const char* reason) {
    for (const TRecord& other : records) {
        SConnectionInfo* o = other.Get();
        VLOG(3, "FSA server closes a connection to make room (" << reason << "): ip=" << LogText(o->address)
                                                                 << " port=" << o->port);
        Post(other, [this, o] { RemoveConnection(o); });
    }
}

// Runs inside the listener's accept task and owns the descriptor from the first line, so a refusal
// has to close it. Admission takes the place in m_Peers before the record exists; from then on
// only RemoveConnection gives it back.
void CServerEngine::OnListenerConnectionRequest(int fd, const std::string& address, uint16_t port,
                                                CTlsContext* context) {
    std::vector<TRecord> evicted;
    {
        std::lock_guard lock(m_Mutex);
        const CServerPeers::SAdmission admission =
            m_Halted ? CServerPeers::SAdmission{} : m_Peers.Admit(port, address, platform::Clock().Now());
        if (!admission.admitted) {
            VLOG(1, "FSA server refused connection: conn=" << fd << " ip=" << LogText(address) << " port=" << port
                                                           << " open=" << m_Peers.Count());
            ::close(fd);
            return;
        }
        // Looked up under the same lock as the admission, so that the ports still mean the
        // connections that m_Peers chose.
        evicted = RecordsOf(admission.evicted);
    }
    Evict(evicted, "a newcomer");
    VLOG(3, "Start connection conn=" << fd << " ip=" << LogText(address) << " port=" << port);
    TRecord record(new SConnectionInfo(this, address, port, m_Link));
    record->fd = fd;
    SConnectionInfo* r = record.Get();
    // All the parts are wired up before the record is listed or any task of it is posted, since
    // events can reach it from then on.
    r->handler().Initialize(&m_Runtime, 0, r, m_Own, r);
    r->parts->queue.Initialize(&r->parts->target, m_Content, m_Cache, m_Keys, &r->parts->peer);
    r->parts->download.Initialize(&r->parts->peer, &m_Timers, r);
    // Announced before the handshake can start, so the addition reaches the link ahead of this
    // record's later changes and its removal.
    Notify(LIST_ITEM_ADDED, r, true);
    {
        std::lock_guard lock(m_Mutex);
        // Listed before the accept is posted: RemoveConnection finds the record here when the
        // handshake fails at once.
        m_Records.push_back(record);
    }
    m_Timers.Schedule(r->watch, CServerPeers::kHandshakeLimit, 0);
    // The accept runs later in the record's context, when the listener may already have dropped
    // its own reference to the TLS context.
    CSmartPtr<CTlsContext*> keepContext(context);
    Post(record, [r, keepContext] { r->handler().StartAccept(r->fd, keepContext.Get()); });
}

void CServerEngine::OnListenerError(os::EStatusCode code) {
    VLOG(1, "FSA server listener error: " << os::EnumString(int(code)));
    CListItem item;
    item.Add("error", int64_t(code));
    if (m_ReportError) m_ReportError(kLanSyncListenerError, item.Text());
}

// The handshake is done and the certificate is known, so the connection is now counted against its
// fingerprint. Approve may refuse it or name older connections that have to go. Anything but a
// connecting record is ignored, so the approval is sent once.
void CServerEngine::OnConnected(SConnectionInfo* record) {
    if (record->status.load() != CServerPeers::kConnecting) return;
    const std::string signature = record->handler().Tls().PeerCertInfo().fingerprint;
    std::vector<TRecord> evicted;
    bool admitted;
    {
        std::lock_guard lock(m_Mutex);
        const CServerPeers::SAdmission admission = m_Peers.Approve(record->port, signature, platform::Clock().Now());
        admitted = admission.admitted;
        evicted = RecordsOf(admission.evicted);
    }
    if (!admitted) {
        VLOG(1, "FSA server refused a connection, its certificate holds " << CServerPeers::kPerPeer << " already: conn="
                                                                          << record->handler().Descriptor()
                                                                          << " ip=" << LogText(record->address));
        RemoveConnection(record);
        return;
    }
    Evict(evicted, "the same certificate");
    VLOG(4, "FSA server connection accepted: conn=" << record->handler().Descriptor());
    // Set before the notification, which reads the status for its text, and before the approval
    // goes out, since messages are dropped until the record is connected.
    record->status = CServerPeers::kConnected;
    Notify(LIST_ITEM_CHANGED, record);
    CMessage message(fsa_connection_approved);
    // The approval's payload tells the peer whether this side has its cache on; it is empty when
    // there is no cache or the cache is off.
    message.SetPayload(m_Cache && m_Cache->GetFSACacheEnabled() ? "CacheOn" : "");
    record->handler().Send(message);
}

void CServerEngine::OnInvalidSignature(SConnectionInfo* record) {
    // Once connected, the record is left alone by this event; a halted one is already on its way
    // out.
    if (record->status.load() == CServerPeers::kConnecting) RemoveConnection(record);
}

// Runs in the record's context. A handler called from the switch may remove the connection, but
// the parts are dropped in a later task, so the record can still be used after the switch.
void CServerEngine::OnDispatch(SConnectionInfo* record, CMessage& message) {
    const int conn = record->handler().Descriptor();
    if (record->status.load() != CServerPeers::kConnected) {
        VLOG(4, "FSA server ignore message: conn=" << conn << " type=" << message.Type() << " id=" << message.Id()
                                                   << " plsize=" << message.Payload().Size());
        return;
    }
    VLOG(4, "FSA server dispatch message: fsa=" << record->handler().PeerId() << " conn=" << conn << " type="
                                                << message.Type() << " id=" << message.Id()
                                                << " size=" << message.Payload().Size());
    switch (message.Type()) {
    case fsa_connection_approved: HandleApproved(record, message); break;
    case fsa_ping: {
        CMessage pong(fsa_pong);
        pong.SetPayload(message.GetPayloadString());
        record->handler().Send(pong);
        break;
    }
    case fsa_req_receive_file: record->parts->queue.ProcessRequestMessage(message); break;
    case fsa_receive_error: record->parts->upload.HandleError(message); break;
    case fsa_req_abort_receive: record->parts->upload.HandleAbort(message); break;
    case fsa_req_has_file_check: HandleHasFileCheck(record, message); break;
    case fsa_req_send_file: HandleRequestCacheFile(record, message); break;
    case fsa_send_error: record->parts->download.HandleError(message); break;
    case fsa_push_chunk: record->parts->download.HandleChunk(message); break;
    case fsa_update_cache_filekey: HandleUpdateCacheFilekey(record, message); break;
    default:
        VLOG(1, "FSA server unhandled message: conn=" << conn << " type=" << message.Type() << " id=" << message.Id()
                                                      << " pldsize=" << message.Payload().Size());
    }
    // What the peer asks for keeps its connection; the hello and pings do not.
    const int type = message.Type();
    // The status is read again because the message may have ended the connection, whose entry in
    // m_Peers is then gone.
    if (type != fsa_connection_approved && type != fsa_ping && record->status.load() == CServerPeers::kConnected)
        Used(record, true);
}

// Needs the record's context and its parts still in place. Requests that wait count as well as
// running transfers, so a peer whose request is queued does not look idle.
bool CServerEngine::Busy(SConnectionInfo* record) {
    const SServerParts& parts = *record->parts;
    return parts.upload.TransferCount() > 0 || parts.download.TransferCount() > 0 || parts.queue.ActiveCount() > 0 ||
           parts.queue.WaitingCount() > 0;
}

// Busy reads the record's parts, which belong to its context, so it is asked before the lock that
// guards m_Peers.
void CServerEngine::Used(SConnectionInfo* record, bool request) {
    const bool busy = Busy(record);
    std::lock_guard lock(m_Mutex);
    m_Peers.Use(record->port, busy, request, platform::Clock().Now());
}

// The timer is not moved when a peer is used; it fires, asks how much time is left and arms itself
// again. With the clock at 500 and 12 seconds left it fires next at 512; if the limit has moved on
// by then, it waits once more. Only when nothing is left is the connection closed.
void CServerEngine::OnWatch(SConnectionInfo* record) {
    if (record->status.load() == CServerPeers::kHalted || !record->parts) return;
    // The service's check has a limit of its own; the handshake's limit resumes at the approval.
    if (record->handler().Status() == CConnectionHandler::kVerifying) {
        m_Timers.Schedule(record->watch, CServerPeers::kHandshakeLimit, 0);
        return;
    }
    const bool busy = Busy(record);
    const double now = platform::Clock().Now();
    double left;
    {
        std::lock_guard lock(m_Mutex);
        // Passes on the current busy state without counting as a request, so the check itself does
        // not pass for activity by the peer.
        m_Peers.Use(record->port, busy, false, now);
        left = m_Peers.TimeLeft(record->port, now);
    }
    if (left > 0) {
        m_Timers.ScheduleAt(record->watch, now + left, 0);
        return;
    }
    VLOG(3, (record->named ? "FSA server closed an idle connection: conn="
                           : "FSA server closed a connection whose handshake did not end in time: conn=")
                << record->handler().Descriptor() << " ip=" << LogText(record->address) << " port=" << record->port);
    RemoveConnection(record);
}

// Handles the peer's hello. The stated id is checked against the certificate's fingerprint; a
// missing id is taken as 0 and a missing name as a placeholder. When the id is accepted, the older
// connections it replaces are closed.
void CServerEngine::HandleApproved(SConnectionInfo* record, const CMessage& message) {
    const SPayload payload = ReadPayload(message, ESide::kClient);
    const int64_t peerId = payload.Has("rcid") ? payload.Int64("rcid") : 0;
    const std::string name = payload.Has("name") ? payload.String("name") : std::string("<n/a>");
    const std::string signature = record->handler().Tls().PeerCertInfo().fingerprint;
    const int conn = record->handler().Descriptor();
    std::vector<TRecord> replaced;
    CServerPeers::SNaming naming;
    {
        std::lock_guard lock(m_Mutex);
        naming = m_Peers.Name(record->port, peerId, signature, platform::Clock().Now());
        // The records are collected under the lock but removed only after the id is accepted, and
        // this record is left out so that it cannot close itself.
        for (uint16_t port : naming.replaced)
            for (const TRecord& other : m_Records)
                if (other->port == port && other.Get() != record) replaced.push_back(other);
    }
    if (!naming.accepted) {
        // Another agent stating this id: it must not take the id, nor cut off its owner.
        VLOG(1, "FSA server closed a connection claiming a peer id with another certificate: conn="
                    << conn << " fsaId=" << peerId << " ip=" << LogText(record->address));
        RemoveConnection(record);
        return;
    }
    // Set before the notification, which reads the id back from the handler.
    record->handler().SetPeerId(peerId);
    record->named = true;
    VLOG(3, "FSA connection established: conn=" << conn << " fsaId=" << peerId << " name=" << LogText(name));
    Notify(LIST_ITEM_CHANGED, record, false, &name);
    for (const TRecord& other : replaced) {
        SConnectionInfo* o = other.Get();
        Post(other, [this, o] { RemoveConnection(o); });
    }
}

void CServerEngine::HandleHasFileCheck(SConnectionInfo* record, const CMessage& message) {
    CMessage answer(fsa_response_file_check);
    answer.SetPayload(AnswerHasFileCheck(m_Content, message));
    record->handler().Send(answer);
}

// Returns false when the payload is not valid. The refusal is sent only if a transfer id is
// present, because the answer has to name the transfer it refuses.
bool ReadPushRequest(const CMessage& message, CDownloadHandler& download, DownloadRequest& request) {
    const SPayload p = ReadPayload(message, ESide::kClient);
    if (!p.valid) {
        if (p.Has("transferid")) download.SendError(uint32_t(p.Uint64("transferid")), ERR_INVALID_REQUEST);
        return false;
    }
    request.transferId = uint32_t(p.Uint64("transferid"));
    request.md5 = p.String("md5");
    request.fileKey = p.String("key");
    request.projectId = p.String("projectid");
    request.parentId = p.String("parentid");
    request.serverId = p.String("serverid");
    request.size = p.Int64("size");
    request.timestamp = p.Int64("timestamp");
    request.projectPath = p.String("projectpath");
    request.changedBy = p.String("changedby");
    request.changedById = p.Int64("changedbyid");
    return true;
}

void CServerEngine::HandleRequestCacheFile(SConnectionInfo* record, const CMessage& message) {
    CDownloadHandler& download = record->parts->download;
    DownloadRequest request;
    if (!ReadPushRequest(message, download, request)) return;
    if (!m_Cache) {
        // Without a cache the peer still gets an answer, so it need not wait for a transfer that
        // will not start.
        download.SendError(request.transferId, ERR_NOT_NEEDED);
        return;
    }
    m_Cache->StartTransfer(download, request);
}

// The request is reset first: the fields that a key update does not carry, such as the transfer
// id, keep their defaults. An invalid payload gets no answer, unlike a push.
bool ReadKeyUpdate(const CMessage& message, DownloadRequest& request) {
    const SPayload p = ReadPayload(message, ESide::kClient);
    if (!p.valid) return false;
    request = DownloadRequest{};
    request.md5 = p.String("md5");
    request.fileKey = p.String("key");
    request.projectId = p.String("projectid");
    request.serverId = p.String("serverid");
    request.size = p.Int64("size");
    request.projectPath = p.String("projectpath");
    return true;
}

void CServerEngine::HandleUpdateCacheFilekey(SConnectionInfo* record, const CMessage& message) {
    VLOG(3, "Handle update cache filekey: " << LoggableJsonText(message.GetPayloadString()));
    DownloadRequest request;
    if (!ReadKeyUpdate(message, request)) return;
    if (m_Cache) m_Cache->UpdateFilekey(record->parts->download, request);
}

bool CServerEngine::DownloadInProgress(int64_t size, const std::string& md5) {
    // Normalised in a copy, as the argument is const. A hash that cannot be normalised gives false
    // and the cache is not asked.
    std::string normal = md5;
    return m_Cache && NormalizePeerMd5(normal) && m_Cache->IsReceiving(size, normal);
}

// Drives the uploads: more chunks are queued each time the connection has sent what it had, so the
// pace follows the peer.
void CServerEngine::OnOutputQueueEmpty(SConnectionInfo* record) {
    if (record->status.load() == CServerPeers::kConnected) record->parts->upload.QueueChunks();
}

// Shared by a plain disconnect and an error; a code of 0 leaves the error out of the log line.
void CServerEngine::OnLost(SConnectionInfo* record, const char* what, int code) {
    VLOG(3, "FSA server " << what << ": conn=" << record->handler().Descriptor() << (code ? " error=" : "")
                          << (code ? os::EnumString(code) : ""));
    RemoveConnection(record);
}

// Call it once per record, in the record's context or with that context held. The status goes
// first, so an event raised by the steps below finds the record halted and does nothing. The
// request queue is halted before the uploads it feeds, and the handler last, because the other
// parts reach the peer through it.
void CServerEngine::TearDown(SConnectionInfo* record) {
    record->status = CServerPeers::kHalted;
    m_Timers.Cancel(record->watch);
    record->parts->queue.Halt();
    record->parts->upload.Detach(ERR_CONTENT_NEEDED);
    record->parts->download.Halt();
    record->handler().Halt();
    Notify(LIST_ITEM_REMOVED, record);
}

// May be asked for more than once, as when an eviction is posted while the peer disconnects: the
// second call finds the status halted and returns. Must run in the record's context.
void CServerEngine::RemoveConnection(SConnectionInfo* record) {
    const int conn = record->handler().Descriptor();
    if (record->status.load() == CServerPeers::kHalted) {
        VLOG(4, "FSA connection not removed, status is 'halted', conn=" << conn);
        return;
    }
    TearDown(record);
    // Stays null when Halt has already swapped the list out; Halt then drops the parts itself, and
    // no task is submitted here.
    TRecord keep;
    {
        std::lock_guard lock(m_Mutex);
        for (auto it = m_Records.begin(); it != m_Records.end(); ++it) {
            if (it->Get() != record) continue;
            keep = *it;
            m_Records.erase(it);
            break;
        }
        // Given back under the same lock as the list entry, so that RecordCount and the admissions
        // agree.
        m_Peers.Remove(record->port);
    }
    VLOG(4, "FSA connection removed conn=" << conn);
    // The parts go in a later task of this context, never under the event that ended them. Until
    // then the record is held as retired, so that a Halt that stops the queue first lets go of
    // them while the engine's timers still exist (the queue's cancelled tasks go only later).
    if (!keep.Get()) return;
    {
        std::lock_guard lock(m_Mutex);
        m_Retired.push_back(keep);
    }
    // Submitted directly and not through Post, because this is the task that drops the parts. The
    // captured reference keeps the record alive while it runs; if Halt has taken the retired list
    // meanwhile, the search finds nothing.
    m_Queue.Submit([this, record, keep] {
        record->parts.reset();
        std::lock_guard lock(m_Mutex);
        for (auto it = m_Retired.begin(); it != m_Retired.end(); ++it) {
            if (it->Get() != record) continue;
            m_Retired.erase(it);
            break;
        }
    }, keep.Get());
}

// Stops in phases: no new connections, a shutdown asked of each peer, a wait with a limit, then a
// tear-down by force of what is left. The base is halted last, since the parts use its queue and
// timers.
void CServerEngine::Halt() {
    // Held until the queue has stopped: a worker dropping the last reference would destroy the
    // listener, and take its lock, under the queue's own lock, the reverse of an accept's order.
    CSmartPtr<CTlsListener*> listener = m_Listener;
    if (listener.Get()) {
        listener->Shutdown();
        {
            CTaskContextAcquire hold(m_Queue, listener.Get());
        }
        m_Listener = CSmartPtr<CTlsListener*>();
    }
    {
        // Only posts under the lock; the shutdowns run in the records' contexts, where
        // RemoveConnection takes this same lock to unlist each one.
        std::lock_guard lock(m_Mutex);
        for (const TRecord& record : m_Records) {
            SConnectionInfo* r = record.Get();
            Post(record, [r] { r->handler().Shutdown(); });
        }
    }
    WaitForConnectionsToClose([this] { return RecordCount(); },
                              [](int n) { VLOG(4, "FSA server closing connections, count: " << n); }, m_Sleep);
    VLOG(4, "FSA server connections finished...");
    std::vector<TRecord> left, retired;
    {
        std::lock_guard lock(m_Mutex);
        // Swapped out so that the contexts below are taken without m_Mutex. A task in a record's
        // context may be waiting for that lock, and holding it while waiting for the context would
        // block both.
        left.swap(m_Records);
        retired.swap(m_Retired);
    }
    for (TRecord& record : retired) {
        // Holding the context keeps the record's own tasks from using the parts while they are
        // destroyed here.
        CTaskContextAcquire hold(m_Queue, record.Get());
        record->parts.reset();
    }
    retired.clear();
    for (TRecord& record : left) {
        CTaskContextAcquire hold(m_Queue, record.Get());
        // Already dropped by the record's own task, so nothing is left to do for it.
        if (!record->parts) continue;
        // A peer that did not answer the shutdown in time still leaves the lists.
        if (record->status.load() != CServerPeers::kHalted) TearDown(record.Get());
        record->parts.reset();
    }
    HaltBase();
    // The queue has stopped, so this thread can drop the references to the listener and to the
    // replaced ones.
    listener = CSmartPtr<CTlsListener*>();
    m_Replaced.clear();
}

}  // namespace velko::fsa
