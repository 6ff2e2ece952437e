// File content, file information, thumbnails, filters, the backup configuration and excluded
// files, answered by the handlers on a real tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "Agent/FileSystem/FileRequestsTestSupport.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/config/PropertyList.h"
#include "common/os/Files.h"

namespace velko::filerequests_test {
namespace {

using velko::testing::ReadFile;

// Reads four bytes, most significant first: 00 00 03 E8 gives 1000. The casts keep bytes above 127
// from being sign-extended. The caller makes sure that at + 4 does not exceed the size.
uint32_t Be32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint32_t(uint8_t(s[at + 3]));
}

using FileRequestsTest = FileRequestsFixture;

// Harmless spellings such as "/./" and "//" are accepted, while "..", relative paths, folders and
// links that lead out all get the same refusal. Only a missing file inside the selection is
// answered with the system's error text.
TEST_F(FileRequestsTest, FileContentOnlyFromRegularFilesInsideTheSelection) {
    struct {
        std::string path;
        const char* answer;  // null: the content
    } cases[] = {
        {m_Sel + "/a.txt", nullptr},
        {m_Sel + "/./sub//b.txt", nullptr},
        {m_Out + "/secret.txt", "FILE_NOT_SHARED"},
        {m_Sel + "/filelink", "FILE_NOT_SHARED"},
        {m_Sel + "/linkout/secret.txt", "FILE_NOT_SHARED"},
        {m_Sel + "/../out/secret.txt", "FILE_NOT_SHARED"},
        {"sel/a.txt", "FILE_NOT_SHARED"},
        {m_Sel + "/sub", "FILE_NOT_SHARED"},
        {m_Sel + "/none", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The request carries flags 2 so that the answer can be checked for carrying the same
        // value.
        auto r = Ask(msgtype::srv_req_file, c.path, 2);
        // Ask returns nothing after its time limit, so the test must stop here before r is
        // dereferenced.
        ASSERT_TRUE(r);
        if (!c.answer) {
            EXPECT_EQ(r->type, msgtype::cl_file);
            EXPECT_EQ(r->flags, 2u);  // the request's priority
            EXPECT_EQ(r->payload, c.path.find("b.txt") != std::string::npos ? "bravo" : "alpha");
        } else {
            EXPECT_EQ(r->type, msgtype::cl_error);
            EXPECT_EQ(r->payload, c.answer);
        }
    }
}

// A FIFO is opened without waiting for a writer and refused: the main loop goes on.
TEST_F(FileRequestsTest, FifoRequestFailsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Answer(msgtype::srv_req_file, m_Sel + "/fifo"), "FILE_NOT_SHARED");
    // Only the content of a FIFO is refused; information about it is still given.
    EXPECT_EQ(Answer(msgtype::srv_req_file_info, m_Sel + "/fifo"), "type 84");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(FileRequestsTest, FileInformationLayout) {
    const std::string big = m_Tmp.Write("sel/big", "");
    // Truncating upwards sets the size without writing the data. The size needs both 32-bit
    // halves: 5 GiB + 7 is a high word of 1 and a low word of 1073741831, so swapped or dropped
    // halves would show.
    ASSERT_EQ(truncate(big.c_str(), (5ll << 30) + 7), 0);  // sparse: 5 GiB + 7
    // The array holds the access time first, then the modification time. The second is 2^32 + 12
    // seconds, of which a 32-bit field can carry only the 12.
    struct timespec times[2] = {{1000, 0}, {4294967296ll + 12, 0}};  // modified after 2106
    ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
    auto r = Ask(msgtype::srv_req_file_info, big);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->type, msgtype::cl_file_info2);
    // The answer has a fixed size. The checks below cover access time at offset 4, modification
    // time at 8, the 64-bit size at 12 and the folder mark at 20; the first four bytes are not
    // compared.
    ASSERT_EQ(r->payload.size(), 24u);
    EXPECT_EQ(Be32(r->payload, 4), 1000u);
    EXPECT_EQ(Be32(r->payload, 8), 12u);  // low 32 bits
    EXPECT_EQ(uint64_t(Be32(r->payload, 12)) << 32 | Be32(r->payload, 16), (5ull << 30) + 7);
    EXPECT_EQ(Be32(r->payload, 20), 0u);
    // The second request type wraps the path in XML but is answered in the same layout. The
    // trailing slash is accepted, and the last field is 1 because the path is a folder.
    r = Ask(msgtype::srv_req_file_info2, RequestXml({{"filename", m_Sel + "/sub/"}}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->payload.size(), 24u);
    EXPECT_EQ(Be32(r->payload, 20), 1u);
}

TEST_F(FileRequestsTest, FileInformationWithAndWithoutRemoteAccess) {
    // With remote access, files outside the selection and links to them are described as well.
    // Paths with ".." and relative paths are refused either way, and a missing file inside the
    // selection gives the system's error in both columns. A request without a filename changes its
    // answer with the setting.
    struct {
        std::string request;  // srv_req_file_info2 body, or a plain path for srv_req_file_info
        // Chooses the message type: true sends the XML form, false the plain path.
        bool xml;
        const char* withAccess;
        const char* withoutAccess;
    } cases[] = {
        {m_Sel + "/a.txt", false, "type 84", "type 84"},
        {m_Out + "/secret.txt", false, "type 84", "FILE_NOT_SHARED"},
        {m_Sel + "/filelink", false, "type 84", "FILE_NOT_SHARED"},
        {m_Sel + "/linkout/secret.txt", false, "type 84", "FILE_NOT_SHARED"},
        {m_Sel + "/../out/secret.txt", false, "FILE_NOT_SHARED", "FILE_NOT_SHARED"},
        {"out/secret.txt", false, "FILE_NOT_SHARED", "FILE_NOT_SHARED"},
        {m_Sel + "/none", false, "No such file or directory", "No such file or directory"},
        {RequestXml({}), true, "No such file or directory", "FILE_NOT_SHARED"},
        {RequestXml({{"filename", m_Out + "/secret.txt"}}), true, "type 84", "FILE_NOT_SHARED"},
        {"<nonsense", true, "Cannot parse file info request", "Cannot parse file info request"},
    };
    for (bool access : {true, false}) {
        // The setting is changed while the handlers stay registered, so they have to look it up
        // for each request.
        m_Config->remote_access = access;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.request + (access ? " with access" : " without access"));
            EXPECT_EQ(Answer(c.xml ? msgtype::srv_req_file_info2 : msgtype::srv_req_file_info, c.request),
                      access ? c.withAccess : c.withoutAccess);
        }
    }
}

