/*
 * Remembers by item id what the agent itself changed and which files it pushed lately. AddItem
 * fills m_Updates; the Adjust methods consult it while scans and delete reports are processed,
 * reload the entry from disk and renew its lifetime when the change is confirmed. A rename
 * reported as a delete and a create is joined in two steps: AdjustDeletedItem stores the new path
 * and id, and GetItemIdForRenamedPath hands the id out when the create arrives. Pushes live apart
 * in m_PushItems, where AddPushDelayItem counts them and PushDelayForItem turns count and
 * intervals into a wait.
 */
#include "Agent/sync/changes/UpdatedItems.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "Agent/sync/changes/ChangesHost.h"
#include "Agent/sync/store/SyncItem.h"
#include "common/base/Logger.h"
#include "common/data/InternalDump.h"
#include "common/os/FileSystem.h"
#include "common/os/Paths.h"
#include "common/text/LogText.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// Rounded down to whole seconds: a change recorded at 100.9 counts from 100, expires at 130 and is
// still honoured until the clock reaches 131, because the expiry tests use a strict less-than.
int64_t MonotonicSeconds() { return static_cast<int64_t>(std::floor(platform::Clock().Now())); }

}  // namespace

void CUpdatedItems::SFileInfo::InternalDump(CInternalDump& dump) const {
    dump.Dump("expires", m_Expires);
    dump.Dump("mtime", m_Mtime);
    dump.Dump("size", m_Size);
    dump.Dump("name", m_Name);
}

void CUpdatedItems::SPushInfo::InternalDump(CInternalDump& dump) const {
    dump.Dump("expires", m_Expires);
    dump.Dump("mtime", m_Mtime);
    dump.Dump("delay", m_Delay);
    dump.Dump("count", m_Count);
}

CUpdatedItems::CUpdatedItems(IChangesHost& host) : m_Host(host), m_Timer([this](CTimer*) { OnTimer(); }) {}

// The timer's callback holds this object's address, so it must be off before the members go.
CUpdatedItems::~CUpdatedItems() { m_Timer.Unregister(); }

void CUpdatedItems::OnNotifyEngineStarted() {
    CRunLoop loop = m_Host.Loop();
    // Without the timer, look-ups in AdjustItem, the folder form of AdjustDeletedItem and
    // PushDelayForItem still drop expired entries; those nobody asks about stay in the maps.
    if (!m_Timer.RegisterAsTimer(loop, kSweepInterval, kSweepInterval))
        VLOG(1, "Updated items: the sweep timer could not be armed");
}

void CUpdatedItems::OnNotifyEngineStopped() {
    // This also disarms a remembered rename: GetItemIdForRenamedPath gives out an id only while it
    // is still in m_Updates.
    m_Updates.clear();
    m_Timer.Unregister();
}

void CUpdatedItems::OnTimer() { RemoveExpired(); }

void CUpdatedItems::RemoveExpired() {
    const int64_t now = MonotonicSeconds();
    std::erase_if(m_Updates, [now](const auto& entry) { return entry.second.m_Expires < now; });
    const int64_t wallNow = platform::UnixNow();
    // Pushes leave by their quiet time, not by m_Expires, with the same test as PushDelayForItem.
    // With mtime 1000 and delay 60 that is 1000 + 90 + 3 = 1093. A file pushed again after that is
    // counted from one.
    std::erase_if(m_PushItems, [wallNow](const auto& entry) { return entry.second.UpdateExpires() <= wallNow; });
    // The stored rename may not outlive the own change it came from.
    if (m_RenamedItemId != 0 && m_Updates.count(m_RenamedItemId) == 0) {
        m_RenamedItemId = 0;
        m_RenamedPath.clear();
    }
}

// --- own changes ---

CUpdatedItems::SFileInfo& CUpdatedItems::Remember(long long itemId) {
    // Creates the entry or reuses the one there, so a rename and a write of the same item add up
    // in one entry instead of replacing each other.
    SFileInfo& info = m_Updates[itemId];
    info.m_Expires = MonotonicSeconds() + kLifetime;
    return info;
}

void CUpdatedItems::AddItem(long long itemId, int64_t mtime, int64_t size) {
    SFileInfo& info = Remember(itemId);
    info.m_Mtime = mtime;
    info.m_Size = size;
}

void CUpdatedItems::AddItem(long long itemId, const std::string& name) { Remember(itemId).m_Name = name; }

bool CUpdatedItems::IsItemRenamed(long long itemId) const {
    auto found = m_Updates.find(itemId);
    return found != m_Updates.end() && !found->second.m_Name.empty();
}

// --- questions of the local change processing ---

