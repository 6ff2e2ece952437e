// Remote file operations on a real tree: what they do inside the backup selection, and that
// nothing outside it is touched whatever the path says.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "Agent/FileSystem/ConfinedPaths.h"
#include "Agent/FileSystem/FileRequestsTestSupport.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/os/Files.h"
#include "tests/support/TempFolder.h"

namespace velko::filerequests_test {
namespace {

using velko::testing::ReadFile;

using velko::testing::Exists;

// Fixture for tests that send remote operations through Answer and then compare both the reply
// text and the files left on disk. m_Sel is the selected folder and m_Out a folder outside it;
// links inside m_Sel, such as linkout, are the indirect way to reach m_Out.
class RemoteOperationsTest : public FileRequestsFixture {
protected:
    // Builds the request body from name and value pairs and returns the reply text, so a test can
    // compare it directly with cl_ok or an error name. An empty list gives a request without
    // parameters.
    std::string Op(unsigned type, const std::vector<std::pair<std::string, std::string>>& params) {
        return Answer(type, RequestXml(params));
    }
    // Everything outside the selection as it was.
    void ExpectOutsideUntouched() {
        // Both halves are needed: the secret must keep its content, and no new entry may appear
        // beside it. The names include destinations used by the table, so a copy that followed a
        // link, as for $S/linkout/copy, would be noticed here.
        EXPECT_EQ(ReadFile(m_Out + "/secret.txt"), "secret");
        for (const char* n : {"x", "y", "new", "copy", "moved"}) EXPECT_FALSE(Exists(m_Out + "/" + n)) << n;
    }
};

// One row of the table: the request to send, the reply expected and what to look at on disk
// afterwards. A null answer marks the row that sends an unparsable body.
struct SCase {
    const char* name;
    unsigned type;
    std::vector<std::pair<std::string, std::string>> params;  // "$S" = selected folder, "$O" = outside
    const char* answer;
    // Called after the operation with the real folder paths. It covers what the reply cannot show,
    // such as a refused rename leaving its source in place; null means the general checks after
    // each row are enough.
    std::function<void(const std::string& sel, const std::string& out)> check;
};

// Puts the real folders in place of the markers: with sel "/t/sel", "$S/a.txt" becomes
// "/t/sel/a.txt". It works on the full length of the std::string, so the row with a NUL keeps the
// bytes behind it.
std::string Fill(std::string text, const std::string& sel, const std::string& out) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"$S", sel}, {"$O", out}}) {
        // The search starts again from the front after a replacement, until the marker is gone. A
        // folder path must therefore not contain its own marker, or the loop would not end. The 2
        // is the length of either marker.
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, 2, value);
    }
    return text;
}

