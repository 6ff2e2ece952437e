/*
 * Follows the restores that agents run and the files inside them, and turns their events into
 * tables, totals and progress for the view. Start registers the handlers, which pass an event's
 * values to methods that change m_Restores, m_Transfers and the totals. A restore must be known
 * before its files are accepted. A file leaves the running list through CompleteFile, or with
 * everything else once no restore is left; the completed list outlives that. Totals span all
 * restores at once. A timer refreshes speed and time left, and each refresh is also posted to
 * agent "1".
 */
#include "client/statusapp/transfers/RestoreController.h"

#include <algorithm>
#include <cinttypes>

#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"
#include "client/statusapp/transfers/ProjectSyncList.h"
#include "client/statusapp/transfers/StoreList.h"
#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/os/PathContainment.h"
#include "common/text/LogText.h"

namespace velko::statusapp {
namespace ev = contract::events;
namespace {

// "restore_show_status" is received from the dispatcher, "cancel_restore" and "restore_progress"
// are posted to agents, and the last two names are keys inside the progress event.
constexpr char kRestoreShowStatus[] = "restore_show_status";
constexpr char kCancelRestore[] = "cancel_restore";
constexpr char kRestoreProgress[] = "restore_progress";
constexpr char kEstimate[] = "estimate";
constexpr char kRemaining[] = "remaining";



// A reason outside the three named ones, including a number not known here, is reported as a
// failure.
std::string ReasonText(int reason) {
    switch (reason) {
    case CRestoreStatus::kComplete: return client::LocalizedText("Restore.Complete", "Restore Finished");
    case CRestoreStatus::kCancelled: return client::LocalizedText("Restore.Cancelled", "Restore Cancelled");
    case CRestoreStatus::kPaused: return client::LocalizedText("Restore.Paused", "Restore Paused");
    default: return client::LocalizedText("Restore.Failed", "Restore Failed");
    }
}

// Stops negative values at 0 before the cast: -5 would otherwise be sent as 18446744073709551611.
std::string Unsigned(int64_t value) { return std::to_string(static_cast<unsigned long long>(std::max<int64_t>(0, value))); }

}  // namespace

// Used for showing paths relative to a restore's folder. Trailing slashes of the folder do not
// matter: "/r/a/b.txt" below "/r/a//" gives "b.txt". A path outside the folder, or an empty
// folder, gives the path unchanged.
std::string RelativePathBelow(const std::string& path, const std::string& folder) {
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.empty() || !StartsWithPath(path, base)) return path;
    // Nothing lies below the folder when the path is the folder itself, so its own last component
    // is used. The test for "/" is needed because "/a" is also just one character longer than its
    // base, yet has a real name below it.
    if (path.size() <= base.size() || (base != "/" && path.size() == base.size() + 1)) return LastPathComponent(path);
    // The root already ends in the slash, so only one character is skipped; any other base is
    // followed by a slash that has to go too.
    return path.substr(base == "/" ? 1 : base.size() + 1);
}

// --- CRestoreStatus / CFileRestoreStatus --------------------------------------------------------

CRestoreStatus::CRestoreStatus(const std::string& restoreId, const std::string& path, int64_t fileCount,
                               int64_t byteCount, const std::string& agentId)
    : m_RestoreId(restoreId), m_Path(path), m_AgentId(agentId), m_FileCount(fileCount), m_ByteCount(byteCount) {}

// Replaces the progress rather than adding to it, and caps it at the announced counts: 12 files
// reported for a restore of 10 are kept as 10.
void CRestoreStatus::SetFilesCompleted(int64_t files, int64_t bytes) {
    m_FilesCompleted = std::min(files, m_FileCount);
    m_BytesCompleted = std::min(bytes, m_ByteCount);
}

void CRestoreStatus::AddTransfered(int64_t bytes) { m_BytesCompleted = std::min(m_BytesCompleted + bytes, m_ByteCount); }

void CRestoreStatus::AddFilesCompleted(int64_t count) {
    m_FilesCompleted = std::min(m_FilesCompleted + count, m_FileCount);
}

