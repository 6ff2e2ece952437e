/*
 * Runs the settings controller against real settings files in a temporary home, while the window,
 * the agent notifier, program starts and the clock are test objects that record or are moved by
 * hand. The fixture writes a first account; a test may change the files further, builds a
 * controller, drives it by direct calls or by moving the clock, and then checks the host's record,
 * the notifier's record and the disk. Questions to the user stay open until the test calls the
 * kept callback, which leaves room to change files in between. Accounts have to be on disk before
 * the controller is built, because the account list is made and loaded at that point.
 */
#include "client/prefpane/PrefPaneController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>

#include "client/common/AgentSettings.h"
#include "client/prefpane/testing/PrefpaneTestSupport.h"
#include "common/config/ConfigStore.h"
#include "common/config/testing/ConfigTestSupport.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::prefpane {
namespace {

using testing::CRecordingNotifier;
using velko::testing::CTempFolder;
using velko::testing::Exists;
using velko::testing::WriteFile;

// Window that shows nothing: calls are counted or appended to lists, and questions keep their
// callback for the test to call. Like a real window it returns at once, so the code after a
// question runs when the test answers, not inside the call that asked.
class CRecordingPaneHost : public IPrefPaneHost {
public:
    void ModelChanged() override { ++changes; }
    void ShowAlert(const std::string& text) override { alerts.push_back(text); }
    // The confirm title is dropped. One slot holds the callback, so a second question replaces an
    // unanswered first one, while the texts of both remain in the list.
    void Confirm(const std::string& text, const std::string&, std::function<void(bool)> done) override {
        questions.push_back(text);
        pending = std::move(done);
    }
    void CopyToClipboard(const std::string& text) override { clipboard = text; }
    void SelectTab(const std::string& identifier) override { selected.push_back(identifier); }
    // Shares one list with the tab selections, so a single comparison proves both what was opened
    // and in which order.
    void ShowAdvancedSettings() override { selected.push_back("advanced window"); }
    void BackupChanged() override { ++backupChanges; }
    void Ask(const SQuestion& question, std::function<void(int)> done) override {
        asked.push_back(question);
        answer = std::move(done);
    }
    void SelectFirstTab() override { selected.push_back("first tab"); }

