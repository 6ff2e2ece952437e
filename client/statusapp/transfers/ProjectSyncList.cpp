/*
 * Tracks files moving to and from the agents, each agent's remaining bytes and files, and a capped
 * log of finished items kept in a plist. A row is looked up by full path: cache steps or a
 * transfer start create it, progress reaches it by file id, and finishing turns it into a log
 * record and destroys it. One container owns the rows; the visible list and both id maps hold
 * plain pointers, which must go before the row does. Project folders split paths into project and
 * relative part, also for entries made earlier. A separate list remembers recently synced paths.
 */
#include "client/statusapp/transfers/ProjectSyncList.h"

#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"
#include "client/statusapp/transfers/StoreList.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/contract/AgentEvents.h"
#include "common/os/PathContainment.h"
#include "common/text/LogText.h"

namespace velko::statusapp {
namespace ev = contract::events;

// Gives the value as text whatever its stored type, so an int32_t 7 and a string "7" read the
// same. A missing key gives nullopt, which lets callers tell it from an empty string; after the
// string and int32_t checks the value must be an int64_t, or std::get throws.
std::optional<std::string> EventText(const NotificationDictionary& info, const std::string& key) {
    const NotificationDictionary::Value* v = info.Find(key);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* i = std::get_if<int32_t>(v)) return std::to_string(*i);
    return std::to_string(std::get<int64_t>(*v));
}

// Folds a missing key and an empty string into the same result; use EventText where the difference
// matters.
std::string EventString(const NotificationDictionary& info, const std::string& key) {
    return EventText(info, key).value_or(std::string());
}

// Counterpart of EventText for numbers: a missing key gives 0, and text is parsed as decimal.
// "12abc" gives 12, while "abc" and a number beyond the range of long long both give 0, so 0 does
// not prove that the event carried a zero.
int64_t EventNumber(const NotificationDictionary& info, const std::string& key) {
    const NotificationDictionary::Value* v = info.Find(key);
    if (!v) return 0;
    if (const auto* i = std::get_if<int32_t>(v)) return *i;
    if (const auto* l = std::get_if<int64_t>(v)) return *l;
    const std::string& text = std::get<std::string>(*v);
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // turn a good number into 0.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return errno == ERANGE || end == text.c_str() ? 0 : value;
}

// --- CFileSyncStatus ----------------------------------------------------------------------------

CFileSyncStatus::CFileSyncStatus(const std::string& fileId, int direction, const std::string& fullPath,
                                 const std::optional<std::string>& project, const std::string& filePath, int64_t size,
                                 int64_t processed, const std::string& agentId, const std::string& team,
                                 const std::string& fsaName, double now)
    : m_Direction(direction), m_FullPath(fullPath), m_FileId(fileId), m_Project(project), m_FilePath(filePath),
      m_AgentId(agentId), m_Team(team), m_FsaName(fsaName), m_Size(size), m_Processed(processed),
      m_Status(kTransferring), m_ActivityTime(now) {}

// Builds a row for a file that is still in the cache stage: it has no file id yet, so progress and
// finish events cannot reach it until StartTransfer gives it one.
CFileSyncStatus::CFileSyncStatus(const std::optional<std::string>& project, const std::string& fullPath,
                                 const std::string& filePath, int direction, int status, const std::string& agentId,
                                 const std::string& team, double now)
    : m_Direction(direction), m_FullPath(fullPath), m_Project(project), m_FilePath(filePath), m_AgentId(agentId),
      m_Team(team), m_Status(status), m_ActivityTime(now) {}

void CFileSyncStatus::SetProject(const std::optional<std::string>& project, const std::string& relativePath) {
    m_Project = project;
    m_FilePath = relativePath;
}

void CFileSyncStatus::SetAgentId(const std::string& agentId, const std::string& team) {
    m_AgentId = agentId;
    m_Team = team;
}

// The cached text depends on the status, so a real change drops it. Setting the same status again
// keeps the cache, and StatusText does not format anew.
void CFileSyncStatus::SetStatus(int status) {
    if (status == m_Status) return;
    m_Status = status;
    m_StatusText.reset();
}

// An empty file counts as complete, which also keeps the division away from zero. Otherwise 50 of
// 200 bytes gives 25.0.
double CFileSyncStatus::PercentProcessed() const {
    if (m_Size == 0) return 100.0;
    return static_cast<double>(m_Processed) / static_cast<double>(m_Size) * 100.0;
}

// Replaces both figures at once, unlike AddProcessedBytes, which takes an increment. Both drop the
// cached text because it shows sizes or a percentage.
void CFileSyncStatus::SetSize(int64_t size, int64_t processed) {
    m_Size = size;
    m_Processed = processed;
    m_StatusText.reset();
}

