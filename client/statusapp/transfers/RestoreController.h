#pragma once
// The restore window's controller: one CRestoreStatus per running restore and one
// CFileRestoreStatus per file in transfer, from the agents' restore events; the overall progress
// with a smoothed speed and a time estimate refreshed every second; "restore_progress" for the
// settings program; Cancel ("cancel_restore" per running restore); a popup at each restore's end.
// The window (RestoreWindow) is a view that reads the state here when told.
//
// Thread: the main (GUI) thread only. The loop, the dispatcher and the ports must outlive it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/agents/AgentEventDispatcher.h"
#include "client/statusapp/events/Ports.h"
#include "client/statusapp/transfers/TransferPorts.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {

class CRestoreStatus {
public:
    enum EEndReason { kRunning = -1, kComplete = 0, kCancelled = 2, kPaused = 3 };

    CRestoreStatus(const std::string& restoreId, const std::string& path, int64_t fileCount, int64_t byteCount,
                   const std::string& agentId = std::string());

    const std::string& RestoreId() const { return m_RestoreId; }
    const std::string& Path() const { return m_Path; }
    // The agent that reported it: the one its cancel goes to.
    const std::string& AgentId() const { return m_AgentId; }
    int64_t FileCount() const { return m_FileCount; }
    int64_t FilesCompleted() const { return m_FilesCompleted; }
    int64_t ByteCount() const { return m_ByteCount; }
    int64_t BytesCompleted() const { return m_BytesCompleted; }
    int EndReason() const { return m_EndReason; }
    bool IsFinished() const { return m_EndReason != kRunning; }
    void SetFinished(int reason) { m_EndReason = reason; }
    void SetFilesCompleted(int64_t files, int64_t bytes);
    void AddTransfered(int64_t bytes);       // capped at the byte count
    void AddFilesCompleted(int64_t count);   // capped at the file count

private:
    std::string m_RestoreId;
    std::string m_Path;
    std::string m_AgentId;
    int64_t m_FileCount = 0, m_FilesCompleted = 0;
    int64_t m_ByteCount = 0, m_BytesCompleted = 0;
    int m_EndReason = kRunning;
};

class CFileRestoreStatus {
public:
    CFileRestoreStatus(std::shared_ptr<CRestoreStatus> restore, const std::string& fileId,
                       const std::string& filename, const std::string& team, int64_t size, int64_t completed);

    const std::shared_ptr<CRestoreStatus>& Restore() const { return m_Restore; }
    const std::string& FileId() const { return m_FileId; }
    const std::string& Filename() const { return m_Filename; }
    const std::string& Team() const { return m_Team; }
    int64_t Size() const { return m_Size; }
    int64_t Completed() const { return m_Completed; }
    bool IsCompleted() const { return m_Completed == m_Size; }
    double PercentComplete() const;
    void AddTransfered(int64_t bytes);
    // The path below the restore folder; the full path when the file does not lie below it.
    std::string RelativeFilepath() const;

private:
    std::shared_ptr<CRestoreStatus> m_Restore;
    std::string m_FileId, m_Filename, m_Team;
    int64_t m_Size = 0, m_Completed = 0;
};

// The path below the folder by whole components; the last component when the path is the
// folder itself; the full path when it lies elsewhere.
std::string RelativePathBelow(const std::string& path, const std::string& folder);

struct SRestoreRecord {
    std::string file;  // relative to the restore folder
    std::string size;
    std::string team;
};

enum ERestoreViewPart : unsigned {
    kRestoreInfo = 0x1,         // status line, time left, path, progress, Cancel
    kRestoreTable = 0x2,
    kRestoreCompletedTable = 0x4,
};

class IRestoreView {
public:
    virtual ~IRestoreView() = default;
    virtual void Update(unsigned parts) = 0;
    virtual void BringToFront() = 0;
};

struct SRestorePorts {
    IEventSender* sender = nullptr;
    IUserInterface* ui = nullptr;  // the end popups
    ITransfersAccounts* accounts = nullptr;
};

class CRestoreController : public client::IConnectionStatusSink {
public:
    static constexpr size_t kMaxRestores = 100;
    static constexpr size_t kMaxTransfers = 10000;
    static constexpr size_t kMaxCompleted = 1000;

    CRestoreController(platform::CEventLoop& loop, client::CAgentEventDispatcher& dispatcher, const SRestorePorts& ports);
    ~CRestoreController() override;
    CRestoreController(const CRestoreController&) = delete;
    CRestoreController& operator=(const CRestoreController&) = delete;

    static const std::vector<std::string>& EventNames();
    // Registers the events, shows the idle texts (once).
    void Start();
    void SetView(IRestoreView* view) { m_View = view; }
    void Show();
    void CancelRestore();
    bool MenuItemVisible() const { return m_FileCount > 0; }

