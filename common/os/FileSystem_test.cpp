/*
 * Exercises the operations in os and CDirectoryEntry::Load against real files and compares status
 * codes, file contents, modes and names with fixed expectations. Each test that touches files
 * makes its own CTempFolder, so the tests share no files and need no order among themselves. The
 * umask is the exception: it belongs to the whole process, so the test that changes it also puts
 * it back. Extended attribute tests probe the file system first and skip where it refuses them.
 * Legacy Office content is assembled byte by byte in CompoundFile, so no sample documents are
 * needed.
 */
#include "common/os/FileSystem.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/Logger.h"
#include "common/os/Files.h"
#include "common/text/Strings.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using velko::testing::CTempFolder;
using velko::testing::ModeOf;
using velko::testing::ReadFile;
using velko::testing::WriteFile;

// Works through a table of errno values, checking both the mapped status and its printed name.
// Several errno values share one status, for example EPERM, EACCES and EROFS, so the mapping
// cannot be reversed.
TEST(StatusCode, MappedFromErrnoBySymbol) {
    struct SCase {
        int error;
        os::EStatusCode status;
        const char* name;
    };
    for (const SCase& c : std::vector<SCase>{
             {0, os::kSuccess, "SUCCESS"},
             {EINTR, os::kFailure, "FAILURE"},
             {EAGAIN, os::kFailure, "FAILURE"},
             {ENOENT, os::kFileNotFound, "FILE_NOT_FOUND"},
             {EEXIST, os::kFileExistsError, "FILE_EXISTS_ERROR"},
             {EPERM, os::kPermissionNotAllowed, "PERMISSION_NOT_ALLOWED"},
             {EACCES, os::kPermissionNotAllowed, "PERMISSION_NOT_ALLOWED"},
             {EROFS, os::kPermissionNotAllowed, "PERMISSION_NOT_ALLOWED"},
             {EBUSY, os::kSharingViolation, "SHARING_VIOLATION"},
             {ENOSPC, os::kOutOfDiskSpace, "OUT_OF_DISK_SPACE"},
             {EDQUOT, os::kOutOfDiskSpace, "OUT_OF_DISK_SPACE"},
             {ENOTEMPTY, os::kNotEmptyError, "NOT_EMPTY_ERROR"},
             {EIO, os::kIoError, "IO_ERROR"},
             {ENFILE, os::kIoError, "IO_ERROR"},
             {ENOTDIR, os::kInvalidPath, "INVALID_PATH"},
             {EISDIR, os::kInvalidPath, "INVALID_PATH"},
             {EINVAL, os::kInvalidPath, "INVALID_PATH"},
             {EMLINK, os::kInvalidPath, "INVALID_PATH"},
             {ELOOP, os::kInvalidPath, "INVALID_PATH"},
             {ENAMETOOLONG, os::kInvalidFilename, "INVALID_FILENAME"},
             {EXDEV, os::kMoveInvalidDevice, "MOVE_INVALID_DEVICE"},
             {ENODATA, os::kResourceUnavailable, "RESOURCE_UNAVAILABLE"},
             {ENOMEM, os::kOutOfMemory, "OUT_OF_MEMORY"},
         }) {
        EXPECT_EQ(os::StatusCodeForErrno(c.error), c.status) << c.error;
        EXPECT_STREQ(os::EnumString(c.status), c.name);
    }
    // No row of the table yields this status, as EINTR maps to kFailure, so its name is checked
    // separately.
    EXPECT_STREQ(os::EnumString(os::kOperationInterrupted), "OPERATION_INTERRUPTED");
    // The highest status is 14, so 15 and -1 are the nearest values outside the range on either
    // side.
    EXPECT_STREQ(os::EnumString(15), "<UNKNOWN>");
    EXPECT_STREQ(os::EnumString(-1), "<UNKNOWN>");
    std::ostringstream line;
    line << os::kFileExistsError;
    EXPECT_EQ(line.str(), "FILE_EXISTS_ERROR");
}