void CFileSyncStatus::AddProcessedBytes(int64_t bytes) {
    m_Processed += bytes;
    m_StatusText.reset();
}

// Restarts the idle period that CheckHidden measures and makes the row visible again. The result
// is true only if the row was hidden or abandoned before.
bool CFileSyncStatus::ResetHidden(double now) {
    const bool wasNotVisible = m_Activity != kVisible;
    m_Activity = kVisible;
    m_ActivityTime = now;
    return wasNotVisible;
}

// Moves an idle row from visible to hidden to abandoned, and returns true only when a visible row
// stops being visible. Times are in the unit of the clock passed in. With the last activity at
// 1000, a transferring row stays visible at 1015 and is hidden just after it; a waiting one lasts
// until 1300, and past 1900 a row is abandoned whatever its status.
bool CFileSyncStatus::CheckHidden(double now) {
    // Tested before the visibility check so that rows already hidden can still become abandoned.
    // For those the result is false, since nothing changes on screen.
    if (m_ActivityTime + 900 < now) {
        const bool wasVisible = m_Activity == kVisible;
        m_Activity = kAbandoned;
        return wasVisible;
    }
    if (m_Activity != kVisible) return false;
    // Waiting and ready rows may sit without events for long, so they get the longer limit;
    // copying and transferring rows are expected to report progress often.
    const bool slow = m_Status == kWaiting || m_Status == kReady;
    const bool quick = m_Status == kCopying || m_Status == kTransferring;
    if ((slow && m_ActivityTime + 300 < now) || (quick && m_ActivityTime + 15 < now)) {
        m_Activity = kHidden;
        return true;
    }
    return false;
}

// Builds the text on first use and keeps it until a status or size setter drops it. The returned
// reference points into that cache, so copy the text if it must outlive the next change to the
// row.
const std::string& CFileSyncStatus::StatusText(bool showFsa) {
    if (m_StatusText) return *m_StatusText;
    using client::FileSizeString;
    using client::FormatLocalized;
    switch (m_Status) {
    case kWaiting: m_StatusText = client::LocalizedText("ProjectSyncList.Wait", "Waiting for file"); break;
    case kCopying:
        m_StatusText = FormatLocalized("ProjectSyncList.Copy", "Copying to cache (%.0f%%)", PercentProcessed());
        break;
    case kReady:
        // Shows what is left, not the full size: 100 bytes with 40 already processed are shown as
        // 60.
        m_StatusText =
            FormatLocalized("ProjectSyncList.Ready", "Ready to send (%s)", FileSizeString(m_Size - m_Processed).c_str());
        break;
    case kTransferring:
        if (!m_FsaName.empty() && showFsa) {
            m_StatusText = FormatLocalized("ProjectSyncList.TransferWithFSA", "%s of %s (LAN: %s)",
                                           FileSizeString(m_Processed).c_str(), FileSizeString(m_Size).c_str(),
                                           m_FsaName.c_str());
        } else {
            m_StatusText = FormatLocalized("ProjectSyncList.Transfer", "%s of %s", FileSizeString(m_Processed).c_str(),
                                           FileSizeString(m_Size).c_str());
        }
        break;
    default: m_StatusText = std::string(); break;
    }
    return *m_StatusText;
}

// Makes the text that a successful finish stores in the log record: the size, then the name of who
// changed the file in brackets if there is one, then the LAN suffix if the row has an FSA name.
std::string CFileSyncStatus::LogText() const {
    const std::string size = client::FileSizeString(m_Size);
    std::string text = m_ChangedBy.empty() ? size : size + " (" + m_ChangedBy + ")";
    if (!m_FsaName.empty()) text += client::FormatLocalized("ProjectSyncList.FSAAppendix", " (LAN: %s)", m_FsaName.c_str());
    return text;
}

// --- CProjectSyncList ---------------------------------------------------------------------------

CProjectSyncList::CProjectSyncList(platform::IClock& clock, SSyncListAccounts accounts)
    : m_Clock(clock), m_Accounts(std::move(accounts)) {}

// The counters are kept per agent, so a figure for all agents together is the sum over the map; an
// empty map gives 0.
int64_t CProjectSyncList::Sum(const TCounters& c) {
    int64_t sum = 0;
    for (const auto& entry : c) sum += entry.second;
    return sum;
}

// The lookup callback is optional. Without one, rows are made with an empty team.
std::string CProjectSyncList::Team(const std::string& agentId) const {
    return m_Accounts.teamForAgent ? m_Accounts.teamForAgent(agentId) : std::string();
}

