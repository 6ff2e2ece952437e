/*
 * Keeps running totals of pending uploads and downloads, moves them from transfer callbacks
 * between full readings, and reports them through FireStatusChangeNotification. Upload events
 * deduct from the totals directly or raise m_LocalChanges, which the local tick turns into one
 * read of the folder-status table. Download totals depend on m_TransitMode: while it is true,
 * starts add to them; once the service has named a count above zero, starts no longer do.
 * RequestUpdateInfo holds one request open at a time, with the registered m_ResponseTimer as its
 * lock, and HandleRespUpdateInfo releases that lock, takes the figures and arms the follow-up.
 * Final cleanup runs later, from the engine's call queue.
 */
#include "Agent/sync/commands/ProgressManager.h"

#include <charconv>
#include <cmath>
#include <set>
#include <sstream>

#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "common/data/Xml.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// Whole seconds of the monotonic clock: the spacing of update-info requests.
long long NowSeconds() { return static_cast<long long>(std::floor(platform::Clock().Now())); }

// A decimal number as the service writes it; what is not one reads as 0.
template <class T>
T ToNumber(const std::string& text) {
    T value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    while (first != last && *first == ' ') ++first;
    // from_chars accepts neither leading blanks nor a plus sign, so both are stepped over first: "
    // +42" reads as 42.
    if (first != last && *first == '+') ++first;
    auto [p, ec] = std::from_chars(first, last, value);
    (void)p;
    // An empty string or a value too large for T sets ec and gives 0. Characters after the digits
    // are not an error: "12abc" gives 12.
    return ec == std::errc() ? value : T(0);
}

}  // namespace

CProgressManager::CProgressManager()
    : m_RequestInfoTimer(this, &CProgressManager::OnRequestInfoTimer),
      m_ResponseTimer(this, &CProgressManager::OnResponseTimer),
      m_LocalUpdateTimer(this, &CProgressManager::OnLocalUpdateTimer) {}

CProgressManager::~CProgressManager() {
    // The engine halts its clients before its tables go; here only the timers remain.
    m_RequestInfoTimer.Unregister();
    m_ResponseTimer.Unregister();
    m_LocalUpdateTimer.Unregister();
}

void CProgressManager::Initialize(CUpdateEngine* engine) {
    // A second call would enter this object in the three client lists again, so it returns early.
    if (m_Engine) return;
    CUpdateEngineClient::Initialize(engine);
    engine->TransferMonitor().RegisterClient(this);
    engine->FolderStatusDb().AddClient(this);
    engine->ProjectsDb().AddClient(this);
    m_Registered = true;
    m_ForceNotification = true;
    m_ClearAbandoned = false;
}

void CProgressManager::Halt() {
    // The lists are reached through m_Engine, so they are left before the base class's Halt runs.
    // Clearing m_Registered lets Halt be called again without a second removal.
    if (m_Engine && m_Registered) {
        m_Engine->TransferMonitor().UnregisterClient(this);
        m_Engine->FolderStatusDb().RemoveClient(this);
        m_Engine->ProjectsDb().RemoveClient(this);
        m_Registered = false;
    }
    CUpdateEngineClient::Halt();
    m_RequestInfoTimer.Unregister();
    m_ResponseTimer.Unregister();
    m_LocalUpdateTimer.Unregister();
}

void CProgressManager::OnNotifyEngineStarted() {
    CalculateSendStatus();
}

void CProgressManager::OnNotifyConnected(bool connected) {
    // An answer awaited on the old connection must not block this one: while the timer is
    // registered, RequestUpdateInfo returns without sending. The zero time below makes the next
    // NotifyUpdatesStart ask at once, whatever the pending count.
    m_ResponseTimer.Unregister();
    m_UpdateInfoTime = 0;
    m_LastPendingCount = 0;
    if (!connected) return;
    m_ForceNotification = true;
    m_ClearAbandoned = true;
    // The figures of the last connection are no count of this one.
    if (m_Engine && m_Engine->Status() == CUpdateEngine::ENGINE_STARTED && m_TransitMode) UpdateReceiveStatus(0, 0);
}

// --- send side ---

