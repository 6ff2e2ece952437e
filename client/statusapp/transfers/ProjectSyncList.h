#pragma once
// The sync tab's model: one row per project file on its way to or from the service (fed from
// the agents' transfer and cache events), rows hidden when they stay quiet and dropped when
// abandoned, per-agent counts of what remains to send and receive, and a journal of the last
// 1,000 completed transfers and sync operations that the owner saves as "sync_log.plist".
// CRecentlySyncedList is the status menu's short list of files that arrived from the service.
//
// Thread: the main (GUI) thread only. Times come from the clock given (monotonic seconds).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/agents/AgentEventDispatcher.h"
#include "platform/clock/Clock.h"

namespace velko::statusapp {

// A subscribed sync project's local folder and its name.
struct SProjectFolder {
    std::string path;
    std::string name;
};

class CFileSyncStatus {
public:
    enum EDirection { kUnknown = 0, kOutgoing = 1, kIncoming = 2 };
    enum EStatus { kWaiting = 0, kCopying = 1, kReady = 2, kTransferring = 3 };
    enum EActivity { kVisible = 0, kHidden = 1, kAbandoned = 2 };

    // A transfer row (status 3).
    CFileSyncStatus(const std::string& fileId, int direction, const std::string& fullPath,
                    const std::optional<std::string>& project, const std::string& filePath, int64_t size,
                    int64_t processed, const std::string& agentId, const std::string& team, const std::string& fsaName,
                    double now);
    // A cache-state row: no file id, size 0.
    CFileSyncStatus(const std::optional<std::string>& project, const std::string& fullPath, const std::string& filePath,
                    int direction, int status, const std::string& agentId, const std::string& team, double now);

    int Direction() const { return m_Direction; }
    void SetDirection(int d) { m_Direction = d; }
    const std::optional<std::string>& FileId() const { return m_FileId; }
    void SetFileId(const std::optional<std::string>& id) { m_FileId = id; }
    const std::optional<std::string>& Project() const { return m_Project; }
    void SetProject(const std::optional<std::string>& project, const std::string& relativePath);
    const std::string& FullPath() const { return m_FullPath; }
    const std::string& FilePath() const { return m_FilePath; }
    const std::string& Team() const { return m_Team; }
    const std::string& AgentId() const { return m_AgentId; }
    void SetAgentId(const std::string& agentId, const std::string& team);
    const std::string& FsaName() const { return m_FsaName; }
    int64_t Size() const { return m_Size; }
    int64_t Processed() const { return m_Processed; }
    const std::string& ChangedBy() const { return m_ChangedBy; }
    void SetChangedBy(const std::string& who) { m_ChangedBy = who; }
    int Status() const { return m_Status; }
    void SetStatus(int status);
    int ActivityStatus() const { return m_Activity; }

    bool IsProcessed() const { return m_Processed >= m_Size; }
    void SetProcessed() { SetSize(m_Size, m_Size); }
    double PercentProcessed() const;
    void SetSize(int64_t size, int64_t processed);
    void AddProcessedBytes(int64_t bytes);

    // Visible again with the activity time now; whether it was not visible before.
    bool ResetHidden(double now);
    void SetHidden() {
        if (m_Activity == kVisible) m_Activity = kHidden;
    }
    bool IsHidden() const { return m_Activity != kVisible; }
    // Hides or abandons a quiet row; whether its visibility changed.
    bool CheckHidden(double now);

    // showFsa: the LAN computer's name is shown (the debug tab is on).
    const std::string& StatusText(bool showFsa);
    void ClearStatusText() { m_StatusText.reset(); }
    void UpdateStatusText(const std::string& text) { m_StatusText = text; }
    std::string LogText() const;

private:
    int m_Direction = kUnknown;
    std::string m_FullPath;
    std::optional<std::string> m_FileId;
    std::optional<std::string> m_Project;
    std::string m_FilePath;
    std::string m_ChangedBy;
    std::string m_AgentId;
    std::string m_Team;
    std::string m_FsaName;
    int64_t m_Size = 0;
    int64_t m_Processed = 0;
    int m_Status = kTransferring;
    std::optional<std::string> m_StatusText;
    double m_ActivityTime = 0;
    int m_Activity = kVisible;
};

// One journal record; the keys are those of the saved file.
struct SSyncRecord {
    int sync = 0;                     // "sync": 1 outgoing, 2 incoming
    std::string timeCompleted;        // "time_completed"
    std::optional<std::string> path;  // "path": absent in project records
    std::string folder;               // "folder"
    std::string file;                 // "file"
    std::string size;                 // "size": the text shown for the record
    std::string team = "N/A";         // "team"
    bool operator==(const SSyncRecord&) const = default;
};

struct SSyncListAccounts {
    std::function<std::string(const std::string& agentId)> teamForAgent;
    // The first account's settings enable the debug tab (LAN names in the status texts).
    std::function<bool()> debugTabEnabled;
};

class CProjectSyncList {
public:
    static constexpr size_t kMaxCompleted = 1000;
    static constexpr size_t kMaxRows = 10000;

    CProjectSyncList(platform::IClock& clock, SSyncListAccounts accounts);

    // The visible rows in arrival order, and every row.
    const std::vector<CFileSyncStatus*>& ActiveList() const { return m_Active; }
    size_t RowCount() const { return m_ActiveWithHidden.size(); }
    const std::vector<SSyncRecord>& CompleteList() const { return m_Completed; }
    bool IsModified() const { return m_Modified; }
    bool LoadFromFile(const std::string& path);
    bool StoreToFile(const std::string& path);
    void ClearAllStores();
    bool CheckAbandoned();
    void MarkAllHidden();

