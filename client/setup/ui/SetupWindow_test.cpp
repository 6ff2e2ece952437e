/*
 * Drives the setup wizard end to end: clicks and typed text go into the real widgets, the
 * controller turns them into web API calls, and a local emulator started for each test answers
 * over HTTPS. The fixture owns the whole chain of emulator, HTTP client, connection, window and
 * controller, so the order in which it builds and tears them down matters. Make() assembles the
 * window and controller for one test, Continue() carries a click through to the answer, and
 * UpToBackupConfiguration() walks the shared path of the backup tests. Outcomes are read from the
 * widgets, from the hooks' records in m_Quit and m_Events, and from the settings files on disk.
 */
#include "client/setup/ui/SetupWindow.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTableWidget>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "common/http/HttpClient.h"
#include "client/common/AgentSettings.h"
#include "client/common/ProgramConfig.h"
#include "client/common/StorageSettings.h"
#include "client/common/testing/ClientTestHome.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/common/web/WebApiConnection.h"
#include "client/setup/SetupRecords.h"
#include "client/setup/ui/WizardBackupPages.h"
#include "common/base/Logger.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/Emulator.h"
#include "tests/support/Waits.h"

namespace velko::setup {
namespace {

// The wizard's widgets driven like a user's clicks, through the controller, against the emulator.
class SetupWindowEmulator : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt widgets need an application object, so this comes before a test can build the window.
        ui::testing::UiTestApp();
        ASSERT_TRUE(m_Emulator.Start({"--web-api", "--session"})) << m_Emulator.Log();
        // The port is read from the emulator's state file. The searched text is 16 characters
        // long, so at + 16 is where the number begins, and atoi stops at the first character that
        // is not a digit.
        const std::string state = velko::testing::ReadFile(m_Emulator.Dir() + "/state.json");
        const size_t at = state.find("\"web_api_port\": ");
        ASSERT_NE(at, std::string::npos) << state;
        const std::string base = "https://127.0.0.1:" + std::to_string(atoi(state.c_str() + at + 16));
        ASSERT_TRUE(m_Http.Initialize(m_RunLoop));
        m_Http.SetCaFile(m_Emulator.cert);
        // An empty map names no proxy, so the calls go straight to 127.0.0.1.
        m_Http.SetProxyProvider([](const std::string&) { return std::map<std::string, std::string>(); });
        m_Connection = std::make_unique<web::CWebApiConnection>(m_Http, m_RunLoop, base);
        // The tests depend on these values: ada's two accounts bring up the team page, Alpha adds
        // the code check and the agreements, Gamma demands that two-factor authentication be set
        // up first, and TK-9 keeps an installation waiting for approval.
        std::string request = R"({"op": "setup_script", "users": {"ada": {"password": "pw 1", "accounts": [
            {"userid": "11", "companyname": "Alpha", "email": "ada@alpha.test", "two_factor": "TOTP", "code": "123456",
             "show_eula": "true"},
            {"userid": "12", "companyname": "Beta", "email": "ada@beta.test"}]},
            "bo": {"password": "pw 2", "accounts": [{"userid": "31", "companyname": "Gamma", "two_factor": "REQUIRED",
                                                      "link": "https://example.invalid/setup-2fa"}]}},
            "team_keys": {"TK-9": "WAIT_ADMIN_APPROVAL"}})";
        // The raw string spans several lines. Its line breaks lie between JSON tokens, so turning
        // them into spaces makes the request one line without changing its meaning.
        std::replace(request.begin(), request.end(), '\n', ' ');
        ASSERT_NE(m_Emulator.Control(request).find("\"ok\": true"), std::string::npos);
    }
    void TearDown() override {
        // The controller was built on the window and the connection, so it is destroyed before
        // both, and the window lets go of it first. The backup pages outlast the window, which was
        // given a plain pointer to them. The null check matters because gtest runs TearDown even
        // when SetUp failed before Make().
        if (m_Window) m_Window->Detach();
        m_Controller.reset();
        m_Window.reset();
        m_Connection.reset();
        m_BackupPages.reset();
        m_Http.Halt();
        m_Emulator.Stop();
    }
    // Call it once per test, after setting m_DocumentsFolder if the backup pages should see it.
    // silent and teamKey go to the controller unchanged; backupPages decides whether the window
    // gets pages 5 and 6.
    void Make(bool silent, const std::string& teamKey, bool backupPages = false) {
        SSetupWindowOptions options;
        options.useTray = false;
        if (backupPages) {
            // This function runs when the pages are built and again when page 5 shows, so it reads
            // the fixture's fields at those moments and not here.
            m_BackupPages = std::make_unique<CWizardBackupPages>([this] {
                SBackupPagesSettings settings;
                settings.account.accountFolder = m_Home.Config();
                settings.account.agentId = "1";
                settings.account.isVolumeExcluded = [](const std::string&) { return false; };
                settings.account.documentsFolder = m_DocumentsFolder;
                settings.account.notify = [this](const std::string& agent, int hint) {
                    m_Events.push_back(agent + " hint " + std::to_string(hint));
                };
                return settings;
            });
            options.backupPages = m_BackupPages.get();
        }
        m_Window = std::make_unique<CSetupWindow>(options);
        CSetupController::SHooks hooks;
        // The hooks record instead of acting: quitting stores the status and leaves the test
        // process running, and an event becomes text such as "1 request_connect" in the same list
        // as the storage hints, which lets a test check their order.
        hooks.quit = [this](int status) { m_Quit = status; };
        hooks.postAgentEvent = [this](const std::string& agent, const std::string& name) {
            m_Events.push_back(agent + " " + name);
        };
        m_Controller = std::make_unique<CSetupController>(*m_Connection, *m_Window, m_RunLoop, hooks,
                                                          CSetupController::SClient{"desk", "Debian 12", "hw", "ada", "Ada"},
                                                          "1", silent, teamKey);
        // Window and controller refer to each other, so the link back can be made only once both
        // exist, and it must be in place before Start() begins to drive the window.
        m_Window->Attach(m_Controller.get());
        m_Controller->Start();
    }
    // Clicks Continue and runs the loop until the call it started is answered.
    void Continue() {
        // Qt ignores click() on a disabled button. Without this check the controller would simply
        // not be busy, and the wait below would take a click that did nothing for an answered
        // call.
        ASSERT_TRUE(m_Window->continueButton()->isEnabled()) << Title();
        m_Window->continueButton()->click();
        ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return !m_Controller->Busy(); }, 30));
    }
    // Signs in with the backup pages plugged in, up to page 5.
    void UpToBackupConfiguration() {
        Make(false, "", true);
        m_Window->userNameField()->setText("ada");
        Continue();
        m_Window->passwordField()->setText("pw 1");
        Continue();
        ASSERT_EQ(Page(), kPageTeam);
        Continue();
        m_Window->twoFactorCode()->setText("123456");
        Continue();
        ASSERT_EQ(Page(), kPageAgreementFirst);
        // This click turns from the first agreement page to the last without a call to wait for;
        // both boxes must then be ticked before Continue is enabled.
        m_Window->continueButton()->click();
        m_Window->acceptFirst()->click();
        m_Window->acceptSecond()->click();
        Continue();
        ASSERT_EQ(Page(), kPageBackupConfiguration) << (m_Window->alertsShown().empty() ? "" : m_Window->alertsShown().back());
    }
    std::string Title() const { return m_Window->titleLabel()->text().toStdString(); }
    int Page() const { return m_Window->pages()->currentIndex(); }

    client::testing::CClientTestHome m_Home;
    CMemoryLogger m_Log{6};
    velko::testing::CEmulator m_Emulator;
    CRunLoop m_RunLoop = CRunLoop::Current();
    // Bound from m_RunLoop, so it has to stay declared after it.
    platform::CEventLoop& m_Loop = *m_RunLoop.Get();
    CCurlHttpClient m_Http;
    std::unique_ptr<web::CWebApiConnection> m_Connection;
    std::unique_ptr<CWizardBackupPages> m_BackupPages;
    std::string m_DocumentsFolder;  // empty: the user's standard one
    std::unique_ptr<CSetupWindow> m_Window;
    std::unique_ptr<CSetupController> m_Controller;
    // Empty until the quit hook runs, so a comparison with 0 also fails when the controller never
    // asked to quit.
    std::optional<int> m_Quit;
    // Agent events and storage hints in the order they were raised.
    std::vector<std::string> m_Events;
};

