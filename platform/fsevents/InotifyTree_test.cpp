/*
 * Drives CInotifyTree over real temporary folders and checks what its client is told, when, and
 * how often. The changes are made through the file system, while an injecting source can refuse
 * watches, swallow events or add an overflow, and a virtual clock decides when a window ends. A
 * typical test starts the tree, changes files, pumps the loop until enough folders are pending,
 * drains the remaining events, advances the clock by the 3 second latency and then takes the
 * recorded reports. Draining before advancing matters: an event read after the window closed would
 * open a second window and change the counts.
 */
#include "platform/fsevents/InotifyTree.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fsevents/testing/InjectingSource.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::platform {
namespace {

using testing::CInjectingSource;
using velko::testing::CTempFolder;
using velko::testing::WaitUntil;

// Keeps every client call until a test takes it. The Take functions empty only what they return,
// so reports from one step do not leak into the next, while unwatched is never emptied and covers
// a whole test.
struct SRecorder : IInotifyTreeClient {
    std::mutex lock;
    std::vector<std::pair<std::string, bool>> changed;
    std::vector<std::pair<std::string, int>> unwatched;
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    // Runs after each folder report has been stored; file reports and notices do not trigger it.
    std::function<void()> onChange;

    // Overriding the default keeps the names. The inherited version would turn them into a plain
    // folder report, and the tests could not tell the two apart.
    void OnTreeFilesChanged(const std::string& folder, const std::vector<std::string>& names) override {
        std::lock_guard<std::mutex> g(lock);
        files.emplace_back(folder, names);
    }
    // Every report, by folder: "listed", "listed recursive" or "files a,b" (names in report order).
    std::map<std::string, std::string> TakeAll() {
        std::lock_guard<std::mutex> g(lock);
        std::map<std::string, std::string> out;
        // Repeated reports of one folder are joined instead of overwritten, so a folder reported
        // twice in a window reads "listed; listed" and fails the comparison with "listed".
        for (auto& [p, r] : changed) out[p] += std::string(out[p].empty() ? "" : "; ") + (r ? "listed recursive" : "listed");
        // File reports are appended after all folder reports, whatever order they arrived in.
        for (auto& [p, names] : files) {
            std::string text = "files ";
            for (size_t i = 0; i < names.size(); ++i) text += (i ? "," : "") + names[i];
            out[p] += std::string(out[p].empty() ? "" : "; ") + text;
        }
        changed.clear();
        files.clear();
        return out;
    }

    void OnTreeFolderChanged(const std::string& path, bool recursive) override {
        {
            std::lock_guard<std::mutex> g(lock);
            changed.emplace_back(path, recursive);
        }
        // Called with the lock released: std::mutex is not recursive, so a callback that took the
        // recorded reports would otherwise deadlock.
        if (onChange) onChange();
    }
    std::vector<std::string> settled;
    void OnTreeFileSettled(const std::string& path) override {
        std::lock_guard<std::mutex> g(lock);
        settled.push_back(path);
    }
    std::vector<std::string> TakeSettled() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        out.swap(settled);
        return out;
    }
    void OnTreeFolderUnwatched(const std::string& path, int err) override {
        std::lock_guard<std::mutex> g(lock);
        unwatched.emplace_back(path, err);
    }
    // Reports per folder: how many, and whether any was recursive.
    std::map<std::string, std::pair<int, bool>> Take() {
        std::lock_guard<std::mutex> g(lock);
        std::map<std::string, std::pair<int, bool>> out;
        // Two reports of one folder, the second recursive, become {2, true}. File reports are not
        // looked at here; TakeAll covers both kinds.
        for (auto& [p, r] : changed) {
            out[p].first++;
            out[p].second |= r;
        }
        changed.clear();
        return out;
    }
};