    int changes = 0, backupChanges = 0;
    std::vector<SQuestion> asked;
    std::function<void(int)> answer;
    std::vector<std::string> alerts, questions, selected;
    std::string clipboard;
    std::function<void(bool)> pending;
};

bool HasTab(const CPrefPaneController& controller, const std::string& id) {
    // TabIds returns a new vector on every call; it is kept here because begin and end must come
    // from the same one.
    const auto ids = controller.TabIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// 2026-03-14 10:00:00 UTC, as seconds since 2001.
constexpr double kStartAbsolute = 1773482400.0 - platform::kAbsoluteTimeIntervalSince1970;

// Fixture holding everything the controller refers to. A controller is a local of the test body,
// so it is destroyed before these members, as its references to the list, loop, notifier and host
// require.
class PrefPaneController : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, but TearDown still runs.
    void SetUp() override {
        // The secret store must not reach a desktop keyring: a bus of the test's own.
        if (!testing::UsePrivateSessionBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
        // Has to be in place before settings are stored or an account list is built, since the
        // list is given no path, and the deletion tests count on this folder being the user's
        // home.
        m_HomeGuard = std::make_unique<testing_config::CPrivateSettingsHome>(m_Home.Path(), nullptr);
        // The secret items as files of the test's home, where the test can see them go.
        SetSecretStoreBackend(platform::CSecretStore::kFilesOnly);
        m_Base = m_Home / ".config/com.brimo.zmr";
        std::filesystem::create_directories(m_Base);
        // The first account lies directly in the base folder and is agent "1"; further ones get a
        // subfolder each. Its rcid "rc-first" returns in the device id text and in the marker name
        // of a project folder that belongs to it.
        client::zmrAgentSettings first(m_Base);
        first.setRcid("rc-first");
        first.setSettingsValue("Ada Lovelace", "full_name");
        ASSERT_TRUE(first.store());
        m_Ports.notifier = &m_Notifier;
        m_Ports.reportStatus = [this](const std::string& id) { m_Reports.push_back(id); };
        // The ports are copied into the controller, but the lambda reads the flag through the
        // fixture, so a test can make starts fail after the controller was built. The attempt is
        // recorded before the result is known, so a failed start is in the list too.
        m_Ports.startProgram = [this](const std::vector<std::string>& argv) {
            m_Started.push_back(argv);
            return m_StartWorks;
        };
        m_Ports.trayRunning = [this] { return m_TrayRunning; };
        m_Ports.programFolder = "/opt/quillfen/bin";
    }

    // The backend is chosen by a free function and not per object, so it would otherwise stay in
    // force for later tests in the same process.
    void TearDown() override { SetSecretStoreBackend(platform::CSecretStore::kAuto); }

    // Builds the account list anew from the files as they are now. A controller from an earlier
    // call must be gone by then, because replacing the list destroys the one it refers to.
    std::unique_ptr<CPrefPaneController> Make() {
        m_Accounts = std::make_unique<client::AccountList>(false, false);
        auto controller = std::make_unique<CPrefPaneController>(*m_Accounts, m_Loop, m_Ports, m_Host);
        EXPECT_TRUE(controller->Load());
        // Drops whatever loading sent, so that counts and indexes in the tests start at zero. The
        // settings notifications are not cleared; tests that expect none also cover loading.
        m_Notifier.events.clear();
        return controller;
    }

    // The clock jumps first and the loop then runs without waiting, so a due timer sees the time
    // after the jump, not the moment it was due.
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.RunInMode(0, false);
    }

    size_t Count(const std::string& event) const {
        size_t n = 0;
        // The comparison gives 0 or 1, which is added. The count starts at the last clearing of
        // the list, normally in Make.
        for (const auto& e : m_Notifier.events) n += e.name == event;
        return n;
    }

    // An additional account with its secret item and a master project folder.
    std::string AddAccount(const std::string& id, const std::string& masterFolder) {
        // To be called before Make, so that the new account list finds the folder. Id "2" gives
        // the folder "account_2" and the rcid "rc-2", and a project folder belongs to this account
        // when its marker is named "project_list_rc-2".
        const std::string folder = m_Base + "/account_" + id;
        std::filesystem::create_directories(folder);
        client::zmrAgentSettings settings(folder);
        settings.setRcid("rc-" + id);
        settings.setMasterProjectFolder(masterFolder);
        EXPECT_TRUE(settings.store());
        // Adds the one secret item that the deletion must take away again; the first account
        // stores none, so the count is 1 after one added account.
        EXPECT_TRUE(settings.storeAuthenticationKey("key-of-" + id));
        return folder;
    }

    size_t SecretItems() const {
        const std::string keyring = m_Home / ".local/share/com.brimo.zmr/keyring";
        // The folder may not exist while no item is stored, and iterating over a missing folder
        // would throw.
        if (!Exists(keyring)) return 0;
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(keyring)) ++n;
        return n;
    }

    CTempFolder m_Home;
    // Declared after the temporary folder, so it is destroyed first and the folder still exists
    // while the guard undoes its work.
    std::unique_ptr<testing_config::CPrivateSettingsHome> m_HomeGuard;
    std::string m_Base;
    // Must stay above the loop, which takes its address during construction. The second value is
    // the wall time, 795175200 seconds since 2001.
    platform::CVirtualClock m_Clock{1000.0, kStartAbsolute};
    platform::CEventLoop m_Loop{&m_Clock};
    CRecordingNotifier m_Notifier;
    CRecordingPaneHost m_Host;
    SPrefPanePorts m_Ports;
    std::unique_ptr<client::AccountList> m_Accounts;
    std::vector<std::string> m_Reports;
    std::vector<std::vector<std::string>> m_Started;
    bool m_StartWorks = true;
    bool m_TrayRunning = false;
};

TEST_F(PrefPaneController, NoAccountDoesNotLoad) {
    // Undoes the account written by SetUp. The test builds its own list and controller because
    // Make expects loading to succeed.
    std::filesystem::remove_all(m_Base);
    client::AccountList accounts(false, false);
    CPrefPaneController controller(accounts, m_Loop, m_Ports, m_Host);
    EXPECT_FALSE(controller.Load());
}

