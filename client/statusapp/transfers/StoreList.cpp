/*
 * Turns the agents' events into rows in flight, counters per agent and a history of finished
 * uploads. A file can enter by path through a preparation setter; AddStoreFile then takes that row
 * over and gives it the id by which StoreProgress and FinishFileStore find it. These upload steps
 * change the row and the agent's byte counter together, so a failed upload can give back what it
 * added. UpdateTotalBytes replaces an agent's counters with its report and then adds the bytes of
 * its rows in flight. The session methods work on the difference between these counters and the
 * start values kept beside them.
 */
#include "client/statusapp/transfers/StoreList.h"

#include <cmath>

#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::statusapp {

// Trailing slashes are dropped first, so "/a/b/" gives "b". The root keeps its single slash and
// gives an empty name, and a path without a slash comes back whole.
std::string LastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "/a/b/" gives "/a" and "/a" gives "/", while a bare name has no parent and gives an empty
// string.
std::string DeletingLastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return std::string();
    // A slash at position 0 means the parent is the root; cutting there would return an empty
    // string, which stands for no parent.
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

// --- CFileStoreStatus ---------------------------------------------------------------------------

CFileStoreStatus::CFileStoreStatus(const std::string& fileId, const std::string& filePath, int64_t size,
                                   int64_t processed, const std::string& agentId, const std::string& team)
    : m_FileId(fileId), m_FilePath(filePath), m_Size(size), m_Processed(processed), m_Status(kUploading),
      m_AgentId(agentId), m_Team(team) {}

CFileStoreStatus::CFileStoreStatus(const std::string& filePath, int status, const std::string& agentId,
                                   const std::string& team)
    : m_FilePath(filePath), m_Status(status), m_AgentId(agentId), m_Team(team) {}

// Both numbers appear in the status text, so the cached text is dropped and StatusText builds it
// again on the next request.
void CFileStoreStatus::SetSize(int64_t size, int64_t processed) {
    m_Size = size;
    m_Processed = processed;
    m_StatusText.reset();
}

void CFileStoreStatus::SetProcessed(int64_t bytes) {
    m_Processed = bytes;
    m_StatusText.reset();
}

void CFileStoreStatus::AddProcessed(int64_t bytes) {
    m_Processed += bytes;
    m_StatusText.reset();
}

double CFileStoreStatus::PercentProcessed() const {
    // An empty file counts as fully done, which also keeps the division below from having a zero
    // divisor.
    if (m_Size == 0) return 100.0;
    return static_cast<double>(m_Processed) / static_cast<double>(m_Size) * 100.0;
}

// The status text shows neither agent nor team, so the cached text stays valid here.
void CFileStoreStatus::SetAgentId(const std::string& agentId, const std::string& team) {
    m_AgentId = agentId;
    m_Team = team;
}

void CFileStoreStatus::SetStatus(int status) {
    // Repeated reports of the same state keep the cached text, including one put in through
    // UpdateStatusText.
    if (status == m_Status) return;
    m_Status = status;
    m_StatusText.reset();
}

// The returned reference points into the row's cache: it holds until the next setter that resets
// the text or until the row is removed, so copy it to keep it longer.
const std::string& CFileStoreStatus::StatusText() {
    if (m_StatusText) return *m_StatusText;
    using client::FileSizeString;
    using client::FormatLocalized;
    switch (m_Status) {
    case kWaiting: m_StatusText = client::LocalizedText("StoreList.Wait", "Waiting for file"); break;
    case kCopying: m_StatusText = FormatLocalized("StoreList.Copy", "Copying to cache (%.0f%%)", PercentProcessed()); break;
    case kDelta:
        m_StatusText = FormatLocalized("StoreList.Delta", "Processing delta (%d%%)", static_cast<int>(PercentProcessed()));
        break;
    case kReady:
        // Shows what is still to be sent, not the file's size: 3072 bytes with an offset of 1024
        // read as 2.0 KB.
        m_StatusText = FormatLocalized("StoreList.Ready", "Ready to send (%s)", FileSizeString(m_Size - m_Processed).c_str());
        break;
    case kUploading:
        m_StatusText = FormatLocalized("StoreList.Transfer", "%s of %s", FileSizeString(m_Processed).c_str(),
                                       FileSizeString(m_Size).c_str());
        break;
    // An unknown status caches an empty text, so the dereference below has a value on every path.
    default: m_StatusText = std::string(); break;
    }
    return *m_StatusText;
}

// --- CStoreList ---------------------------------------------------------------------------------

CStoreList::CStoreList(platform::IClock& clock, SStoreListAccounts accounts)
    : m_Clock(clock), m_Accounts(std::move(accounts)) {}

int64_t CStoreList::Sum(const TCounters& c) {
    int64_t sum = 0;
    for (const auto& entry : c) sum += entry.second;
    return sum;
}

// Looks up with find because operator[] would add an entry for an unknown agent and cannot be used
// on a const map.
int64_t CStoreList::Get(const TCounters& c, const std::string& agentId) {
    const auto it = c.find(agentId);
    return it == c.end() ? 0 : it->second;
}