// The file shares ownership of its restore. When one restore ends while another runs, its files
// can still be listed after FinishRestore took it out of the map, and they go on asking it for its
// path.
CFileRestoreStatus::CFileRestoreStatus(std::shared_ptr<CRestoreStatus> restore, const std::string& fileId,
                                       const std::string& filename, const std::string& team, int64_t size,
                                       int64_t completed)
    : m_Restore(std::move(restore)), m_FileId(fileId), m_Filename(filename), m_Team(team), m_Size(size),
      m_Completed(completed) {}

double CFileRestoreStatus::PercentComplete() const {
    // An empty file counts as fully done, which also avoids dividing by zero.
    if (m_Size == 0) return 100.0;
    return static_cast<double>(m_Completed) / static_cast<double>(m_Size) * 100.0;
}

// Books the chunk twice, on the file and on its restore. The restore caps its sum at the byte
// count; the file's own sum is not capped.
void CFileRestoreStatus::AddTransfered(int64_t bytes) {
    m_Completed += bytes;
    m_Restore->AddTransfered(bytes);
}

std::string CFileRestoreStatus::RelativeFilepath() const { return RelativePathBelow(m_Filename, m_Restore->Path()); }

// --- CRestoreController -------------------------------------------------------------------------

CRestoreController::CRestoreController(platform::CEventLoop& loop, client::CAgentEventDispatcher& dispatcher,
                                       const SRestorePorts& ports)
    : m_Loop(loop), m_Dispatcher(dispatcher), m_Ports(ports) {}

// The registrations and the timer both hold this, so both must be gone before the object is. A
// timer id of 0 means that none is running.
CRestoreController::~CRestoreController() {
    m_Dispatcher.UnregisterTarget(this);
    if (m_RefreshTimer) m_Loop.RemoveTimer(m_RefreshTimer);
}

// The same names that Start registers, so a new handler belongs in both places. The list is built
// on the first call and shared afterwards.
const std::vector<std::string>& CRestoreController::EventNames() {
    static const std::vector<std::string> kNames = {ev::kRestoreStart,     ev::kRestoreResume,  ev::kRestoreEnd,
                                                    ev::kRestoreFile,      ev::kRestoreTransfered, ev::kRestoreFileEnd,
                                                    kRestoreShowStatus,    ev::kRestoreFolder};
    return kNames;
}

void CRestoreController::Start() {
    // A second call must not register the handlers again, or one event would be handled twice.
    if (m_Started) return;
    m_Started = true;
    using C = CRestoreController;
    auto& d = m_Dispatcher;
    d.RegisterEventName(ev::kRestoreStart, this, &C::HandleRestoreStart);
    d.RegisterEventName(ev::kRestoreResume, this, &C::HandleRestoreResume);
    d.RegisterEventName(ev::kRestoreEnd, this, &C::HandleRestoreEnd);
    d.RegisterEventName(ev::kRestoreFile, this, &C::HandleRestoreFile);
    d.RegisterEventName(ev::kRestoreTransfered, this, &C::HandleRestoreTransfered);
    d.RegisterEventName(ev::kRestoreFileEnd, this, &C::HandleRestoreFileEnd);
    d.RegisterEventName(kRestoreShowStatus, this, &C::HandleRestoreShowStatus);
    d.RegisterEventName(ev::kRestoreFolder, this, &C::HandleRestoreFolder);
    // With no files counted yet this fills in the "No restore in progress" texts and posts a
    // progress of zero.
    UpdateRestoreInfo();
    m_CancelEnabled = false;
    // UpdateRestoreInfo told the view before m_CancelEnabled was set, so the view is told once
    // more.
    Tell(kRestoreInfo);
}

// Does nothing without a view, so the other methods can change state without asking whether one is
// attached.
void CRestoreController::Tell(unsigned parts) {
    if (m_View && parts) m_View->Update(parts);
}

void CRestoreController::Show() {
    if (m_View) m_View->BringToFront();
}