bool CUpdatedItems::AdjustItem(const std::string& folderPath, const CSyncItem& item, CDirectoryEntry& entry) {
    const long long id = item.id();
    auto found = m_Updates.find(id);
    if (found == m_Updates.end()) return true;
    const int64_t now = MonotonicSeconds();
    SFileInfo& info = found->second;
    if (info.m_Expires < now) {
        VLOG(4, "Updated item expired: ID " << id << " timestamp " << info.m_Expires);
        m_Updates.erase(found);
        return true;
    }
    if (!info.m_Name.empty()) {
        // The scan may still show the old name. After an own rename from a.txt to b.txt, an entry
        // a.txt becomes b.txt here, and the load below then reads the new path. Once a scan shows
        // b.txt the name is cleared, so a later rename by the user to c.txt is not turned back.
        if (entry.m_Name != info.m_Name) {
            VLOG(4, "Updated item name adjusted: ID " << id << " name " << LogText(entry.m_Name) << " renamed to "
                                                      << LogText(info.m_Name));
            entry.m_Name = info.m_Name;
        } else {
            VLOG(4, "Updated item rename adjustment reset: ID " << id << " name " << LogText(entry.m_Name));
            info.m_Name.clear();
        }
    }
    // The file as the agent left it: nothing to adjust.
    if (info.m_Mtime != 0 && info.m_Mtime == entry.m_ModificationTime && info.m_Size == entry.m_Size) return true;
    // Reached when the recorded state is unknown, as after a rename alone (mtime 0), or differs
    // from the scan. The file is read afresh and its state stored, so the same state scanned again
    // returns early above.
    if (entry.m_Name.empty()) entry.m_Name = item.LocalName();
    // On failure the own change stays remembered, so the next scan can ask again.
    if (entry.Load(CreatePath(folderPath, entry.m_Name)) != 0) return false;
    VLOG(4, "Updated item adjusted: ID " << id << " name " << LogText(entry.m_Name));
    info.m_Mtime = entry.m_ModificationTime;
    info.m_Size = entry.m_Size;
    info.m_Expires = now + kLifetime;
    return true;
}

bool CUpdatedItems::AdjustDeletedItem(const std::string& path, long long itemId, CDirectoryEntry& entry) {
    auto found = m_Updates.find(itemId);
    if (entry.Load(path) == 0) {
        // The path exists again: the delete was a step of a replacement.
        VLOG(4, "Deleted item adjusted: ID " << itemId << " path " << LogText(path));
        if (found != m_Updates.end()) {
            found->second.m_Mtime = entry.m_ModificationTime;
            found->second.m_Size = entry.m_Size;
            found->second.m_Expires = MonotonicSeconds() + kLifetime;
            if (entry.m_Name.empty()) entry.m_Name = GetLastPathComponent(path);
        }
        return true;
    }
    if (found == m_Updates.end() || found->second.m_Name.empty()) return false;
    // The old path of an own rename: the item lives on under its new name.
    SFileInfo& info = found->second;
    std::string folder, name;
    SplitPath(path, folder, name);
    // The report names the old path and a rename stays in its folder: for /p/a.txt with the new
    // name b.txt this looks at /p/b.txt.
    const std::string renamed = CreatePath(folder, info.m_Name);
    if (entry.Load(renamed) != 0) return false;
    VLOG(4, "Deleted item adjusted: ID " << itemId << " path " << LogText(path) << " renamed to "
                                         << LogText(info.m_Name));
    info.m_Mtime = entry.m_ModificationTime;
    info.m_Size = entry.m_Size;
    info.m_Expires = MonotonicSeconds() + kLifetime;
    entry.m_Name = info.m_Name;
    // There is one slot only, so a later rename seen this way replaces an earlier one whose create
    // has not been reported yet.
    m_RenamedPath = renamed;
    m_RenamedItemId = itemId;
    return true;
}

bool CUpdatedItems::AdjustDeletedItem(const std::string& folderPath, const CSyncItem& item, CDirectoryEntry& entry) {
    const long long id = item.id();
    auto found = m_Updates.find(id);
    // Without an own change the scan is believed and the disk is not touched, unlike the form that
    // takes a path.
    if (found == m_Updates.end()) return false;
    const int64_t now = MonotonicSeconds();
    if (found->second.m_Expires < now) {
        VLOG(4, "Updated item expired: ID " << id << " timestamp " << found->second.m_Expires << " now " << now);
        m_Updates.erase(found);
        return false;
    }
    const std::string& name = item.LocalName();
    if (entry.Load(CreatePath(folderPath, name)) != 0) {
        // The file is really gone, so the own change is dropped too and cannot excuse a later
        // change of this item.
        m_Updates.erase(found);
        return false;
    }
    found->second.m_Mtime = entry.m_ModificationTime;
    found->second.m_Size = entry.m_Size;
    found->second.m_Expires = now + kLifetime;
    if (entry.m_Name.empty()) entry.m_Name = name;
    VLOG(4, "Updated item adjusted: ID " << id << " name " << LogText(name) << " node_id " << entry.m_Inode);
    return true;
}

long long CUpdatedItems::GetItemIdForRenamedPath(const std::string& path) {
    // Another path leaves the stored rename in place for the create that is still to come.
    if (m_RenamedItemId == 0 || path != m_RenamedPath) return 0;
    // An id whose own change has been forgotten is not given out. The slot is emptied either way,
    // so a second call with the path returns 0.
    const long long id = m_Updates.count(m_RenamedItemId) ? m_RenamedItemId : 0;
    m_RenamedItemId = 0;
    m_RenamedPath.clear();
    return id;
}

