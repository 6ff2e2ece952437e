/*
 * Receives files the service pushes in chunks, and keeps the books for transfers that other
 * modules register and for LAN copies. A request is checked, registered under its file ID in
 * m_Transfers and then fed by HandleFileChunk, either directly on the main loop or through a
 * writer thread; FeedChunk answers and deletes the transfer at its end. Chunks that arrive before
 * their transfer wait in m_HeldRuns, and those of a transfer its caller turned down are swallowed
 * through m_Refused. m_Mutex guards these maps and the list of LAN sinks, while each sink has its
 * own lock for deposits. Handlers exist from login to disconnect, and a disconnect drains the
 * writer before it aborts what is left.
 */
#include "Agent/store/transfer/TransferModule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "Agent/shell/services/Session.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/store/transfer/PartialFiles.h"
#include "common/config/ConfigStore.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/store/transfer/ConfinedPaths.h"
#include "Agent/store/transfer/OwnFolders.h"
#include "Agent/store/transfer/StreamingSource.h"
#include "common/base/LogRepeats.h"
#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/contract/AgentEvents.h"
#include "common/data/InternalDump.h"
#include "common/data/RequestParameters.h"
#include "common/os/Files.h"
#include "common/os/Paths.h"
#include "common/text/LogText.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace events = contract::events;

namespace {

// Reads a big-endian number: 00 01 00 02 gives 65538. The casts come before the shifts because a
// byte is promoted to signed int, where a first byte of 128 or more shifted by 24 would not fit.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// What a transfer whose early chunks could not all be held hears: the service sends it again.
constexpr const char* kTryLater = "TRY_LATER";

}  // namespace

// --- LAN sinks --------------------------------------------------------------------------------

int CTransferModule::SLanSyncTransfer::DepositChunk(const void* data, uint32_t length) {
    // Answers 0 when more chunks are wanted, 1 when the copy is over without success and 2 when
    // this chunk completed the file. With 1 or 2 the LAN side's reference is given up, so it must
    // not use the handler again.
    int outcome;
    {
        CMutexLock lock(m_Lock);
        if (m_LanReleased) return 1;
        // AbortFromModule raises m_Aborted before it waits for this lock, so a deposit that gets
        // the lock ahead of it already stores nothing more.
        if (m_Aborted.load() != 0 || m_Transfer.IsFinished()) {
            outcome = 1;
        } else if (const char* error = m_Transfer.Store(m_NextChunk, data, length)) {
            VLOG(1, "LanSync tranfer error: file ID " << m_FileId << " error " << error);
            outcome = 1;
        } else if (m_Transfer.IsFinished()) {
            VLOG(3, "LanSync transfer: file ID " << m_FileId << " finished");
            outcome = 2;
        } else {
            // The LAN side passes no chunk number, so the sink counts them itself. The count moves
            // on only after a successful Store that left the file unfinished.
            ++m_NextChunk;
            m_BytesCopied.fetch_add(length);
            return 0;
        }
        // Set under the lock, this flag makes sure that just one of DepositChunk, Abort and
        // RemoveLanTransfer gives back the LAN side's reference. ReleaseLan is called after the
        // block, since it may drop the last reference and the sink must not go while its lock is
        // held.
        m_LanReleased = true;
    }
    // The LAN side lets go of the handler with this answer.
    m_Module->ReleaseLan(this);
    return outcome;
}

// The LAN side's own way to give up. The partial file is not asked to be removed, and a sink that
// was already let go is left alone.
void CTransferModule::SLanSyncTransfer::Abort(const std::string& error) {
    {
        CMutexLock lock(m_Lock);
        if (m_LanReleased) return;
        VLOG(3, "LanSync transfer aborted: file ID " << m_FileId << " error " << LogText(error));
        m_Transfer.Abort(error, false);
        m_LanReleased = true;
    }
    m_Module->ReleaseLan(this);
}

// Ends the transfer but not the LAN side's hold on the sink: m_LanReleased stays as it is, and the
// next deposit finds m_Aborted set, answers 1 and releases then. Raising the flag before taking
// the lock stops deposits that are still waiting for it.
void CTransferModule::SLanSyncTransfer::AbortFromModule(const std::string& error, bool remove) {
    int32_t expected = 0;
    m_Aborted.compare_exchange_strong(expected, 1);
    CMutexLock lock(m_Lock);
    m_Transfer.Abort(error, remove);
}

// Drops the list's reference (when still listed) and the LAN side's.
void CTransferModule::ReleaseLan(SLanSyncTransfer* sink) {
    {
        CMutexLock lock(m_Mutex);
        // AbortAllLanTransfers empties the list and releases the list's references itself, so that
        // reference is dropped here only if the sink is still found. Dropping it regardless would
        // release it twice.
        auto it = std::find(m_LanTransfers.begin(), m_LanTransfers.end(), sink);
        if (it != m_LanTransfers.end()) {
            m_LanTransfers.erase(it);
            sink->Release();
        }
    }
    // The LAN side's reference goes after m_Mutex is free, as it may be the last one.
    sink->Release();
}

// --- Module life ------------------------------------------------------------------------------

CTransferModule::CTransferModule()
    : CProtocolModule("Transfer Module"),
      m_Timer(this, &CTransferModule::CheckTimeout),
      m_ProgressTimer(this, &CTransferModule::OnProgressTimer) {}

// Halt does nothing on a module that was never initialized or is halted already, so the timers are
// unregistered here as well. LAN sinks are left to this point because Halt does not touch them.
CTransferModule::~CTransferModule() {
    Halt();
    m_Timer.Unregister();
    m_ProgressTimer.Unregister();
    std::vector<SLanSyncTransfer*> sinks;
    {
        CMutexLock lock(m_Mutex);
        sinks.swap(m_LanTransfers);
    }
    // Files closed without an outcome; a LAN side still holding one keeps it until it lets go.
    for (SLanSyncTransfer* sink : sinks) sink->Release();
}