// Showing asks for the status and runs the connection line every 30 s; the storage folders are
// asked for at once and every 60 s while "Folders" is shown; hiding stops both.
TEST_F(PrefPaneController, TimersFollowShowingAndTheFoldersTab) {
    auto controller = Make();
    // The timestamp is in Unix seconds, hence the conversion back from 2001. It equals the clock's
    // present time, so the connection is 0 seconds old.
    controller->OnConnectionStatus(4, static_cast<long>(kStartAbsolute + platform::kAbsoluteTimeIntervalSince1970));
    controller->DidSelect(kGeneralTab);
    EXPECT_EQ(m_Reports, std::vector<std::string>{"1"});
    EXPECT_EQ(controller->DetailLine(), "Connected for less than minute");
    Advance(29);
    EXPECT_EQ(controller->DetailLine(), "Connected for less than minute");
    // 29 + 31 = 60 seconds have passed, so the 30 s timer is due and rebuilds the line with a full
    // minute elapsed. At 29 seconds it was not due yet.
    Advance(31);
    EXPECT_NE(controller->DetailLine().find("Connected for "), std::string::npos);
    EXPECT_NE(controller->DetailLine(), "Connected for less than minute");
    EXPECT_EQ(Count("req_storage_folders"), 0u);

    controller->TabSelected(kFoldersTab);
    EXPECT_EQ(Count("req_storage_folders"), 1u);
    // One second short of the interval counted from the tab's selection, which itself made the
    // first request; the next second brings the second one.
    Advance(59);
    EXPECT_EQ(Count("req_storage_folders"), 1u);
    Advance(1);
    EXPECT_EQ(Count("req_storage_folders"), 2u);
    controller->TabSelected(kBandwidthTab);
    Advance(120);
    EXPECT_EQ(Count("req_storage_folders"), 2u);

    controller->TabSelected(kFoldersTab);
    EXPECT_EQ(Count("req_storage_folders"), 3u);
    controller->DidUnselect();
    EXPECT_FALSE(controller->ConnectionTimerRunning());
    EXPECT_FALSE(controller->StorageFoldersTimerRunning());
    // Ten intervals of the folders timer; a timer left running after hiding would show up here.
    Advance(600);
    EXPECT_EQ(Count("req_storage_folders"), 3u);
    // Shown again on the folders tab: asked at once again.
    controller->DidSelect(kFoldersTab);
    EXPECT_EQ(Count("req_storage_folders"), 4u);
    // One status request for each of the two showings; changing tabs asks for none.
    EXPECT_EQ(m_Reports.size(), 2u);
}

// Saving stores only the changed keys, once, with the whole mask; a key another program wrote
// meanwhile survives; nothing is sent when nothing changed.
TEST_F(PrefPaneController, SaveWritesOnlyTheChangedKeysAndNotifiesOnce) {
    auto controller = Make();
    // No bits are pending, so saving returns false and the agent hears nothing. False therefore
    // does not always mean that storing failed.
    EXPECT_FALSE(controller->SaveSettings());
    EXPECT_TRUE(m_Notifier.settings.empty());
    // Another program changes a key after the settings were read.
    client::zmrAgentSettings other(m_Base);
    // A separate object read from the same file. The controller already holds its copy with the
    // old name, so writing that whole copy back would lose the new name.
    ASSERT_TRUE(other.load());
    other.setSettingsValue("Grace Hopper", "full_name");
    ASSERT_TRUE(other.store());

    // Set among the pending changes and not in Settings, since saving merges the pending keys
    // alone into the file. The marked bits decide whether there is anything to save.
    controller->PendingChanges().setBoolValue("smart_locking", true);
    controller->MarkModified(0x4000);
    controller->MarkModified(0x2000);
    // Hiding the window is what saves here. The two marks are joined, 0x4000 | 0x2000 = 0x6000,
    // and go out in one notification.
    controller->DidUnselect();
    ASSERT_EQ(m_Notifier.settings.size(), 1u);
    EXPECT_EQ(m_Notifier.settings[0], std::make_pair(std::string("1"), 0x6000u));
    EXPECT_EQ(controller->Modified(), 0u);
    client::zmrAgentSettings stored(m_Base);
    ASSERT_TRUE(stored.load());
    EXPECT_TRUE(stored.smartLockingEnabled());
    EXPECT_EQ(stored.fullName(), "Grace Hopper");
    // After the save the controller's own settings show the other program's name as well, not just
    // the file.
    EXPECT_EQ(controller->Settings().fullName(), "Grace Hopper");
    // The save cleared the pending bits, so hiding again sends nothing.
    controller->DidUnselect();
    EXPECT_EQ(m_Notifier.settings.size(), 1u);
}

