/*
 * Drives the folder status store against a SQLite database holding real item rows, and checks
 * download counts, local and upload figures, observer calls and commits. Items are created or
 * changed through m_Items, or bent with raw SQL into states the item code would not produce. A
 * call on m_Status then follows, because these tests ask for a folder's recalculation explicitly
 * after changing its files. Results are read back through the store's getters or straight from
 * folder_status. The fixture is itself the store's observer and logs each notification.
 */
#include "Agent/sync/store/FolderStatusDb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <limits>
#include <map>
#include <random>

#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/testing/TablesTestSupport.h"

namespace velko::sync {
namespace {

// The tables fixture is a base class, so m_Db and m_Items exist before the member m_Status is
// built on them. The observer base has a protected, non-virtual destructor: the store holds a
// plain pointer to the fixture and does not own it.
class FolderStatusDbTest : public ::testing::Test, public testing::CTablesFixture, public CFolderStatusDbClient {
protected:
    FolderStatusDbTest() : m_Status(m_Db, &m_Items) { m_Status.AddClient(this); }
    // The mask is logged at the moment of the call, so a "pre" entry shows the columns about to be
    // written, and a "post" entry shows whether the write has cleared them.
    void OnFolderStatusPreUpdate(CFolderStatus* s) override {
        m_Writes.push_back("pre " + std::to_string(s->m_FolderId) + " changed=" + std::to_string(s->m_ChangedColumns));
    }
    void OnFolderStatusPostUpdate(CFolderStatus* s) override {
        m_Writes.push_back("post " + std::to_string(s->m_FolderId) + " changed=" + std::to_string(s->m_ChangedColumns));
    }
    long Count(long long id) { return m_Status.GetDownloadCount(id); }
    // Every row's four size figures; rows of zeros are the same as no row.
    std::map<long long, SFolderFigures> Figures() {
        // Read with SQL rather than through the store, so that looking at the figures cannot
        // create a row. Dropping zero rows lets two states compare equal when one has an untouched
        // row and the other has none.
        std::map<long long, SFolderFigures> out;
        sqlite3x::sqlite3_command c(m_Db, "select folder_id, local_count, local_size, upload_count, upload_size "
                                          "from folder_status");
        sqlite3x::sqlite3_reader r = c.executereader();
        while (r.read()) {
            SFolderFigures f{r.getint64(1), r.getint64(2), r.getint64(3), r.getint64(4)};
            if (!(f == SFolderFigures())) out[r.getint64(0)] = f;
        }
        return out;
    }