bool CTransferModule::Initialize(CConfiguration* configuration, ISession* session) {
    m_Configuration = configuration;
    m_Session = session;
    // Cleared so that a module halted before can be initialized again.
    m_Halting = false;
    // Temporaries of downloads a kill interrupted: nothing resumes them.
    partial_files::SetListPath(GetConfigurationPath("partial_downloads"));
    partial_files::RemoveLeftovers();
    if (m_Session) m_Session->AddClient(this);
    NotificationManager().AddClient(this);
    // The loop of the calling thread becomes the one m_MainCalls posts to, so Initialize must run
    // on the main loop: held chunks are fed there and the progress timer is started there.
    CRunLoop loop = CRunLoop::Current();
    m_MainCalls.Initialize(loop);
    m_Timer.RegisterAsTimer(kTimeoutScanInterval, kTimeoutScanInterval);
    m_Initialized = true;
    // Published last, when the session, loop and timer others may reach through the service are in
    // place.
    CAgentService<CTransferService>::s_Instance = this;
    return true;
}

// The order matters. The module first leaves the service and the session, so no new chunk or
// request comes in; then the writer finishes what is queued, and only what is still incomplete
// after that is aborted. The drain runs without m_Mutex because the writer's jobs take it. A
// second call returns at once.
void CTransferModule::Halt() {
    if (!m_Initialized) return;
    m_Initialized = false;
    if (CAgentService<CTransferService>::s_Instance == this) CAgentService<CTransferService>::s_Instance = nullptr;
    if (m_Session) m_Session->RemoveClient(this);
    NotificationManager().RemoveClient(this);
    UnregisterHandlers();
    DrainWriter();
    AbortAllTransfers();
    m_Writer.reset();
    // A failed start counts until here; after another Initialize the writer is tried again.
    m_WriterFailed = false;
    {
        CMutexLock lock(m_Mutex);
        m_Restores.clear();
    }
    m_Timer.Unregister();
    m_ProgressTimer.Unregister();
    // A listing under way gives up at its next entry; its answer is dropped with m_MainCalls.
    m_Halting = true;
    m_Listings.reset();
    m_ListingsInFlight = 0;
    m_MainCalls.Halt();
}

// Holds m_Mutex for the whole dump, since transfers may be added or deleted from other threads.
// Every variable started must be ended, and every indent taken back, in the reverse order.
void CTransferModule::InternalDump(CInternalDump& dump) {
    CMutexLock lock(m_Mutex);
    dump.StartVariable("m_Transfers");
    dump.IncreaseIndent();
    for (const auto& [id, transfer] : m_Transfers) {
        dump.StartVariable("item", id);
        dump.IncreaseIndent();
        transfer->InternalDump(dump);
        dump.DecreaseIndent();
        dump.EndVariable("item");
    }
    dump.DecreaseIndent();
    dump.EndVariable("m_Transfers");
    dump.StartVariable("m_Restores");
    dump.IncreaseIndent();
    for (const auto& [id, restore] : m_Restores) {
        dump.StartVariable("item", id);
        dump.IncreaseIndent();
        dump.Dump("path", restore.path);
        dump.Dump("fileCount", restore.fileCount);
        dump.Dump("byteCount", restore.byteCount);
        dump.DecreaseIndent();
        dump.EndVariable("item");
    }
    dump.DecreaseIndent();
    dump.EndVariable("m_Restores");
    dump.Dump("m_Timer", m_Timer.IsRegistered() ? "armed" : "off");
}

// Counts registered transfers only: LAN copies have their own count, and early chunks still
// waiting for a transfer appear in HeldChunkRuns.
size_t CTransferModule::TransferCount() {
    CMutexLock lock(m_Mutex);
    return m_Transfers.size();
}

size_t CTransferModule::LanTransferCount() {
    CMutexLock lock(m_Mutex);
    return m_LanTransfers.size();
}

// --- Session ----------------------------------------------------------------------------------

void CTransferModule::RegisterHandlers() {
    // Runs at each login, because UnregisterHandlers takes the handlers away at each disconnect. A
    // module set up without a session has nothing to register with.
    if (!m_Session) return;
    CMessageDispatcher& d = m_Session->Dispatcher();
    d.RegisterHandler(msgtype::srv_post_file_chunk, this, &CTransferModule::HandleFileChunk);
    d.RegisterHandler(msgtype::srv_transfer_file, this, &CTransferModule::HandleTransferFile);
    d.RegisterHandler(msgtype::srv_notify_restore_start, this, &CTransferModule::HandleNotifyRestoreStart);
    d.RegisterHandler(msgtype::srv_req_restore_status, this, &CTransferModule::HandleReqRestoreStatus);
    d.RegisterHandler(msgtype::srv_notify_user_message, this, &CTransferModule::HandleNotifyUserMessage);
    d.RegisterHandler(msgtype::srv_req_folder_list, this, &CTransferModule::HandleReqFolderList);
    d.RegisterHandler(msgtype::srv_req_restore_file, this, &CTransferModule::HandleRestoreFile);
    d.RegisterHandler(msgtype::srv_notify_restore_resume, this, &CTransferModule::HandleNotifyRestoreResume);
    d.RegisterHandler(msgtype::srv_req_query_restore, this, &CTransferModule::HandleReqQueryRestore);
    d.RegisterHandler(msgtype::srv_notify_restore_end, this, &CTransferModule::HandleNotifyRestoreEnd);
    d.RegisterHandler(msgtype::srv_req_restore_folder, this, &CTransferModule::HandleReqRestoreFolder);
    d.RegisterHandler(msgtype::srv_notify_upgrade_message, this, &CTransferModule::HandleNotifyUpgradeMessage);
    d.RegisterHandler(msgtype::srv_notify_upgrade_action, this, &CTransferModule::HandleNotifyUpgradeAction);
    d.RegisterHandler(msgtype::srv_execute_command, this, &CTransferModule::HandleExecuteCommand);
    m_HandlersRegistered = true;
}