// Covers creation of a whole chain, a repeated call, and the differing answers of the recursive
// and the plain call when something already exists.
TEST(FileSystem, RecursiveCreateFolder) {
    CTempFolder temp;
    EXPECT_EQ(os::RecursiveCreateFolder(temp / "a/b/c"), os::kSuccess);
    for (const char* level : {"a", "a/b", "a/b/c"}) {
        EXPECT_TRUE(S_ISDIR(ModeOf(temp / level))) << level;
    }
    // Repeating the call succeeds because the folder is already there, whereas CreateFolder below
    // reports kFileExistsError for an existing folder.
    EXPECT_EQ(os::RecursiveCreateFolder(temp / "a/b/c"), os::kSuccess);
    // The expected refusal does not depend on who runs the test: even root, who could create this
    // folder, must get kInvalidPath.
    EXPECT_EQ(os::RecursiveCreateFolder("/velko-not-below-root"), os::kInvalidPath);
    EXPECT_EQ(os::CreateFolder(temp / "a"), os::kFileExistsError);
    ASSERT_TRUE(WriteFile(temp / "file", ""));
    EXPECT_EQ(os::RecursiveCreateFolder(temp / "file/x"), os::kFileExistsError);  // a file holds the name
    EXPECT_EQ(os::CreateRootFolder(temp / "root"), os::kSuccess);
    // A umask can only take bits away, so 0700 comes out unchanged under the usual masks that
    // touch group and other rights only.
    EXPECT_EQ(ModeOf(temp / "root") & 0777, 0700u);
    // Folder a still contains b/c here, so this also shows that a filled tree is removed.
    EXPECT_EQ(os::RecursiveRemoveFolder(temp / "a"), os::kSuccess);
    EXPECT_FALSE(FileExists(temp / "a"));
}

// Runs the refusals first and the successful rename last, because "from" must still exist with its
// content "new" for each earlier attempt.
TEST(FileSystem, RenameNoOverrideDoesNotReplace) {
    CTempFolder temp;
    ASSERT_TRUE(WriteFile(temp / "from", "new"));
    ASSERT_TRUE(WriteFile(temp / "to", "old"));
    EXPECT_EQ(os::RenameNoOverride(temp / "from", temp / "to"), os::kFileExistsError);
    EXPECT_EQ(ReadFile(temp / "to"), "old");
    // A dangling link is still an entry with that name.
    ASSERT_EQ(symlink("nowhere", (temp / "dangling").c_str()), 0);
    // An existence check that follows links would see nothing at "dangling" and let the rename
    // replace the link.
    EXPECT_EQ(os::RenameNoOverride(temp / "from", temp / "dangling"), os::kFileExistsError);
    EXPECT_EQ(os::RenameNoOverride(temp / "missing", temp / "x"), os::kFileNotFound);
    EXPECT_EQ(os::RenameNoOverride(temp / "from", temp / "fresh"), os::kSuccess);
    EXPECT_EQ(ReadFile(temp / "fresh"), "new");
}

// Lets eight threads rename their own source onto one target, twenty times over, since a gap
// between a check and a rename would show up only now and then.
TEST(FileSystem, RenameNoOverrideRaceHasOneWinner) {
    CTempFolder temp;
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        // Each round needs a fresh target name, because the target of the round before still
        // exists and would make all eight threads lose.
        std::string target = temp / ("target" + std::to_string(round));
        for (int i = 0; i < kThreads; ++i) {
            // Written anew in each round, as the previous winner's source was moved away. The
            // content is the thread's index, which later identifies whose file arrived.
            ASSERT_TRUE(WriteFile(temp / ("src" + std::to_string(i)), std::to_string(i)));
        }
        // Holds the threads until all eight have arrived, so that the renames overlap instead of
        // running one after another as the threads are started.
        std::latch start(kThreads);
        std::atomic<int> winners{0}, losers{0}, winner{-1};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                os::EStatusCode result = os::RenameNoOverride(temp / ("src" + std::to_string(i)), target);
                if (result == os::kSuccess) {
                    ++winners;
                    // Only a thread whose rename succeeded stores its index; with a single winner
                    // there is a single store.
                    winner = i;
                } else if (result == os::kFileExistsError) {
                    ++losers;
                }
            });
        }
        // The counters and the target are read only after all threads have ended. Asserting
        // earlier could leave the test with joinable threads, whose destructors terminate the
        // process.
        for (auto& t : threads) t.join();
        ASSERT_EQ(winners, 1) << "round " << round;
        // A thread that got some other status is counted in neither total, so this also proves
        // that the seven others saw exactly kFileExistsError.
        ASSERT_EQ(losers, kThreads - 1);
        // The reported success must belong to the file that is really there: if thread 3 won, the
        // target has to contain "3".
        EXPECT_EQ(ReadFile(target), std::to_string(winner.load()));
    }
}