// Finds the project folder that holds the path and splits the path there. With a folder
// /home/u/Proj/ and no project name, /home/u/Proj/a/b.txt gives project "Proj" and relative
// "a/b.txt". Without a match the project is reset, relative becomes the whole path and the result
// is false. The first matching folder wins, so the order of the project list matters when folders
// are nested.
bool CProjectSyncList::Split(const std::string& path, std::optional<std::string>& project,
                             std::string& relative) const {
    for (const SProjectFolder& p : m_ProjectPaths) {
        // Trailing slashes are cut from a copy so that the offset below is right, but a lone "/"
        // is kept because it is a valid root folder.
        std::string folder = p.path;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (folder.empty() || !StartsWithPath(path, folder)) continue;
        project = p.name.empty() ? LastPathComponent(folder) : p.name;
        // The folder itself has no relative part. Below it, the separator is skipped as well,
        // except for "/", where the folder's single character already is the separator.
        if (path.size() <= folder.size()) relative.clear();
        else relative = path.substr(folder == "/" ? 1 : folder.size() + 1);
        return true;
    }
    project.reset();
    relative = path;
    return false;
}

// Each sign of activity on a known row comes through here: it restarts the idle period and puts a
// hidden row back in the visible list. The search keeps a row from being listed twice.
void CProjectSyncList::Show(CFileSyncStatus* row) {
    row->ResetHidden(m_Clock.Now());
    if (std::find(m_Active.begin(), m_Active.end(), row) == m_Active.end()) m_Active.push_back(row);
}

// Takes the row out of the visible list only. It stays owned and keeps its id, so later progress
// can bring it back through Show.
void CProjectSyncList::Hide(CFileSyncStatus* row) {
    m_Active.erase(std::remove(m_Active.begin(), m_Active.end(), row), m_Active.end());
}

// Guards the creation of rows. Hidden rows count towards the limit too, until they are abandoned
// or finished. A refusal is counted each time but logged once, until ClearAllStores allows the
// message again.
bool CProjectSyncList::HasRoom() {
    if (m_ActiveWithHidden.size() < kMaxRows) return true;
    ++m_RefusedRows;
    if (!m_RefusalLogged) {
        m_RefusalLogged = true;
        VLOG(1, "Sync list holds " << m_ActiveWithHidden.size() << " files in flight: further files are only counted");
    }
    return false;
}

// Prefers a row without a file id, so that a file waiting in the cache is the one picked up by a
// starting transfer. If all rows of this path have ids, the last one is returned; nullptr means
// there is none.
CFileSyncStatus* CProjectSyncList::FindFileByName(const std::string& fullPath) const {
    CFileSyncStatus* lastWithId = nullptr;
    for (const auto& row : m_ActiveWithHidden) {
        if (row->FullPath() != fullPath) continue;
        if (!row->FileId()) return row.get();
        lastWithId = row.get();
    }
    return lastWithId;
}

// Destroys the row, so the caller's pointer is dead afterwards. The owning container comes last
// because the maps and the visible list would otherwise point to freed memory. Do not call it
// while iterating over m_ActiveWithHidden.
void CProjectSyncList::RemoveFileSyncStatus(CFileSyncStatus* row) {
    // Out of both maps under whatever id it was registered with: a row reused for the other
    // direction may still be named in the first map.
    for (auto* map : {&m_UploadFileIds, &m_DownloadFileIds}) {
        for (auto it = map->begin(); it != map->end();) {
            it = it->second == row ? map->erase(it) : std::next(it);
        }
    }
    Hide(row);
    m_ActiveWithHidden.erase(std::remove_if(m_ActiveWithHidden.begin(), m_ActiveWithHidden.end(),
                                            [row](const auto& r) { return r.get() == row; }),
                             m_ActiveWithHidden.end());
}

