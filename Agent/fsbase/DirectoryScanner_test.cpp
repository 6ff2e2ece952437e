/*
 * Drives the directory scanner against real temporary folders and checks what it queues, reads,
 * delivers, logs and sleeps. Most tests run the scanner on an event loop of the test's own thread
 * with a virtual clock: requests go in, Step fires the timer for one folder, Drain fires it until
 * nothing is due, and recording clients hold what came back. Pausing the scanner first freezes the
 * queue, so that its contents can be compared before anything is read. Sleeps are collected in a
 * vector instead of being waited for, and time moves only when a test advances the clock. The last
 * two tests give a scanner a thread of its own, so there the clients' records are read while
 * another thread may be adding to them.
 */
#include "Agent/fsbase/DirectoryScanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/base/Logger.h"
#include "common/data/InternalDump.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

using testing::CTempFolder;

// Records what the scanner hands over; hooks let a test act from inside the callbacks.
class CRecordingClient : public CDirectoryScannerClient {
public:
    // One result as plain values, copied out during the delivery because a listing in parts cannot
    // be read afterwards. An error of -1 is this client's own mark: the result came without an
    // errno, yet its listing could not be read whole.
    struct SDelivery {
        std::string path;
        int error;
        bool recursive;
        std::vector<std::string> names;
    };

    // The lock covers only the record. The hook and the predicate run after it is released, so
    // they may call the scanner, or this client's own getters, without locking the same mutex
    // twice.
    bool IsDirectoryScanExcluded(const std::string& path, const CDirectoryEntry& entry) override {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_ExclusionPaths.push_back(path);
        }
        if (onExclusionCheck) onExclusionCheck(path);
        // An unset predicate accepts the entry; it has to be tested first, since calling an empty
        // std::function throws.
        return exclude && exclude(path, entry);
    }
    size_t ListingPartSize() override { return partSize; }
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) override {
        // The errno is copied before the entries are read. If a listing in parts breaks off during
        // ForEachEntry, m_Error is set too late for this copy, and the test below turns the 0 into
        // -1.
        SDelivery d{result->m_Path, result->m_Error, result->m_Recursive, {}};
        if (!result->ForEachEntry([&](CDirectoryEntry* e) { d.names.push_back(e->m_Name); }) && d.error == 0)
            d.error = -1;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Deliveries.push_back(d);
            m_Threads.push_back(std::this_thread::get_id());
        }
        // Called last and outside the lock: the delivery is already recorded when the hook runs,
        // and the hook may cancel, advance the clock or query the scanner.
        if (onDelivery) onDelivery(*result);
    }

    // Returns a copy, so a caller can go through it while the scanner's thread appends further
    // deliveries.
    std::vector<SDelivery> Deliveries() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Deliveries;
    }
    // Takes no lock itself because Deliveries does; locking here as well would lock the
    // non-recursive mutex twice on one thread.
    std::vector<std::string> Paths() {
        std::vector<std::string> out;
        for (const auto& d : Deliveries()) out.push_back(d.path);
        return out;
    }
    std::vector<std::string> ExclusionPaths() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_ExclusionPaths;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Threads;
    }

    // The hooks and partSize are read without m_Lock. Set them before the scanner can call this
    // client from another thread.
    std::function<bool(const std::string&, const CDirectoryEntry&)> exclude;
    std::function<void(const std::string&)> onExclusionCheck;
    std::function<void(CDirectoryScannerResult&)> onDelivery;
    size_t partSize = 0;  // 0: listings whole

private:
    std::mutex m_Lock;
    std::vector<SDelivery> m_Deliveries;
    std::vector<std::string> m_ExclusionPaths;
    std::vector<std::thread::id> m_Threads;
};

// A scanner on a loop of the test's own thread with a virtual clock; pauses are recorded.
class DirectoryScannerTest : public ::testing::Test {
protected:
    // The sleep function goes in before Initialize, as the scanner asks. With the factor at 0 no
    // pauses are recorded unless a test sets a factor itself.
    void SetUp() override {
        runLoop = CRunLoop(&loop);
        scanner.SetSleepFunction([this](double s) { sleeps.push_back(s); });
        scanner.Initialize(runLoop);
        scanner.SetSleepFactor(0);
    }

    // One firing of the scanner's timer (one folder); false when nothing was due.
    bool Step() { return loop.RunInMode(0, true) == platform::CEventLoop::kRunHandledSource; }
    // The bound ends the loop if the scanner keeps finding work, so such a failure shows as a
    // failed check and not as a hang. It must stay above the largest walk here, 3001 folders in
    // the sibling test.
    void Drain() {
        for (int i = 0; i < 10000 && Step();) ++i;
    }
    std::string P(const std::string& relative) const { return tree.File(relative); }

    // The order of these members matters. The loop is built on the clock, and the scanner,
    // declared after both, is destroyed first, so its halting destructor still finds the loop it
    // was initialized on.
    platform::CVirtualClock clock;
    platform::CEventLoop loop{&clock};
    CRunLoop runLoop;
    CDirectoryScanner scanner;
    std::vector<double> sleeps;
    CTempFolder tree;
};

constexpr auto kThrottled = CDirectoryScanner::ScanPaceThrottled;
constexpr auto kCatchUp = CDirectoryScanner::ScanPaceCatchUp;

// One AddScanRequest call of a table case. The priority is passed on as written, so a case can
// give values outside 0 to 3 to see them clamped.
struct SRequest {
    int client;
    const char* path;  // below the tree; "" is the tree itself
    bool recursive;
    int priority;
    CDirectoryScanner::EScanPace pace = kThrottled;
};
// One entry expected in the queue. The type is the number of the scanner's request type: 0 for the
// folder alone, 1 for its subtree.
struct SQueued {
    int priority;
    int client;
    const char* path;
    int type;
    CDirectoryScanner::EScanPace pace = kThrottled;
};

// The expected entries stand in the order in which the scanner would take them: by priority first,
// then by position within that priority's queue.
struct SQueueCase {
    const char* name;
    std::vector<SRequest> requests;
    std::vector<SQueued> expected;
};