// A malformed path (relative, with .. or with a NUL) is expected to give INVALID_PATH, while a
// well-formed path that leads out, directly or through a link, gives PERMISSION_NOT_ALLOWED.
// Deleting a missing item still answers cl_ok.
TEST_F(RemoteOperationsTest, TableOfOperationsInsideAndOutsideTheSelection) {
    // The row with a NUL passes the length 10 to std::string; a plain literal would end at the NUL
    // and name a.txt itself, which the delete would then remove. In the last copy rows 22 is
    // EINVAL, for a FIFO as source, and 21 is EISDIR, for a folder as destination.
    const std::vector<SCase> cases = {
        {"delete a file", msgtype::srv_delete_item, {{"itemname", "$S/a.txt"}}, "cl_ok",
         [](auto& s, auto&) { EXPECT_FALSE(Exists(s + "/a.txt")); }},
        {"delete a folder tree", msgtype::srv_delete_item, {{"itemname", "$S/sub"}}, "cl_ok",
         [](auto& s, auto&) { EXPECT_FALSE(Exists(s + "/sub")); }},
        {"delete a missing item", msgtype::srv_delete_item, {{"itemname", "$S/none/deeper"}}, "cl_ok", nullptr},
        {"delete without a name", msgtype::srv_delete_item, {}, "cl_ok", nullptr},
        {"delete a link out removes the link only", msgtype::srv_delete_item, {{"itemname", "$S/linkout"}}, "cl_ok",
         [](auto& s, auto& o) {
             // Here the link is the last component, so it counts as an item of the selection and
             // may go. When linkout is a parent component, as in "delete through a link", the same
             // link makes the path lead outside.
             EXPECT_FALSE(Exists(s + "/linkout"));
             EXPECT_TRUE(Exists(o + "/secret.txt"));
         }},
        {"delete outside", msgtype::srv_delete_item, {{"itemname", "$O/secret.txt"}}, "PERMISSION_NOT_ALLOWED", nullptr},
        {"delete through a link", msgtype::srv_delete_item, {{"itemname", "$S/linkout/secret.txt"}},
         "PERMISSION_NOT_ALLOWED", nullptr},
        {"delete with ..", msgtype::srv_delete_item, {{"itemname", "$S/../out/secret.txt"}}, "INVALID_PATH", nullptr},
        {"delete relative", msgtype::srv_delete_item, {{"itemname", "out/secret.txt"}}, "INVALID_PATH", nullptr},
        {"delete with NUL", msgtype::srv_delete_item, {{"itemname", std::string("$S/a.txt\0x", 10)}}, "INVALID_PATH",
         [](auto& s, auto&) { EXPECT_TRUE(Exists(s + "/a.txt")); }},
        {"create a folder", msgtype::srv_create_folder, {{"folder", "$S/new"}}, "cl_ok",
         [](auto& s, auto&) { EXPECT_TRUE(Exists(s + "/new")); }},
        {"create an existing folder", msgtype::srv_create_folder, {{"folder", "$S/sub"}}, "cl_ok",
         [](auto& s, auto&) { EXPECT_EQ(ReadFile(s + "/sub/b.txt"), "bravo"); }},
        {"create without parent", msgtype::srv_create_folder, {{"folder", "$S/none/new"}}, "FILE_NOT_FOUND", nullptr},
        {"create outside", msgtype::srv_create_folder, {{"folder", "$O/new"}}, "PERMISSION_NOT_ALLOWED", nullptr},
        {"create through a link", msgtype::srv_create_folder, {{"folder", "$S/linkout/new"}}, "PERMISSION_NOT_ALLOWED",
         nullptr},
        {"rename inside", msgtype::srv_rename_item, {{"srcitem", "$S/a.txt"}, {"dstitem", "$S/sub/c.txt"}}, "cl_ok",
         [](auto& s, auto&) { EXPECT_EQ(ReadFile(s + "/sub/c.txt"), "alpha"); }},
        {"move inside", msgtype::srv_move_item, {{"srcitem", "$S/sub"}, {"dstitem", "$S/moved"}}, "cl_ok",
         [](auto& s, auto&) { EXPECT_EQ(ReadFile(s + "/moved/b.txt"), "bravo"); }},
        {"rename a missing item", msgtype::srv_rename_item, {{"srcitem", "$S/none"}, {"dstitem", "$S/x"}},
         "FILE_NOT_FOUND", nullptr},
        {"rename out of the selection", msgtype::srv_rename_item, {{"srcitem", "$S/a.txt"}, {"dstitem", "$O/x"}},
         "PERMISSION_NOT_ALLOWED", [](auto& s, auto&) { EXPECT_TRUE(Exists(s + "/a.txt")); }},
        {"rename into the selection from outside", msgtype::srv_move_item,
         {{"srcitem", "$O/secret.txt"}, {"dstitem", "$S/x"}}, "PERMISSION_NOT_ALLOWED",
         [](auto& s, auto&) { EXPECT_FALSE(Exists(s + "/x")); }},
        {"rename through a link", msgtype::srv_rename_item,
         {{"srcitem", "$S/a.txt"}, {"dstitem", "$S/linkout/x"}}, "PERMISSION_NOT_ALLOWED", nullptr},
        {"copy to a new file", msgtype::srv_copy_item, {{"srcitem", "$S/a.txt"}, {"dstitem", "$S/copy"}}, "cl_ok",
         [](auto& s, auto&) { EXPECT_EQ(ReadFile(s + "/copy"), "alpha"); }},
        {"copy over a longer file", msgtype::srv_copy_item, {{"srcitem", "$S/a.txt"}, {"dstitem", "$S/sub/b.txt"}},
         "cl_ok", [](auto& s, auto&) { EXPECT_EQ(ReadFile(s + "/sub/b.txt"), "alpha"); }},
        {"copy a missing source", msgtype::srv_copy_item, {{"srcitem", "$S/none"}, {"dstitem", "$S/copy"}},
         "FILE_NOT_FOUND", [](auto& s, auto&) { EXPECT_FALSE(Exists(s + "/copy")); }},
        {"copy from outside", msgtype::srv_copy_item, {{"srcitem", "$O/secret.txt"}, {"dstitem", "$S/copy"}},
         "PERMISSION_NOT_ALLOWED", [](auto& s, auto&) { EXPECT_FALSE(Exists(s + "/copy")); }},
        {"copy from a link out", msgtype::srv_copy_item, {{"srcitem", "$S/filelink"}, {"dstitem", "$S/copy"}},
         "PERMISSION_NOT_ALLOWED", [](auto& s, auto&) { EXPECT_FALSE(Exists(s + "/copy")); }},
        {"copy through a link", msgtype::srv_copy_item, {{"srcitem", "$S/a.txt"}, {"dstitem", "$S/linkout/copy"}},
         "PERMISSION_NOT_ALLOWED", nullptr},
        {"copy onto a link replaces the link", msgtype::srv_copy_item,
         {{"srcitem", "$S/a.txt"}, {"dstitem", "$S/filelink"}}, "cl_ok",
         [](auto& s, auto&) { EXPECT_EQ(ReadFile(s + "/filelink"), "alpha"); }},
        {"copy a FIFO", msgtype::srv_copy_item, {{"srcitem", "$S/fifo"}, {"dstitem", "$S/copy"}},
         "MACINTOSH_ERROR(22)", [](auto& s, auto&) { EXPECT_FALSE(Exists(s + "/copy")); }},
        {"copy onto a folder", msgtype::srv_copy_item, {{"srcitem", "$S/a.txt"}, {"dstitem", "$S/sub"}},
         "MACINTOSH_ERROR(21)", [](auto& s, auto&) { EXPECT_EQ(ReadFile(s + "/sub/b.txt"), "bravo"); }},
        {"unparsable body", msgtype::srv_delete_item, {}, nullptr, nullptr},
    };
    // Rows change the tree, so they must not build on each other: without the reset, the a.txt
    // deleted by the first row would be missing from the later rename and copy rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree per case.
        ResetTree();
        std::vector<std::pair<std::string, std::string>> params;
        for (const auto& [k, v] : c.params) params.push_back({k, Fill(v, m_Sel, m_Out)});
        // This row bypasses Op, which would build well-formed XML, and sends raw text instead. The
        // turn ends here, so the disk checks below do not run for it.
        if (!c.answer) {
            EXPECT_EQ(Answer(c.type, "not xml"), "Invalid parameters");
            continue;
        }
        EXPECT_EQ(Op(c.type, params), c.answer);
        if (c.check) c.check(m_Sel, m_Out);
        // Checked after allowed operations as well as refused ones, since an allowed delete of
        // linkout could also do harm by descending into its target.
        ExpectOutsideUntouched();
        // No temporary copy is left behind.
        std::set<std::string> names;
        ASSERT_EQ(os::ListFolderEntries(names, m_Sel, "zmrcopy"), os::kSuccess);
        EXPECT_TRUE(names.empty());
    }
}

