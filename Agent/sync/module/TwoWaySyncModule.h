#pragma once
// The agent module "2-way sync": the only owner of the sync engine (sync::CTwoWaySyncCore) and its
// adapter to the rest of the agent. It starts and stops the engine from the settings and the
// account's properties, hands the service's sync messages to the engine while sync runs and the
// session is logged in, sends what the engine asks the service for, gives the engine its
// watchers and its file content transfers (store and transfer services), and answers other
// modules' questions about synced files (CTwoWaySyncService).
//
// Threads: Initialize, Halt, StartSync, StopSync, the session's, the settings' and the agent
// events' callbacks run on the main loop. The engine calls the CTwoWaySyncCoreClient and
// CItemStatusClient operations on its own thread; those only read what Initialize set, send
// through the session (which queues) and post agent events. Calls into the engine go through
// the facade, which posts them or waits for the engine thread; no lock is held while waiting.
//
// LAN transfer (ModuleLan.h) runs while the setting `lan_transfer` is on and sync runs: the
// module then makes the LAN engines, forwards the engine's LAN requests to them, listens for
// peers on the service connection's local address and is the engines' link to the agent
// (fsa::CLanSyncAPI). With it off every LAN path takes its branch for an absent engine.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Agent/lan/link/SessionLanLink.h"
#include "Agent/lan/net/SignatureManager.h"
#include "Agent/shell/services/ModuleServices.h"
#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/SessionClient.h"
#include "Agent/sync/engine/TwoWaySyncCore.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/host/ContentTransfers.h"
#include "Agent/sync/module/ModuleLan.h"
#include "Agent/sync/module/SyncDroppedChanges.h"
#include "Agent/sync/module/SyncProgressModule.h"
#include "common/base/RefCounted.h"
#include "common/config/Configuration.h"
#include "common/config/ConfigurationNotifications.h"

