/*
 * Drives the image and branding modules against a recording session and notification manager, so
 * no connection is needed and the test calls the login and disconnect callbacks itself. The image
 * test follows the request handlers through login, disconnect and halt, and checks the error
 * replies. The branding tests pass property maps to the module, then read back the plist it wrote
 * in a temporary folder and compare the hints posted so far.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Agent/modules/ImageModule.h"
#include "Agent/modules/VarBrandingModule.h"
#include "Agent/modules/testing/RecordingSession.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/config/ConfigStore.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using modules_test::CRecordingManager;
using modules_test::CRecordingSession;
using velko::testing::CTempFolder;

// Counts the session's client registrations, which the recording session does not.
class CCountingSession : public CRecordingSession {
public:
    // A net count: a double registration shows as 2 and a removal too many as -1. The client
    // pointer is ignored.
    void AddClient(CBasicProtocolClient*) override { ++clients; }
    void RemoveClient(CBasicProtocolClient*) override { --clients; }
    int clients = 0;
};

TEST(ImageModuleTest, EveryImageRequestIsDisabled) {
    CCountingSession session;
    CImageModule module;
    module.Initialize(nullptr, &session);
    EXPECT_EQ(session.clients, 1);
    for (unsigned type : {unsigned(msgtype::req_image), unsigned(msgtype::srv_req_image2)}) {
        CMessage before(uint16_t(type), 5, 0, "<request/>");
        EXPECT_FALSE(session.Dispatcher().DispatchMessage(before)) << "before the login";
    }
    module.OnAuthenticated();
    // Incremented before each message, so the six requests carry ids 11 to 16 and a reply to the
    // wrong request would be noticed.
    unsigned id = 10;
    for (unsigned type : {unsigned(msgtype::req_image), unsigned(msgtype::srv_req_image2)}) {
        // The explicit length 9 keeps the NUL byte inside the third payload; without it the string
        // would end after the first byte.
        for (const std::string& payload : {std::string(), std::string("<request><parameters/></request>"),
                                          std::string("\xff\x00garbage", 9)}) {
            session.replies.clear();
            CMessage message(uint16_t(type), ++id, 0, payload);
            ASSERT_TRUE(session.Dispatcher().DispatchMessage(message));
            ASSERT_EQ(session.replies.size(), 1u);
            EXPECT_EQ(session.replies[0].type, msgtype::cl_error);
            EXPECT_EQ(session.replies[0].id, id);
            EXPECT_EQ(session.replies[0].body, "DISABLED");
        }
    }
    module.OnDisconnected();
    CMessage after(msgtype::req_image, 99, 0, "");
    EXPECT_FALSE(session.Dispatcher().DispatchMessage(after)) << "after a disconnection";
    // A second login installs the handlers again, so that Halt is tested with handlers in place
    // and no disconnect before it.
    module.OnAuthenticated();
    module.Halt();
    EXPECT_FALSE(session.Dispatcher().HasHandler(msgtype::srv_req_image2));
    EXPECT_EQ(session.clients, 0);
}

class BrandingTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetNotificationManager(&m_Manager);
        m_Path = m_Folder.File("branding.plist");
        m_Module.SetFilePath(m_Path);
        m_Module.Initialize(nullptr, &m_Session);
    }
    // The module halts while the manager is still installed; the global pointer is then reset
    // because m_Manager dies with the fixture.
    void TearDown() override {
        m_Module.Halt();
        SetNotificationManager(nullptr);
    }
    // Reads the file afresh on each call. A file that cannot be loaded gives an empty map, and a
    // value of another type gives a marker text, so the comparison fails instead of skipping it.
    std::map<std::string, std::string> Stored() {
        std::map<std::string, std::string> values;
        plist_t plist = LoadPropertiesFromFile(m_Path);
        if (!plist) return values;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(plist, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(plist, it, &key, &value);
            // A null key is how libplist signals the end of the dictionary.
            if (!key) break;
            char* text = nullptr;
            if (plist_get_node_type(value) == PLIST_STRING) plist_get_string_val(value, &text);
            values[key] = text ? text : "<not a string>";
            // Key and text are copies owned by the caller; the value node still belongs to the
            // plist and must not be freed here.
            free(text);
            free(key);
        }
        free(it);
        DestroyProperties(plist);
        return values;
    }

    // Members are destroyed in reverse order: the module goes before the session it points to, and
    // the folder last.
    CTempFolder m_Folder;
    std::string m_Path;
    CCountingSession m_Session;
    CRecordingManager m_Manager;
    CVarBrandingModule m_Module;
};

// The rows run in order on one module and one file, so each expects what the rows before it left
// behind.
TEST_F(BrandingTest, BrandingEntriesReplaceTheFile) {
    using TMap = std::map<std::string, std::string>;
    struct SCase {
        TMap properties;
        TMap stored;
        // The total since the start of the test, not per row: 1, 2, and still 2 after the last two
        // rows.
        size_t hints;
    } cases[] = {
        {{{"branding.company", "Acme & Co"}, {"account.payment_enabled", "y"}}, {{"company", "Acme & Co"}}, 1},
        // Earlier keys no longer sent disappear; "branding." alone is the empty key.
        {{{"branding.", "empty"}, {"branding.header_text_color", "#00ff00"}, {"Branding.x", "no"}},
         {{"", "empty"}, {"header_text_color", "#00ff00"}}, 2},
        // Nothing of branding: the file stays, nothing is posted.
        {{{"account.payment_enabled", "n"}}, {{"", "empty"}, {"header_text_color", "#00ff00"}}, 2},
        {{}, {{"", "empty"}, {"header_text_color", "#00ff00"}}, 2},
    };
    for (const SCase& c : cases) {
        m_Module.OnPropertiesChanged(c.properties);
        EXPECT_EQ(Stored(), c.stored);
        EXPECT_EQ(m_Manager.hints, std::vector<unsigned>(c.hints, 0x8u));
    }
    struct stat st {};
    ASSERT_EQ(stat(m_Path.c_str(), &st), 0);
    // 077 selects the permission bits of group and others: mode 0600 gives 0, while 0644 would
    // give 044.
    EXPECT_EQ(st.st_mode & 077, 0u) << "the store's own mode";
}

TEST_F(BrandingTest, SecondInitializeRegistersOnce) {
    // SetUp has already initialized the module once, so this is the second call.
    m_Module.Initialize(nullptr, &m_Session);
    EXPECT_EQ(m_Session.clients, 1);
    m_Module.Halt();
    m_Module.Halt();
    EXPECT_EQ(m_Session.clients, 0);
    // Starts again after Halt, which leaves TearDown a running module to stop.
    m_Module.Initialize(nullptr, &m_Session);
}

}  // namespace
}  // namespace velko