bool CProgressManager::UpdateSendStatus() {
    if (!m_Engine) return false;
    try {
        long long count = 0;
        long long size = 0;
        m_Engine->FolderStatusDb().GetUploadSize(count, size);
        // The read goes into locals, so an exception leaves the old figures standing. Equal
        // figures return false, which spares the agent a report unless one is forced.
        if (count == m_SendCount && size == m_SendSize) return false;
        VLOG(3, "Sync send status changed: count " << count << " size " << size);
        m_SendCount = count;
        m_SendSize = size;
        if (m_SendCount != 0) StartLocalUpdateTimer();
        return true;
    } catch (const std::exception& e) {
        VLOG(2, "UpdateSendStatus: " << e.what());
        return false;
    }
}

void CProgressManager::CalculateSendStatus() {
    // Cleared before the read, so a change noted while the report goes out is still there for the
    // next tick.
    m_LocalChanges = 0;
    if (UpdateSendStatus() || m_ForceNotification) FireStatusChangeNotification();
}

void CProgressManager::StartLocalUpdateTimer() {
    // A running timer keeps its idle count; a fresh start begins again from zero.
    if (m_LocalUpdateTimer.IsRegistered() || !m_Engine) return;
    m_UploadIdleCount = 0;
    m_LocalUpdateTimer.RegisterAsTimer(1.0, 3.0);
}

// The recalculation comes before the stop test, so a change noted just before the last tick is
// still read. With uploads left and no transfer activity, the ticks see idle counts 0 to 6: the
// second one (count 1) reads the table even without a noted change, and the seventh (count 6)
// stops the timer. Transfer callbacks set the count back to 0 and so keep the tick alive.
void CProgressManager::OnLocalUpdateTimer(CTimer*) {
    if (!m_Engine) return;
    if (m_LocalChanges != 0 || m_UploadIdleCount == 1) CalculateSendStatus();
    if (m_SendCount == 0 || m_UploadIdleCount >= 6) m_LocalUpdateTimer.Unregister();
    ++m_UploadIdleCount;
}

void CProgressManager::NotifyLocalChanges() {
    ++m_LocalChanges;
    StartLocalUpdateTimer();
}

void CProgressManager::TransferItemCacheStarted(const std::string&, CSyncItem*, int64_t size) {
    m_UploadIdleCount = 0;
    // The known totals cannot hold this file if they count no file or fewer bytes than it has, so
    // the table is read at once instead of on the next tick.
    if (m_SendCount < 1 || m_SendSize < size) CalculateSendStatus();
}

void CProgressManager::TransferItemSendStarted(const std::string&, CSyncItem*, int64_t) {}

// A success is deducted from the totals without touching the database: 3 files of 300 bytes become
// 2 of 200 after one of 100. A failure deducts nothing, because the file may still have to be
// sent; the tick reads the table to find out.
void CProgressManager::TransferItemSendFinished(const std::string&, CSyncItem*, int64_t size, const char* error) {
    m_UploadIdleCount = 0;
    if (error) {
        ++m_LocalChanges;
        StartLocalUpdateTimer();
        return;
    }
    const int64_t old = m_SendCount;
    --m_SendCount;
    m_SendSize -= size;
    // A finish that was not counted, or more bytes than were known, shows that the totals have
    // drifted from the table, so they are read afresh rather than left negative.
    if (old < 1 || m_SendSize < 0) {
        CalculateSendStatus();
        FireStatusChangeNotification();
        if (m_SendCount != 0) StartLocalUpdateTimer();
    } else if (old == 1) {
        FireStatusChangeNotification();
    } else {
        StartLocalUpdateTimer();
    }
}

void CProgressManager::OnFolderStatusPreUpdate(CFolderStatus* status) {
    // Only marks the change and leaves the reading to the tick, so a burst of row updates costs
    // one query instead of one per row.
    if (status->IsChanged(CFolderStatus::COL_UPLOAD_COUNT) || status->IsChanged(CFolderStatus::COL_UPLOAD_SIZE)) {
        ++m_LocalChanges;
        StartLocalUpdateTimer();
    }
}

void CProgressManager::OnProjectDeleted(CSyncProject*) {
    ++m_LocalChanges;
    StartLocalUpdateTimer();
}

// --- receive side ---

