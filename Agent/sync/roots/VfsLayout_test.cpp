/*
 * Pins down the path layout, the moves between its trees, the migration of old bucket folders and
 * the choice of orphans. The path and orphan tests run on plain strings and small maps and need no
 * disk, while the move and migration tests work on real files in a temporary folder. File contents
 * act as labels there: each file gets its own text, so a wrong move or an overwrite shows up as
 * the wrong text at a path.
 */
#include "Agent/sync/roots/VfsLayout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "common/os/Paths.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using velko::testing::Exists;
// A file that cannot be opened reads as an empty string. No test expects empty content, so a
// missing file fails the comparison without a separate existence check.
std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Grouping runs from the right: "1234567890" gives 7890, then 23456, then 1, and the short id is
// led by 0. With 15 digits the leading "0" group is gone. For local ids the folder is an integer
// division, so 1023 is still in 0 while 1024 starts 1, and 5000 / 1024 gives 4.
TEST(VfsLayoutTest, ContentPathsByIdAndServerId) {
    struct SCase {
        std::string got;
        std::string expected;
    } cases[] = {
        {LocalVfsPath("/R", 1023), "/R/l/0/1023"},
        {LocalVfsPath("/R", 1024), "/R/l/1/1024"},
        {LocalVfsPath("/R", 5000, "pdf"), "/R/l/4/5000.pdf"},
        {SrvVfsPath("/R", "1234"), "/R/s/0/1234"},
        {SrvVfsPath("/R", "123456"), "/R/s/0/12/3456"},
        {SrvVfsPath("/R", "1234567890"), "/R/s/0/1/23456/7890"},
        {SrvVfsPath("/R", "1234567890", "pdf"), "/R/s/0/1/23456/7890.pdf"},
        {SrvVfsPath("/R", "123456789012345"), "/R/s/1/23456/78901/2345"},
        {SrvVfsPath("/R", "12345678901234567"), "/R/s/123/45678/90123/4567"},
        // Only decimal server ids have a place.
        {SrvVfsPath("/R", "../../../etc"), ""},
        {SrvVfsPath("/R", "12/34"), ""},
        {SrvVfsPath("/R", "abcd"), ""},
        {SrvVfsPath("/R", ""), ""},
    };
    for (const SCase& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(VfsLayoutTest, ContentFollowsTheServerIdAndMovesNeverReplace) {
    velko::testing::CTempFolder tmp;
    const std::string root = tmp.MakeFolder("R");
    const std::string local = LocalVfsPath(root, 2048);
    // The parent l/2 has to exist before the stream is opened, since an ofstream creates no
    // folders.
    ASSERT_EQ(os::RecursiveCreateFolder(RemoveLastPathComponent(local)), os::kSuccess);
    std::ofstream(local) << "v1";

    // First upload: local → server tree, parents made on the way.
    EXPECT_EQ(MoveContentForServerId(root, 2048, "", "123456"), os::kSuccess);
    EXPECT_FALSE(Exists(local));
    EXPECT_EQ(Read(root + "/s/0/12/3456"), "v1");
    // A new server id moves it on; back to local content when the id is gone.
    EXPECT_EQ(MoveContentForServerId(root, 2048, "123456", "777"), os::kSuccess);
    EXPECT_EQ(Read(root + "/s/0/777"), "v1");
    EXPECT_EQ(MoveContentForServerId(root, 2048, "777", ""), os::kSuccess);
    EXPECT_EQ(Read(local), "v1");
    // Never onto existing content, never to a server id that is no number.
    std::ofstream(root + "/s/0/888") << "other";
    // The item has no server id in this call, so the move starts from l/2/2048. The checks after
    // it cover both ends: the occupant of 888 is unchanged and the source has not left its place.
    EXPECT_EQ(MoveContentForServerId(root, 2048, "", "888"), os::kFileExistsError);
    EXPECT_EQ(Read(root + "/s/0/888"), "other");
    EXPECT_EQ(Read(local), "v1");
    EXPECT_EQ(MoveContentForServerId(root, 2048, "", "../x"), os::kInvalidPath);
    EXPECT_EQ(Read(local), "v1");
}

// An entry moves when its leaf is decimal, its id divided by 1024 gives the folder's own number,
// and the target is free. 7200 / 1024 is 7 and 9000 / 1024 is 8, so those two ids match their
// folders. Folder 2023 could only hold ids from 2071552 to 2072575, so 1, 5 and 7200 stay in it.
TEST(VfsLayoutTest, OldBucketsMigrateOnlyTheirNumberedContent) {
    velko::testing::CTempFolder tmp;
    const std::string root = tmp.MakeFolder("R");
    tmp.MakeFolder("R/7");
    std::ofstream(root + "/7/7200") << "main";
    std::ofstream(root + "/7/7200.pdf") << "pdf";
    // A photo folder of an adopted root: its own names, and one leaf that is a number whose
    // target is taken already.
    tmp.MakeFolder("R/2023");
    std::ofstream(root + "/2023/IMG_001.jpg") << "photo";
    std::ofstream(root + "/2023/notes") << "notes";
    std::ofstream(root + "/2023/5.txt") << "five";
    // Numbered photos whose items exist: the old layout never kept them in that folder.
    std::ofstream(root + "/2023/1.jpg") << "one";
    // Item 7200 exists and l/7/7200.jpg is free, so the bucket rule alone keeps this photo in
    // place.
    std::ofstream(root + "/2023/7200.jpg") << "photo 7200";
    tmp.MakeFolder("R/l/0");
    std::ofstream(root + "/l/0/5.txt") << "taken";
    // Item 9000 has a server id: it goes to the server tree.
    tmp.MakeFolder("R/8");
    std::ofstream(root + "/8/9000") << "srv";
    std::ofstream(root + "/2024") << "a file named like a bucket";

    // Id 5 is left out on purpose of the map, while 1 and 7200 are local items and 9000 carries a
    // server id.
    std::map<long long, SVfsItem> items = {{1, {true, "", 0}}, {7200, {true, "", 0}}, {9000, {true, "55555", 0}}};
    MigrateVfsRoot(root, [&](long long id) -> std::optional<SVfsItem> {
        auto it = items.find(id);
        if (it == items.end()) return std::nullopt;
        return it->second;
    });

    EXPECT_EQ(Read(root + "/l/7/7200"), "main");
    EXPECT_EQ(Read(root + "/l/7/7200.pdf"), "pdf");
    EXPECT_FALSE(Exists(root + "/7"));
    // "55555" splits into 5 and 5555 behind the "0" group, and the emptied folder 8 is removed.
    EXPECT_EQ(Read(root + "/s/0/5/5555"), "srv");
    EXPECT_FALSE(Exists(root + "/8"));
    EXPECT_EQ(Read(root + "/2023/IMG_001.jpg"), "photo");
    EXPECT_EQ(Read(root + "/2023/notes"), "notes");
    EXPECT_EQ(Read(root + "/2023/5.txt"), "five");
    EXPECT_EQ(Read(root + "/2023/1.jpg"), "one");
    EXPECT_EQ(Read(root + "/2023/7200.jpg"), "photo 7200");
    EXPECT_FALSE(Exists(root + "/l/0/1.jpg"));
    EXPECT_FALSE(Exists(root + "/l/7/7200.jpg"));
    EXPECT_EQ(Read(root + "/l/0/5.txt"), "taken");
    EXPECT_EQ(Read(root + "/2024"), "a file named like a bucket");
}

// The lookups stand in for the items table. In s/0/12 the name 3456 stands for server id 123456,
// whose item has just the pdf flag, so its jpg is an orphan. 123457 is marked filtered, so its
// main content goes too, and 123458 has no item at all.
TEST(VfsLayoutTest, OrphansAreChosenOnlyInTheContentTrees) {
    const std::map<std::string, SVfsItem> bySrv = {
        {"123456", {true, "123456", kContentFlagPdf}},
        {"123457", {true, "123457", kContentFlagFiltered}},
        {"1234", {false, "1234", 0}},
    };
    // The item has the image flag and no pdf flag, so in l/7 the jpg is kept and the pdf is an
    // orphan.
    const std::map<long long, SVfsItem> byId = {{7200, {true, "", kContentFlagImg}}};
    auto srv = [&](const std::string& id) -> std::optional<SVfsItem> {
        auto it = bySrv.find(id);
        if (it == bySrv.end()) return std::nullopt;
        return it->second;
    };
    auto local = [&](long long id) -> std::optional<SVfsItem> {
        auto it = byId.find(id);
        if (it == byId.end()) return std::nullopt;
        return it->second;
    };
    using Names = std::vector<std::string>;
    struct SCase {
        const char* label;
        std::string folder;
        Names files;
        Names orphans;
    } cases[] = {
        {"server tree", "/R/s/0/12", {"3456", "3456.pdf", "3456.jpg", "3457", "3458"}, {"3456.jpg", "3457", "3458"}},
        {"a folder item's id", "/R/s/0", {"1234"}, {"1234"}},
        {"local tree", "/R/l/7", {"7200", "7200.jpg", "7200.pdf", "7201", "x"}, {"7200.pdf", "7201"}},
        // An adopted folder can hold the user's own files in s/ and l/: only what sits where the
        // layout puts content is the agent's to remove.
        {"user files directly in s", "/R/s", {"notes.txt", "3458", "report.pdf"}, {}},
        {"user files directly in l", "/R/l", {"photo.jpg", "5", "7201"}, {}},
        {"user files in a content folder", "/R/s/0/12", {"notes.txt", "3458.txt", "a3458"}, {"3458.txt"}},
        {"an id in the wrong bucket", "/R/l/8", {"7201", "8192"}, {"8192"}},
        {"a user's folder named s inside the root", "/R/docs/s", {"keep.txt"}, {}},
        {"a user's folder below such a folder", "/R/docs/s/0/12", {"3458"}, {}},
        {"a user's folder named l", "/R/photos/l/1", {"1"}, {}},
        {"a folder merely starting like the tree", "/R/sx/0", {"3458"}, {}},
        {"the root itself", "/R", {"3458"}, {}},
        {"another root's tree", "/Other/s/0", {"3458"}, {}},
    };
    for (const SCase& c : cases) {
        // The label is printed with a failure, which tells the table rows apart.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(VfsOrphans("/R", c.folder, c.files, local, srv), c.orphans);
    }
}

}  // namespace
}  // namespace velko::sync