// The cases share the fixture's scanner, so each one has to leave the queue empty for the next.
// Only the folders a, a/x and b exist; a request for another name gets an error result and is not
// queued.
TEST_F(DirectoryScannerTest, CoveringAndSupersedingArePerClientAndByPriority) {
    tree.MakeFolder("a/x");
    tree.MakeFolder("b");
    // Example, the case where a recursive request supersedes: a waits at 2, a/x at 3 and b at 1,
    // then a is asked for recursively at 2. That removes a at its own priority and a/x at the less
    // urgent one. The request for b is not below a and stays, so b at 1 and the recursive a at 2
    // remain.
    const std::vector<SQueueCase> cases = {
        {"same folder twice, not recursive",
         {{1, "a", false, 3}, {1, "a", false, 3}},
         {{3, 1, "a", 0}}},
        {"a folder covered by a queued recursive parent",
         {{1, "", true, 3}, {1, "a", false, 3}, {1, "a/x", true, 3}},
         {{3, 1, "", 1}}},
        {"a recursive parent queued at a more urgent priority covers",
         {{1, "", true, 1}, {1, "a", false, 3}},
         {{1, 1, "", 1}}},
        {"a recursive parent at a less urgent priority does not cover",
         {{1, "", true, 3}, {1, "a", false, 1}},
         {{1, 1, "a", 0}, {3, 1, "", 1}}},
        {"a recursive request supersedes what lies below it at its own and less urgent priorities",
         {{1, "a", false, 2}, {1, "a/x", true, 3}, {1, "b", false, 1}, {1, "a", true, 2}},
         {{1, 1, "b", 0}, {2, 1, "a", 1}}},
        {"but not at more urgent ones",
         {{1, "a/x", false, 0}, {1, "a", true, 3}},
         {{0, 1, "a/x", 0}, {3, 1, "a", 1}}},
        {"a recursive request is not covered by a single-folder one of the same path",
         {{1, "a", false, 3}, {1, "a", true, 3}},
         {{3, 1, "a", 1}}},
        {"other clients never cover or supersede",
         {{1, "", true, 3}, {2, "a", false, 3}, {2, "a", true, 3}, {1, "a", false, 3}},
         {{3, 1, "", 1}, {3, 2, "a", 1}}},
        {"a sibling with the parent's name as prefix is not below it",
         {{1, "a", true, 3}, {1, "ab", false, 3}},
         {{3, 1, "a", 1}}},  // "ab" does not exist: its error result came at once
        {"priorities out of range are clamped",
         {{1, "a", false, 9}, {1, "b", false, -4}},
         {{0, 1, "b", 0}, {3, 1, "a", 0}}},
        {"an ordinary walk does not cover a catch-up below it",
         {{1, "", true, 2}, {1, "a", false, 2, kCatchUp}},
         {{2, 1, "", 1}, {2, 1, "a", 0, kCatchUp}}},
        {"a catch-up covers an ordinary request below it",
         {{1, "", true, 2, kCatchUp}, {1, "a", false, 2}, {1, "a/x", true, 3}},
         {{2, 1, "", 1, kCatchUp}}},
        {"an ordinary walk leaves a queued catch-up below it in place",
         {{1, "a", false, 2, kCatchUp}, {1, "a/x", true, 3}, {1, "", true, 2}},
         {{2, 1, "a", 0, kCatchUp}, {2, 1, "", 1}}},
        {"a catch-up supersedes ordinary requests below it",
         {{1, "a", false, 3}, {1, "a/x", true, 3}, {1, "b", false, 3}, {1, "a", true, 2, kCatchUp}},
         {{2, 1, "a", 1, kCatchUp}, {3, 1, "b", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New clients for each case, so deliveries of an earlier case cannot count. The table
        // numbers its clients 1 and 2; slot 0 only makes those numbers usable as indexes.
        CRecordingClient clients[3];
        // Without the pause the queue could not be compared as a whole, since requests would be
        // taken as soon as the loop ran.
        scanner.Pause();
        for (const auto& r : c.requests)
            scanner.AddScanRequest(&clients[r.client], *r.path ? P(r.path) : tree.Path(), r.recursive, r.priority,
                                   r.pace);
        auto queued = scanner.QueuedRequests();
        // Stops the test on a different length, because the loop below indexes the expected list
        // by the queue's positions.
        ASSERT_EQ(queued.size(), c.expected.size());
        for (size_t i = 0; i < queued.size(); ++i) {
            const auto& e = c.expected[i];
            EXPECT_EQ(queued[i].priority, e.priority) << i;
            EXPECT_EQ(queued[i].client, &clients[e.client]) << i;
            EXPECT_EQ(queued[i].path, *e.path ? P(e.path) : tree.Path()) << i;
            EXPECT_EQ(static_cast<int>(queued[i].type), e.type) << i;
            EXPECT_EQ(queued[i].pace, e.pace) << i;
        }
        // These clients end with the loop body and the scanner does not own them, so their
        // requests must be gone by then. Resuming and draining afterwards shows that nothing
        // cancelled is still read, and the empty queue also means that no cancel marker is left.
        for (auto& client : clients) scanner.CancelClient(&client);
        scanner.Resume();
        Drain();
        EXPECT_TRUE(scanner.QueuedRequests().empty());
        for (auto& client : clients) {
            // Error results are allowed, since the request for the missing ab is answered inside
            // AddScanRequest. A result without an error would mean that a cancelled folder was
            // read after all.
            for (const auto& d : client.Deliveries()) EXPECT_NE(d.error, 0) << d.path;  // none delivered
        }
    }
}

TEST_F(DirectoryScannerTest, EverythingBelowSlashIsCoveredByARecursiveSlash) {
    CRecordingClient client;
    scanner.Pause();
    // The slash is the one folder whose path already ends in the separator, so a check that
    // appends another before comparing would look for "//" and find nothing covered. Both requests
    // that follow must be dropped, the second because a recursive request covers the same folder
    // alone.
    scanner.AddScanRequest(&client, "/", true, 3);
    scanner.AddScanRequest(&client, tree.Path(), false, 3);
    scanner.AddScanRequest(&client, "/", false, 3);
    ASSERT_EQ(scanner.QueuedRequests().size(), 1u);
    // Only queued paths at or below the asked one count.
    EXPECT_FALSE(scanner.IsScanning(tree.Path()));
    EXPECT_TRUE(scanner.IsScanning("/"));
    scanner.CancelClient(&client);
    EXPECT_FALSE(scanner.IsScanning("/"));
}

// With a low watch limit thousands of sibling folders are queued for their periodic rescan at
// once; each request was checked against the whole queue (about n²/2 looks in all).
TEST_F(DirectoryScannerTest, ManySiblingFoldersAreQueuedWithoutWalkingTheQueue) {
    // The number only has to be large enough to tell the two costs apart: 10 looks per folder make
    // 30,000, while walking the queue for each request would make about 13,500,000.
    constexpr int kSiblings = 3000;
    for (int i = 0; i < kSiblings; ++i) tree.MakeFolder("s/d" + std::to_string(i));
    CRecordingClient client, other;
    scanner.Pause();
    const uint64_t before = scanner.QueueVisits();
    for (int i = 0; i < kSiblings; ++i) scanner.AddScanRequest(&client, P("s/d" + std::to_string(i)), true, 3);
    // Each again, alone and whole: covered by what is queued.
    for (int i = 0; i < kSiblings; ++i) {
        scanner.AddScanRequest(&client, P("s/d" + std::to_string(i)), false, 3);
        scanner.AddScanRequest(&client, P("s/d" + std::to_string(i)), true, 3);
    }
    // Another client's requests are its own.
    scanner.AddScanRequest(&other, P("s/d7"), false, 2);
    // One request for each sibling from the first round, plus the other client's; the 6000 repeats
    // added nothing.
    EXPECT_EQ(scanner.QueuedRequests().size(), size_t(kSiblings) + 1);
    EXPECT_TRUE(scanner.IsScanning(P("s")));
    EXPECT_TRUE(scanner.IsScanning(P("s/d42")));
    // The folders run from d0 to d2999, so d4200 is not queued, but d42 and d420 are. Comparing
    // paths as plain text the wrong way round would take one of them for a match.
    EXPECT_FALSE(scanner.IsScanning(P("s/d4200")));
    const uint64_t visits = scanner.QueueVisits() - before;
    // The 1.5 comes from three rounds of requests, each meeting a queue that holds about half the
    // siblings on average in the first round, and at least that many looked at before a match in
    // the other two: n²/2 for each round.
    EXPECT_LT(visits, 10u * kSiblings) << "a walk per request looks at about " << 1.5 * kSiblings * kSiblings;

    // The parent, recursive, replaces all of the client's requests below it, and only those.
    scanner.AddScanRequest(&client, P("s"), true, 3);
    auto queued = scanner.QueuedRequests();
    ASSERT_EQ(queued.size(), 2u);
    // The other client's request comes first because it waits at priority 2, ahead of the parent
    // at 3.
    EXPECT_EQ(queued[0].client, &other);
    EXPECT_EQ(queued[1].path, P("s"));
    scanner.Resume();
    Drain();
    // The parent's own listing and one for each sibling found in it. Although their requests were
    // superseded, the folders are still read, now as subfolders of the parent's walk.
    EXPECT_EQ(client.Deliveries().size(), size_t(kSiblings) + 1);
    EXPECT_EQ(other.Deliveries().size(), 1u);
    EXPECT_FALSE(scanner.IsScanning(P("s")));
    // The allowance doubles for the walk itself, as the 3000 sub-requests are also looked at when
    // the scanner checks whether the root is finished.
    EXPECT_LT(scanner.QueueVisits() - before, 20u * kSiblings);
}

// A client that takes listings in parts reads them while it handles the delivery, never more
// than a part at a time; a part boundary loses and repeats nothing, and what the client leaves
// unread still counts and still has its subfolders walked.
class CPartsClient : public CDirectoryScannerClient {
public:
    bool IsDirectoryScanExcluded(const std::string&, const CDirectoryEntry&) override { return false; }
    // Three is smaller than the nine entries of p, so reading that folder has to cross part
    // boundaries.
    size_t ListingPartSize() override { return 3; }
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) override {
        paths.push_back(result->m_Path);
        // Holds a reference beyond the delivery, so the test can try to read the result once the
        // scanner is done with it.
        kept = result;
        if (!read) return;
        std::vector<std::string> names;
        // m_Entries holds just the part being handed out, so counting it from inside the callback
        // measures how much of the listing is in memory at that moment.
        whole = result->ForEachEntry([&](CDirectoryEntry* e) {
            names.push_back(e->m_Name);
            size_t held = 0;
            result->m_Entries.ForEach([&](CDirectoryEntry*) { ++held; });
            most = std::max(most, held);
        });
        // Entries come in the order the system returned them, which differs between file systems,
        // so the names are sorted before they are compared.
        std::sort(names.begin(), names.end());
        listings.push_back(names);
        // A second read within the same delivery. The first one took the part reader out of the
        // result and marked the parts as gone, so this returns false without handing out an entry.
        again = result->ForEachEntry([](CDirectoryEntry*) {});
    }
    bool read = true;
    // Both start at the value the test does not expect, so a delivery that never reached
    // ForEachEntry fails the checks.
    bool whole = false, again = true;
    size_t most = 0;
    std::vector<std::string> paths;
    std::vector<std::vector<std::string>> listings;
    CSmartPtr<CDirectoryScannerResult*> kept;
};

TEST_F(DirectoryScannerTest, ListingInPartsIsReadDuringTheDeliveryAPartAtATime) {
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) tree.Write(std::string("p/") + name, "x");
    tree.MakeFolder("p/sub1");
    tree.Write("p/sub1/inner", "y");
    tree.MakeFolder("p/sub2");
    CMemoryLogger log(4);
    CPartsClient client;
    scanner.AddScanRequest(&client, P("p"), true, 3);
    // A single step reads p alone, which leaves its subfolders queued while the first listing is
    // examined.
    ASSERT_TRUE(Step());
    ASSERT_EQ(client.listings.size(), 1u);
    EXPECT_TRUE(client.whole);
    EXPECT_FALSE(client.again);  // read once, during the delivery
    EXPECT_EQ(client.listings[0], (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "sub1", "sub2"}));
    EXPECT_LE(client.most, 3u);
    // After the delivery the listing is gone, not empty.
    EXPECT_FALSE(client.kept->ForEachEntry([](CDirectoryEntry*) {}));
    Drain();
    std::sort(client.paths.begin(), client.paths.end());
    EXPECT_EQ(client.paths, (std::vector<std::string>{P("p"), P("p/sub1"), P("p/sub2")}));
    // Eight files are the seven in p and inner in sub1; three folders are p, sub1 and sub2. A part
    // lost or read twice at a boundary would change these numbers.
    EXPECT_TRUE(log.Contains("Directory scanner finished for " + P("p") + " files 8 folders 3 "))
        << ::testing::PrintToString(log.Lines());

    // Left unread: counted and walked all the same.
    log.Clear();
    CPartsClient idle;
    // This client returns from the delivery without touching the listing, so the scanner has to
    // read it to the end by itself to reach the same counts and find both subfolders.
    idle.read = false;
    scanner.AddScanRequest(&idle, P("p"), true, 3);
    Drain();
    EXPECT_EQ(idle.paths.size(), 3u);
    EXPECT_TRUE(log.Contains("Directory scanner finished for " + P("p") + " files 8 folders 3 "));
}