TEST_F(SetupWindowEmulator, PasswordTeamTotpAgreementsToCompletionWithPageTitles) {
    Make(false, "");
    EXPECT_EQ(Page(), kPageCredentials);
    EXPECT_EQ(Title(), "Setup Brimo Quillfen");
    EXPECT_FALSE(m_Window->goBackButton()->isEnabled());
    EXPECT_FALSE(m_Window->userNameField()->isHidden());
    EXPECT_TRUE(m_Window->passwordField()->isHidden());

    // A one-character user name is refused before anything is sent.
    m_Window->userNameField()->setText("a");
    // Clicked directly, because the refusal comes at once and there is no answer to wait for.
    m_Window->continueButton()->click();
    EXPECT_FALSE(m_Controller->Busy());
    ASSERT_EQ(m_Window->alertsShown().size(), 1u);
    EXPECT_EQ(m_Window->alertsShown()[0], "Username: Please enter a user name of at least 2 characters.");

    // The blanks around the name are dropped, as the field shows when Go Back returns to it below.
    m_Window->userNameField()->setText(" ada ");
    Continue();
    ASSERT_FALSE(m_Window->passwordField()->isHidden()) << "the service asks for a password";
    EXPECT_TRUE(m_Window->userNameField()->isHidden());
    EXPECT_TRUE(m_Window->goBackButton()->isEnabled());
    // Go Back returns to the user name, filled in; Continue asks again.
    m_Window->goBackButton()->click();
    EXPECT_FALSE(m_Window->userNameField()->isHidden());
    EXPECT_EQ(m_Window->userNameField()->text(), "ada");
    EXPECT_FALSE(m_Window->goBackButton()->isEnabled());
    Continue();
    m_Window->passwordField()->setText("pw 1");
    Continue();

    ASSERT_EQ(Page(), kPageTeam) << (m_Window->alertsShown().empty() ? "" : m_Window->alertsShown().back());
    EXPECT_EQ(Title(), "Choose Your Team");
    // One row for each of ada's two accounts in the script, in the script's order.
    ASSERT_EQ(m_Window->teams()->rowCount(), 2);
    EXPECT_EQ(m_Window->teams()->item(1, 0)->text(), "Beta");
    EXPECT_EQ(m_Window->teams()->currentRow(), 0) << "one row stays selected";
    // Row 0 is Alpha, the account scripted with a TOTP code, so the two-factor page must follow.
    Continue();

    ASSERT_EQ(Page(), kPageTwoFactor);
    EXPECT_EQ(Title(), "Two Factor Authentication Required");
    EXPECT_FALSE(m_Window->continueButton()->isEnabled()) << "no code typed yet";
    EXPECT_EQ(m_Window->findChild<QLabel*>("setup_2fa_company")->text(), "Alpha");
    EXPECT_FALSE(m_Window->findChild<QLabel*>("setup_2fa_email")->isHidden());
    // A wrong code is answered like any other call, but the wizard stays on the page and shows the
    // error there, ready for another try.
    m_Window->twoFactorCode()->setText("111111");
    Continue();
    EXPECT_EQ(Page(), kPageTwoFactor);
    EXPECT_FALSE(m_Window->twoFactorError()->isHidden());
    EXPECT_EQ(m_Window->twoFactorError()->text(), "Invalid code! Please try again");
    m_Window->twoFactorCode()->setText("123456");
    Continue();

    ASSERT_EQ(Page(), kPageAgreementFirst) << (m_Window->alertsShown().empty() ? "" : m_Window->alertsShown().back());
    EXPECT_EQ(Title(), "End User License and Privacy Agreement");
    m_Window->continueButton()->click();
    ASSERT_EQ(Page(), kPageAgreementLast);
    EXPECT_FALSE(m_Window->continueButton()->isEnabled());
    // Go Back from the first agreement page with two teams offered: the team page.
    m_Window->goBackButton()->click();
    EXPECT_EQ(Page(), kPageAgreementFirst);
    // Go Back skips the two-factor page, whose code has already been accepted, and the team list
    // is still filled.
    m_Window->goBackButton()->click();
    EXPECT_EQ(Page(), kPageTeam);
    EXPECT_EQ(m_Window->teams()->rowCount(), 2);
}