namespace velko {

class CDirectoryScanner;
class CMessage;
class CTransferService;
class ISession;

namespace platform {
class IClock;
}

struct CModuleSyncBus;
class CModuleSyncBusHost;

namespace fsa {
class CClientEngine;
class CServerEngine;
}  // namespace fsa

class CTwoWaySyncModule final : public CProtocolModule,
                                public CBasicProtocolClient,
                                public CConfigurationClient,
                                public CNotificationClient,
                                public sync::CTwoWaySyncCoreClient,
                                public sync::CItemStatusClient,
                                public CTwoWaySyncService,
                                public fsa::CLanSyncAPI,
                                public sync::ILanDownloads,
                                public CTarget {
public:
    using StringMap = sync::StringMap;

    // The service's sync message types the module hands to the engine (registered together).
    static const std::vector<uint16_t>& HandledTypes();
    // The capabilities the module adds to the login's agent map, in order.
    static constexpr const char* kCapabilities[] = {"lansyncclient", "renamemapping", "backupexclusions", "eula",
                                                    "doghouse"};
    // The archive of the configuration folder's files kept when the engine rebuilt its database.
    static constexpr const char* kRebuildArchive = "dbrebuild.zip";

    CTwoWaySyncModule();
    ~CTwoWaySyncModule();

    // What the module uses of other modules, handed in by the program that starts it (none is
    // owned; each outlives the module's Halt). Null stands for a module that did not start.
    struct SParts {
        CDirectoryScanner* scanner = nullptr;   // required: the engine's scans
        sync::IContentStore* store = nullptr;   // null: no content transfers (the engine's requests fail)
        CTransferService* transfers = nullptr;  // null: downloads fail at once, peers' pushes are refused
        // Writes the archive folder/name of the configuration folder's files; null: a database
        // rebuild keeps no archive.
        std::function<bool(const std::string& folder, const std::string& name)> archiveFolder;
    };

    // --- CProtocolModule ---
    // The module needs its parts: this form does nothing.
    bool Initialize(CConfiguration*, ISession*) override { return false; }
    // Wires the module and starts sync when the setting says so; false without a scanner.
    bool Initialize(CConfiguration* configuration, ISession* session, SParts parts);
    void Halt() override;
    void InternalDump(CInternalDump& dump) override;

    void StartSync();
    void StopSync();
    void UpdateConfiguration();
    // Keeps the engine's master project folder equal to the setting.
    void UpdateMpf();
    // The engine's configuration snapshot from the settings (fresh, not yet frozen).
    sync::CSyncConfigPtr GetConfig();
    // Asks the engine for the subscribed projects; without force at most once in 2 s.
    void RequestSubscribedProjects(bool force);
    // Chooses the master project folder from the company's candidates (the first that is safe
    // and passes the folder test), else the default folder. Main loop.
    void ProcessLorvaneFolderList(const std::vector<std::string>& candidates);
    // Any thread: the out-of-storage status of the subscribed projects (0, 1, 2); a change is
    // stored and sent on the main loop.
    void ProcessQuotaStatus(uint32_t status);
    uint32_t OutOfStorageStatus() const { return m_OutOfStorageStatus; }

    bool SyncStarted() const { return m_SyncStarted; }
    bool HandlersRegistered() const { return m_HandlersRegistered; }
    long long UserId() const { return m_UserId; }
    sync::CTwoWaySyncCore& SyncCore() { return m_SyncCore; }
    // For tests: the clock of the subscribed-projects window (default: the process clock).
    void SetClock(platform::IClock* clock) { m_Clock = clock; }
    // Whether file-system events can be watched here: an inotify instance can be made.
    static bool FsEventsAvailable();

    // --- CTwoWaySyncService ---
    std::string GetPathForFileId(const std::string& fileId) override;

    // --- CBasicProtocolClient ---
    void OnAuthenticated() override;
    void OnDisconnected() override;
    void OnLoginRequest(const TStringMap& tokenParameters, TStringMap& accountParameters,
                        TStringMap& agentParameters) override;
    void OnPropertiesChanged(const TStringMap& properties) override;
    void OnRequestClientConfiguration(TStringMap& configuration) override;
    void OnNotification(const char* name, const void* first, const void* second) override;

    // --- CConfigurationClient ---
    void ConfigurationUserInfoChanged() override;
    void ConfigurationSyncProjectsChanged() override;

    // --- CNotificationClient (TwoWaySyncModuleEvents.cpp) ---
    void OnReportStatus() override;
    void OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) override;

