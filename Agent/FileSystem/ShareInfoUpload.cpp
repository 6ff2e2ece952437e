// The share-info upload cycle of the file-system module: the 1 s tick on the worker, the
// generation and compression of the document, the send from the main loop, and the commit or
// reset when the service answers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <malloc.h>

#include "Agent/FileSystem/DoghouseDb.h"
#include "Agent/FileSystem/FileSystemModule.h"
#include "Agent/FileSystem/TestHooks.h"
#include "Agent/shell/services/ChunkService.h"
#include "Agent/shell/services/Session.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/contract/AgentEvents.h"
#include "common/os/Paths.h"
#include "common/text/LogText.h"

namespace velko {

namespace {

constexpr size_t kGzipBlock = 16384;

// A lock the holder may give up before the end of its scope.
class CReleasableLock {
public:
    explicit CReleasableLock(CMutex& mutex) : m_Mutex(mutex) { m_Mutex.Lock(); }
    ~CReleasableLock() { Unlock(); }
    void Unlock() {
        if (m_Held) m_Mutex.Unlock();
        m_Held = false;
    }

private:
    CMutex& m_Mutex;
    bool m_Held = true;
};

}  // namespace

int64_t GzipFile(const std::string& output, const std::string& input) {
    z_stream stream{};
    if (int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
        VLOG(1, "deflateInit2 failed: " << rc);
        return 0;
    }
    FILE* in = fopen(input.c_str(), "rbe");
    if (!in) {
        VLOG(1, "Cannot open input file " << input);
        deflateEnd(&stream);
        return 0;
    }
    int outFd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    FILE* out = outFd >= 0 ? fdopen(outFd, "wb") : nullptr;
    if (!out) {
        VLOG(1, "Cannot open output file " << output);
        if (outFd >= 0) close(outFd);
        fclose(in);
        deflateEnd(&stream);
        return 0;
    }
    unsigned char inBuffer[kGzipBlock];
    unsigned char outBuffer[kGzipBlock];
    int64_t total = 0;
    bool ok = true;
    int flush = Z_NO_FLUSH;
    do {
        size_t n = fread(inBuffer, 1, sizeof inBuffer, in);
        if (ferror(in)) {
            ok = false;
            break;
        }
        total += int64_t(n);
        flush = feof(in) ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = inBuffer;
        stream.avail_in = unsigned(n);
        do {
            stream.next_out = outBuffer;
            stream.avail_out = sizeof outBuffer;
            int rc = deflate(&stream, flush);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                VLOG(1, "deflate failed: " << rc);
                ok = false;
                break;
            }
            size_t produced = sizeof outBuffer - stream.avail_out;
            if (produced && fwrite(outBuffer, 1, produced, out) != produced) {
                ok = false;
                break;
            }
        } while (stream.avail_out == 0);
    } while (ok && flush != Z_FINISH);
    deflateEnd(&stream);
    fclose(in);
    if (fflush(out) != 0 || fsync(fileno(out)) != 0) ok = false;
    if (fclose(out) != 0) ok = false;
    if (!ok) {
        unlink(output.c_str());
        return 0;
    }
    return total;
}

void CFileSystemModule::RequestSendShareInfo(EShareInfoType type) {
    CMutexLock lock(m_Mutex);
    if (m_shareInfoRequest != kShareInfoInit) m_shareInfoRequest = type;
}

void CFileSystemModule::SetScanning(bool scanning) {
    if (m_scanning.exchange(scanning) == scanning) return;
    NotificationManager().NotifyAgentEvent(contract::events::kScanActivity,
                                           {{contract::events::kScanning, scanning ? "1" : "0"}});
}

void CFileSystemModule::CheckScanning() {
    if (!m_scanning) return;
    if (!m_Watcher->IsScanCompleted() || m_ShareStorage->HaveChanges()) return;
    SetScanning(false);
}