// A missing account folder is made 0700; one that cannot be made is reported with its path and
// the change stays pending.
TEST_F(PrefPaneController, ApplicationDirectoryIsMadePrivateOrReported) {
    auto controller = Make();
    // Removed after loading, so the controller works from settings in memory while their folder is
    // gone.
    std::filesystem::remove_all(m_Base);
    controller->PendingChanges().setBoolValue("smart_locking", true);
    controller->MarkModified(0x4000);
    ASSERT_TRUE(controller->SaveSettings());
    struct stat st;
    ASSERT_EQ(stat(m_Base.c_str(), &st), 0);
    // The mask strips the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::filesystem::remove_all(m_Base);
    // The folder's parent becomes a file: mkdir cannot succeed.
    std::filesystem::remove_all(m_Home / ".config");
    ASSERT_TRUE(WriteFile(m_Home / ".config", "not a folder"));
    controller->PendingChanges().setBoolValue("smart_locking", false);
    controller->MarkModified(0x4000);
    EXPECT_FALSE(controller->SaveSettings());
    ASSERT_EQ(m_Host.alerts.size(), 1u);
    // The text is matched up to "Error " because the error number that follows depends on which
    // call fails.
    EXPECT_NE(m_Host.alerts[0].find("Cannot create the base directory for settings.\nError "), std::string::npos);
    EXPECT_NE(m_Host.alerts[0].find("\nPath: " + m_Base), std::string::npos);
    // The bit stays set, so a later save can try again. The one notification counted below is from
    // the first save, so the failed one told the agent nothing.
    EXPECT_EQ(controller->Modified(), 0x4000u);
    EXPECT_EQ(m_Notifier.settings.size(), 1u);
}

// The button reads Resume for 0 and 1 and Pause for 2 to 6; Resume starts the tray application
// and asks the agent to connect, Pause suspends it until 23:59:59 today.
TEST_F(PrefPaneController, PauseAndResumeFollowTheStatus) {
    auto controller = Make();
    const struct {
        int status;
        const char* title;
    } cases[] = {{0, "Resume"}, {1, "Resume"}, {2, "Pause"}, {3, "Pause"}, {4, "Pause"}, {5, "Pause"}, {6, "Pause"}};
    for (const auto& c : cases) {
        controller->OnConnectionStatus(c.status, 0);
        EXPECT_EQ(controller->ConnectButtonTitle(), c.title) << c.status;
    }
    // Status 1 makes the button mean Resume: first the tray application is started, then the
    // connect request goes to the edited agent "1" without values.
    controller->OnConnectionStatus(1, 0);
    controller->ConnectButtonClicked();
    ASSERT_EQ(m_Started.size(), 1u);
    EXPECT_EQ(m_Started[0], std::vector<std::string>{"/opt/quillfen/bin/brimo-quillfen"});
    ASSERT_EQ(m_Notifier.events.size(), 1u);
    EXPECT_EQ(m_Notifier.events[0].agentId, "1");
    EXPECT_EQ(m_Notifier.events[0].name, "request_connect");
    EXPECT_TRUE(m_Notifier.events[0].values.empty());

    controller->OnConnectionStatus(4, 0);
    controller->ConnectButtonClicked();
    // The click itself does not change the status, which is still 4, so this is a second pause and
    // not a resume.
    controller->ConnectButtonClicked();  // again: the same end
    ASSERT_EQ(m_Notifier.events.size(), 3u);
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(m_Notifier.events[i].name, "request_suspend");
        ASSERT_EQ(m_Notifier.events[i].values.size(), 1u);
        EXPECT_EQ(m_Notifier.events[i].values[0].first, "unsnoozeDate");
    }
    EXPECT_EQ(m_Notifier.events[1].values, m_Notifier.events[2].values);
    const double end = std::stod(m_Notifier.events[1].values[0].second);
    EXPECT_GT(end, kStartAbsolute);
    // The end is at most 86399 seconds away. In UTC it is 10:00:00 to 23:59:59, or 50399 seconds;
    // in a zone 14 hours ahead it is just midnight, and the full 86399 remain.
    EXPECT_LT(end, kStartAbsolute + 86400);
    time_t unixEnd = static_cast<time_t>(end + platform::kAbsoluteTimeIntervalSince1970);
    time_t unixNow = static_cast<time_t>(kStartAbsolute + platform::kAbsoluteTimeIntervalSince1970);
    struct tm endTm {}, nowTm {};
    // Both times are broken down in the machine's own zone, so the checks for 23:59:59 and the
    // same day of the year do not depend on where the test runs.
    localtime_r(&unixEnd, &endTm);
    localtime_r(&unixNow, &nowTm);
    EXPECT_EQ(endTm.tm_hour, 23);
    EXPECT_EQ(endTm.tm_min, 59);
    EXPECT_EQ(endTm.tm_sec, 59);
    EXPECT_EQ(endTm.tm_yday, nowTm.tm_yday);

    // The pause coming back as an event shows the time left.
    controller->OnConnectionStatus(1, 0);
    // The date goes back in as the very text that was sent, which shows that the controller can
    // read its own format.
    controller->OnAgentEvent("request_suspend", {{"unsnoozeDate", m_Notifier.events[1].values[0].second}});
    EXPECT_NE(controller->DetailLine().find("Connection paused, reconnects in "), std::string::npos);
    controller->OnAgentEvent("request_unsuspend", {});
    EXPECT_EQ(controller->DetailLine(), "");
}

