#pragma once
// The transfers window's controller: turns the agents' backup and sync events into updates of
// the backup list (CStoreList) and the sync list (CProjectSyncList), measures transfer rates,
// builds the window's texts and estimates, and coalesces refreshes to at most four a second.
// The window (TransfersWindow) is a view that reads the state here when told what changed.
//
// Thread: the main (GUI) thread: construction, handlers, timers, destruction. The loop, the
// dispatcher and the ports must outlive the controller; it unregisters and stops its timers
// when destroyed.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/agents/AgentEventDispatcher.h"
#include "client/statusapp/events/Ports.h"
#include "client/statusapp/transfers/ProjectSyncList.h"
#include "client/statusapp/transfers/StoreList.h"
#include "client/statusapp/transfers/TransferPorts.h"
#include "platform/runloop/EventLoop.h"

namespace velko::web {
class CLanServerList;
}

namespace velko::statusapp {

// What a view redraws; the controller tells it after a coalesced refresh.
enum ETransfersViewPart : unsigned {
    kViewBackupInfo = 0x1,        // progress bar and the backup tab's texts
    kViewStoreTable = 0x2,
    kViewCompletedStoreTable = 0x4,
    kViewSyncInfo = 0x8,          // the sync tab's texts
    kViewSyncTable = 0x10,
    kViewCompletedSyncTable = 0x20,
    kViewTabs = 0x40,
    kViewLanServers = 0x80,
};

// The window's tables; their cells are read by column identifier.
enum class ETransfersTable { kStore, kCompletedStore, kSync, kCompletedSync, kLanServers, kLanHistory };

class ITransfersView {
public:
    virtual ~ITransfersView() = default;
    virtual void Update(unsigned parts) = 0;
    // Raise the window and make it active.
    virtual void BringToFront() = 0;
};

struct STransfersPorts {
    IEventSender* sender = nullptr;
    ITransfersAccounts* accounts = nullptr;
    IFileRevealer* revealer = nullptr;
    web::CLanServerList* lanServers = nullptr;  // optional: the LAN servers tab's lists
};

// Rates over the current and nine previous seconds (slot 0 = current).
class CRateWindow {
public:
    void Add(int64_t wholeSecond, int64_t bytes);
    const std::array<int64_t, 10>& Slots() const { return m_Slots; }
    int64_t LastSecond() const { return m_Last; }
    // The mean of the nine complete seconds.
    int64_t Speed() const;

private:
    std::array<int64_t, 10> m_Slots{};
    int64_t m_Last = 0;
};

// Files per second in six buckets of 10 s; starts at 2 and never decreases.
class CFilesPerSecond {
public:
    void FileFinished(int64_t now);
    int64_t Rate() const { return m_Rate; }

private:
    std::array<int64_t, 6> m_Count{};
    std::array<int64_t, 6> m_End{};
    int m_Slot = 0;
    int64_t m_Rate = 2;
};

class CTransfersController : public client::IConnectionStatusSink, public client::IAgentSettingsSink {
public:
    CTransfersController(platform::CEventLoop& loop, client::CAgentEventDispatcher& dispatcher,
                         const STransfersPorts& ports);
    ~CTransfersController() override;
    CTransfersController(const CTransfersController&) = delete;
    CTransfersController& operator=(const CTransfersController&) = delete;

    static const std::vector<std::string>& EventNames();
    // The window was made: events, lists, the saved journal and the upkeep timers (once).
    void Start();
    void SetView(ITransfersView* view) { m_View = view; }
    // Loads the properties and brings the window forward.
    void Show();
    void LoadProperties();
    // The program ends: the journal is saved when it changed, the timers stop.
    void ApplicationWillTerminate();

    void NotifyConnectionStatus(int status, long timestamp, const std::optional<std::string>& agentId) override;
    void NotifyAgentSettings(unsigned hint, const std::optional<std::string>& agentId) override;
    void ProjectsListUpdated(std::vector<SProjectFolder> projects);
    void LanServersChanged();

    void RequestUpdate(unsigned bits);
    void RequestSyncUpdate(unsigned bits);
    void ClearAllStores();

    // Double clicks on the completed tables' rows.
    void StoredRowDoubleClicked(size_t row);
    void SyncRowDoubleClicked(size_t row);

    // The view reads these.
    CStoreList& StoreList() { return m_StoreList; }
    CProjectSyncList& SyncList() { return m_SyncList; }
    web::CLanServerList* LanServers() const { return m_Ports.lanServers; }
    bool SyncTab() const { return m_SyncTab; }
    bool BackupTab() const { return m_BackupTab; }
    bool LanServersTab() const { return m_LanTab; }
    int64_t ProgressMax() const { return m_ProgressMax; }
    int64_t ProgressValue() const { return m_ProgressValue; }
    bool ProgressHidden() const { return m_ProgressHidden; }
    const std::string& ProgressText() const { return m_ProgressText; }
    const std::string& TimeLeftText() const { return m_TimeLeftText; }
    const std::string& BannedFilesText() const { return m_BannedFilesText; }
    const std::string& WarnMsgText() const { return m_WarnMsgText; }
    const std::string& InboundText() const { return m_InboundText; }
    const std::string& OutboundText() const { return m_OutboundText; }
    const std::string& SyncTimeLeftText() const { return m_SyncTimeLeftText; }
    bool FsaImageShown() const { return m_FsaImage; }

