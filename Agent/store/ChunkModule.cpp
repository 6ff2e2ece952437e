/*
 * Sends files to the service in chunks and reports their start, progress and end as agent events.
 * StartRequest sends the opening message and puts the upload into m_Providers, a list sorted by
 * priority; SendNextChunk then reads, hashes, optionally compresses and sends one chunk at a time,
 * driven by SendLoop when the output runs empty or the watchdog timer fires. An upload that was
 * accepted leaves through RemoveProvider, which posts the end event and calls its finished
 * function. m_Mutex guards the list, the session pointer and the byte counters, and it is held
 * while progress and finished functions run.
 */
#include "Agent/store/ChunkModule.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <sstream>

#include "Agent/shell/services/Session.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/store/ChunkMessage.h"
#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/contract/AgentEvents.h"
#include "common/data/InternalDump.h"
#include "common/data/Xml.h"
#include "common/notify/Notifications.h"
#include "common/os/Paths.h"
#include "common/system/HardwareId.h"
#include "common/text/Strings.h"

namespace velko {

namespace events = contract::events;

namespace {

// The agent's notification manager: events with a coalescing key go through its queue that
// replaces a waiting event of the same name and key value.
class CAgentEventSink : public IChunkEventSink {
public:
    void Post(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values,
              const char* coalesceKey) override {
        NotificationDictionary dict;
        for (const auto& [key, value] : values) dict.SetString(key, value);
        if (coalesceKey) {
            std::optional<std::string> agent;
            // An empty agent ID is passed on as no ID at all.
            if (!AgentID().empty()) agent = AgentID();
            QueueAgentEventCoalesce(agent, name, std::string(coalesceKey), dict);
        } else {
            NotificationManager().NotifyAgentEvent(name, values);
        }
    }
};

CAgentEventSink s_AgentEvents;

std::string Decimal(unsigned long long value) { return std::to_string(value); }

}  // namespace

// --- Life cycle ---------------------------------------------------------------------------------

CChunkModule::CChunkModule() : CProtocolModule("Chunk Module"), m_Timer(this, &CChunkModule::SendTimeout) {}

// Halt returns at once when m_Initialized is false, so an explicit Halt before destruction does no
// harm.
CChunkModule::~CChunkModule() { Halt(); }

// Binds the module to the run loop of the calling thread: posted calls and the watchdog timer are
// registered there. The service instance is published last, when the rest is set up.
bool CChunkModule::Initialize(CConfiguration* configuration, ISession* session) {
    {
        CMutexLock lock(m_Mutex);
        m_Configuration = configuration;
        m_Protocol = session;
    }
    if (session) session->AddClient(this);
    CRunLoop loop = CRunLoop::Current();
    m_Calls.Initialize(loop);
    // Parked until a chunk is prepared; it repeats so that moving it stays possible after it fired.
    m_Timer.RegisterAsTimer(loop, CTimer::kNever, kSendTimeout);
    NotificationManager().AddClient(this);
    {
        CMutexLock lock(m_Mutex);
        m_Sending = false;
        m_StoreTotalBytes = m_StoreStoredBytes = 0;
        m_StoreTotalFiles = m_StoreStoredFiles = 0;
    }
    m_Authenticated = false;
    // Differs from the 30 seconds AddProvider compares with, so the first upload starts the faster
    // polling.
    m_PollingInterval = 0;
    m_Initialized = true;
    CAgentService<CChunkService>::s_Instance = this;
    return true;
}

void CChunkModule::Halt() {
    if (!m_Initialized) return;
    m_Initialized = false;
    // Cleared only when it still points here; another module may have registered itself since.
    if (CAgentService<CChunkService>::s_Instance == this) CAgentService<CChunkService>::s_Instance = nullptr;
    NotificationManager().RemoveClient(this);
    ISession* session = nullptr;
    {
        // In one piece with the cleanup: a start on another thread either added its upload
        // before (the cleanup ends it) or finds no session after (and is refused).
        CMutexLock lock(m_Mutex);
        session = m_Protocol;
        m_Protocol = nullptr;
        m_Configuration = nullptr;
        // Runs after m_Protocol is cleared, so a finished function that tries to start a new
        // upload is refused and cannot refill the list being emptied.
        CleanupProviders();
        m_ChunkMessages.clear();
    }
    // Done from the saved pointer once m_Mutex is released, so this call into the session does not
    // run under the module's lock.
    if (session) session->RemoveClient(this);
    m_Calls.Halt();
    m_Timer.Unregister();
}

void CChunkModule::SProvider::InternalDump(CInternalDump& dump) const {
    dump.IncreaseIndent();
    dump.Dump("filename", filename);
    dump.Dump("priority", priority);
    dump.Dump("sync", sync);
    dump.Dump("fileSize", fileSize);
    dump.Dump("fileId", fileId);
    dump.Dump("fileTime", static_cast<long long>(fileTime));
    dump.Dump("md5", md5);
    dump.Dump("chunkId", chunkId);
    dump.Dump("sentBytes", sentBytes);
    dump.Dump("nextLog", nextLog);
    dump.Dump("lastChunkSize", lastChunkSize);
    dump.Dump("compression", compression);
    dump.Dump("tryCompress", tryCompress);
    dump.Dump("computeMd5", computeMd5);
    dump.Dump("hold", hold);
    dump.Dump("type", type);
    dump.Dump("writeStatus", writeStatus);
    dump.DecreaseIndent();
}

// Holds the mutex throughout, so the dump shows one consistent state of the list.
void CChunkModule::InternalDump(CInternalDump& dump) {
    CMutexLock lock(m_Mutex);
    dump.Dump("m_Providers", m_Providers);
    InternalDumpStatus(dump);
}

size_t CChunkModule::ProviderCount() {
    CMutexLock lock(m_Mutex);
    return m_Providers.size();
}

unsigned long long CChunkModule::StoreStoredBytes() {
    CMutexLock lock(m_Mutex);
    return m_StoreStoredBytes;
}

unsigned long CChunkModule::StoreStoredFiles() {
    CMutexLock lock(m_Mutex);
    return m_StoreStoredFiles;
}

// --- Starting, continuing, ending ----------------------------------------------------------------

unsigned CChunkModule::StartRequest(unsigned fileId, const CChunkRequest& request) {
    // The file system is asked before the mutex is taken, so a slow disk does not hold up other
    // uploads. An empty name or a failed stat gives time 0.
    struct stat st {};
    const time_t fileTime = !request.filename.empty() && stat(request.filename.c_str(), &st) == 0 ? st.st_mtime : 0;
    // The rest under the module's mutex, which Halt takes to let the session go: the session
    // stays for the start, and an upload added here is one the cleanup sees.
    CMutexLock lock(m_Mutex);
    // ID 0 asks for a fresh one from the session; any other value is used as given.
    if (m_Protocol && fileId == 0) fileId = m_Protocol->NextUploadId();

    SProvider provider;
    provider.filename = request.filename;
    provider.sync = request.sync;
    provider.fileId = fileId;
    provider.md5 = request.md5;
    provider.content = request.content;
    provider.fileSize = request.content ? request.content->Size() : 0;
    provider.type = request.type;
    provider.md5State = request.md5State;
    provider.trial = request.firstChunkTrial;
    provider.progress = request.progress;
    provider.finished = request.finished;
    provider.computeMd5 = request.md5.empty();
    // A state handed in by the caller already covers earlier bytes or none, and hashing goes on
    // from it. With a ready MD5 in the request, nothing is hashed here.
    if (provider.computeMd5 && !provider.md5State) provider.md5State = new CResumableMd5(std::string());
    provider.tryCompress = provider.fileSize != 0;
    provider.fileTime = fileTime;

    bool sent = false;
    if (!m_Protocol) {
        VLOG(3, "No session: upload of " << request.filename << " refused");
    } else if (request.message && request.content && provider.fileSize != CContentProvider::kUnknownSize) {
        CMessageProvider& caller = *request.message;
        // This changes the caller's own message, and the copy made below takes over the changed
        // flags.
        caller.SetFlags(uint16_t(caller.Flags() | kMessageChunkedOpen));
        provider.priority = uint32_t(caller.Priority());
        // A held upload is listed but sends no chunk until RequestContinue clears the flag.
        provider.hold = (caller.Flags() & kMessageHeld) != 0;
        // The prefix goes in front of the caller's body, which stays as the caller built it.
        CSmartPtr<CMessageProvider*> message(new CMessageProvider(caller.Type(), caller.Id(), caller.Flags()));
        CSmartPtr<CBufferContentProvider*> prefix(new CBufferContentProvider);
        uint8_t bytes[12];
        // The prefix is the size in 8 bytes and the file ID in 4, both big-endian. A size of
        // 0x0102 gives six zero bytes, then 01 (shift 8) and 02 (shift 0).
        for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(provider.fileSize >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) bytes[8 + i] = uint8_t(fileId >> (24 - 8 * i));
        prefix->Buffer().Put(bytes, sizeof bytes);
        message->AddProvider(CSmartPtr<CContentProvider*>(prefix.Get()));
        message->AddProvider(CSmartPtr<CContentProvider*>(&caller.Container()));
        sent = m_Protocol->SendPayload(CSmartPtr<CPayloadProvider*>(message.Get()));
    }
    if (!sent) {
        VLOG(3, "Cannot start upload of " << request.filename << " file ID " << fileId);
        // A refused start still posts an end event, though no start event came before it, and
        // calls the finished function. Callers therefore learn of the failure twice: there and
        // through the returned 0.
        NotifyFileStoreFinished(FAILED, provider, 0);
        if (provider.finished) provider.finished(fileId, FAILED, provider.fileSize, 0);
        return 0;
    }

    VLOG(3, "Starting upload chunk " << provider.filename << " file ID " << fileId << " offset " << request.startOffset
                                     << " size " << request.startOffset + provider.fileSize << " type " << provider.type
                                     << " md5 " << (provider.md5.empty() ? std::string("<compute>") : provider.md5)
                                     << " hold " << (provider.hold ? 1 : 0) << " priority=" << provider.priority);
    // Posted before AddProvider, which may send the first chunk at once, so the start event
    // precedes progress and end. The size counts from the beginning of the file: offset 1000 with
    // 500 bytes of content reports 1500.
    PostEvent(provider.sync ? events::kSyncUpFileStart : events::kStoreFileStart,
              {{events::kFilename, request.filenameResolved ? provider.filename : GetAbsolutePath(provider.filename)},
               {events::kFileId, Decimal(fileId)},
               {events::kStartOffset, Decimal(request.startOffset)},
               {events::kSize, Decimal(request.startOffset + provider.fileSize)},
               {events::kType, provider.type},
               {events::kDelta, request.delta ? "1" : "0"}});
    // A small upload can be sent and finished inside this call, so the finished function may run
    // before the caller has the returned ID.
    AddProvider(std::move(provider));
    return fileId;
}

// Keeps the list in ascending priority number and puts a newcomer in front of its equals. With 1,
// 3, 3 waiting, a new 3 becomes the second entry and waits for a pass; with only 3, 3 it becomes
// the head and sends its first chunk right away.
void CChunkModule::AddProvider(SProvider&& provider) {
    auto position = m_Providers.begin();
    while (position != m_Providers.end() && position->priority < provider.priority) ++position;
    position = m_Providers.insert(position, std::move(provider));
    if (position == m_Providers.begin()) SendNextChunk(position);
    if (m_PollingInterval != 30.0) StartPolling(30.0, 1.0);
}

// Ends the hold and sends one chunk immediately; later ones come from SendLoop. An unknown ID,
// such as that of an upload already over, is ignored.
void CChunkModule::RequestContinue(unsigned fileId) {
    CMutexLock lock(m_Mutex);
    auto position = Find(fileId);
    if (position == m_Providers.end()) return;
    VLOG(3, "Request continue upload file ID " << fileId);
    position->hold = false;
    SendNextChunk(position);
}

// The service is told through an error end message only when a reason is given. With a null reason
// the upload just ends locally as ABORTED.
void CChunkModule::AbortRequest(unsigned fileId, const char* reason) {
    CMutexLock lock(m_Mutex);
    auto position = Find(fileId);
    if (position == m_Providers.end()) return;
    if (reason) SendErrorChunkEnd(*position, reason);
    RemoveProvider(position, ABORTED);
}

// Ends the first upload in list order that has this name, and no other. Unlike AbortRequest it
// always sends an error end, with FILE_CHANGED when no reason is given.
void CChunkModule::AbortRequestByFilename(const std::string& filename, const char* reason) {
    CMutexLock lock(m_Mutex);
    for (auto position = m_Providers.begin(); position != m_Providers.end(); ++position) {
        if (position->filename != filename) continue;
        SendErrorChunkEnd(*position, reason ? reason : FILE_CHANGED);
        RemoveProvider(position, ABORTED);
        return;
    }
}

// Drops the upload without an end message to the service. The finished function receives REMOVED,
// even where the sync event reports success.
void CChunkModule::RemoveRequest(unsigned fileId) {
    CMutexLock lock(m_Mutex);
    auto position = Find(fileId);
    if (position != m_Providers.end()) RemoveProvider(position, REMOVED);
}

CChunkModule::TProviders::iterator CChunkModule::Find(unsigned fileId) {
    for (auto position = m_Providers.begin(); position != m_Providers.end(); ++position)
        if (position->fileId == fileId) return position;
    return m_Providers.end();
}

CChunkModule::TProviders::iterator CChunkModule::RemoveProvider(TProviders::iterator position, EResult result) {
    // Out of the list before anyone hears of the end: a finished function that calls back into
    // the module must not find the upload again.
    const auto next = std::next(position);
    // The entry moves to a local list and so stays valid through the callbacks, but it is
    // destroyed on return. Callers must not use a reference to it afterwards. The splice leaves
    // next valid, as it stays in m_Providers.
    TProviders gone;
    gone.splice(gone.begin(), m_Providers, position);
    // Detects nested removals: if the count is 5 here and the finished function ends another
    // upload, it becomes 6 and next is no longer trusted.
    const uint64_t mark = ++m_Removals;
    SProvider& provider = gone.front();
    NotifyFileStoreFinished(result, provider, provider.sentBytes);
    if (provider.finished) provider.finished(provider.fileId, result, provider.fileSize, provider.sentBytes);
    // With nothing left to send, polling slows down. During cleanup the interval is left alone.
    if (m_Providers.empty() && !m_CleaningUp) StartPolling(600.0, 5.0);
    // A finished function that ended other uploads may have taken the next one with them: the
    // caller's walk then ends here and the next pass starts again from the head.
    return m_Removals == mark ? next : m_Providers.end();
}

void CChunkModule::CleanupProviders() {
    m_CleaningUp = true;
    // Starts from the front each time instead of walking the list, because a finished function may
    // remove further uploads. No end messages are sent for these uploads.
    while (!m_Providers.empty()) {
        VLOG(4, "Cleanup chunk file ID " << m_Providers.front().fileId);
        RemoveProvider(m_Providers.begin(), ABORTED);
    }
    m_CleaningUp = false;
}

// --- Chunks ------------------------------------------------------------------------------------

uint32_t CChunkModule::ChunkSize() const {
    // Without a configuration, or with a setting of zero or less, the default size applies.
    const int32_t setting = m_Configuration ? m_Configuration->file_chunk_size : -1;
    return setting > 0 ? uint32_t(setting) : kDefaultChunkSize;
}

// A count above 1 means someone besides the module, normally the output queue, still holds the
// message. Only messages kept in m_ChunkMessages are counted.
size_t CChunkModule::ChunksInFlight() const {
    size_t n = 0;
    for (const auto& message : m_ChunkMessages)
        if (message->RefCount() > 1) ++n;
    return n;
}

// Reuses a message whose only reference is the module's own, so its buffers can be overwritten.
// The pool stops growing at kQueuedChunks + 1; a message made beyond that goes out unpooled and is
// freed with its last reference.
CSmartPtr<CChunkMessage*> CChunkModule::FreeChunkMessage() {
    for (const auto& message : m_ChunkMessages)
        if (message->RefCount() == 1) return message;
    CSmartPtr<CChunkMessage*> message(new CChunkMessage);
    if (m_ChunkMessages.size() < kQueuedChunks + 1) m_ChunkMessages.push_back(message);
    return message;
}

// Moves the timeout to kSendTimeout from now. The timer is touched only on its own loop's thread;
// from elsewhere the move is posted there, and m_WatchdogPosted keeps a burst of chunks from
// posting more than one call at a time. Callers hold m_Mutex.
void CChunkModule::ArmWatchdog() {
    if (!m_Initialized) return;
    CRunLoop loop = m_Calls.GetLoop();
    if (loop && loop->BelongsToCurrentThread()) {
        m_Timer.SetNextFire(kSendTimeout);
    } else if (!m_WatchdogPosted) {
        m_WatchdogPosted = true;
        m_Calls.Call([this] {
            CMutexLock lock(m_Mutex);
            m_WatchdogPosted = false;
            m_Timer.SetNextFire(kSendTimeout);
        });
    }
}

// Sends at most one chunk and returns its plain byte count. It returns 0 when the upload is held,
// has nothing to read yet, or ends here without a chunk. On return position refers to the next
// upload to serve, or to the end of the list, so a caller's loop must not advance it again.
uint32_t CChunkModule::SendNextChunk(TProviders::iterator& position) {
    SProvider& provider = *position;
    if (provider.hold) {
        ++position;
        return 0;
    }
    ArmWatchdog();
    const uint32_t chunkSize = ChunkSize();
    // Content that is complete on entry skips this block and goes straight to the end message.
    if (provider.writeStatus == 0 && !provider.content->IsWritten()) {
        CSmartPtr<CChunkMessage*> message = FreeChunkMessage();
        CBuffer* data = message->StartChunk();
        // A buffer that could not be allocated becomes ENOMEM and ends the upload like a read
        // error.
        provider.writeStatus = data ? provider.content->Write(*data, chunkSize) : ENOMEM;
        provider.lastChunkSize = provider.writeStatus == 0 ? message->DataSize() : 0;
        if (provider.writeStatus == 0) {
            const uint32_t n = provider.lastChunkSize;
            if (n == 0) {
                // Nothing to read now although the content is not complete: try again later.
                ++position;
                return 0;
            }
            // Hashes the plain bytes, and must do so before Finish, which may replace them with
            // the compressed form.
            if (provider.computeMd5) provider.md5State->Update(message->DataBytes(), n);
            bool compressed = false;
            if (provider.compression) {
                // Once the first chunk has halved, later chunks are compressed without checking
                // the ratio again. If compression fails for one, Finish sends it plain.
                compressed = message->Compress();
            } else if (provider.tryCompress && !LogEnabled(4)) {
                // The ratio is logged only at level 4. Below it the trial stops as soon as the
                // chunk cannot halve: most first chunks (media, archives, anything packed) show
                // that early. It runs on the thread that starts the upload (the store's worker,
                // which also takes the service's answers to the pushes) unless the caller had it
                // made ahead on these very bytes.
                provider.tryCompress = false;
                compressed = provider.compression = message->CompressIfHalf(provider.trial.get());
            } else if (provider.tryCompress) {
                provider.tryCompress = false;
                const bool done = message->Compress();
                const uint64_t size = message->CompressedSize();
                VLOG(4, "File ID " << provider.fileId << ": (ratio " << double(size) * 100.0 / double(n) << "%) "
                                   << (done && size * 2 <= n ? "transfer set compressed" : ""));
                // The trial decides for the whole upload: 1000 bytes packed into 480 give 960 <=
                // 1000 and turn compression on, while 520 give 1040 and leave it off for good.
                if (done && size * 2 <= n) {
                    provider.compression = true;
                    compressed = true;
                }
            }
            // Only the first chunk can use the trial, so its buffers are released now.
            provider.trial.reset();
            message->Finish(m_Protocol->NextMessageId(), uint16_t(provider.priority), provider.fileId,
                            provider.chunkId, compressed);
            if (m_Protocol->SendPayload(CSmartPtr<CPayloadProvider*>(message.Get()))) {
                // Counts file bytes, not bytes on the wire, so progress can be compared with
                // fileSize even when chunks are compressed.
                provider.sentBytes += n;
                ++provider.chunkId;
                if (provider.sentBytes >= provider.nextLog) {
                    VLOG(3, "Chunk upload progress: file ID " << provider.fileId << " sent "
                                                              << FileSizeString(int64_t(provider.sentBytes)));
                    provider.nextLog += kProgressLogStep;
                }
                NotifyFileStoreProgress(provider);
                if (provider.progress) provider.progress(provider.fileId, n, provider.sentBytes);
                if (provider.content->IsWritten()) {
                    // The last chunk is out: the end follows it at once. Waiting for the next
                    // output-empty pass would hold the upload (and its place among the running
                    // ones) for a hop through the main loop, the whole life of a small file's
                    // upload; the end is a short message, not another chunk of data.
                    const bool ended = SendChunkEnd(provider);
                    position = RemoveProvider(position, ended ? SUCCEEDED : ABORTED);
                    return n;
                }
                ++position;
                return n;
            }
            VLOG(3, "Chunk ID " << provider.chunkId << " file ID " << provider.fileId << " failed to be sent");
            // A send the session refused is treated like a file that changed, so the upload ends
            // below as ABORTED and not as FAILED.
            provider.writeStatus = CFileContentProvider::kModifiedError;
        }
    }
    // The upload is over: all content went out, or it cannot go on.
    if (provider.writeStatus != 0) {
        SendErrorChunkEnd(provider, ReasonCodeForErrorCode(provider.writeStatus));
        position = RemoveProvider(position, provider.writeStatus == CFileContentProvider::kModifiedError ? ABORTED : FAILED);
    } else {
        // An end message the connection refused never reaches the service: the upload did not
        // complete, and the file must not count as uploaded.
        const bool ended = SendChunkEnd(provider);
        position = RemoveProvider(position, ended ? SUCCEEDED : ABORTED);
    }
    return 0;
}

namespace {

// Shared by both kinds of end message; the element name, md5 or error, is what tells success from
// failure.
std::string EndMessageXml(const std::string& filename, unsigned fileId, const char* element, const std::string& value) {
    std::ostringstream out;
    {
        // The inner scope destroys the writer before the text is taken from the stream.
        XmlWriter writer(out, XmlWriter::Utf8);
        writer.WriteStartElement("request", false);
        writer.WriteAttribute("id", "cl_post_file_chunk_end");
        writer.WriteCloseElement();
        writer.WriteStartElement("parameters", true);
        writer.WriteElementWithText("file", EscapeXmlString(filename));
        writer.WriteElementWithText("fileid", fileId);
        writer.WriteElementWithText(element, value);
        writer.WriteEndElement();
        writer.WriteEndElement();
    }
    return out.str();
}

}  // namespace

// Completes the MD5 over all chunks sent, or passes on the one given in the request. The result
// says whether the session took the message, and callers count the upload as succeeded only then.
bool CChunkModule::SendChunkEnd(SProvider& provider) {
    if (provider.computeMd5 && provider.md5State) provider.md5 = provider.md5State->Final();
    const std::string xml = EndMessageXml(provider.filename, provider.fileId, "md5", provider.md5);
    VLOG(3, "File upload end: file ID " << provider.fileId << " file " << provider.filename << " md5 " << provider.md5
                                        << " sent " << provider.sentBytes);
    return m_Protocol->SendMessage(
        CMessage(msgtype::cl_post_file_chunk_end, m_Protocol->NextMessageId(), uint16_t(provider.priority), xml));
}

// Carries the reason in place of the MD5; a null reason is sent as an empty error element.
bool CChunkModule::SendErrorChunkEnd(SProvider& provider, const char* reason) {
    const std::string xml = EndMessageXml(provider.filename, provider.fileId, "error", reason ? reason : "");
    VLOG(3, "File upload ID " << provider.fileId << " finished with error " << (reason ? reason : ""));
    return m_Protocol->SendMessage(
        CMessage(msgtype::cl_post_file_chunk_end, m_Protocol->NextMessageId(), uint16_t(provider.priority), xml));
}

// --- The send loop -------------------------------------------------------------------------------

void CChunkModule::OnOutputEmpty() { SendLoop(); }

// Restarts the sending when no output-empty call has done so in time. The timer repeats, so it is
// parked again once no upload is left.
void CChunkModule::SendTimeout(CTimer*) {
    VLOG(4, "CChunkModule::SendTimeout");
    SendLoop();
    CMutexLock lock(m_Mutex);
    if (m_Providers.empty()) m_Timer.SetNextFire(CTimer::kNever);
}

void CChunkModule::SendLoop() {
    CMutexLock lock(m_Mutex);
    // The flag is set and cleared under the mutex, so only a nested call on the same thread, made
    // while a chunk is being sent, can find it true. That call leaves the work to the loop already
    // running.
    if (m_Sending || !m_Protocol) return;
    m_Sending = true;
    // Slightly less than a full chunk, and at least 1, so chunks that fall a little short of the
    // full size still reach the limit below.
    const uint64_t budget = uint64_t(ChunkSize() > kBudgetMargin ? ChunkSize() - kBudgetMargin : 1);
    // A few chunks may wait in the output queue, so the connection never waits for the next
    // chunk to be read and hashed.
    const uint64_t limit = budget * kQueuedChunks;
    uint64_t total = 0;
    // Passes stay whole (one chunk for every upload of the head's priority), so the uploads
    // take turns in the same order whatever the queue's bound cuts.
    while (!m_Providers.empty() && ChunksInFlight() < kQueuedChunks) {
        // A pass serves only the head's priority; uploads with a larger number wait while one with
        // a smaller number is listed.
        const uint32_t priority = m_Providers.front().priority;
        uint64_t pass = 0;
        auto position = m_Providers.begin();
        // An exception ends this pass only. If it escaped, m_Sending would stay true and every
        // later SendLoop would return at once.
        try {
            while (position != m_Providers.end() && position->priority == priority)
                pass += SendNextChunk(position);
        } catch (const std::exception& e) {
            VLOG(4, "Exception while sending file chunk: " << e.what());
        }
        total += pass;
        // A pass without bytes means the uploads were held, had nothing to read or merely ended.
        // Stopping keeps the loop from spinning; the next output-empty call or the timer
        // continues.
        if (pass == 0 || total >= limit) break;
    }
    m_Sending = false;
}

// --- Events --------------------------------------------------------------------------------------

void CChunkModule::PostEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values,
                             const char* coalesceKey) {
    // A sink set on the module takes the events in place of the agent's notification manager.
    IChunkEventSink* sink = m_Events ? m_Events : &s_AgentEvents;
    sink->Post(name, values, coalesceKey);
}