TEST_F(PrefPaneController, LanPeerLineAndTabs) {
    client::zmrAgentSettings first(m_Base);
    ASSERT_TRUE(first.load());
    // The flag has to be in the file before Make, because the controller takes it from the loaded
    // account.
    first.setDebugTabEnabled(true);
    ASSERT_TRUE(first.store());
    auto controller = Make();
    EXPECT_TRUE(HasTab(*controller, kDebugTab));
    controller->OnAgentEvent("lan-info", {{"command", "response-FSA-list"}, {"list", "nas-1,nas-2"}});
    EXPECT_EQ(controller->LanPeerLine(), "Using: nas-1,nas-2");
    // Just the response command carries peers in use; a request with a list leaves the line as it
    // was. An empty list in a response, below, hides the line.
    controller->OnAgentEvent("lan-info", {{"command", "request-FSA-list"}, {"list", "ignored"}});
    EXPECT_EQ(controller->LanPeerLine(), "Using: nas-1,nas-2");
    controller->OnAgentEvent("lan-info", {{"command", "response-FSA-list"}, {"list", ""}});
    EXPECT_EQ(controller->LanPeerLine(), "");

    controller->SelectTabWithIdentifier("Debug New");
    // An unknown identifier reaches the host in no form, so the record below holds two entries for
    // three calls.
    controller->SelectTabWithIdentifier("no such tab");
    controller->SelectTabWithIdentifier("advanced_settings");
    EXPECT_EQ(m_Host.selected, (std::vector<std::string>{"Debug New", "advanced window"}));

    // 0x4: the tab follows the edited account's flag.
    first.setDebugTabEnabled(false);
    ASSERT_TRUE(first.store());
    // The controller's copy is read again before the notice, so the flag it then looks up is
    // already off. The notice names the edited account's agent id, "1".
    ASSERT_TRUE(controller->Settings().load());
    controller->NotifyAgentSettings(0x4, "1");
    EXPECT_FALSE(HasTab(*controller, kDebugTab));
}

