/*
 * Feeds "zmr:" URLs to the command layer and checks what comes out of it, with its surroundings
 * faked. The fixture connects the commands, their actions, the events controller and a projects
 * list to fakes that write lines into one shared journal. A URL goes in through Serve; a command
 * that changes something stops at the scripted confirmation until the test answers it. Take() then
 * collects and clears both the journal and the port's posts, so each check sees only what happened
 * since the previous Take(), and lines left uncollected turn up in the next check.
 */
#include "client/statusapp/urlcommands/UrlCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "client/common/projects/testing/RecordingPort.h"
#include "client/common/testing/ClientTestHome.h"
#include "client/statusapp/events/testing/Fakes.h"
#include "client/statusapp/urlcommands/UrlCommandActions.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using namespace velko::statusapp::testing;
using Lines = std::vector<std::string>;

// Answers later, as the user does: the question stays open until the test answers it.
class CScriptedConfirmation final : public IUrlConfirmation {
public:
    explicit CScriptedConfirmation(SJournal& j) : m_J(j) {}
    void Confirm(const SUrlConfirmation& question, std::function<void(bool)> answer) override {
        // The "!" makes the destructive flag visible in the journal: reinitializing account 2
        // gives "ask! Reinitialize account 2?", while quitting gives "ask Quit Brimo Quillfen?".
        m_J.Add(std::string(question.destructive ? "ask! " : "ask ") + question.title);
        questions.push_back(question);
        // Holds one callback: a further question replaces an earlier one that was not answered, so
        // a test that needs both answers must call Answer between them.
        pending = std::move(answer);
    }
    void Answer(bool yes) {
        // A failed ASSERT only leaves Answer, not the calling test; it keeps an empty
        // std::function from being called, which would throw.
        ASSERT_TRUE(pending);
        // Emptied before the call, so an answer that asks a new question can store its callback,
        // and a second Answer without a new question fails the assertion.
        auto answer = std::exchange(pending, {});
        answer(yes);
    }
    SJournal& m_J;
    // Grows for the whole test and is not cleared by Take(): back() is the latest question, and
    // empty() means that none was asked since the fixture was built.
    std::vector<SUrlConfirmation> questions;
    std::function<void(bool)> pending;
};

// The values go in unescaped, so ids, names and paths must not contain characters such as "<" or
// "&". An empty path still yields a local-path element, as the unsubscribed projects need.
std::string ProjectXml(const std::string& id, const std::string& name, const std::string& path) {
    return "<project><id>" + id + "</id><name>" + name + "</name><local-path>" + path +
           "</local-path><owner>Bob</owner></project>";
}