void CFileSystemModule::TimerTick(CTimer*) {
    std::function<void()> observer;
    {
        CMutexLock lock(m_Mutex);
        observer = m_TickObserver;
    }
    if (observer) observer();
    ++m_Ticks;
    if (!m_worker) {
        CRunLoop::Current().Stop();
        return;
    }
    const bool waitingForSpace = WaitingForDiskSpace();
    const bool catchingUp = !waitingForSpace && CatchingUp();
    CReleasableLock lock(m_Mutex);
    if (CShareDb* db = m_ShareStorage->Db()) db->DoghouseDb().TimerTick();
    ++m_timerCounter;
    if (m_initBackoffTicks > 0) --m_initBackoffTicks;
    if (m_timerInterval != 0 && m_timerCounter >= m_timerInterval) {
        m_timerCounter = 0;
        if (m_shareInfoRequest != kShareInfoInit) m_shareInfoRequest = kShareInfoUpdate;
    }
    const bool reconcile = m_sharesModified || m_timerCounter % kReconcileEvery == 0;
    // A complete inventory the service refused is not sent again at once: a refusal loop would
    // send the whole tree every second.
    const bool sendWanted = m_shareInfoRequest != kShareInfoNone && m_logged && !catchingUp &&
                            !(m_shareInfoRequest == kShareInfoInit && m_initBackoffTicks > 0);
    bool busy = !m_shareInfoFilename.empty() || m_answerPending || m_scanning || waitingForSpace || catchingUp;
    if (m_shareInfoFilename.empty() && !m_answerPending) {
        const bool modified = m_sharesModified;
        m_sharesModified = false;
        lock.Unlock();
        CheckScanning();
        if (modified) {
            VLOG(4, "Full rescan: shares modified");
            m_Watcher->StartFullRescan();
            m_RescanCounter = 0;
            SetScanning(true);
        }
        if (waitingForSpace) {
            // Nothing is generated or committed until what the full disk stopped went through.
        } else if (reconcile) {
            m_ShareStorage->ReconcileShares();
        } else if (sendWanted && m_ShareStorage->IsInitialScanCompleted()) {
            m_postponedCount = 0;
            GenerateShareInfo();
        }
    } else {
        lock.Unlock();
        CheckScanning();
        if (reconcile || sendWanted) VLOG(4, "Postponing share info processing, sending share info...");
        if (sendWanted && m_postponedCount++ >= kResponseTimeoutTicks) {
            VLOG(4, "Share info update response timeout");
            if (ISession* session = m_Session) m_MainQueue.Call([session] { session->Reconnect(); });
        }
    }
    // The loop may have been stopped by a database failure above: nothing more this tick.
    if (!m_ShareStorage->Db() || m_ShareStorage->Db()->HasDbError()) return;
    const int files = m_ShareStorage->GetTotalFiles();
    const int folders = m_ShareStorage->GetTotalFolders();
    if (files != m_totalFiles || folders != m_totalFolders) {
        busy = true;
        m_totalFiles = files;
        m_totalFolders = folders;
        OnReportStatus();
        // The upload service is published and withdrawn on the main thread: it is asked there.
        m_MainQueue.Call([] {
            if (CChunkService* chunks = CAgentService<CChunkService>::s_Instance) chunks->UpdateStoreStatus();
        });
    } else if (int scanned = m_Scanner.Statistics().files; scanned != m_lastScannedFiles) {
        busy = true;
        m_lastScannedFiles = scanned;
        OnReportStatus();
    }
    ++m_RescanCounter;
    const double minutes = m_Configuration ? m_Configuration->Numbers()->full_rescan_iterval : 86400.0;
    if (double(m_RescanCounter) >= minutes * 60) {
        VLOG(4, "Full rescan: interval elapsed");
        m_Watcher->StartFullRescan();
        m_RescanCounter = 0;
        busy = true;
    }
    NoteRest(busy);
}

void CFileSystemModule::NoteRest(bool busy) {
    if (busy) {
        m_quietTicks = 0;
        m_releaseDue = true;
        return;
    }
    if (!m_releaseDue || ++m_quietTicks < kRestTicks) return;
    m_releaseDue = false;
    // A first inventory or a large commit fills the database's page cache (16 MiB) and leaves
    // its freed blocks in the heaps; at rest neither is needed. The next pass reads the pages back
    // from the system's cache.
    m_ShareStorage->ReleaseMemory();
#ifdef __GLIBC__
    // main keeps up to 32 MiB of freed heap top per arena for the transfers' batches: the inventory's
    // passes leave that much behind in the worker's arena and the main loop's, and the freed
    // blocks inside the heaps are kept as well until trimmed.
    malloc_trim(0);
#endif
    VLOG(4, "Share info at rest: memory given back");
}

