// The memory of the agent's own changes against real files in a temporary folder, on the virtual
// clock: scanned entries paired with remembered changes, delete reports after own renames and
// their hand-over, entries missing from a scan, the push delays of a file that keeps changing,
// and the sweep on the engine loop.
#include "Agent/sync/changes/UpdatedItems.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>

#include "Agent/sync/changes/testing/ChangesTestSupport.h"
#include "common/os/FileSystem.h"

namespace velko::sync {
namespace {

using testing::CChangesHost;

// What the agent remembers of item a.txt before the question.
enum ERecord {
    NOTHING,
    CONTENT,        // it wrote a.txt: the file's mtime and size as on disk
    STALE_CONTENT,  // it wrote a.txt, which has changed since (mtime 3, size 33 remembered)
    RENAMED_TO_B,   // it renamed a.txt to b.txt
};

// A folder "f" holding a.txt (2 bytes) and b.txt (4 bytes), the item a.txt, and the memory.
struct SWorld {
    SWorld() {
        m_Folder = m_Host.m_Tables.m_Dir.MakeFolder("f");
        m_Host.m_Tables.m_Dir.Write("f/a.txt", "aa");
        m_Host.m_Tables.m_Dir.Write("f/b.txt", "bbbb");
        m_Item = m_Host.m_Tables.Add(0, ITEM_TYPE_FILE, "a.txt");
        m_A.Load(Path("a.txt"));
    }
    std::string Path(const std::string& name) const { return m_Folder + "/" + name; }
    void Record(ERecord record) {
        if (record == CONTENT) m_Memory.AddItem(Id(), m_A.m_ModificationTime, m_A.m_Size);
        if (record == STALE_CONTENT) m_Memory.AddItem(Id(), 3, 33);
        if (record == RENAMED_TO_B) m_Memory.AddItem(Id(), "b.txt");
    }
    void Remove(const std::string& name) { ASSERT_EQ(unlink(Path(name).c_str()), 0) << name; }
    long long Id() const { return m_Item->id(); }
    int64_t MonotonicNow() { return static_cast<int64_t>(std::floor(m_Host.Clock().Now())); }

