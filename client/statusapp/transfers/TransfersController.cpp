/*
 * Turns the agent's backup and sync events into the lists, texts and progress numbers that the
 * transfers window displays. Handlers registered in Start() update the store list or the sync list
 * at once, then set bits in one of two pending masks; a one-shot timer later recomputes the texts
 * and tells the view which parts to redraw. The view pulls its rows back through RowCount() and
 * CellText(). Speed reports and the two rate estimators feed the time-left texts. The sync list is
 * also kept on disk: loaded in Start(), written periodically and once more when the program ends.
 */
#include "client/statusapp/transfers/TransfersController.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"
#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "client/common/web/LanServers.h"
#include "common/text/LogText.h"

namespace velko::statusapp {
namespace ev = contract::events;
namespace {

constexpr char kStoreShowStatus[] = "store_show_status";
constexpr char kProgressInfoUpdate[] = "progress-info-update";
constexpr char kTimeLeft[] = "time-left";
constexpr char kBannedFiles[] = "banned-files";
constexpr char kNextUploadTimestamp[] = "next-upload-timestamp";
constexpr char kInfoUrl[] = "info-url";
constexpr char kWarnMesg[] = "warn-mesg";
constexpr char kWarnUrl[] = "warn-url";
constexpr char kOffset[] = "offset";
constexpr char kSyncLogFile[] = "sync_log.plist";
// Seconds from the first refresh request to the redraw; all requests made in between share that
// redraw.
constexpr double kCoalesceDelay = 0.25;
// Seconds between periodic saves of the sync list; each one writes only if the list was modified.
constexpr double kSyncListWriteInterval = 300;
constexpr double kSyncListCheckInterval = 10;



// An empty text counts as absent.
std::optional<std::string> NonEmpty(const NotificationDictionary& info, const char* key) {
    auto text = EventText(info, key);
    if (text && text->empty()) text.reset();
    return text;
}

// The singular is used for exactly 1, so zero takes the plural, as in "0 files".
std::string FileWord(int64_t count, const char* oneKey, const char* manyKey) {
    return count == 1 ? client::LocalizedText(oneKey, "file") : client::LocalizedText(manyKey, "files");
}

// Local time as hours and minutes on a 24-hour clock, for example "17:05". A time that cannot be
// converted gives an empty text.
std::string ShortTime(int64_t secondsSince1970) {
    const time_t t = static_cast<time_t>(secondsSince1970);
    struct tm local {};
    if (!localtime_r(&t, &local)) return std::string();
    char text[32];
    return strftime(text, sizeof text, "%R", &local) ? std::string(text) : std::string();
}

// True for anything stat() can reach, folders included. An empty path counts as missing, and so
// does a link whose target is gone.
bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

}  // namespace

// --- Rate estimators ----------------------------------------------------------------------------

void CRateWindow::Add(int64_t wholeSecond, int64_t bytes) {
    // Slot 0 collects the second m_Last and slot i the second i before it. Further chunks within
    // the same second just add up.
    if (wholeSecond == m_Last) {
        m_Slots[0] += bytes;
    } else if (wholeSecond > m_Last + 9 || wholeSecond < m_Last) {
        m_Slots.fill(0);
        m_Slots[0] = bytes;
    } else {
        const int64_t passed = wholeSecond - m_Last;
        // Shifts from the oldest slot down, so that no value is overwritten before it is copied.
        // With m_Last at 100 and a chunk at 103, slots 6 to 0 move to 9 to 3, slots 1 and 2 become
        // zero for the silent seconds, and slot 0 takes the new bytes.
        for (int64_t i = 9; i >= passed; --i) m_Slots[i] = m_Slots[i - passed];
        for (int64_t i = 1; i < passed; ++i) m_Slots[i] = 0;
        m_Slots[0] = bytes;
    }
    m_Last = wholeSecond;
}

// Averages the nine seconds before the last one added to. Slot 0 is left out because its second
// may still be filling and would pull the average down. 900 bytes in one of those seconds and none
// in the others give 100.
int64_t CRateWindow::Speed() const {
    int64_t sum = 0;
    for (size_t i = 1; i < m_Slots.size(); ++i) sum += m_Slots[i];
    return sum / 9;
}

// Counts finished files in slots that end on multiples of ten seconds. While the current slot
// lasts, a file only raises its count; the first file after its end makes the rate be worked out
// from the recent slots, and then opens the next slot in the ring.
void CFilesPerSecond::FileFinished(int64_t now) {
    if (now < m_End[m_Slot]) {
        ++m_Count[m_Slot];
        return;
    }
    int64_t sum = 0;
    int64_t earliest = m_End[m_Slot];
    for (size_t i = 0; i < m_End.size(); ++i) {
        // Slots that ended a minute or more ago are left out. The ring reuses its entries, so old
        // counts stay in it until they are overwritten.
        if (now - m_End[i] < 60) {
            sum += m_Count[i];
            earliest = std::min(earliest, m_End[i]);
        }
    }
    if (sum != 0) {
        // The 10 adds the length of the earliest slot itself. Slots ending at 1010 and 1020 with
        // 30 and 50 files span 20 seconds, so the rate is 80 / 20 = 4.
        const int64_t span = m_End[m_Slot] - earliest + 10;
        // The rate can rise but not fall. Integer division gives 0 for slow transfers, and the
        // maximum keeps such a result from replacing the rate, which UpdateSyncProgress() divides
        // by.
        if (span > 0) m_Rate = std::max(m_Rate, sum / span);
    }
    m_Slot = (m_Slot + 1) % static_cast<int>(m_End.size());
    m_Count[m_Slot] = 1;
    // Rounds up to the next multiple of ten: 1003 gives 1010, and 1010 gives 1020. The file that
    // opened the slot is already counted as its first.
    m_End[m_Slot] = now - (now % 10) + 10;
}

// --- CTransfersController -----------------------------------------------------------------------

CTransfersController::CTransfersController(platform::CEventLoop& loop, client::CAgentEventDispatcher& dispatcher,
                                           const STransfersPorts& ports)
    : m_Loop(loop),
      m_Dispatcher(dispatcher),
      m_Ports(ports),
      m_StoreList(loop.GetClock(),
                  SStoreListAccounts{[this](const std::string& id) { return m_Ports.accounts->TeamForAgent(id); },
                                     [this] { return m_Ports.accounts->QuotaRecords(); }}),
      m_SyncList(loop.GetClock(),
                 SSyncListAccounts{[this](const std::string& id) { return m_Ports.accounts->TeamForAgent(id); },
                                   [this] { return m_Ports.accounts->DebugTabEnabled(); }}) {}

// The handlers and timer callbacks hold a pointer to this object, so both the registrations and
// the pending timers must go before it does. An id of 0 means that no timer is set.
CTransfersController::~CTransfersController() {
    m_Dispatcher.UnregisterTarget(this);
    for (auto id : {m_UpdateTimer, m_SyncUpdateTimer, m_WriteTimer, m_CheckTimer}) {
        if (id) m_Loop.RemoveTimer(id);
    }
}

// The same names that Start() registers, kept as a separate list: an event added in one place has
// to be added in the other.
const std::vector<std::string>& CTransfersController::EventNames() {
    static const std::vector<std::string> kNames = {
        ev::kStoreStatus,      ev::kStoreFileStart,   ev::kStoreFileEnd,      ev::kStoreProgress,
        ev::kStorePushStatus,  ev::kSpeedStatus,      ev::kStorePushRemove,   ev::kSyncStatus,
        ev::kSyncCacheStatus,  ev::kSyncUpFileStart,  ev::kSyncUpFileEnd,     ev::kSyncUpProgress,
        ev::kSyncDwFileStart,  ev::kSyncDwFileEnd,    ev::kSyncDwProgress,    kStoreShowStatus,
        ev::kReloadPopupTresholds, ev::kSyncItem};
    return kNames;
}

void CTransfersController::Start() {
    // A second run would register the handlers twice and overwrite the timer ids, leaving the
    // first pair of timers beyond the destructor's reach.
    if (m_Started) return;
    m_Started = true;
    using C = CTransfersController;
    auto& d = m_Dispatcher;
    d.RegisterEventName(ev::kStoreStatus, this, &C::HandleStoreStatus);
    d.RegisterEventName(ev::kStoreFileStart, this, &C::HandleStoreFileStart);
    d.RegisterEventName(ev::kStoreFileEnd, this, &C::HandleStoreFileEnd);
    d.RegisterEventName(ev::kStoreProgress, this, &C::HandleStoreProgress);
    d.RegisterEventName(ev::kStorePushStatus, this, &C::HandleStorePushStatus);
    d.RegisterEventName(ev::kSpeedStatus, this, &C::HandleSpeedStatus);
    d.RegisterEventName(ev::kStorePushRemove, this, &C::HandlePushRemove);
    d.RegisterEventName(ev::kSyncStatus, this, &C::HandleSyncStatus);
    d.RegisterEventName(ev::kSyncCacheStatus, this, &C::HandleSyncCacheStatus);
    d.RegisterEventName(ev::kSyncUpFileStart, this, &C::HandleSyncUploadFileStart);
    d.RegisterEventName(ev::kSyncUpFileEnd, this, &C::HandleSyncUploadFileEnd);
    d.RegisterEventName(ev::kSyncUpProgress, this, &C::HandleSyncUploadProgress);
    d.RegisterEventName(ev::kSyncDwFileStart, this, &C::HandleSyncDownloadFileStart);
    d.RegisterEventName(ev::kSyncDwFileEnd, this, &C::HandleSyncDownloadFileEnd);
    d.RegisterEventName(ev::kSyncDwProgress, this, &C::HandleSyncDownloadProgress);
    d.RegisterEventName(kStoreShowStatus, this, &C::HandleStoreShowStatus);
    d.RegisterEventName(ev::kReloadPopupTresholds, this, &C::HandleReloadPopupTresholds);
    d.RegisterEventName(ev::kSyncItem, this, &C::HandleSyncItem);
    ClearAllStores();
    LoadProperties();
    const std::string log = SyncLogPath();
    // The saved list is read before the write timer is set, so no periodic save can come ahead of
    // it.
    if (!log.empty()) m_SyncList.LoadFromFile(log);
    const double now = m_Loop.Now();
    m_WriteTimer = m_Loop.AddTimer(now + kSyncListWriteInterval, kSyncListWriteInterval, [this] { SaveSyncList(); });
    m_CheckTimer = m_Loop.AddTimer(now + kSyncListCheckInterval, kSyncListCheckInterval, [this] {
        // A pass that changes nothing asks for no redraw. Bit 2 stands for the table of active
        // sync transfers.
        if (m_SyncList.CheckAbandoned()) RequestSyncUpdate(2);
    });
}

// Empty when there is no configuration folder; the sync list is then neither loaded nor saved.
std::string CTransfersController::SyncLogPath() const {
    const std::string folder = m_Ports.accounts ? m_Ports.accounts->ConfigFolder() : std::string();
    return folder.empty() ? std::string() : folder + "/" + kSyncLogFile;
}

void CTransfersController::SaveSyncList() {
    if (!m_SyncList.IsModified()) return;
    const std::string log = SyncLogPath();
    if (!log.empty()) m_SyncList.StoreToFile(log);
}

// Saves what changed since the last periodic write. The ids are zeroed so that the destructor does
// not remove these two timers again; a pending refresh timer is left to the destructor.
void CTransfersController::ApplicationWillTerminate() {
    SaveSyncList();
    for (auto* id : {&m_WriteTimer, &m_CheckTimer}) {
        if (*id) m_Loop.RemoveTimer(*id);
        *id = 0;
    }
}

void CTransfersController::Show() {
    // Read again on each showing, so the tabs match the accounts before the window comes to the
    // front.
    LoadProperties();
    if (m_View) m_View->BringToFront();
}

// Copies the estimate factors and the tab switches out of the accounts port, which must be set.
// The view is told directly, without the refresh delay, so tabs change as soon as a setting does.
void CTransfersController::LoadProperties() {
    ITransfersAccounts& a = *m_Ports.accounts;
    m_TransferOverheadPerFile = a.TransferOverheadPerFile();
    m_BandwidthSafetyFactor = a.BandwidthSafetyFactor();
    m_SyncTab = a.AnySyncEnabled();
    m_BackupTab = a.AnyBackup();
    m_LanTab = a.DebugTabEnabled();
    Tell(kViewTabs);
}

void CTransfersController::NotifyConnectionStatus(int status, long, const std::optional<std::string>&) {
    if (status == 1 || status == 2) {
        // For these two statuses the backup lists start empty again; the sync list is left as it
        // is. The request covers the texts and the active table.
        ClearAllStores();
        RequestUpdate(3);
    }
}

void CTransfersController::NotifyAgentSettings(unsigned hint, const std::optional<std::string>&) {
    // Other hints are ignored; either of these two bits is enough, whichever agent sent it.
    if (hint & (0x1 | 0x4000)) LoadProperties();
}

void CTransfersController::ProjectsListUpdated(std::vector<SProjectFolder> projects) {
    m_SyncList.SetProjectPaths(std::move(projects));
    // 6 is 2 + 4: both the active and the completed sync table are redrawn, since new project
    // paths can change how files are named.
    RequestSyncUpdate(6);
}

void CTransfersController::LanServersChanged() { Tell(kViewLanServers); }

void CTransfersController::ClearAllStores() {
    m_StoreList.ClearAllStores();
    m_BannedFiles = 0;
}

// Without a view the state is still kept up to date here; a view attached later finds it through
// the getters and table calls.
void CTransfersController::Tell(unsigned parts) {
    if (m_View && parts) m_View->Update(parts);
}

int64_t CTransfersController::WholeSecond() { return static_cast<int64_t>(std::floor(m_Loop.Now())); }

// --- Refresh coalescing -------------------------------------------------------------------------

void CTransfersController::RequestUpdate(unsigned bits) {
    const bool idle = m_UpdateRequest == 0;
    m_UpdateRequest |= bits;
    if (idle && m_UpdateRequest) {
        m_UpdateTimer = m_Loop.AddTimer(m_Loop.Now() + kCoalesceDelay, 0, [this] {
            // The one-shot timer has fired, so its id is dropped and the destructor will not try
            // to remove it.
            m_UpdateTimer = 0;
            PerformUpdate();
        });
    }
}

void CTransfersController::PerformUpdate() {
    // The mask is emptied before the work, so a request made during the refresh finds it idle and
    // sets a new timer instead of being lost.
    const unsigned bits = std::exchange(m_UpdateRequest, 0u);
    ++m_BackupRefreshes;
    // HandleStoreProgress() moves the bar but asks for the table alone, so the info part is always
    // included. The texts are recomputed only when bit 1 is set.
    unsigned parts = kViewBackupInfo;  // the bar follows every refresh
    if (bits & 1) {
        PerformUpdateInfo();
        parts |= kViewBackupInfo;
    }
    if (bits & 2) parts |= kViewStoreTable;
    if (bits & 4) parts |= kViewCompletedStoreTable;
    Tell(parts);
}

// Works like RequestUpdate(), with its own mask and timer, so that backup and sync events do not
// cause each other's redraws.
void CTransfersController::RequestSyncUpdate(unsigned bits) {
    const bool idle = m_SyncRequest == 0;
    m_SyncRequest |= bits;
    if (idle && m_SyncRequest) {
        m_SyncUpdateTimer = m_Loop.AddTimer(m_Loop.Now() + kCoalesceDelay, 0, [this] {
            m_SyncUpdateTimer = 0;
            PerformSyncUpdate();
        });
    }
}

void CTransfersController::PerformSyncUpdate() {
    const unsigned bits = std::exchange(m_SyncRequest, 0u);
    ++m_SyncRefreshes;
    // Starts at zero, unlike the backup refresh: sync has no bar here that moves without bit 1.
    unsigned parts = 0;
    if (bits & 1) {
        UpdateSyncProgress();
        parts |= kViewSyncInfo;
    }
    if (bits & 2) parts |= kViewSyncTable;
    if (bits & 4) parts |= kViewCompletedSyncTable;
    Tell(parts);
}

// --- Backup -------------------------------------------------------------------------------------

void CTransfersController::SetProgress(int64_t max, int64_t value) {
    m_ProgressMax = max;
    m_ProgressValue = value;
}

// The progress of unfinished files is added to the stored bytes, so partly sent files count
// towards the total before they end.
void CTransfersController::StoreCounters(const NotificationDictionary& info, const std::string& agentId) {
    m_StoreList.UpdateTotalBytes(EventNumber(info, ev::kTotalBytes), EventNumber(info, ev::kTotalFiles),
                                 EventNumber(info, ev::kStoredBytes) + EventNumber(info, ev::kTotalProgress),
                                 EventNumber(info, ev::kStoredFiles), agentId);
}

void CTransfersController::HandleStoreStatus(const NotificationDictionary& info) {
    StoreCounters(info, EventString(info, ev::kAgentIdKey));
    m_BannedFiles = EventNumber(info, kBannedFiles);
    m_NextUploadTimestamp = EventNumber(info, kNextUploadTimestamp);
    // Besides being a link, its presence marks a backup problem: it holds the bar at 0 below and
    // suppresses the time estimate in PerformUpdateInfo().
    m_InfoUrl = NonEmpty(info, kInfoUrl);
    m_WarnMsg = NonEmpty(info, kWarnMesg);
    m_WarnUrl = NonEmpty(info, kWarnUrl);
    // With nothing left to back up, the values above are kept but no refresh is requested from
    // here.
    if (m_StoreList.IsBackedUp()) return;
    SetProgress(m_StoreList.BytesInSession(), m_InfoUrl ? 0 : m_StoreList.BytesStoredInSession());
    RequestUpdate(1);
}

void CTransfersController::HandleStoreFileStart(const NotificationDictionary& info) {
    m_StoreList.AddStoreFile(EventString(info, ev::kFilename), EventString(info, ev::kFileId), EventNumber(info, ev::kSize),
                             EventNumber(info, ev::kStartOffset), EventString(info, ev::kDelta) == "1",
                             EventString(info, ev::kAgentIdKey));
    FileAddedToStoreList();
}

void CTransfersController::FileAddedToStoreList() {
    SetProgress(m_StoreList.BytesInSession(), m_StoreList.BytesStoredInSession());
    // A new file shows at once instead of waiting for the delay; progress and end events go
    // through the timer.
    Tell(kViewStoreTable | kViewBackupInfo);
    // Once a file has started, the announced time of the next upload no longer applies, and the
    // texts are recomputed to drop that note.
    if (m_NextUploadTimestamp != 0) {
        m_NextUploadTimestamp = 0;
        RequestUpdate(1);
    }
}

void CTransfersController::HandleStoreFileEnd(const NotificationDictionary& info) {
    const std::string agentId = EventString(info, ev::kAgentIdKey);
    // The list refuses an end it cannot match, and then the counters that came with the event are
    // not applied either.
    if (!m_StoreList.FinishFileStore(EventString(info, ev::kFileId), static_cast<int>(EventNumber(info, ev::kResult)), agentId))
        return;
    StoreCounters(info, agentId);
    FileFinishedStoreWithResult();
}

void CTransfersController::FileFinishedStoreWithResult() {
    // This only schedules the refresh, so the bar values set on the next line are in place by the
    // time it runs.
    RequestUpdate(7);
    SetProgress(m_StoreList.BytesInSession(), m_StoreList.BytesStoredInSession());
}

void CTransfersController::HandleStoreProgress(const NotificationDictionary& info) {
    if (!m_StoreList.StoreProgress(EventString(info, ev::kFileId), EventNumber(info, ev::kCount), EventString(info, ev::kAgentIdKey)))
        return;
    // The bar's maximum stays as it was: a chunk changes how much is stored, not how much there is
    // to store.
    m_ProgressValue = m_StoreList.BytesStoredInSession();
    RequestUpdate(2);
}

void CTransfersController::HandleStorePushStatus(const NotificationDictionary& info) {
    const std::string path = EventString(info, ev::kFilename), state = EventString(info, ev::kPushStatus);
    const std::string agentId = EventString(info, ev::kAgentIdKey);
    bool set = true;
    // Each known state has its own fields: "copy" brings copied and size, "delta" a progress,
    // "ready" an offset and size. An unknown state changes no row and asks for no redraw.
    if (state == "waiting") m_StoreList.SetWaitStatusForFile(path, agentId);
    else if (state == "copy")
        m_StoreList.SetCopyStatusForFile(path, EventNumber(info, ev::kCopied), EventNumber(info, ev::kSize), agentId);
    else if (state == "delta") m_StoreList.SetDeltaStatusForFile(path, EventNumber(info, ev::kProgress), agentId);
    else if (state == "ready")
        m_StoreList.SetReadyStatusForFile(path, EventNumber(info, kOffset), EventNumber(info, ev::kSize), agentId);
    else set = false;
    if (set) RequestUpdate(3);
}

void CTransfersController::HandleSpeedStatus(const NotificationDictionary& info) {
    // The current output speed is for display next to the estimate, while the two maximums are the
    // divisors of the estimates. Upload speed serves backup and sync alike, hence both requests.
    m_UploadSpeed = EventNumber(info, ev::kOutput);
    m_UploadSpeedMax = EventNumber(info, ev::kOutputmax);
    m_DownloadSpeedMax = EventNumber(info, ev::kInputmax);
    RequestUpdate(1);
    RequestSyncUpdate(1);
}

void CTransfersController::HandlePushRemove(const NotificationDictionary& info) {
    // An id, when the event has one, wins over the name. The redraw is requested whether or not a
    // row was found.
    if (info.Has(ev::kFileId)) m_StoreList.RemoveFileById(EventString(info, ev::kFileId));
    else m_StoreList.RemoveFileByName(EventString(info, ev::kFilename));
    RequestUpdate(2);
}

// Works out every backup text from the list and the latest status. It changes fields only;
// PerformUpdate() tells the view afterwards.
void CTransfersController::PerformUpdateInfo() {
    CStoreList& list = m_StoreList;
    if (list.IsBackedUp()) {
        // An unset estimate, unlike -1, means that there is nothing to estimate, so the two must
        // be kept apart.
        m_ProgressValue = 0;
        m_ProgressHidden = true;
        m_ProgressText = client::LocalizedText("Store.NoPendingFiles", "0 files pending backup of 0 total");
        m_TimeLeftText = client::LocalizedText("Store.BackupComplete", "Backup Complete");
        m_BannedFilesText.clear();
        m_BackupSecondsLeft.reset();
    } else {
        m_ProgressHidden = false;
        const int64_t f = list.FilesPending(), b = list.BytesPending();
        const long long files = f;
        // Files and bytes are counted separately, so either can be zero alone: files without bytes
        // get the shorter text, and bytes without files are put down to the transfers still
        // active. If no branch fits, the previous text stays.
        if (f >= 1 && b >= 1) {
            m_ProgressText = client::FormatLocalized(
                "Store.Info", "%lld %s (%s) pending backup of %s total", files,
                FileWord(f, "Store.File", "Store.Files").c_str(), client::FileSizeString(b).c_str(),
                client::FileSizeString(list.TotalBytes()).c_str());
        } else if (f >= 1) {
            m_ProgressText = client::FormatLocalized("Store.Info2", "%lld %s left to backup", files,
                                                     FileWord(f, "Store.File", "Store.Files").c_str());
        } else if (b >= 1 && !list.ActiveList().empty()) {
            const long long inFlight = static_cast<long long>(list.ActiveList().size());
            m_ProgressText =
                client::FormatLocalized("Store.Info3", "%lld %s left in other transfers", inFlight,
                                        FileWord(inFlight, "Store.File", "Store.Files").c_str());
        }
        std::string notes;
        if (m_NextUploadTimestamp != 0) {
            notes += client::FormatLocalized("Store.NextUpload", "Start of next upload: %s. ",
                                             ShortTime(m_NextUploadTimestamp).c_str());
        }
        if (m_BannedFiles != 0) {
            notes += client::FormatLocalized("Store.Banned", "%lld banned %s. ", static_cast<long long>(m_BannedFiles),
                                             FileWord(m_BannedFiles, "Store.File", "Store.Files").c_str());
        }
        // The general problem text is a last resort, used when neither an upload time nor banned
        // files explain the state.
        if (m_InfoUrl && notes.empty()) {
            notes += client::LocalizedText("Store.BackupProblem", "There is a problem with your backup.") + " ";
        }
        m_BannedFilesText = notes;
        const auto last = list.LastStoreProgress();
        // An estimate is made only while data is moving: the last progress is under 15 seconds
        // old, no later start is announced and no problem is reported.
        if (m_NextUploadTimestamp == 0 && !m_InfoUrl && last && m_Loop.Now() - *last < 15) {
            int64_t seconds = -1;
            if (m_UploadSpeedMax >= 1) {
                // Time for the bytes at a scaled top speed plus a fixed cost per file. With 8000
                // bytes, a maximum of 1000, a factor of 0.8, 10 files and 0.5 s each, this gives
                // 10 + 5 = 15 seconds.
                const double estimate = static_cast<double>(b) / (static_cast<double>(m_UploadSpeedMax) * m_BandwidthSafetyFactor) +
                                        static_cast<double>(f) * m_TransferOverheadPerFile;
                // A factor of zero makes the division infinite or undefined, and converting that
                // to an integer has no defined result, so it becomes -1, the same as an unknown
                // speed.
                seconds = std::isfinite(estimate) ? static_cast<int64_t>(estimate) : -1;
            }
            m_BackupSecondsLeft = seconds;
            m_TimeLeftText = client::TimeEstimationToString(seconds, static_cast<double>(m_UploadSpeed));
        } else {
            m_BackupSecondsLeft.reset();
            m_TimeLeftText = client::TimeEstimationToString(0, 0);
        }
    }
    // The agent's own message wins; a warning link without a message gets the general text. This
    // runs in both branches above, so a warning shows even when the backup is complete.
    if (m_WarnMsg) m_WarnMsgText = *m_WarnMsg + " ";
    else if (m_WarnUrl) m_WarnMsgText = client::LocalizedText("Store.Warning", "There is a problem.") + " ";
    else m_WarnMsgText.clear();
}

// --- Sync ---------------------------------------------------------------------------------------

void CTransfersController::HandleSyncStatus(const NotificationDictionary& info) {
    m_SyncList.UpdateUploadBytes(EventNumber(info, ev::kSendSize), EventNumber(info, ev::kSendCount),
                                 EventNumber(info, ev::kReceiveSize), EventNumber(info, ev::kReceiveCount),
                                 EventString(info, ev::kAgentIdKey));
    RequestSyncUpdate(1);
}

void CTransfersController::HandleSyncCacheStatus(const NotificationDictionary& info) {
    const std::string path = EventString(info, ev::kFilename), state = EventString(info, ev::kPushStatus);
    const std::string agentId = EventString(info, ev::kAgentIdKey);
    bool changed = true;
    if (state == "waiting") m_SyncList.SetWaitStatusForFile(path, agentId);
    else if (state == "copy")
        m_SyncList.SetCopyStatusForFile(path, EventNumber(info, ev::kCopied), EventNumber(info, ev::kSize), agentId);
    else if (state == "ready")
        m_SyncList.SetReadyStatusForFile(path, EventNumber(info, kOffset), EventNumber(info, ev::kSize), agentId);
    else if (state == "remove") changed = m_SyncList.RemoveFile(path);
    else changed = false;
    if (changed) RequestSyncUpdate(2);
}

void CTransfersController::HandleSyncUploadFileStart(const NotificationDictionary& info) {
    m_SyncList.AddUploadFile(EventString(info, ev::kFilename), EventString(info, ev::kFileId), EventNumber(info, ev::kSize),
                             EventNumber(info, ev::kStartOffset), EventString(info, ev::kAgentIdKey));
    RequestSyncUpdate(3);
}

void CTransfersController::HandleSyncUploadFileEnd(const NotificationDictionary& info) {
    std::optional<std::string> error;
    const int64_t sent = EventNumber(info, ev::kSent);
    // Results other than 1 to 3 leave the error unset, which marks a normal finish. Result 3 uses
    // the same text slot without being a failure: it shows the size sent and that the file was
    // linked.
    switch (EventNumber(info, ev::kResult)) {
    case 1: error = client::LocalizedText("Store.Aborted", "Aborted"); break;
    case 2: error = client::LocalizedText("Store.Failed", "Failed"); break;
    case 3: error = client::FormatLocalized("Store.Removed", "%s (File Linked)", client::FileSizeString(sent).c_str()); break;
    default: break;
    }
    bool isFsa = false;
    m_SyncList.FinishUploadFile(EventString(info, ev::kFileId), sent, error, EventString(info, ev::kAgentIdKey), isFsa);
    // The list reports through isFsa which files to keep out of the files-per-second rate. The
    // rate is timed by the second of the last progress chunk, not by the loop's clock.
    if (!isFsa) m_UploadFiles.FileFinished(m_UploadRates.LastSecond());
    RequestSyncUpdate(7);
}

void CTransfersController::HandleSyncUploadProgress(const NotificationDictionary& info) {
    const int64_t count = EventNumber(info, ev::kCount);
    m_SyncList.UploadProgress(EventString(info, ev::kFileId), count, EventString(info, ev::kAgentIdKey));
    // The count is taken as the size of this chunk: amounts falling in the same second are summed
    // in the rate window.
    m_UploadRates.Add(WholeSecond(), count);
    RequestSyncUpdate(3);
}

void CTransfersController::HandleSyncDownloadFileStart(const NotificationDictionary& info) {
    m_SyncList.AddDownloadFile(EventString(info, ev::kFilename), EventString(info, ev::kFileId), EventNumber(info, ev::kSize),
                               EventNumber(info, ev::kStartOffset), EventString(info, ev::kChangedby),
                               EventString(info, ev::kAgentIdKey), EventString(info, ev::kFsaName));
    RequestSyncUpdate(3);
}

void CTransfersController::HandleSyncDownloadFileEnd(const NotificationDictionary& info) {
    std::optional<std::string> error;
    // As for uploads, but without a "linked" result, and no amount is passed on because a download
    // end reports none here.
    switch (EventNumber(info, ev::kResult)) {
    case 1: error = client::LocalizedText("Store.Aborted", "Aborted"); break;
    case 2: error = client::LocalizedText("Store.Failed", "Failed"); break;
    default: break;
    }
    bool isFsa = false;
    m_SyncList.FinishDownloadFile(EventString(info, ev::kFileId), error, EventString(info, ev::kAgentIdKey), isFsa);
    if (!isFsa) m_DownloadFiles.FileFinished(m_DownloadRates.LastSecond());
    RequestSyncUpdate(7);
}

void CTransfersController::HandleSyncDownloadProgress(const NotificationDictionary& info) {
    const int64_t count = EventNumber(info, ev::kChunkSize);
    m_SyncList.DownloadProgress(EventString(info, ev::kFileId), count, EventString(info, ev::kAgentIdKey));
    m_DownloadRates.Add(WholeSecond(), count);
    RequestSyncUpdate(3);
}

void CTransfersController::HandleStoreShowStatus(const NotificationDictionary&) { Show(); }

void CTransfersController::HandleReloadPopupTresholds(const NotificationDictionary&) { LoadProperties(); }

void CTransfersController::HandleSyncItem(const NotificationDictionary& info) {
    const int64_t op = EventNumber(info, ev::kOp);
    // Zero is no operation, so such an event adds nothing to the journal.
    if (op == 0) return;
    m_SyncList.AddJournalEntry(static_cast<int>(op), EventString(info, ev::kPath), EventString(info, ev::kLockHolder),
                               EventString(info, ev::kAgentIdKey));
    // Journal entries concern the completed table alone, so neither the active rows nor the time
    // left is recomputed.
    RequestSyncUpdate(4);
}

// Rebuilds the inbound and outbound texts and one shared time left. A direction without files has
// its text cleared and keeps 0 seconds; one whose maximum speed is not known yet gets -1.
void CTransfersController::UpdateSyncProgress() {
    const int64_t downFiles = m_SyncList.DownloadFiles(), upFiles = m_SyncList.UploadFiles();
    int64_t downSeconds = 0, upSeconds = 0, downSpeed = 0, upSpeed = 0;
    if (downFiles == 0) {
        m_InboundText.clear();
        m_FsaImage = false;
    } else {
        m_FsaImage = m_SyncList.AnyFileIncomingFromFsa();
        m_InboundText = client::FormatLocalized(
            "Store.SyncStatus", "%ld %s %s", static_cast<long>(downFiles),
            FileWord(downFiles, "Store.SyncStatusFile", "Store.SyncStatusFiles").c_str(),
            client::FileSizeString(m_SyncList.DownloadBytes()).c_str());
        downSpeed = m_DownloadRates.Speed();
        // Whole-number estimate from the file count and the bytes: 20 files at 4 per second and
        // 3000 bytes at 1000 per second give 5 + 3 = 8 seconds.
        downSeconds = m_DownloadSpeedMax >= 1
                          ? downFiles / m_DownloadFiles.Rate() + m_SyncList.DownloadBytes() / m_DownloadSpeedMax
                          : -1;
    }
    if (upFiles == 0) {
        m_OutboundText.clear();
    } else {
        m_OutboundText = client::FormatLocalized(
            "Store.SyncStatus", "%ld %s %s", static_cast<long>(upFiles),
            FileWord(upFiles, "Store.SyncStatusFile", "Store.SyncStatusFiles").c_str(),
            client::FileSizeString(m_SyncList.UploadBytes()).c_str());
        upSpeed = m_UploadRates.Speed();
        upSeconds =
            m_UploadSpeedMax >= 1 ? upFiles / m_UploadFiles.Rate() + m_SyncList.UploadBytes() / m_UploadSpeedMax : -1;
    }
    if (downSeconds == 0 && upSeconds == 0) {
        // Also reached when both estimates round down to zero, so the last moments of a small
        // transfer show no time.
        m_SyncTimeLeftText.clear();
    } else if (upSeconds > downSeconds) {
        m_SyncTimeLeftText = client::TimeEstimationToString(upSeconds, static_cast<double>(upSpeed));
    } else {
        m_SyncTimeLeftText = client::TimeEstimationToString(downSeconds, static_cast<double>(downSpeed));
    }
    // Sent after each recalculation, even when the text is empty, so a listener can clear an old
    // time as well.
    if (m_Ports.sender) m_Ports.sender->PostAgentEvent("0", kProgressInfoUpdate, {{kTimeLeft, m_SyncTimeLeftText}});
}

// --- Tables -------------------------------------------------------------------------------------

size_t CTransfersController::RowCount(ETransfersTable table) const {
    switch (table) {
    case ETransfersTable::kStore: return m_StoreList.ActiveList().size();
    case ETransfersTable::kCompletedStore: return m_StoreList.CompleteList().size();
    case ETransfersTable::kSync: return m_SyncList.ActiveList().size();
    case ETransfersTable::kCompletedSync: return m_SyncList.CompleteList().size();
    // Reporting no rows for a missing LAN list also protects CellText(), which uses the list
    // without a check once the row has passed the range test.
    case ETransfersTable::kLanServers: return m_Ports.lanServers ? m_Ports.lanServers->Servers().size() : 0;
    case ETransfersTable::kLanHistory: return m_Ports.lanServers ? m_Ports.lanServers->History().size() : 0;
    }
    return 0;
}

namespace {
// A value other than the two directions gives an empty text rather than a wrong arrow.
std::string Direction(int sync) {
    if (sync == CFileSyncStatus::kOutgoing) return "outbound";
    if (sync == CFileSyncStatus::kIncoming) return "inbound";
    return std::string();
}
}  // namespace

// Columns are addressed by key, not position, so the view may order them freely; an unknown key
// gives an empty text. The row is checked first because a list may have shrunk since the view last
// counted it.
std::string CTransfersController::CellText(ETransfersTable table, size_t row, const std::string& column) {
    if (row >= RowCount(table)) return std::string();
    switch (table) {
    case ETransfersTable::kStore: {
        CFileStoreStatus& r = *m_StoreList.ActiveList()[row];
        if (column == "folder") return DeletingLastPathComponent(r.FilePath());
        if (column == "file") return LastPathComponent(r.FilePath());
        if (column == "status") return r.StatusText();
        if (column == "team") return r.Team();
        return std::string();
    }
    case ETransfersTable::kCompletedStore: {
        const SStoreRecord& r = m_StoreList.CompleteList()[row];
        if (column == "time_completed") return r.timeCompleted;
        if (column == "folder") return DeletingLastPathComponent(r.file);
        if (column == "file") return LastPathComponent(r.file);
        if (column == "size") return r.size;
        if (column == "team") return r.team;
        return std::string();
    }
    case ETransfersTable::kSync: {
        CFileSyncStatus& r = *m_SyncList.ActiveList()[row];
        if (column == "sync") return Direction(r.Direction());
        // A file inside a known project shows the project's name and its path there; any other
        // file is split into its folder and its last name.
        if (column == "folder") return r.Project() ? *r.Project() : DeletingLastPathComponent(r.FullPath());
        if (column == "file") return r.Project() ? r.FilePath() : LastPathComponent(r.FullPath());
        if (column == "status") return r.StatusText(m_SyncList.ShowFsa());
        if (column == "team") return r.Team();
        return std::string();
    }
    case ETransfersTable::kCompletedSync: {
        const SSyncRecord& r = m_SyncList.CompleteList()[row];
        if (column == "sync") return Direction(r.sync);
        if (column == "time_completed") return r.timeCompleted;
        // Not every record has a path; SyncRowDoubleClicked() ignores the rows that lack one.
        if (column == "path") return r.path.value_or("");
        if (column == "folder") return r.folder;
        if (column == "file") return r.file;
        if (column == "size") return r.size;
        if (column == "team") return r.team;
        return std::string();
    }
    case ETransfersTable::kLanServers: {
        const web::SLanServer& r = m_Ports.lanServers->Servers()[row];
        if (column == "name") return r.name;
        if (column == "ID") return r.rcid;
        if (column == "host") return r.host;
        if (column == "port") return r.port;
        if (column == "status") return r.status;
        return std::string();
    }
    case ETransfersTable::kLanHistory: {
        const web::SLanHistoryRecord& r = m_Ports.lanServers->History()[row];
        if (column == "rcid") return r.rcid;
        if (column == "message") return r.message;
        if (column == "timestamp") {
            const time_t t = static_cast<time_t>(r.timestamp);
            struct tm local {};
            char text[64];
            // Date and time in the format of the current locale. strftime() returns 0 when the
            // text does not fit the buffer, and the cell then stays empty.
            if (localtime_r(&t, &local) && strftime(text, sizeof text, "%x %X", &local)) return text;
        }
        return std::string();
    }
    }
    return std::string();
}

// --- Double clicks ------------------------------------------------------------------------------

void CTransfersController::StoredRowDoubleClicked(size_t row) {
    const auto& list = m_StoreList.CompleteList();
    if (row >= list.size() || !m_Ports.revealer) return;
    // The record can outlive its file, so the disk is checked at the moment of the click, and
    // nothing happens if the file has gone.
    if (FileExists(list[row].file)) m_Ports.revealer->RevealFile(list[row].file);
}

void CTransfersController::SyncRowDoubleClicked(size_t row) {
    const auto& list = m_SyncList.CompleteList();
    // The three tests run in this order for a reason: the row must be in range before its path is
    // looked at, and the path must be present before it is read below.
    if (row >= list.size() || !m_Ports.revealer || !list[row].path) return;
    if (FileExists(*list[row].path)) m_Ports.revealer->RevealFile(*list[row].path);
}

}  // namespace velko::statusapp