// The table shows the same five operations succeeding on paths inside the selection, so a refusal
// here comes from the settings and not from the path.
TEST_F(RemoteOperationsTest, RemoteAccessOffRefusesEveryOperation) {
    // The flags are turned off one at a time and set back to true before the next turn, so the
    // second turn shows that its flag is enough by itself.
    for (bool* setting : {&m_Config->allow_remote_access, &m_Config->remote_access}) {
        *setting = false;
        EXPECT_EQ(Op(msgtype::srv_delete_item, {{"itemname", m_Sel + "/a.txt"}}), "PERMISSION_NOT_ALLOWED");
        EXPECT_EQ(Op(msgtype::srv_create_folder, {{"folder", m_Sel + "/new"}}), "PERMISSION_NOT_ALLOWED");
        EXPECT_EQ(Op(msgtype::srv_rename_item, {{"srcitem", m_Sel + "/a.txt"}, {"dstitem", m_Sel + "/x"}}),
                  "PERMISSION_NOT_ALLOWED");
        EXPECT_EQ(Op(msgtype::srv_move_item, {{"srcitem", m_Sel + "/a.txt"}, {"dstitem", m_Sel + "/x"}}),
                  "PERMISSION_NOT_ALLOWED");
        EXPECT_EQ(Op(msgtype::srv_copy_item, {{"srcitem", m_Sel + "/a.txt"}, {"dstitem", m_Sel + "/x"}}),
                  "PERMISSION_NOT_ALLOWED");
        // Both turns use the same tree, so these checks also make sure that the second one starts
        // with a.txt in place.
        EXPECT_EQ(ReadFile(m_Sel + "/a.txt"), "alpha");
        EXPECT_FALSE(Exists(m_Sel + "/new"));
        EXPECT_FALSE(Exists(m_Sel + "/x"));
        *setting = true;
    }
}