// Must name the same types as RegisterHandlers: one added there and forgotten here would leave the
// dispatcher with a handler into a module that may be gone. The flag lets Halt call this after
// OnDisconnected already has.
void CTransferModule::UnregisterHandlers() {
    if (!m_Session || !m_HandlersRegistered) return;
    m_HandlersRegistered = false;
    CMessageDispatcher& d = m_Session->Dispatcher();
    for (unsigned type : {msgtype::srv_post_file_chunk, msgtype::srv_transfer_file, msgtype::srv_notify_restore_start,
                          msgtype::srv_req_restore_status, msgtype::srv_notify_user_message,
                          msgtype::srv_req_folder_list, msgtype::srv_req_restore_file,
                          msgtype::srv_notify_restore_resume, msgtype::srv_req_query_restore,
                          msgtype::srv_notify_restore_end, msgtype::srv_req_restore_folder,
                          msgtype::srv_notify_upgrade_message, msgtype::srv_notify_upgrade_action,
                          msgtype::srv_execute_command})
        d.UnregisterHandler(type);
}

// OnDisconnected leaves LAN copies running, as their bytes do not come through the session's
// messages. The new login ends those that remain, and the LAN side learns of it at its next
// deposit.
void CTransferModule::OnAuthenticated() {
    RegisterHandlers();
    AbortAllLanTransfers();
}

void CTransferModule::OnDisconnected() {
    // The handlers go first, so no chunk can be queued behind the drain that follows.
    UnregisterHandlers();
    // What came before the connection went is written first, as if it had been written where
    // it arrived: a file whose last chunk came is complete, not aborted.
    DrainWriter();
    AbortAllTransfers();
}

void CTransferModule::OnRequestClientConfiguration(TStringMap& configuration) {
    configuration["default_restore_folder"] = DefaultRestoreFolder();
}

void CTransferModule::OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) {
    if (name != "cancel_restore") return;
    auto it = parameters.find("restore-id");
    // An event without a restore ID, or with an empty one, names no restore and is ignored.
    if (it != parameters.end() && !it->second.empty()) CancelRestore(it->second);
}

std::string CTransferModule::DefaultRestoreFolder() { return ExpandTildeInPath(std::string("~/Restores")); }

// --- Replies and events -----------------------------------------------------------------------

void CTransferModule::Reply(uint32_t id, unsigned short type, const std::string& body) {
    // Message ID 0 marks a transfer that no message asked for. Checking it here lets FeedChunk
    // answer for any transfer without telling the kinds apart.
    if (id == 0 || !m_Session) return;
    m_Session->SendMessage(CMessage(type, id, 0, body));
}

void CTransferModule::ReplyError(uint32_t id, const std::string& text) {
    // Two-way sync and LAN downloads carry no message: nobody waits for an answer.
    if (id == 0 || !m_Session) return;
    m_Session->SendErrorReply(id, text, 0);
}

// The sink takes the place of the notification manager and is not an addition to it: with a sink
// set, events do not reach the manager's clients.
void CTransferModule::PostEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values) {
    if (m_EventSink) m_EventSink(name, values);
    else NotificationManager().NotifyAgentEvent(name, values);
}

// --- The transfer service ---------------------------------------------------------------------

bool CTransferModule::InitTransfer(const CTransferRequest& original) {
    // Registers a transfer or refuses it. Every refusal here has already been answered under the
    // request's message ID, so a caller that gets false must not answer again. The copy is needed
    // because the progress function is filled in and the caller's busy pointer is taken out.
    CTransferRequest request = original;
    request.refusedBusy = nullptr;  // the caller's, for this call only
    if (original.refusedBusy) *original.refusedBusy = false;
    if (!request.progress)
        request.progress = [this](uint32_t fileId, uint32_t bytes) { TransferProgress(fileId, bytes); };
    // Held from the first check to the insertion, so two threads cannot both find the ID free or
    // both take the last place.
    CMutexLock lock(m_Mutex);
    if (m_Transfers.count(request.fileId)) {
        VLOG(1, "Requesting transfer for existing file ID " << request.fileId);
        ReplyError(request.messageId, RESPONSE_INVALID_REQUEST);
        return false;
    }
    if (m_Transfers.size() >= kMaxTransfers) {
        VLOG_REPEATS(1, "Refused transfer of file ID " << request.fileId << ": " << kMaxTransfers
                                                       << " transfers are running");
        // The service sends the file again under a new sending: chunks held for this one would
        // only take room from early chunks of transfers that do start.
        DropHeld(request.fileId);
        ReplyError(request.messageId, TransferErrorForErrno(EBUSY));
        // Set for this refusal alone, so the caller can tell a full table, where trying later
        // helps, from a request that is wrong.
        if (original.refusedBusy) *original.refusedBusy = true;
        return false;
    }
    auto* transfer = new CFileTransfer;
    // Two transfers of one name would share one file: the first answered complete, the second
    // still writing into it after the rename.
    transfer->SetInUseCheck([this](dev_t device, ino_t inode) {
        // Compares device and inode, so two spellings of one path are still recognized as one
        // file. No lock is taken here: Initialize and Store are called on these transfers with
        // m_Mutex already held.
        for (const auto& [id, other] : m_Transfers)
            if (other->IsSameFile(device, inode)) return true;
        return false;
    });
    // On failure the transfer is not in the map yet, so deleting it is all the clean-up there is.
    if (const char* error = transfer->Initialize(request)) {
        ReplyError(request.messageId, error);
        delete transfer;
        return false;
    }
    if (m_Transfers.empty()) EnsureProgressTimer();
    // Refused before, taken now: its chunks are wanted again.
    m_Refused.erase(request.fileId);
    // The number tells two sendings under one file ID apart. If ID 7 is registered as 1, aborted
    // and registered again as 2, a chunk still queued with 1 is dropped by WriteAsideChunk instead
    // of landing in the new file.
    transfer->SetRegistration(++m_Registrations);
    m_Transfers[request.fileId] = transfer;
    auto held = m_HeldRuns.find(request.fileId);
    if (held != m_HeldRuns.end() && !held->second.feedPosted) {
        // Fed on the main loop, where the chunks arrive: after the caller's registration
        // returned (its finished function may run with the last chunk), and in order with the
        // chunks still to come, which join the run until it is fed.
        held->second.feedPosted = true;
        const uint32_t fileId = request.fileId;
        m_MainCalls.Call([this, fileId] { FeedHeld(fileId); });
    }
    return true;
}

