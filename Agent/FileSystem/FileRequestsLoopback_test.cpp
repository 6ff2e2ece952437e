// The service's file requests over a real session and connection manager, pushed by the
// service emulator on loopback; the handlers are registered on login as the file-system module
// registers them, and what the requests did is checked on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "Agent/FileSystem/FileRequests.h"
#include "Agent/FileSystem/FileRequestsTestSupport.h"
#include "Agent/shell/session/testing/LoggedInSession.h"
#include "common/os/Files.h"
#include "common/text/ResumableMd5.h"

namespace velko {
namespace {

using velko::testing::ReadFile;

// Registers the handlers while the session is logged in, as the file-system module does.
class CModuleStandIn final : public CBasicProtocolClient {
public:
    // The pointer is borrowed. The fixture creates the request object first and takes this client
    // off the session before unregistering the handlers, so no login or disconnect can reach a
    // dead object.
    explicit CModuleStandIn(CFileSystemRequests* requests) : m_Requests(requests) {}
    void OnAuthenticated() override { m_Requests->RegisterAuthenticatedHandlers(); }
    void OnDisconnected() override { m_Requests->UnregisterAuthenticatedHandlers(); }

private:
    CFileSystemRequests* m_Requests;
};

// The value of the first "name": "…" or "name": N in a JSON line (objects are passed over).
std::string Field(const std::string& json, const std::string& name) {
    // The key includes the colon and one space, so it matches only JSON written with exactly that
    // spacing.
    const std::string key = "\"" + name + "\": ";
    size_t at = 0;
    do {
        // A match whose value opens an object or array is skipped and the search goes on behind
        // it. In {"reply": {"reply": "cl_ok"}} the first hit is the object, the second gives
        // cl_ok.
        at = json.find(key, at);
        if (at == std::string::npos) return {};
        at += key.size();
    } while (json[at] == '{' || json[at] == '[');
    // A string runs to the next quote and escapes are not decoded, so a value containing an
    // escaped quote would be cut short there.
    if (json[at] == '"') {
        const size_t end = json.find('"', at + 1);
        return json.substr(at + 1, end - at - 1);
    }
    // A number or boolean ends at the next comma or closing brace: "id": 7} gives 7, and
    // "is_folder": true, gives true.
    const size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

class FileRequestsLoopbackTest : public session_test::CLoggedInSessionTest {
protected:
    // Reads m_Sel, which is why SetUp makes the folders before it starts the session.
    void BeforeInitialize() override {
        CFolderConfiguration::Ptr selection(new CFolderConfiguration());
        selection->SetPathStored(m_Sel, true);
        m_Config->m_StorageConfiguration->SetFolderConfiguration(selection);
    }
    void SetUp() override {
        m_Sel = m_Files.MakeFolder("sel");
        m_Out = m_Files.MakeFolder("out");
        m_Files.Write("sel/a.txt", "alpha");
        m_Files.Write("out/secret.txt", "secret");
        // The link lies inside the selection but leads out of it, so a check on the spelling of
        // the path alone would let sel/linkout/secret.txt through.
        m_Files.Link("sel/linkout", m_Out);
        ASSERT_EQ(mkfifo((m_Sel + "/fifo").c_str(), 0600), 0);

        // A fatal assertion inside a helper ends only that helper. The wrapper makes SetUp stop as
        // well instead of going on with a half-built session.
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Log.SetTraceLevel(4);
        m_Requests = std::make_unique<CFileSystemRequests>(m_Config.get(), m_Session.get(), &m_Inventory);
        m_Requests->RegisterExcludedFilesHandler();
        m_StandIn = std::make_unique<CModuleStandIn>(m_Requests.get());
        // The client has to be added before LogIn, or it would miss the login that registers the
        // handlers.
        m_Session->AddClient(m_StandIn.get());
        ASSERT_NO_FATAL_FAILURE(LogIn());
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at an assertion, so either pointer may still be
        // null.
        if (m_Session && m_Requests) {
            m_Session->RemoveClient(m_StandIn.get());
            m_Requests->UnregisterAuthenticatedHandlers();
            m_Requests->UnregisterExcludedFilesHandler();
        }
        StopSession();
    }

    // Pushes a request through the emulator; its id.
    std::string Push(const std::string& request, const std::string& args) {
        // The args text goes into the JSON array as it is; callers quote each argument and
        // separate them with commas themselves.
        const std::string answer = m_Emulator.Control("{\"op\": \"file_request\", \"request\": \"" + request +
                                                       "\", \"args\": [" + args + "]}");
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        return Field(answer, "id");
    }
    // The agent's answer as the emulator recorded it, the main loop running meanwhile.
    std::string Reply(const std::string& id) {
        std::string answer;
        // Each poll asks with a timeout of 0 and the waiting is left to Pump, because the agent
        // needs its main loop to run before it can answer. If no reply turns up, the last poll's
        // answer is returned, and the caller's comparison then fails.
        Pump([&] {
            answer = m_Emulator.Control("{\"op\": \"file_reply\", \"id\": " + id + ", \"timeout\": 0}");
            return answer.find("\"reply\": {") != std::string::npos;
        });
        return answer;
    }
    // "cl_ok", the error text, or the reply's kind.
    std::string Outcome(const std::string& request, const std::string& args) {
        const std::string answer = Reply(Push(request, args));
        // Field passes over the outer "reply" object and so reads the kind named inside it.
        const std::string kind = Field(answer, "reply");
        return kind == "cl_error" ? Field(answer, "text") : kind;
    }
    // Escapes nothing, so it suits only paths without quotes or backslashes.
    std::string Quote(const std::string& path) { return "\"" + path + "\""; }

    std::string m_Sel, m_Out;
    CMemoryLogger m_Log{4};
    filerequests_test::CRecordingInventory m_Inventory;
    std::unique_ptr<CFileSystemRequests> m_Requests;
    std::unique_ptr<CModuleStandIn> m_StandIn;
};

TEST_F(FileRequestsLoopbackTest, FileContentAndInformation) {
    // 4.5 MiB: more than the emulator keeps, so it checks the content by size and MD5.
    std::string big(9 << 19, '\0');
    // Each byte depends on its position: index 1 gives 7919 >> 5 = 247, index 2 gives 494, stored
    // as its low byte 238. The pattern repeats every 8192 bytes, so the size comparison is needed
    // beside the MD5 to notice lost data.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 5);
    m_Files.Write("sel/big.bin", big);
    CSmartPtr<CResumableMd5*> md5(new CResumableMd5);
    md5->Update(big.data(), big.size());
    const std::string answer = Reply(Push("request_file", Quote(m_Sel + "/big.bin")));
    EXPECT_EQ(Field(answer, "reply"), "cl_file");
    EXPECT_EQ(Field(answer, "size"), std::to_string(big.size()));
    EXPECT_EQ(Field(answer, "md5"), md5->Final());

    EXPECT_EQ(Outcome("request_file", Quote(m_Out + "/secret.txt")), "FILE_NOT_SHARED");
    EXPECT_EQ(Outcome("request_file", Quote(m_Sel + "/linkout/secret.txt")), "FILE_NOT_SHARED");
    // The FIFO is refused at once and the session goes on answering.
    const auto start = std::chrono::steady_clock::now();
    // Opening a FIFO for reading normally blocks until a writer comes. The next request and the
    // time limit show that the session was not held up.
    EXPECT_EQ(Outcome("request_file", Quote(m_Sel + "/fifo")), "FILE_NOT_SHARED");
    EXPECT_EQ(Outcome("file_info", Quote(m_Sel + "/a.txt")), "cl_file_info2");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    const std::string info = Reply(Push("file_info2", Quote(m_Sel)));
    EXPECT_EQ(Field(info, "is_folder"), "true");
    // Without remote access, file information is limited to the selection too, so the file outside
    // is now refused.
    m_Config->remote_access = false;
    EXPECT_EQ(Outcome("file_info", Quote(m_Out + "/secret.txt")), "FILE_NOT_SHARED");
    // The argument reaches the inventory as one unchanged string, question mark included.
    EXPECT_EQ(Outcome("invalidate_thumbs", Quote(m_Sel + "/?a.txt")), "cl_ok");
    EXPECT_EQ(m_Inventory.thumbLists, (std::vector<std::string>{m_Sel + "/?a.txt"}));
}

TEST_F(FileRequestsLoopbackTest, RemoteOperationsStayInsideTheSelection) {
    // The steps build on each other: copy.txt becomes renamed.txt, then new/moved.txt, and the
    // last step deletes the folder with that file still in it.
    EXPECT_EQ(Outcome("copy_item", Quote(m_Sel + "/a.txt") + ", " + Quote(m_Sel + "/copy.txt")), "cl_ok");
    EXPECT_EQ(ReadFile(m_Sel + "/copy.txt"), "alpha");
    EXPECT_EQ(Outcome("rename_item", Quote(m_Sel + "/copy.txt") + ", " + Quote(m_Sel + "/renamed.txt")), "cl_ok");
    EXPECT_EQ(Outcome("create_folder", Quote(m_Sel + "/new")), "cl_ok");
    EXPECT_EQ(Outcome("move_item", Quote(m_Sel + "/renamed.txt") + ", " + Quote(m_Sel + "/new/moved.txt")), "cl_ok");
    EXPECT_EQ(ReadFile(m_Sel + "/new/moved.txt"), "alpha");
    EXPECT_EQ(Outcome("delete_item", Quote(m_Sel + "/new")), "cl_ok");
    EXPECT_FALSE(FileExists(m_Sel + "/new"));

    // Leaving the selection directly or through a link is a matter of permission, while a path
    // containing ".." is rejected as invalid.
    EXPECT_EQ(Outcome("delete_item", Quote(m_Out + "/secret.txt")), "PERMISSION_NOT_ALLOWED");
    EXPECT_EQ(Outcome("delete_item", Quote(m_Sel + "/linkout/secret.txt")), "PERMISSION_NOT_ALLOWED");
    EXPECT_EQ(Outcome("delete_item", Quote(m_Sel + "/../out/secret.txt")), "INVALID_PATH");
    // The source is allowed here, so the refusal comes from the destination, which resolves to the
    // file outside.
    EXPECT_EQ(Outcome("copy_item", Quote(m_Sel + "/a.txt") + ", " + Quote(m_Sel + "/linkout/secret.txt")),
              "PERMISSION_NOT_ALLOWED");
    EXPECT_EQ(Outcome("create_folder", Quote(m_Sel + "/linkout/x")), "PERMISSION_NOT_ALLOWED");
    // This switch refuses changes even inside the selection, where the same kind of request
    // succeeded above.
    m_Config->allow_remote_access = false;
    EXPECT_EQ(Outcome("delete_item", Quote(m_Sel + "/a.txt")), "PERMISSION_NOT_ALLOWED");
    EXPECT_EQ(Outcome("backup_configuration", "\"includeFolder\", " + Quote(m_Out)), "PERMISSION_NOT_ALLOWED");
    // An error answer alone would not prove that nothing happened, so the files are compared on
    // disk as well.
    EXPECT_EQ(ReadFile(m_Sel + "/a.txt"), "alpha");
    EXPECT_EQ(ReadFile(m_Out + "/secret.txt"), "secret");
    EXPECT_FALSE(FileExists(m_Out + "/x"));
}

TEST_F(FileRequestsLoopbackTest, FiltersAndExcludedFiles) {
    EXPECT_EQ(Outcome("shareinfo_filter", "\"\""), "cl_ok");
    // The quotes are escaped twice, once for C++ and once for JSON, and arrive as plain XML
    // attribute quotes. The expression is a lone opening parenthesis, which is no valid regular
    // expression.
    EXPECT_EQ(Outcome("shareinfo_filter", "\"<agent-filtering><file-filter expression=\\\"(\\\"/></agent-filtering>\""),
              "Invalid share info filter");
    // Only the empty filter, accepted first, produced a list; the invalid one never reached the
    // inventory.
    EXPECT_EQ(m_Inventory.lists.size(), 1u);
    // This request takes a list as its single argument, hence the inner brackets.
    EXPECT_EQ(Outcome("excluded_files", "[" + Quote(m_Sel + "/a.txt") + "]"), "cl_ok");
    const auto files = m_Config->ExcludedFiles();
    EXPECT_NE(std::find(files.begin(), files.end(), m_Sel + "/a.txt"), files.end());
}

}  // namespace
}  // namespace velko