// Statuses 1 and 2 drop the restores and running files without a popup and without posting a
// cancel; the completed list stays.
void CRestoreController::NotifyConnectionStatus(int status, long, const std::optional<std::string>&) {
    if (status == 1 || status == 2) ClearAllRestores();
}

// --- Events -------------------------------------------------------------------------------------

void CRestoreController::HandleRestoreStart(const NotificationDictionary& info) {
    // The two zeros are the files and bytes already done; a resumed restore brings its own numbers
    // for them.
    StartRestore(EventString(info, ev::kRestoreId), EventString(info, ev::kPath), EventNumber(info, ev::kFileCount), 0,
                 EventNumber(info, ev::kByteCount), 0, EventString(info, ev::kAgentIdKey));
}

void CRestoreController::HandleRestoreResume(const NotificationDictionary& info) {
    StartRestore(EventString(info, ev::kRestoreId), EventString(info, ev::kPath), EventNumber(info, ev::kFileCount),
                 EventNumber(info, ev::kTransfersCompleted), EventNumber(info, ev::kByteCount),
                 EventNumber(info, ev::kBytesCompleted), EventString(info, ev::kAgentIdKey));
}

void CRestoreController::HandleRestoreEnd(const NotificationDictionary& info) {
    FinishRestore(EventString(info, ev::kRestoreId), static_cast<int>(EventNumber(info, ev::kEndReason)));
}

void CRestoreController::HandleRestoreFile(const NotificationDictionary& info) {
    StartRestoreFile(EventString(info, ev::kRestoreId), EventString(info, ev::kFileId), EventString(info, ev::kFilename),
                     EventNumber(info, ev::kSize), EventNumber(info, ev::kStartOffset), EventString(info, ev::kAgentIdKey));
}

void CRestoreController::HandleRestoreTransfered(const NotificationDictionary& info) {
    AddTransfered(EventString(info, ev::kFileId), EventNumber(info, ev::kChunkSize));
}

void CRestoreController::HandleRestoreFileEnd(const NotificationDictionary& info) {
    // Only "1" means success, as text or as a number, since EventString turns numbers into decimal
    // text. A missing value counts as a failure.
    FinishRestoreFile(EventString(info, ev::kFileId), EventString(info, ev::kSuccess) == "1");
}

void CRestoreController::HandleRestoreShowStatus(const NotificationDictionary&) { Show(); }

void CRestoreController::HandleRestoreFolder(const NotificationDictionary& info) {
    const auto it = m_Restores.find(EventString(info, ev::kRestoreId));
    if (it == m_Restores.end()) return;
    // Short-lived: while files are counted, the next UpdateRestoreInfo, from the timer at the
    // latest, puts the "Restored ... files" text back.
    m_StatusLine = client::FormatLocalized("Restore.CreateFolder", "Creating folder %s",
                                           RelativePathBelow(EventString(info, ev::kPath), it->second->Path()).c_str());
    Tell(kRestoreInfo);
}

// --- Restores -----------------------------------------------------------------------------------

void CRestoreController::StartRestore(const std::string& restoreId, const std::string& path, int64_t fileCount,
                                      int64_t filesCompleted, int64_t byteCount, int64_t bytesCompleted,
                                      const std::string& agentId) {
    // A known id only has its own progress replaced. Its files and bytes are already in the
    // totals, and adding it again would count them twice.
    const auto known = m_Restores.find(restoreId);
    if (known != m_Restores.end()) {
        known->second->SetFilesCompleted(filesCompleted, bytesCompleted);
    } else {
        auto restore = std::make_shared<CRestoreStatus>(restoreId, path, fileCount, byteCount, agentId);
        // Must come before AddRestore, which reads the progress for the totals: 10 files with 4
        // done and 1000 bytes with 300 done add 4 of 10 files and 700 bytes.
        restore->SetFilesCompleted(filesCompleted, bytesCompleted);
        AddRestore(std::move(restore));
    }
    // Without an accounts port cancelling is allowed; with one, a locked agent configuration
    // forbids it. Set before UpdateRestoreInfo, which tells the view.
    m_CancelEnabled = !(m_Ports.accounts && m_Ports.accounts->AgentConfigLocked());
    m_RestorePath = path;
    UpdateRestoreInfo();
}

