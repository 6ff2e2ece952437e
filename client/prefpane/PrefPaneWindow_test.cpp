/*
 * Builds the settings window over real settings files in a temporary home, then checks its
 * widgets, those files and what it sends out. The usual path is: store the account's settings,
 * make a window (which reads them), drive it through its public calls or a widget, and compare the
 * recorded reports, notifications and started programs. Bus deliveries are mostly imitated by
 * calling the window's handlers directly or through a recording projects port. Time in the
 * window's loop is virtual, so its timers wait for the test to advance the clock. Two tests use
 * child processes and the private session bus instead.
 */
#include "client/prefpane/PrefPaneWindow.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QDialog>
#include <QPushButton>
#include <QTabWidget>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "Agent/sync/perms/ViolationList.h"
#include "client/common/AgentSettings.h"
#include "client/common/projects/testing/RecordingPort.h"
#include "client/common/ui/Branding.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/prefpane/BackupTabWidget.h"
#include "client/prefpane/DebugTabWidget.h"
#include "client/common/webui/PasswordPrompt.h"
#include "client/prefpane/testing/PrefpaneTestSupport.h"
#include "common/config/testing/ConfigTestSupport.h"
#include "common/notify/Notifications.h"
#include "platform/clock/Clock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::prefpane {
namespace {

using testing::CRecordingNotifier;
using velko::testing::CTempFolder;

// Looks through all descendants, not just direct children, and returns the first match, or null
// when there is none, so callers assert the result before using it. The accessible name is the key
// because the visible text may change, as the "Pause"/"Resume" button's does.
template <class T>
T* Find(QWidget& parent, const QString& accessibleName) {
    for (T* child : parent.findChildren<T*>())
        if (child->accessibleName() == accessibleName) return child;
    return nullptr;
}

// The keys of a settings file.
std::set<std::string> Keys(const std::string& folder) {
    // Reads the file anew instead of asking the window, so the result shows what was really
    // stored.
    client::zmrAgentSettings settings(folder);
    settings.load();
    std::set<std::string> keys;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(settings.dictionary(), &iterator);
    // The end of the dictionary is signalled by a null key, not by a return value. Each key is a
    // copy the caller has to free, while the value still belongs to the dictionary and must not be
    // freed.
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(settings.dictionary(), iterator, &key, &value);
        if (!key) break;
        keys.insert(key);
        free(key);
    }
    // The iterator is a separate allocation that the dictionary does not release.
    free(iterator);
    return keys;
}