// Ties a path to a file id and direction, reusing the row that the cache stage made for the same
// path. Returns nullptr when a new row is needed and there is no room; the id then stays unknown,
// and later progress and finish calls for it return false.
CFileSyncStatus* CProjectSyncList::StartTransfer(const std::string& path, const std::string& fileId, int direction,
                                                 int64_t size, int64_t processed, const std::string& agentId,
                                                 const std::string& fsaName) {
    auto& map = direction == CFileSyncStatus::kOutgoing ? m_UploadFileIds : m_DownloadFileIds;
    CFileSyncStatus* row = FindFileByName(path);
    if (row) {
        // The row's previous id must leave the maps before SetFileId overwrites it. An entry is
        // erased only if it still points to this row, since the same id may name another row by
        // now.
        for (auto* m : {&m_UploadFileIds, &m_DownloadFileIds}) {
            if (row->FileId()) {
                auto it = m->find(*row->FileId());
                if (it != m->end() && it->second == row) m->erase(it);
            }
        }
        row->SetDirection(direction);
        row->SetFileId(fileId);
        row->SetSize(size, processed);
        row->SetStatus(CFileSyncStatus::kTransferring);
        if (direction == CFileSyncStatus::kOutgoing) row->SetAgentId(agentId, Team(agentId));
        Show(row);
    } else {
        if (!HasRoom()) return nullptr;
        std::optional<std::string> project;
        std::string relative;
        Split(path, project, relative);
        // The FSA name is stored for incoming files only; outgoing rows get an empty one, which is
        // how later code tells the two apart.
        m_ActiveWithHidden.push_back(std::make_unique<CFileSyncStatus>(
            fileId, direction, path, project, relative, size, processed, agentId, Team(agentId),
            direction == CFileSyncStatus::kIncoming ? fsaName : std::string(), m_Clock.Now()));
        row = m_ActiveWithHidden.back().get();
        m_Active.push_back(row);
    }
    // An id given again by the agent takes over from the row it named before.
    auto old = map.find(fileId);
    if (old != map.end() && old->second != row) map.erase(old);
    map[fileId] = row;
    auto& remaining = direction == CFileSyncStatus::kOutgoing ? m_UploadBytes : m_DownloadBytes;
    // Bytes done before this start are taken off the agent's remaining total, and the result is
    // held at 0. With 1000 remaining and 300 processed, 700 are left.
    int64_t& bytes = Ref(remaining, agentId);
    bytes -= processed;
    if (bytes < 0) bytes = 0;
    return row;
}

// Returns true even if the row was refused for lack of room.
bool CProjectSyncList::AddUploadFile(const std::string& path, const std::string& fileId, int64_t size,
                                     int64_t processed, const std::string& agentId) {
    StartTransfer(path, fileId, CFileSyncStatus::kOutgoing, size, processed, agentId, std::string());
    return true;
}

bool CProjectSyncList::AddDownloadFile(const std::string& path, const std::string& fileId, int64_t size,
                                       int64_t processed, const std::string& changedBy, const std::string& agentId,
                                       const std::string& fsaName) {
    // The name is set only when a row came back, because StartTransfer may refuse one; the result
    // is true either way.
    if (CFileSyncStatus* row =
            StartTransfer(path, fileId, CFileSyncStatus::kIncoming, size, processed, agentId, fsaName)) {
        row->SetChangedBy(changedBy);
    }
    return true;
}

// The amount is the increase since the last report, not a running total. It lowers the agent's
// remaining bytes, at least to 0, and raises the row's processed bytes by the same figure. An id
// without a row returns false and changes nothing.
bool CProjectSyncList::UploadProgress(const std::string& fileId, int64_t amount, const std::string& agentId) {
    auto it = m_UploadFileIds.find(fileId);
    if (it == m_UploadFileIds.end()) return false;
    int64_t& bytes = Ref(m_UploadBytes, agentId);
    bytes = std::max<int64_t>(0, bytes - amount);
    it->second->AddProcessedBytes(amount);
    Show(it->second);
    return true;
}

// Works like UploadProgress on the download map and counters. The maps are separate, so the same
// id can be in use in both directions.
bool CProjectSyncList::DownloadProgress(const std::string& fileId, int64_t amount, const std::string& agentId) {
    auto it = m_DownloadFileIds.find(fileId);
    if (it == m_DownloadFileIds.end()) return false;
    int64_t& bytes = Ref(m_DownloadBytes, agentId);
    bytes = std::max<int64_t>(0, bytes - amount);
    it->second->AddProcessedBytes(amount);
    Show(it->second);
    return true;
}

// Settles the agent's counters, logs the result and destroys the row. An unknown id changes no
// counter, sets isFsa to true and returns false, so check the result before relying on isFsa.
bool CProjectSyncList::FinishUploadFile(const std::string& fileId, int64_t sent,
                                        const std::optional<std::string>& error, const std::string& agentId,
                                        bool& isFsa) {
    auto it = m_UploadFileIds.find(fileId);
    if (it == m_UploadFileIds.end()) {
        isFsa = true;
        return false;
    }
    CFileSyncStatus* row = it->second;
    isFsa = !row->FsaName().empty();
    std::string text;
    if (error) {
        // The bytes counted off during this attempt go back, as the file is still to be sent: 700
        // remaining after 300 processed becomes 1000 again. The file count stays as it was for the
        // same reason.
        Ref(m_UploadBytes, agentId) += row->Processed();
        text = *error;
    } else {
        // Corrects for bytes that progress reports missed or counted twice. With 80 processed and
        // 100 sent, the remaining total drops by the last 20.
        Ref(m_UploadBytes, agentId) += row->Processed() - sent;
        Ref(m_UploadFiles, agentId) -= 1;
        text = row->LogText();
    }
    // The log entry reads the path from the row, so it has to be made before the row is destroyed.
    AddCompletedPath(row->FullPath(), CFileSyncStatus::kOutgoing, text, agentId);
    RemoveFileSyncStatus(row);
    return true;
}