// Drops the rows and counters but keeps the completed history, the time of the last progress and
// the number of refused rows. The quota records refill only the byte counters, so file counts stay
// at zero until an agent reports again.
void CStoreList::ClearAllStores() {
    m_Active.clear();
    for (TCounters* c : {&m_TotalFiles, &m_StoredFiles, &m_TotalBytes, &m_StoredBytes, &m_InitialStoredFiles,
                         &m_InitialStoredBytes}) {
        c->clear();
    }
    m_RefusalLogged = false;
    if (!m_Accounts.quotaRecords) return;
    for (const auto& [agentId, quota] : m_Accounts.quotaRecords()) {
        m_TotalBytes[agentId] = quota.first;
        m_StoredBytes[agentId] = quota.second;
    }
}

// The part of the agent's total bytes stored since the session began: a start of 100, 400 stored
// now and a total of 1000 give 0.3. Without a known total it is 0.
double CStoreList::SessionShare(const std::string& agentId) const {
    const int64_t total = Get(m_TotalBytes, agentId);
    if (total == 0) return 0.0;
    return static_cast<double>(Get(m_StoredBytes, agentId) - Get(m_InitialStoredBytes, agentId)) /
           static_cast<double>(total);
}

void CStoreList::ResetSession(const std::string& agentId) {
    m_InitialStoredFiles[agentId] = Get(m_StoredFiles, agentId);
    m_InitialStoredBytes[agentId] = Get(m_StoredBytes, agentId);
}

// A start above the current counter would make the session's progress negative, so either counter
// falling below its start calls for a new session.
bool CStoreList::SessionResetDue(const std::string& agentId) const {
    return Get(m_InitialStoredBytes, agentId) > Get(m_StoredBytes, agentId) ||
           Get(m_InitialStoredFiles, agentId) > Get(m_StoredFiles, agentId);
}

void CStoreList::UpdateTotalBytes(int64_t totalBytes, int64_t totalFiles, int64_t storedBytes, int64_t storedFiles,
                                  const std::string& agentId) {
    // Must be taken before the counters are overwritten, as the jump is measured between the old
    // and the new report.
    const double before = SessionShare(agentId);
    m_TotalBytes[agentId] = totalBytes;
    m_TotalFiles[agentId] = totalFiles;
    m_StoredBytes[agentId] = storedBytes;
    m_StoredFiles[agentId] = storedFiles;
    // Runs on the bare report, before the bytes in flight are added, so a new session starts at
    // the reported value and those bytes count as its progress. With a total of 1000 and a start
    // of 0, going from 100 to 400 stored moves the share by 0.3 and resets; going to 250 moves it
    // by 0.15 and does not.
    if (SessionResetDue(agentId) || std::fabs(SessionShare(agentId) - before) > 0.2) ResetSession(agentId);
    // The assignment above wiped the progress added by StoreProgress; this puts it back for the
    // agent's rows still in flight.
    for (const auto& row : m_Active) {
        if (row->AgentId() == agentId) m_StoredBytes[agentId] += row->Processed();
    }
}

// Call it only when a row is about to be added, since a false answer also counts a refusal. The
// log flag is cleared by ClearAllStores alone, so refusals until then share one log line.
bool CStoreList::HasRoom() {
    if (m_Active.size() < kMaxActive) return true;
    ++m_RefusedRows;
    if (!m_RefusalLogged) {
        m_RefusalLogged = true;
        VLOG(1, "Backup list holds " << m_Active.size() << " files in flight: further files are only counted");
    }
    return false;
}

bool CStoreList::AddStoreFile(const std::string& path, const std::string& fileId, int64_t size, int64_t processed,
                              bool delta, const std::string& agentId) {
    const std::string team = m_Accounts.teamForAgent ? m_Accounts.teamForAgent(agentId) : std::string();
    // Matching by path lets a file that was being prepared keep its row and its place in the list.
    CFileStoreStatus* row = FindFileByName(path);
    if (row) {
        row->SetFileId(fileId);
        row->SetSize(size, processed);
        row->SetStatus(CFileStoreStatus::kUploading);
        row->SetAgentId(agentId, team);
    } else if (HasRoom()) {
        m_Active.push_back(std::make_unique<CFileStoreStatus>(fileId, path, size, processed, agentId, team));
        row = m_Active.back().get();
    }
    if (row) row->SetDelta(delta);
    // A start of zero files means no session is open. Resetting before the processed bytes are
    // added below makes them part of the new session.
    if (Get(m_InitialStoredFiles, agentId) == 0 || SessionResetDue(agentId)) ResetSession(agentId);
    m_LastStoreProgress = m_Clock.Now();
    // Keeps the total from falling short of what this file will bring: with 0 stored and a
    // reported total of 0, a file of 2048 bytes raises the total to 2048.
    if (Get(m_TotalBytes, agentId) < Get(m_StoredBytes, agentId) + size) {
        m_TotalBytes[agentId] = Get(m_StoredBytes, agentId) + size;
    }
    // A refused row's bytes are not added: nothing would give them back at its end.
    if (row) m_StoredBytes[agentId] += processed;
    return true;
}

