/*
 * Keeps the latest store status sent by the service, passes it on as an event, and asks for the
 * storage quota on a timer. A notice enters through HandleNotifyStoreStatus, replaces counters and
 * texts under *m_Mutex, goes out through NotifyStoreStatus and then brings the next quota request
 * forward through UpdateStoreStatus. Quota and folder answers go to the settings object unparsed.
 * AttachUploads has to come before Initialize, because Initialize zeroes the counters through the
 * attached pointers. Requests go out only between OnAuthenticated and OnDisconnected, and Halt
 * withdraws what Initialize registered.
 */
#include "Agent/store/StoreStatus.h"

#include <cstdlib>

#include "Agent/shell/services/Session.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/contract/AgentEvents.h"
#include "common/data/InternalDump.h"
#include "common/data/RequestParameters.h"
#include "common/text/LogText.h"
#include "common/text/ServiceNumbers.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace {

// Shared by all instances; atomic because it can be set and read on different threads. 1.0 leaves
// the delays as they are.
std::atomic<double> g_TimeScale{1.0};

// About 68 years: the next upload is never announced further ahead.
constexpr int64_t kMaxSecondsToNextUpload = INT32_MAX;

// The settings layer keeps no service document of 1 MiB or more; a larger answer is dropped
// before it is copied or logged.
constexpr size_t kMaxStoredDocument = 1048576;

// Checks the payload size without copying the payload. The bound is exclusive: 1048575 bytes pass,
// 1048576 are refused with a log line.
bool DocumentTooLarge(const char* name, const CMessage& message) {
    if (message.Payload().Size() < kMaxStoredDocument) return false;
    VLOG(1, "Refused " << name << ": " << message.Payload().Size() << " bytes, at most " << kMaxStoredDocument - 1
                       << " are kept");
    return true;
}

// A decimal number read as far as it is decimal; 0 when absent or not a number at all.
unsigned long long UnsignedParameter(const std::map<std::string, std::string>& parameters, const char* key) {
    auto it = parameters.find(key);
    if (it == parameters.end()) return 0;
    // With base 10, "77abc" gives 77 and "x12" gives 0, so a malformed value cannot be told from a
    // real zero.
    return strtoull(it->second.c_str(), nullptr, 10);
}

// An absent key and an empty value both come back as an empty string.
std::string TextParameter(const std::map<std::string, std::string>& parameters, const char* key) {
    auto it = parameters.find(key);
    return it == parameters.end() ? std::string() : it->second;
}

}  // namespace

// Only binds the timer to PollTimeout; it does not run until StartTimer registers it on a loop.
CStoreStatus::CStoreStatus() : m_StorageStatusPollTimer(this, &CStoreStatus::PollTimeout) {}

// The mutex and counters are kept as pointers, not copied, so they must stay alive as long as this
// object uses them.
void CStoreStatus::AttachUploads(CMutex& uploadsMutex, const SCounterRefs& counters,
                                 std::function<unsigned long long()> runningSentBytes) {
    m_Mutex = &uploadsMutex;
    m_Counters = counters;
    m_RunningSentBytes = std::move(runningSentBytes);
}

// After an explicit Halt, m_Protocol is already null, so the handlers and client lists are not
// touched a second time.
CStoreStatus::~CStoreStatus() { Halt(); }

// A scale outside the range falls back to 1.0. With 0.1, the idle interval of 600 s becomes 60 s.
void CStoreStatus::SetTimeScale(double scale) { g_TimeScale.store(scale > 0 && scale <= 1 ? scale : 1.0); }

double CStoreStatus::Scaled(double seconds) const {
    // kNever is a marker, not a duration, so it passes through unscaled to keep its meaning for
    // the timer.
    return seconds == CTimer::kNever ? seconds : seconds * g_TimeScale.load();
}

bool CStoreStatus::Initialize(CConfiguration* configuration, ISession* session, bool joinClientLists) {
    m_Configuration = configuration;
    m_Protocol = session;
    // The loop of the calling thread becomes the one that runs the timer and the posted calls, so
    // this has to be called on the main loop.
    m_Loop = CRunLoop::Current();
    m_Calls.Initialize(m_Loop);
    m_Authenticated = false;
    m_PollingInterval.store(0);
    m_PollRequestTimestamp = 0;
    {
        // With uploads attached these are the module's own counters, so they are reset under its
        // lock.
        CMutexLock lock(*m_Mutex);
        *m_Counters.totalBytes = *m_Counters.storedBytes = 0;
        *m_Counters.totalFiles = *m_Counters.storedFiles = 0;
        m_StoreNextUploadTimestamp = 0;
    }
    // Without a session no handlers are registered and requests are skipped later on.
    if (m_Protocol) {
        CMessageDispatcher& dispatcher = m_Protocol->Dispatcher();
        dispatcher.RegisterHandler(msgtype::srv_notify_store_status, this, &CStoreStatus::HandleNotifyStoreStatus);
        dispatcher.RegisterHandler(msgtype::srv_resp_quota, this, &CStoreStatus::HandleRespQuota);
        dispatcher.RegisterHandler(msgtype::srv_resp_folder_storage, this, &CStoreStatus::HandleRespFolderStorage);
        if (joinClientLists) {
            m_Protocol->AddClient(this);
            NotificationManager().AddClient(this);
            // Remembered so that Halt leaves the client lists only if this object joined them.
            m_JoinedClients = true;
        }
    }
    return true;
}