TEST_F(DirectoryScannerTest, SubtreeIsWalkedDepthFirstWithFilesFoldersAndIgnoredCounted) {
    tree.Write("t/f1", "1");
    tree.Write("t/a/f2", "22");
    tree.Write("t/a/x/f3", "333");
    tree.MakeFolder("t/b");
    tree.Write("t/.hidden", "");
    tree.MakeFolder("t/.git/objects");
    // A named pipe is neither a file nor a folder, so it must appear only in the ignored count.
    ASSERT_EQ(mkfifo(P("t/pipe").c_str(), 0600), 0);
    CMemoryLogger log(4);
    CRecordingClient client;
    scanner.AddScanRequest(&client, P("t"), true, 3);
    ASSERT_TRUE(Step());
    ASSERT_EQ(client.Deliveries().size(), 1u);  // one folder per firing
    Drain();
    auto paths = client.Paths();
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0], P("t"));
    // Depth first: a's subtree is finished before b, whichever the system listed first.
    auto a = std::find(paths.begin(), paths.end(), P("t/a")) - paths.begin();
    auto x = std::find(paths.begin(), paths.end(), P("t/a/x")) - paths.begin();
    auto b = std::find(paths.begin(), paths.end(), P("t/b")) - paths.begin();
    // The accepted orders are t, a, x, b and t, b, a, x. The order t, a, b, x would mean that x
    // had been queued behind b, not in front of it.
    EXPECT_TRUE((x == a + 1 && b == 3) || (b == 1 && a == 2 && x == 3)) << a << x << b;
    auto top = client.Deliveries()[0].names;
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"a", "b", "f1"}));
    EXPECT_TRUE(client.Deliveries()[0].recursive);
    // ., .. in each of four folders, .hidden, .git and the pipe; files 3, folders 4.
    EXPECT_TRUE(log.Contains("Directory scanner finished for " + P("t") + " files 3 folders 4 ignored 11 elapsed "))
        << ::testing::PrintToString(log.Lines());
    // The totals equal the root's own counts because t was the only root in this run.
    EXPECT_TRUE(log.Contains("Directory scanner finished all requests total stats files 3 folders 4 ignored 11"));
    EXPECT_TRUE(log.Contains("Directory scanner starting for " + P("t") + " recursive: 1"));
    EXPECT_TRUE(log.Contains("Directory scanner starting processing for: " + P("t") + " recursive: 1"));
    // The totals start again for the next run.
    EXPECT_EQ(scanner.Statistics().files, 0);
}