    void UpdateUploadBytes(int64_t uploadBytes, int64_t uploadFiles, int64_t downloadBytes, int64_t downloadFiles,
                           const std::string& agentId);
    int64_t UploadBytes() const { return Sum(m_UploadBytes); }
    int64_t UploadFiles() const { return Sum(m_UploadFiles); }
    int64_t DownloadBytes() const { return Sum(m_DownloadBytes); }
    int64_t DownloadFiles() const { return Sum(m_DownloadFiles); }
    bool IsSynced() const { return UploadBytes() <= 0 && DownloadBytes() <= 0; }

    bool AddUploadFile(const std::string& path, const std::string& fileId, int64_t size, int64_t processed,
                       const std::string& agentId);
    bool AddDownloadFile(const std::string& path, const std::string& fileId, int64_t size, int64_t processed,
                         const std::string& changedBy, const std::string& agentId, const std::string& fsaName);
    bool UploadProgress(const std::string& fileId, int64_t amount, const std::string& agentId);
    bool DownloadProgress(const std::string& fileId, int64_t amount, const std::string& agentId);
    bool FinishUploadFile(const std::string& fileId, int64_t sent, const std::optional<std::string>& error,
                          const std::string& agentId, bool& isFsa);
    bool FinishDownloadFile(const std::string& fileId, const std::optional<std::string>& error,
                            const std::string& agentId, bool& isFsa);

    bool SetWaitStatusForFile(const std::string& path, const std::string& agentId);
    bool SetCopyStatusForFile(const std::string& path, int64_t copied, int64_t size, const std::string& agentId);
    bool SetReadyStatusForFile(const std::string& path, int64_t offset, int64_t size, const std::string& agentId);
    bool RemoveFile(const std::string& path);

    bool AnyFileIncomingFromFsa() const;
    // op: the event's "op"; path and lockHolder its "path" and "lock_holder".
    void AddJournalEntry(int op, const std::string& path, const std::string& lockHolder, const std::string& agentId);
    void AddCompletedPath(const std::string& path, int direction, const std::string& text, const std::string& agentId);
    void AddCompletedProject(const std::string& project, const std::string& pathText, int direction,
                             const std::string& text, const std::string& agentId);

    void SetProjectPaths(std::vector<SProjectFolder> projects);
    void RecalcProjectPaths();
    std::optional<std::string> PathForIndex(size_t index) const;
    CFileSyncStatus* FindFileByName(const std::string& fullPath) const;
    void RemoveFileSyncStatus(CFileSyncStatus* row);

    // Whether rows show the LAN computer's name.
    bool ShowFsa() const { return m_Accounts.debugTabEnabled && m_Accounts.debugTabEnabled(); }
    uint64_t RefusedRows() const { return m_RefusedRows; }

private:
    using TCounters = std::map<std::string, int64_t>;
    static int64_t Sum(const TCounters& c);
    static int64_t& Ref(TCounters& c, const std::string& agentId) { return c[agentId]; }
    // The project and the path below it, or none and the path itself.
    bool Split(const std::string& path, std::optional<std::string>& project, std::string& relative) const;
    std::string Team(const std::string& agentId) const;
    void Show(CFileSyncStatus* row);  // back into the visible list when it was not there
    void Hide(CFileSyncStatus* row);  // out of the visible list
    bool HasRoom();
    CFileSyncStatus* StartTransfer(const std::string& path, const std::string& fileId, int direction, int64_t size,
                                   int64_t processed, const std::string& agentId, const std::string& fsaName);
    CFileSyncStatus* CacheRow(const std::string& path, int status, const std::string& agentId);
    void AddRecord(SSyncRecord record);

    platform::IClock& m_Clock;
    SSyncListAccounts m_Accounts;
    std::vector<std::unique_ptr<CFileSyncStatus>> m_ActiveWithHidden;
    std::vector<CFileSyncStatus*> m_Active;
    std::map<std::string, CFileSyncStatus*> m_UploadFileIds, m_DownloadFileIds;
    std::vector<SSyncRecord> m_Completed;  // newest first
    std::vector<SProjectFolder> m_ProjectPaths;
    bool m_Modified = false;
    TCounters m_UploadFiles, m_UploadBytes, m_DownloadFiles, m_DownloadBytes;
    uint64_t m_RefusedRows = 0;
    bool m_RefusalLogged = false;
};

// The status menu's files that arrived from the service last ("sync_item" with "op" 22), oldest
// first, each path once.
class CRecentlySyncedList {
public:
    // Registers for "sync_item" with the dispatcher; unregisters when destroyed.
    CRecentlySyncedList(client::CAgentEventDispatcher& dispatcher, size_t capacity);
    ~CRecentlySyncedList();
    CRecentlySyncedList(const CRecentlySyncedList&) = delete;
    CRecentlySyncedList& operator=(const CRecentlySyncedList&) = delete;

    const std::vector<std::string>& List() const { return m_Files; }
    void Add(const std::string& path);

private:
    void HandleSyncItem(const NotificationDictionary& info);

    client::CAgentEventDispatcher& m_Dispatcher;
    size_t m_Capacity;
    std::vector<std::string> m_Files;
};

// The event's text under the key (numbers as their decimal text); none when absent.
std::optional<std::string> EventText(const NotificationDictionary& info, const std::string& key);
// The same, "" when absent.
std::string EventString(const NotificationDictionary& info, const std::string& key);
// The event's number under the key as 64 bits: text read from its start; 0 when missing or not
// a number (never an exception).
int64_t EventNumber(const NotificationDictionary& info, const std::string& key);

}  // namespace velko::statusapp