fsa::IFileTransferHandler* CTransferModule::InitLanTransfer(int64_t, const CTransferRequest& request) {
    CMutexLock lock(m_Mutex);
    if (m_Transfers.count(request.fileId)) {
        VLOG(1, "Requesting LAN transfer for existing file ID " << request.fileId);
        return nullptr;
    }
    auto* sink = new SLanSyncTransfer(this);
    // From here the sink has one reference for the list and, once it is set up, a second for the
    // LAN side. If the set-up fails, the single Release below gives the first one back.
    sink->AddRef();  // the list's
    sink->m_FileId = request.fileId;
    uint64_t offset = 0;
    if (const char* error = sink->m_Transfer.InitializeLanSync(request, offset)) {
        VLOG(1, "Lan transfer init failed: fileid=" << request.fileId << " err=" << error);
        sink->Release();
        return nullptr;
    }
    // The count starts at the offset InitializeLanSync reported and not at zero: with an offset of
    // 1000, a first deposit of 500 bytes brings it to 1500.
    sink->m_BytesCopied.store(offset);
    sink->AddRef();  // the LAN side's, until it lets go
    if (m_LanTransfers.empty()) EnsureProgressTimer();
    m_LanTransfers.push_back(sink);
    return sink;
}

// Lets go of a sink without aborting its transfer. The handler must be one InitLanTransfer
// returned, as it is cast back unchecked; if a deposit or an abort has already released it,
// nothing is done.
void CTransferModule::RemoveLanTransfer(fsa::IFileTransferHandler* handler) {
    auto* sink = static_cast<SLanSyncTransfer*>(handler);
    {
        CMutexLock lock(sink->m_Lock);
        if (sink->m_LanReleased) return;
        sink->m_LanReleased = true;
    }
    ReleaseLan(sink);
}

// Looks among the registered transfers first and then among the LAN copies. An unknown ID is no
// error: at most the early chunks held for it are dropped.
void CTransferModule::AbortTransfer(uint32_t fileId, bool remove) {
    SLanSyncTransfer* sink = nullptr;
    {
        CMutexLock lock(m_Mutex);
        VLOG(4, "Abort file transfer ID " << fileId);
        DropHeld(fileId);
        auto it = m_Transfers.find(fileId);
        if (it != m_Transfers.end()) {
            CFileTransfer* transfer = it->second;
            transfer->Abort(std::string(), remove);
            m_Transfers.erase(fileId);
            delete transfer;
            return;
        }
        for (SLanSyncTransfer* s : m_LanTransfers) {
            if (s->FileId() == fileId) {
                sink = s;
                // The extra reference keeps the sink alive once m_Mutex is free, when the LAN side
                // could drop the others at any moment.
                sink->AddRef();
                break;
            }
        }
    }
    if (!sink) return;
    // The sink's lock waits for a deposit under way; it stays listed until the LAN side's next
    // deposit answers 1.
    sink->AbortFromModule(std::string(), remove);
    sink->Release();
}

void CTransferModule::AbortAllTransfers() {
    CMutexLock lock(m_Mutex);
    // Chunks of a connection that is gone: nothing will follow them.
    m_HeldRuns.clear();
    m_HeldBytes = 0;
    m_Refused.clear();
    std::map<uint32_t, CFileTransfer*> transfers;
    // The map is emptied before the loop, so nothing an Abort sets off can change the map being
    // walked.
    transfers.swap(m_Transfers);
    for (auto& [id, transfer] : transfers) {
        transfer->Abort(std::string(), false);
        delete transfer;
    }
}

void CTransferModule::AbortAllLanTransfers() {
    std::vector<SLanSyncTransfer*> sinks;
    {
        CMutexLock lock(m_Mutex);
        // The list is taken out first because AbortFromModule may wait for a deposit under way,
        // and m_Mutex should not be held meanwhile. A sink that is let go in between is no longer
        // listed, so ReleaseLan leaves the list's reference to the loop below.
        sinks.swap(m_LanTransfers);
    }
    for (SLanSyncTransfer* sink : sinks) {
        sink->AbortFromModule(std::string(), false);
        sink->Release();  // the list's; the LAN side's goes with its next deposit or Abort
    }
}

fsa::IStreamingSource* CTransferModule::InitStreamingSource(const fsa::StreamingRequest& request) {
    CMutexLock lock(m_Mutex);
    auto* source = new CTransferStreamingSource(request.dataAvailable);
    // A content ID that names a running transfer means the file is read while it is still being
    // written. ID 0 stands for no content ID.
    auto it = request.contentId ? m_Transfers.find(request.contentId) : m_Transfers.end();
    CFileTransfer* download = nullptr;
    // Starting with ENOENT makes an empty first path count as a missing file, so the second path
    // is tried. Any other error on the first path, such as a denied access, ends the attempt, and
    // for a running transfer the second path is not tried at all.
    int error = ENOENT;
    if (it != m_Transfers.end()) {
        download = it->second;
        error = source->Initialize(request.firstPath, 0, 0);
    } else {
        if (!request.firstPath.empty()) error = source->Initialize(request.firstPath, 0, 0);
        if (error == ENOENT) error = source->Initialize(request.secondPath, request.size, request.modificationTime);
    }
    // A negative offset or range means it was not asked for. One of them is enough to make the
    // request partial.
    const bool partial = request.chunkOffset >= 0 || request.range >= 0;
    if (error != 0 || (partial && !source->SetRange(request.chunkOffset, request.range))) {
        delete source;
        return nullptr;
    }
    // Linked only after everything that can fail, so a transfer never keeps a pointer to a source
    // deleted above.
    if (download) download->LinkReader(source);
    return source;
}