// An empty listing with error 0 says that the folder was read and holds nothing for the client,
// which a client must be able to tell from a failed read. The folder itself still counts as one.
TEST_F(DirectoryScannerTest, HiddenOnlyFolderGivesAnEmptyListing) {
    tree.Write("h/.a", "");
    tree.Write("h/.b", "");
    tree.MakeFolder("h/.c");
    CMemoryLogger log(4);
    CRecordingClient client;
    scanner.AddScanRequest(&client, P("h"), true, 3);
    Drain();
    ASSERT_EQ(client.Deliveries().size(), 1u);
    EXPECT_EQ(client.Deliveries()[0].error, 0);
    EXPECT_TRUE(client.Deliveries()[0].names.empty());
    EXPECT_TRUE(log.Contains("files 0 folders 1 ignored 5 elapsed"));  // with . and ..
}

TEST_F(DirectoryScannerTest, LinksAreIgnoredAndNeverFollowed) {
    tree.Write("outside/secret", "s");
    tree.Write("l/file", "f");
    // Three kinds of link, to a folder, to a file and to nothing. The last would also fail to load
    // if the scanner looked at targets instead of the links themselves.
    tree.Link("l/to-folder", P("outside"));
    tree.Link("l/to-file", P("outside/secret"));
    tree.Link("l/dangling", P("nowhere"));
    CRecordingClient client;
    scanner.AddScanRequest(&client, P("l"), true, 3);
    Drain();
    ASSERT_EQ(client.Deliveries().size(), 1u);
    EXPECT_EQ(client.Deliveries()[0].names, (std::vector<std::string>{"file"}));
    // The client is asked about entries before they are accepted, so a path under outside here
    // would show that a link had been followed even if nothing was delivered.
    for (const auto& p : client.ExclusionPaths()) EXPECT_EQ(p.find("outside"), std::string::npos) << p;
    EXPECT_EQ(scanner.Statistics().files, 0);  // reset after the run; the run itself is in the log

    // A link given as the requested folder itself is not listed through either.
    CRecordingClient direct;
    scanner.AddScanRequest(&direct, P("l/to-folder"), true, 3);
    Drain();
    ASSERT_EQ(direct.Deliveries().size(), 1u);
    // The target is a real folder, so following the link would have given a listing with secret in
    // it. The error shows that the link itself was examined.
    EXPECT_EQ(direct.Deliveries()[0].error, ENOTDIR);
}