// By its path sub/b.txt lies under the selected m_Sel, but the entry for sub itself says false and
// must win. A plain prefix test against m_Sel would let this delete through.
TEST_F(RemoteOperationsTest, ExcludedSubfolderIsOutsideTheSelection) {
    CFolderConfiguration::Ptr selection(new CFolderConfiguration());
    selection->SetPathStored(m_Sel, true);
    selection->SetPathStored(m_Sel + "/sub", false);
    m_Config->m_StorageConfiguration->SetFolderConfiguration(selection);
    EXPECT_EQ(Op(msgtype::srv_delete_item, {{"itemname", m_Sel + "/sub/b.txt"}}), "PERMISSION_NOT_ALLOWED");
    EXPECT_EQ(ReadFile(m_Sel + "/sub/b.txt"), "bravo");
}

TEST_F(RemoteOperationsTest, CopyReplacingAFileKeepsItsPermissions) {
    // The destination gets a mode of its own first, so that a copy which replaces the file without
    // carrying the mode over has a chance to show.
    ASSERT_EQ(chmod((m_Sel + "/sub/b.txt").c_str(), 0640), 0);
    EXPECT_EQ(Op(msgtype::srv_copy_item, {{"srcitem", m_Sel + "/a.txt"}, {"dstitem", m_Sel + "/sub/b.txt"}}), "cl_ok");
    struct stat st;
    ASSERT_EQ(stat((m_Sel + "/sub/b.txt").c_str(), &st), 0);
    // The mask drops the file type bits: a regular file with this mode has st_mode 0100640, which
    // leaves 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A copy onto itself leaves the file whole (an open with truncation would have emptied it).
    EXPECT_EQ(Op(msgtype::srv_copy_item, {{"srcitem", m_Sel + "/a.txt"}, {"dstitem", m_Sel + "/a.txt"}}), "cl_ok");
    EXPECT_EQ(ReadFile(m_Sel + "/a.txt"), "alpha");
}

// The file-size limit makes the writes of the copy fail once 64 KiB are written: the copy
// fails part way, as on a full disk.
TEST_F(RemoteOperationsTest, CopyFailingPartWayKeepsTheOldDestination) {
    // 1 << 20 is 1048576 bytes, sixteen times the limit set below. The file has to be written
    // before the limit is lowered, or this write would fail too.
    m_Tmp.Write("sel/big", std::string(1 << 20, 'z'));
    struct sigaction ignore {}, saved {};
    // By default SIGXFSZ ends the process. With the signal ignored, the write beyond the limit
    // returns EFBIG instead, which is the failure the copy has to handle.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without extra rights.
    struct rlimit small = old;
    small.rlim_cur = 65536;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The reply is kept and checked later: the limit applies to the whole process, so it and the
    // signal action are put back before anything else gets to write.
    const std::string answer =
        Op(msgtype::srv_copy_item, {{"srcitem", m_Sel + "/big"}, {"dstitem", m_Sel + "/sub/b.txt"}});
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &saved, nullptr);
    EXPECT_EQ(answer, "MACINTOSH_ERROR(27)");  // EFBIG
    EXPECT_EQ(ReadFile(m_Sel + "/sub/b.txt"), "bravo");
    std::set<std::string> names;
    // The listing is of sub, the folder of the destination, as opposed to the table test, which
    // looks in the selected folder itself.
    ASSERT_EQ(os::ListFolderEntries(names, m_Sel + "/sub", "zmrcopy"), os::kSuccess);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(m_Log.Contains("Cannot copy '" + m_Sel + "/big' to '" + m_Sel + "/sub/b.txt': (27)"));
}

