/*
 * Writes real archives in a temporary folder and reads them back with libarchive, so the checks
 * cover the stored content as well as the returned counts. The first test mixes usable files with
 * each kind that must be skipped, over an existing target. The second makes the creation of the
 * temporary file fail.
 */
#include "common/archive/FlatZip.h"

#include <archive.h>
#include <dirent.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "tests/support/TempFolder.h"

namespace velko {
namespace {

// Hidden entries count too, because WriteFlatZip's temporary name starts with a dot and a leftover
// must show up.
size_t CountEntries(const std::string& folder) {
    size_t n = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        closedir(dir);
    }
    return n;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Member name to content, as libarchive reads the archive back.
std::map<std::string, std::string> ReadZip(const std::string& path) {
    std::map<std::string, std::string> members;
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK);
    archive_entry* entry;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        std::string content(size_t(archive_entry_size(entry)), '\0');
        if (!content.empty()) archive_read_data(a, content.data(), content.size());
        // A repeated member name would overwrite the earlier content here, so a wrongly added
        // second file would show in the comparison.
        members[archive_entry_pathname(entry)] = content;
    }
    archive_read_free(a);
    return members;
}

TEST(FlatZip, StoresRegularFilesFlatAndSkipsTheRest) {
    velko::testing::CTempFolder dir;
    const std::string d = dir.Path();
    mkdir((d + "/sub").c_str(), 0700);
    WriteFile(d + "/a & \"$(touch pwned)\".plist", "one");
    WriteFile(d + "/sub/b.log", "two");
    WriteFile(d + "/sub/a & \"$(touch pwned)\".plist", "same name again");
    WriteFile(d + "/outside", "secret");
    symlink((d + "/outside").c_str(), (d + "/link.txt").c_str());
    // Nothing ever writes to this FIFO, so a blocking open in WriteFlatZip would hang the test.
    mkfifo((d + "/fifo").c_str(), 0600);
    const std::string zip = d + "/allfiles.zip";
    WriteFile(zip, "an old archive that must not be extended");

    SFlatZipResult r = WriteFlatZip(zip, {d + "/a & \"$(touch pwned)\".plist", d + "/sub/b.log",
                                          d + "/sub/a & \"$(touch pwned)\".plist", d + "/missing", d + "/link.txt",
                                          d + "/fifo", d + "/sub"});
    ASSERT_TRUE(r.written) << r.error;
    EXPECT_EQ(r.added, 2);
    // The repeated name, the missing file, the link, the FIFO and the folder make five of the
    // seven inputs.
    EXPECT_EQ(r.skipped, 5);
    std::map<std::string, std::string> expected{{"a & \"$(touch pwned)\".plist", "one"}, {"b.log", "two"}};
    EXPECT_EQ(ReadZip(zip), expected);
    // The odd file name contains a shell substitution; a file called pwned here would mean that a
    // shell had run it.
    EXPECT_NE(access((d + "/pwned").c_str(), F_OK), 0);
    // Nothing but the archive and the files that were there: no temporary left beside it.
    EXPECT_EQ(CountEntries(d), 6u);
}

TEST(FlatZip, UnwritableFolderLeavesNoArchive) {
    // The folder does not exist, so the call returns before it opens any input file.
    SFlatZipResult r = WriteFlatZip("/nonexistent-folder-of-test/allfiles.zip", {"/etc/hostname"});
    EXPECT_FALSE(r.written);
    EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace velko
