/*
 * Runs the tray's controller against a real dispatcher and event loop, while fakes of the ports
 * write each request they get as a text line into one shared journal. A test delivers bus events
 * or calls an operation, then compares the lines, in order, with the expected ones, so an extra,
 * absent or reordered request fails it. Answers of alerts and web requests are given by the test
 * itself, through callbacks the fakes have kept. Time is a virtual clock that moves only when
 * told, whereas the folders and files are real entries in a temporary folder.
 */
#include "client/statusapp/events/AgentEventsController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "client/statusapp/events/testing/Fakes.h"
#include "common/config/ConfigStore.h"
#include "common/contract/AgentEvents.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using namespace velko::statusapp::testing;
using Lines = std::vector<std::string>;

// Shared set-up of nearly all the tests. Two accounts exist, "1" and "2"; agent id "0" stands for
// all agents, and the controller is already registered with the dispatcher when a test body
// starts.
class AgentEvents : public ::testing::Test {
protected:
    AgentEvents()
        : m_Loop(&m_Clock),
          m_Sender(m_J),
          m_Supervisor(m_J),
          m_Accounts(m_J),
          m_Rule(m_J),
          m_Ui(m_J),
          m_Desktop(m_J),
          m_Web(m_J),
          m_Reports(m_J) {
        // Account 2's folder lies inside account 1's. Tests of deletion and upload depend on this
        // nesting, because work on account 1 must stop short of the folder below it. The two roots
        // are the synced folders from which open requests are accepted.
        m_Accounts.folders = {{"1", m_Dir.MakeFolder("config")}, {"2", m_Dir.MakeFolder("config/account_2")}};
        m_Accounts.roots = {m_Dir.MakeFolder("master"), m_Dir.MakeFolder("elsewhere/project")};
        m_Controller = std::make_unique<CAgentEventsController>(
            m_Loop, m_Dispatcher,
            SAgentEventsPorts{&m_Sender, &m_Supervisor, &m_Accounts, &m_Rule, &m_Ui, &m_Desktop, &m_Web, &m_Reports});
        m_Controller->RegisterAgentEvents();
    }

    // An event as the bus delivers it: its pairs plus "agent-id" when given.
    void Event(const std::string& name, const TEventPairs& pairs, const std::optional<std::string>& agentId = "1") {
        // The agent id travels twice, as a pair in the dictionary and as the separate argument.
        // With nullopt both are left out, which is how tests deliver an event that names no agent.
        NotificationDictionary dict;
        for (const auto& p : pairs) dict.SetString(p.first, p.second);
        if (agentId) dict.SetString(contract::events::kAgentIdKey, *agentId);
        dict.SetString(contract::events::kEventNameKey, name);
        m_Dispatcher.NotifyAgentEvent(name, dict, agentId);
    }
    // Moving the clock runs no timer by itself. The loop is told of the new time and then run, so
    // timers that have become due have had their effect when this returns.
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.ClockChanged();
        m_Loop.RunInMode(0, false);
    }
    // Hands over the journal and leaves it empty, so the next comparison covers only what came
    // after. Some tests call it just to drop the lines of their preparation.
    Lines Take() { return std::exchange(m_J.lines, {}); }

    // Declaration order matters here: the loop takes the address of the clock and the fakes take
    // the journal, so those come first. The controller comes last and is therefore destroyed
    // first, while the dispatcher it unregisters from and the ports still exist.
    velko::testing::CTempFolder m_Dir;
    platform::CVirtualClock m_Clock{1000.0, 800000000.0};
    platform::CEventLoop m_Loop;
    client::CAgentEventDispatcher m_Dispatcher;
    SJournal m_J;
    CFakeSender m_Sender;
    CFakeSupervisor m_Supervisor;
    CFakeAccounts m_Accounts;
    CFakeFolderRule m_Rule;
    CFakeUi m_Ui;
    CFakeDesktop m_Desktop;
    CFakeWeb m_Web;
    CFakeReports m_Reports;
    std::unique_ptr<CAgentEventsController> m_Controller;
};