void CChunkModule::NotifyFileStoreProgress(const SProvider& provider) {
    // Only store uploads enter the stored-bytes total; sync uploads just post their event.
    if (!provider.sync) m_StoreStoredBytes += provider.lastChunkSize;
    // With the coalescing key, a newer event replaces one still waiting for the same file. Its
    // processed value is a running total, so it covers the replaced event too.
    PostEvent(provider.sync ? events::kSyncUpProgress : events::kStoreProgress,
              {{events::kFileId, Decimal(provider.fileId)},
               {events::kCount, Decimal(provider.lastChunkSize)},
               {events::kProcessed, Decimal(provider.sentBytes)}},
              "file-id");
}

void CChunkModule::NotifyFileStoreFinished(EResult result, const SProvider& provider, uint64_t sentBytes) {
    if (provider.sync) {
        // For the sync event a removed upload counts as done, with its full size as sent. Only the
        // local copies change, so the finished function still gets the real result.
        if (result == REMOVED) {
            result = SUCCEEDED;
            sentBytes = provider.fileSize;
        }
        PostEvent(events::kSyncUpFileEnd, {{events::kFileId, Decimal(provider.fileId)},
                                           {events::kResult, Decimal(result)},
                                           {events::kSent, Decimal(sentBytes)}});
        return;
    }
    if (result != SUCCEEDED) {
        // Takes back what progress had added for an upload that did not succeed, stopping at zero:
        // 5000 stored less 2000 sent leaves 3000, while 6000 sent would leave 0.
        m_StoreStoredBytes = m_StoreStoredBytes > sentBytes ? m_StoreStoredBytes - sentBytes : 0;
    } else {
        ++m_StoreStoredFiles;
        // Reports the modification time read when the upload started, so a later change to the
        // file is not reported as uploaded.
        ReportFileUploaded(provider.filename, provider.fileTime);
    }
    PostEvent(events::kStoreFileEnd, {{events::kFileId, Decimal(provider.fileId)},
                                      {events::kResult, Decimal(result)},
                                      {events::kTotalBytes, Decimal(m_StoreTotalBytes)},
                                      {events::kTotalFiles, Decimal(m_StoreTotalFiles)},
                                      {events::kStoredBytes, Decimal(m_StoreStoredBytes)},
                                      {events::kStoredFiles, Decimal(m_StoreStoredFiles)},
                                      {events::kTotalProgress, "0"}});
}

}  // namespace velko