// Deleting another account: the default account and a running tray refuse; a master project
// folder the wipe rules refuse, a system folder, or one without this account's marker refuse
// the whole deletion with the folder named; a proper folder goes only after confirmation,
// together with the account folder and its secret items.
TEST_F(PrefPaneController, DeleteAccountRefusesUnsafeFoldersAndAsksFirst) {
    const std::string home = m_Home.Path();
    const std::string noMarker = home + "/Unmarked Projects";
    std::filesystem::create_directories(noMarker + "/.FileCache");
    // The marker is for "rc-first" while the account to delete has "rc-2": the folder looks like a
    // project folder but belongs to the account that stays.
    ASSERT_TRUE(WriteFile(noMarker + "/.FileCache/project_list_rc-first", ""));
    ASSERT_TRUE(WriteFile(noMarker + "/keep.txt", "first account's file"));
    const struct {
        const char* name;
        std::string folder;
        const char* reason;
    } refusals[] = {
        {"home", home, "home folder"},
        {"home with slash", home + "/", "home folder"},
        {"root", "/", "root folder"},
        {"system", "/usr/share", "a system folder"},
        {"relative", "Projects", "not absolute"},
        {"other account's", noMarker, "no project list of this account"},
    };
    const std::string accountFolder = AddAccount("2", home);
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        // The folder is changed on disk before each new controller, so every round loads the next
        // case. The controller is local to the round and ends before Make replaces the list.
        client::zmrAgentSettings settings(accountFolder);
        ASSERT_TRUE(settings.load());
        settings.setMasterProjectFolder(c.folder);
        ASSERT_TRUE(settings.store());
        m_Host.alerts.clear();
        auto controller = Make();
        controller->DeleteAccount("2");
        // The refusal comes before the question, so the user is never asked to confirm a folder
        // that may not go.
        EXPECT_TRUE(m_Host.questions.empty());
        ASSERT_EQ(m_Host.alerts.size(), 1u);
        // The folder is quoted exactly as the settings spell it, so the case with the trailing
        // slash must show the slash even though the rule recognises it as home.
        EXPECT_NE(m_Host.alerts[0].find("\"" + c.folder + "\""), std::string::npos) << m_Host.alerts[0];
        EXPECT_NE(m_Host.alerts[0].find(c.reason), std::string::npos) << m_Host.alerts[0];
        // A refused project folder stops the whole deletion; the account's own folder stays and
        // the agent is not notified.
        EXPECT_TRUE(Exists(accountFolder + "/user_info.plist"));
        EXPECT_TRUE(m_Notifier.settings.empty());
    }
    EXPECT_TRUE(Exists(noMarker + "/keep.txt"));

    // A proper folder of this account.
    const std::string projects = home + "/Team Projects";
    std::filesystem::create_directories(projects + "/.FileCache");
    std::filesystem::create_directories(projects + "/Plan");
    // An empty file is enough: the name with this account's rcid makes the folder its own.
    ASSERT_TRUE(WriteFile(projects + "/.FileCache/project_list_rc-2", ""));
    ASSERT_TRUE(WriteFile(projects + "/Plan/notes.txt", "x"));
    client::zmrAgentSettings settings(accountFolder);
    ASSERT_TRUE(settings.load());
    settings.setMasterProjectFolder(projects);
    ASSERT_TRUE(settings.store());
    ASSERT_EQ(SecretItems(), 1u);
    m_Host.alerts.clear();
    auto controller = Make();

    // Agent "1" is the first, edited account, refused before its folders matter.
    controller->DeleteAccount("1");
    ASSERT_EQ(m_Host.alerts.size(), 1u);
    EXPECT_EQ(m_Host.alerts[0], "Can't delete default account.");
    m_TrayRunning = true;
    // The running tray blocks the deletion before any question. The flag is reset below and the
    // same call then asks.
    controller->DeleteAccount("2");
    EXPECT_TRUE(m_Host.questions.empty());
    m_TrayRunning = false;

    controller->DeleteAccount("2");
    ASSERT_EQ(m_Host.questions.size(), 1u);
    EXPECT_NE(m_Host.questions[0].find("\"" + projects + "\""), std::string::npos);
    // Taken out of the host first, so that the slot is free for the next question while this
    // answer runs.
    auto answer = std::move(m_Host.pending);
    answer(false);
    EXPECT_TRUE(Exists(projects + "/Plan/notes.txt"));
    EXPECT_TRUE(Exists(accountFolder));

    // A declined question leaves nothing open, so the deletion starts from the beginning and asks
    // a second time.
    controller->DeleteAccount("2");
    ASSERT_EQ(m_Host.questions.size(), 2u);
    answer = std::move(m_Host.pending);
    // The deletion is complete when the answer returns; the loop need not run before the checks.
    answer(true);
    EXPECT_FALSE(Exists(projects));
    EXPECT_FALSE(Exists(accountFolder));
    EXPECT_EQ(SecretItems(), 0u);
    EXPECT_TRUE(Exists(m_Base + "/user_info.plist"));
    EXPECT_TRUE(Exists(noMarker + "/keep.txt"));
    ASSERT_EQ(m_Notifier.settings.size(), 1u);
    // The single notification carries the deleted account's id, not that of the edited one.
    EXPECT_EQ(m_Notifier.settings[0], std::make_pair(std::string("2"), 0x1u));
    EXPECT_TRUE(controller->DeletableAccounts().empty());
}