// As for uploads, an error gives the processed bytes back and leaves the file count alone. On
// success only the file count drops here, as DownloadProgress has already lowered the bytes.
bool CProjectSyncList::FinishDownloadFile(const std::string& fileId, const std::optional<std::string>& error,
                                          const std::string& agentId, bool& isFsa) {
    auto it = m_DownloadFileIds.find(fileId);
    if (it == m_DownloadFileIds.end()) {
        isFsa = true;
        return false;
    }
    CFileSyncStatus* row = it->second;
    isFsa = !row->FsaName().empty();
    std::string text;
    if (error) {
        Ref(m_DownloadBytes, agentId) += row->Processed();
        text = *error;
    } else {
        Ref(m_DownloadFiles, agentId) -= 1;
        text = row->LogText();
    }
    AddCompletedPath(row->FullPath(), CFileSyncStatus::kIncoming, text, agentId);
    RemoveFileSyncStatus(row);
    return true;
}

// Shared by the three cache states. A known row only changes status and is shown again; a new one
// has no file id and an unknown direction until StartTransfer finds it by path. Returns nullptr
// when there is no room, so callers must check before setting sizes.
CFileSyncStatus* CProjectSyncList::CacheRow(const std::string& path, int status, const std::string& agentId) {
    CFileSyncStatus* row = FindFileByName(path);
    if (row) {
        row->SetStatus(status);
        Show(row);
        return row;
    }
    if (!HasRoom()) return nullptr;
    std::optional<std::string> project;
    std::string relative;
    Split(path, project, relative);
    m_ActiveWithHidden.push_back(std::make_unique<CFileSyncStatus>(project, path, relative, CFileSyncStatus::kUnknown,
                                                                   status, agentId, Team(agentId), m_Clock.Now()));
    row = m_ActiveWithHidden.back().get();
    m_Active.push_back(row);
    return row;
}

bool CProjectSyncList::SetWaitStatusForFile(const std::string& path, const std::string& agentId) {
    CacheRow(path, CFileSyncStatus::kWaiting, agentId);
    return true;
}

bool CProjectSyncList::SetCopyStatusForFile(const std::string& path, int64_t copied, int64_t size,
                                            const std::string& agentId) {
    if (CFileSyncStatus* row = CacheRow(path, CFileSyncStatus::kCopying, agentId)) row->SetSize(size, copied);
    return true;
}

bool CProjectSyncList::SetReadyStatusForFile(const std::string& path, int64_t offset, int64_t size,
                                             const std::string& agentId) {
    if (CFileSyncStatus* row = CacheRow(path, CFileSyncStatus::kReady, agentId)) row->SetSize(size, offset);
    return true;
}

// Hides the file but does not end its transfer: row, id and counters stay, and a later progress
// event shows it again. Returns false if the path has no row.
bool CProjectSyncList::RemoveFile(const std::string& path) {
    CFileSyncStatus* row = FindFileByName(path);
    if (!row) return false;
    Hide(row);
    return true;
}

// Looks at visible rows only, so a LAN transfer that has gone idle and been hidden does not count.
bool CProjectSyncList::AnyFileIncomingFromFsa() const {
    return std::any_of(m_Active.begin(), m_Active.end(), [](const CFileSyncStatus* r) { return !r->FsaName().empty(); });
}

// Replaces the agent's totals with freshly reported ones. If files remain, the processed bytes of
// its visible rows are taken off: a reported 1000 with one upload at 300 leaves 700, the same
// basis that progress reports count down from.
void CProjectSyncList::UpdateUploadBytes(int64_t uploadBytes, int64_t uploadFiles, int64_t downloadBytes,
                                         int64_t downloadFiles, const std::string& agentId) {
    m_UploadBytes[agentId] = uploadBytes;
    m_UploadFiles[agentId] = uploadFiles;
    m_DownloadBytes[agentId] = downloadBytes;
    m_DownloadFiles[agentId] = downloadFiles;
    if (uploadFiles == 0 && downloadFiles == 0) {
        MarkAllHidden();
    } else {
        for (const CFileSyncStatus* row : m_Active) {
            if (row->AgentId() != agentId) continue;
            if (row->Direction() == CFileSyncStatus::kOutgoing) m_UploadBytes[agentId] -= row->Processed();
            else m_DownloadBytes[agentId] -= row->Processed();
        }
    }
    // A negative remainder means the rows have processed more than the report covers, so bytes and
    // files are both set to 0. The download side below does the same.
    if (m_UploadBytes[agentId] < 0) {
        m_UploadBytes[agentId] = 0;
        m_UploadFiles[agentId] = 0;
    }
    if (m_DownloadBytes[agentId] < 0) {
        m_DownloadBytes[agentId] = 0;
        m_DownloadFiles[agentId] = 0;
    }
}