// Owns one tree with its loop, clock and client. Table tests call TearDown and SetUp themselves to
// get a new tree for each case, while the loop, clock and recorder are kept.
class InotifyTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The control block is shared with the source, so a test can still steer the source after
        // the tree has taken ownership of it.
        m_Control = std::make_shared<CInjectingSource::SControl>();
        m_Tree = std::make_unique<CInotifyTree>(std::make_unique<CInjectingSource>(m_Control));
    }
    // Stop also runs here on trees that were never started, as in the first round of a table test,
    // and on one already stopped inside a delivery, so it has to accept both.
    void TearDown() override { m_Tree->Stop(); }

    int Start(CInotifyTree::Filter filter = {}) {
        return m_Tree->Start(m_Loop, m_Root.Path(), 3.0, std::move(filter), &m_Client);
    }
    // Reads the kernel's events until `folders` are waiting for their window.
    bool Pump(size_t folders) {
        // The count is a lower bound, as further folders may already be pending. The clock is not
        // advanced here, so the windows stay open.
        return velko::testing::Pump(m_Loop, [&] { return m_Tree->PendingCount() >= folders; });
    }
    void Advance(double seconds) {
        // The clock moves first, so that the single pass after it, which does not wait, finds the
        // timers due.
        m_Clock.Advance(seconds);
        m_Loop.RunInMode(0, false);
    }
    // Lets the kernel's queue settle: events of the same syscalls are queued before they return,
    // so one pass after a short real pause reads what the test's own actions caused.
    void Drain() {
        for (int i = 0; i < 3; ++i) {
            // The condition is never true, so each round waits its full 0.02 seconds of real time;
            // the virtual clock is not touched.
            WaitUntil([] { return false; }, 0.02);
            m_Loop.RunInMode(0, false);
        }
    }

    // Declaration order matters: the loop is given the clock's address, and the tree, declared
    // last, is destroyed first, while the client and loop it was started with still exist.
    CVirtualClock m_Clock;
    CEventLoop m_Loop{&m_Clock};
    CTempFolder m_Root;
    CTempFolder m_Outside;
    SRecorder m_Client;
    std::shared_ptr<CInjectingSource::SControl> m_Control;
    std::unique_ptr<CInotifyTree> m_Tree;
};

TEST_F(InotifyTree, BurstIsReportedOncePerFolderPerWindow) {
    m_Root.MakeFolder("a");
    m_Root.MakeFolder("b");
    ASSERT_EQ(Start(), 0);
    for (int i = 0; i < 30; ++i) m_Root.Write("a/f" + std::to_string(i), "x");
    m_Root.Write("b/g", "y");
    ASSERT_TRUE(Pump(2));
    Drain();
    // The clock has stood still since the first event, so 2.9 seconds leave the 3.0 second window
    // open and the next 0.1 closes it.
    Advance(2.9);
    EXPECT_TRUE(m_Client.Take().empty()) << "reported before the window closed";
    Advance(0.1);
    auto reports = m_Client.Take();
    // Comparing the whole map also proves that the root was not reported. The 30 files written in
    // "a" count as one report.
    EXPECT_EQ(reports, (std::map<std::string, std::pair<int, bool>>{{m_Root / "a", {1, false}},
                                                                    {m_Root / "b", {1, false}}}));
    // The next change opens a new window.
    m_Root.Write("a/late", "z");
    ASSERT_TRUE(Pump(1));
    Advance(3.0);
    EXPECT_EQ(m_Client.Take(), (std::map<std::string, std::pair<int, bool>>{{m_Root / "a", {1, false}}}));
}