TEST_F(DirectoryScannerTest, ExcludedEntriesAndRequestsAreCountedAsIgnored) {
    tree.Write("e/keep", "");
    tree.Write("e/skip.tmp", "");
    tree.MakeFolder("e/cache/deep");
    CRecordingClient client;
    client.exclude = [](const std::string& path, const CDirectoryEntry&) {
        return path.ends_with(".tmp") || path.ends_with("/cache");
    };
    scanner.AddScanRequest(&client, P("e"), true, 3);
    scanner.AddScanRequest(&client, P("e/cache"), true, 3);  // excluded: nothing queued
    // No folder has been read yet, so the 1 can only come from the request for e/cache. The
    // exclusion is counted although the queued walk of e would cover that path as well.
    EXPECT_EQ(scanner.Statistics().ignored, 1);
    Drain();
    ASSERT_EQ(client.Paths(), (std::vector<std::string>{P("e")}));
    EXPECT_EQ(client.Deliveries()[0].names, (std::vector<std::string>{"keep"}));
}

TEST_F(DirectoryScannerTest, RootFolderPathsHaveOneSlash) {
    CRecordingClient client;
    // Lets the request for the slash itself through and refuses its entries, so their paths are
    // built and shown to the client while the listing stays empty, whatever the machine holds at
    // its root.
    client.exclude = [](const std::string& path, const CDirectoryEntry&) { return path != "/"; };
    scanner.AddScanRequest(&client, "/", false, 3);
    Drain();
    ASSERT_EQ(client.Deliveries().size(), 1u);
    EXPECT_EQ(client.Deliveries()[0].path, "/");
    auto paths = client.ExclusionPaths();
    ASSERT_GT(paths.size(), 1u);  // "/" itself, then its entries
    // Index 0 is the question about the requested folder itself. From 1 on come its entries, where
    // joining the folder, a slash and the name without care for the root would give two slashes at
    // the start.
    for (size_t i = 1; i < paths.size(); ++i) {
        EXPECT_EQ(paths[i][0], '/');
        EXPECT_NE(paths[i][1], '/') << paths[i];
        EXPECT_EQ(paths[i].find('/', 1), std::string::npos) << paths[i];
    }
}

TEST_F(DirectoryScannerTest, UnexaminablePathGetsItsErrorAtOnceOnTheCallingThread) {
    CRecordingClient client;
    // The test never steps the loop, so the one delivery must have been made inside
    // AddScanRequest. The thread is joined before the records are examined.
    std::thread other([&] { scanner.AddScanRequest(&client, P("missing"), true, 2); });
    other.join();
    ASSERT_EQ(client.Deliveries().size(), 1u);
    EXPECT_EQ(client.Deliveries()[0].error, ENOENT);
    EXPECT_TRUE(client.Deliveries()[0].recursive);
    EXPECT_NE(client.Threads()[0], std::this_thread::get_id());
    EXPECT_TRUE(scanner.QueuedRequests().empty());
}

TEST_F(DirectoryScannerTest, FolderGoneBeforeItsTurnGetsItsErrorAndNoSleep) {
    tree.MakeFolder("gone");
    scanner.SetSleepFactor(2);
    CRecordingClient client;
    scanner.AddScanRequest(&client, P("gone"), false, 3);
    // The folder still exists when it is asked for, so the request passes the first examination
    // and is queued. It is removed before its turn, so the error comes from the read on the loop.
    ASSERT_EQ(rmdir(P("gone").c_str()), 0);
    Drain();
    ASSERT_EQ(client.Deliveries().size(), 1u);
    EXPECT_EQ(client.Deliveries()[0].error, ENOENT);
    EXPECT_TRUE(sleeps.empty());
}

// A folder that cannot be opened, or whose listing breaks off part-way (made to happen in builds
// for tests), is delivered as its error alone: no entries, and no subfolder of it walked, since
// a cut listing would read as deleted entries.
TEST_F(DirectoryScannerTest, FolderFailingToOpenOrWhileListedGivesItsErrorAlone) {
    if (!CDirectoryScanner::FolderFaultsInjectable()) GTEST_SKIP() << "not a build made for tests";
    tree.Write("t/f1", "1");
    tree.Write("t/sub/f2", "2");
    struct SCase {
        const char* what;
        bool opening;
        int error;
    } cases[] = {{"open", true, EACCES}, {"listing", false, EIO}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The fault hits only t, and only the step that the case names. The subfolder would still
        // be readable, so a single delivery proves that the scanner queued no request for it.
        scanner.SetFolderFault([&](const std::string& path, bool opening) {
            return path == P("t") && opening == c.opening ? c.error : 0;
        });
        CRecordingClient client;
        scanner.AddScanRequest(&client, P("t"), true, 3);
        Drain();
        ASSERT_EQ(client.Deliveries().size(), 1u);
        EXPECT_EQ(client.Deliveries()[0].error, c.error);
        EXPECT_TRUE(client.Deliveries()[0].names.empty());
    }
    // Without the failure the same request lists and walks as usual.
    scanner.SetFolderFault(nullptr);
    CRecordingClient client;
    scanner.AddScanRequest(&client, P("t"), true, 3);
    Drain();
    EXPECT_EQ(client.Paths(), (std::vector<std::string>{P("t"), P("t/sub")}));
}

TEST_F(DirectoryScannerTest, CancelWhileAFolderIsReadDropsItsResultAndSubfolders) {
    tree.MakeFolder("c/one/deeper");
    tree.MakeFolder("c/two");
    CMemoryLogger log(4);
    CRecordingClient client, other;
    // The question about c/one is asked while c is being read. At that moment c has left the queue
    // and its subfolders are not delivered, so dropping queued requests would not be enough: the
    // cancel must also reach the folder in progress.
    client.onExclusionCheck = [&](const std::string& path) {
        if (path == P("c/one")) scanner.CancelClient(&client);  // from inside the read of c
    };
    scanner.AddScanRequest(&client, P("c"), true, 3);
    // Asks for a folder below the cancelled walk on behalf of another client, to show that a
    // cancel takes away nothing but the client's own requests.
    scanner.AddScanRequest(&other, P("c/two"), false, 3);
    Drain();
    EXPECT_TRUE(client.Deliveries().empty());
    EXPECT_EQ(other.Paths(), (std::vector<std::string>{P("c/two")}));
    EXPECT_TRUE(log.Contains("Cancel directory scan client on delivery"));
    EXPECT_TRUE(scanner.QueuedRequests().empty());

    // The marker is used up: the client's later requests are served again.
    client.onExclusionCheck = nullptr;
    scanner.AddScanRequest(&client, P("c/one"), false, 3);
    Drain();
    EXPECT_EQ(client.Paths(), (std::vector<std::string>{P("c/one")}));
}

