/*
 * Drives the module through a recording session and a recording notification manager, with a
 * scripted xdg-open first on PATH, so that opened pages land in a text file. The fixture brings
 * the module to its state after login with payment enabled. Its helpers play the service's side:
 * they build payloads, dispatch them and hand back what the module sent. Openers run as real child
 * processes, so the teardown waits until none is left.
 */
#include "Agent/modules/ServicesModule.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "Agent/modules/testing/RecordingSession.h"
#include "Agent/shell/services/ShareInfoStatus.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/system/DesktopOpen.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

using modules_test::CRecordingManager;
using modules_test::CRecordingSession;
using modules_test::SReply;
using velko::testing::CEnvGuard;
using velko::testing::CTempFolder;
using TPairs = std::vector<std::pair<std::string, std::string>>;

// An xdg-open that records its arguments (one JSON list a line) and, while the hold file is
// named and absent, waits for it (at most 20 s).
const char kFakeOpener[] = R"(#!/usr/bin/env python3
import json, os, sys, time
with open(os.environ["FAKE_OPEN_RECORD"], "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
hold = os.environ.get("FAKE_OPEN_HOLD", "")
deadline = time.time() + 20
while hold and not os.path.exists(hold) and time.time() < deadline:
    time.sleep(0.02)
)";

// Answers to a request are built with this too, although the id attribute names a notice: the
// message type picks the handler, which reads just serviceName, msg and data. The arguments go in
// unescaped, so a caller has to write an ampersand as &amp; itself.
std::string Notice(const std::string& service, const std::string& msg, const std::string& data = "") {
    return "<request id=\"srv_notify_service\"><parameters><serviceName>" + service + "</serviceName><msg>" + msg +
           "</msg><data>" + data + "</data></parameters></request>";
}

// Children of this process (any thread's) that have not been reaped, zombies included.
size_t ChildCount() {
    size_t count = 0;
    // Linux lists children per thread, so a count for the whole process has to visit each thread's
    // folder.
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            // A thread may end between readdir and this open; the stream then fails and adds
            // nothing to the count.
            std::ifstream children(std::string("/proc/self/task/") + e->d_name + "/children");
            std::string pid;
            while (children >> pid) ++count;
        }
        closedir(tasks);
    }
    return count;
}