// With file reports, each change names exactly the files it touched; whatever a name cannot say
// (a subfolder's change, a burst, lost events) is a listing of the folder.
TEST_F(InotifyTree, FileReportsNameTheChangedFilesOrAskForAListing) {
    struct SCase {
        const char* name;
        std::function<void(CTempFolder& root, CInjectingSource::SControl& control)> change;
        std::map<std::string, std::string> expected;  // relative folder -> report
    };
    // An ASSERT inside the lambda leaves only the lambda, not the test, and needs it to return
    // void.
    auto rename = [](CTempFolder& root, const char* from, const char* to) {
        ASSERT_EQ(::rename((root / from).c_str(), (root / to).c_str()), 0);
    };
    const std::vector<SCase> cases = {
        {"create", [](CTempFolder& r, auto&) { r.Write("a/new", "n"); }, {{"a", "files new"}}},
        {"write", [](CTempFolder& r, auto&) { r.Write("a/f1", "changed"); }, {{"a", "files f1"}}},
        {"attributes", [](CTempFolder& r, auto&) { ASSERT_EQ(chmod((r / "a/f1").c_str(), 0600), 0); },
         {{"a", "files f1"}}},
        {"delete", [](CTempFolder& r, auto&) { ASSERT_EQ(unlink((r / "a/f1").c_str()), 0); }, {{"a", "files f1"}}},
        {"rename in the folder", [&](CTempFolder& r, auto&) { rename(r, "a/f1", "a/g"); }, {{"a", "files f1,g"}}},
        {"move to another folder", [&](CTempFolder& r, auto&) { rename(r, "a/f1", "b/f1"); },
         {{"a", "files f1"}, {"b", "files f1"}}},
        {"file replaced by a folder",
         [](CTempFolder& r, auto&) {
             // The deletion alone would give "files f1". The new folder of the same name is a
             // subfolder event in the same window, which turns the report of "a" into a listing.
             ASSERT_EQ(unlink((r / "a/f1").c_str()), 0);
             r.MakeFolder("a/f1");
         },
         {{"a", "listed"}, {"a/f1", "listed recursive"}}},
        {"new subfolder", [](CTempFolder& r, auto&) { r.Write("a/sub/inner", "i"); },
         {{"a", "listed"}, {"a/sub", "listed recursive"}}},
        {"burst above the bound",
         [](CTempFolder& r, auto&) {
             // Five names against the bound of 4 set below: the fifth turns the report into a
             // listing, and no partial list of names is given.
             for (int i = 0; i < 5; ++i) r.Write("b/burst" + std::to_string(i), "x");
         },
         {{"b", "listed"}}},
        {"lost events",
         [](CTempFolder& r, CInjectingSource::SControl& control) {
             // Both changes would be file reports by themselves; the overflow that follows
             // replaces them with one recursive report of the root, written as the empty folder
             // name.
             r.Write("a/f1", "changed");
             r.Write("b/other", "o");
             control.InjectOverflow();
         },
         {{"", "listed recursive"}}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so the tree it made is stopped before it is
        // replaced.
        TearDown();
        SetUp();
        CTempFolder root;
        root.Write("a/f1", "1");
        root.Write("a/f2", "2");
        root.MakeFolder("b");
        // Has to come before Start. Apart from the burst, no case touches more than two names in a
        // folder, so the bound of 4 does not affect them.
        m_Tree->SetFileReports(4);
        ASSERT_EQ(m_Tree->Start(m_Loop, root.Path(), 3.0, {}, &m_Client), 0);
        c.change(root, *m_Control);
        ASSERT_TRUE(Pump(c.expected.size()));
        Drain();
        Advance(3.0);
        std::map<std::string, std::string> expected;
        // The expected paths are relative because each case gets its own root; the empty one
        // becomes the root's path, without a trailing slash.
        for (auto& [folder, report] : c.expected) expected[folder.empty() ? root.Path() : root / folder] = report;
        EXPECT_EQ(m_Client.TakeAll(), expected);
    }
}

TEST_F(InotifyTree, RefusedFoldersAreNeitherWatchedNorReported) {
    m_Root.MakeFolder(".hidden");
    // The filter below would accept the name "deep", so this folder stays unwatched only because
    // its refused parent is not descended.
    m_Root.MakeFolder("excluded/deep");
    ASSERT_EQ(Start([](const std::string& path, bool) {
                  // Judges only the last part of the path, for files and folders alike:
                  // "other/excluded" is refused for "excluded", while "other" passes.
                  auto slash = path.rfind('/');
                  std::string name = path.substr(slash + 1);
                  return name[0] != '.' && name != "excluded";
              }),
              0);
    EXPECT_FALSE(m_Tree->IsWatched(m_Root / ".hidden"));
    EXPECT_FALSE(m_Tree->IsWatched(m_Root / "excluded/deep"));
    m_Root.Write(".hidden/f", "x");
    m_Root.Write("excluded/deep/f", "x");
    m_Root.Write(".dotfile", "x");
    // Made after Start, so the filter must also hold for folders that turn up while the tree runs,
    // not only for the first scan.
    m_Root.MakeFolder("other/excluded");
    m_Root.Write("other/excluded/f", "x");
    ASSERT_TRUE(Pump(1));  // "other" itself
    Drain();
    Advance(3.0);
    auto reports = m_Client.Take();
    EXPECT_EQ(reports.count(m_Root / ".hidden"), 0u);
    EXPECT_EQ(reports.count(m_Root / "excluded/deep"), 0u);
    EXPECT_EQ(reports.count(m_Root / "other/excluded"), 0u);
    EXPECT_FALSE(m_Tree->IsWatched(m_Root / "other/excluded"));
    EXPECT_TRUE(reports.count(m_Root / "other"));
}

TEST_F(InotifyTree, SubtreeCreatedAndFilledAtOnceIsWatchedThenReportedRecursive) {
    ASSERT_EQ(Start(), 0);
    // The folders and files are all made before the loop runs, so no watch below the root exists
    // yet and the deeper levels have to be found by listing.
    m_Root.Write("new/x/y/z/file", "data");
    m_Root.Write("new/x/other", "data");
    ASSERT_TRUE(Pump(2));
    Drain();
    Advance(3.0);
    auto reports = m_Client.Take();
    ASSERT_TRUE(reports.count(m_Root / "new"));
    EXPECT_TRUE(reports[m_Root / "new"].second) << "a new folder is listed with its subtree";
    EXPECT_TRUE(m_Tree->IsWatched(m_Root / "new/x/y/z"));
    // Its deepest folder sends events from now on.
    m_Root.Write("new/x/y/z/second", "data");
    ASSERT_TRUE(Pump(1));
    Advance(3.0);
    EXPECT_EQ(m_Client.Take()[m_Root / "new/x/y/z"].first, 1);
}

TEST_F(InotifyTree, RenamedFolderIsFollowedAndMovedOutFolderDropped) {
    m_Root.MakeFolder("docs/sub");
    m_Root.MakeFolder("gone/sub");
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(rename((m_Root / "docs").c_str(), (m_Root / "papers").c_str()), 0);
    // An inotify watch follows the folder itself, not its path, so the watches on "gone" would go
    // on sending events from outside the tree if they were not removed.
    ASSERT_EQ(rename((m_Root / "gone").c_str(), (m_Outside / "gone").c_str()), 0);
    ASSERT_TRUE(Pump(2));
    Drain();
    Advance(3.0);
    auto reports = m_Client.Take();
    EXPECT_TRUE(reports[m_Root / "papers"].second);
    EXPECT_EQ(reports.count(m_Root.Path()), 1u);
    EXPECT_TRUE(m_Tree->IsWatched(m_Root / "papers/sub"));
    EXPECT_FALSE(m_Tree->IsWatched(m_Root / "docs/sub"));
    EXPECT_FALSE(m_Tree->IsWatched(m_Root / "gone/sub"));
    // Five folders were watched at the start; the rename keeps the two of "docs" under their new
    // paths, and the move out drops the two of "gone".
    EXPECT_EQ(m_Tree->WatchCount(), 3u);  // root, papers, papers/sub

    m_Root.Write("papers/sub/after", "x");
    m_Outside.Write("gone/sub/after", "x");
    ASSERT_TRUE(Pump(1));
    Drain();
    Advance(3.0);
    EXPECT_EQ(m_Client.Take(), (std::map<std::string, std::pair<int, bool>>{{m_Root / "papers/sub", {1, false}}}));
}

TEST_F(InotifyTree, OverflowWatchesWhatWasMissedAndReportsTheRootRecursive) {
    ASSERT_EQ(Start(), 0);
    {
        std::lock_guard<std::mutex> g(m_Control->lock);
        // The kernel's events are now dropped, so the new folders go unnoticed, as they would with
        // a full queue.
        m_Control->swallowKernelEvents = true;
    }
    m_Root.MakeFolder("missed/inner");
    Drain();
    EXPECT_FALSE(m_Tree->IsWatched(m_Root / "missed"));
    {
        std::lock_guard<std::mutex> g(m_Control->lock);
        m_Control->swallowKernelEvents = false;
    }
    m_Control->InjectOverflow();
    ASSERT_TRUE(Pump(1));
    EXPECT_TRUE(m_Tree->IsWatched(m_Root / "missed/inner"));
    Advance(3.0);
    // The missed folders get no reports of their own, as the recursive report of the root covers
    // them.
    EXPECT_EQ(m_Client.Take(), (std::map<std::string, std::pair<int, bool>>{{m_Root.Path(), {1, true}}}));
}

TEST_F(InotifyTree, WatchLimitLeavesTheSubtreeUnwatchedAndSaysWhich) {
    m_Root.MakeFolder("small");
    m_Root.MakeFolder("big/a/b");
    std::string big = m_Root / "big";
    // A prefix match refuses "big" and everything below it; 0 lets a watch through.
    m_Control->refuse = [big](const std::string& path) { return path.compare(0, big.size(), big) == 0 ? ENOSPC : 0; };
    ASSERT_EQ(Start(), 0);
    EXPECT_TRUE(m_Tree->IsWatched(m_Root / "small"));
    EXPECT_FALSE(m_Tree->IsWatched(big));
    // Trying "big/a" and "big/a/b" as well would make this 3.
    EXPECT_EQ(m_Control->refused.load(), 1) << "the subtree below a refused folder is not tried";
    // One pass lets a notice waiting on the loop reach the client before the recorder is read.
    m_Loop.RunInMode(0, false);
    std::lock_guard<std::mutex> g(m_Client.lock);
    EXPECT_EQ(m_Client.unwatched, (std::vector<std::pair<std::string, int>>{{big, ENOSPC}}));
}

// A folder the agent may not read cannot be watched; once its mode lets it in again, what
// happened inside meanwhile was never reported: the folder is watched then and listed whole.
TEST_F(InotifyTree, AFolderThatBecomesReadableIsWatchedAndListedWhole) {
    m_Root.MakeFolder("closed/inner");
    const std::string closed = m_Root / "closed";
    // The refusal is injected and does not depend on the real mode: 0500 still lets the owner read
    // the folder. The chmod calls below serve to cause the attribute events that make the tree try
    // again.
    auto refuseClosed = [closed](const std::string& path) {
        return path.compare(0, closed.size(), closed) == 0 ? EACCES : 0;
    };
    {
        std::lock_guard<std::mutex> g(m_Control->lock);
        m_Control->refuse = refuseClosed;
    }
    ASSERT_EQ(Start(), 0);
    ASSERT_FALSE(m_Tree->IsWatched(closed));
    m_Loop.RunInMode(0, false);

    // A change of its mode while it stays closed: reported as a change of the parent's listing,
    // with no second "cannot watch".
    ASSERT_EQ(::chmod(closed.c_str(), 0500), 0);
    ASSERT_TRUE(Pump(1));
    Drain();
    Advance(3.0);
    EXPECT_EQ(m_Client.TakeAll(), (std::map<std::string, std::string>{{m_Root.Path(), "listed"}}));
    EXPECT_FALSE(m_Tree->IsWatched(closed));

    // Readable: watched with what is below it, and listed recursively.
    {
        std::lock_guard<std::mutex> g(m_Control->lock);
        m_Control->refuse = nullptr;
    }
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    ASSERT_TRUE(Pump(2));
    Drain();
    Advance(3.0);
    EXPECT_EQ(m_Client.TakeAll(),
              (std::map<std::string, std::string>{{m_Root.Path(), "listed"}, {closed, "listed recursive"}}));
    EXPECT_TRUE(m_Tree->IsWatched(closed));
    EXPECT_TRUE(m_Tree->IsWatched(closed + "/inner"));
    std::lock_guard<std::mutex> g(m_Client.lock);
    // This list is never emptied, so the single entry covers the whole test: the failed retry
    // after the first chmod added no second notice.
    EXPECT_EQ(m_Client.unwatched, (std::vector<std::pair<std::string, int>>{{closed, EACCES}}));
}

TEST_F(InotifyTree, StartFailuresLeaveNothingWatched) {
    m_Control->openError = EMFILE;
    EXPECT_EQ(Start(), EMFILE);
    m_Control->openError = 0;
    EXPECT_EQ(m_Tree->Start(m_Loop, m_Root / "missing", 3.0, {}, &m_Client), ENOENT);
    EXPECT_EQ(m_Tree->WatchCount(), 0u);
    // The same tree object starts normally after both failures, so neither left it marked as
    // running.
    EXPECT_EQ(Start(), 0);
    EXPECT_EQ(Start(), EINVAL) << "already running";
}

// A file whose writer is done is named at once, so its content can be read while the window
// gathers; what only touched a file's attributes or removed it is not.
TEST_F(InotifyTree, SettledFilesAreNamedAtOnceWhenAskedFor) {
    struct SCase {
        const char* name;
        std::function<void(CTempFolder& root, CTempFolder& outside)> change;
        std::vector<std::string> expected;  // relative paths, in order
    };
    auto rename = [](const std::string& from, const std::string& to) {
        ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
    };
    const std::vector<SCase> cases = {
        {"written and closed", [](CTempFolder& r, CTempFolder&) { r.Write("a/new", "n"); }, {"a/new"}},
        {"written twice in one read", [](CTempFolder& r, CTempFolder&) {
             // Both writes finish before the loop runs, so their events are read together and the
             // file is named once, not twice.
             r.Write("a/f1", "one");
             r.Write("a/f1", "two");
         }, {"a/f1"}},
        {"renamed in the tree", [&](CTempFolder& r, CTempFolder&) { rename(r / "a/f1", r / "b/saved"); }, {"b/saved"}},
        {"moved in from outside", [&](CTempFolder& r, CTempFolder& o) { rename(o.Write("in", "i"), r / "a/in"); },
         {"a/in"}},
        {"folder moved in with its files",
         [&](CTempFolder& r, CTempFolder& o) {
             // These files were written outside the tree and caused no events in it; they can be
             // found only by listing the folder once it has moved in. The hidden one is found too,
             // but refused by the filter.
             o.Write("pack/one", "1");
             o.Write("pack/deep/two", "2");
             o.Write("pack/.hidden", "h");
             rename(o / "pack", r / "pack");
         },
         {"pack/one", "pack/deep/two"}},
        {"attributes only", [](CTempFolder& r, CTempFolder&) { ASSERT_EQ(chmod((r / "a/f1").c_str(), 0600), 0); }, {}},
        {"deleted", [](CTempFolder& r, CTempFolder&) { ASSERT_EQ(unlink((r / "a/f1").c_str()), 0); }, {}},
        {"refused name", [](CTempFolder& r, CTempFolder&) { r.Write("a/.swap", "s"); }, {}},
    };
    auto accept = [](const std::string& path, bool) { return path[path.rfind('/') + 1] != '.'; };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each change is run with and without the notices; without them the expected list stays
        // empty.
        for (bool asked : {true, false}) {
            TearDown();
            SetUp();
            CTempFolder root, outside;
            root.Write("a/f1", "1");
            root.MakeFolder("b");
            m_Tree->SetSettledFileNotices(asked);
            ASSERT_EQ(m_Tree->Start(m_Loop, root.Path(), 3.0, accept, &m_Client), 0);
            c.change(root, outside);
            // The clock is not advanced, so whatever is named here came while the window was still
            // open. The folder reports still pending are dropped when the next round stops the
            // tree.
            Drain();
            std::vector<std::string> expected;
            if (asked)
                for (const std::string& relative : c.expected) expected.push_back(root / relative);
            auto named = m_Client.TakeSettled();
            // The files of a folder moved in are listed in no particular order.
            if (std::string(c.name) == "folder moved in with its files") {
                std::sort(named.begin(), named.end());
                std::sort(expected.begin(), expected.end());
            }
            EXPECT_EQ(named, expected) << (asked ? "asked" : "not asked");
            EXPECT_EQ(m_Client.Take().size(), 0u) << "a folder report before its window";
        }
    }
}

TEST_F(InotifyTree, StopInsideADeliveryEndsTheReports) {
    m_Root.MakeFolder("a");
    m_Root.MakeFolder("b");
    ASSERT_EQ(Start(), 0);
    // The tree is stopped from inside its own client call, where Stop must not wait for that call
    // to end.
    m_Client.onChange = [this] { m_Tree->Stop(); };
    m_Root.Write("a/f", "x");
    m_Root.Write("b/f", "x");
    ASSERT_TRUE(Pump(2));
    // Both windows opened at the same clock time and end in this one pass. The first delivery
    // stops the tree, so the second folder is never reported; which of the two comes first is left
    // open.
    Advance(3.0);
    std::lock_guard<std::mutex> g(m_Client.lock);
    EXPECT_EQ(m_Client.changed.size(), 1u);
    EXPECT_EQ(m_Tree->WatchCount(), 0u);
}

}  // namespace
}  // namespace velko::platform