TEST_F(DirectoryScannerTest, CancelFromTheDeliveryRemovesTheQueuedSubfolders) {
    tree.MakeFolder("d/one");
    tree.MakeFolder("d/two");
    CRecordingClient client;
    // A whole listing queues its subfolders before it is delivered, so one and two are already
    // waiting when this cancel runs and must be taken out of the queue.
    client.onDelivery = [&](CDirectoryScannerResult&) { scanner.CancelClient(&client); };
    scanner.AddScanRequest(&client, P("d"), true, 3);
    Drain();
    EXPECT_EQ(client.Paths(), (std::vector<std::string>{P("d")}));
}

// An empty list of expected pauses means that the sleep function is not called at all, which is
// different from a pause of 0 seconds.
struct SSleepCase {
    uint32_t factor;
    double folderSeconds;
    std::vector<double> expected;
};

TEST_F(DirectoryScannerTest, SleepIsTheFactorTimesTheFolderTimeAtMostOneSecond) {
    tree.MakeFolder("s");
    // Example: 0.3 s at factor 2 gives a pause of 0.6 s, while 0.8 s would give 1.6 s and is cut
    // to 1.0 s. Factor 0 or a folder that took no time gives no pause.
    const std::vector<SSleepCase> cases = {
        {0, 0.3, {}},
        {0, 5.0, {}},
        {2, 0.0, {}},
        {2, 0.3, {0.6}},
        {2, 0.8, {1.0}},
        {1, 0.25, {0.25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "factor " << c.factor << " folder " << c.folderSeconds);
        sleeps.clear();
        scanner.SetSleepFactor(c.factor);
        CRecordingClient client;
        // The folder's time runs to the end of its delivery.
        client.onDelivery = [&](CDirectoryScannerResult&) { clock.Advance(c.folderSeconds); };
        scanner.AddScanRequest(&client, P("s"), false, 3);
        Drain();
        ASSERT_EQ(client.Deliveries().size(), 1u);
        ASSERT_EQ(sleeps.size(), c.expected.size());
        // Compared with a tolerance, since the folder's time is a difference of two clock readings
        // and carries rounding errors.
        for (size_t i = 0; i < sleeps.size(); ++i) EXPECT_NEAR(sleeps[i], c.expected[i], 1e-9);
    }
}

// A catch-up is not paced: neither its folder nor the subfolders it walks sleep. Each result
// carries its request's priority and pace, for follow-up requests that should go alike.
TEST_F(DirectoryScannerTest, CatchUpIsNotPacedAndItsSubfoldersKeepItsPace) {
    tree.Write("c/f", "x");
    tree.Write("c/s1/f", "x");
    tree.Write("c/s2/f", "x");
    struct SCase {
        const char* name;
        CDirectoryScanner::EScanPace pace;
        bool recursive;
        int priority;
        size_t folders;
        size_t sleeps;
    };
    // The subtree cases list c, s1 and s2, hence three folders. The ordinary walk pauses after
    // each of them, the catch-up after none.
    const std::vector<SCase> cases = {
        {"ordinary folder", kThrottled, false, 3, 1, 1},
        {"ordinary subtree", kThrottled, true, 3, 3, 3},
        {"catch-up folder", kCatchUp, false, 2, 1, 0},
        {"catch-up subtree", kCatchUp, true, 2, 3, 0},
    };
    scanner.SetSleepFactor(2);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps.clear();
        CRecordingClient client;
        std::vector<std::pair<int, int>> seen;  // priority, pace of each result
        std::vector<bool> catchingUp;           // as the scanner says during each delivery
        client.onDelivery = [&](CDirectoryScannerResult& result) {
            clock.Advance(0.1);  // the folder's time: an ordinary folder sleeps twice that
            seen.emplace_back(result.m_Priority, result.m_Pace);
            // Asked during the delivery, when the last folder has no request left in the queue. It
            // must still answer true for a catch-up, so the folder in progress has to count as
            // well.
            catchingUp.push_back(scanner.IsCatchingUp());
        };
        scanner.AddScanRequest(&client, P("c"), c.recursive, c.priority, c.pace);
        EXPECT_EQ(scanner.IsCatchingUp(), c.pace == kCatchUp);
        Drain();
        EXPECT_FALSE(scanner.IsCatchingUp());
        EXPECT_EQ(client.Deliveries().size(), c.folders);
        EXPECT_EQ(sleeps.size(), c.sleeps);
        // For the subtree cases this includes the results of s1 and s2, whose requests the scanner
        // made itself and which must carry the priority and pace of the one the client made.
        for (const auto& [priority, pace] : seen) {
            EXPECT_EQ(priority, c.priority);
            EXPECT_EQ(pace, static_cast<int>(c.pace));
        }
        for (bool during : catchingUp) EXPECT_EQ(during, c.pace == kCatchUp);
    }
}

// A client that cannot take a listing abandons it during the delivery: the scanner reads no more
// of it and walks none of its subfolders (the client asks for the folder again itself). A whole
// listing has queued its subfolders before the delivery, so there it comes too late.
class CAbandoningClient : public CDirectoryScannerClient {
public:
    bool IsDirectoryScanExcluded(const std::string&, const CDirectoryEntry&) override { return false; }
    size_t ListingPartSize() override { return partSize; }
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) override {
        paths.push_back(result->m_Path);
        // Reads the listing to its end before abandoning it, which separates the two effects: the
        // entries are counted, but the subfolders must still not be walked.
        if (readFirst) result->ForEachEntry([](CDirectoryEntry*) {});
        if (result->m_Path == abandonAt) result->Abandon();
    }
    size_t partSize = 3;
    bool readFirst = false;
    std::string abandonAt;
    std::vector<std::string> paths;
};