void CTransferModule::ReleaseStreamingSource(fsa::IStreamingSource* source) {
    if (!source) return;
    CMutexLock lock(m_Mutex);
    auto* s = static_cast<CTransferStreamingSource*>(source);
    // The source does not say which transfer it reads from, and that one may have ended, so it is
    // unlinked from all of them. This must come before the delete; m_Mutex keeps chunks from being
    // fed between the two.
    for (auto& [id, transfer] : m_Transfers) transfer->UnlinkReader(s);
    delete s;
}

// --- Timers -----------------------------------------------------------------------------------

void CTransferModule::EnsureProgressTimer() {
    // The timer lives on the main loop, whichever thread starts a transfer.
    m_MainCalls.Call([this] {
        // Checked inside the posted call, on the timer's own loop, so two transfers started close
        // together still register it once.
        if (!m_ProgressTimer.IsRegistered()) m_ProgressTimer.RegisterAsTimer(kProgressInterval, kProgressInterval);
    });
}

void CTransferModule::OnProgressTimer(CTimer*) {
    CMutexLock lock(m_Mutex);
    // The timer stops itself when nothing runs. InitTransfer and InitLanTransfer start it again
    // when their table was empty.
    if (m_Transfers.empty() && m_LanTransfers.empty()) {
        m_ProgressTimer.Unregister();
        return;
    }
    for (auto& [id, transfer] : m_Transfers) transfer->NotifyProgress();
    // Deposits add to the progress bytes on the LAN worker: the counter is atomic.
    for (SLanSyncTransfer* sink : m_LanTransfers) sink->m_Transfer.NotifyProgress();
}

// A transfer silent for 900 s is dropped; its caller hears of it (result 1, the partial file
// kept for a later resume) instead of waiting for ever.
void CTransferModule::CheckTimeout(CTimer*) {
    CMutexLock lock(m_Mutex);
    DropStaleHeld();
    // The IDs are gathered first because erasing from the map during the first loop would
    // invalidate its iterator. LAN copies are not in this map and are not timed out here.
    std::vector<uint32_t> stale;
    for (auto& [id, transfer] : m_Transfers)
        if (transfer->IsTimeouted(kTransferTimeout)) stale.push_back(id);
    for (uint32_t id : stale) {
        auto it = m_Transfers.find(id);
        if (it == m_Transfers.end()) continue;
        VLOG(4, "Transfer: timeout - file ID " << id);
        CFileTransfer* transfer = it->second;
        transfer->Abort(std::string(), false);
        m_Transfers.erase(id);
        delete transfer;
    }
}

// Only writes to the log; the service's answer is sent where the transfer ends. A failed result
// leaves no line here.
void CTransferModule::TransferFinished(uint32_t fileId, CTransferService::EResult result, const std::string&) {
    if (result == CTransferService::TRANSFER_OK) VLOG(4, "Transfer of file ID " << fileId << " finished");
    else if (result == CTransferService::TRANSFER_CANCELLED) VLOG(4, "Transfer of file ID " << fileId << " aborted");
}

// The default for requests that bring no progress function of their own, set in InitTransfer.
void CTransferModule::TransferProgress(uint32_t fileId, uint32_t bytes) {
    PostEvent(events::kRestoreTransfered,
              {{events::kFileId, std::to_string(fileId)}, {events::kChunkSize, std::to_string(bytes)}});
}

// --- Pushed files -----------------------------------------------------------------------------

void CTransferModule::HandleFileChunk(CMessage& message) {
    // A body is three big-endian numbers, file ID, chunk ID and data length, followed by the data.
    // The length must fit the body exactly: 65548 bytes have to announce 65536. The size is
    // compared with 12 first, so the header can be read and the subtraction cannot wrap.
    const CBuffer& body = message.Payload();
    const uint8_t* p = body.Data();
    if (body.Size() < 12 || Get32(p + 8) != body.Size() - 12) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    const uint32_t fileId = Get32(p), chunkId = Get32(p + 4), length = Get32(p + 8);
    if (chunkId == kAbortChunk) {
        {
            // The end of that sending, refused or not.
            CMutexLock lock(m_Mutex);
            m_Refused.erase(fileId);
        }
        // The partial file is removed, since the service ended this sending for good. Chunks of it
        // still queued for the writer find no transfer later and are skipped.
        AbortTransfer(fileId, true);
        return;
    }
    // Remembered under the lock and checked again when the writer gets to the chunk, by which time
    // the ID may belong to another transfer.
    uint64_t registration = 0;
    {
        CMutexLock lock(m_Mutex);
        auto it = m_Transfers.find(fileId);
        if (it == m_Transfers.end() && DropRefusedChunk(fileId, length)) return;
        // A run not fed yet takes the chunks that follow it, so they reach the file in order.
        if (it == m_Transfers.end() || m_HeldRuns.count(fileId)) {
            HoldChunk(fileId, chunkId, p + 12, length);
            return;
        }
        // A held run is fed here, on the main loop, so the chunks after it go to the writer
        // only once it is in the file.
        if (!it->second->WriteAside() || !Writer()) {
            FeedChunk(fileId, it->second, chunkId, p + 12, length);
            return;
        }
        registration = it->second->Registration();
    }
    // The chunk's bytes stay in the received message; a message nobody holds a reference to (a
    // caller's own) is copied.
    CSmartPtr<CMessage*> keep;
    // Whichever of the two is filled owns the bytes that data points to.
    std::shared_ptr<std::string> copy;
    const uint8_t* data = p + 12;
    if (message.RefCount() > 0) {
        keep = &message;
    } else {
        copy = std::make_shared<std::string>(reinterpret_cast<const char*>(data), length);
        data = reinterpret_cast<const uint8_t*>(copy->data());
    }
    // Without m_Mutex: Post waits while the writer is behind, and its jobs take the mutex.
    m_Writer->Post(
        [this, keep, copy, fileId, registration, chunkId, data, length] {
            // The job does not read keep or copy; they are captured so that the bytes live until
            // it has run.
            WriteAsideChunk(fileId, registration, chunkId, data, length);
        },
        length);
}