// Lists one folder with no pattern, an anchored one, an unanchored one and a quoted one, each into
// a fresh set because results are added to what the set already holds.
TEST(FileSystem, ListFolderEntriesWithPattern) {
    CTempFolder temp;
    for (const char* name : {"~$Report.DOCX", "~lock.txt", "$RECYCLE", "plain.txt", "a~b"}) {
        ASSERT_TRUE(WriteFile(temp / name, ""));
    }
    std::set<std::string> all;
    EXPECT_EQ(os::ListFolderEntries(all, temp.Path(), nullptr), os::kSuccess);
    EXPECT_EQ(all.size(), 5u);

    std::set<std::string> office;
    // The lower-case docx finds "~$Report.DOCX" because matching ignores case. "~lock.txt" fails
    // at the escaped dollar sign, and "$RECYCLE" lacks the leading tilde.
    EXPECT_EQ(os::ListFolderEntries(office, temp.Path(), "^~\\$.*\\.docx$"), os::kSuccess);
    EXPECT_EQ(office, (std::set<std::string>{"~$Report.DOCX"}));

    std::set<std::string> tilde;
    EXPECT_EQ(os::ListFolderEntries(tilde, temp.Path(), "~"), os::kSuccess);  // anywhere in the name
    EXPECT_EQ(tilde, (std::set<std::string>{"~$Report.DOCX", "~lock.txt", "a~b"}));

    // A name the user typed is quoted before it becomes a filter, so it matches only itself.
    ASSERT_TRUE(WriteFile(temp / "v1.0 (copy)", ""));
    // The decoy for an unquoted pattern: there the dot would match the x and the parentheses would
    // only group, so "v1x0 copy" would match and "v1.0 (copy)" would not.
    ASSERT_TRUE(WriteFile(temp / "v1x0 copy", ""));
    std::set<std::string> literal;
    EXPECT_EQ(os::ListFolderEntries(literal, temp.Path(), EscapeRegexp("V1.0 (COPY)").c_str()), os::kSuccess);
    EXPECT_EQ(literal, (std::set<std::string>{"v1.0 (copy)"}));

    std::set<std::string> none;
    // A missing folder gives kInvalidPath here, not the kFileNotFound that ENOENT maps to in
    // StatusCodeForErrno.
    EXPECT_EQ(os::ListFolderEntries(none, temp / "missing", nullptr), os::kInvalidPath);
}

// Separates a pattern that does not compile from one that compiles but costs too much to match;
// both end in kInvalidFilename.
TEST(FileSystem, ListFolderEntriesRefusesBadPatterns) {
    CTempFolder temp;
    ASSERT_TRUE(WriteFile(temp / (std::string(60, 'a') + "!"), ""));
    // Must exist before the first listing, as the log line checked below is produced during that
    // call.
    CMemoryLogger logger(4);
    std::set<std::string> names;
    EXPECT_EQ(os::ListFolderEntries(names, temp.Path(), "(unbalanced"), os::kInvalidFilename);
    EXPECT_TRUE(logger.Contains("ListFolderEntries invalid regexp: ")) << logger.Lines().size();
    // Nested repetition can divide the 60 letters in exponentially many ways, and the final "!"
    // makes each of them fail, so the match runs into the work limit.
    EXPECT_EQ(os::ListFolderEntries(names, temp.Path(), "(a+)+$"), os::kInvalidFilename);
    EXPECT_TRUE(names.empty());
}