void CStoreStatus::Halt() {
    // The handlers and client lists go first, while m_Protocol is still set; it is cleared at the
    // end.
    if (m_Protocol) {
        CMessageDispatcher& dispatcher = m_Protocol->Dispatcher();
        dispatcher.UnregisterHandler(msgtype::srv_notify_store_status);
        dispatcher.UnregisterHandler(msgtype::srv_resp_quota);
        dispatcher.UnregisterHandler(msgtype::srv_resp_folder_storage);
        if (m_JoinedClients) {
            m_Protocol->RemoveClient(this);
            NotificationManager().RemoveClient(this);
            m_JoinedClients = false;
        }
    }
    // The queue is halted before the timer is unregistered, because a queued StartTimer would
    // register the timer again.
    m_Calls.Halt();
    m_StorageStatusPollTimer.Unregister();
    m_Authenticated = false;
    m_Configuration = nullptr;
    m_Protocol = nullptr;
}

// --- Session and program events ---------------------------------------------------------------

void CStoreStatus::OnAuthenticated() {
    // Set before polling starts, since RequestStorageQuotaStatus sends nothing without it.
    m_Authenticated = true;
    m_PollRequestTimestamp = 0;
    m_PollingInterval.store(0);
    // The first quota request follows 10 s after login, then one every 600 s.
    StartPolling(kIdleInterval, kLoginFirstPoll);
}

void CStoreStatus::OnDisconnected() {
    m_Authenticated = false;
    // m_PollingInterval keeps its last value, so PollingInterval() does not tell whether the timer
    // runs; PollTimerRunning() does.
    m_StorageStatusPollTimer.Unregister();
}

// Asks for the quota again when the account's quota size changes. The values "100", "200", "200",
// "300" in turn cause two requests, at the first "200" and at "300".
void CStoreStatus::OnPropertiesChanged(const TStringMap& properties) {
    auto it = properties.find("account.quota_size");
    if (it == properties.end()) return;
    // The first value after start-up is only remembered: it is no change the programs missed.
    if (!m_QuotaSize.empty() && m_QuotaSize != it->second) UpdateStoreStatus();
    m_QuotaSize = it->second;
}

// Stays silent until there is something to tell: at least one file in the total, or a warning
// text.
void CStoreStatus::OnReportStatus() {
    bool report;
    {
        CMutexLock lock(*m_Mutex);
        report = *m_Counters.totalFiles != 0 || !m_StoreWarnMsg.empty();
    }
    // Called after the lock is released, because NotifyStoreStatus takes it itself.
    if (report) NotifyStoreStatus();
}

void CStoreStatus::OnAgentEvent(const std::string& name, const std::map<std::string, std::string>&) {
    if (name == contract::events::kReqStorageFolders) RequestStorageFoldersStatus();
}

// --- Requests and the poll schedule -----------------------------------------------------------

void CStoreStatus::UpdateStoreStatus() {
    // The timer belongs to the main loop: other threads hand the decision over to it.
    if (!m_Loop || !m_Loop->BelongsToCurrentThread()) {
        // The posted call runs this method again on the loop's thread, where the check lets it
        // through.
        Post([this] { UpdateStoreStatus(); });
        return;
    }
    // With a timer running, the request is not sent at once: its next fire is moved to half a
    // second ahead, so calls in quick succession can share one request.
    if (!m_StorageStatusPollTimer.IsRegistered()) RequestStorageQuotaStatus();
    else m_StorageStatusPollTimer.SetNextFire(Scaled(kSoonDelay));
}

// The interval is published at once on the calling thread, while the timer itself changes later on
// the main loop. Until then PollingInterval() can already show the new pace.
void CStoreStatus::StartPolling(double interval, double firstDelay) {
    VLOG(4, "Storage Status poll settings: initial " << firstDelay << " interval " << interval);
    Post([this, firstDelay, interval] { StartTimer(firstDelay, interval); });
    m_PollingInterval.store(interval);
}