// Runs on the writer thread. It gets the ID and not a pointer, because the transfer may be deleted
// while the chunk is queued.
void CTransferModule::WriteAsideChunk(uint32_t fileId, uint64_t registration, uint32_t chunkId, const uint8_t* data,
                                      uint32_t length) {
    CMutexLock lock(m_Mutex);
    auto it = m_Transfers.find(fileId);
    // Aborted (or timed out) since the chunk came; a transfer registered again under the id
    // starts a new sending and must not get the old one's bytes.
    if (it == m_Transfers.end() || it->second->Registration() != registration) {
        VLOG_REPEATS(4, "Transfer: file ID " << fileId << " not found");
        return;
    }
    FeedChunk(fileId, it->second, chunkId, data, length);
}

// The thread is started by the first transfer that wants it. A failed start is remembered, so it
// is not tried again for every chunk, and null then sends the caller back to writing on the main
// loop.
CChunkWriter* CTransferModule::Writer() {
    if (!m_Writer && !m_WriterFailed) {
        auto writer = std::make_unique<CChunkWriter>();
        if (const int error = writer->Start()) {
            VLOG(1, "Transfer: no writer thread (" << std::strerror(error) << "), chunks are written on the main loop");
            m_WriterFailed = true;
        } else {
            m_Writer = std::move(writer);
        }
    }
    return m_Writer.get();
}

// Must be called without m_Mutex: the jobs it waits for take that lock, so the wait would not end.
// With no writer, nothing was ever queued.
void CTransferModule::DrainWriter() {
    if (m_Writer) m_Writer->Drain();
}

// Stores one chunk, with m_Mutex held by the caller. On an error or at the end of the file it
// answers the request that started the transfer, takes it out of the map and deletes it. False
// means the pointer is dead and the caller must not touch it again.
bool CTransferModule::FeedChunk(uint32_t fileId, CFileTransfer* transfer, uint32_t chunkId, const void* data,
                                uint32_t length) {
    if (const char* error = transfer->Store(chunkId, data, length)) {
        ReplyError(transfer->MessageId(), error);
        m_Transfers.erase(fileId);
        delete transfer;
        return false;
    }
    if (transfer->IsFinished()) {
        VLOG(3, "Transfer: file ID " << fileId << " finished");
        Reply(transfer->MessageId(), msgtype::cl_ok);
        m_Transfers.erase(fileId);
        delete transfer;
        return false;
    }
    return true;
}

// Keeps chunks that arrive ahead of their transfer, in order and without gaps from chunk 0, with
// m_Mutex held by the caller. A run that cannot be kept whole is emptied but stays listed as
// refused, so that FeedHeld can answer its transfer with TRY_LATER instead of writing a file with
// a hole.
void CTransferModule::HoldChunk(uint32_t fileId, uint32_t chunkId, const uint8_t* data, uint32_t length) {
    DropStaleHeld();
    auto held = m_HeldRuns.find(fileId);
    // Chunk 0 starts a new run: what was held for the id belonged to an earlier sending.
    if (held != m_HeldRuns.end() && chunkId == 0 && !held->second.feedPosted) {
        VLOG_REPEATS(2, "Transfer: early chunks of file ID " << fileId << " replaced by a new run");
        DropHeld(fileId);
        held = m_HeldRuns.end();
    }
    if (held == m_HeldRuns.end()) {
        if (chunkId != 0) {
            // The rest of a transfer that ended (or was never asked for): nothing to hold.
            VLOG_REPEATS(4, "Transfer: file ID " << fileId << " not found");
            return;
        }
        if (m_HeldRuns.size() >= kMaxHeldTransfers) {
            VLOG_REPEATS(2, "Transfer: early chunk of file ID " << fileId << " dropped: " << kMaxHeldTransfers
                                                                 << " file IDs wait for their transfers");
            return;
        }
        held = m_HeldRuns.emplace(fileId, SHeldRun()).first;
        // Taken at the first chunk and not renewed by later ones, so a steady stream cannot keep a
        // run without a transfer alive past its lifetime.
        held->second.since = platform::Clock().Now();
    }
    SHeldRun& run = held->second;
    if (run.refused) return;
    const char* refusal = nullptr;
    // The number of chunks held is the next ID expected: with 0, 1 and 2 held, 3 fits, while 4 or
    // a repeated 2 refuses the run. The byte bound is shared by all runs, so a small run can be
    // refused because others fill the space.
    if (chunkId != run.chunks.size()) refusal = "out of order";
    else if (m_HeldBytes + length > kMaxHeldBytes) refusal = "over the bound";
    if (refusal) {
        VLOG_REPEATS_KIND(2, refusal,
                          "Transfer: early chunks of file ID " << fileId << " dropped (" << refusal << ", chunk "
                                                               << chunkId << "): its transfer is refused with "
                                                               << kTryLater);
        // Taken off the total before the run's own count is cleared; the other way round the bytes
        // would stay counted for ever.
        m_HeldBytes -= run.bytes;
        run.bytes = 0;
        run.chunks.clear();
        // clear alone keeps the vector's storage; this asks for it back, as a refused run holds no
        // more chunks.
        run.chunks.shrink_to_fit();
        run.refused = true;
        return;
    }
    run.chunks.emplace_back(reinterpret_cast<const char*>(data), length);
    run.bytes += length;
    m_HeldBytes += length;
    if (chunkId == 0) VLOG_REPEATS(4, "Transfer: file ID " << fileId << " not registered yet, its chunks wait");
}