TEST_F(DirectoryScannerTest, AbandonedListingIsReadNoFurtherAndItsSubfoldersAreNotWalked) {
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) tree.Write(std::string("p/") + name, "x");
    tree.Write("p/sub1/inner", "y");
    tree.MakeFolder("p/sub2");
    struct SCase {
        const char* name;
        size_t partSize;
        bool readFirst;
        bool abandon;
        size_t folders;        // listed in all
        const char* finished;  // the root's statistics line
    };
    // The counts show where the scanner stopped. Abandoned unread, p counts as a folder and none
    // of its entries do. Abandoned after reading, its seven files count but not inner, as sub1 is
    // not entered. Eight files and three folders mean the full walk, which the whole listing gives
    // even when abandoned.
    const std::vector<SCase> cases = {
        {"abandoned unread", 3, false, true, 1, " files 0 folders 1 "},
        {"abandoned after reading it", 3, true, true, 1, " files 7 folders 1 "},
        {"kept", 3, true, false, 3, " files 8 folders 3 "},
        {"whole listing abandoned", 0, true, true, 3, " files 8 folders 3 "},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMemoryLogger log(4);
        CAbandoningClient client;
        client.partSize = c.partSize;
        client.readFirst = c.readFirst;
        if (c.abandon) client.abandonAt = P("p");
        scanner.AddScanRequest(&client, P("p"), true, 3);
        Drain();
        EXPECT_EQ(client.paths.size(), c.folders);
        EXPECT_EQ(client.paths.front(), P("p"));
        EXPECT_TRUE(scanner.QueuedRequests().empty());
        EXPECT_TRUE(log.Contains("Directory scanner finished for " + P("p") + c.finished))
            << ::testing::PrintToString(log.Lines());
    }
}

TEST_F(DirectoryScannerTest, UrgentRequestPreemptsASubtreeWhichThenResumes) {
    tree.MakeFolder("big/a");
    tree.MakeFolder("big/b");
    tree.MakeFolder("urgent");
    CMemoryLogger log(4);
    CRecordingClient walker, hurried;
    scanner.AddScanRequest(&walker, P("big"), true, 3);
    ASSERT_TRUE(Step());  // big itself; a and b are queued in front
    // Half a second passes between two folders of the walk. It belongs to big, the root being
    // worked on, and is the only time that passes in this test.
    clock.Advance(0.5);
    scanner.AddScanRequest(&hurried, P("urgent"), false, 0);
    ASSERT_TRUE(Step());
    EXPECT_EQ(hurried.Paths(), (std::vector<std::string>{P("urgent")}));
    EXPECT_EQ(walker.Paths().size(), 1u);
    Drain();
    EXPECT_EQ(walker.Paths().size(), 3u);

    auto lines = log.Lines();
    // Gives the position of the first log line holding the text. A missing line fails the test
    // here with the whole log, and the -1 lets the remaining lookups still run.
    auto at = [&](const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
        ADD_FAILURE() << "missing: " << text << "\n" << ::testing::PrintToString(lines);
        return -1L;
    };
    long started = at("Directory scanner starting processing for: " + P("big") + " recursive: 1");
    long toZero = at("Directory scanner is changing priority from 3 to 0");
    long pausing = at("Directory scanner pausing request " + P("big") + " elapsed until now: 0.500 s");
    long urgent = at("Directory scanner starting processing for: " + P("urgent") + " recursive: 0");
    long toThree = at("Directory scanner is changing priority from 0 to 3");
    long urgentDone = at("Directory scanner finished for " + P("urgent") + " files 0 folders 1 ignored 2 elapsed ");
    long returning = at("Directory scanner returning to request " + P("big"));
    // The elapsed time is still 0.500 s because the clock stands still after the pause, and the
    // time of the urgent request is not charged to big. The six ignored entries are "." and ".."
    // in each of its three folders.
    long bigDone = at("Directory scanner finished for " + P("big") + " files 0 folders 3 ignored 6 elapsed 0.500 s");
    long total = at("Directory scanner finished all requests total stats files 0 folders 4 ignored 8 elapsed 0.500 s");
    // The chain fixes the order of the log: the urgent root is reported as finished only after the
    // change back to priority 3, and before big is taken up again.
    EXPECT_LT(started, toZero);
    EXPECT_LT(toZero, pausing);
    EXPECT_LT(pausing, urgent);
    EXPECT_LT(urgent, toThree);
    EXPECT_LT(toThree, urgentDone);
    EXPECT_LT(urgentDone, returning);
    EXPECT_LT(returning, bigDone);
    EXPECT_LT(bigDone, total);
}

TEST_F(DirectoryScannerTest, PausedScannerQueuesButTakesNothing) {
    tree.MakeFolder("p");
    CRecordingClient client;
    scanner.Pause();
    scanner.AddScanRequest(&client, P("p"), false, 3);
    Drain();
    EXPECT_TRUE(client.Deliveries().empty());
    // A request held back by the pause still counts as scanning, so anyone waiting for this to
    // turn false waits until after Resume.
    EXPECT_TRUE(scanner.IsScanning(P("p")));
    scanner.Resume();
    Drain();
    EXPECT_EQ(client.Paths(), (std::vector<std::string>{P("p")}));
    EXPECT_FALSE(scanner.IsScanning(P("p")));
}

TEST_F(DirectoryScannerTest, HaltDropsQueuedRequestsWithoutResults) {
    tree.MakeFolder("q");
    CRecordingClient client;
    // Keeps the request in the queue, so that Halt has something to drop.
    scanner.Pause();
    scanner.AddScanRequest(&client, P("q"), true, 1);
    // The fixture's scanner halts again in its destructor, so halting twice has to be harmless.
    scanner.Halt();
    EXPECT_TRUE(scanner.QueuedRequests().empty());
    Drain();
    EXPECT_TRUE(client.Deliveries().empty());
}