// A count of exactly one catches both a name without a handler and a name registered twice. Front
// and back pin the ends of the fixed registration order.
TEST_F(AgentEvents, EveryEventOfTheTableHasOneHandlerAndTheFileManagerOnesNone) {
    for (const std::string& name : CAgentEventsController::EventNames()) {
        EXPECT_EQ(m_Dispatcher.HandlerCount(name), 1u) << name;
    }
    EXPECT_EQ(CAgentEventsController::EventNames().front(), "request_connect");
    EXPECT_EQ(CAgentEventsController::EventNames().back(), "request-upload-report-file");
    EXPECT_FALSE(m_Dispatcher.HasEventName("finder_prequest"));
    EXPECT_FALSE(m_Dispatcher.HasEventName("reset_show_dialog_success"));
    // Destruction must take the handlers out of the dispatcher, which lives on; a handler left
    // behind would be called on a destroyed object.
    m_Controller.reset();
    EXPECT_FALSE(m_Dispatcher.HasEventName("request_connect"));
}

// ---- snooze ----

TEST_F(AgentEvents, SnoozeChoicesSuspendEveryAgentUntilTheirEnd) {
    const struct {
        std::string choice;
        double seconds;
    } cases[] = {{"1", 3600}, {"2", 7200}, {"3", 14400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        // Computed before the call, yet equal to the controller's own end date, because the
        // virtual clock stands still in between.
        const double end = m_Clock.AbsoluteNow() + c.seconds;
        m_Controller->Snooze().Snooze(c.choice);
        EXPECT_EQ(Take(), Lines{"post 0 request_suspend unsnoozeDate=" + CSnooze::FormatDate(end)});
        m_Controller->Snooze().Snooze("1");  // already snoozed: nothing
        EXPECT_TRUE(Take().empty());
        // Checks both sides of the limit: for choice "1" the snooze still holds after 3599 seconds
        // and is over at 3600, so the end moment itself no longer counts as snoozed.
        Advance(c.seconds - 1);
        EXPECT_TRUE(m_Controller->Snooze().Snoozed());
        Advance(1);
        EXPECT_FALSE(m_Controller->Snooze().Snoozed());
        EXPECT_FALSE(m_Controller->Snooze().HasTimer());
        // The echo of our own suspend comes back after the end: not adopted.
        Event("request_suspend", {{"unsnoozeDate", CSnooze::FormatDate(end)}}, "0");
        EXPECT_FALSE(m_Controller->Snooze().Snoozed());
        // One unsuspend in total: the timer's end sent it, and the late echo added nothing.
        EXPECT_EQ(Take(), Lines{"post 0 request_unsuspend"});
    }
}

TEST_F(AgentEvents, SnoozeUntilTonightEndsAtTheLastSecondOfTheLocalDay) {
    m_Controller->Snooze().Snooze("4");
    const double end = m_Controller->Snooze().EndDate();
    // The end date counts from the platform's absolute reference date, so the offset to 1970 is
    // added before the C library can split it into local time.
    const time_t endUnix = static_cast<time_t>(end + platform::kAbsoluteTimeIntervalSince1970);
    struct tm local {};
    localtime_r(&endUnix, &local);
    // 23:59:59 is second 86399 of the day. The comparison uses local time, so it holds in whatever
    // time zone the test runs.
    EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 23 * 3600 + 59 * 60 + 59);
    EXPECT_GT(end, m_Clock.AbsoluteNow());
    // The extra hour leaves room for a local day of 25 hours, when the clocks are set back.
    EXPECT_LE(end - m_Clock.AbsoluteNow(), 86400 + 3600);
}

TEST_F(AgentEvents, ResumeSendsUnsuspendAndAnOvertakenEchoDoesNotSnoozeAgain) {
    m_Controller->Snooze().Snooze("1");
    const std::string date = CSnooze::FormatDate(m_Clock.AbsoluteNow() + 3600);
    m_Controller->Snooze().Unsnooze();
    EXPECT_EQ(Take(), (Lines{"post 0 request_suspend unsnoozeDate=" + date, "post 0 request_unsuspend"}));
    // The echoed date is still an hour ahead, so a check for a past date alone would adopt it. The
    // controller has to recognise the end date of the snooze it has just ended.
    Event("request_suspend", {{"unsnoozeDate", date}}, "0");
    EXPECT_FALSE(m_Controller->Snooze().Snoozed());
    m_Controller->Snooze().Unsnooze();  // not snoozed: nothing
    EXPECT_TRUE(Take().empty());
}