    CFolderStatusDb m_Status;
    std::vector<std::string> m_Writes;
};

TEST_F(FolderStatusDbTest, DownloadCountsClimbAndFall) {
    CSyncItemPtr top = Add(0, ITEM_TYPE_FOLDER, "top");
    CSyncItemPtr a = Add(top->id(), ITEM_TYPE_FOLDER, "a");
    CSyncItemPtr b = Add(a->id(), ITEM_TYPE_FOLDER, "b");
    EXPECT_FALSE(m_Status.UpdateParentDownloadCountUp(0));
    EXPECT_TRUE(m_Status.UpdateParentDownloadCountUp(b->id()));  // rows made on the way up
    // One decimal digit per level: b in the hundreds, a in the tens, top in the ones. 111 means
    // one pending at each level; the packing holds while each count stays below 10.
    EXPECT_EQ(Count(b->id()) * 100 + Count(a->id()) * 10 + Count(top->id()), 111);
    EXPECT_TRUE(m_Status.UpdateParentDownloadCountUp(b->id()));  // b already pending: the parents stay
    EXPECT_EQ(Count(b->id()) * 100 + Count(a->id()) * 10 + Count(top->id()), 211);
    // Only the step that brings b to 0 lowers the parents. b goes 2 to 1 and the parents stay at
    // 1; then b goes 1 to 0 and a and top follow; the third call finds b at 0 and returns false.
    EXPECT_TRUE(m_Status.UpdateParentDownloadCountDown(b->id()));
    EXPECT_TRUE(m_Status.UpdateParentDownloadCountDown(b->id()));
    EXPECT_FALSE(m_Status.UpdateParentDownloadCountDown(b->id()));
    // The times are summed as well, because climbing must leave count_set_time at 0. A nonzero
    // time marks a count that was set explicitly.
    EXPECT_EQ(m_Db.executeint("select sum(download_count) + sum(count_set_time) from folder_status"), 0);

    // A count set explicitly stops the climb until it is reset.
    m_Status.UpdateDownloadCount(a->id(), 3, 500);
    EXPECT_FALSE(m_Status.UpdateParentDownloadCountUp(a->id()));
    EXPECT_TRUE(m_Status.UpdateParentDownloadCountUp(b->id()));
    // b rises from 0 to 1, but a keeps its explicit 3 and top is not reached, hence 130. The call
    // still returns true because b itself was counted.
    EXPECT_EQ(Count(b->id()) * 100 + Count(a->id()) * 10 + Count(top->id()), 130);
    m_Status.ResetDownloadCounters(500);  // only counts set before 500 go
    EXPECT_EQ(Count(a->id()), 3);
    m_Status.ResetDownloadCounters(501);  // counted ones carry time 0: they go too
    EXPECT_EQ(Count(b->id()) * 100 + Count(a->id()) * 10 + Count(top->id()), 0);
    // Leaves one counted row and one explicit row with a late time, to show that UpdatesComplete
    // clears both kinds whatever their time.
    m_Status.UpdateParentDownloadCountUp(b->id());
    m_Status.UpdateDownloadCount(a->id(), 4, 900);
    m_Status.UpdatesComplete();
    EXPECT_EQ(m_Db.executeint("select count() from folder_status where download_count>0"), 0);
    EXPECT_THROW(m_Status.Load(9999), CConsistencyError);
}

TEST_F(FolderStatusDbTest, ObserversSurroundEveryWrite) {
    CSyncItemPtr top = Add(0, ITEM_TYPE_FOLDER, "top");
    m_Status.UpdateDownloadCount(top->id(), 2, 7);
    m_Status.UpdateDownloadCount(top->id(), 2, 7);  // unchanged: no write
    const std::string id = std::to_string(top->id());
    // Bits 2 and 5, so 4 + 32 = 36. The exact two-entry list below also shows that making the row
    // on first use is not announced as a write of its own.
    const std::string mask = std::to_string((1 << CFolderStatus::COL_DOWNLOAD_COUNT) |
                                            (1 << CFolderStatus::COL_COUNT_SET_TIME));
    EXPECT_THAT(m_Writes, ::testing::ElementsAre("pre " + id + " changed=" + mask, "post " + id + " changed=0"));
    m_Db.executenonquery("delete from folder_status");
    // A record built by hand for a row that no longer exists. Its id is right and a column is
    // marked, so Update has something to write and must notice that no row took it.
    CFolderStatusPtr gone(new CFolderStatus());
    gone->Set(CFolderStatus::COL_FOLDER_ID, gone->m_FolderId, top->id());
    // The literal has to be 1L: Set deduces T from both the field and the value, and a plain int
    // would not match the long field.
    gone->Set(CFolderStatus::COL_LOCAL_COUNT, gone->m_LocalCount, 1L);
    EXPECT_THROW(m_Status.Update(gone.Get()), CConsistencyError);
}

TEST_F(FolderStatusDbTest, UploadFiguresOfAFolderAndItsSubtree) {
    CSyncItemPtr top = Add(0, ITEM_TYPE_FOLDER, "top");
    CSyncItemPtr sub = Add(top->id(), ITEM_TYPE_FOLDER, "sub");
    // Each file comes out at 100 bytes, so count * 1000 + size below reads as one 1100 per counted
    // file.
    auto file = [&](long long parent, const char* name, ESyncItemStatus status, uint32_t flags, uint32_t content) {
        CSyncItemPtr f = NewItem(parent, ITEM_TYPE_FILE, name);
        f->set_status(status);
        f->set_flags(flags);
        f->set_content_flags(content);
        m_Items.Create(f.Get(), NO_SYNC_OPERATION);
    };
    file(top->id(), "up", AgentDirty, FLAG_NOTIFY_DIRTY, 0);
    file(top->id(), "quiet", AgentDirty, 0, 0);  // dirty but not announced: local only
    file(top->id(), "filtered", AgentDirty, FLAG_NOTIFY_DIRTY, CONTENT_FLAG_FILTER);
    file(top->id(), "obsolete", AgentObsolete, 0, 0);
    file(sub->id(), "rej", DirtyRejected, FLAG_NOTIFY_DIRTY, 0);
    file(sub->id(), "placeholder", NewPlaceholder, 0, 0);
    m_Status.RecalculateLocalSize(sub->id());
    // Recalculating top after sub must keep sub's share in top's row. Locally that is "up",
    // "quiet" and "rej", 3300. The filtered, obsolete and placeholder files enter neither figure.
    m_Status.RecalculateLocalSize(top->id());
    long long count = 0, size = 0;
    m_Status.GetUploadSize(top->id(), count, size, false);
    EXPECT_EQ(count * 1000 + size, 1100);
    // The subtree adds "rej" from sub to "up", giving 2200: a rejected dirty file still waits for
    // upload.
    m_Status.GetUploadSize(top->id(), count, size, true);
    EXPECT_EQ(count * 1000 + size, 2200);
    // Without a folder id the totals cover the whole tree. They equal top's figures because top is
    // the only folder at the root.
    m_Status.GetUploadSize(count, size);
    EXPECT_EQ(count * 1000 + size, 2200);
    m_Status.GetLocalSize(top->id(), count, size);
    EXPECT_EQ(count * 1000 + size, 3300);
    m_Status.GetLocalSize(count, size);
    EXPECT_EQ(count * 1000 + size, 3300);
    // count and size still hold 3 and 300 here, so the zeros show that the call overwrites its
    // outputs for an unknown folder.
    m_Status.GetLocalSize(9999, count, size);
    EXPECT_EQ(count + size, 0);
}

TEST_F(FolderStatusDbTest, AFoldersFileFiguresMatchARowByRowCountWhateverTheSizesHold) {
    // Sizes as a damaged or hostile database may hold them: the figures must come out as a count
    // that reads each row's size as an integer and wraps on overflow.
    const long long kMax = std::numeric_limits<long long>::max();
    const long long kMin = std::numeric_limits<long long>::min();
    struct SCase {
        const char* what;
        std::vector<std::string> sizes;  // SQL literals, one file each; every odd one waits for upload
        SFolderFigures expected;         // added to {1, 1, 1, 1}
    };
    // Plain sizes: locally 1+10+20+300 = 331 in 1+3 files; waiting are the first and third,
    // 1+10+300 = 311. In the first overflow case the starting 1 plus kMax already wraps to kMin,
    // and 5 more gives kMin + 5. In the last, 1 + kMax + 1 - 3 wraps and comes back to kMax - 1,
    // so a sum must not be given up at the first overflow.
    const SCase cases[] = {
        {"no files", {}, {1, 1, 1, 1}},
        {"plain sizes", {"10", "20", "300"}, {4, 331, 3, 311}},
        {"a real size is cut to its integer", {"2.75", "1"}, {3, 4, 2, 3}},
        {"a text size is read as its leading number", {"'12abc'", "3"}, {3, 16, 2, 13}},
        {"an overflow wraps", {std::to_string(kMax), "5"}, {3, kMin + 5, 2, kMin}},
        {"an overflow on the way ends in range", {std::to_string(kMax), "1", "-3"}, {4, kMax - 1, 3, kMax - 2}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        m_Db.executenonquery("delete from sync_items");
        CSyncItemPtr folder = Add(0, ITEM_TYPE_FOLDER, "folder");
        // Rows that never count, whatever their size.
        for (ESyncItemStatus status : {AgentObsolete, NewPlaceholder}) {
            CSyncItemPtr f = NewItem(folder->id(), ITEM_TYPE_FILE, "skipped" + std::to_string(status));
            f->set_status(status);
            m_Items.Create(f.Get(), NO_SYNC_OPERATION);
        }
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            CSyncItemPtr f = NewItem(folder->id(), ITEM_TYPE_FILE, "f" + std::to_string(i));
            // Indexes 0, 2 and so on are dirty and announced. The others carry the same flag but
            // are in sync, so the status alone keeps them out of the upload figures.
            f->set_status(i % 2 == 0 ? AgentDirty : InSync);
            f->set_flags(FLAG_NOTIFY_DIRTY);
            m_Items.Create(f.Get(), NO_SYNC_OPERATION);
            // The size goes in as SQL text because SQLite lets a column hold a real or text value,
            // which an integer setter could not store.
            m_Db.executenonquery("update sync_items set size=" + c.sizes[i] + " where id=" + std::to_string(f->id()));
        }
        // The two skipped rows get the largest size, so counting either one would shift the size
        // sum as well as the count.
        m_Db.executenonquery("update sync_items set size=" + std::to_string(kMax) + " where status in (" +
                             std::to_string(AgentObsolete) + "," + std::to_string(NewPlaceholder) + ")");
        // Starts from ones, not zeros, so the result shows that the call adds to what the caller
        // passes in.
        SFolderFigures f{1, 1, 1, 1};
        m_Items.ComputeLocalFileSize(folder->id(), f.m_LocalCount, f.m_LocalSize, f.m_UploadCount, f.m_UploadSize);
        EXPECT_EQ(f.m_LocalCount, c.expected.m_LocalCount);
        EXPECT_EQ(f.m_LocalSize, c.expected.m_LocalSize);
        EXPECT_EQ(f.m_UploadCount, c.expected.m_UploadCount);
        EXPECT_EQ(f.m_UploadSize, c.expected.m_UploadSize);
    }
}

TEST_F(FolderStatusDbTest, ANegativeFigureRecomputesTheSubtreeInstead) {
    CSyncItemPtr top = Add(0, ITEM_TYPE_FOLDER, "top");
    CSyncItemPtr sub = Add(top->id(), ITEM_TYPE_FOLDER, "sub");
    CSyncItemPtr f = Add(sub->id(), ITEM_TYPE_FILE, "f");
    m_Status.RecalculateLocalSizeTree(0);
    // The parent's row lost its figures (a crash between two writes, say).
    m_Db.executenonquery("update folder_status set local_count=0, local_size=0 where folder_id=" +
                         std::to_string(top->id()));
    // sub still holds 1 file while top was forced to 0. Recalculating sub yields a difference of
    // -1, and 0 - 1 at top is what triggers the recompute.
    m_Items.Delete(f.Get(), CL_FILE_DELETE);
    m_Status.RecalculateLocalSize(sub->id());  // -1 would reach the parent: recomputed instead
    EXPECT_EQ(m_Db.executeint("select count() from folder_status where local_count<0 or local_size<0"), 0);
    // Not merely non-negative: with the only file gone, both rows must be back at zero, which
    // Figures leaves out.
    EXPECT_TRUE(Figures().empty());
}

TEST_F(FolderStatusDbTest, RandomChangesKeepTheFiguresOfAFreshRecount) {
    // A fixed seed, so a failing sequence can be repeated.
    std::mt19937 random(22);
    std::vector<long long> folders;
    std::vector<CSyncItemPtr> files;
    for (int i = 0; i < 3; ++i) folders.push_back(Add(0, ITEM_TYPE_FOLDER, "p" + std::to_string(i))->id());
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const ESyncItemStatus statuses[] = {InSync, AgentDirty, DirtyRejected, AgentObsolete, NewPlaceholder, ServerDirty};
    // One transaction around all the steps; the store's climbs run inside it instead of committing
    // one by one.
    sqlite3x::sqlite3_transaction t(m_Db);
    for (int step = 0; step < 10000; ++step) {
        const unsigned what = random() % 10;
        long long touched = 0;
        // Out of ten draws, two create a file, one a folder, five change a file and two delete
        // one. With no files left the step creates one, and at 200 folders the folder draw becomes
        // a change.
        if (what < 2 || files.empty()) {
            CSyncItemPtr f = NewItem(folders[pick(folders.size())], ITEM_TYPE_FILE, "f" + std::to_string(step));
            f->set_size(random() % 1000);
            m_Items.Create(f.Get(), NO_SYNC_OPERATION);
            files.push_back(f);
            touched = f->parent_id();
        } else if (what < 3 && folders.size() < 200) {
            folders.push_back(Add(folders[pick(folders.size())], ITEM_TYPE_FOLDER, "d" + std::to_string(step))->id());
            // A new folder is empty and alters no figure, so there is nothing to recalculate.
            continue;
        } else if (what < 8) {
            CSyncItemPtr f = files[pick(files.size())];
            switch (random() % 4) {
                case 0: f->set_size(random() % 1000); break;
                case 1: f->set_status(statuses[pick(std::size(statuses))]); break;
                case 2: f->set_flags(f->flags() ^ FLAG_NOTIFY_DIRTY); break;
                default: f->set_content_flags(f->content_flags() ^ CONTENT_FLAG_FILTER); break;
            }
            m_Items.Update(f.Get(), NO_SYNC_OPERATION);
            touched = f->parent_id();
        } else {
            const size_t i = pick(files.size());
            // The parent is taken before the erase, after which index i refers to another file or
            // to none.
            touched = files[i]->parent_id();
            m_Items.Delete(files[i].Get(), CL_FILE_DELETE);
            files.erase(files.begin() + static_cast<long>(i));
        }
        // Only the file's own folder is recalculated. The folders above it get their figures from
        // the climbing difference, which is what this test compares with a full recount.
        m_Status.RecalculateLocalSize(touched);
    }
    // Copied before the rows are zeroed; the recount then starts from nothing and cannot inherit a
    // drifted figure.
    const auto incremental = Figures();
    m_Db.executenonquery("update folder_status set local_count=0, local_size=0, upload_count=0, upload_size=0");
    m_Status.RecalculateLocalSizeTree(0);
    t.commit();
    const auto fresh = Figures();
    // Rows of zeros are left out, so this demands more than 20 folders with figures and keeps the
    // comparison from passing on nearly empty maps.
    EXPECT_GT(fresh.size(), 20u);
    EXPECT_TRUE(incremental == fresh);
}

// A climb writes a row per level: it goes in as one commit, or, inside a caller's transaction, in
// the caller's; a climb that fails half-way leaves no level written.
TEST_F(FolderStatusDbTest, AClimbIsOneCommitAndAllOrNothing) {
    int commits = 0;
    // SQLite calls the hook at each commit on this connection; returning 0 lets the commit
    // proceed, while a nonzero value would turn it into a rollback.
    sqlite3_commit_hook(
        m_Db.db(),
        [](void* n) {
            ++*static_cast<int*>(n);
            return 0;
        },
        &commits);
    CSyncItemPtr top = Add(0, ITEM_TYPE_FOLDER, "top");
    CSyncItemPtr a = Add(top->id(), ITEM_TYPE_FOLDER, "a");
    CSyncItemPtr b = Add(a->id(), ITEM_TYPE_FOLDER, "b");
    auto counts = [&] { return Count(b->id()) * 100 + Count(a->id()) * 10 + Count(top->id()); };
    // Same digit order as counts, for local_count. A folder absent from Figures had only zeros and
    // counts as 0.
    auto local = [&] {
        const auto f = Figures();
        long long sum = 0;
        for (long long id : {b->id(), a->id(), top->id()}) {
            auto it = f.find(id);
            sum = sum * 10 + (it == f.end() ? 0 : it->second.m_LocalCount);
        }
        return sum;
    };
    struct SCase {
        const char* name;
        bool callerTransaction;
        std::function<void()> climb;
        int commits;
        std::function<long long()> state;
        long long expected;
    };
    // The cases run in order and build on each other. Setting b from 1 file to 3 sends a
    // difference of 2 upward, so 111 becomes 333; its bytes go from 5 to 9, which is why the later
    // {-3, -9} brings all three levels to exactly 0. The folder 0 case expects the 111 left by the
    // count inside the caller's transaction.
    const SCase cases[] = {
        {"count up, rows made on the way", false, [&] { m_Status.UpdateParentDownloadCountUp(b->id()); }, 1, counts,
         111},
        {"count down to the top", false, [&] { m_Status.UpdateParentDownloadCountDown(b->id()); }, 1, counts, 0},
        {"size difference up three levels", false, [&] { m_Status.UpdateLocalFolderSizeDiff(b->id(), {1, 5, 0, 0}); },
         1, local, 111},
        {"size set at the bottom, difference above", false,
         [&] { m_Status.UpdateLocalFolderSize(b->id(), {3, 9, 0, 0}); }, 1, local, 333},
        {"count up inside the caller's transaction", true, [&] { m_Status.UpdateParentDownloadCountUp(b->id()); }, 1,
         counts, 111},
        {"size difference inside the caller's transaction", true,
         [&] { m_Status.UpdateLocalFolderSizeDiff(b->id(), {-3, -9, 0, 0}); }, 1, local, 0},
        {"nothing to count for folder 0", false, [&] { m_Status.UpdateParentDownloadCountUp(0); }, 0, counts, 111},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Creating the folders and the previous cases may have committed too; only this climb is
        // to be counted.
        commits = 0;
        if (c.callerTransaction) {
            sqlite3x::sqlite3_transaction transaction(m_Db);
            c.climb();
            // Nothing may be committed while the caller's transaction is open; the single commit
            // expected below is the caller's own.
            EXPECT_EQ(commits, 0);
            transaction.commit();
        } else {
            c.climb();
        }
        EXPECT_EQ(commits, c.commits);
        EXPECT_EQ(c.state(), c.expected);
    }

    // top's parent made b: the climb from b counts b and a, then meets b again. Nothing stays
    // counted, neither from this climb nor half of it.
    m_Db.executenonquery("update sync_items set parent_id=" + std::to_string(b->id()) + " where id=" +
                         std::to_string(top->id()));
    // The parent is stored in both tables, so the loop is put into both and they agree.
    m_Db.executenonquery("update folder_status set parent_id=" + std::to_string(b->id()) + " where folder_id=" +
                         std::to_string(top->id()));
    // Clears the 111 left by the cases, so that the zero after the failed climb can only mean its
    // writes were rolled back.
    m_Status.UpdatesComplete();
    ASSERT_EQ(counts(), 0);
    EXPECT_THROW(m_Status.UpdateParentDownloadCountUp(b->id()), CConsistencyError);
    EXPECT_EQ(counts(), 0);
    EXPECT_THROW(m_Status.UpdateLocalFolderSizeDiff(b->id(), {1, 1, 0, 0}), CConsistencyError);
    EXPECT_EQ(local(), 0);
    // The hook holds the address of the local counter, so it is detached before that goes out of
    // scope.
    sqlite3_commit_hook(m_Db.db(), nullptr, nullptr);
}

TEST_F(FolderStatusDbTest, ParentCycleEndsEveryWalk) {
    CSyncItemPtr a = Add(0, ITEM_TYPE_FOLDER, "A");
    CSyncItemPtr b = Add(a->id(), ITEM_TYPE_FOLDER, "B");
    // Gives B one file's figures to carry upward when it is recalculated.
    Add(b->id(), ITEM_TYPE_FILE, "f");
    m_Db.executenonquery("update sync_items set parent_id=" + std::to_string(b->id()) + " where id=" +
                         std::to_string(a->id()));
    // True only for the cycle error. The message is compared because CConsistencyError is also
    // thrown for a vanished row or a folder without an item, and the type alone would accept
    // those.
    auto cycle = [](auto&& fn) {
        try {
            fn();
        } catch (const CConsistencyError& e) {
            return e.Message() == "Sync item parent cycle";
        }
        return false;
    };
    EXPECT_TRUE(cycle([&] { m_Status.UpdateParentDownloadCountUp(b->id()); }));
    // The failed climb left nothing counted: both counts are set here for the climb down.
    m_Status.UpdateDownloadCount(b->id(), 1, 0);
    // With a at 1 as well, the climb down empties b, then a, and meets b again. Time 0 makes both
    // look counted rather than explicitly set.
    m_Status.UpdateDownloadCount(a->id(), 1, 0);
    EXPECT_TRUE(cycle([&] { m_Status.UpdateParentDownloadCountDown(b->id()); }));
    EXPECT_TRUE(cycle([&] { m_Status.UpdateLocalFolderSizeDiff(b->id(), {1, 1, 0, 0}); }));
    EXPECT_TRUE(cycle([&] { m_Status.RecalculateLocalSize(b->id()); }));
    // The tree recount goes from a folder down to its subfolders, so this checks the loop in the
    // opposite direction to the climbs above.
    EXPECT_TRUE(cycle([&] { m_Status.RecalculateLocalSizeTree(a->id()); }));
}

}  // namespace
}  // namespace velko::sync