TEST_F(DirectoryScannerTest, DumpShowsQueuesFactorTotalsAndPausedFlag) {
    tree.MakeFolder("x");
    CRecordingClient client;
    scanner.Pause();
    scanner.SetSleepFactor(7);
    scanner.AddScanRequest(&client, P("x"), true, 2);
    // The names x0, x1 and x2 do not exist. Had they been queued, four requests would exceed the
    // limit of 2 given to the dump, and it would report further items.
    for (int i = 0; i < 3; ++i) scanner.AddScanRequest(&client, P("x") + std::to_string(i), false, 2);
    std::ostringstream out;
    CInternalDump dump(out, 2);
    scanner.InternalDump(dump);
    std::string text = out.str();
    for (const char* tag : {"<m_ScanRequests>", "<priority_2>", "<client>", "<requestType>1</requestType>",
                            "<m_SleepFactor>7</m_SleepFactor>", "<m_Statistics>", "<files>0</files>", "<started>",
                            "<m_Paused>true</m_Paused>"})
        EXPECT_NE(text.find(tag), std::string::npos) << tag << "\n" << text;
    EXPECT_NE(text.find("<path>" + P("x") + "</path>"), std::string::npos) << text;
    // The missing siblings got their errors at once; one request stays, within the limit.
    EXPECT_EQ(text.find("more_items_count"), std::string::npos);
}

TEST_F(DirectoryScannerTest, DefaultSleepWaitsOnTheLoopClock) {
    tree.MakeFolder("w");
    // A scanner without a sleep function set, so its pause is the real wait on the loop's clock.
    // It needs a thread of its own, as the test's thread has to advance the clock that ends the
    // wait.
    CDirectoryScanner own;
    own.SetSleepFactor(2);
    std::atomic<bool> done{false};
    CRecordingClient client;
    client.onDelivery = [&](CDirectoryScannerResult&) { clock.Advance(0.3); };
    std::thread worker([&] {
        platform::CEventLoop workerLoop(&clock);
        CRunLoop rl(&workerLoop);
        own.Initialize(rl);
        own.AddScanRequest(&client, P("w"), false, 3);
        while (client.Deliveries().empty()) workerLoop.RunInMode(0, true);
        done = true;  // after the pause
        // Halts on the thread that initialized the scanner and before the worker's loop goes out
        // of scope, since the timer is armed on that loop.
        own.Halt();
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return !client.Deliveries().empty(); }));
    // The delivery is recorded before the hook advances the clock by 0.3 s, so seeing it does not
    // mean that the pause has begun. One waiter on the clock does; advancing any earlier would be
    // lost to the pause.
    EXPECT_TRUE(testing::WaitUntil([&] { return clock.WaiterCount() == 1; }));
    EXPECT_FALSE(done.load());
    // The folder took 0.3 s, so at factor 2 the pause is 0.6 s. After 0.5 s the worker must still
    // be waiting; the further 0.2 s makes 0.7 s and ends the pause.
    clock.Advance(0.5);
    EXPECT_FALSE(testing::WaitUntil([&] { return done.load(); }, 0.05));
    clock.Advance(0.2);
    EXPECT_TRUE(testing::WaitUntil([&] { return done.load(); }));
    worker.join();
}

// Requests and cancels from several threads while the owner's thread reads folders.
TEST(DirectoryScannerThreads, RequestsAndCancelsFromOtherThreadsWhileScanning) {
    CTempFolder tree;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) tree.Write("r/" + std::to_string(i) + "/" + std::to_string(j) + "/f", "x");
    // Declared before the owner thread, so it is destroyed after it. The destructor may run here
    // because the loop has ended by then.
    CDirectoryScanner scanner;
    scanner.SetSleepFactor(0);
    CThreadWithLoop owner;
    ASSERT_TRUE(owner.Start());
    // Initialize must run on the loop's thread. Waiting for the call to finish also means that the
    // timer is armed before the other threads make requests.
    ASSERT_TRUE(owner.CallQueue().CallWaitResponse([&] {
        CRunLoop loop = CRunLoop::Current();
        scanner.Initialize(loop);
    }));
    // The clients are declared last and so destroyed first, while the owner's thread still exists.
    // The wait and the Halt at the end are what keeps the scanner from calling them after that.
    CRecordingClient steady, flaky, parts;
    // Listings taken in parts are read during the delivery, outside the scanner's mutex.
    flaky.partSize = 2;
    parts.partSize = 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) {
                // The offsets make the three threads ask for overlapping folders at changing
                // priorities, so covering, superseding and reading happen at the same time. The
                // steady client is not cancelled, so its results can be checked.
                scanner.AddScanRequest(&steady, tree.File("r/" + std::to_string((t + k) % 8)), k % 2 == 0, k % 4);
                scanner.AddScanRequest(&flaky, tree.File("r"), true, 3);
                scanner.AddScanRequest(&parts, tree.File("r/" + std::to_string((t + k + 3) % 8)), true, k % 4);
                // Cancels a walk of the whole tree that any of the threads may have requested,
                // possibly while one of its folders is being read. How many folders this client
                // gets depends on timing, so nothing is checked about its deliveries.
                if (k % 3 == 0) scanner.CancelClient(&flaky);
                scanner.IsScanning(tree.Path());
                scanner.Statistics();
            }
        });
    }
    for (auto& t : threads) t.join();
    // Drops what the threads' last requests for this client left behind, so the wait below does
    // not depend on another walk of the whole tree.
    scanner.CancelClient(&flaky);
    EXPECT_TRUE(testing::WaitUntil([&] { return !scanner.IsScanning(tree.Path()); }));
    // Every delivery of the steady client is a folder it asked about, read without error.
    for (const auto& d : steady.Deliveries()) EXPECT_EQ(d.error, 0) << d.path;
    EXPECT_FALSE(steady.Deliveries().empty());
    // An error of -1 would appear here if a listing in parts could not be read to its end during
    // the delivery.
    for (const auto& d : parts.Deliveries()) EXPECT_EQ(d.error, 0) << d.path;
    EXPECT_FALSE(parts.Deliveries().empty());
    // IsScanning leaves out the folder being read, so a last delivery may still be running after
    // the wait. Halt goes through the owner's queue and can run only when that thread has finished
    // the folder.
    ASSERT_TRUE(owner.CallQueue().CallWaitResponse([&] { scanner.Halt(); }));
}

}  // namespace
}  // namespace velko