// Each test gets its own home, clock, loop and recorders. The window under test is a local of the
// test body, so it ends before the members its ports point to.
class PrefPaneWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before everything else: a skip in SetUp returns at once and keeps the test body
        // from running, so nothing below is needed without a bus.
        if (!testing::UsePrivateSessionBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
        ui::testing::UiTestApp();
        // The private home has to be in place before any settings are read or written, as the
        // folder below is the one where the window will look for its first account.
        m_HomeGuard = std::make_unique<testing_config::CPrivateSettingsHome>(m_Home.Path(), nullptr);
        m_Base = m_Home / ".config/com.brimo.zmr";
        std::filesystem::create_directories(m_Base);
        client::zmrAgentSettings first(m_Base);
        first.setRcid("rc-first");
        first.setSettingsValue("Ada Lovelace", "full_name");
        // The debug tab is there only with this flag, and several tests select it or search its
        // widgets.
        first.setDebugTabEnabled(true);
        // Puts the trace_level key in the file from the start, which the test of a single change
        // relies on when it compares the sets of keys.
        first.setTraceLevel(3);
        ASSERT_TRUE(first.store());
        m_Ports.notifier = &m_Notifier;
        m_Ports.reportStatus = [this](const std::string& id) { m_Reports.push_back(id); };
        // Records the command line and reports success; no program is started.
        m_Ports.startProgram = [this](const std::vector<std::string>& argv) {
            m_Started.push_back(argv);
            return true;
        };
        m_Ports.programFolder = "/opt/quillfen/bin";
    }

    // Each pass handles what is ready without waiting. Several passes are made because handling
    // one piece of work can queue another, and virtual time does not move here.
    void Pump() {
        for (int i = 0; i < 4; ++i) m_Loop.RunInMode(0, false);
    }

    // Creates the account list and the window from what is on disk at this moment. Settings a test
    // wants the window to start with must be stored before the call, and changes to m_Ports must
    // be made before it too, since the window gets a copy.
    std::unique_ptr<CPrefPaneWindow> Make(std::function<void(std::function<void(bool)>)> authenticate = {},
                                          projects::IAgentPort* projectsPort = nullptr) {
        m_Accounts = std::make_unique<client::AccountList>(false, false);
        SPrefPaneWindowOptions options;
        options.projectsPort = projectsPort;
        options.projectsCachePath = m_Home / "subscribed_projects.plist";
        options.authenticate = std::move(authenticate);
        // A source that returns no adapters is not the same as no source: an empty function would
        // make the window list the real computer's connections.
        options.adapters = [] { return std::vector<system::SNetworkAdapterInfo>{}; };
        options.watchNetwork = false;
        // With the bus off and no port passed in, the window has no projects pages, so only tests
        // that hand over a port see them.
        options.observeBus = false;
        auto window = std::make_unique<CPrefPaneWindow>(*m_Accounts, m_Loop, m_Ports, options);
        EXPECT_TRUE(window->loaded());
        return window;
    }

    CTempFolder m_Home;
    std::unique_ptr<testing_config::CPrivateSettingsHome> m_HomeGuard;
    std::string m_Base;
    platform::CVirtualClock m_Clock;
    // The loop keeps a pointer to the clock, so the clock has to be declared before it.
    platform::CEventLoop m_Loop{&m_Clock};
    CRecordingNotifier m_Notifier;
    SPrefPanePorts m_Ports;
    std::unique_ptr<client::AccountList> m_Accounts;
    std::vector<std::string> m_Reports;
    std::vector<std::vector<std::string>> m_Started;
};

// The cases run in order on one window. The unknown identifier expects "About" because the row
// before it selected that tab and an unknown one leaves the selection alone.
TEST_F(PrefPaneWindow, TabsFollowTheIdentifierAndTheDebugFlag) {
    auto window = Make();
    EXPECT_EQ(window->currentTab(), kGeneralTab);
    const struct {
        const char* asked;
        const char* shown;
    } cases[] = {{"Debug New", "Debug New"}, {"About", "About"}, {"no such tab", "About"},
                 {"Folders", "Folders"},     {"Bandwidth", "Bandwidth"}, {"LockedFiles", "LockedFiles"}};
    for (const auto& c : cases) {
        window->selectTab(c.asked);
        EXPECT_EQ(window->currentTab(), c.shown) << c.asked;
    }
    // Without the flag the debug tab is not there to select.
    client::zmrAgentSettings first(m_Base);
    ASSERT_TRUE(first.load());
    first.setDebugTabEnabled(false);
    ASSERT_TRUE(first.store());
    auto plain = Make();
    plain->selectTab("Debug New");
    EXPECT_EQ(plain->currentTab(), kGeneralTab);
    // General, backup folders, bandwidth, locked files and about make five; the debug tab would be
    // the sixth.
    EXPECT_EQ(plain->tabs()->count(), 5);
}

// Shown: the agent is asked for its status; hidden: the pending change is stored and the agent
// told once with its bits.
TEST_F(PrefPaneWindow, ShowingAsksForTheStatusAndHidingSaves) {
    auto window = Make();
    window->show();
    // The first account's identifier is "1", here and in the notifications.
    EXPECT_EQ(m_Reports, std::vector<std::string>{"1"});
    window->controller().PendingChanges().setBoolValue("smart_locking", true);
    window->controller().MarkModified(0x4000);
    // Marking a change only collects it. Nothing is sent while the window stays open, which is
    // what makes the single notification after hiding meaningful.
    EXPECT_TRUE(m_Notifier.settings.empty());
    window->hide();
    EXPECT_EQ(m_Notifier.settings, (std::vector<std::pair<std::string, unsigned>>{{"1", 0x4000}}));
    client::zmrAgentSettings stored(m_Base);
    ASSERT_TRUE(stored.load());
    EXPECT_TRUE(stored.smartLockingEnabled());
    // Showing again asks again, so the count goes from one to two; the request belongs to each
    // showing, not to the creation of the window.
    window->show();
    EXPECT_EQ(m_Reports.size(), 2u);
}