bool CProgressManager::UpdateReceiveStatus(int64_t count, int64_t size) {
    // Runs before the equality test, so the bytes in flight are cleared even when the totals
    // themselves do not change.
    if (size == 0) m_BytesReceiving = 0;
    if (count == m_ReceiveCount && size == m_ReceiveSize) return false;
    VLOG(3, "Sync receive status changed: count " << count << " size " << size);
    m_ReceiveCount = count;
    m_ReceiveSize = size;
    return true;
}

void CProgressManager::TransferItemReceiveStarted(const std::string&, CSyncItem* item, int64_t size) {
    m_BytesReceiving += size;
    // Outside transit mode the total came from the service's answer; adding the file here would
    // count it twice.
    if (!m_TransitMode) return;
    VLOG(3, "Receive started - transfer mode: status=" << m_ReceiveCount << "/" << m_ReceiveSize << " size=" << size);
    ++m_ReceiveCount;
    m_ReceiveSize += size;
    // The parent's count is raised in this initializer whatever the file's size. Moving the call
    // behind the size test below would skip it for small files. Without an item or an engine
    // nothing is raised and no details are requested.
    const bool raised = item && m_Engine && m_Engine->FolderStatusDb().UpdateParentDownloadCountUp(item->parent_id());
    if (size >= kLargeDownload && raised && !m_ResponseTimer.IsRegistered()) RequestUpdateInfo(true);
    FireStatusChangeNotification();
}

// Shared by finished and dropped downloads, in both modes. Going from 1 to 0 queues the final
// cleanup. With 0 known files, one more finish gives -1: both totals go back to 0 and the service
// is asked for its own figures.
void CProgressManager::UpdateItemReceived(int64_t size, bool dropped) {
    m_ReceiveSize -= size;
    ++m_ReceivedSinceInfo;
    const int64_t old = m_ReceiveCount--;
    if (old == 1) NotifyNoUpdatesExpected(dropped);
    if (m_ReceiveCount < 0 || m_ReceiveSize < 0) {
        VLOG(2, "Incorrect receive status after recieve/drop: " << m_ReceiveCount << "/" << m_ReceiveSize);
        m_ReceiveCount = 0;
        m_ReceiveSize = 0;
        m_BytesReceiving = 0;
        RequestUpdateInfo(false);
    }
}

void CProgressManager::TransferItemReceived(const std::string&, CSyncItem* item, int64_t size) {
    VLOG(3, "Receive finished: status=" << m_ReceiveCount << "/" << m_ReceiveSize << " id=" << (item ? item->id() : 0)
                                        << " received=" << size);
    m_BytesReceiving -= size;
    UpdateItemReceived(size);
    // Finishes that leave files waiting are not reported one by one; a drop, in contrast, is
    // reported whatever remains.
    if (m_ReceiveCount == 0) FireStatusChangeNotification();
}

void CProgressManager::TransferItemReceiveDropped(const std::string&, CSyncItem* item, int64_t size) {
    if (item && item->item_type() == ITEM_TYPE_FILE && item->status() == AgentDirty) {
        ++m_LocalChanges;
        StartLocalUpdateTimer();
    }
    VLOG(3, "Receive dropped: status=" << m_ReceiveCount << "/" << m_ReceiveSize << " id=" << (item ? item->id() : 0)
                                       << " received=" << size);
    UpdateItemReceived(size, true);
    FireStatusChangeNotification();
}

void CProgressManager::FireStatusChangeNotification() {
    VLOG(3, "Progress manager fire status changed: force=" << m_ForceNotification << " receive=" << m_ReceiveCount
                                                           << "/" << m_ReceiveSize << " send=" << m_SendCount << "/"
                                                           << m_SendSize);
    if (!m_Engine) return;
    SProgressStatus status;
    status.m_ReceiveSize = m_ReceiveSize;
    status.m_SendSize = m_SendSize;
    status.m_ReceiveCount = m_ReceiveCount;
    status.m_SendCount = m_SendCount;
    if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient()) client->NotifyProgressStatus(status);
    // Cleared even when there is no core client to tell. Without an engine the method has already
    // returned, so the demand for a report stays.
    m_ForceNotification = false;
    // Compacting the database waits until nothing is left to send or receive.
    if (m_ReceiveCount == 0 && m_SendCount == 0) {
        try {
            m_Engine->SyncDb().CheckAndVacuum();
        } catch (const std::exception& e) {
            // Inside a transfer's transaction a vacuum cannot run; the next idle report tries again.
            VLOG(2, "CheckAndVacuum: " << e.what());
        }
    }
}

