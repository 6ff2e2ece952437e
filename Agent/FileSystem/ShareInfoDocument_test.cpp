/*
 * Checks the documents GenerateShareInfoXml writes for prepared database states, together with the
 * send decision, the due time and the update-in-flight mark. Each case fills the pending side, or
 * the mirror for a complete inventory, through the fixture, adjusts rows with direct SQL where the
 * helpers do not reach, and compares the text from Generate with a golden file or a literal.
 * Generating leaves the pending state in place, so a case may generate repeatedly from the same
 * rows, and one that needs a different state clears the pending side first.
 */
#include "Agent/FileSystem/ShareInfoDocument.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "common/config/ConfigStore.h"
#include "common/system/Volumes.h"

namespace velko {
namespace {

using testing_sharedb::CShareDbFixture;

// The golden documents are shared with the service emulator's tests, which apply each update to
// the inventory of init.xml.
std::string Golden(const std::string& name) {
    // A missing variable or file comes back as a message instead of a document, so the text
    // comparison fails and prints the cause.
    const char* source = getenv("VELKO_SOURCE_DIR");
    if (!source) return "(VELKO_SOURCE_DIR not set)";
    std::ifstream in(std::string(source) + "/Agent/FileSystem/testdata/shareinfo/" + name, std::ios::binary);
    if (!in) return "(missing golden document " + name + ")";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text alone does not tell whether it would be sent: a held update and a due one can have the
// same text.
struct SDocument {
    std::string text;
    SShareInfoDocumentResult result;
};

// The test framework builds a new object for each case, so no pending rows, counters or marks
// carry over between cases.
class ShareInfoDocument : public ::testing::Test {
protected:
    void SetUp() override {
        f.Open();
        // The sequence is written into the root element, so the expected texts hold only while it
        // is "5".
        f.Db().SetSequence("5");
    }

    // The writer and the generator must get the same stream, because the sections of an update are
    // appended to it directly. An exception from the generator passes through to the case.
    SDocument Generate(bool update, const CShareInfoFilterList* filters = nullptr, int64_t lastUpdate = 0) {
        std::ostringstream out;
        XmlWriter writer(out, XmlWriter::Utf8);
        SShareInfoDocumentRequest request;
        request.update = update;
        request.filters = filters;
        request.lastUpdate = lastUpdate;
        // A fixed volume type keeps update documents independent of the disks of the machine.
        // Complete inventories do not use this function, which is why their case adapts the golden
        // text instead.
        request.volumeType = [](const std::string&) { return std::string("internal"); };
        SDocument document;
        document.result = GenerateShareInfoXml(writer, out, f.Db(), request);
        document.text = out.str();
        return document;
    }

    // The storage the service knows as Docs, on line, its root folder unchanged.
    UpFolderPtr Docs(EUpStorageStatus status = UpStorageOnline) {
        return f.PendingRoot(f.PendingStorage("Docs", "/home/ann/Docs", status));
    }
    // This is the clock GenerateShareInfoXml reads for its delays, so a lastUpdate given as an
    // offset from it has a known age.
    int64_t Now() { return f.Db().UnixNow(); }

    CShareDbFixture f;
};

// Every case is one pending state and the exact document it must give.
TEST_F(ShareInfoDocument, EmptyUpdateIsTheRootElementOnlyAndNotSent) {
    // With nothing pending the generator reports nothing written; send takes over that value, and
    // the mark is set from send.
    SDocument d = Generate(true);
    EXPECT_EQ(d.text, Golden("update-empty.xml"));
    EXPECT_FALSE(d.result.send);
    EXPECT_FALSE(d.result.written);
    EXPECT_FALSE(f.Db().UpdateInFlight());
}

TEST_F(ShareInfoDocument, UnchangedRowsGiveNoShare) {
    UpFolderPtr root = Docs();
    f.PendingFile(root, "a.txt", UpNodeStateNull);
    f.PendingFolder(root, "gone", UpNodeStateNull);
    // The rename case sets the same column on the row whose name another row carries as its old
    // name. Here no such row exists, so nothing is left to write and send stays false.
    f.Exec("update upfiles set rfrom=1");
    f.Exec("update upfolders set rfrom=1 where name='gone'");
    SDocument d = Generate(true);
    EXPECT_EQ(d.text, Golden("update-unchanged-rows.xml"));
    EXPECT_FALSE(d.result.send);
}

TEST_F(ShareInfoDocument, NamesAreEscapedAndInvalidUtf8ByteByByte) {
    {
        // The numbers after the state are the size and then the date, here 7 and 300.
        f.PendingFile(Docs(), "a b&c", UpNodeStateNew, 7, 300);
        SDocument d = Generate(true);
        EXPECT_EQ(d.text, Golden("update-escaped-name.xml"));
        EXPECT_TRUE(d.result.send);
        EXPECT_TRUE(f.Db().UpdateInFlight());
    }
    // Without this the first file would still be pending when the second document is generated.
    f.Pending().Clear();
    {
        // The byte FF occurs in no valid UTF-8 text. It stands between two valid two-byte
        // characters, so the golden text also shows what becomes of valid characters before and
        // after a broken one.
        f.PendingFile(Docs(), "caf\xC3\xA9-\xFF-\xC3\xA9", UpNodeStateNew, 8, 301);
        SDocument d = Generate(true);
        EXPECT_EQ(d.text, Golden("update-invalid-utf8.xml"));
        EXPECT_TRUE(d.result.send);
    }
}

TEST_F(ShareInfoDocument, StorageAtTheDiskRootIsShownAsPrimaryVolume) {
    SetConfigBasePath("/home/ann/.config/com.brimo.zmr");
    f.PendingStorage("root", "/", UpStorageNew, 1);
    // The row with parentId 0 is the root folder of the only pending storage; SQL gives it the
    // name and state this case needs.
    f.Exec("update upfolders set name='/', state=1 where parentId=0");
    SDocument d = Generate(true);
    // The base path is set outside the fixture, so it has to be cleared by hand, or later cases
    // would run with it.
    ClearConfigBasePath();
    EXPECT_EQ(d.text, Golden("update-primary-volume.xml"));
    EXPECT_TRUE(d.result.send);
}

TEST_F(ShareInfoDocument, FolderWhoseOnlyChangeIsItsTimeGivesNothing) {
    // The folder is marked modified but has no old name and no pending node below it; a new date
    // alone is not worth an update.
    f.PendingFolder(Docs(), "sub", UpNodeStateModified, "", 130);
    SDocument d = Generate(true);
    EXPECT_EQ(d.text, Golden("update-folder-mtime-only.xml"));
    EXPECT_FALSE(d.result.send);
}

TEST_F(ShareInfoDocument, RenamedFileWithAndWithoutTheNodeItReplaces) {
    {
        UpFolderPtr root = Docs();
        f.PendingFile(root, "a.txt", UpNodeStateNull, 10, 101);
        // The statement has no where clause and marks every row in the table, so it must run
        // before d.txt is added. Only a.txt, the source of the rename, may carry the mark.
        f.Exec("update upfiles set rfrom=1");
        f.PendingFile(root, "d.txt", UpNodeStateNull, 10, 101, "a.txt");
        SDocument d = Generate(true);
        EXPECT_EQ(d.text, Golden("update-rename-file.xml"));
        EXPECT_TRUE(d.result.send);
    }
    f.Pending().Clear();
    {
        UpFolderPtr root = Docs();
        f.PendingFile(root, "a.txt", UpNodeStateNull, 10, 101);
        f.Exec("update upfiles set rfrom=1");
        f.PendingFile(root, "b.txt", UpNodeStateNull, 10, 101, "a.txt");
        // With exist=1 the service still holds a node called b.txt, so that name has to be deleted
        // before a.txt can be renamed to it.
        f.Exec("update upfiles set exist=1 where name='b.txt'");
        SDocument d = Generate(true);
        EXPECT_EQ(d.text, Golden("update-rename-file-over-existing.xml"));
    }
}

TEST_F(ShareInfoDocument, RenamesFollowTheirRecordedOrderNotTheTables) {
    UpFolderPtr root = Docs();
    f.PendingFile(root, "y.txt", UpNodeStateNull, 10, 101, "a.txt");
    f.PendingFile(root, "z.txt", UpNodeStateNull, 30, 103, "c.txt");
    // This changes the recorded order but not the order of the rows: y.txt remains the first one
    // stored, so a document that followed the table would differ from one that follows seq.
    f.Exec("update upfiles set seq=10 where name='y.txt'");
    SDocument d = Generate(true);
    EXPECT_EQ(d.text, Golden("update-two-renames.xml"));
}

TEST_F(ShareInfoDocument, NewFileInNewFolder) {
    UpFolderPtr folder = f.PendingFolder(Docs(), "new", UpNodeStateNew, "", 140);
    f.PendingFile(folder, "f.txt", UpNodeStateNew, 3, 141);
    SDocument d = Generate(true);
    EXPECT_EQ(d.text, Golden("update-new-file-in-new-folder.xml"));
    EXPECT_TRUE(d.result.send);
}

TEST_F(ShareInfoDocument, DeletedStorageIsWrittenFirstAndAlwaysDue) {
    // A filter would hold Docs's change back for an hour; the deleted storage makes it due.
    CShareInfoFilterList filters(
        "<agent-filtering><file-filter expression=\"/\"><size expression=\"gte 0\"><delay>3600</delay></size>"
        "</file-filter></agent-filtering>");
    Docs();
    f.PendingStorage("Music", "/home/ann/Music", UpStorageDeletedOnline, 200);
    // Only ten seconds have passed since the last update, so a delay of 3600 would still hold.
    // That send is true shows that the deletion left no delay in force.
    SDocument d = Generate(true, &filters, Now() - 10);
    EXPECT_EQ(d.text, Golden("update-deleted-storage.xml"));
    EXPECT_TRUE(d.result.send);
    f.Pending().Clear();
    // A storage deleted while offline must give the same document as one deleted while online,
    // hence the same golden file.
    f.PendingStorage("Music", "/home/ann/Music", UpStorageDeletedOffline, 200);
    EXPECT_EQ(Generate(true).text, Golden("update-deleted-storage.xml"));
}

TEST_F(ShareInfoDocument, OnlineOrOfflineStatusAloneGivesNoShare) {
    for (EUpStorageStatus status : {UpStorageBackOnline, UpStorageWentOffline}) {
        SCOPED_TRACE(status);
        // Each pass starts with its own storage only, so the status under test is the only thing
        // that differs.
        f.Pending().Clear();
        Docs(status);
        SDocument d = Generate(true);
        EXPECT_EQ(d.text, Golden("update-storage-offline-alone.xml"));
        EXPECT_FALSE(d.result.send);
    }
    // With a node written, the status shows.
    f.Pending().Clear();
    f.PendingFile(Docs(UpStorageWentOffline), "n", UpNodeStateNew, 1, 2);
    EXPECT_NE(Generate(true).text.find("mount=\"internal\" op=\"update\" offline=\"1\">"), std::string::npos);
}

TEST_F(ShareInfoDocument, RenamedStorageNamesItsNewRootOrItsOwnWhenRenamedBack) {
    UpStoragePtr music = f.PendingStorage("Music", "/home/ann/Music", UpStorageRenamed, 200);
    // The new root is set on the storage object itself, without SQL; the generator reads that same
    // object, so clearing the field below is enough for the second document. The status stays
    // renamed throughout.
    music->newRoot = "/home/ann/Tunes";
    SDocument d = Generate(true);
    EXPECT_EQ(d.text, Golden("update-renamed-storage.xml"));
    EXPECT_TRUE(d.result.send);
    music->newRoot.clear();
    EXPECT_EQ(Generate(true).text, Golden("update-renamed-storage-back.xml"));
}

TEST_F(ShareInfoDocument, FilterDelayHoldsAnUpdateUntilItRunsOutOrAFolderIsDeleted) {
    // The limit 10gb becomes 10 << 30 = 10737418240 bytes, so the 31 bytes of c.txt fall under it
    // and the file gets the delay of 3600 seconds.
    CShareInfoFilterList filters(
        "<agent-filtering><file-filter expression=\"/Docs/\"><size expression=\"lte 10gb\"><delay>3600</delay>"
        "</size></file-filter></agent-filtering>");
    UpFolderPtr root = Docs();
    f.PendingFile(root, "c.txt", UpNodeStateModified, 31, 150);
    // One minute of the hour has passed, so 3540 seconds are left. The due time counts from the
    // last update, not from the moment of generating.
    const int64_t lastUpdate = Now() - 60;
    SDocument held = Generate(true, &filters, lastUpdate);
    EXPECT_EQ(held.text, Golden("update-filter-delay-held.xml"));
    EXPECT_TRUE(held.result.written);
    EXPECT_FALSE(held.result.send);
    EXPECT_EQ(held.result.heldUntil, lastUpdate + 3600);
    // A held update never left, so there is no answer to wait for and the mark must be off.
    EXPECT_FALSE(f.Db().UpdateInFlight());

    // Exactly 3600 seconds after the last update the delay has run out: the boundary itself counts
    // as due. The text is the same as for the held update; only the decision differs.
    SDocument due = Generate(true, &filters, Now() - 3600);
    EXPECT_EQ(due.text, Golden("update-filter-delay-held.xml"));
    EXPECT_TRUE(due.result.send);
    EXPECT_TRUE(f.Db().UpdateInFlight());

    // The file is still delayed and the last update is again the one from a minute before, so only
    // the deleted folder can have made the update due.
    f.PendingFolder(root, "old", UpNodeStateObsolete, "", 110);
    SDocument structural = Generate(true, &filters, lastUpdate);
    EXPECT_EQ(structural.text, Golden("update-filter-delay-deleted-folder.xml"));
    EXPECT_TRUE(structural.result.send);
}

// The delay of a file deep in a subfolder's own section still holds the whole update back.
TEST_F(ShareInfoDocument, FilterDelayOfANestedSectionReachesTheDocument) {
    // The pattern matches names that end in ".log", so x.log gets the delay of 600 seconds while
    // y.txt, added later, matches no filter and gets 0.
    CShareInfoFilterList filters(
        "<agent-filtering><file-filter expression=\"\\.log$\"><size expression=\"gte 0\"><delay>600</delay>"
        "</size></file-filter></agent-filtering>");
    UpFolderPtr sub = f.PendingFolder(Docs(), "sub", UpNodeStateNull);
    UpFolderPtr deeper = f.PendingFolder(sub, "deeper", UpNodeStateNull);
    f.PendingFile(deeper, "x.log", UpNodeStateModified, 5, 7);
    SDocument d = Generate(true, &filters, Now() - 1);
    EXPECT_NE(d.text.find("<entry name=\"x.log\""), std::string::npos);
    EXPECT_FALSE(d.result.send);
    EXPECT_EQ(d.result.heldUntil, Now() - 1 + 600);
    // A file outside every filter is due at once and takes the rest with it.
    f.PendingFile(sub, "y.txt", UpNodeStateModified, 5, 7);
    EXPECT_TRUE(Generate(true, &filters, Now() - 1).result.send);
}

// A delay the service sets absurdly high holds the change back; the due time does not overflow into
// the past (which would send at once) or into undefined arithmetic.
TEST_F(ShareInfoDocument, HugeFilterDelayHoldsTheUpdateWithoutOverflow) {
    // The number has 20 digits and exceeds the largest 64-bit value, 9223372036854775807. Parsing
    // saturates it and then cuts it to kMaxDelay.
    CShareInfoFilterList filters(
        "<agent-filtering><file-filter expression=\"\"><size expression=\"gte 0\">"
        "<delay>99999999999999999999</delay></size></file-filter></agent-filtering>");
    f.PendingFile(Docs(), "c.txt", UpNodeStateModified, 31, 150);
    SDocument d = Generate(true, &filters, Now() - 60);
    EXPECT_TRUE(d.result.written);
    EXPECT_FALSE(d.result.send);
    // A delay larger than INT64_MAX - lastUpdate makes the generator return INT64_MAX instead of
    // adding. The check therefore needs kMaxDelay to be at least that difference.
    EXPECT_EQ(d.result.heldUntil, INT64_MAX);
}

TEST_F(ShareInfoDocument, DoghouseAllowanceZeroHoldsAFileBackAndThreeLetsItThrough) {
    // The allowance is a column of the mirror's file row, so b.txt must exist there as well as on
    // the pending side.
    CNodeStoragePtr storage = f.Mirror().CreateStorage("/home/ann/Docs", "Docs", 100);
    f.MirrorFile(f.Mirror().DbReadRootFolder(storage), "b.txt", 20, 102);
    UpFolderPtr root = Docs();
    f.PendingFile(root, "b.txt", UpNodeStateModified, 21, 160);
    struct {
        int allowance;
        const char* golden;
        // The counter expected after generating: a file that is let through uses up one, so 3
        // becomes 2, while 0 stays 0 and does not go negative.
        int after;
    } cases[] = {{0, "update-doghouse-allowance-0.xml", 0}, {3, "update-doghouse-allowance-3.xml", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allowance);
        f.Exec("update files set allowanceCounter=" + std::to_string(c.allowance));
        // The SQL above goes past the mirror's file cache; without clearing it, the generator
        // could still see the counter from before.
        f.Mirror().ClearFileCache();
        SDocument d = Generate(true);
        EXPECT_EQ(d.text, Golden(c.golden));
        EXPECT_EQ(f.Int("select allowanceCounter from files where name='b.txt'"), c.after);
    }
}

// All nine groups of one folder, its rows stored in an order unlike the document's: deletions,
// renames and new nodes come out grouped, a deleted folder without what is still pending below it,
// and a name the service still holds is deleted before a renamed or new node takes it.
TEST_F(ShareInfoDocument, ChildGroupsOfAFolderComeInTheirFixedOrder) {
    UpFolderPtr root = Docs();
    f.PendingFolder(root, "nf", UpNodeStateNew, "", 6);
    // A row stores its present name and keeps the old one beside it: rf with "of" comes out as
    // name="of" newname="rf". What is pending below it, in.txt, is written inside that entry.
    UpFolderPtr renamed = f.PendingFolder(root, "rf", UpNodeStateNull, "of", 5);
    f.PendingFile(renamed, "in.txt", UpNodeStateNew, 14, 7);
    UpFolderPtr deleted = f.PendingFolder(root, "df", UpNodeStateObsolete, "", 4);
    // The service drops this file together with its folder, so the expected text has no entry for
    // it.
    f.PendingFile(deleted, "left.txt", UpNodeStateModified, 1, 1);
    f.PendingFile(root, "new.txt", UpNodeStateNew, 13, 3);
    f.PendingFile(root, "rn.txt", UpNodeStateNull, 12, 2, "old.txt");
    f.PendingFile(root, "del.txt", UpNodeStateObsolete, 11, 1);
    f.PendingFolder(root, "pkg", UpNodeStateNew, "", 8);
    // These marks cause the additional deletes of nf, rf and rn.txt below. Such a delete carries
    // the date, and for a file the size, of the row that takes the name, as in date="2" size="12"
    // for rn.txt.
    f.Exec("update upfolders set exist=1 where name in ('nf', 'rf')");
    f.Exec("update upfiles set exist=1 where name='rn.txt'");
    // The blob 010200 is expected as "0102", without its trailing zero byte.
    f.Exec("update upfiles set metaInfo=X'010200' where name='new.txt'");
    // The flag is what turns into package="true" in the entry.
    f.Exec("update upfolders set metaInfo=X'AB', flags=1 where name='pkg'");
    SDocument d = Generate(true);
    // Written out here so that the order can be read beside the rows: the file groups come before
    // the folder groups, and within each the deletes come before renames and new nodes.
    EXPECT_EQ(d.text,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<desktop operation=\"update\" sequence=\"5\" version=\"8.4.2.3\" protocol=\"435\">"
              "<share name=\"Docs\" path=\"/home/ann/Docs\" type=\"folder\" mount=\"internal\" offline=\"0\">"
              "<entry name=\"Docs\" type=\"folder\" date=\"100\">"
              "<entry name=\"del.txt\" date=\"1\" size=\"11\" op=\"delete\"></entry>\n"
              "<entry name=\"rn.txt\" date=\"2\" size=\"12\" op=\"delete\"></entry>\n"
              "<entry name=\"old.txt\" date=\"2\" size=\"12\" newname=\"rn.txt\" op=\"update\"></entry>\n"
              "<entry name=\"new.txt\" date=\"3\" size=\"13\" meta-info=\"0102\" op=\"new\"></entry>\n"
              "<entry name=\"df\" type=\"folder\" date=\"4\" op=\"delete\"></entry>\n"
              "<entry name=\"rf\" type=\"folder\" date=\"5\" op=\"delete\"></entry>\n"
              "<entry name=\"nf\" type=\"folder\" date=\"6\" op=\"delete\"></entry>\n"
              "<entry name=\"of\" type=\"folder\" date=\"5\" newname=\"rf\" op=\"update\">"
              "<entry name=\"in.txt\" date=\"7\" size=\"14\" op=\"new\"></entry>\n"
              "</entry>\n"
              "<entry name=\"nf\" type=\"folder\" date=\"6\" op=\"new\"></entry>\n"
              "<entry name=\"pkg\" type=\"folder\" date=\"8\" op=\"new\" meta-info=\"AB\" package=\"true\"></entry>\n"
              "</entry>\n</share>\n</desktop>\n");
    EXPECT_TRUE(d.result.send);
}

// A database failure reaches the caller, which discards the document; the mark stays as it was.
TEST_F(ShareInfoDocument, DatabaseFailureReachesTheCallerAndLeavesTheInFlightMark) {
    f.PendingFile(Docs(), "a", UpNodeStateNew);
    f.Exec("drop table upfiles");
    // The new file would make the update worth sending and turn the mark on. That it is still off
    // afterwards shows that the exception left the generator before the mark was set.
    f.Db().SetUpdateInFlight(false);
    EXPECT_THROW(Generate(true), sqlite3x::database_error);
    EXPECT_FALSE(f.Db().UpdateInFlight());
}

TEST_F(ShareInfoDocument, CompleteInventoryListsFilesBeforeSubfoldersWithMetaInfo) {
    // Music is created before Docs on purpose: the inventory is sorted by root path, so Docs has
    // to come first. Likewise the folder old is created before the files that must precede it.
    CNodeStoragePtr music = f.Mirror().CreateStorage("/home/ann/Music", "Music", 200);
    CNodeStoragePtr docs = f.Mirror().CreateStorage("/home/ann/Docs", "Docs", 100);
    CNodeFolderPtr root = f.Mirror().DbReadRootFolder(docs);
    CNodeFolderPtr old = f.MirrorFolder(root, "old", 110);
    f.MirrorFile(old, "x.bin", 5, 111);
    f.MirrorFile(root, "a.txt", 10, 101);
    f.MirrorFile(root, "b.txt", 20, 102);
    f.MirrorFile(root, "c.txt", 30, 103);
    f.MirrorFolder(root, "sub", 120);
    f.Exec("update files set metaInfo=X'00000000' where name='c.txt'");
    f.Exec("update folders set metaInfo=X'0100020000', flags=1 where name='sub'");
    // Both caches may hold the rows as they were before the SQL; clearing them makes the inventory
    // read the new meta-info and flags.
    f.Mirror().ClearFileCache();
    f.Mirror().ClearFolderCache();
    SDocument d = Generate(false);
    // A complete inventory is sent whatever it contains; filters and delays apply to updates only.
    EXPECT_TRUE(d.result.send);
    // The mirror names each storage's volume as this machine sees it; the golden document was
    // written for an internal disk.
    std::string expected = Golden("init.xml");
    CVolumeInfoList volumes;
    for (const char* root : {"/home/ann/Docs", "/home/ann/Music"}) {
        std::string from = "path=\"" + std::string(root) + "\" type=\"folder\" mount=\"internal\"";
        std::string to = "path=\"" + std::string(root) + "\" type=\"folder\" mount=\"" +
                         volumes.VolumeTypeStringForPath(root) + "\"";
        size_t at = expected.find(from);
        // Stops the case when the golden text lacks the expected attributes, since replace with
        // npos as its position would throw.
        ASSERT_NE(at, std::string::npos);
        expected.replace(at, from.size(), to);
    }
    EXPECT_EQ(d.text, expected);
}

}  // namespace
}  // namespace velko