void CRestoreController::AddRestore(std::shared_ptr<CRestoreStatus> restore) {
    // Only the first restore sets the start time. Later ones join the running timer, so the speed
    // is measured over the whole run and not per restore.
    if (!m_RefreshTimer) {
        m_StartedTime = m_Loop.Now();
        m_RefreshTimer = m_Loop.AddTimer(m_Loop.Now() + 1, 1, [this] {
            UpdateRestoreInfo();
            Tell(kRestoreTable);
        });
    }
    m_FileCount += restore->FileCount();
    m_FilesCompleted += restore->FilesCompleted();
    m_TotalSize += restore->ByteCount() - restore->BytesCompleted();
    if (m_Restores.size() >= kMaxRestores) {
        // Counted, but not kept: an agent that starts restores without end cannot grow the map.
        if (m_RefusedRestores++ == 0) {
            // Logged for the first refusal only. ClearAllRestores leaves the counter alone, so a
            // later run over the limit adds no second line.
            VLOG(1, "More than " << kMaxRestores << " restores at once: " << LogText(restore->RestoreId())
                                 << " and later ones are only counted");
        }
        return;
    }
    // std::move is only a cast here; the pointer is taken inside the assignment, after RestoreId()
    // has been read for the key.
    m_Restores[restore->RestoreId()] = std::move(restore);
}

// Null for an unknown id and for a restore that was refused. The controller keeps ownership, so
// the pointer should not be held after the restore has ended.
const CRestoreStatus* CRestoreController::FindRestore(const std::string& restoreId) const {
    const auto it = m_Restores.find(restoreId);
    return it == m_Restores.end() ? nullptr : it->second.get();
}

bool CRestoreController::AllRestoresFinished() const {
    // True for an empty map too, which is how FinishRestore recognises that it has just erased the
    // last restore.
    return std::all_of(m_Restores.begin(), m_Restores.end(), [](const auto& r) { return r.second->IsFinished(); });
}

// An unknown id is ignored, so an end event that arrives after a cancel, or twice, brings no
// second popup. While other restores run, the totals keep this one's share: after restores of 10
// and 5 files start, the count stays 15 until both have ended.
void CRestoreController::FinishRestore(const std::string& restoreId, int reason) {
    const auto it = m_Restores.find(restoreId);
    if (it == m_Restores.end()) return;
    // A copy of the pointer, not a reference into the map: the erase below would otherwise end the
    // restore before the popup reads its path.
    const std::shared_ptr<CRestoreStatus> restore = it->second;
    restore->SetFinished(reason);
    m_Restores.erase(it);
    if (AllRestoresFinished()) {
        // The totals' last word before they go: a restore that ends before the first refresh
        // would otherwise never report its files done, only "0 of 0".
        UpdateRestoreInfo();
        ClearAllRestores();
    }
    UpdateRestoreInfo();
    if (m_Ports.ui) {
        SPopup popup;
        popup.text = ReasonText(reason) + "\n" + restore->Path();
        m_Ports.ui->ShowMessage(popup);
    }
}

void CRestoreController::CancelRestore() {
    // Collected first because FinishRestore erases from m_Restores, and may clear it, which would
    // invalidate the iterator of a loop over the map.
    std::vector<std::pair<std::string, std::string>> running;  // restore id, agent id
    for (const auto& entry : m_Restores) {
        if (!entry.second->IsFinished()) running.emplace_back(entry.first, entry.second->AgentId());
    }
    for (const auto& [id, agentId] : running) {
        // To the agent that runs it: a second account's restore is not the first agent's to end.
        if (m_Ports.sender) {
            m_Ports.sender->PostAgentEvent(agentId.empty() ? "1" : agentId, kCancelRestore, {{ev::kRestoreId, id}});
        }
        // Ends the restore here at once, without waiting for the agent to answer.
        FinishRestore(id, CRestoreStatus::kCancelled);
    }
}