// --- update-info requests ---

void CProgressManager::NotifySingleUpdate() {
    RequestUpdateInfo(true);
}

void CProgressManager::CheckRequestUpdateInfo() {
    if (m_ReceiveCount > 0) RequestUpdateInfo(true);
}

// A call made while an answer is awaited is dropped, together with its wish for details. One that
// goes through replaces a scheduled follow-up, so the two cannot both send.
void CProgressManager::RequestUpdateInfo(bool details) {
    VLOG(3, "Request update info details=" << details << " timer-details=" << m_TimerDetails);
    if (m_ResponseTimer.IsRegistered() || !m_Engine) return;
    m_RequestInfoTimer.Unregister();
    const bool effective = details || m_TimerDetails;
    const std::string body =
        GenerateRequestXml("cl_sync_req_updateinfo", {{"includedetails", effective ? "true" : "false"}});
    const uint32_t msgId = m_Engine->SendAwaitedRequest(kUpdateInfoType, body);
    if (msgId != 0) m_Engine->RegisterResponseHandler(msgId, this, &CProgressManager::HandleRespUpdateInfo);
    // Also without a message id: its expiry sends the request again.
    m_ResponseTimer.RegisterAsTimer(kResponseTimeout, 0);
    // ParseUpdateInfo needs to know what was asked for, because that decides whether the folder
    // list in the answer may be used.
    m_RequestedDetails = effective;
    m_UpdateInfoTime = NowSeconds();
}

void CProgressManager::OnResponseTimer(CTimer*) {
    VLOG(2, "Sync update info request timeout");
    // Must come first: RequestUpdateInfo returns without sending while this timer is registered.
    m_ResponseTimer.Unregister();
    RequestUpdateInfo(false);
}

void CProgressManager::OnRequestInfoTimer(CTimer*) { RequestUpdateInfo(m_TimerDetails); }

bool CProgressManager::HandleRespUpdateInfo(uint16_t, uint32_t, const std::string& body) {
    m_ResponseTimer.Unregister();
    if (ParseUpdateInfo(body)) {
        // With nothing waiting at the service, later downloads have to be counted from their own
        // starts. With a count above zero, the service's figure is the total and finishes only
        // take from it.
        if (m_ReceiveCount < 1) {
            m_TransitMode = true;
            NotifyNoUpdatesExpected();
        } else {
            m_TransitMode = false;
        }
    } else {
        VLOG(1, "Invalid sync update info: " << body);
    }
    const int64_t received = m_ReceivedSinceInfo;
    const int64_t count = m_ReceiveCount;
    // Compares the remaining count with the files that came in since the last answer. With 4
    // received and 6 left, 6 - 4 = 2, so a short request follows in 5 s; with 100 left, a detailed
    // one follows in 30 minutes. Requiring received > 0 ends the 5 s rounds once nothing arrives
    // between two answers. An unreadable answer also gets here, with the old figures.
    if (received > 0 && count - received <= 2) {
        m_TimerDetails = false;
        m_RequestInfoTimer.RegisterAsTimer(5.0, 0);
    } else if (count > 0 && m_Engine && m_Engine->UpdateScheduler().SyncEnabled()) {
        m_TimerDetails = true;
        m_RequestInfoTimer.RegisterAsTimer(1800.0, 0);
    }
    m_ReceivedSinceInfo = 0;
    return true;
}

bool CProgressManager::ParseUpdateInfo(const std::string& body) {
    CXmlTree root = CXmlTree::CreateFromString(body);
    if (!root || root.Name() != "request") return false;
    CXmlTree parameters = root.FindChild("parameters");
    if (!parameters) return false;
    int64_t count = 0;
    int64_t size = 0;
    std::map<std::string, long> folders;
    for (CXmlTree node = parameters.FirstChildNode(); node; node = node.NextNode()) {
        const std::string name = node.Name();
        if (name == "dirtyfiles") {
            count = ToNumber<long>(node.Attribute("count"));
            size = ToNumber<int64_t>(node.Attribute("size"));
        } else if (name == "folder") {
            folders[node.Attribute("id")] = ToNumber<long>(node.Attribute("dc"));
        }
    }
    // An answer requested without details must not pass for an empty folder list: with no entries,
    // UpdateDownloadCounts would go straight to resetting the counters.
    if (m_RequestedDetails) UpdateDownloadCounts(folders);
    if (UpdateReceiveStatus(count, size)) FireStatusChangeNotification();
    return true;
}