    size_t RowCount(ETransfersTable table) const;
    // The cell's text; for the sync tables' "sync" column "outbound" or "inbound" (the view
    // shows the picture). Rows beyond the list give "".
    std::string CellText(ETransfersTable table, size_t row, const std::string& column);

    // Tests.
    unsigned BackupRefreshes() const { return m_BackupRefreshes; }
    unsigned SyncRefreshes() const { return m_SyncRefreshes; }
    // The last backup estimate in seconds (-1: no limit known; none: the no-speed text).
    std::optional<int64_t> BackupSecondsLeft() const { return m_BackupSecondsLeft; }
    const CRateWindow& UploadRates() const { return m_UploadRates; }
    const CRateWindow& DownloadRates() const { return m_DownloadRates; }
    int64_t UploadFilesPerSec() const { return m_UploadFiles.Rate(); }
    int64_t DownloadFilesPerSec() const { return m_DownloadFiles.Rate(); }
    std::string SyncLogPath() const;

private:
    void HandleStoreStatus(const NotificationDictionary& info);
    void HandleStoreFileStart(const NotificationDictionary& info);
    void HandleStoreFileEnd(const NotificationDictionary& info);
    void HandleStoreProgress(const NotificationDictionary& info);
    void HandleStorePushStatus(const NotificationDictionary& info);
    void HandleSpeedStatus(const NotificationDictionary& info);
    void HandlePushRemove(const NotificationDictionary& info);
    void HandleSyncStatus(const NotificationDictionary& info);
    void HandleSyncCacheStatus(const NotificationDictionary& info);
    void HandleSyncUploadFileStart(const NotificationDictionary& info);
    void HandleSyncUploadFileEnd(const NotificationDictionary& info);
    void HandleSyncUploadProgress(const NotificationDictionary& info);
    void HandleSyncDownloadFileStart(const NotificationDictionary& info);
    void HandleSyncDownloadFileEnd(const NotificationDictionary& info);
    void HandleSyncDownloadProgress(const NotificationDictionary& info);
    void HandleStoreShowStatus(const NotificationDictionary& info);
    void HandleReloadPopupTresholds(const NotificationDictionary& info);
    void HandleSyncItem(const NotificationDictionary& info);

    void StoreCounters(const NotificationDictionary& info, const std::string& agentId);
    void PerformUpdate();
    void PerformUpdateInfo();
    void PerformSyncUpdate();
    void UpdateSyncProgress();
    void FileAddedToStoreList();
    void FileFinishedStoreWithResult();
    void SetProgress(int64_t max, int64_t value);
    void Tell(unsigned parts);
    void SaveSyncList();
    int64_t WholeSecond();

    platform::CEventLoop& m_Loop;
    client::CAgentEventDispatcher& m_Dispatcher;
    STransfersPorts m_Ports;
    ITransfersView* m_View = nullptr;
    CStoreList m_StoreList;
    CProjectSyncList m_SyncList;
    bool m_Started = false;

    bool m_SyncTab = false, m_BackupTab = true, m_LanTab = false;
    int64_t m_ProgressMax = 0, m_ProgressValue = 0;
    bool m_ProgressHidden = true;
    std::string m_ProgressText, m_TimeLeftText, m_BannedFilesText, m_WarnMsgText;
    std::string m_InboundText, m_OutboundText, m_SyncTimeLeftText;
    bool m_FsaImage = false;

    int64_t m_UploadSpeed = 0;
    int64_t m_UploadSpeedMax = 100000, m_DownloadSpeedMax = 100000;
    double m_TransferOverheadPerFile = 0.2, m_BandwidthSafetyFactor = 1.0;
    int64_t m_BannedFiles = 0;
    int64_t m_NextUploadTimestamp = 0;
    std::optional<std::string> m_InfoUrl, m_WarnMsg, m_WarnUrl;
    unsigned m_UpdateRequest = 0, m_SyncRequest = 0;
    CRateWindow m_UploadRates, m_DownloadRates;
    CFilesPerSecond m_UploadFiles, m_DownloadFiles;
    std::optional<int64_t> m_BackupSecondsLeft;

    platform::CEventLoop::Id m_UpdateTimer = 0, m_SyncUpdateTimer = 0, m_WriteTimer = 0, m_CheckTimer = 0;
    unsigned m_BackupRefreshes = 0, m_SyncRefreshes = 0;
};

}  // namespace velko::statusapp