// The button's title follows the status; Resume starts the tray application and asks the agent
// to connect, Pause suspends it.
TEST_F(PrefPaneWindow, PauseAndResumeButton) {
    auto window = Make();
    auto* button = Find<QPushButton>(*window, "Pause or resume");
    ASSERT_NE(button, nullptr);
    // Before any status has arrived the window counts as not connected, so the button offers to
    // resume.
    EXPECT_EQ(button->text(), "Resume");
    window->onConnectionStatus(4, 0);
    EXPECT_EQ(button->text(), "Pause");
    button->click();
    ASSERT_FALSE(m_Notifier.events.empty());
    EXPECT_EQ(m_Notifier.events.back().name, "request_suspend");
    window->onConnectionStatus(0, 0);
    EXPECT_EQ(button->text(), "Resume");
    button->click();
    EXPECT_EQ(m_Notifier.events.back().name, "request_connect");
    // Checked after both clicks: one start in total shows that Pause launched nothing and that the
    // launch came from Resume.
    ASSERT_EQ(m_Started.size(), 1u);
    EXPECT_EQ(m_Started[0], std::vector<std::string>{"/opt/quillfen/bin/brimo-quillfen"});
}

// Over the bus, another process sees one notification per save: 0x4 for the trace level alone
// (the only key written), 0x5 for the trace level and printing together.
TEST_F(PrefPaneWindow, OneChangeWritesItsKeyAndPostsOneNotification) {
    constexpr double kLimit = 10;
    CBusAgentNotifier notifier;
    // Replaces the recording notifier before Make copies the ports. The notifier is declared
    // before the window and so outlives it.
    m_Ports.notifier = &notifier;
    velko::testing::CChildProcess peer;
    ASSERT_TRUE(peer.Start({VELKO_NOTIFY_PEER, "observe", "30", "1"}));
    // The peer must be listening before the first change, because a bus signal is not kept for a
    // listener that arrives later.
    ASSERT_TRUE(peer.ReadUntilContains("ready\n", kLimit)) << peer.Output();
    auto window = Make();
    window->selectTab("Debug New");
    window->show();
    const auto before = Keys(m_Base);
    ASSERT_EQ(before.count("trace_level"), 1u);
    auto* trace = Find<QComboBox>(*window->debugTab(), "Trace level");
    ASSERT_NE(trace, nullptr);
    // Looks up the entry by its data, so the test does not depend on the order of the list.
    // Changing the index is enough to save; there is no separate button to press.
    trace->setCurrentIndex(trace->findData(5));
    // The key was there already, so an unchanged set means that only its value was replaced and
    // that no defaults were written along with it.
    EXPECT_EQ(Keys(m_Base), before);
    client::zmrAgentSettings stored(m_Base);
    ASSERT_TRUE(stored.load());
    EXPECT_EQ(stored.traceLevel(), 5);

    SDebugValues shown = window->debugTab()->model().Values();
    shown.traceLevel = 1;
    shown.printingEnabled = !shown.printingEnabled;
    // The result is the union of the changed bits: 0x4 for the trace level and 0x1 for printing
    // give 0x5.
    EXPECT_EQ(window->debugTab()->model().Save(shown), 0x5u);
    // A marker with a hint that no save here produces. Once it has arrived, the output can be
    // compared as a whole, and a surplus notification before it would show up.
    NotifyAgentSettingsChanged("1", 0x7777);
    ASSERT_TRUE(peer.ReadUntilContains("hint=0x7777", kLimit)) << peer.Output();
    std::istringstream lines(peer.Output());
    std::string line, settings;
    // Other output of the peer, such as "ready", is left out. Reading may have stopped before the
    // marker's own line end; getline still returns that last line, and the newline added here
    // makes all lines alike.
    while (std::getline(lines, line))
        if (line.rfind("settings ", 0) == 0) settings += line + "\n";
    EXPECT_EQ(settings, "settings agent=1 hint=0x4\nsettings agent=1 hint=0x5\nsettings agent=1 hint=0x7777\n");
    window.reset();
    peer.Stop();
}