void CRestoreController::ClearAllRestores() {
    m_Restores.clear();
    m_Transfers.clear();
    // The zero file count must be in place before UpdateRestoreInfo below, which takes it as the
    // sign that no restore runs and then resets the speed and texts.
    m_FileCount = m_FilesCompleted = 0;
    m_StartedTime = 0;
    m_BytesCompleted = m_BytesTransfered = m_TotalSize = 0;
    if (m_RefreshTimer) m_Loop.RemoveTimer(m_RefreshTimer);
    // Back to 0 so that the next AddRestore starts a new timer and a new start time.
    m_RefreshTimer = 0;
    m_CancelEnabled = false;
    Tell(kRestoreTable);
    UpdateRestoreInfo();
}

// --- Files --------------------------------------------------------------------------------------

void CRestoreController::StartRestoreFile(const std::string& restoreId, const std::string& fileId,
                                          const std::string& filename, int64_t size, int64_t offset,
                                          const std::string& agentId) {
    const auto it = m_Restores.find(restoreId);
    if (it == m_Restores.end()) return;
    if (m_Transfers.size() >= kMaxTransfers) {
        if (m_RefusedTransfers++ == 0) {
            VLOG(1, "More than " << kMaxTransfers << " restored files in flight: " << LogText(filename)
                                 << " and later ones are only counted");
        }
        m_BytesCompleted += offset;
        return;
    }
    const std::string team = m_Ports.accounts ? m_Ports.accounts->TeamForAgent(agentId) : std::string();
    // Newest first. The vector holds pointers, so inserting at the front does not move the file
    // objects themselves.
    m_Transfers.insert(m_Transfers.begin(),
                       std::make_unique<CFileRestoreStatus>(it->second, fileId, filename, team, size, offset));
    m_BytesCompleted += offset;
    Tell(kRestoreTable);
}

CFileRestoreStatus* CRestoreController::FindTransfer(const std::string& fileId) const {
    for (const auto& file : m_Transfers) {
        if (file->FileId() == fileId) return file.get();
    }
    return nullptr;
}

// Searches from the front like FindTransfer, so with a repeated id both meet the same file.
// Nothing reads fileId after the erase, since CompleteFile passes the file's own id, which may go
// with it.
void CRestoreController::RemoveFileId(const std::string& fileId) {
    for (auto it = m_Transfers.begin(); it != m_Transfers.end(); ++it) {
        if ((*it)->FileId() == fileId) {
            m_Transfers.erase(it);
            return;
        }
    }
}

void CRestoreController::AddToCompletedRestoreArray(const CFileRestoreStatus& file) {
    m_Completed.insert(m_Completed.begin(),
                       SRestoreRecord{file.RelativeFilepath(), client::FileSizeString(file.Size()), file.Team()});
    // The newest record went in at the front, so the one dropped at the limit is the oldest.
    if (m_Completed.size() > kMaxCompleted) m_Completed.pop_back();
    Tell(kRestoreCompletedTable);
}

// A failed file still counts as finished in its restore and in the totals; it only misses the
// completed list. The order matters: RemoveFileId destroys the file, so the record and the
// restore's count come first and file must not be used afterwards.
void CRestoreController::CompleteFile(CFileRestoreStatus* file, bool addToRestored) {
    if (addToRestored) AddToCompletedRestoreArray(*file);
    file->Restore()->AddFilesCompleted(1);
    ++m_FilesCompleted;
    RemoveFileId(file->FileId());
    Tell(kRestoreTable);
}

void CRestoreController::AddTransfered(const std::string& fileId, int64_t chunk) {
    CFileRestoreStatus* file = FindTransfer(fileId);
    if (!file) return;
    file->AddTransfered(chunk);
    m_BytesTransfered += chunk;
    // The chunk that completes a file closes it as restored. The file's own end event then finds
    // no entry and is ignored, so it is not counted twice. A file that gets no chunks, such as an
    // empty one, closes through FinishRestoreFile.
    if (file->IsCompleted()) CompleteFile(file, true);
}