// Follows the same path as far as the last agreement page, then checks what Continue needs there
// and what completion leaves behind.
TEST_F(SetupWindowEmulator, AgreementChecksGateContinueAndCompletionHidesIt) {
    Make(false, "");
    m_Window->userNameField()->setText("ada");
    Continue();
    m_Window->passwordField()->setText("pw 1");
    Continue();
    ASSERT_EQ(Page(), kPageTeam);
    Continue();
    m_Window->twoFactorCode()->setText("123456");
    Continue();
    ASSERT_EQ(Page(), kPageAgreementFirst);
    m_Window->continueButton()->click();
    // One box alone is not enough; Continue is enabled when both are ticked.
    m_Window->acceptFirst()->click();
    EXPECT_FALSE(m_Window->continueButton()->isEnabled());
    m_Window->acceptSecond()->click();
    EXPECT_TRUE(m_Window->continueButton()->isEnabled());
    Continue();
    ASSERT_EQ(Page(), kPageSetupComplete) << (m_Window->alertsShown().empty() ? "" : m_Window->alertsShown().back());
    EXPECT_EQ(Title(), "Setup Complete");
    EXPECT_TRUE(m_Window->continueButton()->isHidden());
    EXPECT_FALSE(m_Window->goBackButton()->isEnabled());
    // Without backup pages no storage hint is raised, so the request to connect is the single
    // event.
    EXPECT_EQ(m_Events, std::vector<std::string>{"1 request_connect"});
    // Loaded afresh from disk, so this checks what was stored and not what the controller holds in
    // memory.
    client::zmrAgentSettings settings(m_Home.Config());
    ASSERT_TRUE(settings.load());
    EXPECT_FALSE(settings.rcid().empty());
    EXPECT_EQ(settings.email(), "ada");
    EXPECT_EQ(settings.teamName().value_or(""), "Alpha");

    // An announcement replaces the note with its link and offers Finish.
    m_Controller->AgentEvent("announcement", R"({"url": "https://example.invalid/news"})");
    EXPECT_FALSE(m_Window->continueButton()->isHidden());
    EXPECT_EQ(m_Window->continueButton()->text(), "Finish");
    m_Window->continueButton()->click();
    EXPECT_EQ(m_Quit, 0);
}

// With the backup pages plugged in, the agreements lead to "Backup Configuration"; no folder
// chosen stores the mount roots' exclusion alone, tells the agent, and "Calculating Storage
// Usage" finds nothing to measure and goes on to the last page at once.
TEST_F(SetupWindowEmulator, BackupPagesWithNoFolderGoOnToCompletion) {
    // A failed ASSERT inside the helper leaves only the helper. This wrapper ends the test as
    // well, so the checks below do not run on the wrong page.
    ASSERT_NO_FATAL_FAILURE(UpToBackupConfiguration());
    EXPECT_EQ(Title(), "Backup Configuration");
    EXPECT_EQ(m_Window->pages()->currentWidget(), m_BackupPages->pages()->configurationPage());
    EXPECT_FALSE(m_Window->goBackButton()->isEnabled());
    EXPECT_TRUE(m_Window->continueButton()->isEnabled());
    // The settings and the account's quota are in place before the user chooses.
    client::zmrAgentSettings settings(m_Home.Config());
    ASSERT_TRUE(settings.load());
    EXPECT_FALSE(settings.rcid().empty());
    // The quota is in bytes: 5 * 1024 * 1024 * 1024 = 5368709120, which is 5 GiB.
    EXPECT_EQ(m_BackupPages->pages()->model().quota(), 5368709120);
    // The agent is not asked to connect while the user still has to choose. The message may use
    // front() because gtest evaluates it only on failure, when the list has an entry.
    EXPECT_TRUE(m_Events.empty()) << m_Events.front();

    // "Another folder" without a folder holds Continue back; "No folder" releases it.
    m_BackupPages->pages()->folderChoice(1)->click();
    EXPECT_FALSE(m_Window->continueButton()->isEnabled());
    m_BackupPages->pages()->folderChoice(2)->click();
    ASSERT_TRUE(m_Window->continueButton()->isEnabled());
    // No call is started here, and with nothing to measure both page changes happen within the
    // click, so the last page can be checked right away.
    m_Window->continueButton()->click();
    EXPECT_EQ(Page(), kPageSetupComplete);
    EXPECT_EQ(Title(), "Setup Complete");
    EXPECT_FALSE(m_BackupPages->pages()->scanning());
    EXPECT_EQ(m_BackupPages->pages()->sharingWindowsOpened(), 0);
    // The order counts: the agent hears of the stored selection before it is asked to connect.
    EXPECT_EQ(m_Events, (std::vector<std::string>{"1 hint 65159", "1 request_connect"}));
    client::zmr_StorageSettings storage(m_Home.Config());
    ASSERT_TRUE(storage.load());
    EXPECT_TRUE(storage.topLevelPaths().empty());
}

// The Documents folder measured within the quota: page 6 shows the share and goes on to the
// last page by itself.
TEST_F(SetupWindowEmulator, BackupPagesMeasureDocumentsThenGoOnByThemselves) {
    const std::string documents = m_Home.Home() + "/Documents";
    std::filesystem::create_directories(documents);
    {
        // ftruncate sets the length without writing data, so the file takes up next to no disk
        // space on file systems with sparse files, yet the scan counts its full 1 GiB.
        const int fd = ::open((documents + "/disk.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);  // 1 GiB of the default 5 GiB
        ::close(fd);
    }
    // Must be set before the pages are built, since they take the folder from the settings
    // function at that time.
    m_DocumentsFolder = documents;
    ASSERT_NO_FATAL_FAILURE(UpToBackupConfiguration());
    // The existing Documents folder is preselected, so Continue needs no click on a choice.
    ASSERT_TRUE(m_BackupPages->pages()->folderChoice(0)->isChecked());
    m_Window->continueButton()->click();
    EXPECT_EQ(Page(), kPageCalculatingStorage);
    EXPECT_EQ(Title(), "Calculating Storage Usage");
    EXPECT_FALSE(m_Window->continueButton()->isEnabled());
    // The scan finishes while Qt events are processed, so the loop below handles them in slices of
    // up to 50 ms and gives up after 60 seconds. The assertion after it tells the two endings
    // apart.
    QElapsedTimer waited;
    waited.start();
    while (Page() != kPageSetupComplete && waited.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(Page(), kPageSetupComplete);
    // 1 GiB of 5 GiB is 20.0 %, which stays within the quota, so no sharing window opens.
    EXPECT_EQ(m_BackupPages->pages()->percentageText()->text().toStdString(), "20.0 %");
    EXPECT_EQ(m_BackupPages->pages()->sharingWindowsOpened(), 0);
    client::zmr_StorageSettings storage(m_Home.Config());
    ASSERT_TRUE(storage.load());
    EXPECT_EQ(storage.topLevelPaths(), std::vector<std::string>{documents});
}

// A typed team key: the page becomes the team-key page, the wizard goes, and without a tray host
// the remote-deployment window shows what the installation waits for.
TEST_F(SetupWindowEmulator, TypedTeamKeyWaitsInTheRemoteDeploymentWindow) {
    Make(false, "");
    m_Window->teamKeyChoice()->click();
    EXPECT_FALSE(m_Window->findChild<QLabel*>("setup_team_key_info")->isHidden());
    EXPECT_EQ(m_Window->userNameField()->accessibleName(), "Team key");
    // The key is typed with a blank and a tab around it; it still has to match the scripted
    // "TK-9".
    m_Window->userNameField()->setText(" TK-9\t");
    // The window is shown here because one that was never shown is invisible anyway, and the later
    // check that the wizard has gone would prove nothing.
    m_Window->show();
    Continue();
    // The answer to the key is not the end of it: the window shows its waiting text and countdown
    // once a next poll is scheduled, so the test waits for that too.
    ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return m_Controller->NextPollIn() > 0; }, 30));
    // The wizard was started with silent false; the typed key is what turns the controller silent.
    EXPECT_TRUE(m_Controller->Silent());
    EXPECT_FALSE(m_Window->isVisible());
    CRemoteDeploymentWindow* remote = m_Window->remoteDeployment();
    EXPECT_TRUE(remote->isVisible());
    EXPECT_EQ(remote->currentAction()->text(), "Waiting for adminstrator's approval");
    EXPECT_TRUE(remote->retryTimer()->text().contains("minute")) << remote->retryTimer()->text().toStdString();
    EXPECT_TRUE(remote->manualSetupButton()->isHidden());
    remote->exitButton()->click();
    EXPECT_EQ(m_Quit, 0);
}

// An account that must set up two-factor authentication first: a sheet with the link; Cancel
// leaves the user on page 0, Proceed asks again (and the sheet comes back).
TEST_F(SetupWindowEmulator, TwoFactorSetUpRequiredShowsItsLinkSheet) {
    Make(false, "");
    m_Window->userNameField()->setText("bo");
    Continue();
    m_Window->passwordField()->setText("pw 2");
    Continue();
    // The sheet may open later than the moment the controller stops being busy, so it gets its own
    // wait.
    ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return m_Window->openSheet() != nullptr; }, 30));
    QDialog* sheet = m_Window->openSheet();
    EXPECT_EQ(sheet->objectName(), "sheet_2fa_required");
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    QLabel* link = sheet->findChild<QLabel*>("setup_2fa_required_link");
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->text().contains("https://example.invalid/setup-2fa"));
    sheet->findChild<QPushButton*>("sheet_2fa_required_proceed")->click();
    // Proceed closes the first sheet at once. Checking this before the next wait makes sure that
    // the wait is met by a new sheet and not by the old one.
    EXPECT_EQ(m_Window->openSheet(), nullptr);
    ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return !m_Controller->Busy() && m_Window->openSheet(); }, 30));
    // The sheet is fetched again because the earlier pointer belongs to the one that Proceed
    // closed.
    m_Window->openSheet()->findChild<QPushButton*>("sheet_2fa_required_cancel")->click();
    EXPECT_EQ(m_Window->openSheet(), nullptr);
    EXPECT_FALSE(m_Controller->Busy()) << "Cancel asks nothing";
    EXPECT_EQ(Page(), kPageCredentials);
}

// A call in flight: Continue and Go Back are disabled, and a click sends nothing more.
TEST_F(SetupWindowEmulator, ButtonsAreOffWhileACallRuns) {
    Make(false, "");
    m_Window->userNameField()->setText("ada");
    // Continue() would run the loop until the answer came. A bare click leaves the call pending,
    // which is the state under test.
    m_Window->continueButton()->click();
    ASSERT_TRUE(m_Controller->Busy());
    EXPECT_FALSE(m_Window->continueButton()->isEnabled());
    EXPECT_FALSE(m_Window->goBackButton()->isEnabled());
    // This second click lands on a disabled button, so after one answer the wizard must stand at
    // the password with no alert shown.
    m_Window->continueButton()->click();
    ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return !m_Controller->Busy(); }, 30));
    EXPECT_TRUE(m_Window->continueButton()->isEnabled());
    EXPECT_TRUE(m_Window->alertsShown().empty());
    EXPECT_FALSE(m_Window->passwordField()->isHidden());
}

}  // namespace
}  // namespace velko::setup
