#pragma once
// The agent's picture of the account's backup store: the service's store status notices
// (srv_notify_store_status, acknowledged and passed on to the desktop programs as the event
// "store_status"), the storage quota polled on a timer whose pace follows the uploads
// (cl_req_quota / srv_resp_quota), and the storage used per backed-up folder when a program asks
// for it (cl_req_folder_storage / srv_resp_folder_storage). The two answers are handed verbatim
// to the settings object, which writes "storage_quota.xml" and "storage_folders.xml" for the
// programs.
//
// The chunked upload keeps one of these attached: it lends the lock of its running uploads and
// the store counters it moves with every chunk under that lock, and a function that adds up the
// bytes its running uploads have sent, and forwards its session and notification events. Used
// on its own (no uploads), it owns its lock and counters and may join the client lists itself.
//
// Threads: Initialize, Halt, the session and notification events, the message handlers and the
// poll timer run on the main loop. UpdateStoreStatus and StartPolling may be called from any
// thread: what they do to the timer goes through a call queue on the main loop. The counters are
// read and written with the uploads' lock held.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Agent/shell/services/SessionClient.h"
#include "Agent/shell/transport/Message.h"
#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class ISession;
class CChunkModule;
class CConfiguration;
class CInternalDump;

class CStoreStatus : public CTarget, public CBasicProtocolClient, public CNotificationClient, private CNoncopyable {
public:
    static constexpr double kIdleInterval = 600.0;
    static constexpr double kLoginFirstPoll = 10.0;
    static constexpr double kUploadInterval = 30.0;
    static constexpr double kUploadFirstPoll = 1.0;
    static constexpr double kLastUploadFirstPoll = 5.0;
    static constexpr double kSoonDelay = 0.5;

    using TEventSink = std::function<void(const std::string&, const std::vector<std::pair<std::string, std::string>>&)>;

    // On its own: its own lock and counters, no running uploads (AttachUploads changes that).
    CStoreStatus();
    ~CStoreStatus();

    // Where the counters that the uploads move live.
    struct SCounterRefs {
        unsigned long long* totalBytes;
        unsigned long long* storedBytes;
        unsigned long* totalFiles;
        unsigned long* storedFiles;
    };
    // The chunked upload's lock, its counters, and the bytes its running uploads have sent so
    // far (called with the lock held). Main thread, before anything else runs on the object.
    void AttachUploads(CMutex& uploadsMutex, const SCounterRefs& counters,
                       std::function<unsigned long long()> runningSentBytes);
    bool UploadsAttached() const { return m_Mutex != &m_OwnMutex; }

    // Test builds shorten every poll delay by this factor (0 < scale <= 1); log lines keep the
    // unscaled seconds.
    static void SetTimeScale(double scale);

    // Main loop. Registers the handlers of the status notice and both answers; with
    // joinClientLists also joins the session's and the notification manager's clients (a holder
    // that forwards its own events passes false).
    bool Initialize(CConfiguration* configuration, ISession* session, bool joinClientLists);
    void Halt();
    // Where "store_status" goes; the notification manager unless a test gives another.
    void SetEventSink(TEventSink sink) { m_EventSink = std::move(sink); }

    // CBasicProtocolClient (main loop).
    void OnAuthenticated() override;
    void OnDisconnected() override;
    void OnPropertiesChanged(const TStringMap& properties) override;
    // CNotificationClient (main loop).
    void OnReportStatus() override;
    void OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) override;

    // Any thread: a quota request now when no poll timer runs, otherwise within 0.5 s.
    void UpdateStoreStatus();
    // Any thread: (re)arms the poll timer with the interval and first delay (seconds).
    void StartPolling(double interval, double firstDelay);
    double PollingInterval() const { return m_PollingInterval.load(); }
    void RequestStorageQuotaStatus();
    void RequestStorageFoldersStatus();
    void NotifyStoreStatus();
    void PollTimeout(CTimer*);

    // Message handlers (main loop).
    void HandleNotifyStoreStatus(CMessage& message);
    void HandleRespQuota(CMessage& message);
    void HandleRespFolderStorage(CMessage& message);

    // The counters that the uploads move. Call with the uploads' lock held.
    struct SCounters {
        unsigned long long totalBytes = 0;
        unsigned long long storedBytes = 0;
        unsigned long totalFiles = 0;
        unsigned long storedFiles = 0;
    };
    void AddStoredBytes(unsigned long long bytes);
    // Never below 0.
    void SubtractStoredBytes(unsigned long long bytes);
    void AddStoredFile();
    SCounters Counters() const;

    // Main loop.
    bool PollTimerRunning() const { return m_StorageStatusPollTimer.IsRegistered(); }
    bool Authenticated() const { return m_Authenticated; }
    void InternalDump(CInternalDump& dump);

private:
    void StartTimer(double firstDelay, double interval);
    void Post(std::function<void()> fn);
    void PostEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values);
    double Scaled(double seconds) const;

    CMutex m_OwnMutex;
    CMutex* m_Mutex = &m_OwnMutex;
    std::function<unsigned long long()> m_RunningSentBytes;
    TEventSink m_EventSink;
    CConfiguration* m_Configuration = nullptr;
    ISession* m_Protocol = nullptr;
    bool m_JoinedClients = false;
    CRunLoop m_Loop;
    CCallQueueForLoop m_Calls;

    bool m_Authenticated = false;
    CTimer m_StorageStatusPollTimer;
    std::atomic<double> m_PollingInterval{0};
    time_t m_PollRequestTimestamp = 0;
    // Guarded by *m_Mutex.
    SCounters m_OwnCounters;
    SCounterRefs m_Counters{&m_OwnCounters.totalBytes, &m_OwnCounters.storedBytes, &m_OwnCounters.totalFiles,
                            &m_OwnCounters.storedFiles};
    unsigned long m_StoreBannedFiles = 0;
    std::string m_StoreInfoUrl, m_StoreWarnMsg, m_StoreWarnUrl;
    time_t m_StoreNextUploadTimestamp = 0;
    std::string m_QuotaSize;
    std::string m_BackupStoppedQuota, m_XMLParsing;
};

// Gives the chunk module its store status half (null takes it back): from then on the module's
// session and program events, its UpdateStoreStatus and its upload-paced poll schedule go to
// the status, which counts with the module's counters under the module's lock. Main thread, while
// neither runs anything else; the owner of both (the store engine) attaches after initialising
// them and detaches before halting the status.
void AttachStoreStatus(CChunkModule& module, CStoreStatus* status);

}  // namespace velko