TEST_F(AgentEvents, AnotherProgramsSnoozeIsAdoptedOnce) {
    const double end = m_Clock.AbsoluteNow() + 600;
    // Empty text, a word and an infinite value give no usable end date and are ignored. The valid
    // date must stay last, since the checks after the loop need the snooze it starts.
    const struct {
        std::string date;
        bool adopted;
    } cases[] = {{"", false}, {"soon", false}, {"inf", false}, {CSnooze::FormatDate(end), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        Event("request_suspend", {{"unsnoozeDate", c.date}}, "0");
        EXPECT_EQ(m_Controller->Snooze().Snoozed(), c.adopted);
    }
    // A second one while snoozed changes nothing, nor is anything sent for the adoption.
    Event("request_suspend", {{"unsnoozeDate", CSnooze::FormatDate(end + 5000)}}, "0");
    // The expected value goes through the text form and back, because the date reached the
    // controller as text and formatting may drop digits.
    EXPECT_DOUBLE_EQ(m_Controller->Snooze().EndDate(), std::stod(CSnooze::FormatDate(end)));
    EXPECT_TRUE(Take().empty());
    Advance(600);
    EXPECT_FALSE(m_Controller->Snooze().Snoozed());
    // An adopted snooze ends by its own timer like a local one, and then sends the unsuspend to
    // all agents.
    EXPECT_EQ(Take(), Lines{"post 0 request_unsuspend"});
}

TEST_F(AgentEvents, ConnectRequestStartsAgentsAndEndsTheSnooze) {
    m_Controller->Snooze().Snooze("2");
    Take();
    // Agent "0" starts all agents, an existing account starts just that one, and an unknown or
    // absent id starts none. The approval is read as a boolean, so "1" and "YES" approve while
    // "no" still starts, but plainly.
    const struct {
        std::optional<std::string> agent;
        std::string approved;
        Lines expected;
    } cases[] = {
        {"0", "1", {"start-all approved"}},
        {"0", "no", {"start-all plain"}},
        {"2", "YES", {"start 2 approved"}},
        {"7", "1", {}},  // no such account
        {std::nullopt, "1", {}},
    };
    for (const auto& c : cases) {
        Event("request_connect", {{"hwid-approved", c.approved}}, c.agent);
        Lines got = Take();
        // Only the first case finds the snooze running, so only it gets the extra line. The
        // unsuspend comes after the start; it is checked and removed so the rest can be compared
        // with the table.
        if (c.agent == "0" && c.approved == "1") {
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[1], "post 0 request_unsuspend");
            got.pop_back();
        }
        EXPECT_EQ(got, c.expected);
    }
    EXPECT_FALSE(m_Controller->Snooze().Snoozed());
}

// The request names agent "1", but the answer goes to "0". While snoozed, the suspend with its
// unchanged end date is sent again ahead of the access status.
TEST_F(AgentEvents, StatusRequestRepeatsTheSnoozeOnlyWhileSnoozed) {
    m_Controller->NotifyReportStatus("1");
    EXPECT_EQ(Take(), Lines{"post 0 status-fda access=1"});
    m_Controller->Snooze().Snooze("1");
    const std::string date = CSnooze::FormatDate(m_Clock.AbsoluteNow() + 3600);
    Take();
    m_Controller->NotifyReportStatus("1");
    EXPECT_EQ(Take(), (Lines{"post 0 request_suspend unsnoozeDate=" + date, "post 0 status-fda access=1"}));
}

// ---- agent errors and the agent state ----

TEST_F(AgentEvents, AgentErrorsTable) {
    // The tag alone picks the reaction; the message "m" shows up in no line. The errors come from
    // agent "2" and the approval texts go back to it, but a changed hardware id switches off
    // account 1. An unknown tag does nothing.
    const struct {
        std::string tag;
        Lines expected;
    } cases[] = {
        {"HW_ID_CHANGED", {"should-run 1 no", "hardware-window"}},
        {"APPROVAL_REJECTED",
         {"post 2 show_message title=Quillfen text=Approval denied. Please contact your team administrator. "
          "timeout=10"}},
        {"AWAITING_APPROVAL",
         {"post 2 show_message title=Quillfen text=Awaiting installation approval. Please contact your team "
          "administrator. timeout=10"}},
        {"AWAITING_HWCHANGE_APPROVAL",
         {"post 2 show_message title=Quillfen text=Awaiting hardware change approval. Please contact your team "
          "administrator. timeout=10"}},
        {"EULA_NOT_ACCEPTED", {"eula remind"}},
        {"REMOTE_COMPUTER_DISABLED", {"token?"}},
        {"SOMETHING_ELSE", {}},
    };
    for (const auto& c : cases) {
        m_Controller->NotifyConnectionError(c.tag, "m", 0, 0, "2");
        EXPECT_EQ(Take(), c.expected) << c.tag;
    }
}

