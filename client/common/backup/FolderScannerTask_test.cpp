/*
 * Runs the folder scanner against a real tree on disk and against made-up trees, and judges it by
 * what its listener is told. The worker posts its reports into a CPostQueue and RunUntil carries
 * them out on the test's own thread, so CRecorder's fields need no lock. A test sets up its tree
 * first, then starts the scanner, queues paths and runs calls until the expected count of idle
 * reports is reached. CFakeReader can hold the worker inside one folder, so that a cancel or a new
 * request comes at a known moment.
 */
#include "client/common/backup/FolderScannerTask.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::client::backup {
namespace {

using namespace std::chrono_literals;

// The owner's thread of the tests: the worker's posts wait here until the test runs them.
class CPostQueue {
public:
    // The returned function keeps a pointer to this queue, so the queue has to outlive the
    // scanner; the tests declare it first, which makes the scanner go first.
    zmr_FolderScannerTask::TPost Post() {
        return [this](std::function<void()> f) {
            std::lock_guard lock(m_Lock);
            m_Calls.push_back(std::move(f));
            m_Ready.notify_all();
        };
    }
    // Runs posted calls until done() holds; false after 60 s without it.
    bool RunUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        // done() is tested before a call is taken, so calls behind the one that fulfilled it stay
        // queued for the next RunUntil.
        while (!done()) {
            std::function<void()> call;
            {
                std::unique_lock lock(m_Lock);
                if (!m_Ready.wait_until(lock, deadline, [this] { return !m_Calls.empty(); })) return false;
                call = std::move(m_Calls.front());
                m_Calls.pop_front();
            }
            // The lock is released by now, so the worker can go on posting while the call runs.
            call();
        }
        return true;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Ready;
    std::deque<std::function<void()>> m_Calls;
};

class CRecorder : public zmr_FolderScannerListener {
public:
    void folderScanResult(const zmr_FolderScannerRequest& r) override {
        sizes[r.path()] += r.size();
        order.push_back(r.path());
    }
    void folderSubtreeScanFinished(const zmr_FolderScannerRequest& r) override { finished.push_back(r.path()); }
    void folderScanningFinished() override { ++idle; }

    std::map<std::string, int64_t> sizes;
    std::vector<std::string> order;
    std::vector<std::string> finished;
    int idle = 0;
};

void MakeFile(const std::string& path, off_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    // Setting the length writes no data, so on file systems with sparse files the 100,000 test
    // files, about 10 GB by their sizes, take up little space.
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

std::shared_ptr<const zmr_FilterList> Excluding(const std::vector<std::string>& patterns) {
    auto list = std::make_shared<zmr_FilterList>(false);
    list->addFilters(kFilterExclusion, patterns);
    return list;
}

TEST(FolderScanner, SizesOfALargeTreeMatchAPythonWalk) {
    velko::testing::CTempFolder dir;
    const std::string top = dir.MakeFolder("big");
    // 100,000 files in 400 folders three levels deep, with names the filters and the walk skip.
    int made = 0;
    for (int a = 0; a < 20; ++a) {
        for (int b = 0; b < 20; ++b) {
            std::string folder = dir.MakeFolder("big/a" + std::to_string(a) + "/b" + std::to_string(b));
            for (int f = 0; f < 250; ++f, ++made) {
                // Multiples of 50 are multiples of 25 too, so they are tested first. Of 250 files,
                // 5 get a dot name (0, 50 to 200), 5 end in .tmp (25, 75 to 225) and 240 in .dat.
                std::string name = f % 50 == 0 ? ".dot" + std::to_string(f)
                                   : f % 25 == 0 ? "skip" + std::to_string(f) + ".tmp"
                                                 : "f" + std::to_string(f) + ".dat";
                // Sizes are scattered from 0 to 199,999, on both sides of the limit of 150,000.
                // The largest product, 99,999 * 7919, still fits an int.
                MakeFile(folder + "/" + name, (made * 7919) % 200000);
            }
        }
    }
    dir.MakeFolder("big/Cache/inner");
    MakeFile(dir / "big/Cache/inner/x.dat", 5000);
    dir.Link("big/link", dir / "big/a0");
    const int64_t limit = 150000;

    CPostQueue queue;
    CRecorder seen;
    zmr_FolderScannerTask scanner(&seen, queue.Post());
    scanner.setFilters(std::make_shared<zmr_FilterList>(true), Excluding({"*.tmp"}), {"*/cache/"}, limit);
    scanner.start();
    scanner.requestComputePath(top);
    ASSERT_TRUE(queue.RunUntil([&] { return seen.idle == 1; }));

    const std::string out = dir / "walk.txt";
    velko::testing::CChildProcess python;
    velko::testing::CChildProcess::SOptions options;
    options.out.path = out;
    // The script works out the expected table by the same rules. It tests is_symlink() first
    // because is_file() and is_dir() follow links, and adds a slash to a folder's path before
    // matching because the pattern ends in one.
    const char* script = R"(
import os, sys, fnmatch
top, limit = sys.argv[1], int(sys.argv[2])
def walk(d):
    total = 0
    subs = []
    for e in os.scandir(d):
        if e.name.startswith('.') or e.is_symlink():
            continue
        if e.is_file():
            s = e.stat().st_size
            if s <= limit and not fnmatch.fnmatch(e.name.lower(), '*.tmp'):
                total += s
        elif e.is_dir():
            p = e.path + '/'
            if not fnmatch.fnmatch(p.lower(), '*/cache/'):
                subs.append(e.path)
    print('%s\t%d' % (d, total))
    for s in subs:
        walk(s)
walk(top)
)";
    ASSERT_TRUE(python.Start({"/usr/bin/python3", "-c", script, top, std::to_string(limit)}, options));
    ASSERT_EQ(python.Wait(), 0);
    std::map<std::string, int64_t> expected;
    std::istringstream lines(velko::testing::ReadFile(out));
    std::string line;
    while (std::getline(lines, line)) {
        auto tab = line.find('\t');
        expected[line.substr(0, tab)] = std::stoll(line.substr(tab + 1));
    }
    EXPECT_EQ(expected.size(), 421u);  // top, 20 and 400 folders
    EXPECT_EQ(seen.sizes, expected);
    // Each folder once, and its subtree's end after all of it.
    EXPECT_EQ(seen.order.size(), expected.size());
    EXPECT_EQ(seen.finished.size(), expected.size());
    EXPECT_EQ(seen.finished.back(), top);
    EXPECT_EQ(seen.order.front(), top);
}

// A reader over a made-up tree: each folder's identity and entries, and one folder whose reading
// waits until the test lets it go.
class CFakeReader : public IScanFolderReader {
public:
    struct SFolder {
        dev_t device;
        ino_t inode;
        std::vector<SScanEntry> entries;
    };
    // The tests fill folders and gate before start() and leave them alone afterwards, so the
    // worker reads both without the lock.
    std::map<std::string, SFolder> folders;
    std::string gate;