// The amount is the increase since the last report, not a running total. An unknown id, such as
// that of a refused file, changes nothing and returns false.
bool CStoreList::StoreProgress(const std::string& fileId, int64_t amount, const std::string& agentId) {
    CFileStoreStatus* row = FindFileById(fileId);
    if (!row) return false;
    row->AddProcessed(amount);
    m_StoredBytes[agentId] += amount;
    m_LastStoreProgress = m_Clock.Now();
    return true;
}

bool CStoreList::FinishFileStore(const std::string& fileId, int result, const std::string& agentId) {
    CFileStoreStatus* row = FindFileById(fileId);
    if (!row) return false;
    m_LastStoreProgress = m_Clock.Now();
    // The file count goes up whatever the result, but stops at the reported total; only the bytes
    // below depend on success.
    if (Get(m_StoredFiles, agentId) < Get(m_TotalFiles, agentId)) m_StoredFiles[agentId] += 1;
    // The last expected file ends the session. The zero file start makes the next AddStoreFile
    // open a new one.
    if (Get(m_StoredFiles, agentId) >= Get(m_TotalFiles, agentId)) {
        m_InitialStoredFiles[agentId] = 0;
        m_InitialStoredBytes[agentId] = 0;
    }
    if (result == 0) {
        row->SetProcessed();
        AddToCompleted(*row);
    } else {
        // Takes back all the row added, its initial bytes and its later progress, for example 1000
        // + 2000.
        m_StoredBytes[agentId] -= row->Processed();
    }
    // Comes last because it destroys the row that the lines above still read.
    RemoveFileById(fileId);
    return true;
}

void CStoreList::AddToCompleted(const CFileStoreStatus& row) {
    SStoreRecord record;
    record.timeCompleted = client::GetCurrentDate();
    record.file = row.FilePath();
    record.size = client::FileSizeString(row.Size());
    if (row.IsDelta()) record.size += client::LocalizedText("StoreList.Incremental", " (incremental)");
    record.team = row.Team();
    m_Completed.insert(m_Completed.begin(), std::move(record));
    if (m_Completed.size() > kMaxCompleted) m_Completed.pop_back();
}

// An existing row changes only its status; its id, agent and team stay. Callers must handle null,
// which means the list is full.
CFileStoreStatus* CStoreList::PreparationRow(const std::string& path, int status, const std::string& agentId) {
    CFileStoreStatus* row = FindFileByName(path);
    if (row) {
        row->SetStatus(status);
        return row;
    }
    if (!HasRoom()) return nullptr;
    const std::string team = m_Accounts.teamForAgent ? m_Accounts.teamForAgent(agentId) : std::string();
    m_Active.push_back(std::make_unique<CFileStoreStatus>(path, status, agentId, team));
    return m_Active.back().get();
}

bool CStoreList::SetWaitStatusForFile(const std::string& path, const std::string& agentId) {
    PreparationRow(path, CFileStoreStatus::kWaiting, agentId);
    return true;
}

bool CStoreList::SetCopyStatusForFile(const std::string& path, int64_t copied, int64_t size,
                                      const std::string& agentId) {
    if (CFileStoreStatus* row = PreparationRow(path, CFileStoreStatus::kCopying, agentId)) row->SetSize(size, copied);
    return true;
}

// Progress is a percentage, turned into bytes through the size an earlier step left in the row: 33
// with a size of 1000 gives 330. A new row has size 0, so its processed bytes stay 0.
bool CStoreList::SetDeltaStatusForFile(const std::string& path, int64_t progress, const std::string& agentId) {
    if (CFileStoreStatus* row = PreparationRow(path, CFileStoreStatus::kDelta, agentId)) {
        const double done = static_cast<double>(progress) * (static_cast<double>(row->Size()) / 100.0);
        row->SetProcessed(static_cast<int64_t>(done));
    }
    return true;
}

bool CStoreList::SetReadyStatusForFile(const std::string& path, int64_t offset, int64_t size,
                                       const std::string& agentId) {
    if (CFileStoreStatus* row = PreparationRow(path, CFileStoreStatus::kReady, agentId)) row->SetSize(size, offset);
    return true;
}

// The list owns the row. The pointer survives additions, since rows are allocated one by one, but
// not the row's removal.
CFileStoreStatus* CStoreList::FindFileById(const std::string& fileId) const {
    for (const auto& row : m_Active) {
        if (row->FileId() == fileId) return row.get();
    }
    return nullptr;
}

bool CStoreList::RemoveFileById(const std::string& fileId) {
    for (auto it = m_Active.begin(); it != m_Active.end(); ++it) {
        if ((*it)->FileId() == fileId) {
            m_Active.erase(it);
            // Returns at once because erase has invalidated the iterator.
            return true;
        }
    }
    return false;
}

CFileStoreStatus* CStoreList::FindFileByName(const std::string& path) const {
    for (const auto& row : m_Active) {
        if (row->FilePath() == path) return row.get();
    }
    return nullptr;
}

bool CStoreList::RemoveFileByName(const std::string& path) {
    for (auto it = m_Active.begin(); it != m_Active.end(); ++it) {
        if ((*it)->FilePath() == path) {
            m_Active.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace velko::statusapp