// --- push delays ---

bool CUpdatedItems::IsPushDelayCandicate(const std::string& name) const {
    for (const std::string& extension : m_Host.PushDelayExtensions()) {
        const size_t n = extension.size();
        // Extensions are given without the dot, and the size test leaves room for it: with "doc",
        // "a.doc" and ".doc" match, "doc" and "adoc" do not.
        if (n < name.size() && name[name.size() - n - 1] == '.' && name.compare(name.size() - n, n, extension) == 0)
            return true;
    }
    return false;
}

// A modification later than the stored one joins the running mean of the intervals; a long quiet
// spell starts it again.
void CUpdatedItems::TakeInterval(SPushInfo& info, int64_t mtime) {
    if (info.m_Mtime >= mtime) return;
    // A new entry has mtime 0, so its first interval is normally huge and the delay starts at 60.
    // A change 40 s later gives (60 + 40) / 2 = 50; one 80 s after that makes 130, over the limit,
    // and the delay is 60 again. The delay thus never exceeds 60.
    const int64_t sum = info.m_Delay + (mtime - info.m_Mtime);
    info.m_Delay = sum <= kPushDelayLimit ? sum / 2 : kPushDelay;
    info.m_Mtime = mtime;
}

std::string CUpdatedItems::PushText(long long itemId, const SPushInfo& info) {
    std::ostringstream text;
    text << "Push expiration updated: id=" << itemId << " push-expires=" << info.m_Expires
         << " update-expires=" << info.UpdateExpires() << " mtime=" << info.m_Mtime << " delay=" << info.m_Delay
         << " count=" << info.m_Count;
    return text.str();
}

void CUpdatedItems::AddPushDelayItem(long long itemId, const std::string& name, int64_t mtime) {
    if (!IsPushDelayCandicate(name)) return;
    // A change already 300 s old is no sign of a file being worked on; no entry is made and an
    // existing one is left alone.
    if (platform::UnixNow() >= mtime + kPushLifetime) return;
    SPushInfo& info = m_PushItems[itemId];
    ++info.m_Count;
    info.m_Expires = mtime + kPushLifetime;
    TakeInterval(info, mtime);
    VLOG(4, PushText(itemId, info));
}

int64_t CUpdatedItems::PushDelayForItem(long long itemId, int64_t mtime) {
    auto found = m_PushItems.find(itemId);
    if (found == m_PushItems.end()) return 0;
    const int64_t now = platform::UnixNow();
    SPushInfo& info = found->second;
    // Tested with the stored times, before the new mtime is taken in: a file that had been quiet
    // long enough loses its count even if it has just changed again.
    if (info.UpdateExpires() <= now) {
        m_PushItems.erase(found);
        VLOG(4, "Push delay expired: id=" << itemId);
        return 0;
    }
    // Comes before the count test so that the intervals are learned during the free pushes too.
    TakeInterval(info, mtime);
    // The count is of pushes already recorded: with 4 the next upload still goes at once, with 5
    // it may have to wait.
    if (info.m_Count <= kFreePushes) return 0;
    // The second bound keeps steady changes from postponing the upload forever. With the last push
    // at mtime 1000, a change at 1250 and a mean of 50, the quiet time is 1328 but the wait ends
    // at 1300.
    const int64_t until = std::min(info.UpdateExpires(), info.m_Expires);
    if (until - now > kPushLifetime) {
        // Only a modification time ahead of the clock puts the quiet time this far off: waiting
        // for it would keep the file from the service until that date.
        VLOG(3, "Push delay ignored, modification time ahead of the clock: id=" << itemId << " mtime=" << info.m_Mtime
                                                                               << " now " << now);
        // Dropping the entry also drops the future mtime; TakeInterval would ignore every real
        // modification before it.
        m_PushItems.erase(found);
        return 0;
    }
    // The 300 s bound may already lie in the past while the quiet time does not; the wait is then
    // 0.
    const int64_t wait = std::max<int64_t>(0, until - now);
    VLOG(4, PushText(itemId, info) << " --> now " << now << " postpone " << wait);
    return wait;
}

// --- inspection ---

const CUpdatedItems::SFileInfo* CUpdatedItems::FindItem(long long itemId) const {
    auto found = m_Updates.find(itemId);
    // Points into the map: valid until the entry is erased by the sweep, a look-up or the engine's
    // stop, so it is not to be kept.
    return found == m_Updates.end() ? nullptr : &found->second;
}

const CUpdatedItems::SPushInfo* CUpdatedItems::FindPushItem(long long itemId) const {
    auto found = m_PushItems.find(itemId);
    return found == m_PushItems.end() ? nullptr : &found->second;
}

// Covers the own changes and the timer; the push entries and the remembered rename are not part of
// the dump.
void CUpdatedItems::InternalDump(CInternalDump& dump) const {
    dump.Dump("m_Updates", m_Updates);
    dump.StartVariable("m_Timer");
    dump.IncreaseIndent();
    dump.Dump("IsValid", m_Timer.IsRegistered());
    dump.DecreaseIndent();
    dump.EndVariable("m_Timer");
}

}  // namespace velko::sync