// Checks the form of the name as well as the file left behind to hold it.
TEST(FileSystem, GenerateFilenameReservesTheName) {
    CTempFolder temp;
    std::string name = os::GenerateFilename(temp.Path(), 16, ".tmp");
    // 16 random characters and the 4 of ".tmp" make 20.
    ASSERT_EQ(name.size(), 20u);
    EXPECT_EQ(name.substr(16), ".tmp");
    // The first character outside the alphabet must be the dot at index 16. The alphabet has no
    // lower-case l.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdefghijkmnopqrstuvwxyz"), 16u);
    EXPECT_TRUE(S_ISREG(ModeOf(temp / name)));
    EXPECT_EQ(ModeOf(temp / name) & 0777, 0600u);
    EXPECT_EQ(GetFileSize(temp / name), 0);
    EXPECT_NE(os::GenerateFilename(temp.Path(), 16, ".tmp"), name);
    // With no room for randomness every attempt collides.
    EXPECT_EQ(os::GenerateFilename(temp.Path(), 0, name), "");
    EXPECT_EQ(os::GenerateFilename(temp / "missing", 8, ""), "");
}

// Sets and removes a throwaway attribute on the given file. Support depends on the file system
// below the path, so the probe must use a file in the folder under test.
bool UserAttributesSupported(const std::string& path) {
    if (setxattr(path.c_str(), "user.velko.probe", "1", 1, 0) == 0) {
        removexattr(path.c_str(), "user.velko.probe");
        return true;
    }
    return false;
}

// Follows one attribute from missing through set and read to removed, including the status for a
// second removal and for a missing file.
TEST(FileSystem, ExtendedAttributes) {
    CTempFolder temp;
    std::string file = temp / "doc";
    ASSERT_TRUE(WriteFile(file, "x"));
    if (!UserAttributesSupported(file)) GTEST_SKIP() << "no user extended attributes here";

    std::string value;
    EXPECT_EQ(os::GetExtendedAttribute(file, "velko.tag", value), os::kResourceUnavailable);
    // The explicit length keeps the zero byte inside the value; built from the bare literal, the
    // string would end after "a".
    EXPECT_EQ(os::SetExtendedAttribute(file, "velko.tag", std::string("a\0b", 3)), os::kSuccess);
    EXPECT_EQ(os::GetExtendedAttribute(file, "velko.tag", value), os::kSuccess);
    EXPECT_EQ(value, std::string("a\0b", 3));
    char raw[8];
    // Reads past the os functions with the full name, so a prefix missing from both setter and
    // getter could not go unnoticed.
    EXPECT_EQ(getxattr(file.c_str(), "user.velko.tag", raw, sizeof raw), 3);  // stored under "user."
    EXPECT_EQ(os::RemoveExtendedAttribute(file, "velko.tag"), os::kSuccess);
    EXPECT_EQ(os::RemoveExtendedAttribute(file, "velko.tag"), os::kResourceUnavailable);
    EXPECT_EQ(os::GetExtendedAttribute(temp / "missing", "velko.tag", value), os::kFileNotFound);
}

// LoadMetainfo returns only the start of the attribute while CopyMetainfo carries all of it, so
// the source gets 32 distinct bytes, 1 to 32.
TEST(FileSystem, FinderMetainfo) {
    CTempFolder temp;
    std::string from = temp / "from", to = temp / "to";
    ASSERT_TRUE(WriteFile(from, ""));
    ASSERT_TRUE(WriteFile(to, ""));
    if (!UserAttributesSupported(from)) GTEST_SKIP() << "no user extended attributes here";

    std::string data = "stale";
    EXPECT_EQ(os::LoadMetainfo(from, data), os::kResourceUnavailable);
    // The output is emptied on failure too, so a caller cannot mistake an earlier file's data for
    // this one's.
    EXPECT_EQ(data, "");
    EXPECT_EQ(os::CopyMetainfo(from, to), os::kResourceUnavailable);  // neither has it

    std::string info;
    for (int i = 0; i < 32; ++i) info += static_cast<char>(i + 1);
    ASSERT_EQ(os::SetExtendedAttribute(from, os::kFinderInfoAttribute, info), os::kSuccess);
    EXPECT_EQ(os::LoadMetainfo(from, data), os::kSuccess);
    // Bytes 1 to 16; the second half is left out here but must be present in the copy compared
    // below.
    EXPECT_EQ(data, info.substr(0, 16));
    EXPECT_EQ(os::CopyMetainfo(from, to), os::kSuccess);
    std::string copied;
    EXPECT_EQ(os::GetExtendedAttribute(to, os::kFinderInfoAttribute, copied), os::kSuccess);
    EXPECT_EQ(copied, info);

    // A source without the attribute clears it on the target.
    EXPECT_EQ(os::RemoveExtendedAttribute(from, os::kFinderInfoAttribute), os::kSuccess);
    EXPECT_EQ(os::CopyMetainfo(from, to), os::kSuccess);
    // The target held all 32 bytes before the copy, so their absence now comes from CopyMetainfo.
    EXPECT_EQ(os::LoadMetainfo(to, data), os::kResourceUnavailable);
}