void CRestoreController::FinishRestoreFile(const std::string& fileId, bool success) {
    CFileRestoreStatus* file = FindTransfer(fileId);
    if (!file) return;
    CompleteFile(file, success);
}

// --- Tables -------------------------------------------------------------------------------------

std::string CRestoreController::TransferCell(size_t row, const std::string& column) const {
    // A view may ask for a row that has gone since it last counted them; it gets empty text.
    if (row >= m_Transfers.size()) return std::string();
    const CFileRestoreStatus& f = *m_Transfers[row];
    // Rounded to a whole number: 512 of 2048 bytes shows 25.
    if (column == "%") return f.IsCompleted() ? std::string() : client::FormatLocalized("Restore.Percent", "%.0f", f.PercentComplete());
    if (column == "file") return f.RelativeFilepath();
    if (column == "copied") return f.IsCompleted() ? std::string() : client::FileSizeString(f.Completed());
    if (column == "size") return client::FileSizeString(f.Size());
    if (column == "team") return f.Team();
    return std::string();
}

std::string CRestoreController::CompletedCell(size_t row, const std::string& column) const {
    if (row >= m_Completed.size()) return std::string();
    if (column == "file") return m_Completed[row].file;
    if (column == "size") return m_Completed[row].size;
    return std::string();
}

// --- Progress -----------------------------------------------------------------------------------

void CRestoreController::UpdateRestoreInfo() {
    // The file count alone decides whether a restore is running, so one announced with 0 files
    // still shows as none.
    if (m_FileCount != 0) {
        int64_t elapsed = static_cast<int64_t>(m_Loop.Now() - m_StartedTime);
        // Whole seconds, so the first second would divide by zero.
        if (elapsed == 0) elapsed = 1;
        // Averages the previous speed with the mean since the start, to soften jumps. From 0,
        // 10000 bytes in 5 s give (0 + 2000) / 2 = 1000; with 12000 bytes after 6 s the next call
        // gives (1000 + 2000) / 2 = 1500.
        const int64_t speed = (m_LastSpeed + m_BytesTransfered / elapsed) / 2;
        m_LastSpeed = speed;
        // At speed 0 there is no estimate and 0 stands in for it. With 60000 bytes left at 1000 a
        // second it is 60.
        m_SecondsLeft = speed == 0 ? 0 : (m_TotalSize - m_BytesTransfered) / speed;
        m_TimeLeft = client::TimeEstimationToString(m_SecondsLeft, static_cast<double>(speed));
        m_StatusLine = client::FormatLocalized("Restore.Restored", "Restored %lld of %lld files",
                                               static_cast<long long>(m_FilesCompleted),
                                               static_cast<long long>(m_FileCount));
        m_ProgressMax = m_TotalSize;
        m_ProgressValue = m_BytesTransfered + m_BytesCompleted;
    } else {
        // Otherwise the next restore's first speed would be averaged with the last one of this
        // run.
        m_LastSpeed = 0;
        const std::string none = client::LocalizedText("Restore.NoRestore", "No restore in progress");
        m_RestorePath = m_StatusLine = m_TimeLeft = none;
        m_ProgressMax = m_ProgressValue = 0;
        m_SecondsLeft = 0;
    }
    Tell(kRestoreInfo);
    if (m_Ports.sender) {
        // Sent to agent "1" whichever agents run the restores, with the totals over all of them.
        // Bytes beyond the expected total give a remaining value of 0, not a negative one.
        m_Ports.sender->PostAgentEvent("1", kRestoreProgress,
                                       {{ev::kProcessed, std::to_string(m_FilesCompleted)},
                                        {ev::kCount, std::to_string(m_FileCount)},
                                        {kEstimate, Unsigned(m_SecondsLeft)},
                                        {kRemaining, Unsigned(m_TotalSize - m_BytesTransfered)}});
    }
}

}  // namespace velko::statusapp