// Operations run one after the other in arrival order, off the main loop: a rename sent right
// after a copy finds the copy's result.
TEST_F(RemoteOperationsTest, OperationsKeepTheirOrderAndAnswerFromTheMainLoop) {
    // 4 MiB gives the copy some work to do, so a rename that did not wait its turn would be likely
    // to find the source missing or incomplete.
    m_Tmp.Write("sel/big", std::string(4 << 20, 'q'));
    // The declarators are evaluated in order, so renameId is one above copyId.
    const unsigned copyId = ++m_NextId, renameId = ++m_NextId;
    m_Transport.incoming.push_back(CSmartPtr<CMessage*>(new CMessage(
        msgtype::srv_copy_item, copyId, 0, RequestXml({{"srcitem", m_Sel + "/big"}, {"dstitem", m_Sel + "/copy"}}))));
    m_Transport.incoming.push_back(CSmartPtr<CMessage*>(new CMessage(
        msgtype::srv_rename_item, renameId, 0, RequestXml({{"srcitem", m_Sel + "/copy"}, {"dstitem", m_Sel + "/moved"}}))));
    m_Session->MessageReceived();
    m_Loop->RunInMode(0, false);
    // Dispatched, not answered yet: the answers come from the main loop once the work is done.
    EXPECT_FALSE(m_Transport.For(copyId).has_value());
    // The loop has to be run inside the condition, because the replies are delivered from it.
    // Waiting for the rename is enough for both, as the copy is answered first.
    ASSERT_TRUE(velko::testing::WaitUntil([&] {
        m_Loop->RunInMode(0, false);
        return m_Transport.For(renameId).has_value();
    }));
    EXPECT_EQ(m_Transport.For(copyId)->type, 32u);
    EXPECT_EQ(m_Transport.For(renameId)->type, 32u);
    // The full 4194304 bytes under the new name show that the rename waited for the end of the
    // copy and did not move a partial file.
    EXPECT_EQ(GetFileSize(m_Sel + "/moved"), 4 << 20);
    EXPECT_EQ(m_Requests->PendingOperations(), 0u);
    EXPECT_TRUE(m_Log.Contains("Item '" + m_Sel + "/copy' renamed to '" + m_Sel + "/moved'"));
}

// Destroyed with operations queued: the one under way ends, the rest are dropped unanswered.
TEST_F(RemoteOperationsTest, DestructionWithOperationsQueued) {
    // Five copies of 2 MiB are queued so that some are likely to be waiting when the object is
    // destroyed below.
    m_Tmp.Write("sel/big", std::string(2 << 20, 'q'));
    for (int i = 0; i < 5; ++i) {
        m_Transport.incoming.push_back(CSmartPtr<CMessage*>(
            new CMessage(msgtype::srv_copy_item, ++m_NextId, 0,
                         RequestXml({{"srcitem", m_Sel + "/big"}, {"dstitem", m_Sel + "/c" + std::to_string(i)}}))));
    }
    m_Session->MessageReceived();
    m_Loop->RunInMode(0, false);
    // The handlers are unregistered while the object still exists, so that no later message is
    // dispatched to it after the reset.
    m_Requests->UnregisterAuthenticatedHandlers();
    m_Requests->UnregisterExcludedFilesHandler();
    m_Requests.reset();
    Run();
    // How many of c0 to c4 exist depends on timing, so the test does not ask; it requires only
    // that no temporary copy remains.
    std::set<std::string> names;
    ASSERT_EQ(os::ListFolderEntries(names, m_Sel, "zmrcopy"), os::kSuccess);
    EXPECT_TRUE(names.empty());
}

// Empty and "." components and a trailing slash disappear, so "/a//b/./c/" becomes "/a/b/c". A
// ".." component is refused even where it would resolve to a harmless place, while "..b" is an
// ordinary name.
TEST(ConfinedPaths, NormalizeServicePath) {
    // A null out means the path must be refused. The input is a std::string so that it can carry a
    // NUL, with its length given as 4. The name of 256 characters is one above the usual limit of
    // 255.
    struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"/a/b", "/a/b"},  {"/a//b/./c/", "/a/b/c"}, {"/", "/"},  {"", nullptr},
        {"a/b", nullptr},  {"/a/../b", nullptr},     {"/..", nullptr}, {std::string("/a\0b", 4), nullptr},
        {"/a/..b", "/a/..b"},
        // Beyond the file system's limits: refused before anything is split or copied.
        {std::string(8192, '/'), nullptr}, {"/a/" + std::string(256, 'n'), nullptr},
    };
    for (const auto& c : cases) {
        std::string out;
        const bool ok = NormalizeServicePath(c.in, out);
        EXPECT_EQ(ok, c.out != nullptr) << c.in;
        // The output is compared only after success; nothing is expected of its content when the
        // path is refused.
        if (c.out) {
            EXPECT_EQ(out, c.out);
        }
    }
}

}  // namespace
}  // namespace velko::filerequests_test