class ServicesModuleTest : public ::testing::Test {
protected:
    // The order matters: the environment has to be ready before an opener can start, and the
    // recording manager must be in place before Initialize, which registers the module with
    // NotificationManager().
    void SetUp() override {
        const std::string bin = m_Home.MakeFolder("bin");
        const std::string opener = m_Home.Write("bin/xdg-open", kFakeOpener);
        chmod(opener.c_str(), 0755);
        m_Record = m_Home.File("opened");
        const char* path = getenv("PATH");
        // The old PATH stays behind the new folder, because the script's own first line still has
        // to find python3 through it.
        m_Path.emplace("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
        m_RecordEnv.emplace("FAKE_OPEN_RECORD", m_Record);
        m_ConfigHome.emplace("XDG_CONFIG_HOME", m_Home.MakeFolder("config"));
        ClearConfigBasePath();
        SetNotificationManager(&m_Manager);
        m_Module.Initialize(&m_Configuration, &m_Session);
        m_Module.OnAuthenticated();
        m_Module.OnPropertiesChanged({{"account.payment_enabled", "y"}});
        // Enabling payment above has already sent an event. Dropping it lets each test count from
        // zero.
        m_Manager.events.clear();
        m_Manager.eventParameters.clear();
    }
    void TearDown() override {
        // Halt comes while the recording manager is still installed, since it takes the module off
        // that manager. The destructor's own Halt then finds no session and returns.
        m_Module.Halt();
        SetNotificationManager(nullptr);
        // One test sets a size query; resetting it here keeps its figure from reaching the tests
        // that run later.
        SetBackupTotalSizeQuery(nullptr);
        ClearConfigBasePath();
        // Every opener started has been reaped before the folder goes.
        EXPECT_TRUE(velko::testing::WaitUntil([] { return ChildCount() == 0; }, 30));
    }
    // Earlier replies are dropped first, so the result holds just what this message caused. The
    // dispatcher must have a handler for the type, or the expectation fails; a test of the
    // disconnected state therefore dispatches by itself.
    std::vector<SReply> Send(unsigned short type, const std::string& body, unsigned id = 61) {
        m_Session.replies.clear();
        CMessage message(type, id, 0, body);
        EXPECT_TRUE(m_Session.Dispatcher().DispatchMessage(message));
        return m_Session.replies;
    }
    // Asks to buy storage; the id of the request the module sent, or 0 when it sent none.
    unsigned BuyStorage() {
        m_Session.replies.clear();
        m_Module.OnAgentEvent("buy_storage", {});
        if (m_Session.replies.empty()) return 0;
        EXPECT_EQ(m_Session.replies.back().type, msgtype::cl_req_service);
        return m_Session.replies.back().id;
    }
    // Gives one line for each opener that has started, in the order they wrote. Before the first
    // one the file is absent and the list empty, so a test can poll this.
    std::vector<std::string> Opened() {
        std::vector<std::string> lines;
        std::ifstream in(m_Record);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string Answer(const std::string& url) { return Notice("premium", "over_quota", url); }

    // Members are destroyed in reverse order, so the folder, the environment guards, the session,
    // the manager and the configuration all outlive the module that uses them.
    CTempFolder m_Home;
    std::string m_Record;
    std::optional<CEnvGuard> m_Path, m_RecordEnv, m_ConfigHome;
    CRecordingSession m_Session;
    CRecordingManager m_Manager;
    CConfiguration m_Configuration;
    CServicesModule m_Module;
};

// The rows share one module and run in order, so a row depends on the button state left by those
// before it: over_quota shows a message after show_button and nothing again after hide_button.
TEST_F(ServicesModuleTest, NoticesAndTheirAnswers) {
    struct SCase {
        std::string body;
        bool premium, paymentEnabled;
        const char* reply;  // the error text, or "" for cl_ok
        std::vector<std::string> events;
    } cases[] = {
        {"<garbage", true, true, "Invalid payload", {}},
        {Notice("gold", "show_button", "x"), true, true, "Unknown service", {}},
        {Notice("premium", "show_button", "x"), false, true, "Service disabled", {}},
        {Notice("premium", "show_button", "x"), true, false, "Service not configured", {}},
        // Over quota before any button: nothing to show.
        {Notice("premium", "over_quota"), true, true, "", {}},
        {Notice("premium", "show_button", "Buy 1 TB"), true, true, "", {"payment_enabled"}},
        {Notice("premium", "over_quota"), true, true, "", {"show_message"}},
        {Notice("premium", "launch_rockets"), true, true, "", {}},
        {Notice("premium", "hide_button"), true, true, "", {"payment_enabled"}},
        {Notice("premium", "over_quota"), true, true, "", {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.body);
        m_Configuration.premium_service = c.premium;
        // Setting the property sends an event of its own, which is cleared before the notice goes
        // out, so the comparison below sees only the events of the notice.
        m_Module.OnPropertiesChanged({{"account.payment_enabled", c.paymentEnabled ? "y" : "n"}});
        m_Manager.events.clear();
        m_Manager.eventParameters.clear();
        std::vector<SReply> replies = Send(msgtype::srv_notify_service, c.body);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].id, 61u);
        // An empty text in the row stands for success: the type must then be cl_ok and the body
        // empty.
        EXPECT_EQ(replies[0].type, *c.reply ? msgtype::cl_error : msgtype::cl_ok);
        EXPECT_EQ(replies[0].body, c.reply);
        EXPECT_EQ(m_Manager.events, c.events);
    }
}

TEST_F(ServicesModuleTest, EventsCarryTheButtonAndTheOffer) {
    Send(msgtype::srv_notify_service, Notice("premium", "show_button", "Buy 1 TB"));
    Send(msgtype::srv_notify_service, Notice("premium", "over_quota"));
    Send(msgtype::srv_notify_service, Notice("premium", "hide_button"));
    ASSERT_EQ(m_Manager.eventParameters.size(), 3u);
    EXPECT_EQ(m_Manager.eventParameters[0], (TPairs{{"enabled", "1"}, {"text", "Buy 1 TB"}}));
    EXPECT_EQ(m_Manager.eventParameters[1],
              (TPairs{{"title", "Brimo Quillfen"},
                      {"text", "You're over storage, want some more?"},
                      {"url-text", "Get More Storage"},
                      {"url-link", "notification:buy_storage"},
                      {"timeout", "60"}}));
    // The event for hide_button is a single pair: the text is left out, not sent blank.
    EXPECT_EQ(m_Manager.eventParameters[2], (TPairs{{"enabled", "0"}}));
}

TEST_F(ServicesModuleTest, PaymentPropertyAndDisconnection) {
    for (auto [value, enabled] : std::vector<std::pair<const char*, const char*>>{
             {"Y", "0"}, {"yes", "0"}, {"", "0"}, {"y", "1"}}) {
        m_Manager.eventParameters.clear();
        m_Module.OnPropertiesChanged({{"account.payment_enabled", value}});
        ASSERT_EQ(m_Manager.eventParameters.size(), 1u) << value;
        EXPECT_EQ(m_Manager.eventParameters[0][0].second, enabled) << value;
    }
    // The text was filled in by the "y" of SetUp. The disabling values of the loop did not clear
    // it, and the last "y" found it still there.
    EXPECT_EQ(m_Manager.eventParameters[0][1].second, "Need more storage? Get it here!");
    m_Manager.eventParameters.clear();
    // A map without the payment key returns early, so a change of some other property does not
    // repeat the report.
    m_Module.OnPropertiesChanged({{"account.other", "y"}});
    EXPECT_TRUE(m_Manager.eventParameters.empty());

    m_Module.OnDisconnected();
    m_Module.OnReportStatus();
    EXPECT_EQ(m_Manager.eventParameters.back(), (TPairs{{"enabled", "0"}, {"text", ""}}));
    // Dispatched by hand, since Send expects a handler to take the message and the disconnection
    // has removed it.
    CMessage notice(msgtype::srv_notify_service, 5, 0, Notice("premium", "show_button"));
    EXPECT_FALSE(m_Session.Dispatcher().DispatchMessage(notice));
}

TEST_F(ServicesModuleTest, BuyStorageRequestCarriesTheBackedUpSize) {
    const unsigned first = BuyStorage();
    ASSERT_NE(first, 0u);
    // The whole body is compared, line breaks included. It has no data element, as no size query
    // is set at this point.
    EXPECT_EQ(m_Session.replies.back().body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<request id=\"cl_req_service\"><parameters><serviceName>"
              "premium</serviceName>\n<msg>over_quota</msg>\n</parameters>\n</request>\n");
    // The figure does not fit in 32 bits, so narrowing it anywhere on the way to the XML would
    // change the digits.
    SetBackupTotalSizeQuery([] { return 123456789012LL; });
    ASSERT_NE(BuyStorage(), 0u);
    EXPECT_NE(m_Session.replies.back().body.find("<data>123456789012</data>\n</parameters>"), std::string::npos);
    m_Module.OnAgentEvent("something_else", {});
    // The module holds a pointer to this configuration, so the change counts at the next event
    // without a new Initialize.
    m_Configuration.premium_service = false;
    EXPECT_EQ(BuyStorage(), 0u);
}

TEST_F(ServicesModuleTest, AskForPasswordNeedsTheWebAccessRight) {
    m_Configuration.ask_for_password = true;
    EXPECT_EQ(BuyStorage(), 0u) << "no policy file";
    const std::string policy = WebAccessPolicyPath();
    // Cuts out the policy's folder relative to the home folder, below which it must lie. With home
    // /tmp/h and policy /tmp/h/config/x/p, the start is 6 + 1 = 7 and the length 15 - 6 - 1 = 8,
    // which gives config/x.
    m_Home.MakeFolder(policy.substr(m_Home.Path().size() + 1, policy.rfind('/') - m_Home.Path().size() - 1));
    velko::testing::WriteFile(policy,
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>"
                              "com.brimo.zmr.webaccess</key><true/></dict></plist>\n");
    chmod(policy.c_str(), 0600);
    EXPECT_NE(BuyStorage(), 0u);
}

TEST_F(ServicesModuleTest, OnlyHttpsPagesOfTheLatestRequestAreOpened) {
    const unsigned first = BuyStorage();
    const unsigned second = BuyStorage();
    ASSERT_NE(first, second);
    // Answers to an older request, and answers that name anything but a web page, open nothing.
    Send(msgtype::srv_resp_service, Answer("https://shop.example/old"), first);
    // Each address is tried twice: directly on IsOpenableWebUrl, and through the handler, where an
    // opened one would show up in the record compared at the end.
    for (const std::string& url :
         {std::string("file:///etc/passwd"), std::string("javascript:alert(1)"), std::string("http://shop.example/"),
          std::string("https://shop.example/a\nb"), std::string("https://shop.example/a\rb"),
          std::string("https://shop.example/a b"), std::string("https:///etc/passwd"), std::string("https:"),
          std::string("zmr://run"), std::string("-https://x"), std::string("https://shop.example/\x7f"),
          std::string()}) {
        EXPECT_FALSE(IsOpenableWebUrl(url)) << url;
        Send(msgtype::srv_resp_service, Answer(url), second);
    }
    // These three carry an acceptable address or none, but the wrong msg, the wrong service or a
    // broken payload, so they have to stop before the address is used.
    Send(msgtype::srv_resp_service, Notice("premium", "show_button", "https://shop.example/x"), second);
    Send(msgtype::srv_resp_service, Notice("other", "over_quota", "https://shop.example/x"), second);
    Send(msgtype::srv_resp_service, "<garbage", second);
    // Both of these arrive, each as one argument.
    const std::string url = "https://shop.example/buy?plan=1&user=a%20b#top";
    Send(msgtype::srv_resp_service, Answer("https://shop.example/buy?plan=1&amp;user=a%20b#top"), second);
    Send(msgtype::srv_resp_service, Answer("HTTPS://Shop.example/"), second);
    ASSERT_TRUE(velko::testing::WaitUntil([&] { return Opened().size() >= 2; }, 20));
    std::vector<std::string> opened = Opened();
    // The two openers run side by side and may write in either order, so the lines are sorted
    // first. Capitals sort before small letters, which puts the HTTPS line in front.
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"[\"HTTPS://Shop.example/\"]", "[\"" + url + "\"]"}));
}

TEST_F(ServicesModuleTest, OpenerThatStaysDoesNotHoldTheCaller) {
    const std::string hold = m_Home.File("release");
    // A child gets its environment when it starts, so the variable has to be set before the answer
    // is sent.
    CEnvGuard holdEnv("FAKE_OPEN_HOLD", hold);
    const unsigned id = BuyStorage();
    Send(msgtype::srv_resp_service, Answer("https://shop.example/"), id);
    // The handler returned while the opener still waits: it was not waited for.
    ASSERT_TRUE(velko::testing::WaitUntil([&] { return Opened().size() == 1; }, 20));
    // The script writes its record line before it begins to wait, so it is still running here
    // until the hold file appears or its own time limit ends.
    EXPECT_EQ(ChildCount(), 1u);
    velko::testing::WriteFile(hold, "");
    EXPECT_TRUE(velko::testing::WaitUntil([] { return ChildCount() == 0; }, 30)) << "reaped once it ended";
}

}  // namespace
}  // namespace velko