void CStoreStatus::StartTimer(double firstDelay, double interval) {
    // Drops the old schedule first, so that a new one replaces it instead of waiting for its next
    // fire.
    m_StorageStatusPollTimer.Unregister();
    m_StorageStatusPollTimer.RegisterAsTimer(m_Loop, Scaled(firstDelay), Scaled(interval));
}

void CStoreStatus::Post(std::function<void()> fn) { m_Calls.Call(std::move(fn)); }

void CStoreStatus::PollTimeout(CTimer*) { RequestStorageQuotaStatus(); }

void CStoreStatus::RequestStorageQuotaStatus() {
    // Skipped without an error when logged out or halted; a timer fire or a posted call may still
    // arrive in that state.
    if (!m_Authenticated || !m_Protocol) return;
    m_PollRequestTimestamp = platform::UnixNow();
    m_Protocol->SendMessage(CMessage(msgtype::cl_req_quota, m_Protocol->NextMessageId(), 0));
}

void CStoreStatus::RequestStorageFoldersStatus() {
    if (!m_Authenticated || !m_Protocol) return;
    m_Protocol->SendMessage(CMessage(msgtype::cl_req_folder_storage, m_Protocol->NextMessageId(), 0));
}

// --- Messages ---------------------------------------------------------------------------------

void CStoreStatus::HandleNotifyStoreStatus(CMessage& message) {
    // Parsed into a local map first: an unreadable notice gets an error reply and leaves the
    // stored status as it was.
    std::map<std::string, std::string> parameters;
    if (!ParseRequestParameters(message.PayloadString(), parameters)) {
        if (m_Protocol) m_Protocol->SendErrorReply(message.Id(), "Invalid notification", 0);
        return;
    }
    // The acknowledgement carries the id of the notice, which ties it to that notice.
    if (m_Protocol) m_Protocol->SendMessage(CMessage(msgtype::cl_ok, message.Id(), 0));
    SCounters counters;
    {
        // One lock covers the whole notice, so readers under the lock never see half of it.
        // Running bytes are added after the stored value is replaced: 1000 reported and 5000000
        // sent give 5001000.
        CMutexLock lock(*m_Mutex);
        *m_Counters.totalBytes = UnsignedParameter(parameters, "total-bytes");
        *m_Counters.totalFiles = (unsigned long)UnsignedParameter(parameters, "total-files");
        *m_Counters.storedBytes = UnsignedParameter(parameters, "stored-bytes");
        *m_Counters.storedFiles = (unsigned long)UnsignedParameter(parameters, "stored-files");
        // The service has not counted what the running uploads sent so far.
        if (m_RunningSentBytes) *m_Counters.storedBytes += m_RunningSentBytes();
        // A given delay is clamped to 0 at least and then added to the current time, so "-5" means
        // now and "60" means in a minute. Only a missing delay is stored as 0.
        m_StoreNextUploadTimestamp =
            parameters.count("secs-to-next-upload")
                ? time_t(SaturatedAdd(platform::UnixNow(), ServiceInteger(TextParameter(parameters, "secs-to-next-upload"),
                                                                "secs-to-next-upload", 0, kMaxSecondsToNextUpload)))
                : 0;
        // Each notice replaces the whole set: a text it leaves out becomes empty, so a notice
        // without "warn-mesg" clears an earlier warning.
        m_StoreBannedFiles = (unsigned long)UnsignedParameter(parameters, "banned-files");
        m_StoreInfoUrl = TextParameter(parameters, "info-url");
        m_StoreWarnMsg = TextParameter(parameters, "warn-mesg");
        m_StoreWarnUrl = TextParameter(parameters, "warn-url");
        m_BackupStoppedQuota = TextParameter(parameters, "backup-stopped-quota");
        m_XMLParsing = TextParameter(parameters, "xml-parsing");
        // Copied under the lock so that the log line can use the counters after it is released.
        counters = Counters();
    }
    VLOG(4, "Store status: files " << counters.storedFiles << "/" << counters.totalFiles << ", bytes "
                                   << counters.storedBytes << "/" << counters.totalBytes << ", banned "
                                   << m_StoreBannedFiles << ", info-url " << m_StoreInfoUrl << ", warn-mesg "
                                   << m_StoreWarnMsg << ", warn-url " << m_StoreWarnUrl << ", backup-stopped-quota "
                                   << m_BackupStoppedQuota << ", xml-parsing " << m_XMLParsing);
    // The event goes out first, with the lock free again; the quota request follows.
    NotifyStoreStatus();
    UpdateStoreStatus();
}