// Follows the whole chain: the error asks for a token, the token leads to the state query, and the
// answer DELETED stops the agents before the folder is emptied, then schedules the restart and
// quits. The emptying must not happen under running agents.
TEST_F(AgentEvents, DeletedComputerEmptiesTheFirstAccountAndRestarts) {
    m_Controller->NotifyConnectionError("REMOTE_COMPUTER_DISABLED", "", 0, 0, "1");
    m_Web.tokenDone("t0k");
    m_Controller->StartGetAgentState("again");  // one request at a time
    EXPECT_EQ(Take(), (Lines{"token?", "web-command command=getAgentState rcid=rc 1 secret=hash-of-t0k"}));
    // The answer holds two states and DELETED is the second, so reading only the first element
    // would miss it.
    m_Web.commandDone(std::string(
        "<velkoApiResponse><responseCode>0</responseCode><commandResponse><state>ACTIVE</state>"
        "<state>DELETED</state></commandResponse></velkoApiResponse>"));
    EXPECT_EQ(Take(), (Lines{"stop-all", "empty 1 " + m_Dir.File("config"), "schedule-restart", "terminate"}));
    EXPECT_FALSE(m_Controller->AgentStateRequestPending());
}

TEST_F(AgentEvents, AgentStateOtherThanDeletedOrAFailureLeavesTheAccount) {
    m_Controller->StartGetAgentState("t");
    m_Web.commandDone(std::string(
        "<velkoApiResponse><responseCode>0</responseCode><commandResponse><state>ACTIVE</state>"
        "</commandResponse></velkoApiResponse>"));
    // This second request goes out only because the first answer cleared the pending mark. If it
    // stayed set, the journal would hold fewer than three lines.
    m_Controller->StartGetAgentState("t");
    m_Web.commandDone(SError{"GET", "refused", 111});
    Lines got = Take();
    ASSERT_EQ(got.size(), 3u);
    // Just the start of the message is compared, since the rest depends on the details of the
    // error.
    EXPECT_EQ(got[2].rfind("network-error Connection failed! Error - ", 0), 0u) << got[2];
}

// ---- what the bus asks to open ----

class OpenRequestsFromTheBus : public AgentEvents {
protected:
    // Builds one entry for each rule: a plain document, a launcher file, a text name whose content
    // starts with "#!", a link leading out of the synced folder, a link staying inside it, a file
    // in the second root and a folder.
    void SetUp() override {
        m_Dir.Write("master/doc.txt", "hello");
        m_Dir.Write("master/run.desktop", "[Desktop Entry]\nExec=evil\n");
        m_Dir.Write("master/script.txt", "#!/bin/sh\nrm -rf ~\n");
        m_Dir.Write("outside.txt", "secret");
        m_Dir.Link("master/link.txt", m_Dir.File("outside.txt"));
        m_Dir.Link("master/inner-link.txt", m_Dir.File("master/doc.txt"));
        m_Dir.Write("elsewhere/project/p.txt", "p");
        m_Dir.MakeFolder("master/folder");
    }
};