// Builds all counts in memory first and writes them in one transaction, so a parent cycle throws
// before any row is touched. A listed folder adds its own dc to itself and 1 to each of its
// ancestors. With B (dc 3) inside A (dc 2) and A at the top, B gets 3 and A gets 2 + 1 = 3, in
// whichever order they are read.
void CProgressManager::UpdateDownloadCounts(const std::map<std::string, long>& counts) {
    if (!m_Engine) return;
    CItemsDb& items = m_Engine->ItemsDb();
    struct SEntry {
        long long parent = -1;  // -1: not known yet
        long count = 0;
    };
    std::map<long long, SEntry> entries;
    for (const auto& [fileId, dc] : counts) {
        if (fileId.empty()) continue;
        CSyncItemPtr folder = items.FindItemWithFileId(fileId, std::string());
        if (!folder) continue;
        SEntry& own = entries[folder->id()];
        own.parent = folder->parent_id();
        own.count += dc;
        // A cycle of parents in the database would climb for ever.
        std::set<long long> visited{folder->id()};
        for (long long id = folder->parent_id(); id != 0;) {
            if (!visited.insert(id).second) throw CConsistencyError("Sync item parent cycle", id, std::string());
            SEntry& entry = entries[id];
            // An ancestor shared by several folders is loaded once; after that its parent is taken
            // from the map. One missing from the database counts as top level and ends the climb.
            if (entry.parent == -1) {
                CSyncItemPtr ancestor = items.Load(id);
                entry.parent = ancestor ? ancestor->parent_id() : 0;
            }
            entry.count += 1;
            id = entry.parent;
        }
    }
    // One stamp is used for all rows and for the reset after them, so that the reset can be
    // matched to the rows of this pass.
    const long now = platform::UnixNow();
    CFolderStatusDb& statusDb = m_Engine->FolderStatusDb();
    sqlite3x::sqlite3_transaction transaction(items.Connection());
    for (const auto& [id, entry] : entries) statusDb.UpdateDownloadCount(id, entry.count, now);
    statusDb.ResetDownloadCounters(now);
    transaction.commit();
    m_UpdateInfoTime = NowSeconds();
}

// --- update batches ---

long CProgressManager::CalculateRequestInfoDelay(long pending, long last) {
    // The steadier the count, the longer the wait. For 20000 after 19000 the change is 1000 * 100
    // / 20000 = 5 percent, giving 300 + 600 = 900 s. For 5000 after 10000 it is 50 percent, giving
    // 60 s. The longest result is 1200 s, for a steady count of 50000 or more; a steady count
    // below 1000 gives 0.
    long base = 600;
    if (pending < 1000) base = 0;
    else if (pending < 10000) base = 120;
    else if (pending < 50000) base = 300;
    // Wide arithmetic: the service's counts are not trusted to stay small or positive.
    const __int128 p = pending;
    const __int128 l = last;
    const __int128 larger = p > l ? p : l;
    const __int128 diff = p > l ? p - l : l - p;
    // No earlier count (or none at all, P = L = 0) is no change.
    const __int128 change = larger > 0 ? diff * 100 / larger : 0;
    if (change <= 10) {
        if (pending < 1000) return base;
        if (pending <= 9999) return base + 300;
        return base + 600;
    }
    if (change <= 20) return base + 300;
    if (change <= 30) return base + 180;
    if (change <= 40) return base + 120;
    return 60;
}

void CProgressManager::NotifyUpdatesStart(const StringMap& params) {
    std::ostringstream text;
    for (const auto& [key, value] : params) text << key << "=" << value << " ";
    VLOG(3, "Received updates start: " << text.str());
    auto pending = params.find("pending");
    if (pending == params.end()) {
        RequestUpdateInfo(false);
        return;
    }
    const long p = ToNumber<long>(pending->second);
    const long l = m_LastPendingCount;
    // Moves on with every announced count, even if no request follows, so the change is measured
    // between neighbouring announcements and not since the last request.
    m_LastPendingCount = p;
    const long long now = NowSeconds();
    const long long since = now - m_UpdateInfoTime;
    // The comparison is strict: with a delay of 0, a new request still needs the clock to have
    // moved on by a whole second.
    if (m_UpdateInfoTime == 0 || since > kMaxRequestSpacing || since > CalculateRequestInfoDelay(p, l))
        RequestUpdateInfo(false);
}