// Checks modes, times, entry loading and free space on one small file, with the process umask
// restored before the entry checks.
TEST(FileSystem, ModesTimesAndSpace) {
    CTempFolder temp;
    std::string file = temp / "f";
    ASSERT_TRUE(WriteFile(file, "abc"));
    // The umask can be read only by setting it, so it is set to 0 for a moment and put back at
    // once.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(os::SetReadonly(file, true), os::kSuccess);
    EXPECT_EQ(ModeOf(file) & 0777, 0444u & ~mask);
    EXPECT_EQ(os::SetReadonly(file, false), os::kSuccess);
    EXPECT_EQ(ModeOf(file) & 0777, 0644u & ~mask);
    // A mask set later is followed too.
    umask(027);
    EXPECT_EQ(os::SetReadonly(file, false), os::kSuccess);
    // Restores the old mask and, through the value returned, shows that SetReadonly left 027 in
    // place.
    EXPECT_EQ(umask(mask), mode_t(027));
    // 0644 without the bits of 027 is 0640: the group has no write bit to lose, and others lose
    // read.
    EXPECT_EQ(ModeOf(file) & 0777, 0640u);
    EXPECT_EQ(os::SetFileTime(file, 1000000000L), os::kSuccess);

    CDirectoryEntry entry;
    entry.m_Name = "kept";
    EXPECT_EQ(entry.Load(file), 0);
    EXPECT_EQ(entry.m_ModificationTime, 1000000000);
    EXPECT_EQ(entry.m_Size, 3);
    EXPECT_TRUE(S_ISREG(entry.m_Mode));
    EXPECT_NE(entry.m_Inode, 0u);
    // Load fills in the other fields but keeps a name set beforehand, so callers set m_Name
    // themselves.
    EXPECT_EQ(entry.m_Name, "kept");
    ASSERT_EQ(symlink("f", (temp / "link").c_str()), 0);
    EXPECT_EQ(entry.Load(temp / "link"), 0);
    // The link points to a regular file, so a link type here shows that the link itself was
    // examined.
    EXPECT_TRUE(S_ISLNK(entry.m_Mode));
    EXPECT_EQ(entry.Load(temp / "missing"), ENOENT);

    long long bytes = -1;
    EXPECT_EQ(os::AvailableDiskSpace(temp.Path(), bytes), os::kSuccess);
    EXPECT_GT(bytes, 0);
    EXPECT_EQ(os::AvailableDiskSpace(temp / "missing", bytes), os::kFileNotFound);
}

// Checks replacement in names, with the length given explicitly where a name contains a zero byte.
// FilenameConvert must hand the two UTF-8 bytes of the accented letter back unchanged.
TEST(FileSystem, ValidFilename) {
    EXPECT_EQ(os::ValidFilename(".a/b"), "_a_b");
    EXPECT_EQ(os::ValidFilename(std::string("x\0y", 3)), "x_y");
    EXPECT_EQ(os::ValidFilename("ok.txt"), "ok.txt");
    EXPECT_EQ(os::ValidFilename(""), "");
    EXPECT_EQ(os::FilenameConvert("caf\xc3\xa9"), "caf\xc3\xa9");
}