    // --- sync::CTwoWaySyncCoreClient (engine thread) ---
    void ReportError(sync::ESyncError error, const StringMap& details) override;
    sync::CWatcherInterface* StartWatcher(const std::string& rootPath, CThreadWithLoop& thread,
                                          sync::CWatcherClient* client) override;
    void StopWatcher(sync::CWatcherInterface* watcher) override;
    void SendClientMessage(uint16_t type, uint32_t msgId, const void* body, uint32_t length, int flags) override;
    void SendClientMessageFile(uint16_t type, uint32_t msgId, const std::string& path, bool deleteFile,
                               int flags) override;
    void SendChunkedMessageFile(uint16_t type, uint32_t msgId, const std::string& header, const std::string& path,
                                bool deleteFile, int flags) override;
    uint32_t SendRequest(uint16_t type, const void* body, uint32_t length, int flags) override;
    void RequestCacheFile(const sync::SCacheRequest& request) override;
    void WarmCacheFile(const std::string& path, int64_t size, int64_t mtime) override;
    void RequestPushFile(const sync::SPushRequest& request) override;
    void RequestFSAPushFile(const sync::SPushRequest& request) override;
    void AbortPush(int64_t requestId, const std::string& cachePath) override;
    void DropStaleSyncCopies() override;
    void UpdateFSACacheFileKey(const sync::SPushRequest& request) override;
    void RequestCopyFile(const sync::SCopyRequest& request) override;
    void AbortCopy(int64_t requestId) override;
    void RequestDownloadFile(const sync::SDownloadRequest& request) override;
    void AbortDownload(uint32_t transferId) override;
    void RefuseDownload(uint32_t transferId) override;
    os::EStatusCode GetDownloadFileInfo(CDirectoryEntry& entry, const std::string& path) override;
    bool RequestCommitUpdateCommand(const char* command, const sync::SSyncItemNotification& item) override;
    void NotifyNewProject() override;
    void NotifyProjectListChanged() override;
    void NotifyProjectList(sync::EProjectListResult result, const sync::SProjectListResponse& response) override;
    void NotifySubscribedFolderListChanged() override;
    void NotifyProjectStatistics(const std::string& projectId, const StringMap& statistics) override;
    void NotifyProjectSubscriptionFinished(const std::string& projectId, const StringMap& params,
                                           sync::EProjectSubscriptionResult result) override;
    void NotifyProjectQuotaStatusChanged(const std::string& projectId, const std::string& name,
                                         bool outOfQuota) override;
    void NotifyProgressStatus(const sync::SProgressStatus& status) override;
    void NotifyLockRequestResult(const StringMap& params, sync::ELockRequestResult result) override;
    void NotifyRequestLockedItemsEnd() override;
    void NotifySyncListUpdated(const std::string& list, bool changed, long lastUpdate) override;
    void NotifySyncListItemChanged(const std::string& list, sync::EListItemChange change,
                                   const rapidjson::Value& item) override;
    void NotifySyncList(const std::string& list, const rapidjson::Value& items, const rapidjson::Value& filter,
                        long lastUpdate) override;
    void NotifyServerResponse(const std::string& command, int requestId, const std::string& body) override;
    void NotifyImportEvent(sync::EImportEvent event, const StringMap& params) override;
    bool RequestLockFile(const sync::SLockRequest& request) override;
    void NotifyProjectConnectStatus(const std::string& projectId, const StringMap& params,
                                    sync::EProjectConnectStatus status, int count) override;
    bool RequestRenameLockedFile(const std::string& oldPath, const std::string& newPath) override;
    void PingFSAServer(int64_t serverId) override;
    void ConnectToFSAServer(const std::string& peer, const std::string& host, int64_t serverId, int port) override;
    void DisonnectFSAServer(int64_t serverId) override;
    long BeginLanChunkTransfer(fsa::SLanFileRequest& request) override;
    void RequestHasFileCheck(int64_t serverId, const std::string& fileServerId, const std::string& md5,
                             const std::string& fileKey) override;

    // --- sync::CItemStatusClient (engine thread; TwoWaySyncModuleEvents.cpp) ---
    void NotifySyncStatus(const sync::SSyncItemNotification& item) override;
    void NotifySyncStatusList(const sync::SSyncStatusNotificationList& list) override;
    void NotifySyncInfo(const std::string& path, const StringMap& params, const sync::SSyncItemInfo& info) override;
    void NotifyConflictResolved(const sync::SConflictResolvedNotification& notification) override;
    void NotifyDroppedChange(sync::EDropModificationReason reason, const std::string& path) override;
    void NotifyPermissionsDenied(sync::EPermissionsDenied denied, int64_t itemId, sync::EItemPermissions permissions,
                                 const std::string& path) override;
    void NotifyDatabaseRebuild() override;
    bool HandleDatabaseOpenFailure() override;

    // --- fsa::CLanSyncAPI (over the session) ---
    bool SendFsaMessage(uint16_t type, uint32_t id, const std::string& body) override;
    uint32_t SendFsaRequest(uint16_t type, const std::string& body, TResponseHandler handler) override;
    void ResetFsaResponseHandler(uint32_t id) override;
    fsa::IStreamingSource* InitStreamingSource(const fsa::StreamingRequest& request) override;
    fsa::IFileTransferHandler* InitLanDownload(const fsa::DownloadRequest& request) override;
    void ReleaseStreamingSource(fsa::IStreamingSource* source) override;
    void NotifyLanSyncListItemUpdate(const char* listId, int operation, const std::string& item) override;
    void NotifyFSAMessage(const std::string& text) override;
    // Any thread: "lansync_error" with the error's number and its parameters (JSON text).
    void ReportLanSyncError(int error, const std::string& params);