    void NotifyConnectionStatus(int status, long timestamp, const std::optional<std::string>& agentId) override;

    void StartRestore(const std::string& restoreId, const std::string& path, int64_t fileCount, int64_t filesCompleted,
                      int64_t byteCount, int64_t bytesCompleted, const std::string& agentId = "1");
    void FinishRestore(const std::string& restoreId, int reason);
    void ClearAllRestores();
    bool AllRestoresFinished() const;
    void StartRestoreFile(const std::string& restoreId, const std::string& fileId, const std::string& filename,
                          int64_t size, int64_t offset, const std::string& agentId);
    void AddTransfered(const std::string& fileId, int64_t chunk);
    void FinishRestoreFile(const std::string& fileId, bool success);
    void UpdateRestoreInfo();

    // The view reads these.
    const std::vector<std::unique_ptr<CFileRestoreStatus>>& Transfers() const { return m_Transfers; }
    const std::vector<SRestoreRecord>& Completed() const { return m_Completed; }
    size_t RunningRestores() const { return m_Restores.size(); }
    const CRestoreStatus* FindRestore(const std::string& restoreId) const;
    const std::string& StatusLine() const { return m_StatusLine; }
    const std::string& TimeLeftText() const { return m_TimeLeft; }
    const std::string& RestorePath() const { return m_RestorePath; }
    int64_t ProgressMax() const { return m_ProgressMax; }
    int64_t ProgressValue() const { return m_ProgressValue; }
    bool CancelEnabled() const { return m_CancelEnabled; }

    // Cells by column identifier: the files in transfer ("%", "file", "copied", "size", "team")
    // and the restored files ("file", "size"); "" beyond the rows.
    std::string TransferCell(size_t row, const std::string& column) const;
    std::string CompletedCell(size_t row, const std::string& column) const;

    int64_t FileCount() const { return m_FileCount; }
    int64_t FilesCompleted() const { return m_FilesCompleted; }
    int64_t TotalSize() const { return m_TotalSize; }
    int64_t BytesTransfered() const { return m_BytesTransfered; }
    int64_t LastSpeed() const { return m_LastSpeed; }
    int64_t SecondsLeft() const { return m_SecondsLeft; }
    bool RefreshTimerRunning() const { return m_RefreshTimer != 0; }
    uint64_t RefusedRestores() const { return m_RefusedRestores; }
    uint64_t RefusedTransfers() const { return m_RefusedTransfers; }

private:
    void HandleRestoreStart(const NotificationDictionary& info);
    void HandleRestoreResume(const NotificationDictionary& info);
    void HandleRestoreEnd(const NotificationDictionary& info);
    void HandleRestoreFile(const NotificationDictionary& info);
    void HandleRestoreTransfered(const NotificationDictionary& info);
    void HandleRestoreFileEnd(const NotificationDictionary& info);
    void HandleRestoreShowStatus(const NotificationDictionary& info);
    void HandleRestoreFolder(const NotificationDictionary& info);

    void AddRestore(std::shared_ptr<CRestoreStatus> restore);
    CFileRestoreStatus* FindTransfer(const std::string& fileId) const;
    void RemoveFileId(const std::string& fileId);
    void AddToCompletedRestoreArray(const CFileRestoreStatus& file);
    // One file done: counted in its restore and the totals, out of the transfers.
    void CompleteFile(CFileRestoreStatus* file, bool addToRestored);
    void Tell(unsigned parts);

    platform::CEventLoop& m_Loop;
    client::CAgentEventDispatcher& m_Dispatcher;
    SRestorePorts m_Ports;
    IRestoreView* m_View = nullptr;
    bool m_Started = false;

    std::map<std::string, std::shared_ptr<CRestoreStatus>> m_Restores;
    std::vector<std::unique_ptr<CFileRestoreStatus>> m_Transfers;  // newest first
    std::vector<SRestoreRecord> m_Completed;                       // newest first
    int64_t m_FileCount = 0, m_FilesCompleted = 0;
    double m_StartedTime = 0;
    int64_t m_BytesCompleted = 0, m_BytesTransfered = 0, m_TotalSize = 0, m_LastSpeed = 0, m_SecondsLeft = 0;
    platform::CEventLoop::Id m_RefreshTimer = 0;

    std::string m_StatusLine, m_TimeLeft, m_RestorePath;
    int64_t m_ProgressMax = 0, m_ProgressValue = 0;
    bool m_CancelEnabled = false;
    uint64_t m_RefusedRestores = 0, m_RefusedTransfers = 0;
};

}  // namespace velko::statusapp