bool CFileSystemModule::WaitingForDiskSpace() {
    CShareDb* db = m_ShareStorage->Db();
    if (!db) return false;
    if (!db->DiskFull() && !m_commitRetryDue && !m_ShareStorage->ReplayDue()) {
        if (m_diskFullTicks != 0) db->EndDiskFullEpisode();
        m_diskFullTicks = 0;
        return false;
    }
    // The folders of an earlier retry that are still queued are set aside again first (quickly,
    // while the mark is set): a retry now would queue their parents behind them.
    if (m_Scanner.IsCatchingUp()) return true;
    // Retried as soon as the space it needs is there, and once an interval whatever statvfs says
    // (quotas and reserved blocks are not all visible there).
    ++m_diskFullTicks;
    int interval;
    {
        CMutexLock lock(m_Mutex);
        interval = m_timerInterval > 0 ? m_timerInterval : kDefaultTimerInterval;
    }
    const long long free = db->FreeBytes();
    const bool roomNow = free < 0 || free >= db->BytesNeeded();
    if (!(roomNow && m_diskFullTicks % kDiskFullRetryTicks == 0) && m_diskFullTicks % interval != 0) return true;
    CScanRequest rescans = db->TakeDiskFullRescans();
    if (m_commitRetryDue) {
        CScanRequest request;
        if (m_ShareStorage->SetSequence(m_commitRetry, &request)) {
            VLOG(3, "New sequence number " << LogText(m_commitRetry) << " committed after the disk had room again");
            m_commitRetryDue = false;
            Rescan(request);
        } else if (!db->DiskFull()) {
            m_commitRetryDue = false;  // another failure: the database run ends and starts again
        }
    } else if (m_ShareStorage->ReplayDue()) {
        CScanRequest request;
        if (m_ShareStorage->RetryJournalReplay(&request)) Rescan(request);
    }
    if (db->DiskFull()) {
        // Still no room: the folders wait for the next retry.
        CMutexLock dbLock(db->Mutex());
        for (const std::string& path : rescans.Recursive()) db->DiskFullRescans().AddRecursive(path);
        for (const std::string& path : rescans.Nonrecursive()) db->DiskFullRescans().AddNonrecursive(path);
        return true;
    }
    if (!rescans.IsEmpty()) VLOG(3, "The share info database has room again: listing the folders it missed");
    CatchUp(rescans);
    return m_commitRetryDue || m_ShareStorage->ReplayDue();
}

void CFileSystemModule::CatchUp(const CScanRequest& request) {
    if (request.IsEmpty()) return;
    for (const auto& [path, recursive] : request.ParentsFirst()) m_Watcher->CatchUpFolder(path, recursive);
    m_catchUpTicks = 0;
}

bool CFileSystemModule::CatchingUp() {
    if (m_catchUpTicks < 0) return false;
    int interval;
    {
        CMutexLock lock(m_Mutex);
        interval = m_timerInterval > 0 ? m_timerInterval : kDefaultTimerInterval;
    }
    if (m_Scanner.IsCatchingUp() && ++m_catchUpTicks < kCatchUpHoldIntervals * interval) return true;
    VLOG(3, "Caught up with the folders the full disk kept out (" << m_catchUpTicks << " ticks)");
    m_catchUpTicks = -1;
    RequestSendShareInfo(kShareInfoUpdate);
    return false;
}

void CFileSystemModule::Rescan(const CScanRequest& request) {
    for (const std::string& path : request.Recursive()) m_Watcher->RescanFolder(path, true);
    for (const std::string& path : request.Nonrecursive()) m_Watcher->RescanFolder(path, false);
}