// Switching the password question off asks for the online password first; when that fails
// (here the web API refuses the connection) the box goes back on and nothing is saved. Switching
// it on saves at once.
TEST_F(PrefPaneWindow, PasswordQuestionOffNeedsThePassword) {
    client::zmrAgentSettings first(m_Base);
    ASSERT_TRUE(first.load());
    // The box has to start checked, since it is the change to unchecked that asks for the
    // password.
    first.setAskForPassword(true);
    ASSERT_TRUE(first.store());
    // A loopback port that is bound but not listening refuses every connection.
    const int refuser = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(refuser, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still zero, so the system picks a free one; getsockname then
    // reports which, in network byte order.
    ASSERT_EQ(bind(refuser, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(refuser, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string api = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // The web requests run on the thread's own loop, of the real clock: curl's time-outs are real.
    platform::CEventLoop& webLoop = *platform::CEventLoop::Current();
    // Declared ahead of the window because the callback given to Make refers to it, but filled in
    // afterwards, as it needs the window's settings and the window as parent. The callback uses it
    // only when the box is switched off.
    std::unique_ptr<ui::CPasswordPrompt> prompt;
    bool answered = false;
    auto window = Make([&](std::function<void(bool)> done) {
        prompt->Authenticate([&answered, done = std::move(done)](bool ok) {
            // Set in the same call that passes the answer on, so when the loop below sees it, the
            // window has already reacted and the box can be checked.
            answered = true;
            done(ok);
        });
    });
    prompt = std::make_unique<ui::CPasswordPrompt>(webLoop, window->controller().Settings(), api, window.get());
    window->show();
    QCheckBox* box = nullptr;
    for (QCheckBox* candidate : window->findChildren<QCheckBox*>())
        if (candidate->text().startsWith("Ask for the online password")) box = candidate;
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(box->isEnabled());
    EXPECT_TRUE(box->isChecked());
    box->setChecked(false);
    // Waits in real time, at most about ten seconds (200 passes of 0.05 s), and stops at the first
    // pass after the answer.
    for (int pass = 0; pass < 200 && !answered; ++pass) webLoop.RunInMode(0.05, false);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(m_Notifier.settings.empty());
    client::zmrAgentSettings stored(m_Base);
    ASSERT_TRUE(stored.load());
    EXPECT_TRUE(stored.askForPassword());
    close(refuser);

    // Switching it back on needs nothing: stored at once with its bit.
    stored.setAskForPassword(false);
    ASSERT_TRUE(stored.store());
    window->controller().Settings().load();
    window->onSettingsChanged("1", 0x2000);
    EXPECT_FALSE(box->isChecked());
    box->setChecked(true);
    // Exactly one entry: neither the refused switch nor the box being unchecked by the hint above
    // sent anything, only this switch back on.
    EXPECT_EQ(m_Notifier.settings, (std::vector<std::pair<std::string, unsigned>>{{"1", 0x2000}}));
    ASSERT_TRUE(stored.load());
    EXPECT_TRUE(stored.askForPassword());
    // Ends the prompt while the window still exists. Left to scope exit, the window, declared
    // later, would go first, although the prompt was given its settings and has it as parent.
    prompt.reset();
}

// The program itself: "--tab" opens that tab, and a second start hands its tab to the running
// one over the bus and ends.
TEST_F(PrefPaneWindow, SecondStartSwitchesTheRunningWindow) {
    constexpr double kLimit = 20;
    velko::testing::CChildProcess::SOptions options;
    options.captureOutput = true;
    // Both starts get the same environment and therefore the same home and settings folder. The
    // offscreen platform lets them run without a display.
    options.env = {"HOME=" + m_Home.Path(),
                   "XDG_CONFIG_HOME=" + (m_Home / ".config"),
                   "XDG_DATA_HOME=" + (m_Home / ".local/share"),
                   "XDG_STATE_HOME=" + (m_Home / ".local/state"),
                   "XDG_CACHE_HOME=" + (m_Home / ".cache"),
                   "XDG_RUNTIME_DIR=" + m_Home.Path(),
                   "QT_QPA_PLATFORM=offscreen"};
    velko::testing::CChildProcess first;
    ASSERT_TRUE(first.Start({VELKO_QUILLFEN_PREFS, "--tab", "Debug New", "--report-tabs"}, options));
    ASSERT_TRUE(first.ReadUntilContains("ready\n", kLimit)) << first.Output();
    // The tab line directly before "ready" shows that the requested tab was chosen by the time the
    // program reports itself started.
    EXPECT_NE(first.Output().find("tab=Debug New\nready\n"), std::string::npos) << first.Output();

    velko::testing::CChildProcess second;
    ASSERT_TRUE(second.Start({VELKO_QUILLFEN_PREFS, "--tab", "About"}, options));
    // The second program must end by itself with code 0. The tab change is then looked for in the
    // first one's output, which must still be running.
    EXPECT_EQ(second.WaitExit(kLimit), 0) << second.Output();
    ASSERT_TRUE(first.ReadUntilContains("tab=About\n", kLimit)) << first.Output();
    EXPECT_TRUE(first.Running());
    first.Stop();
}

}  // namespace
}  // namespace velko::prefpane

namespace velko::prefpane {
namespace {

// The chooser listed only the accounts other than the first, so on a one-account computer it was
// an empty box; it lists every account, the edited one first, and deleting stays for the others.
TEST_F(PrefPaneWindow, AccountChooserListsEveryAccount) {
    auto window = Make();
    QComboBox* chooser = window->accountChooser();
    ASSERT_EQ(chooser->count(), 1);
    EXPECT_EQ(chooser->itemText(0), "Ada Lovelace (1)");
    // With a single account there is nothing to choose, so the box shows it but cannot be opened.
    EXPECT_FALSE(chooser->isEnabled());
    for (QPushButton* button : window->findChildren<QPushButton*>())
        if (button->text() == "Delete Account...") {
            EXPECT_FALSE(button->isEnabled());
        }

    // Further accounts live in numbered folders below the first one's; the 2 of "account_2" is the
    // identifier shown in the chooser.
    const std::string second = m_Base + "/account_2";
    std::filesystem::create_directories(second);
    client::zmrAgentSettings settings(second);
    settings.setRcid("rc-2");
    settings.setSettingsValue("Grace Hopper", "full_name");
    ASSERT_TRUE(settings.store());
    // A new window over a new account list is needed to see the account just stored.
    auto both = Make();
    ASSERT_EQ(both->accountChooser()->count(), 2);
    EXPECT_EQ(both->accountChooser()->itemText(0), "Ada Lovelace (1)");
    EXPECT_EQ(both->accountChooser()->itemText(1), "Grace Hopper (2)");
    EXPECT_TRUE(both->accountChooser()->isEnabled());
}

// The branding hint of the edited account rebrands the window; another account's does not.
TEST_F(PrefPaneWindow, BrandingHintRebrandsTheWindow) {
    // The branding file is a setting of the whole process, not of the window. It is set, and what
    // was loaded earlier dropped, before the window takes its title from it.
    ui::CBranding::SetBrandingFile(m_Base + "/branding.plist");
    ui::CBranding::Reset();
    auto window = Make();
    EXPECT_EQ(window->aboutTitle()->text().toStdString().find("$("), std::string::npos);
    const std::string before = window->aboutTitle()->text().toStdString();
    ASSERT_TRUE(ui::StoreBrandingInfo(m_Base + "/branding.plist", {{"long_agent_name", "Acme Backup"}}).Ok());
    // The new branding is on disk already at this point, so the account identifier alone decides:
    // "2" leaves the title as it was, "1" makes the window read the file.
    window->onSettingsChanged("2", 0x8);
    EXPECT_EQ(window->aboutTitle()->text().toStdString(), before);
    window->onSettingsChanged("1", 0x8);
    EXPECT_EQ(window->aboutTitle()->text(), QString("Acme Backup %1").arg(CPrefPaneController::kVersion));
    // The window goes first, then the process-wide branding is reset, so that later tests do not
    // read from this test's temporary folder.
    window.reset();
    ui::CBranding::SetBrandingFile(std::string());
    ui::CBranding::Reset();
}

// Names from disk are shown as text; the link range becomes the only anchor.
TEST(LinkedTextHtml, EscapesTheTextAndLinksTheRange) {
    SLinkedText plain;
    plain.text = "<b>Photos</b> & more";
    EXPECT_EQ(LinkedTextHtml(plain), "&lt;b&gt;Photos&lt;/b&gt; &amp; more");
    SLinkedText linked;
    linked.text = "Sync Complete  Out of Storage";
    // "Sync Complete" has 13 characters and two spaces follow, so the link starts at 15 and its 14
    // characters reach the end of the text. The positions count characters of the plain text,
    // before escaping.
    linked.linkStart = 15;
    linked.linkLength = 14;
    linked.url = "zmr:dashboard?1";
    linked.color = kAlertColor;
    EXPECT_EQ(LinkedTextHtml(linked),
              "Sync Complete  <a href=\"zmr:dashboard?1\" style=\"color:#F3523E\">Out of Storage</a>");
}

// The backup block's lines reach the labels; a link click goes to the tray application.
TEST_F(PrefPaneWindow, StatusBlocksShowTheLinesAndFollowTheirLinks) {
    client::zmrAgentSettings first(m_Base);
    ASSERT_TRUE(first.load());
    first.setPolicyControlsBackup(0);
    ASSERT_TRUE(first.store());
    auto window = Make();
    window->onConnectionStatus(4, 0);
    EXPECT_EQ(window->backupLine(1)->text(), "No backup configured");
    EXPECT_NE(window->backupLine(2)->text().indexOf("href=\"zmr:backup_config+1\""), -1);
    // Emits the label's signal directly, which spares finding the link's position for a mouse
    // click.
    emit window->backupLine(2)->linkActivated("zmr:backup_config+1");
    ASSERT_FALSE(m_Started.empty());
    // The link is passed on unchanged as the tray application's one argument.
    EXPECT_EQ(m_Started.back(), (std::vector<std::string>{"/opt/quillfen/bin/brimo-quillfen", "zmr:backup_config+1"}));
    // Names are text: a peer or a user named like markup is shown as written.
    for (const char* name : {"User", "Computer name", "Connection status", "LAN server in use"}) {
        auto* label = Find<QLabel>(*window, name);
        ASSERT_NE(label, nullptr) << name;
        // A label's default format guesses whether its text is markup, so plain text has to be set
        // explicitly on those that show names.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
    }
    window->onAgentEvent("restore_progress", {{"count", "2"}});
    for (QPushButton* button : window->findChildren<QPushButton*>())
        if (button->text() == "Restore Progress") {
            // Asks isHidden, not isVisible: this window is never shown, so isVisible would be
            // false for each of its widgets, whatever the event did.
            EXPECT_FALSE(button->isHidden());
        }
}

// The agent's violation list text holding `count` violations.
std::string ViolationsText(int count) {
    // Uses the agent's own list class to write the text, so the window is tested against the
    // format the agent produces. Each violation gets its own number and path; a count of zero
    // gives the text of an empty list.
    sync::perms::CViolationList list;
    for (int i = 1; i <= count; ++i) {
        sync::perms::CViolationPtr v(new sync::perms::CViolation(i, "/home/u/P/f" + std::to_string(i), "",
                                                                 sync::PERM_VIEW,
                                                                 sync::UPDATE_PERMISSIONS_DENIED));
        v->AddAction(sync::perms::ACTION_DELETE);
        list.Add(v);
    }
    std::ostringstream out;
    list.Serialize(out);
    return out.str();
}

// Counts all such requests since the port was created, so tests compare with an earlier count.
// Both the event name and the command must match, as other sync requests go through the same port.
size_t ViolationRequests(const projects::testing::CRecordingPort& port) {
    size_t n = 0;
    for (const auto& posted : port.Posted) {
        auto it = posted.Values.find("command");
        if (posted.AgentId == "0" && posted.EventName == "sync_request" && it != posted.Values.end() &&
            it->second == "permissions-violations-list")
            ++n;
    }
    return n;
}

// The general tab's projects lines follow the projects list (count, synced files and bytes of the
// subscribed projects) and the program's own violations list (the link to the violations window,
// singular and plural, gone when the agent's list empties; a burst of changes asks once).
TEST_F(PrefPaneWindow, ProjectsLinesCountSubscribedProjectsAndViolations) {
    client::zmrAgentSettings first(m_Base);
    ASSERT_TRUE(first.load());
    first.setSyncEnabled(true);
    first.setMasterProjectFolder(m_Home / "Quillfen");
    ASSERT_TRUE(first.store());
    // Declared before the window so that it outlives it; the last check needs the port after the
    // window is gone.
    projects::testing::CRecordingPort port;
    auto window = Make({}, &port);
    window->onConnectionStatus(4, 0);
    EXPECT_EQ(ViolationRequests(port), 1u);
    EXPECT_EQ(window->projectsLine(1)->text().toStdString(), "0 projects with 0 files (0 B)");

    // The identifier also serves as the name and the last part of the path, which keeps the rows
    // distinct.
    auto row = [](const char* id, const char* files, const char* bytes) {
        return std::string("<project><id>") + id + "</id><name>" + id + "</name><local-path>/q/" + id +
               "</local-path><owner>Bob</owner><known>1</known><synced-files>" + files + "</synced-files><synced-size>" +
               bytes + "</synced-size></project>";
    };
    port.Deliver("sync_response", {{"command", "subscribed-projects"},
                                   {"project-list", "<project-list>" + row("p1", "10", "512") +
                                                        row("p2", "20", "1024") + "</project-list>"}});
    Pump();
    // 10 and 20 files make 30; 512 and 1024 bytes make 1536, which is 1.5 KB.
    EXPECT_EQ(window->projectsLine(1)->text().toStdString(), "2 projects with 30 files (1.5 KB)");
    EXPECT_EQ(window->projectsLine(2)->text().toStdString(), "Sync Complete");

    struct SCase {
        int violations;
        std::string line;
    };
    // The order matters: each response replaces the list before it, so one violation after three
    // reads "1 sync violation", not four, and the empty list removes the link and its brackets.
    for (const SCase& c : std::vector<SCase>{
             {3, "Sync Complete (<a href=\"zmr:fixPermissionViolationsWindow\" style=\"color:#F3523E\">3 sync violations</a>)"},
             {1, "Sync Complete (<a href=\"zmr:fixPermissionViolationsWindow\" style=\"color:#F3523E\">1 sync violation</a>)"},
             {0, "Sync Complete"}}) {
        port.Deliver("sync_response",
                     {{"command", "permissions-violations-list"}, {"permissions-violation", ViolationsText(c.violations)}});
        Pump();
        EXPECT_EQ(window->projectsLine(2)->text().toStdString(), c.line) << c.violations;
    }
    // Not logged in: no count, whatever the list says.
    port.Deliver("sync_response",
                 {{"command", "permissions-violations-list"}, {"permissions-violation", ViolationsText(2)}});
    Pump();
    // The list with two violations was delivered while the status still allowed a count, so it is
    // this status alone that removes the link.
    window->onConnectionStatus(2, 0);
    EXPECT_EQ(window->projectsLine(2)->text().indexOf("violation"), -1);

    const size_t before = ViolationRequests(port);
    for (int i = 0; i < 5; ++i) port.Deliver("permissions_violations", {});
    // Half a second of virtual time lets the delayed request fall due, and the loop is told to
    // look at its timers again. Five events then add one request, not five.
    m_Clock.Advance(0.5);
    m_Loop.ClockChanged();
    Pump();
    EXPECT_EQ(ViolationRequests(port), before + 1);

    window.reset();
    // A handler left behind would let the port call into the destroyed window, so the window must
    // have removed all of its own.
    EXPECT_EQ(port.HandlerCount(), 0u);
}

}  // namespace
}  // namespace velko::prefpane