// Needs m_Mutex held. The run's bytes leave the total with it, and a feed already posted for it
// finds nothing and returns.
void CTransferModule::DropHeld(uint32_t fileId) {
    auto held = m_HeldRuns.find(fileId);
    if (held == m_HeldRuns.end()) return;
    m_HeldBytes -= held->second.bytes;
    m_HeldRuns.erase(held);
}

void CTransferModule::DropStaleHeld() {
    const double now = platform::Clock().Now();
    for (auto it = m_HeldRuns.begin(); it != m_HeldRuns.end();) {
        // A run whose transfer is registered is fed at the main loop's next pass.
        if (it->second.feedPosted || now - it->second.since < kHeldChunkLifetime) {
            ++it;
            continue;
        }
        VLOG_REPEATS(2, "Transfer: early chunks of file ID " << it->first << " dropped after " << kHeldChunkLifetime
                                                              << " s: no transfer was registered ("
                                                              << it->second.chunks.size() << " chunks, "
                                                              << it->second.bytes << " bytes)");
        m_HeldBytes -= it->second.bytes;
        // erase gives the next element; stepping on from the erased one would be invalid.
        it = m_HeldRuns.erase(it);
    }
}

void CTransferModule::FeedHeld(uint32_t fileId) {
    CMutexLock lock(m_Mutex);
    auto held = m_HeldRuns.find(fileId);
    if (held == m_HeldRuns.end()) return;
    // The run is taken out before it is fed and m_Mutex is held to the end, so the next chunk to
    // arrive finds no run and goes straight to the transfer, behind everything written here.
    SHeldRun run = std::move(held->second);
    m_HeldBytes -= run.bytes;
    m_HeldRuns.erase(held);
    auto it = m_Transfers.find(fileId);
    if (it == m_Transfers.end()) return;  // aborted meanwhile
    CFileTransfer* transfer = it->second;
    if (run.refused) {
        VLOG_REPEATS(2, "Transfer: file ID " << fileId << " refused (" << kTryLater
                                             << "): its early chunks were dropped");
        ReplyError(transfer->MessageId(), kTryLater);
        // Out of the map before NotifyFinished, so the ID is already free when the caller hears of
        // the failure. The call is made here because this transfer ends without an Abort or a
        // Store.
        m_Transfers.erase(it);
        transfer->NotifyFinished(CTransferService::TRANSFER_FAILED, kTryLater, false);
        delete transfer;
        return;
    }
    VLOG(4, "Transfer: file ID " << fileId << " registered, " << run.chunks.size() << " early chunks follow");
    for (uint32_t chunkId = 0; chunkId < run.chunks.size(); ++chunkId) {
        const std::string& chunk = run.chunks[chunkId];
        // A false answer means the transfer is finished or failed and already deleted, so the rest
        // of the run is dropped with the local copy.
        if (!FeedChunk(fileId, transfer, chunkId, chunk.data(), uint32_t(chunk.size()))) return;
    }
}

