#pragma once
// The engine's short memory of its own changes on disk, and the push delays of files that keep
// changing.
//
// When the agent places a download, creates a folder or renames an item, the watcher reports that
// change back a moment later as if the user had made it. The storage traits record each such
// change here (AddItem); the local change processing asks, for every scanned entry or reported
// delete of a changed folder, whether the change is the agent's own and adjusts the scanned entry
// so it is not taken for a user change (AdjustItem, AdjustDeletedItem, GetItemIdForRenamedPath).
// An entry is forgotten 30 s after the last own change recorded or confirmed: on look-up, and by
// a sweep every 150 s on the engine loop while the engine runs.
//
// Push delays: a file of a configured type (by extension, case-sensitive) that is uploaded again
// and again while it keeps changing has its next upload postponed until it has been quiet for a
// while (about one and a half times the mean interval between its changes, never past 300 s
// after its last recorded push).
//
// Time: the own-change memory runs on the monotonic clock (a wall-clock jump neither forgets nor
// keeps an own change); the push delays compare modification times, so they run on the wall
// clock, in whole seconds since 1970. Both come from the injectable clock.
//
// Engine thread only; nothing is locked. The host must outlive the memory.
#include <cstdint>
#include <map>
#include <string>

#include "common/runtime/RunLoop.h"

namespace velko {
class CDirectoryEntry;
class CInternalDump;
}  // namespace velko

namespace velko::sync {

class CSyncItem;
class IChangesHost;

class CUpdatedItems {
public:
    // How long an own change is remembered.
    static constexpr int64_t kLifetime = 30;
    // The sweep of forgotten entries.
    static constexpr double kSweepInterval = 150.0;
    // A push is remembered this long after the file's modification time.
    static constexpr int64_t kPushLifetime = 300;
    // The delay a first push starts with, and the one taken after a long quiet spell.
    static constexpr int64_t kPushDelay = 60;
    // Mean intervals above this (the sum of the last delay and the new interval) restart at 60.
    static constexpr int64_t kPushDelayLimit = 121;
    // Pushes of a file that go out without delay.
    static constexpr int32_t kFreePushes = 4;

    struct SFileInfo {
        int64_t m_Expires = 0;  // monotonic seconds
        int64_t m_Mtime = 0;    // as the agent left the file; 0 = not known
        int64_t m_Size = 0;
        std::string m_Name;     // the name the agent gave the item by a rename; empty = none
        void InternalDump(CInternalDump& dump) const;
    };
    struct SPushInfo {
        int64_t m_Expires = 0;  // 300 s after the modification time of the last recorded push
        int64_t m_Mtime = 0;    // the latest modification time seen
        int64_t m_Delay = 0;    // running mean of the intervals between modifications
        int32_t m_Count = 0;    // recorded pushes
        // When the file counts as quiet: mtime + delay × 3 / 2 + 3, in whole seconds.
        int64_t UpdateExpires() const { return m_Mtime + m_Delay * 3 / 2 + 3; }
        void InternalDump(CInternalDump& dump) const;
    };

    explicit CUpdatedItems(IChangesHost& host);
    ~CUpdatedItems();
    CUpdatedItems(const CUpdatedItems&) = delete;
    CUpdatedItems& operator=(const CUpdatedItems&) = delete;

    // --- the engine's notifications (engine thread) ---
    // (Re)arms the sweep on the engine loop.
    void OnNotifyEngineStarted();
    // Forgets the own changes and stops the sweep; the push delays and a remembered own rename
    // are kept.
    void OnNotifyEngineStopped();
    void OnTimer();
    void RemoveExpired();

    // --- own changes, recorded by the storage traits and the server update ---
    // The agent wrote the file (or created the folder): its modification time and size as left.
    void AddItem(long long itemId, int64_t mtime, int64_t size);
    // The agent renamed the item to name.
    void AddItem(long long itemId, const std::string& name);
    // An own rename is remembered for the item (whatever its age).
    bool IsItemRenamed(long long itemId) const;

    // --- questions of the local change processing ---
    // An item paired with its scanned entry in the folder: true when the entry may be compared
    // with the item as it is (no own change remembered, or the entry adjusted to the own change),
    // false when the own change's file can no longer be read.
    bool AdjustItem(const std::string& folderPath, const CSyncItem& item, CDirectoryEntry& entry);
    // A delete the watcher reported for path: true when the path exists again, or the item was
    // renamed by the agent and its new name exists (the entry then carries that name); false for
    // a real delete.
    bool AdjustDeletedItem(const std::string& path, long long itemId, CDirectoryEntry& entry);
    // An item whose entry is missing from its folder's scan: true when an own change is
    // remembered and the item's file exists after all (the entry is loaded from it).
    bool AdjustDeletedItem(const std::string& folderPath, const CSyncItem& item, CDirectoryEntry& entry);
    // A created path that is the new path of the last own rename seen through a delete: that
    // item's id, once; 0 otherwise.
    long long GetItemIdForRenamedPath(const std::string& path);

    // --- push delays, asked by the upload command ---
    bool IsPushDelayCandicate(const std::string& name) const;
    // After a push of the file's content.
    void AddPushDelayItem(long long itemId, const std::string& name, int64_t mtime);
    // Seconds to wait before uploading the file (0: upload now); never more than 300, so a file
    // dated ahead of the clock is not held back until its date.
    int64_t PushDelayForItem(long long itemId, int64_t mtime);

    // The remembered own change of an item, expired or not; null when none.
    const SFileInfo* FindItem(long long itemId) const;
    const SPushInfo* FindPushItem(long long itemId) const;
    bool IsTimerArmed() const { return m_Timer.IsRegistered(); }
    void InternalDump(CInternalDump& dump) const;

private:
    SFileInfo& Remember(long long itemId);
    static void TakeInterval(SPushInfo& info, int64_t mtime);
    // The log line of a push entry.
    static std::string PushText(long long itemId, const SPushInfo& info);

    IChangesHost& m_Host;
    std::map<long long, SFileInfo> m_Updates;
    std::map<long long, SPushInfo> m_PushItems;
    CTimer m_Timer;
    // The last own rename seen through a delete report: the new path and the item (0 = none).
    std::string m_RenamedPath;
    long long m_RenamedItemId = 0;
};

}  // namespace velko::sync