// Periodic upkeep of all rows, hidden ones included. Returns true if a visible row was hidden or
// abandoned, so the display needs an update; an already hidden row is removed without that signal.
bool CProjectSyncList::CheckAbandoned() {
    const double now = m_Clock.Now();
    bool changed = false;
    // Abandoned rows are collected first because RemoveFileSyncStatus erases from the container
    // the loop walks over.
    std::vector<CFileSyncStatus*> abandoned;
    for (const auto& row : m_ActiveWithHidden) {
        if (row->CheckHidden(now)) changed = true;
        if (row->ActivityStatus() == CFileSyncStatus::kAbandoned) abandoned.push_back(row.get());
        else if (row->IsHidden()) Hide(row.get());
    }
    for (CFileSyncStatus* row : abandoned) RemoveFileSyncStatus(row);
    return changed;
}

// Empties the visible list in one go. Rows that SetHidden leaves abandoned are destroyed after the
// loop, for the same reason as in CheckAbandoned; the others stay owned and can be shown again.
void CProjectSyncList::MarkAllHidden() {
    std::vector<CFileSyncStatus*> abandoned;
    for (const auto& row : m_ActiveWithHidden) {
        row->SetHidden();
        if (row->ActivityStatus() == CFileSyncStatus::kAbandoned) abandoned.push_back(row.get());
    }
    m_Active.clear();
    for (CFileSyncStatus* row : abandoned) RemoveFileSyncStatus(row);
}

// Drops the pointers before the rows they point to. The log of finished items and the project
// folders are kept.
void CProjectSyncList::ClearAllStores() {
    m_Active.clear();
    m_UploadFileIds.clear();
    m_DownloadFileIds.clear();
    m_ActiveWithHidden.clear();
    for (TCounters* c : {&m_UploadFiles, &m_UploadBytes, &m_DownloadFiles, &m_DownloadBytes}) c->clear();
    m_RefusalLogged = false;
}

// Stamps the completion time and puts the record first, so index 0 is the newest. The list grows
// by one at a time, so dropping one record from the end is enough to keep it within kMaxCompleted.
void CProjectSyncList::AddRecord(SSyncRecord record) {
    record.timeCompleted = client::GetCurrentDate();
    m_Completed.insert(m_Completed.begin(), std::move(record));
    if (m_Completed.size() > kMaxCompleted) m_Completed.pop_back();
    m_Modified = true;
}

// The text, a size or an error message, goes into the record's size field. Inside a project,
// folder holds the project name; outside, it holds the absolute parent folder, so /tmp/a.txt gives
// "/tmp" and "a.txt". RecalcProjectPaths relies on that leading slash to find records without a
// project.
void CProjectSyncList::AddCompletedPath(const std::string& path, int direction, const std::string& text,
                                        const std::string&) {
    SSyncRecord record;
    record.sync = direction;
    record.path = path;
    std::optional<std::string> project;
    std::string relative;
    if (Split(path, project, relative)) {
        record.folder = *project;
        record.file = relative;
    } else {
        record.folder = DeletingLastPathComponent(path);
        record.file = LastPathComponent(path);
    }
    record.size = text;
    AddRecord(std::move(record));
}

// Leaves the record's path unset, so RecalcProjectPaths skips it and PathForIndex has to rebuild
// the path from the folder name.
void CProjectSyncList::AddCompletedProject(const std::string& project, const std::string& pathText, int direction,
                                           const std::string& text, const std::string&) {
    SSyncRecord record;
    record.sync = direction;
    record.folder = project;
    record.file = pathText;
    record.size = text;
    AddRecord(std::move(record));
}