// A project folder swapped while the question was open is not removed.
TEST_F(PrefPaneController, DeleteAccountChecksTheFolderAgainAfterTheQuestion) {
    const std::string projects = m_Home / "Projects 3";
    std::filesystem::create_directories(projects + "/.FileCache");
    ASSERT_TRUE(WriteFile(projects + "/.FileCache/project_list_rc-3", ""));
    const std::string accountFolder = AddAccount("3", projects);
    auto controller = Make();
    controller->DeleteAccount("3");
    ASSERT_EQ(m_Host.questions.size(), 1u);
    client::zmrAgentSettings settings(accountFolder);
    ASSERT_TRUE(settings.load());
    // The settings now name the home folder, which the user never confirmed. On the answer the
    // check runs again, and neither the folder that was confirmed nor the new one may be removed.
    settings.setMasterProjectFolder(m_Home.Path());
    ASSERT_TRUE(settings.store());
    m_Host.pending(true);
    EXPECT_TRUE(Exists(projects + "/.FileCache/project_list_rc-3"));
    // The account stays whole, as with a refusal before the question, and the user is told with
    // one alert.
    EXPECT_TRUE(Exists(accountFolder + "/user_info.plist"));
    EXPECT_TRUE(m_Notifier.settings.empty());
    ASSERT_EQ(m_Host.alerts.size(), 1u);
}

TEST_F(PrefPaneController, NewAccountAndDeviceInformation) {
    auto controller = Make();
    controller->NewAccount();
    ASSERT_EQ(m_Started.size(), 1u);
    EXPECT_EQ(m_Started[0], std::vector<std::string>{"/opt/quillfen/bin/orsetta"});
    EXPECT_TRUE(m_Host.alerts.empty());
    m_StartWorks = false;
    controller->NewAccount();
    // The first start worked and gave no alert; this one comes from the false result alone.
    EXPECT_EQ(m_Host.alerts, std::vector<std::string>{"Unable to run Orsetta."});

    controller->CopyDeviceId();
    EXPECT_EQ(m_Host.clipboard, "DeviceID:rc-first");
    controller->CopyDeviceInfo();
    // Searching backwards from position 0 can match just at the start, so this tests the prefix.
    // The rest of that line and the cell and hardware values vary by machine and are not compared.
    EXPECT_EQ(m_Host.clipboard.rfind("Device version: 8.4.2.3-zmr ", 0), 0u);
    EXPECT_NE(m_Host.clipboard.find("\nProtocol version:435\nAccount ID:"), std::string::npos);
    EXPECT_NE(m_Host.clipboard.find("\nCell: "), std::string::npos);
    EXPECT_NE(m_Host.clipboard.find("\nDeviceID:rc-first\nHardwareID:"), std::string::npos);

    controller->ShowProgress();
    controller->ShowRestoreProgress();
    ASSERT_EQ(m_Notifier.events.size(), 2u);
    // These two requests go to agent id "0", not to the edited account's "1" as pausing and
    // resuming do.
    EXPECT_EQ(m_Notifier.events[0].agentId, "0");
    EXPECT_EQ(m_Notifier.events[0].name, "store_show_status");
    EXPECT_EQ(m_Notifier.events[1].agentId, "0");
    EXPECT_EQ(m_Notifier.events[1].name, "restore_show_status");
}

}  // namespace
}  // namespace velko::prefpane