// Called for a file whose transfer the caller decided not to start. Its chunks are then swallowed
// by DropRefusedChunk rather than held, where they would use up the room for early chunks of other
// files.
void CTransferModule::RefuseTransfer(uint32_t fileId) {
    CMutexLock lock(m_Mutex);
    // Registered meanwhile: the transfer runs, and its chunks are its own.
    if (m_Transfers.count(fileId)) return;
    DropHeld(fileId);
    const double now = platform::Clock().Now();
    DropStaleRefusals(now);
    // The table is bounded, and an ID already in it needs no new place. When it is full, the one
    // quiet for longest is forgotten; later chunks of that sending, not being chunk 0, are still
    // thrown away by HoldChunk.
    if (!m_Refused.count(fileId) && m_Refused.size() >= kMaxRefusedTransfers) {
        auto oldest = std::min_element(m_Refused.begin(), m_Refused.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        m_Refused.erase(oldest);
    }
    m_Refused[fileId] = now;
    VLOG_REPEATS(4, "Transfer: file ID " << fileId << " refused by its caller, its chunks are dropped");
}

// True means the chunk belonged to a refused sending and is dealt with. Each one renews the time,
// so a long sending stays refused as long as its chunks keep coming, unlike a held run, which ages
// from its first chunk.
bool CTransferModule::DropRefusedChunk(uint32_t fileId, uint32_t length) {
    auto refused = m_Refused.find(fileId);
    if (refused == m_Refused.end()) return false;
    const double now = platform::Clock().Now();
    if (now - refused->second >= kHeldChunkLifetime) {
        // Quiet for long enough: whatever comes now belongs to a new sending.
        m_Refused.erase(refused);
        return false;
    }
    ++m_RefusedChunks;
    // The end of the sending: nothing more of it comes.
    if (length == 0) m_Refused.erase(refused);
    else refused->second = now;
    return true;
}

void CTransferModule::DropStaleRefusals(double now) {
    for (auto it = m_Refused.begin(); it != m_Refused.end();) {
        if (now - it->second >= kHeldChunkLifetime) it = m_Refused.erase(it);
        else ++it;
    }
}

size_t CTransferModule::RefusedTransfers() {
    CMutexLock lock(m_Mutex);
    // Refusals that have run out are otherwise removed only when something touches them, so they
    // are cleared before counting.
    DropStaleRefusals(platform::Clock().Now());
    return m_Refused.size();
}

// A running total: unlike the refusals themselves, it is not reset when the connection goes.
uint64_t CTransferModule::RefusedChunksDropped() {
    CMutexLock lock(m_Mutex);
    return m_RefusedChunks;
}

size_t CTransferModule::HeldChunkBytes() {
    CMutexLock lock(m_Mutex);
    return m_HeldBytes;
}

// Includes refused runs, which hold no bytes but still take one of the kMaxHeldTransfers places.
size_t CTransferModule::HeldChunkRuns() {
    CMutexLock lock(m_Mutex);
    return m_HeldRuns.size();
}

// True means the path was refused and the answer sent, so the caller just returns. Without a
// configuration the own folders are not known and nothing is refused here.
bool CTransferModule::InOwnFolders(uint32_t messageId, const char* what, const std::string& path) {
    if (!m_Configuration || !LiesInOwnFolders(path, AgentOwnFolders(*m_Configuration))) return false;
    VLOG(1, "Refused " << what << " " << LogText(path) << ": the agent's own folder");
    ReplyError(messageId, TransferErrorForErrno(EACCES));
    return true;
}

// Finds the folder a pushed file has to stay in: Restores, or the backed-up folder around the
// path. An empty result means refused, with the answer already sent.
std::string CTransferModule::TransferRoot(uint32_t messageId, const std::string& path) {
    if (!IsPlainAbsolutePath(path)) {
        VLOG(1, "Refused file transfer to " << LogText(path) << ": not a plain absolute path");
        ReplyError(messageId, RESPONSE_INVALID_REQUEST);
        return {};
    }
    if (InOwnFolders(messageId, "file transfer", path)) return {};
    const std::string restores = DefaultRestoreFolder();
    if (RelativeBelow(path, restores)) {
        // Created on demand, because CreateTransferPath expects to open an existing root.
        if (!CreateFolder(restores, true)) {
            // Copied at once, as the logging that follows may change errno.
            const int error = errno;
            VLOG(1, "Cannot create " << LogText(restores) << ": (" << error << ") " << strerror(error));
            ReplyError(messageId, TransferErrorForErrno(error));
            return {};
        }
        return restores;
    }
    // The longest matching root wins: for /h/a/b/f, with both /h/a and /h/a/b selected, it is
    // /h/a/b. The exclusions are then tested on the file's own path and not on the root.
    std::string best;
    if (m_Configuration && m_Configuration->m_StorageConfiguration) {
        CFolderConfiguration::Ptr folders = m_Configuration->m_StorageConfiguration->FolderConfiguration();
        std::vector<std::string> roots;
        if (folders) CFolderConfiguration::FindTopLevelPaths(folders->Root().Get(), roots);
        for (const std::string& root : roots)
            if (RelativeBelow(path, root) && root.size() > best.size()) best = root;
        // The same exclusions as the remote file operations: an excluded folder below a
        // selected one (or the product's fixed exclusions) is not the service's to write.
        if (!best.empty() && !m_Configuration->m_StorageConfiguration->IsPathStored(CParsedPath(path, 1))) {
            VLOG(1, "Refused file transfer to " << LogText(path) << ": outside the backup selection");
            ReplyError(messageId, TransferErrorForErrno(EACCES));
            return {};
        }
    }
    if (best.empty()) {
        VLOG(1, "Refused file transfer to " << LogText(path) << ": neither in " << LogText(restores)
                                            << " nor in a backed-up folder");
        ReplyError(messageId, RESPONSE_INVALID_REQUEST);
    }
    return best;
}

bool CTransferModule::CreateTransferPath(uint32_t messageId, const std::string& root, const std::string& folder) {
    // The root is the user's own folder (links the user made on the way to it are followed);
    // what the service named below it is not allowed any link.
    CFd rootFd(OpenRootFolder(root, false));
    // The folder may be the root itself, which is not below itself and so is given as an empty
    // relative path. With root /h/Restores and folder /h/Restores/in/a the relative path is
    // "in/a".
    std::optional<std::string> relative = folder == root ? std::optional<std::string>("") : RelativeBelow(folder, root);
    CFd leaf(rootFd && relative ? OpenFolderBeneath(rootFd.Get(), *relative, true) : -1);
    if (leaf) return true;
    // When the folder is not below the root no system call has failed, so errno says nothing and
    // EXDEV stands in for it. Otherwise errno is that of the open that failed, and it is read
    // before anything else can change it.
    const int error = relative ? errno : EXDEV;
    VLOG(1, "Cannot create transfer folder " << LogText(folder) << ": (" << error << ") " << strerror(error));
    // A link on the way or a path leading out is the request's fault and is answered as invalid.
    // Other errors, such as a full disk, go out as what they are.
    ReplyError(messageId, error == ELOOP || error == EXDEV ? RESPONSE_INVALID_REQUEST : TransferErrorForErrno(error));
    return false;
}

void CTransferModule::HandleTransferFile(CMessage& message) {
    std::map<std::string, std::string> params;
    if (!ParseRequestParameters(message.PayloadString(), params)) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    if (!PathFits(message.Id(), "file transfer", params["filename"])) return;
    CTransferRequest request;
    request.messageId = message.Id();
    request.path = params["filename"];
    // A parameter that is missing reads as an empty string and gives 0, here and for the date.
    request.fileId = uint32_t(strtoul(params["file-id"].c_str(), nullptr, 10));
    request.fileSize = -1;
    // The service sends milliseconds and the file takes seconds: 1500000000123 becomes 1500000000,
    // the rest being cut off.
    request.fileTime = int64_t(strtoull(params["file-date"].c_str(), nullptr, 10) / 1000);
    request.flag = true;
    request.finished = [this](uint32_t id, CTransferService::EResult result, const std::string& error, const std::string&) {
        TransferFinished(id, result, error);
    };
    const std::string folder = RemoveLastPathComponent(request.path);
    if (folder.empty()) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    const std::string root = TransferRoot(message.Id(), request.path);
    // Both calls have answered the service themselves when they fail. The folders are made before
    // the transfer is registered, so they exist when it opens its file.
    if (root.empty() || !CreateTransferPath(message.Id(), root, folder)) return;
    request.confineRoot = root;
    request.finalPath = request.path;
    request.removePartial = true;
    VLOG(3, "Request file transfer: file ID " << request.fileId << " filename " << LogText(request.path));
    // The first of two answers under one message ID; the second comes from FeedChunk when the file
    // is complete. Early chunks cannot overtake it, because InitTransfer only posts their feeding
    // to the loop this handler is running on.
    if (InitTransfer(request)) Reply(message.Id(), msgtype::cl_ok, request.path);
}

}  // namespace velko
