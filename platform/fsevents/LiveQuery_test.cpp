/*
 * Runs the live query against real temporary folders and the kernel's inotify, while the loop's
 * time comes from a virtual clock. A test fills m_Root, calls Gather to complete the first result
 * set, changes files, then calls Settle so that the events arrive and the latency passes. The
 * recorder collects what the observer was told, and Results reads the query's own list for
 * comparison.
 */
#include "platform/fsevents/LiveQuery.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::platform {
namespace {

using velko::testing::CTempFolder;
using velko::testing::WaitUntil;

// Adds up over all calls, so a test does not depend on how the changes were split into updates.
struct SQueryRecorder : IQueryObserver {
    int progress = 0;
    int finished = 0;
    std::vector<std::string> removed, added, changed;
    std::set<uint64_t> removedIds;
    void OnQueryProgress() override { ++progress; }
    void OnQueryFinished() override { ++finished; }
    void OnQueryUpdate(const std::vector<SQueryItem>& r, const std::vector<SQueryItem>& a,
                       const std::vector<SQueryItem>& c) override {
        for (auto& i : r) {
            removed.push_back(i.path);
            removedIds.insert(i.id);
        }
        for (auto& i : a) added.push_back(i.path);
        for (auto& i : c) changed.push_back(i.path);
    }
};

// Members are destroyed in reverse order: the query goes first, while its observer, folders, loop
// and clock still exist.
class LiveQuery : public ::testing::Test {
protected:
    void TearDown() override {
        m_Query.Stop();
        // The mode is global to the process and would stall the tests that follow.
        CLiveQuery::SetGatherModeForTests(CLiveQuery::EGatherMode::kNormal);
    }
    void Gather() {
        ASSERT_EQ(m_Query.Execute(m_Loop, m_Root.Path(), 3.0, {}, &m_Observer), 0);
        // A step arms its successor for a later pass, so one turn runs one step; 100 turns bound a
        // query that never completes.
        for (int i = 0; i < 100 && !m_Query.IsGatheringComplete(); ++i) m_Loop.RunInMode(0, false);
        ASSERT_TRUE(m_Query.IsGatheringComplete());
    }
    std::set<std::string> Results() {
        std::set<std::string> out;
        SQueryItem item;
        for (size_t i = 0; m_Query.ResultAt(i, item); ++i) {
            EXPECT_NE(item.id, 0u);
            // Cuts off the root but keeps the slash, giving paths such as /f7/file.
            out.insert(item.path.substr(m_Root.Path().size()));
        }
        return out;
    }
    // Real kernel events, then the latency on the virtual clock.
    void Settle() {
        for (int i = 0; i < 5; ++i) {
            // The condition is never true, so this is a plain pause in real time for the kernel to
            // queue its events.
            WaitUntil([] { return false; }, 0.02);
            m_Loop.RunInMode(0, false);
        }
        // Just past the 3.0 seconds of latency that Gather asked for.
        m_Clock.Advance(3.1);
        m_Loop.RunInMode(0, false);
    }

    CVirtualClock m_Clock;
    CEventLoop m_Loop{&m_Clock};
    CTempFolder m_Root;
    CTempFolder m_Trash;
    SQueryRecorder m_Observer;
    CLiveQuery m_Query;
};

TEST_F(LiveQuery, GathersFilesAndFoldersWithProgressThenFinishes) {
    for (int i = 0; i < 40; ++i) m_Root.Write("f" + std::to_string(i) + "/file", "x");
    m_Root.Link("link", "f0");
    mkfifo((m_Root / "pipe").c_str(), 0600);
    Gather();
    // The root and 40 folders make 41 to read; at 16 per step that is 16, 16 and 9, hence three
    // notices.
    EXPECT_GE(m_Observer.progress, 3) << "gathering goes on over several turns";
    EXPECT_EQ(m_Observer.finished, 1);
    auto results = Results();
    // 40 folders plus 40 files; the link and the pipe do not count.
    EXPECT_EQ(results.size(), 80u);
    EXPECT_TRUE(results.count("/f7/file"));
    EXPECT_FALSE(results.count("/link"));
    EXPECT_FALSE(results.count("/pipe"));
}

TEST_F(LiveQuery, ReportsAddedChangedAndRemovedItems) {
    m_Root.Write("a/keep", "1");
    m_Root.Write("a/edit", "1");
    m_Root.Write("a/replace", "1");
    m_Root.Write("a/trash", "1");
    m_Root.Write("gone/inner/deep", "1");
    Gather();
    struct stat before;
    // Taken before the move, to check below that the removed item is reported with the id it had.
    ASSERT_EQ(stat((m_Root / "a/trash").c_str(), &before), 0);
    m_Root.Write("a/new", "2");
    m_Root.Write("a/edit", "22");
    m_Root.Write("a/replace.tmp", "3");
    // The name stays but the inode is another, so a/replace is expected both as removed and as
    // added.
    ASSERT_EQ(rename((m_Root / "a/replace.tmp").c_str(), (m_Root / "a/replace").c_str()), 0);
    ASSERT_EQ(rename((m_Root / "a/trash").c_str(), (m_Trash / "trash").c_str()), 0);
    ASSERT_EQ(unlink((m_Root / "gone/inner/deep").c_str()), 0);
    ASSERT_EQ(rmdir((m_Root / "gone/inner").c_str()), 0);
    ASSERT_EQ(rmdir((m_Root / "gone").c_str()), 0);
    Settle();
    std::set<std::string> removed(m_Observer.removed.begin(), m_Observer.removed.end());
    std::set<std::string> added(m_Observer.added.begin(), m_Observer.added.end());
    std::set<std::string> changed(m_Observer.changed.begin(), m_Observer.changed.end());
    EXPECT_EQ(removed, (std::set<std::string>{m_Root / "a/replace", m_Root / "a/trash", m_Root / "gone",
                                              m_Root / "gone/inner", m_Root / "gone/inner/deep"}));
    EXPECT_TRUE(m_Observer.removedIds.count(ItemKey(before.st_dev, before.st_ino)));
    EXPECT_EQ(added, (std::set<std::string>{m_Root / "a/new", m_Root / "a/replace"}));
    // Checked by membership, since folder a may be listed as well: its own times moved with its
    // entries.
    EXPECT_TRUE(changed.count(m_Root / "a/edit"));
    EXPECT_FALSE(changed.count(m_Root / "a/keep"));
    EXPECT_EQ(Results().count("/gone/inner/deep"), 0u);
}

TEST_F(LiveQuery, StalledGatheringNeverFinishes) {
    CLiveQuery::SetGatherModeForTests(CLiveQuery::EGatherMode::kNoProgress);
    m_Root.Write("a", "1");
    ASSERT_EQ(m_Query.Execute(m_Loop, m_Root.Path(), 3.0, {}, &m_Observer), 0);
    for (int i = 0; i < 10; ++i) m_Loop.RunInMode(0, false);
    EXPECT_EQ(m_Observer.progress, 0);
    EXPECT_FALSE(m_Query.IsGatheringComplete());
}

TEST(ItemKey, IsNonZeroAndKeepsInodesOfADeviceApart) {
    std::set<uint64_t> keys;
    for (ino_t ino = 0; ino < 1000; ++ino) keys.insert(ItemKey(0x803, ino));
    // A set folds equal keys together, so 1000 entries mean that no two of these inodes collided.
    EXPECT_EQ(keys.size(), 1000u);
    EXPECT_FALSE(keys.count(0));
    EXPECT_NE(ItemKey(1, 5), ItemKey(2, 5));
}

}  // namespace
}  // namespace velko::platform