// Two accounts, one root folder and three projects, rebuilt for each test. Members are initialized
// in the order of their declaration, not of the initializer list, so the clock has to stay
// declared before the loop and the journal before the fakes that are given it.
class UrlCommandsTest : public ::testing::Test {
protected:
    UrlCommandsTest()
        : m_Loop(&m_Clock),
          m_Sender(m_J),
          m_Supervisor(m_J),
          m_Accounts(m_J),
          m_Rule(m_J),
          m_Ui(m_J),
          m_Desktop(m_J),
          m_Web(m_J),
          m_Reports(m_J),
          m_Confirmation(m_J) {
        // Account 2's folder lies inside account 1's, so expected lines that name a folder show
        // which of the two was really used.
        m_Accounts.folders = {{"1", m_Dir.MakeFolder("config")}, {"2", m_Dir.MakeFolder("config/account_2")}};
        m_Master = m_Dir.MakeFolder("master");
        // Deliberately outside the master root: files in here can be accepted only because the
        // project list names this folder as Team's local path.
        m_Project = m_Dir.MakeFolder("elsewhere/team");
        m_Accounts.roots = {m_Master};
        m_Controller = std::make_unique<CAgentEventsController>(
            m_Loop, m_Dispatcher,
            SAgentEventsPorts{&m_Sender, &m_Supervisor, &m_Accounts, &m_Rule, &m_Ui, &m_Desktop, &m_Web, &m_Reports});

        m_Projects = std::make_unique<projects::CProjectsList>(m_Port, m_Loop);
        // Two delivered answers fill the list: Team (t1) is subscribed and has a folder on disk,
        // Docs A (d1) and P (d2) are not subscribed and have none. The URLs name projects by these
        // names, while the expected requests carry the ids.
        m_Port.Deliver("sync_response", {{"command", "subscribed-projects"},
                                         {"project-list", "<project-list>" + ProjectXml("t1", "Team", m_Project) +
                                                              "</project-list>"}});
        m_Port.Deliver("sync_response", {{"command", "not-subscribed-projects"},
                                         {"result", "0"},
                                         {"project-list", "<project-list>" + ProjectXml("d1", "Docs A", "") +
                                                              ProjectXml("d2", "P", "") + "</project-list>"}});

        // Each window or program-wide effect becomes a fixed journal line, so no window opens and
        // "quit" does not end the test program.
        SUrlActionHooks hooks;
        hooks.agentLogPath = "/logs/BrimoQuillfen.log";
        hooks.createAllFilesZip = [this] { m_J.Add("all-files-zip"); };
        hooks.quit = [this] { m_J.Add("quit"); };
        hooks.showTransfers = [this] { m_J.Add("transfers-window"); };
        hooks.showLockedFiles = [this] { m_J.Add("locked-files-window"); };
        hooks.showPermissionViolations = [this] { m_J.Add("permissions-window"); };
        hooks.showProjectLoader = [this] { m_J.Add("loader-window"); };
        hooks.setCalculateSynced = [this](bool on) { m_J.Add(std::string("calc-synced ") + (on ? "on" : "off")); };
        hooks.projects = [this] { return m_Projects.get(); };
        hooks.sender = &m_Sender;
        // The hooks are moved away here; a test that wants to change one later must go through
        // m_Actions->Hooks().
        m_Actions = std::make_unique<CUrlCommandActions>(*m_Controller, m_Accounts, m_Desktop, std::move(hooks));
        m_Commands = std::make_unique<CUrlCommands>(*m_Actions, m_Confirmation);
        // Drops anything posted while the list was being set up, so that the first Take() of a
        // test starts empty.
        m_Port.Posted.clear();
    }

    // What reached the fakes, then what went to the agent through the projects list.
    Lines Take() {
        // Journal lines come first and posts to the agent after them, whatever their real order,
        // so a test cannot tell from the result which of the two happened earlier.
        Lines lines = std::exchange(m_J.lines, {});
        for (const auto& posted : m_Port.Posted) {
            // A confirmed unsubscribe of Team becomes "project 1 sync_request command=unsubscribe
            // folder-id= project-id=t1". A key with an empty value keeps its "=", and the expected
            // lines list the keys alphabetically.
            std::string line = "project " + posted.AgentId + " " + posted.EventName;
            for (const auto& [key, value] : posted.Values) line += " " + key + "=" + value;
            lines.push_back(line);
        }
        m_Port.Posted.clear();
        return lines;
    }

    client::testing::CClientTestHome m_Home;
    velko::testing::CTempFolder m_Dir;
    std::string m_Master;
    std::string m_Project;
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
    CScriptedConfirmation m_Confirmation;
    projects::testing::CRecordingPort m_Port;
    // Declared after the fakes they refer to, and so destroyed before them, in reverse order:
    // commands, actions, projects list, controller. Moving one up would leave it with dangling
    // references during teardown.
    std::unique_ptr<CAgentEventsController> m_Controller;
    std::unique_ptr<projects::CProjectsList> m_Projects;
    std::unique_ptr<CUrlCommandActions> m_Actions;
    std::unique_ptr<CUrlCommands> m_Commands;
};

// The account is what follows the first "+", so "loglevel?5+2+3" gives "2+3"; with nothing before
// the plus, or no plus at all, there is no account.
TEST(UrlCommandParts, AgentIdAndPercentDecoding) {
    EXPECT_EQ(ReadAgentId("initagent+2"), "2");
    EXPECT_EQ(ReadAgentId("loglevel?5+2+3"), "2+3");
    EXPECT_EQ(ReadAgentId("+2"), std::nullopt);
    EXPECT_EQ(ReadAgentId("status"), std::nullopt);
    // Decoding acts on the whole text: "%2F" turns into an ordinary slash, and "&" and "=" pass
    // through unchanged.
    EXPECT_EQ(PercentDecoded("Docs%20A&to=/x%2Fy"), "Docs A&to=/x/y");
    EXPECT_EQ(PercentDecoded("%C3%A9t%C3%A9"), "\xC3\xA9t\xC3\xA9");
    // Incomplete or non-hex escapes stay as they are: "100%" has no digits after the sign, "%zz"
    // has wrong ones and "%4" has one too few.
    EXPECT_EQ(PercentDecoded("100%"), "100%");
    EXPECT_EQ(PercentDecoded("%zz%4"), "%zz%4");
}