TEST_F(OpenRequestsFromTheBus, OnlyExistingHarmlessEntriesOfTheSyncedFoldersOpen) {
    const std::string m = m_Dir.File("master");
    // A path must be absolute, exist and end up inside a root once links are followed.
    // "/folder/../doc.txt" is refused although it leads to an allowed document, because a ".."
    // part is enough for refusal. The script is refused for its content, not its name.
    const struct {
        std::string path;
        bool opens;
    } cases[] = {
        {m + "/doc.txt", true},
        {m + "/inner-link.txt", true},
        {m_Dir.File("elsewhere/project/p.txt"), true},
        {m + "/folder", true},
        {m_Dir.File("outside.txt"), false},
        {m + "/../outside.txt", false},
        {m + "/folder/../doc.txt", false},
        {m + "/link.txt", false},
        {m + "/run.desktop", false},
        {m + "/script.txt", false},
        {m + "/missing.txt", false},
        {"master/doc.txt", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string resolved = c.path;
        if (c.opens) {
            char buffer[PATH_MAX];
            // The desktop receives the resolved path, so "inner-link.txt" opens as "doc.txt".
            // Resolving here also keeps the comparison right if the temporary folder itself lies
            // behind a link.
            ASSERT_NE(realpath(c.path.c_str(), buffer), nullptr);
            resolved = buffer;
        }
        // Both events that can ask for opening are sent for each path, so they must accept and
        // refuse the same ones.
        Event("open_file", {{"path", c.path}});
        Event("execute_command", {{"command", "openfolder"}, {"file-path", c.path}});
        EXPECT_EQ(Take(), (c.opens ? Lines{"open " + resolved, "open " + resolved} : Lines{}));
    }
    struct stat st {};
    ASSERT_EQ(stat(m_Dir.File("outside.txt").c_str(), &st), 0);  // untouched
}

// Showing a file in its folder runs nothing, so the script passes here although opening it is
// refused. The link is still judged by its target. The unknown command and the file-info answer
// with an outside path leave no line either.
TEST_F(OpenRequestsFromTheBus, RevealShowsScriptsButNothingOutside) {
    const std::string m = m_Dir.File("master");
    Event("execute_command", {{"command", "openselect"}, {"file-path", m + "/script.txt"}});
    Event("execute_command", {{"command", "openselect"}, {"file-path", m + "/link.txt"}});
    Event("execute_command", {{"command", "delete"}, {"file-path", m + "/doc.txt"}});
    Event("sync_response", {{"command", "file-info"}, {"file-id", "7"}, {"file-path", m_Dir.File("outside.txt")}});
    char buffer[PATH_MAX];
    ASSERT_NE(realpath((m + "/script.txt").c_str(), buffer), nullptr);
    EXPECT_EQ(Take(), Lines{std::string("reveal ") + buffer});
}

// The scheme is compared without regard to case, a host must follow it, and blanks or line breaks
// refuse the link. The tray's own "notification:" links are refused when they come from the bus.
// Accepted links are passed on unchanged, here to the desktop because no link opener is set.
TEST_F(AgentEvents, BusLinksOpenOnlyWebPages) {
    const struct {
        std::string link;
        bool opens;
    } cases[] = {
        {"https://www.example.com/buy", true},
        {"HTTP://example.com", true},
        {"notification:sync_errors:open", false},
        {"notification:smartlock:unlock:/x", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"https:///path", false},
        {"https://a b", false},
        {"https://a\nb", false},
    };
    for (const auto& c : cases) {
        Event("user_message", {{"message-delivery", "load-url"}, {"link-url", c.link}}, "0");
        EXPECT_EQ(Take(), c.opens ? Lines{"web " + c.link} : Lines{}) << c.link;
    }
    // A web link that would pass is dropped when the event names no agent.
    Event("user_message", {{"message-delivery", "load-url"}, {"link-url", "https://x.y"}}, std::nullopt);
    Event("user_message", {{"message-text", "hi"}, {"timeout", "-3"}, {"link-text", "go"}}, "1");
    // The timeout of -3 becomes 0, and a link text without an address still shows, with an empty
    // link.
    EXPECT_EQ(Take(), Lines{"popup hi|0|go||"});
}

// ---- the report upload ----

TEST_F(AgentEvents, OnlyTheAccountsOwnRebuildArchiveIsUploaded) {
    const std::string config = m_Dir.File("config");
    m_Dir.Write("config/account_2/dbrebuild.zip", "zip2");
    m_Dir.Write("secret.zip", "secret");
    m_Dir.Write("config/other.zip", "other");
    m_Dir.MakeFolder("config/account_2/sub");
    const struct {
        std::string agent;
        std::string path;
        std::function<void()> prepare;
        bool uploads;
    } cases[] = {
        {"1", config + "/dbrebuild.zip", [&] { m_Dir.Link("config/dbrebuild.zip", m_Dir.File("secret.zip")); }, false},
        {"1", config + "/other.zip", nullptr, false},
        {"1", m_Dir.File("secret.zip"), nullptr, false},
        {"1", config + "/account_2/../dbrebuild.zip", nullptr, false},
        {"1", config + "/account_2/dbrebuild.zip", nullptr, false},
        {"1", config + "//dbrebuild.zip", nullptr, false},
        {"2", config + "/account_2/sub/../dbrebuild.zip", nullptr, false},
        {"9", config + "/dbrebuild.zip", nullptr, false},
        {"2", config + "/account_2/dbrebuild.zip", nullptr, true},
    };
    for (const auto& c : cases) {
        if (c.prepare) c.prepare();
        Event("request-upload-report-file", {{"filename-path", c.path}}, c.agent);
        // The trailing 2 is the type of a database-rebuild report.
        EXPECT_EQ(Take(), c.uploads ? Lines{"report " + c.path + " 2"} : Lines{}) << c.path;
    }
    // Removes the link left by the first case, not its target, to free the name. A folder now
    // takes it, which must be refused as well: the archive has to be a regular file.
    unlink(m_Dir.File("config/dbrebuild.zip").c_str());
    m_Dir.MakeFolder("config/dbrebuild.zip");
    Event("request-upload-report-file", {{"filename-path", config + "/dbrebuild.zip"}}, "1");
    EXPECT_TRUE(Take().empty());
    std::ifstream secret(m_Dir.File("secret.zip"));
    EXPECT_TRUE(secret.good());
}

// ---- settings, preferences and the rest of the table ----

TEST_F(AgentEvents, ShareInfoReinitRemovesOnlyThisAccountsDatabases) {
    // Just the share-info database and its "-wal" companion may go. The other database, the user
    // file and the equally named kind of file in account 2's nested folder must survive, so
    // neither a wider name match nor a descent into subfolders is allowed.
    m_Dir.Write("config/shareinfo_rc1.db", "x");
    m_Dir.Write("config/shareinfo_rc1.db-wal", "x");
    m_Dir.Write("config/user_info.plist", "x");
    m_Dir.Write("config/sync_rc1.db", "x");
    m_Dir.Write("config/account_2/shareinfo_rc2.db", "x");
    Event("reinit_share_info", {}, "1");
    // The agent is stopped before its databases are removed, and the start that follows covers all
    // agents, not just this one.
    EXPECT_EQ(Take(), (Lines{"stop 1", "start-all plain"}));
    struct stat st {};
    EXPECT_NE(stat(m_Dir.File("config/shareinfo_rc1.db").c_str(), &st), 0);
    EXPECT_NE(stat(m_Dir.File("config/shareinfo_rc1.db-wal").c_str(), &st), 0);
    for (const char* kept : {"config/user_info.plist", "config/sync_rc1.db", "config/account_2/shareinfo_rc2.db"})
        EXPECT_EQ(stat(m_Dir.File(kept).c_str(), &st), 0) << kept;
}

TEST_F(AgentEvents, ReinitialisingAnAgentGoesThroughTheFolderRule) {
    m_Controller->ReinitializeAgent("2");
    // The agent is stopped first and started last, so its folder is emptied while it is not
    // running.
    EXPECT_EQ(Take(), (Lines{"stop 2", "empty 2 " + m_Dir.File("config/account_2"), "start 2 plain"}));
}

TEST_F(AgentEvents, HandlersTable) {
    // The rows share one controller, so their order counts. The first routing row opens the alert,
    // the second finds it still open and does not ask again, and the third closes it. Likewise the
    // second "sync_list_changed" is silent because the accept mode was already set by the first.
    // Minutes become seconds: 2 gives a popup of 120.
    const struct {
        std::string name;
        TEventPairs pairs;
        std::optional<std::string> agent;
        Lines expected;
    } cases[] = {
        {"request_restart", {}, "0", {"restart-all"}},
        {"request_restart", {}, "2", {"restart 2"}},
        {"account_not_activated", {}, "2", {"setup " + m_Dir.File("config/account_2"), "terminate"}},
        {"show_message", {{"text", "t"}}, "0", {"notification agent-id=0 event_name=show_message text=t"}},
        {"upgrade_message",
         {{"message-text", "new"}, {"timeout-minutes", "2"}, {"link-text", "get"}, {"link-url", "https://u"}},
         "1",
         {"popup new|120|get|https://u|"}},
        {"sync_up_progress", {}, "1", {"transfer-progress"}},
        {"restore_transfered", {}, "1", {"transfer-progress"}},
        {"store_progress", {}, "1", {"backup-progress"}},
        {"store_status", {{"total-files", "9"}, {"stored-files", "3"}}, "1", {"backup-error on"}},
        {"store_status", {{"info-url", ""}}, "1", {"backup-error off"}},
        {"sync_new_project",
         {},
         "1",
         {"popup New Projects available|0|Sync Now|notification:add_projects_window|"}},
        {"add_projects_window", {}, std::nullopt, {"subscribe 1"}},
        {"routing_network_adapter",
         {{"limit-backup", "1"}, {"unique-id", "wlan0"}, {"ask-allow-backup", "1"}},
         "2",
         {"limited on", "item disabled", "ask-allow-backup"}},
        {"routing_network_adapter", {{"unique-id", "wlan0"}, {"ask-allow-backup", "1"}}, "2", {"limited off"}},
        {"routing_network_adapter",
         {{"unique-id", "wlan0"}},
         "2",
         {"limited off", "close-allow-backup", "item enabled"}},
        {"open_preferences", {{"tab", "Network"}}, "2", {"prefs Network", "post 2 preferences_select_tab tab=Network"}},
        {"open_preferences", {}, "2", {"prefs "}},
        {"sync_quota_status", {{"status", "0"}}, "1", {"out-of-quota off"}},
        {"sync_quota_status", {{"status", "1"}}, "1", {"out-of-quota on"}},
        {"sync_conflict_resolved",
         {{"original_path", "/m/a/b.doc"}, {"new_name", "b (1).doc"}},
         "1",
         {"popup Sync conflict on: b.doc|60|||", "conflict b.doc b (1).doc"}},
        {"sync_conflict_resolved", {{"original_path", "/m/a/b.doc"}}, "1", {}},
        {"server_response",
         {{"command", "browse-command"},
          {"server-command", "addlink"},
          {"error-code", "PERMISSION_NOT_ALLOWED"},
          {"file-path", "/m/x.pdf"},
          {"file-id", "42"}},
         "2",
         {"post 2 show_message title=Quillfen text=Unable to create/update public link for: x.pdf. Permission not "
          "allowed timeout=15 id=public-link-42"}},
        {"server_response",
         {{"command", "browse-command"}, {"server-command", "addlink"}, {"error-code", "OTHER"}},
         "2",
         {}},
        {"sync_list_changed", {}, "1", {"accept-mode 1", "hint 1 16384"}},
        {"sync_list_changed", {}, "1", {}},
        {"eula_accept", {{"remind", "0"}}, "1", {"eula plain"}},
        {"add-fda", {{"storage-path", "/s"}, {"scanner-path", "/x"}}, "1", {"fda /x"}},
        {"add-fda", {{"scanner-path", "/x"}}, "1", {}},
    };
    for (const auto& c : cases) {
        Event(c.name, c.pairs, c.agent);
        EXPECT_EQ(Take(), c.expected) << c.name << Join(c.pairs);
    }
    // The table's second "store_status" row carried no counts, which set the earlier 9 and 3 back
    // to 0.
    EXPECT_EQ(m_Controller->TotalFiles(), 0);
    Event("store_status", {{"total-files", "9"}, {"stored-files", "3"}}, "1");
    Event("store_file_end", {}, "1");
    // A finished file adds one to the reported count: 3 + 1 = 4.
    EXPECT_EQ(m_Controller->StoredFiles(), 4);
}

// The menu item is disabled while the alert is open and enabled after either answer. Yes tells
// agent "2" to allow the backup; no marks the adapter as limited instead. The second question
// appears only because the first answer closed the alert.
TEST_F(AgentEvents, LimitedConnectionAlertAnswers) {
    m_Controller->AskAllowBackup("wlan0", true, "2");
    m_Ui.pendingAnswer(true);
    m_Controller->AskAllowBackup("wlan0", true, "2");
    m_Ui.pendingAnswer(false);
    EXPECT_EQ(Take(), (Lines{"item disabled", "ask-allow-backup", "post 2 routing_backup_allowed allow=1",
                             "item enabled", "item disabled", "ask-allow-backup", "adapter-limited wlan0",
                             "item enabled"}));
    EXPECT_FALSE(m_Controller->AllowBackupAlertOpen());
}

TEST_F(AgentEvents, SettingsOperationsSendTheirHints) {
    m_Accounts.storage = {{"/home/u/Documents", true}};
    // "~" is expanded from this variable, so "~/Documents" matches the stored entry and writes
    // nothing, while "~/Pictures" is new and makes two paths. The variable belongs to the whole
    // process and stays set after the test.
    setenv("HOME", "/home/u", 1);
    m_Controller->SavePath("~/Documents", "1");
    m_Controller->SavePath("~/Pictures", "1");
    m_Controller->ChangeLogLevel(3, "2");
    // Without an agent id both accounts are switched, each followed by its own hint; 16384 is
    // 0x4000, the user-settings hint.
    m_Controller->ProcessGreenCheckmarks(true, std::nullopt);
    m_Controller->OpenDebugPreferences();
    // The second call shows the window again, but the debug tab is already on, so neither its
    // setting nor the hint is repeated.
    m_Controller->OpenDebugPreferences();
    EXPECT_EQ(Take(), (Lines{"store-paths 1 2", "trace 2 3", "hint 2 4", "green 1 on", "hint 1 16384", "green 2 on",
                             "hint 2 16384", "debug-tab on", "hint 1 4", "prefs Debug New",
                             "post 1 preferences_select_tab tab=Debug New", "prefs Debug New",
                             "post 1 preferences_select_tab tab=Debug New"}));
    EXPECT_EQ(m_Accounts.storage.back(), (std::pair<std::string, bool>{"/home/u/Pictures", true}));
}

// The hint is a set of bits, and only the bit 0x200 matters here. 0xFE87 contains it along with
// others and so forgets the folder; 0x4000 and 0x4 do not. Comparing for equality instead of
// masking would fail the combined values.
TEST_F(AgentEvents, OnlyAChangedConfigurationFolderForgetsTheCachedOne) {
    const std::string folder = m_Dir.File("config");
    const struct {
        unsigned hint;
        bool forgotten;
    } cases[] = {{kHintDebugSettings, false}, {0x4000, false}, {0xFE87, true}, {kHintConfigFolder, true}, {0xFFFFFFFF, true}};
    for (const auto& c : cases) {
        // Set again for each case, since the case before may have cleared it.
        SetConfigBasePath(folder);
        m_Controller->NotifyAgentSettings(c.hint, "1");
        EXPECT_EQ(GetConfigurationPath() != folder, c.forgotten) << c.hint;
    }
    // The cached folder is global to the process; left set, it would reach the tests that run
    // later.
    ClearConfigBasePath();
}

TEST_F(AgentEvents, UpgradeActionAddsDocumentsAndOpensTheFoldersTab) {
    // Points the home folder at the temporary one, so the Documents path added to the backup
    // selection is known and apart from the real home.
    setenv("HOME", m_Dir.Path().c_str(), 1);
    Event("upgrade_action", {}, "2");
    // Without an agent id there is no account to add the folder to, so this event leaves no line;
    // the last two lines come from the silent upgrade.
    Event("upgrade_action", {}, std::nullopt);
    m_Controller->HandleSilentUpgrade();
    EXPECT_EQ(Take(), (Lines{"store-paths 2 1", "prefs Folders", "post 2 storage_window", "schedule-restart",
                             "terminate"}));
    EXPECT_EQ(m_Accounts.storage, (TStoragePaths{{m_Dir.Path() + "/Documents", true}}));
}

TEST_F(AgentEvents, EventsOfTheOtherWindowsGoToTheirAgents) {
    m_Controller->AnnounceQuit();
    m_Controller->SendEulaAccepted();
    m_Controller->RequestFileInfo("f-9");
    EXPECT_EQ(Take(), (Lines{"post 0 agent-quit", "post 1 eula_accept command=accepted",
                             "post 1 sync_request command=file-info file-id=f-9"}));
    // The approval comes back over the bus and starts the first agent with the approval.
    m_Controller->SendHardwareChangeApproved();
    // Approving only posts the request. The agent starts when the event is delivered, which the
    // next line does by hand, because the fake sender does not pass it on to the dispatcher.
    EXPECT_EQ(Take(), Lines{"post 1 request_connect hwid-approved=1"});
    Event("request_connect", {{"hwid-approved", "1"}}, "1");
    EXPECT_EQ(Take(), Lines{"start 1 approved"});
}

// The repeated 1 leaves no line. Of these statuses just 4 counts as connected for the locked
// files, and going from 2 to 5 changes only the icon.
TEST_F(AgentEvents, ConnectionStatusRedrawsOnlyOnChange) {
    m_Controller->SetConnectionStatus(1);
    m_Controller->SetConnectionStatus(1);
    m_Controller->SetConnectionStatus(4);
    m_Controller->SetConnectionStatus(2);
    m_Controller->SetConnectionStatus(5);
    EXPECT_EQ(Take(), (Lines{"locked-files not", "icon 1", "locked-files connected", "icon 4", "locked-files not",
                             "icon 2", "icon 5"}));
    EXPECT_TRUE(m_Controller->IsConnected());
}

TEST(BoolValue, ReadsAsTheOtherProgramsWrite) {
    // " 007" is true because the blank and the zeros are skipped and 7 decides. "-0" runs out of
    // characters after the sign and the zero, and "x1" stops at a letter that does not count, so
    // both are false, as is absent text.
    const struct {
        std::optional<std::string> text;
        bool value;
    } cases[] = {{"1", true}, {"YES", true}, {"true", true}, {" 007", true}, {"0", false}, {"no", false},
                 {"", false}, {std::nullopt, false}, {"-0", false}, {"x1", false}};
    for (const auto& c : cases) EXPECT_EQ(BoolValue(c.text), c.value) << c.text.value_or("<none>");
}

}  // namespace
}  // namespace velko::statusapp