TEST_F(FileRequestsTest, Thumbnails) {
    // The older form is passed on as one string; it is not split at the bar.
    EXPECT_EQ(Answer(msgtype::srv_req_invalidate_thumbs, "/a/?x*y|/b/?z"), "cl_ok");
    ASSERT_EQ(m_Inventory.thumbLists.size(), 1u);
    EXPECT_EQ(m_Inventory.thumbLists[0], "/a/?x*y|/b/?z");
    // The XML form is parsed per folder. The trailing slash of /p/q/ is dropped, "a&amp;b" becomes
    // "a&b" and "c%20;d" becomes "c d". Unknown elements are ignored.
    EXPECT_EQ(Answer(msgtype::srv_req_invalidate_thumbs2,
                     "<request><parameters>"
                     "<folder path=\"/p/q/\"><thumbs><thumb>a&amp;b</thumb><other/><thumb>c%20;d</thumb></thumbs></folder>"
                     "<folder path=\"/skipped\"/><note/>"
                     "<folder path=\"/r\"><thumbs/></folder>"
                     "</parameters></request>"),
              "cl_ok");
    // The folder without a thumbs element is skipped, while the one with an empty thumbs element
    // is delivered with no names.
    ASSERT_EQ(m_Inventory.folders.size(), 2u);
    EXPECT_EQ(m_Inventory.folders[0].first, "/p/q");
    EXPECT_EQ(m_Inventory.folders[0].second, (std::list<std::string>{"a&b", "c d"}));
    EXPECT_EQ(m_Inventory.folders[1].first, "/r");
    EXPECT_TRUE(m_Inventory.folders[1].second.empty());
    // A wrong root element is refused as a whole, and the count below stays at 2.
    EXPECT_EQ(Answer(msgtype::srv_req_invalidate_thumbs2, "<other/>"), "Cannot parse request");
    EXPECT_EQ(m_Inventory.folders.size(), 2u);
}