// Commands that only show something run at once, without a question.
TEST_F(UrlCommandsTest, ReadOnlyAndWindowCommandsRunAtOnce) {
    // An empty effect means the URL is ignored: an account the fixture lacks (+9), another letter
    // case ("Status"), trailing characters ("status2"), a foreign scheme or a space. Without a
    // suffix "zmr:xml" opens the folders of both accounts, whereas "zmr:about" posts to account 1
    // only.
    const struct {
        std::string url;
        Lines effect;
    } cases[] = {
        {"zmr:status", {"transfers-window"}},
        {"zmr:open", {"prefs "}},
        {"zmr:about", {"prefs About", "post 1 preferences_select_tab tab=About"}},
        {"zmr:debug", {"debug-tab on", "hint 1 4", "prefs Debug New", "post 1 preferences_select_tab tab=Debug New"}},
        {"zmr:log", {"open /logs/BrimoQuillfen.log"}},
        {"zmr:showlog", {"open /logs/BrimoQuillfen.log"}},
        {"zmr:xml", {"open " + m_Dir.File("config"), "open " + m_Dir.File("config/account_2")}},
        {"zmr:xml+2", {}},
        {"zmr:dashboard", {"launch %@/directnavigation?view=dashboard&ticket=%@ "}},
        {"zmr:dashboard+2", {"launch %@/directnavigation?view=dashboard&ticket=%@ 2"}},
        {"zmr:dashboard+9", {}},
        {"zmr:autologin", {"launch %@/web/front/ticketlogin.jsp?ticket=%@ "}},
        {"zmr:lockedFilesWindow", {"locked-files-window"}},
        {"zmr:fixPermissionViolationsWindow", {"permissions-window"}},
        {"zmr:projectLoaderWindow", {"loader-window"}},
        {"zmr:backup_config+2", {"prefs Folders", "post 2 storage_window"}},
        {"zmr:openfile?fileid=77", {"post 1 sync_request command=file-info file-id=77"}},
        {"zmr:editfile", {}},
        {"zmr:Status", {}},
        {"zmr:status2", {}},
        {"https:status", {}},
        {"zmr:sta tus", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        bool done = false;
        m_Commands->Serve(c.url, [&](CUrlCommands::SServed) { done = true; });
        // The callback must have run by the time Serve returns, for ignored URLs too, since a
        // caller may be waiting for it.
        EXPECT_TRUE(done) << c.url;
        EXPECT_EQ(Take(), c.effect) << c.url;
        EXPECT_TRUE(m_Confirmation.questions.empty()) << c.url;
    }
}

// Commands that change something ask first; Cancel leaves the bus, the settings and the
// projects alone, OK does exactly what the question said.
TEST_F(UrlCommandsTest, ChangingCommandsRunOnlyOnceConfirmed) {
    // The suffix chooses the account: "loglevel?5+2" sets level 5 on account 2 alone, while
    // "loglevel?3" sets 3 on accounts 1 and 2. For initagent the order of the lines matters as
    // well: the folder is emptied after the agent is stopped and before it is started again.
    const struct {
        std::string url;
        std::string question;
        Lines effect;
    } cases[] = {
        {"zmr:loglevel?5+2", "ask Change the log level?", {"trace 2 5", "hint 2 4"}},
        {"zmr:loglevel?3", "ask Change the log level?", {"trace 1 3", "hint 1 4", "trace 2 3", "hint 2 4"}},
        {"zmr:NoGreens", "ask Hide the green check marks?", {"green 1 off", "green 2 off", "hint 1 16384"}},
        {"zmr:YesGreens", "ask Show the green check marks?", {"green 1 on", "green 2 on", "hint 1 16384"}},
        {"zmr:calc-synced=YES", "ask Count synced files?", {"calc-synced on"}},
        {"zmr:calc-synced=NO", "ask Stop counting synced files?", {"calc-synced off"}},
        {"zmr:exit", "ask Quit Brimo Quillfen?", {"quit"}},
        {"zmr:allfiles", "ask Create a diagnostic archive?", {"all-files-zip"}},
        {"zmr:initagent+2",
         "ask! Reinitialize account 2?",
         {"stop 2", "empty 2 " + m_Dir.File("config/account_2"), "start 2 plain"}},
        {"zmr:EPF?sync=Docs%20A&to=/home/u/Docs",
         "ask Sync the project \"Docs A\"?",
         {"project 1 sync_request command=subscribe folder-id= full-path=/home/u/Docs project-id=d1"}},
        {"zmr:EPF?merge=Docs%20A&to=/home/u/Docs&opt=2",
         "ask Sync the project \"Docs A\" into an existing folder?",
         {"project 1 sync_request command=connect-project full-path=/home/u/Docs merge-option=2 project-id=d1"}},
        {"zmr:MPF?sync=Docs%20A",
         "ask Sync the project \"Docs A\"?",
         {"project 1 sync_request command=subscribe folder-id= full-path= project-id=d1"}},
        {"zmr:unsubscribe=Team",
         "ask Stop syncing the project \"Team\"?",
         {"project 1 sync_request command=unsubscribe folder-id= project-id=t1"}},
        {"zmr:MPF?unsync=Team",
         "ask Stop syncing the project \"Team\"?",
         {"project 1 sync_request command=unsubscribe folder-id= project-id=t1"}},
    };
    // The cancelled round goes first, while the project list is still as delivered. Confirmed
    // commands change that list, so the rounds cannot simply be swapped.
    for (const bool confirm : {false, true}) {
        for (const auto& c : cases) {
            // Matches the "MPF?unsync" row only, as "unsubscribe" does not contain "unsync". The
            // confirmed unsubscribe row before it has already taken Team out, so there would be no
            // question to answer.
            if (confirm && c.url.find("unsync") != std::string::npos) continue;  // already unsubscribed
            bool done = false;
            m_Commands->Serve(c.url, [&](CUrlCommands::SServed) { done = true; });
            EXPECT_FALSE(done) << c.url << ": the command waits for the answer";
            // Taking the question here also clears it, which leaves only the effects of the answer
            // for the comparison below.
            EXPECT_EQ(Take(), Lines{c.question}) << c.url << ": nothing happens before the answer";
            m_Confirmation.Answer(confirm);
            EXPECT_TRUE(done) << c.url;
            EXPECT_EQ(Take(), confirm ? c.effect : Lines{}) << c.url << (confirm ? " confirmed" : " cancelled");
        }
    }
}

TEST_F(UrlCommandsTest, QuestionsSayWhatWillHappen) {
    m_Commands->Serve("zmr:EPF?create=P&from=" + m_Master);
    // Fatal on purpose: back() on an empty vector is undefined behaviour.
    ASSERT_EQ(m_Confirmation.questions.size(), 1u);
    // A copy, because a later question may reallocate the vector and invalidate a reference into
    // it.
    const SUrlConfirmation create = m_Confirmation.questions.back();
    EXPECT_NE(create.text.find("\"P\""), std::string::npos);
    EXPECT_NE(create.text.find("\"" + m_Master + "\""), std::string::npos);
    EXPECT_FALSE(create.destructive);
    m_Confirmation.Answer(true);
    EXPECT_EQ(Take(), (Lines{"ask Create the project \"P\"?",
                             "project 1 sync_request command=create-external name=P path=" + m_Master}));

    m_Commands->Serve("zmr:loglevel?5+2");
    EXPECT_NE(m_Confirmation.questions.back().text.find("account 2 becomes 5"), std::string::npos);
    m_Confirmation.Answer(false);
    EXPECT_EQ(Take(), Lines{"ask Change the log level?"});
    // Without a suffix both accounts are covered by a single question, and one OK then runs stop,
    // empty and start for account 1 before account 2 is touched.
    m_Commands->Serve("zmr:initagent");
    const SUrlConfirmation init = m_Confirmation.questions.back();
    EXPECT_TRUE(init.destructive);
    EXPECT_NE(init.title.find("accounts 1, 2"), std::string::npos);
    m_Confirmation.Answer(true);
    EXPECT_EQ(Take(), (Lines{"ask! Reinitialize accounts 1, 2?", "stop 1", "empty 1 " + m_Dir.File("config"), "start 1 plain",
                             "stop 2", "empty 2 " + m_Dir.File("config/account_2"), "start 2 plain"}));
}

// A page cannot make the tray upload a private folder behind the user's back.
TEST_F(UrlCommandsTest, ProjectFromAPrivateFolderIsNeverCreatedUnconfirmed) {
    // The folder has to exist, or the command would end before the question and the test would
    // prove nothing. The owner and password keys are accepted here, unlike the unknown "color" in
    // the malformed cases.
    const std::string ssh = m_Dir.MakeFolder("home/u/.ssh");
    m_Commands->Serve("zmr:EPF?create=P&from=" + ssh + "&owner=o&password=secret");
    EXPECT_EQ(Take(), Lines{"ask Create the project \"P\"?"});
    EXPECT_NE(m_Confirmation.questions.back().text.find(ssh), std::string::npos);
    m_Confirmation.Answer(false);
    EXPECT_EQ(Take(), Lines{});

    // Without the folder on disk there is nothing to ask.
    m_Commands->Serve("zmr:EPF?create=P&from=/home/u/.ssh");
    // Relies on the machine that runs the test having no /home/u/.ssh.
    EXPECT_EQ(Take(), Lines{});
}

TEST_F(UrlCommandsTest, MalformedProjectCommandsAskNothingAndDoNothing) {
    // An existing folder, so that the create rows using it are refused for their own defect and
    // not for a missing path.
    const std::string folder = m_Master;
    for (const std::string& url : std::vector<std::string>{
             "zmr:EPF?create=P&from=" + folder + "&color=red",  // unknown key
             "zmr:EPF?create=P&from",                            // parameter without "="
             "zmr:EPF?create=&from=" + folder,                   // no name
             "zmr:EPF?create=P&from=relative/path",
             "zmr:EPF?sync=Docs%20A",                            // no "&to="
             "zmr:EPF?sync=&to=/x",
             "zmr:EPF?sync=Docs%20A&to=",
             "zmr:EPF?sync=Nobody&to=/x",                        // unknown project
             "zmr:EPF?merge=Docs%20A&to=/x",                     // no option
             "zmr:EPF?merge=Docs%20A&to=/x&opt=2&extra",         // parameter without "="
             "zmr:MPF?sync=",
             "zmr:unsubscribe=",
             "zmr:unsubscribe=Nobody",
             "zmr:loglevel?5+9",                                 // unknown account
             "zmr:initagent+9",
         }) {
        m_Commands->Serve(url);
        EXPECT_EQ(Take(), Lines{}) << url;
    }
    EXPECT_TRUE(m_Confirmation.questions.empty());

    // An unknown key of the merge command is logged and the rest still read.
    m_Commands->Serve("zmr:EPF?merge=Docs%20A&x=y&to=/x&opt=1");
    // This question stays unanswered; its callback is simply dropped with the fixture. Compare
    // create, where the unknown key "color" stops the whole command.
    EXPECT_EQ(Take(), Lines{"ask Sync the project \"Docs A\" into an existing folder?"});
}

// A path is accepted under either the accounts' root (master) or a subscribed project's local path
// (team). No question is involved: one would show up as an extra "ask" line.
TEST_F(UrlCommandsTest, ShellCommandsOpenOnlyHarmlessPathsInsideProjects) {
    const std::string doc = m_Dir.Write("master/report.txt", "hello");
    const std::string teamDoc = m_Dir.Write("elsewhere/team/plan.txt", "plan");
    // A desktop entry inside the root may be revealed in its folder but not opened, since opening
    // it could run its Exec line.
    const std::string launcher = m_Dir.Write("master/run.desktop", "[Desktop Entry]\nType=Application\nExec=xterm\n");
    const std::string script = m_Dir.Write("master/notes.txt.sh", "#!/bin/sh\necho hi\n");
    // The script carries both signs of a program, the .sh ending behind a harmless-looking ".txt"
    // and the execute permission.
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const std::string outside = m_Dir.Write("outside.txt", "x");
    // The link's own path lies under master but its target does not, so comparing path prefixes
    // alone would let it through; the "/../outside.txt" row tests the same with dots.
    m_Dir.Link("master/escape", m_Dir.File("outside.txt"));

    const struct {
        std::string url;
        Lines effect;
    } cases[] = {
        {"zmr:shellEditFile?fileid=" + doc, {"open " + doc}},
        {"zmr:shellEditFile?fileid=" + teamDoc, {"open " + teamDoc}},
        {"zmr:shellOpenFolder?folderid=" + m_Master, {"open " + m_Master}},
        {"zmr:shellOpenSelect?fileid=" + launcher, {"reveal " + launcher}},
        {"zmr:shellEditFile?fileid=" + launcher, {}},
        {"zmr:shellOpenFolder?folderid=" + launcher, {}},
        {"zmr:shellEditFile?fileid=" + script, {}},
        {"zmr:shellEditFile?fileid=" + outside, {}},
        {"zmr:shellEditFile?fileid=" + m_Dir.File("master/escape"), {}},
        {"zmr:shellEditFile?fileid=" + m_Master + "/../outside.txt", {}},
        {"zmr:shellEditFile?fileid=" + m_Master + "/missing.txt", {}},
        {"zmr:shellEditFile?fileid=master/report.txt", {}},
        {"zmr:shellOpenSelect?fileid=/etc/passwd", {}},
    };
    for (const auto& c : cases) {
        m_Commands->Serve(c.url);
        EXPECT_EQ(Take(), c.effect) << c.url;
    }
}

// Ending the program takes both conditions, an autologin command and the launching state. The same
// URL served before SetLaunching(true) reports autologin but leaves WantTerminate() false.
TEST_F(UrlCommandsTest, AutologinWhileLaunchingAsksTheProgramToEnd) {
    CUrlCommands::SServed served;
    m_Commands->Serve("zmr:status", [&](CUrlCommands::SServed s) { served = s; });
    EXPECT_FALSE(served.autologin);
    EXPECT_FALSE(m_Commands->WantTerminate());
    m_Commands->Serve("zmr:autologin", [&](CUrlCommands::SServed s) { served = s; });
    EXPECT_TRUE(served.autologin);
    EXPECT_FALSE(m_Commands->WantTerminate()) << "a running program goes on";
    m_Commands->SetLaunching(true);
    m_Commands->Serve("zmr:autologin");
    EXPECT_TRUE(m_Commands->WantTerminate());
}

// The tray's own list keeps the value for its next subscribed-projects request; nothing is sent
// or stored when the command runs.
TEST_F(UrlCommandsTest, CalcSyncedGoesToTheNextSubscribedProjectsRequest) {
    // With this hook empty the value goes to the projects list instead, where it can be seen only
    // in the next request as compute-synced: NO and 0 give "0", YES gives "1".
    m_Actions->Hooks().setCalculateSynced = nullptr;
    for (const auto& [url, computeSynced] : {std::pair<std::string, std::string>{"zmr:calc-synced=NO", "0"},
                                             {"zmr:calc-synced=YES", "1"},
                                             {"zmr:calc-synced=0", "0"}}) {
        SCOPED_TRACE(url);
        m_Commands->Serve(url);
        m_Confirmation.Answer(true);
        Lines asked = Take();
        ASSERT_EQ(asked.size(), 1u) << "only the question";
        m_Projects->requestSubscribedProjects();
        EXPECT_EQ(Take(), Lines{"project 1 sync_request command=subscribed-projects compute-synced=" + computeSynced});
    }
}

TEST_F(UrlCommandsTest, AnAnswerAfterTheCommandsAreGoneDoesNothing) {
    m_Commands->Serve("zmr:exit");
    EXPECT_EQ(Take(), Lines{"ask Quit Brimo Quillfen?"});
    // The confirmation still holds the callback of the destroyed object, as when a box outlives
    // the commands. The late OK must neither reach freed memory nor write "quit".
    m_Commands.reset();
    m_Confirmation.Answer(true);
    EXPECT_EQ(Take(), Lines{});
}

}  // namespace
}  // namespace velko::statusapp
