#pragma once
// The backup tab's model: the files the agents are preparing or uploading now, the last 1,000
// completed uploads, and per-agent counters of files and bytes to back up and backed up. The
// counters are the agents' own reports; the list adds the progress of the uploads in flight and
// remembers where the current session started, so the window can show this session's progress.
//
// Thread: the main (GUI) thread only. Times come from the clock given (monotonic seconds).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"

namespace velko::statusapp {

// One file in flight for backup.
class CFileStoreStatus {
public:
    enum EStatus { kWaiting = 0, kCopying = 1, kDelta = 2, kReady = 3, kUploading = 4 };

    // An upload (status 4, not a delta).
    CFileStoreStatus(const std::string& fileId, const std::string& filePath, int64_t size, int64_t processed,
                     const std::string& agentId, const std::string& team);
    // A preparation state: no file id, nothing done yet.
    CFileStoreStatus(const std::string& filePath, int status, const std::string& agentId, const std::string& team);

    const std::string& FileId() const { return m_FileId; }
    void SetFileId(const std::string& id) { m_FileId = id; }
    const std::string& FilePath() const { return m_FilePath; }
    int64_t Size() const { return m_Size; }
    int64_t Processed() const { return m_Processed; }
    void SetSize(int64_t size, int64_t processed);
    void SetProcessed() { SetProcessed(m_Size); }
    void SetProcessed(int64_t bytes);
    void AddProcessed(int64_t bytes);
    bool IsProcessed() const { return m_Processed >= m_Size; }
    double PercentProcessed() const;
    bool IsDelta() const { return m_Delta; }
    void SetDelta(bool delta) { m_Delta = delta; }
    const std::string& Team() const { return m_Team; }
    const std::string& AgentId() const { return m_AgentId; }
    void SetAgentId(const std::string& agentId, const std::string& team);
    int Status() const { return m_Status; }
    void SetStatus(int status);
    // Built on first request after a change, then kept.
    const std::string& StatusText();
    void ClearStatusText() { m_StatusText.reset(); }
    void UpdateStatusText(const std::string& text) { m_StatusText = text; }

private:
    std::string m_FileId;
    std::string m_FilePath;
    int64_t m_Size = 0;
    int64_t m_Processed = 0;
    int m_Status = kUploading;
    std::optional<std::string> m_StatusText;
    bool m_Delta = false;
    std::string m_AgentId;
    std::string m_Team;
};

// A completed upload as the completed table shows it.
struct SStoreRecord {
    std::string timeCompleted;  // "time_completed"
    std::string file;           // "file": the path
    std::string size;           // "size": the size text, " (incremental)" after a delta's
    std::string team;           // "team"
};

// What the list needs of the accounts.
struct SStoreListAccounts {
    // The team name of the account of an agent id ("" when unknown).
    std::function<std::string(const std::string& agentId)> teamForAgent;
    // Every account's agent id with its storage quota record's (total, stored) bytes of this
    // computer, for the counters after a clear.
    std::function<std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>>()> quotaRecords;
};

class CStoreList {
public:
    static constexpr size_t kMaxCompleted = 1000;
    // Rows in flight; an agent that reports more is logged and its further files are only
    // counted (each event with a new id would otherwise grow the list without bound).
    static constexpr size_t kMaxActive = 10000;

    CStoreList(platform::IClock& clock, SStoreListAccounts accounts);

    const std::vector<std::unique_ptr<CFileStoreStatus>>& ActiveList() const { return m_Active; }
    const std::vector<SStoreRecord>& CompleteList() const { return m_Completed; }
    // Monotonic seconds of the last upload start, progress or end; none before the first.
    std::optional<double> LastStoreProgress() const { return m_LastStoreProgress; }

    void ClearAllStores();
    void UpdateTotalBytes(int64_t totalBytes, int64_t totalFiles, int64_t storedBytes, int64_t storedFiles,
                          const std::string& agentId);

    bool AddStoreFile(const std::string& path, const std::string& fileId, int64_t size, int64_t processed,
                      bool delta, const std::string& agentId);
    bool StoreProgress(const std::string& fileId, int64_t amount, const std::string& agentId);
    bool FinishFileStore(const std::string& fileId, int result, const std::string& agentId);

    bool SetWaitStatusForFile(const std::string& path, const std::string& agentId);
    bool SetCopyStatusForFile(const std::string& path, int64_t copied, int64_t size, const std::string& agentId);
    bool SetDeltaStatusForFile(const std::string& path, int64_t progress, const std::string& agentId);
    bool SetReadyStatusForFile(const std::string& path, int64_t offset, int64_t size, const std::string& agentId);

    CFileStoreStatus* FindFileById(const std::string& fileId) const;
    bool RemoveFileById(const std::string& fileId);
    CFileStoreStatus* FindFileByName(const std::string& path) const;
    bool RemoveFileByName(const std::string& path);

    int64_t TotalFiles() const { return Sum(m_TotalFiles); }
    int64_t StoredFiles() const { return Sum(m_StoredFiles); }
    int64_t TotalBytes() const { return Sum(m_TotalBytes); }
    int64_t StoredBytes() const { return Sum(m_StoredBytes); }
    int64_t InitialStoredBytes() const { return Sum(m_InitialStoredBytes); }
    int64_t BytesInSession() const { return TotalBytes() - InitialStoredBytes(); }
    int64_t BytesStoredInSession() const { return StoredBytes() - InitialStoredBytes(); }
    int64_t BytesPending() const { return TotalBytes() - StoredBytes(); }
    int64_t FilesPending() const { return TotalFiles() - StoredFiles(); }
    bool IsBackedUp() const { return StoredFiles() >= TotalFiles() && m_Active.empty(); }

    // Files refused for want of room (logged once per run of refusals).
    uint64_t RefusedRows() const { return m_RefusedRows; }

private:
    using TCounters = std::map<std::string, int64_t>;
    static int64_t Sum(const TCounters& c);
    static int64_t Get(const TCounters& c, const std::string& agentId);
    double SessionShare(const std::string& agentId) const;
    void ResetSession(const std::string& agentId);
    bool SessionResetDue(const std::string& agentId) const;
    // The row for the path, created with the status when missing (none when the list is full).
    CFileStoreStatus* PreparationRow(const std::string& path, int status, const std::string& agentId);
    bool HasRoom();
    void AddToCompleted(const CFileStoreStatus& row);

    platform::IClock& m_Clock;
    SStoreListAccounts m_Accounts;
    std::vector<std::unique_ptr<CFileStoreStatus>> m_Active;
    std::vector<SStoreRecord> m_Completed;  // newest first
    TCounters m_TotalFiles, m_StoredFiles, m_TotalBytes, m_StoredBytes, m_InitialStoredFiles,
        m_InitialStoredBytes;
    std::optional<double> m_LastStoreProgress;
    uint64_t m_RefusedRows = 0;
    bool m_RefusalLogged = false;
};

// The last component of a path and the path without it (as the tables show them).
std::string LastPathComponent(const std::string& path);
std::string DeletingLastPathComponent(const std::string& path);

}  // namespace velko::statusapp
