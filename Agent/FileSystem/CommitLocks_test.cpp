// A long commit keeps the locks its caller holds from the first row to the last: no other thread
// ever sees the caller's critical section from inside.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

constexpr int kLockedFolders = 120;
constexpr int kLockedFilesPerFolder = 5;

using testing_sharedb::CTickingClock;

// The caller marks its critical section under both locks (as SetSequence holds them around the
// sequence and the commit); a thread that takes the storage's lock meanwhile must never find the
// mark set.
TEST(CommitLocks, CommitNeverLetsGoOfTheCallersLocks) {
    testing::CTempFolder folder;
    CTickingClock clock;
    CMutex storageMutex;
    CShareDb db(folder / "share/shareinfo_1.db", true, &clock);
    db.Init();
    {
        CMutexLock storageLock(storageMutex);
        CMutexLock dbLock(db.Mutex());
        db.ServerDb().CreateStorage("/s", "S", 1);
        testing_sharedb::FillPending(db, kLockedFolders, kLockedFilesPerFolder);
    }

    bool insideCommit = false;  // guarded by storageMutex
    std::atomic<bool> started{false}, done{false};
    std::thread commit([&] {
        CMutexLock storageLock(storageMutex);
        CMutexLock dbLock(db.Mutex());
        insideCommit = true;
        started = true;
        try {
            db.ServerDb().CommitUpdates(nullptr);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        insideCommit = false;
        done = true;
    });
    ASSERT_TRUE(velko::testing::WaitUntil([&] { return started.load(); }));
    int seenInside = 0;
    std::thread other([&] {
        while (!done) {
            CMutexLock storageLock(storageMutex);
            if (insideCommit) ++seenInside;
        }
    });
    // A commit that waits on the clock is moved on.
    while (!done) {
        if (clock.WaiterCount() > 0) clock.Advance(1.0);
        std::this_thread::yield();
    }
    commit.join();
    other.join();
    EXPECT_EQ(0, seenInside) << "another thread entered the caller's critical section during the commit";
    CMutexLock dbLock(db.Mutex());
    EXPECT_EQ(db.Connection().executeint64("select count(*) from files"), kLockedFolders * kLockedFilesPerFolder);
}

}  // namespace
}  // namespace velko