// A minimal compound file: header, one FAT sector, and a directory spread over two sectors so
// that the chain has to be followed to reach the document's stream.
std::string CompoundFile(const std::u16string& streamName) {
    // Writes a number lowest byte first, the order in which Le32 reads it back.
    auto put32 = [](std::string& s, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    };
    // Fills one 128-byte directory entry: the UTF-16 name from its start, the name's length at
    // 0x40 and the type at 0x42. The length is in bytes and includes the terminator, so
    // "WordDocument" gives (12 + 1) * 2 = 26.
    auto entry = [](std::string& s, size_t at, const std::u16string& name, char type) {
        for (size_t i = 0; i < name.size(); ++i) {
            s[at + 2 * i] = static_cast<char>(name[i] & 0xFF);
            s[at + 2 * i + 1] = static_cast<char>(name[i] >> 8);
        }
        uint16_t bytes = static_cast<uint16_t>((name.size() + 1) * 2);
        s[at + 0x40] = static_cast<char>(bytes & 0xFF);
        s[at + 0x41] = static_cast<char>(bytes >> 8);
        s[at + 0x42] = type;
    };
    // Four blocks of 512 bytes: the header, then sector 0 with the FAT at 512 and sectors 1 and 2
    // with the directory at 1024 and 1536.
    std::string file(512 * 4, '\0');
    const unsigned char signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    for (int i = 0; i < 8; ++i) file[i] = static_cast<char>(signature[i]);
    // The sector size as a power of two: 1 << 9 = 512.
    file[0x1E] = 9;
    put32(file, 0x2C, 1);           // one FAT sector
    put32(file, 0x30, 1);           // directory starts at sector 1
    put32(file, 0x44, 0xFFFFFFFE);  // no DIFAT sectors
    // The first of the header's 109 slots names sector 0 as the FAT sector; the others are marked
    // unused.
    for (int i = 0; i < 109; ++i) put32(file, 0x4C + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
    size_t fat = 512;
    for (int i = 0; i < 128; ++i) put32(file, fat + 4 * i, 0xFFFFFFFF);
    // One FAT entry per sector: sector 0 is marked as the FAT itself, sector 1 continues in sector
    // 2, and sector 2 ends the chain.
    put32(file, fat + 0, 0xFFFFFFFD);
    put32(file, fat + 4, 2);
    put32(file, fat + 8, 0xFFFFFFFE);
    size_t dir1 = 1024, dir2 = 1536;
    entry(file, dir1, u"Root Entry", 5);
    entry(file, dir1 + 128, u"\u0005SummaryInformation", 2);
    entry(file, dir1 + 256, u"1Table", 2);
    entry(file, dir1 + 384, u"CompObj", 2);
    // Four entries fill the first directory sector, so the fifth, which decides the type, opens
    // the second.
    entry(file, dir2, streamName, 2);
    return file;
}

// Tries names with an extension first, then content recognised in a file without one, and finally
// inputs that must give an empty type.
TEST(FileSystem, DetectFileType) {
    CTempFolder temp;
    ASSERT_TRUE(WriteFile(temp / "x.tar.gz", "x"));
    EXPECT_EQ(os::DetectFileType(temp / "x.tar.gz"), "gz");
    // The extension alone decides and keeps its case; the file need not exist.
    EXPECT_EQ(os::DetectFileType(temp / "missing.PDF"), "PDF");
    struct SCase {
        std::u16string stream;
        const char* type;
    };
    for (const SCase& c : std::vector<SCase>{{u"WordDocument", "doc"},
                                             {u"PowerPoint Document", "ppt"},
                                             {u"Workbook", "xls"},
                                             {u"Book", "xls"},
                                             {u"Contents", ""}}) {
        ASSERT_TRUE(WriteFile(temp / "noext", CompoundFile(c.stream)));
        EXPECT_EQ(os::DetectFileType(temp / "noext"), c.type);
    }
    ASSERT_TRUE(WriteFile(temp / "text", "just some text"));
    EXPECT_EQ(os::DetectFileType(temp / "text"), "");
    // Cut at 1100 bytes, the first directory sector keeps only 76 of its 512 bytes, so reading it
    // must fail and not yield a guess.
    std::string truncated = CompoundFile(u"WordDocument").substr(0, 1100);
    ASSERT_TRUE(WriteFile(temp / "short", truncated));
    EXPECT_EQ(os::DetectFileType(temp / "short"), "");
    EXPECT_EQ(os::DetectFileType(temp.Path()), "");
}

}  // namespace
}  // namespace velko