TEST_F(FileRequestsTest, ShareInfoFilters) {
    // Empty: the built-in document.
    EXPECT_EQ(Answer(msgtype::srv_notify_shareinfo_filter, ""), "cl_ok");
    ASSERT_EQ(m_Inventory.lists.size(), 1u);
    // Match takes a path and a size and returns the delay of the matching filter, here 600, or 0
    // when nothing holds the file back.
    EXPECT_EQ(m_Inventory.lists[0]->Match("/Users/x/Library/Caches/f", 1000), 600);
    EXPECT_EQ(m_Inventory.lists[0]->Match("/home/x/f", 1000), 0);

    // In order: a broken regular expression, an unsupported size expression, a size without a
    // delay, a wrong root element and text that is no XML.
    const char* invalid[] = {
        "<agent-filtering><file-filter expression=\"(\"><size expression=\"lte 1kb\"><delay>5</delay></size>"
        "</file-filter></agent-filtering>",
        "<agent-filtering><file-filter expression=\"x\"><size expression=\"between 1 and 2\"><delay>5</delay></size>"
        "</file-filter></agent-filtering>",
        "<agent-filtering><file-filter expression=\"x\"><size expression=\"lte 10kb\"/></file-filter></agent-filtering>",
        "<other/>",
        "not xml at all",
    };
    for (const char* document : invalid) {
        SCOPED_TRACE(document);
        EXPECT_EQ(Answer(msgtype::srv_notify_shareinfo_filter, document), "Invalid share info filter");
    }
    EXPECT_EQ(m_Inventory.lists.size(), 1u);  // the installed list stays
    // The log entry comes from the first document; its text names the regular expression as the
    // cause.
    EXPECT_TRUE(m_Log.Contains("Exception parsing share info filter: Invalid regexp: "));

    // Pathological: catastrophic backtracking and absurd numbers are taken, and matching stays
    // bounded (a match that hits the work limit holds nothing back).
    EXPECT_EQ(Answer(msgtype::srv_notify_shareinfo_filter,
                     "<agent-filtering><file-filter expression=\"^(a+)+$\"><size expression=\"gte 0b\">"
                     "<delay>99999999999999999999999</delay></size></file-filter>"
                     "<file-filter expression=\"y\"><size expression=\"lte 99999999999999999999gb\"><delay>1</delay>"
                     "</size></file-filter></agent-filtering>"),
              "cl_ok");
    ASSERT_EQ(m_Inventory.lists.size(), 2u);
    const auto start = std::chrono::steady_clock::now();
    // The trailing "!" prevents a match, and a backtracking matcher would try an exponential
    // number of ways to split the 4096 letters first. The result must be 0 within the time limit.
    EXPECT_EQ(m_Inventory.lists[1]->Match(std::string(4096, 'a') + "!", 1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The first filter wants a path made only of the letter a, so the second one decides: "y" is
    // found within "/y", and 1 GiB lies under its huge limit, giving the delay of 1.
    EXPECT_EQ(m_Inventory.lists[1]->Match("/y", 1 << 30), 1);
}

class BackupConfigurationTest : public FileRequestsFixture {
protected:
    std::string StorageFile() { return m_Home + "/.config/com.brimo.zmr/storage_info.plist"; }
    std::string Configure(const std::string& command, const std::string& folder) {
        return Answer(msgtype::srv_notify_backup_configuration, RequestXml({{"command", command}, {"folder", folder}}));
    }
    // Loads the file again on each call, so it tells what was written to disk and not what the
    // configuration holds in memory. An unreadable file also gives false, so a negative check
    // needs a positive one beside it.
    bool Stored(const std::string& path) {
        CFolderConfiguration folders;
        if (!LoadFolderConfiguration(folders, StorageFile())) return false;
        CParsedPath parsed(path, 1);
        return folders.IsPathStored(parsed);
    }
};

TEST_F(BackupConfigurationTest, IncludeAndExcludeFolders) {
    EXPECT_EQ(Configure("includeFolder", m_Sel), "cl_ok");
    EXPECT_TRUE(Stored(m_Sel + "/a.txt"));
    // Excluding a subfolder leaves its parent selected: a.txt stays stored while sub/b.txt no
    // longer is.
    EXPECT_EQ(Configure("excludeFolder", m_Sel + "/sub"), "cl_ok");
    EXPECT_TRUE(Stored(m_Sel + "/a.txt"));
    EXPECT_FALSE(Stored(m_Sel + "/sub/b.txt"));
    // Each accepted command announces the change once, so two commands leave two hints.
    EXPECT_EQ(m_Manager.hints, (std::vector<unsigned>{kHintSharedFolders, kHintSharedFolders}));
    // An unknown command writes the selection back unchanged and still announces it.
    const std::string before = ReadFile(StorageFile());
    EXPECT_EQ(Configure("shuffle", m_Out), "cl_ok");
    EXPECT_EQ(ReadFile(StorageFile()), before);
    EXPECT_EQ(m_Manager.hints.size(), 3u);
}

TEST_F(BackupConfigurationTest, RefusalsLeaveTheSelectionFileAlone) {
    EXPECT_EQ(Configure("includeFolder", m_Sel), "cl_ok");
    const std::string before = ReadFile(StorageFile());
    // Counted after the first accepted command, so the comparison at the end shows that no refusal
    // was announced.
    const size_t hints = m_Manager.hints.size();
    m_Config->allow_remote_access = false;
    EXPECT_EQ(Configure("includeFolder", m_Out), "PERMISSION_NOT_ALLOWED");
    // Allowed again, so that the following refusals come from the paths and the documents and not
    // from the missing permission.
    m_Config->allow_remote_access = true;
    EXPECT_EQ(Configure("includeFolder", "relative/folder"), "INVALID_PATH");
    EXPECT_EQ(Configure("excludeFolder", m_Sel + "/../out"), "INVALID_PATH");
    EXPECT_EQ(Answer(msgtype::srv_notify_backup_configuration, "<x/>"), "Cannot parse backup configuration request");
    EXPECT_EQ(ReadFile(StorageFile()), before);
    // A damaged selection file is not replaced by a selection of one folder.
    velko::testing::WriteFile(StorageFile(), "garbage that is no property list");
    // The folder and the command are valid; only the unreadable file stands in the way. Going
    // ahead would lose whatever selection the file had held.
    EXPECT_EQ(Configure("includeFolder", m_Out), "Cannot read backup configuration");
    EXPECT_EQ(ReadFile(StorageFile()), "garbage that is no property list");
    EXPECT_EQ(m_Manager.hints.size(), hints);
}

TEST_F(FileRequestsTest, ExcludedFiles) {
    // Sent with flags 3 to check that this answer repeats them too. The second path does not exist
    // in the tree and is still accepted into the list.
    auto r = Ask(msgtype::srv_notify_excludedfiles, "<request><file>" + m_Sel + "/a.txt</file><file>/x/y</file></request>", 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, msgtype::cl_ok);
    EXPECT_EQ(r->flags, 3u);
    auto files = m_Config->ExcludedFiles();
    EXPECT_NE(std::find(files.begin(), files.end(), m_Sel + "/a.txt"), files.end());
    EXPECT_NE(std::find(files.begin(), files.end(), "/x/y"), files.end());
    EXPECT_EQ(Answer(msgtype::srv_notify_excludedfiles, "<notarequest/>"), "Invalid parameters");
    // A request naming no files is valid; only the wrong root element above is refused.
    EXPECT_EQ(Answer(msgtype::srv_notify_excludedfiles, "<request/>"), "cl_ok");
    // Handled after a logout too; the other handlers are gone.
    m_Requests->UnregisterAuthenticatedHandlers();
    EXPECT_EQ(Answer(msgtype::srv_notify_excludedfiles, "<request/>"), "cl_ok");
    // Without a handler the session itself answers "Unknown message", so the request does not go
    // unanswered. TearDown unregisters the same handlers a second time, which must therefore do no
    // harm.
    EXPECT_EQ(Answer(msgtype::srv_req_file, m_Sel + "/a.txt"), "Unknown message");
    EXPECT_EQ(Answer(msgtype::srv_delete_item, RequestXml({{"itemname", m_Sel + "/a.txt"}})), "Unknown message");
    // The delete request had no handler left to carry it out, so the file must still have its
    // content.
    EXPECT_EQ(ReadFile(m_Sel + "/a.txt"), "alpha");
}

}  // namespace
}  // namespace velko::filerequests_test