    bool Read(const std::string& path, dev_t& device, ino_t& inode, std::vector<SScanEntry>& entries) override {
        if (path == gate) {
            std::unique_lock lock(m_Lock);
            m_Waiting = true;
            m_Changed.notify_all();
            m_Changed.wait(lock, [this] { return m_Open; });
        }
        auto it = folders.find(path);
        if (it == folders.end()) return false;
        device = it->second.device;
        inode = it->second.inode;
        entries = it->second.entries;
        return true;
    }
    void WaitUntilBlocked() {
        std::unique_lock lock(m_Lock);
        // m_Waiting stays set, so it makes no difference whether the worker reaches the gate
        // before or after this call.
        m_Changed.wait(lock, [this] { return m_Waiting; });
    }
    void Open() {
        std::lock_guard lock(m_Lock);
        m_Open = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Waiting = false;
    bool m_Open = false;
};

SScanEntry File(const std::string& name, int64_t size) { return {name, SScanEntry::kFile, size}; }
SScanEntry Folder(const std::string& name) { return {name, SScanEntry::kFolder, 0}; }

TEST(FolderScanner, AFolderMetTwiceIsCountedOnce) {
    auto reader = std::make_unique<CFakeReader>();
    reader->folders["/t"] = {1, 10, {Folder("data"), Folder("bind"), File("a", 5), {"ln", SScanEntry::kLink, 0}}};
    reader->folders["/t/data"] = {1, 20, {File("big", 1000)}};
    // A bind mount of /t/data: the same device and inode.
    reader->folders["/t/bind"] = {1, 20, {File("big", 1000)}};
    CPostQueue queue;
    CRecorder seen;
    zmr_FolderScannerTask scanner(&seen, queue.Post(), std::move(reader));
    scanner.start();
    scanner.requestComputePath("/t");
    ASSERT_TRUE(queue.RunUntil([&] { return seen.idle == 1; }));
    // /t/bind is missing from the map altogether, not present with 0: the second meeting of device
    // 1, inode 20 yields no size report. The link adds neither bytes nor a folder.
    EXPECT_EQ(seen.sizes, (std::map<std::string, int64_t>{{"/t", 5}, {"/t/data", 1000}}));
}

TEST(FolderScanner, StaysOffTheKernelTreesAndTheMountRoots) {
    auto reader = std::make_unique<CFakeReader>();
    reader->folders["/"] = {1, 2, {Folder("proc"), Folder("sys"), Folder("dev"), Folder("run"), Folder("media"),
                                   Folder("mnt"), Folder("home"), File("vmlinuz", 7)}};
    // The six share one identity, so a walk that entered them would read just the first; even that
    // one would add a key the expected map lacks.
    for (const char* p : {"/proc", "/sys", "/dev", "/run", "/media", "/mnt"}) reader->folders[p] = {9, 3, {File("x", 1)}};
    reader->folders["/home"] = {1, 4, {File("h", 11)}};
    CPostQueue queue;
    CRecorder seen;
    zmr_FolderScannerTask scanner(&seen, queue.Post(), std::move(reader));
    scanner.start();
    scanner.requestComputePath("/");
    ASSERT_TRUE(queue.RunUntil([&] { return seen.idle == 1; }));
    EXPECT_EQ(seen.sizes, (std::map<std::string, int64_t>{{"/", 7}, {"/home", 11}}));
}

TEST(FolderScanner, ACancelStopsTheReportsOfItsRequest) {
    auto reader = std::make_unique<CFakeReader>();
    auto* fake = reader.get();
    fake->folders["/a"] = {1, 1, {File("x", 1), Folder("sub")}};
    fake->folders["/a/sub"] = {1, 2, {File("y", 2)}};
    fake->folders["/b"] = {1, 3, {File("z", 4)}};
    fake->gate = "/a";
    CPostQueue queue;
    CRecorder seen;
    zmr_FolderScannerTask scanner(&seen, queue.Post(), std::move(reader));
    scanner.start();
    scanner.requestComputePath("/a");
    // Once this returns the worker is inside /a, so the cancel below meets a request being read
    // and not one still waiting in the queue.
    fake->WaitUntilBlocked();
    scanner.requestComputePath("/b");
    // The folder being read and everything below it.
    EXPECT_TRUE(scanner.cancelRequestForPath("/a"));
    // Released after the cancel, the worker finishes reading /a, yet neither its 1 byte nor /a/sub
    // may reach the recorder.
    fake->Open();
    ASSERT_TRUE(queue.RunUntil([&] { return seen.idle == 1; }));
    EXPECT_EQ(seen.sizes, (std::map<std::string, int64_t>{{"/b", 4}}));
    EXPECT_EQ(seen.finished, (std::vector<std::string>{"/b"}));
    EXPECT_FALSE(scanner.cancelRequestForPath("/a"));
}

TEST(FolderScanner, QueueRulesAndTheSizeLimit) {
    velko::testing::CTempFolder dir;
    // The limit set below is 10 * 1048576 = 10485760 bytes and is inclusive: this file counts, the
    // next, one byte longer, does not.
    MakeFile(dir / "exact", 10485760);
    MakeFile(dir / "over", 10485761);
    CPostQueue queue;
    CRecorder seen;
    zmr_FolderScannerTask scanner(&seen, queue.Post());
    scanner.setFilters(std::make_shared<zmr_FilterList>(true), std::make_shared<zmr_FilterList>(false), {},
                       10 * 1048576);
    // Stopped: nothing is queued.
    scanner.requestComputePath(dir.Path());
    scanner.start();
    scanner.requestComputePath(dir.Path());
    ASSERT_TRUE(queue.RunUntil([&] { return seen.idle == 1; }));
    EXPECT_EQ(seen.sizes[dir.Path()], 10485760);
    EXPECT_EQ(seen.order.size(), 1u);
    // A cancel that finds the worker idle brings no second "finished".
    scanner.cancelAllRequests();
    scanner.requestComputePath(dir.Path(), std::make_shared<int>(2));
    // A "finished" posted by the cancel could bring idle to 2 before the second scan reports, and
    // the count below would then be 1 instead of 2.
    ASSERT_TRUE(queue.RunUntil([&] { return seen.idle == 2; }));
    EXPECT_EQ(seen.order.size(), 2u);
}

TEST(FolderScanner, EqualRequestsAreQueuedOnce) {
    auto reader = std::make_unique<CFakeReader>();
    auto* fake = reader.get();
    fake->folders["/g"] = {1, 1, {}};
    fake->folders["/x"] = {1, 2, {File("f", 3)}};
    fake->gate = "/g";
    CPostQueue queue;
    CRecorder seen;
    zmr_FolderScannerTask scanner(&seen, queue.Post(), std::move(reader));
    scanner.start();
    // Holding the worker in /g keeps the /x requests waiting in the queue together, where equal
    // ones can be recognised.
    scanner.requestComputePath("/g");
    fake->WaitUntilBlocked();
    auto context = std::make_shared<int>(1);
    scanner.requestComputePath("/x", context);
    scanner.requestComputePath("/x", context);
    // isEqual() compares the objects by address, so a new object makes this a request of its own,
    // while the repeat with the shared context is dropped.
    scanner.requestComputePath("/x", std::make_shared<int>(2));
    fake->Open();
    ASSERT_TRUE(queue.RunUntil([&] { return seen.idle == 1; }));
    EXPECT_EQ(seen.order, (std::vector<std::string>{"/g", "/x", "/x"}));
}

}  // namespace
}  // namespace velko::client::backup