    CChangesHost m_Host;
    CUpdatedItems m_Memory{m_Host};
    std::string m_Folder;
    CSyncItemPtr m_Item;
    CDirectoryEntry m_A;  // a.txt as on disk
};

// A scanned entry whose values no file has: a reload shows in every field.
std::unique_ptr<CDirectoryEntry> Scanned(const std::string& name, int64_t mtime = 1, int64_t size = 99) {
    auto entry = std::make_unique<CDirectoryEntry>();
    entry->m_Name = name;
    entry->m_ModificationTime = mtime;
    entry->m_Size = size;
    return entry;
}

TEST(UpdatedItems, AdjustItemTakesOwnChangesIntoTheScannedEntry) {
    struct SCase {
        const char* what;
        ERecord record;
        double age;
        const char* scannedName;
        bool scannedAsLeft;       // the scanned entry shows a.txt as the agent left it
        const char* removed;      // file removed before the scan, or null
        bool result;
        const char* entryName;
        int64_t reloadedSize;     // 0: the entry is not reloaded from disk
        bool remembered;
        const char* rememberedName;
    };
    const SCase cases[] = {
        {"nothing remembered", NOTHING, 0, "a.txt", false, nullptr, true, "a.txt", 0, false, ""},
        {"placed file scanned as left within 30 s", CONTENT, 29, "a.txt", true, nullptr, true, "a.txt", 0, true, ""},
        {"a 31 s old entry is absent and removed", CONTENT, 31, "a.txt", false, nullptr, true, "a.txt", 0, false, ""},
        {"own rename: the scan still shows the old name", RENAMED_TO_B, 10, "a.txt", false, nullptr, true, "b.txt",
         4, true, "b.txt"},
        {"own rename: the scan shows the new name", RENAMED_TO_B, 10, "b.txt", false, nullptr, true, "b.txt", 4, true,
         ""},
        {"changed since the agent wrote it", STALE_CONTENT, 10, "a.txt", false, nullptr, true, "a.txt", 2, true, ""},
        {"an entry without a name takes the item's", STALE_CONTENT, 10, "", false, nullptr, true, "a.txt", 2, true,
         ""},
        {"the file cannot be read", STALE_CONTENT, 10, "a.txt", false, "a.txt", false, "a.txt", 0, true, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        SWorld w;
        w.Record(c.record);
        if (c.removed) w.Remove(c.removed);
        w.m_Host.Advance(c.age);
        auto entry = c.scannedAsLeft ? Scanned(c.scannedName, w.m_A.m_ModificationTime, w.m_A.m_Size)
                                     : Scanned(c.scannedName);
        const int64_t sizeBefore = entry->m_Size;

        EXPECT_EQ(w.m_Memory.AdjustItem(w.m_Folder, *w.m_Item, *entry), c.result);
        EXPECT_EQ(entry->m_Name, c.entryName);
        if (c.reloadedSize) {
            EXPECT_EQ(entry->m_Size, c.reloadedSize);
            EXPECT_NE(entry->m_Inode, 0u);
        } else {
            EXPECT_EQ(entry->m_Size, sizeBefore);
            EXPECT_EQ(entry->m_Inode, 0u);
        }
        const CUpdatedItems::SFileInfo* info = w.m_Memory.FindItem(w.Id());
        ASSERT_EQ(info != nullptr, c.remembered);
        if (!info) continue;
        EXPECT_EQ(info->m_Name, c.rememberedName);
        if (c.reloadedSize) {
            // The file as found now is the agent's, for another 30 s.
            EXPECT_EQ(info->m_Size, c.reloadedSize);
            EXPECT_EQ(info->m_Mtime, entry->m_ModificationTime);
            EXPECT_EQ(info->m_Expires, w.MonotonicNow() + CUpdatedItems::kLifetime);
        }
    }
}

TEST(UpdatedItems, ADeleteReportAfterAnOwnRenameFindsTheNewNameAndHandsTheItemOverOnce) {
    struct SCase {
        const char* what;
        ERecord record;
        std::vector<const char*> removed;
        bool result;
        const char* entryName;  // the entry starts without one
        int64_t loadedSize;     // 0: nothing loaded
        bool handedOver;        // b.txt's path is given back as the item's new path
    };
    const SCase cases[] = {
        {"the path exists again", STALE_CONTENT, {}, true, "a.txt", 2, false},
        {"the path exists again, nothing remembered", NOTHING, {}, true, "", 2, false},
        {"the old path of an own rename", RENAMED_TO_B, {"a.txt"}, true, "b.txt", 4, true},
        {"a real delete", CONTENT, {"a.txt"}, false, "", 0, false},
        {"the renamed file is gone too", RENAMED_TO_B, {"a.txt", "b.txt"}, false, "", 0, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        SWorld w;
        w.Record(c.record);
        for (const char* name : c.removed) w.Remove(name);
        auto entry = Scanned("");

        EXPECT_EQ(w.m_Memory.AdjustDeletedItem(w.Path("a.txt"), w.Id(), *entry), c.result);
        EXPECT_EQ(entry->m_Name, c.entryName);
        if (c.loadedSize) {
            EXPECT_EQ(entry->m_Size, c.loadedSize);
        }
        if (c.record != NOTHING && c.result) {
            const CUpdatedItems::SFileInfo* info = w.m_Memory.FindItem(w.Id());
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->m_Size, c.loadedSize);
            EXPECT_EQ(info->m_Mtime, entry->m_ModificationTime);
        }
        // Another path changes nothing; the new path gives the item once.
        EXPECT_EQ(w.m_Memory.GetItemIdForRenamedPath(w.Path("a.txt")), 0);
        EXPECT_EQ(w.m_Memory.GetItemIdForRenamedPath(w.Path("b.txt")), c.handedOver ? w.Id() : 0);
        EXPECT_EQ(w.m_Memory.GetItemIdForRenamedPath(w.Path("b.txt")), 0);
    }
}

TEST(UpdatedItems, AnItemMissingFromItsFolderScanIsLoadedFromItsNameWhileRemembered) {
    struct SCase {
        const char* what;
        ERecord record;
        double age;
        const char* removed;
        bool result;
        bool remembered;
    };
    const SCase cases[] = {
        {"nothing remembered", NOTHING, 0, nullptr, false, false},
        {"a 31 s old entry", STALE_CONTENT, 31, nullptr, false, false},
        {"the file is there", STALE_CONTENT, 10, nullptr, true, true},
        {"the file is gone", STALE_CONTENT, 10, "a.txt", false, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        SWorld w;
        w.Record(c.record);
        if (c.removed) w.Remove(c.removed);
        w.m_Host.Advance(c.age);
        auto entry = Scanned("");

        EXPECT_EQ(w.m_Memory.AdjustDeletedItem(w.m_Folder, *w.m_Item, *entry), c.result);
        const CUpdatedItems::SFileInfo* info = w.m_Memory.FindItem(w.Id());
        ASSERT_EQ(info != nullptr, c.remembered);
        if (!c.result) continue;
        EXPECT_EQ(entry->m_Name, "a.txt");
        EXPECT_EQ(entry->m_Size, 2);
        EXPECT_EQ(entry->m_Inode, w.m_A.m_Inode);
        EXPECT_EQ(info->m_Size, 2);
        EXPECT_EQ(info->m_Expires, w.MonotonicNow() + CUpdatedItems::kLifetime);
    }
}

TEST(UpdatedItems, PushDelayCandidatesMatchTheExtensionExactlyAfterADot) {
    struct SCase {
        std::vector<std::string> extensions;
        const char* name;
        bool candidate;
    };
    const SCase cases[] = {
        {{"xlsx"}, "book.xlsx", true},    {{"xlsx"}, "xlsx", false},        {{"xlsx"}, "bookxlsx", false},
        {{"xlsx"}, "BOOK.XLSX", false},   {{"xlsx"}, "book.XLSX", false},   {{"xlsx"}, ".xlsx", true},
        {{"xlsx"}, "book.xlsx.tmp", false}, {{"doc", "xlsx"}, "b.xlsx", true}, {{}, "book.xlsx", false},
    };
    for (const SCase& c : cases) {
        SWorld w;
        w.m_Host.m_Extensions = c.extensions;
        EXPECT_EQ(w.m_Memory.IsPushDelayCandicate(c.name), c.candidate) << c.name;
    }
}

TEST(UpdatedItems, AFileThatKeepsChangingHasItsFifthPushPostponedUntilItIsQuiet) {
    SWorld w;
    w.m_Host.m_Extensions = {"xlsx"};
    const int64_t t0 = w.m_Host.WallNow();
    enum EStep { PUSH, ASK };
    struct SStep {
        int64_t at;     // wall seconds after t0; the file's mtime is the same moment
        EStep step;
        int64_t delay;  // PushDelayForItem's answer (ASK)
        int64_t meanDelay;
        int32_t count;  // -1: the entry is gone
    };
    const SStep steps[] = {
        {0, PUSH, 0, 60, 1},     // a first push starts at 60
        {0, ASK, 0, 60, 1},
        {10, PUSH, 0, 35, 2},    // (60 + 10) / 2
        {210, PUSH, 0, 60, 3},   // 35 + 200 is over 121: 60 again
        {215, PUSH, 0, 32, 4},   // (60 + 5) / 2
        {215, ASK, 0, 32, 4},    // four pushes go out at once
        {220, PUSH, 0, 18, 5},   // (32 + 5) / 2
        {220, ASK, 30, 18, 5},   // update-expires 220 + 27 + 3: 30 s to wait
        {230, ASK, 24, 14, 5},   // changed again: (18 + 10) / 2, quiet at 230 + 21 + 3
        {254, ASK, 0, 0, -1},    // quiet: forgotten, upload now
        {254, PUSH, 0, 60, 1},   // and counted from the start again
    };
    for (const SStep& s : steps) {
        SCOPED_TRACE(s.at);
        w.m_Host.Advance(static_cast<double>(t0 + s.at - w.m_Host.WallNow()));
        if (s.step == PUSH) {
            w.m_Memory.AddPushDelayItem(w.Id(), "book.xlsx", t0 + s.at);
        } else {
            EXPECT_EQ(w.m_Memory.PushDelayForItem(w.Id(), t0 + s.at), s.delay);
        }
        const CUpdatedItems::SPushInfo* info = w.m_Memory.FindPushItem(w.Id());
        ASSERT_EQ(info != nullptr, s.count >= 0);
        if (!info) continue;
        EXPECT_EQ(info->m_Delay, s.meanDelay);
        EXPECT_EQ(info->m_Count, s.count);
        EXPECT_EQ(info->m_Mtime, t0 + s.at);
        if (s.step == PUSH) {
            EXPECT_EQ(info->m_Expires, t0 + s.at + CUpdatedItems::kPushLifetime);
        }
    }
}

// A modification time ahead of the clock (another machine's clock, a date set by hand) would
// put the quiet time at that date: the file would not be uploaded until then.
TEST(UpdatedItems, AFileDatedAheadOfTheClockIsNotHeldBackUntilItsDate) {
    for (const int64_t ahead : {int64_t(301), int64_t(86400), int64_t(400LL * 86400)}) {
        SCOPED_TRACE(ahead);
        SWorld w;
        w.m_Host.m_Extensions = {"xlsx"};
        const int64_t mtime = w.m_Host.WallNow() + ahead;
        for (int push = 0; push < 5; ++push) w.m_Memory.AddPushDelayItem(w.Id(), "book.xlsx", mtime + push);
        EXPECT_EQ(w.m_Memory.PushDelayForItem(w.Id(), mtime + 4), 0);
        EXPECT_EQ(w.m_Memory.FindPushItem(w.Id()), nullptr);
    }
}

TEST(UpdatedItems, PushesOfOldContentOrOtherTypesAreNotRecorded) {
    SWorld w;
    w.m_Host.m_Extensions = {"xlsx"};
    const int64_t now = w.m_Host.WallNow();
    w.m_Memory.AddPushDelayItem(1, "old.xlsx", now - 300);
    w.m_Memory.AddPushDelayItem(2, "recent.xlsx", now - 299);
    w.m_Memory.AddPushDelayItem(3, "book.docx", now);
    EXPECT_EQ(w.m_Memory.FindPushItem(1), nullptr);
    EXPECT_NE(w.m_Memory.FindPushItem(2), nullptr);
    EXPECT_EQ(w.m_Memory.FindPushItem(3), nullptr);
    EXPECT_EQ(w.m_Memory.PushDelayForItem(3, now), 0);
}

TEST(UpdatedItems, TheSweepOnTheEngineLoopForgetsExpiredEntriesAndAStoppedEngineItsOwnChanges) {
    SWorld w;
    w.m_Host.m_Extensions = {"xlsx"};
    EXPECT_FALSE(w.m_Memory.IsTimerArmed());
    w.m_Memory.OnNotifyEngineStarted();
    ASSERT_TRUE(w.m_Memory.IsTimerArmed());

    // An own rename handed over through a delete report; a push; a change near the sweep.
    w.Record(RENAMED_TO_B);
    w.Remove("a.txt");
    auto entry = Scanned("");
    ASSERT_TRUE(w.m_Memory.AdjustDeletedItem(w.Path("a.txt"), w.Id(), *entry));
    w.m_Memory.AddPushDelayItem(7, "book.xlsx", w.m_Host.WallNow());
    w.m_Host.Advance(140);
    w.m_Memory.AddItem(8, 5, 5);
    // No look-up between: only the sweep at 150 s can forget.
    w.m_Host.Advance(9.5);
    EXPECT_NE(w.m_Memory.FindItem(w.Id()), nullptr);
    w.m_Host.Advance(1);
    EXPECT_EQ(w.m_Memory.FindItem(w.Id()), nullptr);
    EXPECT_EQ(w.m_Memory.FindPushItem(7), nullptr);
    EXPECT_NE(w.m_Memory.FindItem(8), nullptr);
    // The rename's item is gone, so its new path hands nothing over.
    w.m_Memory.AddItem(w.Id(), 5, 5);
    EXPECT_EQ(w.m_Memory.GetItemIdForRenamedPath(w.Path("b.txt")), 0);

    // A stop forgets the own changes and stops the sweep; pushes and a handed rename stay.
    w.Record(RENAMED_TO_B);
    ASSERT_TRUE(w.m_Memory.AdjustDeletedItem(w.Path("a.txt"), w.Id(), *entry));
    w.m_Memory.AddPushDelayItem(9, "book.xlsx", w.m_Host.WallNow());
    w.m_Memory.OnNotifyEngineStopped();
    EXPECT_FALSE(w.m_Memory.IsTimerArmed());
    EXPECT_EQ(w.m_Memory.FindItem(8), nullptr);
    EXPECT_EQ(w.m_Memory.FindItem(w.Id()), nullptr);
    EXPECT_NE(w.m_Memory.FindPushItem(9), nullptr);
    w.m_Host.Advance(300);
    EXPECT_NE(w.m_Memory.FindPushItem(9), nullptr);
    w.m_Memory.AddItem(w.Id(), 5, 5);
    EXPECT_EQ(w.m_Memory.GetItemIdForRenamedPath(w.Path("b.txt")), w.Id());

    // A restart sweeps again 150 s later.
    w.m_Memory.OnNotifyEngineStarted();
    w.m_Host.Advance(149);
    EXPECT_NE(w.m_Memory.FindPushItem(9), nullptr);
    w.m_Host.Advance(1.5);
    EXPECT_EQ(w.m_Memory.FindPushItem(9), nullptr);
}

}  // namespace
}  // namespace velko::sync