void CProgressManager::NotifyUpdatesComplete() {
    VLOG(3, "Received updates complete at " << m_ReceiveCount << "/" << m_ReceiveSize);
    // Forcing the notification instead of sending it here lets CalculateSendStatus cover both
    // directions in one report, even if the send figures are unchanged.
    if (UpdateReceiveStatus(0, 0)) m_ForceNotification = true;
    CalculateSendStatus();
    m_TransitMode = true;
    m_RequestInfoTimer.Unregister();
    // The batch is over, so the next one asks at once and is not measured against this one's
    // pending count.
    m_UpdateInfoTime = 0;
    m_LastPendingCount = 0;
    NotifyNoUpdatesExpected();
}

void CProgressManager::NotifyNoUpdatesExpected(bool afterDrop) {
    if (!m_Engine) return;
    // Never inside the transfer callback that brought it: after the current work.
    CUpdateEngine* engine = m_Engine;
    engine->CallQueue().Call([this, engine, afterDrop] {
        // By the time the queue runs this, the manager may have been halted or the engine may no
        // longer be started; the engine captured at queueing time shows the first.
        if (m_Engine != engine || engine->Status() != CUpdateEngine::ENGINE_STARTED) return;
        // A download dropped because the connection went is no sign that the service has nothing
        // more to send: its row and its part in the cache stay for the service to ask after on
        // the next connection (how much was kept, then the rest from there). The drop can reach
        // the engine before the news of the lost connection does, so a drop never cleans; the
        // service's next "no more updates" does.
        if (!engine->UpdateScheduler().m_Connected) {
            VLOG(3, "Progress manager: no updates expected while disconnected, nothing cleaned");
            return;
        }
        if (afterDrop) {
            VLOG(3, "Progress manager: the last download was dropped, nothing cleaned");
            return;
        }
        VELKO_SYNC_GUARD(engine, "PerformNoUpdatesExpected", 0, false, PerformNoUpdatesExpected())
    });
}

void CProgressManager::PerformNoUpdatesExpected() {
    VLOG(3, "Progress manager notify no updates");
    if (m_ClearAbandoned) {
        m_Engine->UpdateScheduler().CleanupAbandonedDownloads();
        // Cleared after the cleanup, so one that throws is tried again at the next call.
        // OnNotifyConnected sets the flag, which limits this step to one completed run per
        // connection.
        m_ClearAbandoned = false;
    }
    m_Engine->FolderStatusDb().UpdatesComplete();
    m_Engine->FileCache().CleanUp();
}

void CProgressManager::InternalDump(CInternalDump& dump) const {
    dump.Dump("m_LocalChanges", m_LocalChanges);
    dump.Dump("m_UploadIdleCount", m_UploadIdleCount);
    // Each timer is dumped as a nested variable, so the start and end calls and the two indent
    // calls must stay paired.
    for (auto [name, timer] : {std::pair<const char*, const CTimer*>{"m_RequestInfoTimer", &m_RequestInfoTimer},
                               std::pair<const char*, const CTimer*>{"m_ResponseTimer", &m_ResponseTimer}}) {
        dump.StartVariable(name);
        dump.IncreaseIndent();
        dump.Dump("IsValid", timer->IsRegistered());
        dump.DecreaseIndent();
        dump.EndVariable(name);
    }
    dump.Dump("m_ReceiveSize", m_ReceiveSize);
    dump.Dump("m_SendSize", m_SendSize);
    dump.Dump("m_ReceiveCount", m_ReceiveCount);
    dump.Dump("m_SendCount", m_SendCount);
    dump.Dump("m_TransitMode", m_TransitMode);
    dump.Dump("m_BytesReceiving", m_BytesReceiving);
    dump.Dump("m_ForceNotification", m_ForceNotification);
    dump.Dump("m_ClearAbandoned", m_ClearAbandoned);
    dump.Dump("m_LastPendingCount", m_LastPendingCount);
    dump.Dump("m_UpdateInfoTime", m_UpdateInfoTime);
}

}  // namespace velko::sync