namespace {
struct SJournalOp {
    int op;
    const char* key;
    const char* text;
    int sync;
};
// Maps an operation code to its localization key, text and the sync value stored in the record.
// Codes absent from the table, such as 21 and 22, make no log entry.
constexpr SJournalOp kJournal[] = {
    {1, "ProjectSyncList.FileRenamed", "File Renamed", 2},
    {2, "ProjectSyncList.RenameFile", "Rename File", 1},
    {3, "ProjectSyncList.FileDeleted", "File Deleted", 2},
    {4, "ProjectSyncList.DeleteFile", "Delete File", 1},
    {5, "ProjectSyncList.FolderCreated", "Folder Created", 2},
    {6, "ProjectSyncList.CreateFolder", "Create Folder", 1},
    {7, "ProjectSyncList.FolderRenamed", "Folder Renamed", 2},
    {8, "ProjectSyncList.RenameFolder", "Rename Folder", 1},
    {9, "ProjectSyncList.FolderDeleted", "Folder Deleted", 2},
    {10, "ProjectSyncList.DeleteFolder", "Delete Folder", 1},
    {11, "ProjectSyncList.ProjectCreated", "Sync Project", 2},
    {12, "ProjectSyncList.CreateProject", "Create Project", 1},
    {13, "ProjectSyncList.ProjectRenamed", "Project Renamed", 2},
    {14, "ProjectSyncList.RenameProject", "Rename Project", 1},
    {15, "ProjectSyncList.ProjectDeleted", "Project Unsynced", 2},
    {16, "ProjectSyncList.DeleteProject", "Unsync Project", 1},
    {17, "ProjectSyncList.LockFile", "Lock File", 1},
    {18, "ProjectSyncList.FileLocked", "File Locked by %s", 2},
    {19, "ProjectSyncList.UnlockFile", "Unlock File", 1},
    {20, "ProjectSyncList.FileUnlocked", "File Unlocked", 2},
    {23, "ProjectSyncList.FileCopied", "File Copied", 2},
    {24, "ProjectSyncList.FileMerge", "File merged", 1},
    {25, "ProjectSyncList.FileNotModified", "File not modified", 1},
    {26, "ProjectSyncList.FileImported", "File Imported", 2},
    {27, "ProjectSyncList.FolderImported", "Folder Imported", 2},
};
}  // namespace

void CProjectSyncList::AddJournalEntry(int op, const std::string& path, const std::string& lockHolder,
                                       const std::string& agentId) {
    const auto* entry = std::find_if(std::begin(kJournal), std::end(kJournal), [op](const SJournalOp& j) { return j.op == op; });
    if (entry == std::end(kJournal)) return;
    // Operation 18 is the only one with a placeholder, filled with the lock holder. Its text is
    // given here and not read from the table, so a change of wording has to be made in both
    // places.
    const std::string text = op == 18 ? client::FormatLocalized(entry->key, "File Locked by %s", lockHolder.c_str())
                                      : client::LocalizedText(entry->key, entry->text);
    // Unsyncing concerns a whole project, so only the last part of the path is logged, as the
    // folder, with no file and no path.
    if (op == 15 || op == 16) {
        AddCompletedProject(LastPathComponent(path), std::string(), entry->sync, text, agentId);
    } else {
        AddCompletedPath(path, entry->sync, text, agentId);
    }
}

void CProjectSyncList::SetProjectPaths(std::vector<SProjectFolder> projects) {
    m_ProjectPaths = std::move(projects);
    RecalcProjectPaths();
}

// Assigns projects to entries made before their folder was known. A row without a project still
// holds the full path as its file path, so it can be split again; entries that already have a
// project are left alone.
void CProjectSyncList::RecalcProjectPaths() {
    for (CFileSyncStatus* row : m_Active) {
        if (row->Project()) continue;
        std::optional<std::string> project;
        std::string relative;
        if (Split(row->FilePath(), project, relative)) row->SetProject(project, relative);
    }
    for (SSyncRecord& record : m_Completed) {
        // Only a folder that starts with a slash and is longer than "/" marks a record as outside
        // a project, and without a stored path there is nothing to split.
        if (record.folder.size() <= 1 || record.folder[0] != '/' || !record.path) continue;
        std::optional<std::string> project;
        std::string relative;
        if (!Split(*record.path, project, relative)) continue;
        record.folder = *project;
        record.file = relative;
        m_Modified = true;
    }
}

// Index 0 is the newest record. Without a stored path, the first project folder whose last part
// equals the record's folder is used: "Proj" and "a.txt" with /home/u/Proj give
// /home/u/Proj/a.txt. A bad index or no match gives nullopt.
std::optional<std::string> CProjectSyncList::PathForIndex(size_t index) const {
    if (index >= m_Completed.size()) return std::nullopt;
    const SSyncRecord& record = m_Completed[index];
    if (record.path) return record.path;
    for (const SProjectFolder& p : m_ProjectPaths) {
        if (LastPathComponent(p.path) == record.folder) return p.path + "/" + record.file;
    }
    return std::nullopt;
}

namespace {
// A missing key and a value of another type both read as an empty string, so a damaged entry does
// not stop the load. libplist hands out an allocated copy, which must be freed here.
std::string DictString(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::string();
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string text = value ? value : "";
    free(value);
    return text;
}
}  // namespace