    // --- sync::ILanDownloads (engine thread) ---
    bool HasLanClient() override;
    bool DownloadInProgress(int64_t size, const std::string& md5) override;
    bool BeginLanDownload(const sync::SDownloadRequest& request, fsa::IFileTransferHandler* sink) override;
    void OfferToPeers(const sync::SLanCacheOffer& offer) override;

    // Whether the LAN engines run, and the port peers reach this agent on (0: none).
    bool LanRunning();
    uint16_t LanPort();
    // The LAN side while it runs, else null; held, it outlives a switch that halts it.
    std::shared_ptr<CModuleLan> Lan();

    // --- The service's sync messages (main loop; registered only while they may reach the engine) ---
    void HandleMessage(CMessage& message);
    void HandleResponse(CMessage& reply);
    void HandleSetPartialSubscriptionResponse(CMessage& reply);
    void HandleGetPartialSubscriptionResponse(CMessage& reply);
    // Sends a partial-subscription request whose reply reaches the matching handler above; the
    // request's id, 0 when nothing was sent.
    uint32_t SendPartialSubscriptionRequest(uint16_t type, const std::string& body, bool set);

private:
    void RegisterHandlers();
    void UnregisterHandlers();
    bool SessionLoggedIn() const { return m_LoggedIn; }
    void PostAgentEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& parameters);
    void RebuildArchive();
    void ApplyProperties(const TStringMap& properties);
    // Makes or halts the LAN engines as the setting and the sync state say (main loop).
    void UpdateLan();
    void StopLan();
    void HandleFsaServerList(const std::string& body);

    // Event senders of the events' vocabulary (TwoWaySyncModuleEvents.cpp).
    void OnSubscribedProjectsTimer(CTimer*);
    void SendQuotaStatusEvent();
    void SendSyncErrorEvent(sync::ESyncError error, const StringMap& details);

    CConfiguration* m_Configuration = nullptr;
    ISession* m_Session = nullptr;
    SParts m_Parts;
    // Written on the main loop; read there and by the engine's calls (UpdateMpf after a watcher start).
    std::atomic<bool> m_SyncStarted{false};
    sync::CTwoWaySyncCore m_SyncCore;
    long long m_UserId = 0;
    long long m_LastSubscribedProjectsRequest = 0;  // whole seconds of m_Clock
    CTimer m_SubscribedProjectsTimer;                // main loop: the request a throttle held back
    uint32_t m_OutOfStorageStatus = 0;  // main loop
    // The LAN engines; made and dropped on the main loop, used from the engine thread too.
    std::mutex m_LanMutex;
    std::shared_ptr<CModuleLan> m_Lan;  // guarded by m_LanMutex
    std::unique_ptr<CSyncCoreContent> m_LanContent;
    std::atomic<int32_t> m_NextLanDownloadId{1};

    platform::IClock* m_Clock = nullptr;
    bool m_LoggedIn = false;            // main loop: between OnAuthenticated and OnDisconnected
    bool m_HandlersRegistered = false;  // main loop
    bool m_CommandKindsOffered = false;
    std::unique_ptr<fsa::CSessionLanLink> m_LanLink;
    std::unique_ptr<sync::CCoreTransferResults> m_TransferResults;
    std::unique_ptr<sync::CContentTransfers> m_Transfers;
    // The programs' requests and the sync events, with the smart-locked files (ModuleSyncBus.h);
    // made with the module, after the engine facade it reaches.
    friend class CModuleSyncBusHost;
    std::unique_ptr<CModuleSyncBus> m_Bus;
    // The programs' progress figure and the notices of refused changes (main loop).
    CSyncProgressModule m_ProgressModule;
    CSyncDroppedChanges m_DroppedChanges;
    // Carries the engine thread's results that belong to the main loop (the out-of-storage
    // status); attached at the first Initialize, halted by the destructor.
    CCallQueueForLoop m_MainQueue;
};

}  // namespace velko
