// The commits of the service's answers: the upload decision, uploads, folder creations, renames,
// deletes, the repair of a server file id held twice, and the entropy text and rows.
#include <gtest/gtest.h>

#include <memory>

#include "Agent/store/entropy/EntropyCalculator.h"
#include "Agent/sync/store/FileRecords.h"
#include "Agent/sync/update/testing/LocalUpdateFixture.h"

namespace velko::sync {
namespace {

using testing::CLocalUpdateFixture;

// Serves as expected output and as input. The elements follow one another without a separator, as
// AppendParam writes them, and each value has the decimals its format gives: 6.5 appears as 6.50,
// piAprox with three.
const std::string kText =
    "<Param name = \"Average\" val = \"4.27\" />"
    "<Param name = \"Entropy\" val = \"7.99\" />"
    "<Param name = \"EntropyLow\" val = \"6.50\" />"
    "<Param name = \"EntropyAvg\" val = \"7.21\" />"
    "<Param name = \"HLProp\" val = \"1.25\" />"
    "<Param name = \"piAprox\" val = \"0.125\" />"
    "<Param name = \"type\" val = \"PDF\" />"
    "<Param name = \"Encrypted\" val = \"false\" />";

TEST(EntropyText, IsWrittenByteForByteInTheFixedOrder) {
    EXPECT_EQ(EntropyText(4.27, 7.99, 6.5, 7.21, 1.25, 0.125, "PDF", false), kText);
    // Values that don't fit the formats show the rounding: 7.9512 becomes 7.95 and 3.14159 becomes
    // 3.142. The empty type still gets its element.
    const std::string text = EntropyText(7.9512, 0, 0, 0, 0, 3.14159, "", true);
    EXPECT_EQ(ParseEntropy(text, "Average"), "7.95");
    EXPECT_EQ(ParseEntropy(text, "piAprox"), "3.142");
    EXPECT_EQ(ParseEntropy(text, "Entropy"), "0.00");
    EXPECT_EQ(ParseEntropy(text, "type"), "");
    EXPECT_EQ(ParseEntropy(text, "Encrypted"), "true");
}

// The short texts cover the bounds check. With the key at 15, the value of "Average" would start
// at 31, while the text ending in `" v` has only 25 characters. The empty key gives start 9, and
// the quote at 13 ends the value "9abc".
TEST(ParseEntropy, FindsTheValueNineCharactersAfterTheKey) {
    struct SCase {
        std::string text;
        std::string key;
        std::string value;
    } cases[] = {
        {kText, "Average", "4.27"},
        {kText, "Entropy", "7.99"},     // the first occurrence is its own element
        {kText, "EntropyLow", "6.50"},
        {kText, "EntropyAvg", "7.21"},
        {kText, "piAprox", "0.125"},
        {kText, "type", "PDF"},
        {kText, "Encrypted", "false"},
        {kText, "Missing", ""},
        {"", "Average", ""},
        {"Avg", "Average", ""},                                       // shorter than the key
        {"<Param name = \"Average\" val = \"4.27", "Average", "4.27"},  // no closing quote
        {"<Param name = \"Average", "Average", ""},                  // no room for a value
        {"<Param name = \"Average\" v", "Average", ""},
        {"0123456789abc\"rest", "", "9abc"},                          // an empty key stands at 0
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.key);
        EXPECT_EQ(ParseEntropy(c.text, c.key), c.value);
    }
}

// Adds an entropy reader and a file with an upload history to the shared fixture. Tests make their
// store calls inside OnEngine or Read, then look at the outcome through Reload and TakeOps.
class LocalCommitsTest : public CLocalUpdateFixture {
protected:
    // Loads by item id with the constructor UpdateFileEntropy uses itself, so an item without a
    // row would show item id 0.
    CFileEntropy EntropyRow(long long id) {
        return Read<CFileEntropy>([&] { return CFileEntropy(Items().Connection(), id); });
    }
    // A file that was uploaded once: server file id and time stamp, md5 and signature stored.
    CSyncItemPtr Uploaded(const std::string& name, ESyncItemStatus status, uint32_t flags, const std::string& id) {
        CSyncItemPtr item = Plant(m_Project->id(), ITEM_TYPE_FILE, name, status, flags, id);
        OnEngine([&] {
            // The time stamp and both hashes are the baseline CheckShouldUpload compares against.
            // Without the time stamp it could not answer that content is unchanged.
            item->set_srv_lut("lut-1");
            item->set_md5("md5-old");
            item->set_signature("sig-old");
            Items().Update(item.Get(), NO_SYNC_OPERATION);
        });
        // Throws away the operations recorded during the setup, so a test's own TakeOps lists only
        // what the call under test wrote.
        TakeOps();
        return item;
    }
};

TEST_F(LocalCommitsTest, EntropyRowsStoreTheTextsFigures) {
    struct SCase {
        const char* name;
        std::string text;
        // The first and the last of the six figures are checked. They sit at either end of kReals,
        // so a shift in the pairing of keys and columns would show in one of them.
        double average;
        double piAprox;
        std::string type;
        bool encrypted;
    } cases[] = {
        {"full", kText, 4.27, 0.125, "PDF", false},
        {"true", EntropyText(1, 2, 3, 4, 5, 6, "ZIP", true), 1, 6, "ZIP", true},
        {"True is not true", EntropyText(1, 2, 3, 4, 5, 6, "", false).replace(kText.size() - 10, 5, "True"), 1, 6, "",
         false},
        {"no Encrypted element", "<Param name = \"Average\" val = \"2.5\" />", 2.5, 0, "", false},
        {"unreadable value", "<Param name = \"Average\" val = \"n/a\" />", 0, 0, "", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item = Plant(m_Project->id(), ITEM_TYPE_FILE, c.name, InSync, 0);
        // Each case uses a fresh item, so the row is created here. Replacing a row is covered
        // after the loop.
        OnEngine([&] { Local().UpdateFileEntropy(item.Get(), c.text); });
        CFileEntropy row = EntropyRow(item->id());
        EXPECT_EQ(row.item_id(), item->id());
        EXPECT_DOUBLE_EQ(row.average(), c.average);
        EXPECT_DOUBLE_EQ(row.piAprox(), c.piAprox);
        EXPECT_EQ(row.file_type(), c.type);
        EXPECT_EQ(row.encrypted(), c.encrypted);
        // An exact comparison, which holds as long as the clock gives the same value for the write
        // and for this check.
        EXPECT_EQ(row.last_update(), CRacyItems::WallNow());
    }
    // A second text replaces the row; an empty one changes nothing.
    CSyncItemPtr item = Plant(m_Project->id(), ITEM_TYPE_FILE, "again", InSync, 0);
    // Three calls on one item: the first creates the row, the second has to find and update it,
    // and the third returns before touching it.
    OnEngine([&] {
        Local().UpdateFileEntropy(item.Get(), kText);
        Local().UpdateFileEntropy(item.Get(), EntropyText(9, 9, 9, 9, 9, 9, "X", true));
        Local().UpdateFileEntropy(item.Get(), "");
    });
    // Turning the row back into text compares all eight values at once, so one left over from
    // kText would show.
    EXPECT_EQ(EntropyText(EntropyRow(item->id())), EntropyText(9, 9, 9, 9, 9, 9, "X", true));
}

// The engine hands out the store's real calculator; its text goes into a row and comes back
// out of it byte for byte.
TEST_F(LocalCommitsTest, TheEnginesCalculatorTextRoundTripsThroughTheRow) {
    // At 4095 no calculator is handed out, so a caller has to expect null.
    EXPECT_EQ(m_Core->CreateEntropyCalculator(4095, "/p/small"), nullptr);
    // The caller owns the returned object; the unique_ptr releases it.
    std::unique_ptr<CEntropyCalculatorInterface> calculator(m_Core->CreateEntropyCalculator(65536, "/p/a"));
    // Checks the concrete class behind the interface. It is an ASSERT because the calls below
    // would otherwise go through a null pointer.
    ASSERT_NE(dynamic_cast<CEntropyCalculator*>(calculator.get()), nullptr);
    std::vector<uint8_t> bytes(65536);
    uint32_t x = 12345;
    // A generator with a fixed seed fills the buffer with the same bytes on each run. The unsigned
    // product wraps at 32 bits by definition, and the top byte of the state is used.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    // Feeds the 65536 bytes as 16 blocks of 4096, in order.
    for (size_t i = 0; i < bytes.size(); i += 4096) calculator->CalculateBufferData(4096, bytes.data() + i);
    std::string text;
    calculator->FinalizeCalculation(text);
    CSyncItemPtr item = Plant(m_Project->id(), ITEM_TYPE_FILE, "a", InSync, 0);
    OnEngine([&] { Local().UpdateFileEntropy(item.Get(), text); });
    // Holds only if the calculator writes the same keys, order and decimals as EntropyText. A
    // figure with more decimals than the format would come back rounded and differ.
    EXPECT_EQ(EntropyText(EntropyRow(item->id())), text);
}

// Either matching hash is enough to count as unchanged: the first case has a different md5, the
// second a different signature. The "not dirty" case returns true despite its equal signature,
// because no comparison takes place.
TEST_F(LocalCommitsTest, CheckShouldUploadCommitsUnchangedContentWithoutSending) {
    // Named variables, since the cases point to them and nullptr has to stand for a hash that was
    // not given.
    const std::string sigOld = "sig-old", sigNew = "sig-new", md5Old = "md5-old", md5New = "md5-new";
    struct SCase {
        const char* name;
        ESyncItemStatus status;
        uint32_t flags;
        const std::string* signature;
        const std::string* md5;
        // The expected return value, which also tells which operations are expected: none when the
        // upload goes on, one when the item is committed here.
        bool upload;
        ESyncItemStatus statusAfter;
        uint32_t flagsAfter;
    } cases[] = {
        {"same signature", AgentDirty, FLAG_NOTIFY_DIRTY, &sigOld, &md5New, false, InSync, 0},
        {"same md5, other signature", AgentDirty, FLAG_NOTIFY_DIRTY, &sigNew, &md5Old, false, InSync, 0},
        {"signature equal to the md5 counts as none", AgentDirty, FLAG_NOTIFY_DIRTY, &md5New, &md5New, true,
         AgentDirty, FLAG_NOTIFY_DIRTY},
        {"changed", AgentDirty, FLAG_NOTIFY_DIRTY, &sigNew, &md5New, true, AgentDirty, FLAG_NOTIFY_DIRTY},
        {"nothing given", AgentDirty, FLAG_NOTIFY_DIRTY, nullptr, nullptr, true, AgentDirty, FLAG_NOTIFY_DIRTY},
        {"rename pending", AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_NOTIFY_RENAME, &sigOld, nullptr, false, AgentDirty,
         FLAG_NOTIFY_RENAME},
        {"rejected", DirtyRejected, FLAG_NOTIFY_DIRTY, &sigOld, nullptr, false, InSync, 0},
        {"unsubscribing", AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_UNSUBSCRIBE, &sigOld, nullptr, false, PendingDelete, 0},
        {"not dirty", InSync, 0, &sigOld, nullptr, true, InSync, 0},
        {"conflict, changed: the server update keeps it", AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_CONFLICT, &sigNew,
         nullptr, true, AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_CONFLICT},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server file id, f1, f2 and so on, because two rows with one id
        // would break the unique constraint.
        CSyncItemPtr item = Uploaded(c.name, c.status, c.flags, "f" + std::to_string(++n));
        const bool upload = Read<bool>([&] { return Local().CheckShouldUpload(item.Get(), c.signature, c.md5); });
        EXPECT_EQ(upload, c.upload);
        // Reads the stored row, so a change made only to the object in memory would not pass.
        CSyncItemPtr after = Reload(item->id());
        EXPECT_EQ(after->status(), c.statusAfter);
        EXPECT_EQ(after->flags(), c.flagsAfter);
        // A decision to upload must leave the store untouched. Unchanged content is written
        // exactly once, also when an unsubscribe turns it into a pending delete.
        const std::vector<std::string> expected =
            c.upload ? std::vector<std::string>{} : std::vector<std::string>{Op("update", item->id(), CL_FILE_NOT_MODIFIED)};
        EXPECT_EQ(TakeOps(), expected);
    }
    // Without a server time stamp nothing counts as unchanged.
    CSyncItemPtr fresh = Plant(m_Project->id(), ITEM_TYPE_FILE, "fresh", AgentDirty, FLAG_NOTIFY_DIRTY, "f-fresh");
    // This item has a server file id but no time stamp, so the upload goes ahead without its
    // hashes being compared.
    EXPECT_TRUE(Read<bool>([&] { return Local().CheckShouldUpload(fresh.Get(), &sigOld, &md5Old); }));
}

// Two rows of one name, both in conflict and each with its own server file id. Committing one as
// unchanged has to end the conflict on both sides.
TEST_F(LocalCommitsTest, NotModifiedReleasesTheCompetingItemsConflict) {
    CSyncItemPtr other = Plant(m_Project->id(), ITEM_TYPE_FILE, "a.txt", InSync, FLAG_CONFLICT, "f-other");
    CSyncItemPtr item = Uploaded("a.txt", AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_CONFLICT, "f-item");
    // Called directly, without CheckShouldUpload, so the method's own status check is passed here
    // as well.
    OnEngine([&] { Local().CommitFileNotModified(item.Get()); });
    EXPECT_EQ(Reload(other->id())->flags(), 0u);
    EXPECT_EQ(Reload(item->id())->status(), InSync);
    EXPECT_EQ(Reload(item->id())->flags(), 0u);
}

// Size 0 matches the planted items throughout, so only the snapshot's mtime and the flags tell the
// cases apart.
TEST_F(LocalCommitsTest, CommitFileUploadedByWhatChangedSinceTheCopy) {
    struct SCase {
        const char* name;
        uint32_t flags;
        long mtime;  // of the uploaded snapshot; the item holds 10
        ESyncItemStatus status;
        // The conflict case stays dirty although mtime and size match, because its notify-dirty
        // flag survives the commit and blocks ResetStatus.
        uint32_t flagsAfter;
        ESyncOperation operation;
    } cases[] = {
        {"unchanged", FLAG_NOTIFY_DIRTY, 10, InSync, 0, CL_FILE_MERGED},
        {"first upload", FLAG_NOTIFY_DIRTY | FLAG_UPLOAD, 10, InSync, 0, CL_FILE_UPLOADED},
        {"changed meanwhile", FLAG_NOTIFY_DIRTY, 9, AgentDirty, FLAG_NOTIFY_DIRTY, CL_FILE_MERGED},
        {"conflict keeps notify-dirty", FLAG_NOTIFY_DIRTY | FLAG_CONFLICT, 10, AgentDirty,
         FLAG_NOTIFY_DIRTY | FLAG_CONFLICT, CL_FILE_MERGED},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item = Plant(m_Project->id(), ITEM_TYPE_FILE, c.name, AgentDirty, c.flags);
        OnEngine([&] {
            // Planted so that the end of the loop can tell whether the commit removed it.
            Items().SetAttribute(*item, "cache-params", "x");
            // The counter is raised inside the lambda, which captures it by reference, so the
            // check of the server file id below sees the same number.
            Local().CommitFileUploaded(item.Get(), "up" + std::to_string(++n), "lut-9", "m5", "sg", kText, c.name,
                                       c.mtime, 0, "key");
        });
        CSyncItemPtr after = Reload(item->id());
        EXPECT_EQ(after->status(), c.status);
        EXPECT_EQ(after->flags(), c.flagsAfter);
        EXPECT_EQ(after->srv_file_id(), "up" + std::to_string(n));
        EXPECT_EQ(after->srv_lut(), "lut-9");
        EXPECT_EQ(after->md5(), "m5");
        EXPECT_EQ(after->signature(), "sg");
        EXPECT_EQ(after->filekey(), "key");
        // The id of the fixture's user, which CommitFileUploaded takes from the configuration
        // through UserId().
        EXPECT_EQ(after->srv_last_mod_user_id(), 42);
        EXPECT_TRUE(after->content_flags() & CONTENT_FLAG_ORIGIN);
        // The figures are stored in each case, also when the file has changed since the snapshot.
        EXPECT_EQ(EntropyText(EntropyRow(item->id())), kText);
        // One operation in all: the entropy row and the removed attribute are written in the same
        // commit but do not appear in this list.
        EXPECT_EQ(TakeOps(), (std::vector<std::string>{Op("update", item->id(), c.operation)}));
        const bool kept = Read<bool>([&] {
            std::string v;
            return Items().LoadAttribute(*item, "cache-params", v);
        });
        // Depends on the snapshot alone. Only mtime 9 differs from the item's 10 and keeps the
        // attribute; the conflict case loses it although the item stays dirty.
        EXPECT_EQ(kept, c.mtime != 10) << "cache-params";
    }
}

// Two writes of one size within one second leave mtime and size as they were: an upload whose
// snapshot was recorded in that second must not take it as the file's last content.
TEST_F(LocalCommitsTest, RacySnapshotIsCheckedOnceMoreAndEqualContentIsNotSent) {
    // The file's mtime is the present second, so that the mark can be recorded at that time or
    // shortly after it.
    const long mtime = CRacyItems::WallNow();
    struct SCase {
        const char* name;
        // When the snapshot's mtime was noted. A gap of 0 or 1 second is racy; from 2 seconds on,
        // a second write would have given the file another mtime.
        long recordedAt;
        bool racy;
    } cases[] = {
        {"recorded in the same second", mtime, true},
        {"recorded 1 s later", mtime + 1, true},
        {"recorded 2 s later", mtime + 2, false},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item = Plant(m_Project->id(), ITEM_TYPE_FILE, c.name, AgentDirty, FLAG_NOTIFY_DIRTY);
        const std::string id = "r" + std::to_string(++n);
        OnEngine([&] {
            item->set_mtime(mtime);
            Items().Update(item.Get(), NO_SYNC_OPERATION);
            // Has to come before the commit, which asks IsRacy for this item and mtime.
            Engine().RacyItems().Record(item->id(), mtime, c.recordedAt);
            // The snapshot's mtime and size equal the item's, so apart from the racy mark the
            // upload would count as current.
            Local().CommitFileUploaded(item.Get(), id, "lut", "md5-a", "sig-a", "", c.name, mtime, 0, "");
        });
        CSyncItemPtr after = Reload(item->id());
        EXPECT_EQ(after->status(), c.racy ? AgentDirty : InSync);
        EXPECT_EQ(after->flags(), c.racy ? uint32_t(FLAG_NOTIFY_DIRTY) : 0u);
        // The remaining steps follow the second content check, which only a racy upload gets.
        if (!c.racy) continue;
        // The check's copy holds what was uploaded: committed, nothing sent.
        const std::string sig = "sig-a";
        // The signature equals the one just committed, so the second pass ends here and the item
        // is in sync.
        EXPECT_FALSE(Read<bool>([&] { return Local().CheckShouldUpload(after.Get(), &sig, nullptr); }));
        EXPECT_EQ(Reload(item->id())->status(), InSync);
        // Had the second write changed it, the copy's signature differs and it is sent.
        CSyncItemPtr again = Reload(item->id());
        OnEngine([&] {
            // The check above left the item in sync, and CheckShouldUpload returns true for such
            // an item without comparing. It has to be dirty again for the differing signature to
            // be what decides.
            again->set_status(AgentDirty);
            again->set_flags(FLAG_NOTIFY_DIRTY);
            Items().Update(again.Get(), NO_SYNC_OPERATION);
        });
        const std::string other = "sig-b";
        EXPECT_TRUE(Read<bool>([&] { return Local().CheckShouldUpload(again.Get(), &other, nullptr); }));
    }
    // A content check made once the window has passed ends the mark; one inside it keeps it.
    CSyncItemPtr item = Plant(m_Project->id(), ITEM_TYPE_FILE, "later", AgentDirty, FLAG_NOTIFY_DIRTY);
    const std::string sig = "sig-a";
    // Sets the whole state anew on each call, since the previous check left the item in sync. It
    // returns whether the item is still racy after the check.
    auto check = [&] {
        return Read<bool>([&] {
            item->set_mtime(mtime);
            item->set_srv_file_id("r-later");
            item->set_srv_lut("lut");
            item->set_signature(sig);
            item->set_status(AgentDirty);
            item->set_flags(FLAG_NOTIFY_DIRTY);
            Items().Update(item.Get(), NO_SYNC_OPERATION);
            // Marks the item as recorded in the second of its mtime. The check that follows
            // records it again at the current time, and that second record is the one IsRacy
            // judges.
            Engine().RacyItems().Record(item->id(), mtime, mtime);
            Local().CheckShouldUpload(item.Get(), &sig, nullptr);
            return Engine().RacyItems().IsRacy(item->id(), mtime);
        });
    };
    // The clock still stands at the mtime, so the new record is as racy as the old one.
    EXPECT_TRUE(check());
    // Two seconds on, the content check records the item outside the window, which matches the 2 s
    // case in the table above.
    m_Clock.Advance(2.0);
    EXPECT_FALSE(check());
}

// The service hands out a file id another row already holds (planted here): each repair.
TEST_F(LocalCommitsTest, DuplicateServerIdsAreRepairedByCase) {
    // The item is always "a.txt" in the case's folder, uploaded with md5 "m5". The cases vary the
    // row that already holds the id: its place, name, status and content.
    struct SCase {
        const char* name;
        const char* otherName;
        bool otherInFolder;
        ESyncItemStatus otherStatus;
        uint32_t otherFlags;
        const char* otherMd5;
        // nullptr leaves the original name unset. "A.TXT" matches the item's "a.txt" because case
        // is ignored, even though the row's present name is different.
        const char* otherOriginal;
        bool itemKept;
        bool otherKept;
        ESyncItemStatus itemStatus;
        // 0x411 in the live case is the sum of the three flags HandleFalseMerge sets there. The
        // recovery flag the item started with is gone.
        uint32_t itemFlags;
        uint32_t otherFlagsAfter;
        // Also stands for the item having lost its server ids, since both happen only in the
        // branch for a live row in the same place.
        bool conflictRecord;
        bool errorLine;
    } cases[] = {
        {"same file twice", "copy.txt", true, InSync, FLAG_CONFLICT, "m5", nullptr, false, true, InSync, 0, 0, false,
         false},
        {"same place, obsolete", "a.txt", true, AgentObsolete, 0, "zz", nullptr, true, false, InSync, 0, 0, false,
         false},
        {"same place by original name", "other", true, AgentObsolete, 0, "zz", "A.TXT", true, false, InSync, 0, 0,
         false, false},
        {"same place, live", "A.txt", true, InSync, 0, "zz", nullptr, true, true, AgentDirty, 0x411, 0, true, false},
        {"elsewhere", "b.txt", false, InSync, 0, "m5", nullptr, true, false, InSync, 0, 0, false, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own for each case keeps the items named "a.txt" from meeting one
        // another.
        CSyncItemPtr folder = Plant(m_Project->id(), ITEM_TYPE_FOLDER, std::string("d-") + c.name, InSync, 0);
        // Planted on the other row first and then handed to the item as the service's answer,
        // which is what makes the item's update fail.
        const std::string id = std::string("dup-") + c.name;
        CSyncItemPtr other = Plant(c.otherInFolder ? folder->id() : m_Project->id(), ITEM_TYPE_FILE, c.otherName,
                                   c.otherStatus, c.otherFlags, id);
        OnEngine([&] {
            // Only "same file twice" and "elsewhere" share the item's md5. In the latter the other
            // row lies in another folder, so equal content does not save it.
            other->set_md5(c.otherMd5);
            if (c.otherOriginal) other->set_original_name(c.otherOriginal);
            Items().Update(other.Get(), NO_SYNC_OPERATION);
        });
        CSyncItemPtr item = Plant(folder->id(), ITEM_TYPE_FILE, "a.txt", AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_RECOVERY);
        // Cleared after the setup, so the count below sees only lines of this commit.
        m_Log.Clear();
        OnEngine([&] { Local().CommitFileUploaded(item.Get(), id, "lut", "m5", "", "", "a.txt", 10, 0, ""); });
        CSyncItemPtr itemAfter = Reload(item->id());
        CSyncItemPtr otherAfter = Reload(other->id());
        // ASSERT, because the checks below rely on which of the two rows is left. At least one
        // survives in each case.
        ASSERT_EQ(bool(itemAfter), c.itemKept);
        ASSERT_EQ(bool(otherAfter), c.otherKept);
        if (itemAfter) {
            EXPECT_EQ(itemAfter->status(), c.itemStatus);
            EXPECT_EQ(itemAfter->flags(), c.itemFlags);
            // The item keeps the id unless the other row is live in the same place. A row of the
            // item that was deleted is not checked here.
            EXPECT_EQ(itemAfter->has_srv_file_id(), !c.conflictRecord);
        }
        if (otherAfter) {
            EXPECT_EQ(otherAfter->flags(), c.otherFlagsAfter);
            // Whenever the other row survives, it is the one that goes on holding the id.
            EXPECT_EQ(otherAfter->srv_file_id(), id);
        }
        const bool record = Read<bool>([&] { return bool(CConflictRecord::Find(Items().Connection(), item->id())); });
        EXPECT_EQ(record, c.conflictRecord);
        // Only the last branch, which deletes an unrelated row, reports at level 1; the other
        // repairs log more quietly.
        EXPECT_EQ(m_Log.Count("DUPLICATE ITEM ISSUE", 1), c.errorLine ? 1u : 0u);
    }
}

TEST_F(LocalCommitsTest, FolderCreatedCommitsOrGivesWayOnADuplicateId) {
    CSyncItemPtr folder = Plant(m_Project->id(), ITEM_TYPE_FOLDER, "new", AgentDirty, FLAG_NOTIFY_DIRTY);
    // A free id, so the row is stored at once and the result is true. The last argument marks the
    // folder as merged, which leaves FLAG_MERGE as its only flag.
    EXPECT_TRUE(Read<bool>([&] { return Local().CommitFolderCreated(folder.Get(), "fd-1", "new", true); }));
    CSyncItemPtr after = Reload(folder->id());
    EXPECT_EQ(after->status(), InSync);
    EXPECT_EQ(after->srv_file_id(), "fd-1");
    EXPECT_EQ(after->flags(), uint32_t(FLAG_MERGE));
    EXPECT_EQ(TakeOps(), (std::vector<std::string>{Op("update", folder->id(), CL_FOLDER_CREATE)}));

    // A top-level folder that clashes repairs nothing.
    CSyncItemPtr project = Plant(0, ITEM_TYPE_FOLDER, "Q", AgentDirty, FLAG_NOTIFY_DIRTY);
    // The id "fd-1" belongs to the folder above. With parent id 0, the commit returns before
    // HandleFalseMerge, which would have deleted that folder as an unrelated row.
    EXPECT_FALSE(Read<bool>([&] { return Local().CommitFolderCreated(project.Get(), "fd-1", "Q", false); }));
    EXPECT_TRUE(Reload(folder->id()));
    // The failed update left the stored row as it was, without an id.
    EXPECT_FALSE(Reload(project->id())->has_srv_file_id());

    // Another folder takes the same place as an obsolete one: that one goes.
    CSyncItemPtr old = Plant(m_Project->id(), ITEM_TYPE_FOLDER, "dir", AgentObsolete, 0, "fd-2");
    CSyncItemPtr dir = Plant(m_Project->id(), ITEM_TYPE_FOLDER, "Dir", AgentDirty, FLAG_NOTIFY_DIRTY);
    // False although the repair succeeded: the obsolete "dir" matches "Dir" without regard to case
    // and is removed. The caller learns only that the plain commit did not go through.
    EXPECT_FALSE(Read<bool>([&] { return Local().CommitFolderCreated(dir.Get(), "fd-2", "Dir", false); }));
    EXPECT_FALSE(Reload(old->id()));
    // The new folder does end up with the id, so false must not be read as the folder having none.
    EXPECT_EQ(Reload(dir->id())->srv_file_id(), "fd-2");
}

TEST_F(LocalCommitsTest, RenameCommitReportsTheNameMappingAlone) {
    struct SCase {
        const char* name;
        uint32_t flags;
        const char* original;
        // The expected flags afterwards. All items start with origin and PDF, so the mapped case
        // shows that the mapping replaces them instead of joining them.
        uint32_t contentFlags;
        bool originalKept;
    } cases[] = {
        {"mapped", 0, "Orig", CONTENT_FLAG_MAP_NAME, false},
        {"pending server rename", FLAG_REQ_RENAME, "Orig", CONTENT_FLAG_ORIGIN | CONTENT_FLAG_PDF, true},
        {"no original", 0, nullptr, CONTENT_FLAG_ORIGIN | CONTENT_FLAG_PDF, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item = Plant(m_Project->id(), ITEM_TYPE_FILE, c.name, AgentDirty, FLAG_NOTIFY_RENAME | c.flags,
                                  std::string("rn-") + c.name);
        OnEngine([&] {
            item->set_content_flags(CONTENT_FLAG_ORIGIN | CONTENT_FLAG_PDF);
            if (c.original) item->set_original_name(c.original);
            Items().Update(item.Get(), NO_SYNC_OPERATION);
        });
        // Drops the operations of planting and preparing the item, leaving the rename's own single
        // update to be compared.
        TakeOps();
        OnEngine([&] { Local().CommitItemRenamed(item.Get(), c.name); });
        CSyncItemPtr after = Reload(item->id());
        EXPECT_EQ(after->content_flags(), c.contentFlags);
        EXPECT_EQ(after->has_original_name(), c.originalKept);
        // The local rename counts as delivered in each case, also while a server rename is still
        // requested.
        EXPECT_FALSE(after->HasFlag(FLAG_NOTIFY_RENAME));
        EXPECT_EQ(TakeOps(), (std::vector<std::string>{Op("update", item->id(), CL_FILE_RENAME)}));
    }
}

// One case for each way through CommitItemDeleted: resubmitted, unsubscribed with and without a
// local name, removed as obsolete, and the two kinds that stay but lose their server ids.
TEST_F(LocalCommitsTest, DeleteCommitByStatus) {
    struct SCase {
        const char* name;
        ESyncItemType type;
        // Plants the item with parent id 0, which turns a folder's delete into a project's.
        bool top;
        ESyncItemStatus status;
        uint32_t flags;
        bool hasName;
        // Whether the row is still there. For a removed row the expected status and server ids in
        // the table are not looked at.
        bool kept;
        ESyncItemStatus statusAfter;
        bool serverIdsKept;
        ESyncOperation operation;
        bool asksForUpdateInfo;  // while files are still to come from the service
    } cases[] = {
        {"came back", ITEM_TYPE_FILE, false, InSync, 0, true, true, AgentDirty, true, CL_FILE_DELETE, false},
        {"unsubscribed, local", ITEM_TYPE_FOLDER, true, PendingDelete, FLAG_SEND_UNSUBSCRIBE, true, true, PendingDelete,
         false, CL_PROJECT_DELETE, true},
        {"unsubscribed, gone", ITEM_TYPE_FOLDER, true, PendingDelete, FLAG_SEND_UNSUBSCRIBE, false, false, InSync,
         false, CL_PROJECT_DELETE, false},
        {"obsolete folder", ITEM_TYPE_FOLDER, false, AgentObsolete, 0, true, false, InSync, false, CL_FOLDER_DELETE,
         false},
        {"deleted by the service", ITEM_TYPE_FILE, false, PendingDelete, 0, true, true, PendingDelete, false,
         CL_FILE_DELETE, false},
        {"dirty", ITEM_TYPE_FILE, false, AgentDirty, FLAG_NOTIFY_RENAME, true, true, AgentDirty, false, CL_FILE_DELETE,
         false},
    };
    // The service says files are still to come: the update info's answer counts three.
    m_Core->NotifyUpdates(0, {});
    // Lets the engine finish its work, so that the request it sends is in the list read next.
    Settle();
    const auto sent = m_Projects.Sent();
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.back().type, 176);
    const std::string info =
        "<request id=\"cl_sync_req_updateinfo\"><parameters><dirtyfiles count=\"3\" size=\"30\"/></parameters></request>";
    // Hands in the answer as if it came from the service. From here on files are outstanding,
    // which the case that asks for update info depends on.
    m_Core->HandleResponseMessage(5, uint32_t(sent.size()), info.data(), uint32_t(info.size()));
    Settle();
    const std::string asked = "Request update info details=1";
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item = Plant(c.top ? 0 : m_Project->id(), c.type, c.name, c.status, c.flags,
                                  std::string("del-") + c.name);
        // Kept apart from the item, because the commit may delete its row.
        const long long id = item->id();
        if (!c.hasName) OnEngine([&] {
            // The server name is set before the local one is taken away, so the item still has a
            // name while CommitItemDeleted finds no local one.
            item->set_server_name(c.name);
            item->set_name_null();
            Items().Update(item.Get(), NO_SYNC_OPERATION);
        });
        TakeOps();
        m_Log.Clear();
        OnEngine([&] { Local().CommitItemDeleted(item.Get()); });
        CSyncItemPtr after = Reload(id);
        ASSERT_EQ(bool(after), c.kept);
        std::vector<std::string> ops = TakeOps();
        ASSERT_FALSE(ops.empty());
        // Looks at the last operation only, since resubmitting an item that came back may write
        // its rows before the final update.
        EXPECT_EQ(ops.back(), Op(c.kept ? "update" : "delete", id, c.operation));
        if (after) {
            EXPECT_EQ(after->status(), c.statusAfter);
            EXPECT_EQ(after->has_srv_file_id(), c.serverIdsKept);
        }
        // Checked only where a request is expected. The table's false makes no claim that the
        // other cases stay silent.
        if (c.asksForUpdateInfo) {
            EXPECT_EQ(m_Log.Count(asked, 3), 1u) << m_Log.All();
        }
    }
}

// Four outcomes: an item becomes dirty and loses its hashes, a dirty one gains notify-dirty beside
// its rename flag, a missing obsolete one turns to ServerDirty, and the rest stay as they are.
TEST_F(LocalCommitsTest, UploadRequestByStatus) {
    struct SCase {
        ESyncItemStatus status;
        uint32_t flags;
        // Decides the two ServerDirty cases: with a local name the item is made dirty for upload,
        // without one nothing changes.
        bool hasName;
        ESyncItemStatus statusAfter;
        uint32_t flagsAfter;
        // An item that was already AgentDirty keeps its md5 and signature; those that become
        // AgentDirty through the request lose both.
        bool hashesDropped;
    } cases[] = {
        {InSync, FLAG_CONFLICT, true, AgentDirty, FLAG_NOTIFY_DIRTY, true},
        {DirtyRejected, 0, true, AgentDirty, FLAG_NOTIFY_DIRTY, true},
        {AgentDirty, FLAG_NOTIFY_RENAME, true, AgentDirty, FLAG_NOTIFY_RENAME | FLAG_NOTIFY_DIRTY, false},
        {ServerDirty, FLAG_REQ_RENAME, true, AgentDirty, FLAG_NOTIFY_DIRTY, true},
        {ServerDirty, FLAG_REQ_RENAME, false, ServerDirty, FLAG_REQ_RENAME, false},
        {AgentObsolete, FLAG_MISSING, true, ServerDirty, FLAG_MISSING, false},
        {AgentObsolete, 0, true, AgentObsolete, 0, false},
        {NewPlaceholder, 0, true, NewPlaceholder, 0, false},
        {PendingDelete, 0, true, PendingDelete, 0, false},
        {PendingUpdate, 0, true, PendingUpdate, 0, false},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.status)) + "/" + std::to_string(c.flags) + (c.hasName ? "" : " nameless"));
        const std::string name = "u" + std::to_string(++n);
        // Starts with both hashes stored, so their loss can be seen. The name doubles as server
        // file id and differs in each case.
        CSyncItemPtr item = Uploaded(name, c.status, c.flags, name);
        if (!c.hasName) OnEngine([&] {
            // Copies the local name before it is set to null; the other way round there would be
            // no name left to copy.
            item->set_server_name(item->name());
            item->set_name_null();
            Items().Update(item.Get(), NO_SYNC_OPERATION);
        });
        OnEngine([&] { Local().RequestUpload(item.Get()); });
        CSyncItemPtr after = Reload(item->id());
        EXPECT_EQ(after->status(), c.statusAfter);
        EXPECT_EQ(after->flags(), c.flagsAfter);
        // True only if both hashes are gone. Where none should be dropped, one remaining hash is
        // enough to pass.
        EXPECT_EQ(!after->has_md5() && !after->has_signature(), c.hashesDropped);
    }
}

}  // namespace
}  // namespace velko::sync