// Replaces the log only after the array has been read; on an early failure the old records stay.
// Elements that are not dictionaries are skipped and do not count towards the limit.
bool CProjectSyncList::LoadFromFile(const std::string& path) {
    // The store creates a missing file when it reads: a first start leaves none behind.
    if (access(path.c_str(), R_OK) != 0) return false;
    plist_t array = LoadArrayFromFile(path);
    if (!array) return false;
    std::vector<SSyncRecord> records;
    const uint32_t count = plist_array_get_size(array);
    for (uint32_t i = 0; i < count && records.size() < kMaxCompleted; ++i) {
        plist_t dict = plist_array_get_item(array, i);
        if (!dict || plist_get_node_type(dict) != PLIST_DICT) continue;
        SSyncRecord record;
        record.sync = client::IntValue(plist_dict_get_item(dict, "sync"));
        record.timeCompleted = DictString(dict, "time_completed");
        // The key is tested first so that a record stored without a path comes back without one,
        // and not with an empty string that PathForIndex would return.
        if (plist_dict_get_item(dict, "path")) record.path = DictString(dict, "path");
        record.folder = DictString(dict, "folder");
        record.file = DictString(dict, "file");
        record.size = DictString(dict, "size");
        record.team = DictString(dict, "team");
        records.push_back(std::move(record));
    }
    // Frees the whole tree, dictionaries included; the items fetched above are borrowed from it
    // and must not be freed one by one.
    plist_free(array);
    m_Completed = std::move(records);
    m_Modified = false;
    return true;
}

// Writes the records in list order, newest first, so that loading restores the same order. The
// modified flag is cleared only on success, which leaves a failed write marked as still to be
// done.
bool CProjectSyncList::StoreToFile(const std::string& path) {
    plist_t array = plist_new_array();
    for (const SSyncRecord& record : m_Completed) {
        plist_t dict = plist_new_dict();
        plist_dict_set_item(dict, "sync", plist_new_uint(static_cast<uint64_t>(record.sync)));
        plist_dict_set_item(dict, "time_completed", plist_new_string(record.timeCompleted.c_str()));
        if (record.path) plist_dict_set_item(dict, "path", plist_new_string(record.path->c_str()));
        plist_dict_set_item(dict, "folder", plist_new_string(record.folder.c_str()));
        plist_dict_set_item(dict, "file", plist_new_string(record.file.c_str()));
        plist_dict_set_item(dict, "size", plist_new_string(record.size.c_str()));
        plist_dict_set_item(dict, "team", plist_new_string(record.team.c_str()));
        // The array takes ownership of the dictionary, as the dictionary did of its values, so the
        // single plist_free below releases everything.
        plist_array_append_item(array, dict);
    }
    const bool stored = StoreArrayToFile(path, array);
    plist_free(array);
    if (stored) m_Modified = false;
    else VLOG(1, "Could not write the sync log " << LogText(path));
    return stored;
}

// --- CRecentlySyncedList ------------------------------------------------------------------------

CRecentlySyncedList::CRecentlySyncedList(client::CAgentEventDispatcher& dispatcher, size_t capacity)
    : m_Dispatcher(dispatcher), m_Capacity(capacity) {
    // The dispatcher is given this object's address, so it must outlive the list, and the
    // destructor must unregister before the object is gone.
    m_Dispatcher.RegisterEventName(ev::kSyncItem, this, &CRecentlySyncedList::HandleSyncItem);
}

CRecentlySyncedList::~CRecentlySyncedList() { m_Dispatcher.UnregisterTarget(this); }

// Only operation 22 with a non-empty path is recorded. EventNumber gives 0 for a missing
// operation, so such an event is ignored too.
void CRecentlySyncedList::HandleSyncItem(const NotificationDictionary& info) {
    if (EventNumber(info, ev::kOp) != 22) return;
    const auto path = EventText(info, ev::kPath);
    if (path && !path->empty()) Add(*path);
}

// Keeps paths unique, oldest first. With a capacity of 3, adding a to [a, b, c] gives [b, c, a],
// and adding d then drops b to give [c, a, d].
void CRecentlySyncedList::Add(const std::string& path) {
    m_Files.erase(std::remove(m_Files.begin(), m_Files.end(), path), m_Files.end());
    // With a capacity of 0 the loop below would erase from an empty list without end, so the
    // method has to leave before it.
    if (m_Capacity == 0) return;
    while (m_Files.size() >= m_Capacity) m_Files.erase(m_Files.begin());
    m_Files.push_back(path);
}

}  // namespace velko::statusapp