void CFileSystemModule::GenerateShareInfo() {
    CScanRequest request;
    CReleasableLock lock(m_Mutex);
    int type = m_shareInfoRequest == kShareInfoNone ? kShareInfoUpdate : m_shareInfoRequest;
    const std::string sequence = m_ShareStorage->GetSequence();
    if (sequence == "0") {
        type = kShareInfoInit;  // the service holds nothing yet
    } else if (type == kShareInfoInit) {
        if (!m_ShareStorage->SetSequence("0", &request)) {
            // The request stays; a full disk retries the reset when space returns.
            NoteCommitFailure("0");
            return;
        }
        Rescan(request);
        request.Clear();
    }
    if (!m_shareInfoFilename.empty()) {
        if (type == kShareInfoUpdate) return;  // the update waits for the answer
        RemoveShareInfoFile();
    }
    m_shareInfoRequest = kShareInfoNone;
    lock.Unlock();

    const std::string base = m_ShareStorage->DbPath();
    if (base.empty()) return;
    std::string name;
    if (type == kShareInfoUpdate) {
        name = base + "_change_" + m_ShareStorage->GetSequence() + ".xml";
    } else {
        name = base + "_complete_" + std::to_string(static_cast<long long>(time(nullptr))) + ".xml";
        VLOG(4, "Generate full share_info " << name);
    }
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        VLOG(2, "Cannot create share_info file " << name << " (" << strerror(errno) << ")");
        return;
    }
    close(fd);
    bool written;
    {
        std::ofstream file(name, std::ios::binary | std::ios::trunc);
        if (!file) {
            VLOG(2, "Cannot create share_info file " << name << " (" << strerror(errno) << ")");
            unlink(name.c_str());
            return;
        }
        XmlWriter writer(file, XmlWriter::Utf8);
        if (type == kShareInfoUpdate) {
            written = m_ShareStorage->GenerateXml(writer, file, true, &request);
        } else {
            if (CShareDb* db = m_ShareStorage->Db()) {
                CMutexLock storageLock(m_ShareStorage->Mutex());
                CMutexLock dbLock(db->Mutex());
                try {
                    db->DoghouseDb().ResetAllAllowanceCounters();
                } catch (const std::exception& e) {
                    VLOG(2, "Resetting the doghouse allowances failed: " << e.what());
                }
            }
            written = m_ShareStorage->GenerateXml(writer, file, false, nullptr);
        }
        file.flush();
        if (!file) written = false;
    }
    Rescan(request);
    if (!written) {
        unlink(name.c_str());
        // A full disk stopped the document (the commit before a complete one, or the journal's
        // replay): it is asked for again and made once there is room.
        if (CShareDb* db = m_ShareStorage->Db(); db && db->DiskFull()) RequestSendShareInfo(EShareInfoType(type));
        if (type == kShareInfoInit) VLOG(2, "Exception during generation of share info init: " << name);
        return;
    }
    if (type == kShareInfoUpdate) VLOG(4, "Generate update share_info " << name);
    VLOG(3, "++++ Sending " << name);
    if (CShareDb* db = m_ShareStorage->Db()) {
        CMutexLock storageLock(m_ShareStorage->Mutex());
        CMutexLock dbLock(db->Mutex());
        try {
            db->DoghouseDb().ResetAllowedState();
        } catch (const std::exception& e) {
            VLOG(2, "Resetting the doghouse allowed state failed: " << e.what());
        }
    }
    SendShareInfoFile(name, type == kShareInfoInit);
}

void CFileSystemModule::SendShareInfoFile(const std::string& document, bool complete) {
    const std::string compressed = document + ".gz";
    int64_t size = GzipFile(compressed, document);
    if (size == 0) return;  // the document stays until overwritten or the next start
    unlink(document.c_str());
    CMutexLock lock(m_Mutex);
    RemoveShareInfoFile();
    m_shareInfoFilename = compressed;
    m_shareInfoFileComplete = complete;
    m_shareInfoOriginalSize = size;
    // The send timer lives on the main loop, where only it may be moved.
    m_MainQueue.Call([this] {
        if (m_shareInfoTimer.IsRegistered()) m_shareInfoTimer.SetNextFire(0);
    });
}

void CFileSystemModule::RemoveShareInfoFile() {
    if (!m_shareInfoFilename.empty() && !ShareInfoDebug()) unlink(m_shareInfoFilename.c_str());
    m_shareInfoFilename.clear();
    // The id belongs to the file: an answer to a dropped document must never commit (or delete)
    // the one that replaces it.
    if (unsigned id = m_shareInfoMsgId.exchange(0); id != 0 && m_Session)
        m_Session->Dispatcher().RemoveResponseHandler(id);
}

void CFileSystemModule::CheckShareInfoSendFile(CTimer*) {
    if (!m_logged || !m_Session) return;
    CMutexLock lock(m_Mutex);
    if (m_shareInfoFilename.empty()) return;
    const unsigned id = m_Session->NextMessageId();
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", id);
    VLOG(4, "Send share_info " << m_shareInfoFilename << ", msg id " << hex);
    CSmartPtr<CFileContentProvider*> provider(new CFileContentProvider);
    if (int error = provider->Initialize(m_shareInfoFilename, true); error != 0) {
        VLOG(1, "Error while opening share_info file " << m_shareInfoFilename << ": " << strerror(error));
        RemoveShareInfoFile();
        return;
    }
    if (!m_Session->SendCompressedMessage(2, msgtype::cl_share_info, id, CSmartPtr<CContentProvider*>(provider.Get()),
                                          static_cast<unsigned long long>(m_shareInfoOriginalSize))) {
        VLOG(4, "SHARE_INFO not completed, trying resend in 5s");
        m_shareInfoTimer.SetNextFire(kResendDelay);
        return;
    }
    m_shareInfoMsgId = id;
    m_Session->Dispatcher().RegisterResponseHandler(id, this, &CFileSystemModule::HandleShareInfoResp);
    // Tests: the database run ends (as after a passing database error) before the answer comes.
    if (test_hooks::Reached("shareinfo-sent")) m_WorkerQueue.Call([] { CRunLoop::Current().Stop(); });
}