void CStoreStatus::HandleRespQuota(CMessage& message) {
    // The size is checked before PayloadString makes a copy. No reply is sent, whether the answer
    // is kept or dropped.
    if (DocumentTooLarge("srv_resp_quota", message)) return;
    std::string body = message.PayloadString();
    VLOG(4, "HandleRespQuota: " << LogText(body));
    if (m_Configuration) m_Configuration->SetStorageQuotaStatus(body);
}

void CStoreStatus::HandleRespFolderStorage(CMessage& message) {
    if (DocumentTooLarge("srv_resp_folder_storage", message)) return;
    std::string body = message.PayloadString();
    VLOG(4, "HandleRespFolderStorage: " << LogText(body));
    if (m_Configuration) m_Configuration->SetStorageFoldersStatus(body);
}

void CStoreStatus::NotifyStoreStatus() {
    std::vector<std::pair<std::string, std::string>> values;
    {
        CMutexLock lock(*m_Mutex);
        // Turned into text under the lock, so that the event describes one consistent state and is
        // posted without holding the lock. "total-progress" is the constant "0" here.
        values = {
            {"total-bytes", std::to_string(*m_Counters.totalBytes)},
            {"total-files", std::to_string(*m_Counters.totalFiles)},
            {"stored-bytes", std::to_string(*m_Counters.storedBytes)},
            {"stored-files", std::to_string(*m_Counters.storedFiles)},
            {"total-progress", "0"},
            {"banned-files", std::to_string(m_StoreBannedFiles)},
            {"next-upload-timestamp", std::to_string((long long)m_StoreNextUploadTimestamp)},
            {"info-url", m_StoreInfoUrl},
            {"warn-mesg", m_StoreWarnMsg},
            {"warn-url", m_StoreWarnUrl},
            {"backup-stopped-quota", m_BackupStoppedQuota},
            {"xml-parsing", m_XMLParsing},
        };
    }
    PostEvent(contract::events::kStoreStatus, values);
}

void CStoreStatus::PostEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values) {
    // A sink set through SetEventSink takes the place of the notification manager; the event does
    // not go to both.
    if (m_EventSink) m_EventSink(name, values);
    else NotificationManager().NotifyAgentEvent(name, values);
}

// --- Counters ---------------------------------------------------------------------------------

void CStoreStatus::AddStoredBytes(unsigned long long bytes) { *m_Counters.storedBytes += bytes; }

void CStoreStatus::SubtractStoredBytes(unsigned long long bytes) {
    unsigned long long& stored = *m_Counters.storedBytes;
    // Compared before subtracting, since an unsigned difference would wrap to a huge number: 10
    // minus 25 gives 0.
    stored = bytes > stored ? 0 : stored - bytes;
}

void CStoreStatus::AddStoredFile() { ++*m_Counters.storedFiles; }

CStoreStatus::SCounters CStoreStatus::Counters() const {
    // Returns a copy that stays valid after the lock is released. The values are matched by
    // position, so their order must follow the fields of SCounters.
    return {*m_Counters.totalBytes, *m_Counters.storedBytes, *m_Counters.totalFiles, *m_Counters.storedFiles};
}

void CStoreStatus::InternalDump(CInternalDump& dump) {
    CMutexLock lock(*m_Mutex);
    dump.Dump("m_Authenticated", m_Authenticated);
    dump.Dump("m_PollRequestTimestamp", (long long)m_PollRequestTimestamp);
    dump.Dump("m_StorageStatusPollTimer", m_StorageStatusPollTimer.IsRegistered());
    dump.Dump("m_PollingInterval", m_PollingInterval.load());
    // The counter labels name no members of this class; the values are read through m_Counters,
    // wherever the counters live.
    dump.Dump("m_StoreTotalBytes", *m_Counters.totalBytes);
    dump.Dump("m_StoreStoredBytes", *m_Counters.storedBytes);
    dump.Dump("m_StoreTotalFiles", *m_Counters.totalFiles);
    dump.Dump("m_StoreStoredFiles", *m_Counters.storedFiles);
    dump.Dump("m_StoreBannedFiles", m_StoreBannedFiles);
    dump.Dump("m_StoreInfoUrl", m_StoreInfoUrl);
    dump.Dump("m_StoreWarnMsg", m_StoreWarnMsg);
    dump.Dump("m_StoreWarnUrl", m_StoreWarnUrl);
    dump.Dump("m_StoreNextUploadTimestamp", (long long)m_StoreNextUploadTimestamp);
    dump.Dump("m_QuotaSize", m_QuotaSize);
    dump.Dump("m_BackupStoppedQuota", m_BackupStoppedQuota);
    dump.Dump("m_XMLParsing", m_XMLParsing);
}

}  // namespace velko
