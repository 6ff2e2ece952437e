/*
 * Checks the two storage records and the path rules they rest on. Most inputs are XML strings
 * handed straight to loadData; a temporary folder is used where the file name or symbolic links
 * matter. The failure cases first load good values and then check that a bad input leaves them in
 * place.
 */
#include "client/statusapp/StorageRecords.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/base/Logger.h"
#include "tests/support/TempFolder.h"

namespace velko::client {
namespace {

using velko::testing::CTempFolder;

// Fills in only the quota; the four other values are fixed at 100, 50, 30 and 20, all different,
// so a field read from the wrong element shows up in the tests.
std::string QuotaFile(const std::string& quota) {
    return "<request id=\"srv_resp_quota\"><parameters><total-other-computers>100</total-other-computers>"
           "<stored-other-computers>50</stored-other-computers><total-this-computer>30</total-this-computer>"
           "<stored-this-computer>20</stored-this-computer><total-quota>" +
           quota + "</total-quota></parameters></request>";
}

// The three cases cover both special values and an ordinary one. -1 counts as having a quota and
// as unlimited, while 0 is neither. 5000000000 does not fit in 32 bits, so it also checks that the
// number is read at full width.
TEST(StorageQuotaInfo, QuotaValuesAndFlags) {
    struct Case {
        const char* quota;
        int64_t value;
        bool have, unlimited;
    } cases[] = {{"-1", -1, true, true}, {"0", 0, false, false}, {"5000000000", 5000000000LL, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quota);
        zmr_StorageQuotaInfo info;
        ASSERT_TRUE(info.loadData(QuotaFile(c.quota)));
        EXPECT_EQ(info.quota(), c.value);
        EXPECT_EQ(info.haveQuota(), c.have);
        EXPECT_EQ(info.unlimitedQuota(), c.unlimited);
        EXPECT_EQ(info.totalOtherComputers(), 100);
        EXPECT_EQ(info.storedOtherComputers(), 50);
        EXPECT_EQ(info.totalThisComputer(), 30);
        EXPECT_EQ(info.storedThisComputer(), 20);
    }
}

// The quota of 7 loaded first is the marker: it must survive the bad inputs, and only the last,
// well-formed record may replace it.
TEST(StorageQuotaInfo, UnrecognisedOrBrokenFilesKeepThePreviousValues) {
    CMemoryLogger log(6);
    zmr_StorageQuotaInfo info;
    ASSERT_TRUE(info.loadData(QuotaFile("7")));
    // Among these are a request without parameters, parameters under another root element, and
    // markup that is never closed. They fail at different points of loadData but share the start
    // of the log line.
    for (const char* bad : {"<request/>", "<other><parameters/></other>", "<request><parameters>", ""}) {
        SCOPED_TRACE(bad);
        // Cleared for each case, so that a line logged by an earlier input cannot satisfy the
        // check below.
        log.Clear();
        EXPECT_FALSE(info.loadData(bad));
        EXPECT_EQ(info.quota(), 7);
        EXPECT_EQ(info.totalOtherComputers(), 100);
        EXPECT_TRUE(log.Contains("Cannot load storage_quota info: ")) << ::testing::PrintToString(log.Lines());
    }
    EXPECT_FALSE(info.loadData("<request/>"));
    EXPECT_TRUE(log.Contains("Cannot load storage_quota info: parameters not recognized"));
    // A missing element reads as 0.
    ASSERT_TRUE(info.loadData("<request><parameters><total-quota>3</total-quota></parameters></request>"));
    EXPECT_EQ(info.quota(), 3);
    // The earlier 100 is gone: a successful load replaces the absent fields too instead of keeping
    // them.
    EXPECT_EQ(info.totalOtherComputers(), 0);
}

TEST(StorageQuotaInfo, LoadReadsTheAccountFolderFileAndAMissingFileChangesNothing) {
    CTempFolder tmp;
    zmr_StorageQuotaInfo info(tmp.Path());
    EXPECT_EQ(info.settingsPath(), tmp.Path() + "/storage_quota.xml");
    // The file has not been written yet, so this load fails; the same object succeeds once the
    // file is there.
    EXPECT_FALSE(info.load());
    tmp.Write("storage_quota.xml", QuotaFile("-1"));
    EXPECT_TRUE(info.load());
    EXPECT_TRUE(info.unlimitedQuota());
}

// The second entry has no "stored" element and must count nowhere. The other two give 10 + 5 = 15
// in total and 4 + 5 = 9 stored. Their differing element names and child order show that neither
// matters, and the paths check the dropped trailing slash and the unescaped ampersand.
TEST(StorageFoldersInfo, IncompleteElementsAreSkippedAndLeftOutOfTheSums) {
    zmr_StorageFoldersInfo info;
    ASSERT_TRUE(info.loadData("<stores>"
                              "<store><total>10</total><stored>4</stored><path>/home/ada/Documents/</path></store>"
                              "<x><total>7</total><path>/home/ada/Music</path></x>"
                              "<any><path>/home/ada/Photos &amp; Films</path><stored>5</stored><total>5</total></any>"
                              "</stores>"));
    ASSERT_EQ(info.list().size(), 2u);
    EXPECT_EQ(info.list()[0].path(), "/home/ada/Documents");
    EXPECT_FALSE(info.list()[0].isBackedUp());
    EXPECT_EQ(info.list()[1].path(), "/home/ada/Photos & Films");
    EXPECT_TRUE(info.list()[1].isBackedUp());
    EXPECT_EQ(info.total(), 15);
    EXPECT_EQ(info.stored(), 9);

    // An empty "stores" empties the list; a broken file keeps it.
    zmr_StorageFoldersInfo second;
    ASSERT_TRUE(second.loadData("<stores><a><total>1</total><stored>1</stored><path>/a</path></a></stores>"));
    EXPECT_FALSE(second.loadData("<folders/>"));
    EXPECT_EQ(second.list().size(), 1u);
    // An empty "stores" is a valid answer, unlike the unknown root above, so the old folder and
    // its sums must go.
    ASSERT_TRUE(second.loadData("<stores/>"));
    EXPECT_TRUE(second.list().empty());
    EXPECT_EQ(second.total(), 0);
    EXPECT_EQ(second.stored(), 0);
}

// The first folder is recorded through a link and asked for by its real path, so it is found only
// if the stored side is resolved too. The totals 1 and 2 tell which folder was found.
TEST(StorageFoldersInfo, FindInfoForPathComparesByteForByteAfterResolvingLinks) {
    CTempFolder tmp;
    const std::string photos = tmp.MakeFolder("Photos");
    const std::string lower = tmp.MakeFolder("photos-other");
    tmp.Link("link-to-photos", photos);
    zmr_StorageFoldersInfo info;
    ASSERT_TRUE(info.loadData("<stores><a><total>1</total><stored>0</stored><path>" + tmp.Path() +
                              "/link-to-photos/</path></a><b><total>2</total><stored>2</stored><path>" + lower +
                              "</path></b></stores>"));
    struct Case {
        std::string asked;
        int64_t total;  // 0: not found
    } cases[] = {
        {photos, 1},                                  // stored under a link resolving to it
        {photos + "/", 1},                            // standardised
        {tmp.Path() + "/./Photos", 1},
        {tmp.Path() + "/PHOTOS", 0},                  // another folder on Linux
        {tmp.Path() + "/photos", 0},
        {lower, 2},
        {tmp.Path() + "/Photos-other", 0},
        {tmp.Path() + "/missing", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        const zmr_StorageFolderStatus* found = info.findInfoForPath(c.asked);
        if (c.total == 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            // Stops the test on null, since the next line dereferences the pointer.
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->total(), c.total);
        }
    }
}

// Equality needs the same standardised path and both sizes: "/./" makes no difference, but a
// change of case or a stored size of 2 instead of 1 does.
TEST(StorageFolderStatus, EqualityAndStandardisedPaths) {
    const auto a = zmr_StorageFolderStatus::statusWithPath("/home/ada/Docs/", 3, 1);
    EXPECT_EQ(a.path(), "/home/ada/Docs");
    EXPECT_TRUE(a == zmr_StorageFolderStatus("/home/ada/./Docs", 3, 1));
    EXPECT_FALSE(a == zmr_StorageFolderStatus("/home/ada/docs", 3, 1));
    EXPECT_FALSE(a == zmr_StorageFolderStatus("/home/ada/Docs", 3, 2));
    EXPECT_EQ(StandardizePath("/a//b/../c/."), "/a/c");
    // ".." at the root is dropped, not kept as a part.
    EXPECT_EQ(StandardizePath("/../x"), "/x");
    EXPECT_EQ(StandardizePath("/"), "/");
}

}  // namespace
}  // namespace velko::client