void CFileSystemModule::HandleShareInfoResp(CMessage& message) {
    char type[16];
    snprintf(type, sizeof type, "0x%x", unsigned(message.Type()));
    VLOG(4, "SHARE_INFO response: id=" << message.Id() << ", type=" << type);
    bool complete;
    {
        CMutexLock lock(m_Mutex);
        // An answer to a document that a complete inventory has replaced since says nothing
        // about the file now in flight.
        if (message.Id() != m_shareInfoMsgId.load()) {
            VLOG(2, "SHARE_INFO response to a replaced document ignored: id=" << message.Id());
            return;
        }
        complete = m_shareInfoFileComplete;
        RemoveShareInfoFile();
        m_answerPending = true;
    }
    auto answered = [this] {
        CMutexLock lock(m_Mutex);
        m_answerPending = false;
    };
    auto refused = [this, complete, answered] {
        if (complete) NoteRefusedComplete();
        RequestShareInfoInit();
        answered();
    };
    if (message.Type() == msgtype::srv_ok) {
        const std::string body = message.PayloadString();
        const size_t first = body.find(';');
        // "a;" is one field: a trailing separator adds none.
        if (first == std::string::npos || first + 1 >= body.size()) {
            VLOG(2, "Invalid srv_ok: wrong format: id=" << message.Id() << " " << LogText(body));
            m_WorkerQueue.Call(refused);
            return;
        }
        const size_t second = body.find(';', first + 1);
        std::string sequence = body.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        m_WorkerQueue.Call([this, sequence, complete, answered] {
            if (complete) m_refusedCompletes = 0;
            CommitShareInfoUpdate(sequence);
            answered();
            if (complete) test_hooks::Reached("complete-committed");
        });
        return;
    }
    VLOG(2, "Server request error: wrong format: id=" << message.Id() << ", type=" << type);
    m_WorkerQueue.Call(refused);
}

void CFileSystemModule::NoteRefusedComplete() {
    ++m_refusedCompletes;
    int interval;
    {
        CMutexLock lock(m_Mutex);
        interval = m_timerInterval > 0 ? m_timerInterval : kDefaultTimerInterval;
    }
    long wait = interval;
    for (int i = 1; i < m_refusedCompletes && wait < kMaxInitBackoff; ++i) wait *= 2;
    if (wait > kMaxInitBackoff) wait = kMaxInitBackoff;
    m_initBackoffTicks = int(wait);
    VLOG(2, "Complete share info refused " << m_refusedCompletes << " time(s) in a row: the next one in " << wait
                                           << " s");
}

void CFileSystemModule::CommitShareInfoUpdate(const std::string& sequence) {
    VLOG(3, "New sequence number " << LogText(sequence));
    CScanRequest request;
    if (m_ShareStorage->SetSequence(sequence, &request)) Rescan(request);
    else NoteCommitFailure(sequence);
}

void CFileSystemModule::NoteCommitFailure(const std::string& sequence) {
    CShareDb* db = m_ShareStorage->Db();
    if (!db || !db->DiskFull()) return;  // any other failure ends the database run
    m_commitRetry = sequence;
    m_commitRetryDue = true;
}

void CFileSystemModule::RequestShareInfoInit() {
    CScanRequest request;
    if (m_ShareStorage->SetSequence("0", &request)) Rescan(request);
    else NoteCommitFailure("0");
    RequestSendShareInfo(kShareInfoInit);
}

void CFileSystemModule::HandleRequestShareInfo(CMessage& message) {
    if (m_Session) m_Session->SendMessage(CMessage(msgtype::cl_ok, message.Id(), 0));
    VLOG(3, "Server request full share_info");
    RequestSendShareInfo(kShareInfoInit);
}

void CFileSystemModule::DeleteTempFiles() {
    if (!m_Configuration) return;
    const std::string db = m_Configuration->GetShareInfoFilename();
    const size_t slash = db.rfind('/');
    if (slash == std::string::npos) return;
    const std::string folder = slash == 0 ? std::string("/") : db.substr(0, slash);
    const std::string base = db.substr(slash + 1);
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    auto endsWith = [](const std::string& s, const char* tail) {
        size_t n = strlen(tail);
        return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
    };
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Only this database's own documents, never another account's.
        if (name.compare(0, base.size() + 8, base + "_change_") != 0 &&
            name.compare(0, base.size() + 10, base + "_complete_") != 0)
            continue;
        if (!endsWith(name, ".xml") && !endsWith(name, ".xml.gz")) continue;
        struct stat st;
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) VLOG(4, "Deleted leftover share info file " << name);
    }
    closedir(dir);
}

}  // namespace velko
