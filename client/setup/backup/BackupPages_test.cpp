/*
 * Tests the backup pages at two levels. The BackupPagesModel tests run the model against a host
 * that records calls, and play the scanner and the window themselves by calling the model's
 * callbacks. The BackupPagesWidgets tests build the real pages on a fake wizard, put sparse files
 * into a temporary Documents folder and run the event loop until the scan has led somewhere. Both
 * fixtures share Account(), which keeps storage in the test home and catches the notifications.
 */
#include "client/setup/backup/BackupPages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

#include "client/common/StorageSettings.h"
#include "client/common/backup/BackupSelectionWindow.h"
#include "client/common/backup/FileSystemItem.h"
#include "client/common/testing/ClientTestHome.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/ui/Controls.h"
#include "common/config/ConfigStore.h"
#include "tests/support/TempFolder.h"

// LeakSanitizer looks this function up by its C name and ignores leaks whose stack passes through
// the named library, so allocations kept by fontconfig do not fail the run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace velko::setup {
namespace {

constexpr int64_t GiB = 1073741824;
constexpr int64_t MiB = 1048576;

// Keeps the last value of each switch and counts the events. It does not call back into the model,
// so a test decides when sizes arrive and when a window ends. goBackEnabled starts as true so that
// a test can see the model turn it off.
class CRecordingHost : public IBackupPagesHost {
public:
    void SetContinueEnabled(bool e) override { continueEnabled = e; }
    void SetGoBackEnabled(bool e) override { goBackEnabled = e; }
    void GoToNextPage() override { ++nextPages; }
    void SetFolderButtonEnabled(bool e) override { folderButton = e; }
    void ShowSharePath(const std::string& p) override { shownPath = p; }
    void ShowPathNotAllowed() override { ++notAllowed; }
    void StartScan(const std::vector<std::string>& paths) override { scanned = paths; }
    void CancelScan() override { ++cancels; }
    void SetProgressRunning(bool r) override { progress = r; }
    void ShowQuota(const SQuotaDisplay& d) override {
        display = d;
        ++quotaShown;
    }
    void SetFixItVisible(bool v) override { fixIt = v; }
    void OpenSharingWindow(int64_t q) override {
        ++windows;
        windowQuota = q;
    }
    void ReleaseSharingWindow() override {}

    bool continueEnabled = false, goBackEnabled = true, folderButton = false, progress = false, fixIt = false;
    int nextPages = 0, notAllowed = 0, cancels = 0, quotaShown = 0, windows = 0;
    int64_t windowQuota = 0;
    std::string shownPath;
    std::vector<std::string> scanned;
    SQuotaDisplay display;
};

class BackupPagesModel : public ::testing::Test {
protected:
    // A finite quota and a Documents path under the test home. The path need not exist for the
    // model tests, because the recording host measures nothing.
    SBackupPagesAccount Account(int64_t quota) {
        SBackupPagesAccount a;
        a.accountFolder = m_Home.Config();
        a.quota = quota;
        a.documentsFolder = m_Home.Home() + "/Documents";
        // rfind with position 0 can match at the start only, so this is a prefix test.
        a.isVolumeExcluded = [](const std::string& p) { return p.rfind("/media/forbidden", 0) == 0; };
        // Replaces the default notification, so a test run posts nothing outside and m_Posted
        // shows what would have been sent. The lambda holds the fixture, which outlives the models
        // local to each test body.
        a.notify = [this](const std::string& id, int hint) { m_Posted.push_back({id, hint}); };
        return a;
    }
    client::testing::CClientTestHome m_Home;
    std::vector<std::pair<std::string, int>> m_Posted;
};

TEST_F(BackupPagesModel, NoFolderGoesOnAtOnce) {
    CRecordingHost host;
    CBackupPagesModel m(host, Account(5 * GiB));
    m.setupPreferences();
    EXPECT_FALSE(host.goBackEnabled);
    m.mySharedFoldersChanged(CBackupPagesModel::kNoFolder);
    EXPECT_TRUE(host.continueEnabled);
    ASSERT_TRUE(m.actionPreferences());
    // actionPreferences turns the first page; scanSharedFolders then finds no included path and
    // actionQuotaCheck turns the second.
    EXPECT_EQ(host.nextPages, 2);  // to page 6, and on to page 7 at once
    EXPECT_TRUE(host.scanned.empty());
    // Exactly one post, with the default agent id and kSelectionHint.
    EXPECT_EQ(m_Posted, (std::vector<std::pair<std::string, int>>{{"1", 0xFE87}}));
    // Reads the stored file directly instead of through the storage class, so the test pins what
    // is on disk.
    plist_t stored = LoadArrayFromFile(m_Home.Config() + "/storage_info.plist");
    ASSERT_NE(stored, nullptr);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(stored, &xml, &length);
    const std::string text(xml, length);
    plist_to_xml_free(xml);
    plist_free(stored);
    for (const char* root : {"/media", "/run/media", "/mnt"}) {
        // The path must be followed directly by its false flag, which checks the order inside each
        // pair as well as the exclusion.
        EXPECT_NE(text.find(std::string("<string>") + root + "</string>\n\t\t<false/>"), std::string::npos) << text;
    }
    // No true flag at all means that no folder was included.
    EXPECT_EQ(text.find("<true/>"), std::string::npos) << text;
}

TEST_F(BackupPagesModel, DocumentsWithinQuotaShowsThePercentageInGreen) {
    CRecordingHost host;
    CBackupPagesModel m(host, Account(5 * GiB));
    m.mySharedFoldersChanged(CBackupPagesModel::kDocuments);
    ASSERT_TRUE(m.actionPreferences());
    EXPECT_EQ(host.scanned, (std::vector<std::string>{m_Home.Home() + "/Documents"}));
    EXPECT_TRUE(host.progress);
    // The recording host displays no page, so the test makes this call itself.
    m.setupQuotaCheck();
    EXPECT_FALSE(host.continueEnabled);
    // The display follows every 10 MiB counted, not each folder.
    m.folderScanResult(5 * MiB);
    // 5 MiB is below the threshold; with 6 more the count is 11 MiB, which refreshes the display
    // and starts the count again at 0.
    EXPECT_EQ(host.quotaShown, 0);
    m.folderScanResult(6 * MiB);
    EXPECT_EQ(host.quotaShown, 1);
    // Brings the total to exactly 1 GiB: 5 + 6 + 1013 MiB. This step alone passes the threshold,
    // hence the second refresh.
    m.folderScanResult(GiB - 11 * MiB);
    EXPECT_EQ(host.quotaShown, 2);
    m.folderScanningFinished();
    EXPECT_EQ(host.display.percentage, "20.0 %");
    EXPECT_EQ(host.display.barColor, 0x70B645u);
    EXPECT_EQ(host.display.inSelection, " 1.0 GB");
    EXPECT_EQ(host.display.quotaText, "Your Storage: 5.0 GB");
    EXPECT_FLOAT_EQ(host.display.barFraction, 0.2f);
    EXPECT_EQ(host.nextPages, 2);
    EXPECT_EQ(host.windows, 0);
}

TEST_F(BackupPagesModel, OverQuotaOpensTheWindowOnceThenFixIt) {
    CRecordingHost host;
    CBackupPagesModel m(host, Account(5 * GiB));
    // No row was chosen, so the model's starting row, Documents, is used.
    ASSERT_TRUE(m.actionPreferences());
    m.folderScanResult(6 * GiB);
    m.folderScanningFinished();
    EXPECT_TRUE(host.display.overQuota);
    EXPECT_EQ(host.display.barColor, 0xC43232u);
    EXPECT_EQ(host.display.percentage, "Over Storage!");
    EXPECT_EQ(host.display.outSelection, "Over Storage: 6.0 GB");
    EXPECT_EQ(host.display.inSelection, "");
    EXPECT_EQ(host.windows, 1);
    EXPECT_EQ(host.windowQuota, 5 * GiB);
    EXPECT_FALSE(host.continueEnabled);
    // Only the turn from page 5 to page 6 has happened.
    EXPECT_EQ(host.nextPages, 1);
    // Still too much after the window: no second window, Fix It instead.
    m.sharingDialogDidFinishWithSize(5 * GiB + 1);
    EXPECT_EQ(host.windows, 1);
    EXPECT_TRUE(host.fixIt);
    m.sharingDialogCancelled();
    EXPECT_TRUE(host.fixIt);
    EXPECT_FALSE(host.continueEnabled);
    m.fixItButtonChanged();
    EXPECT_EQ(host.windows, 2);
    // 1 GiB fits, so the model hides Fix It and goes on to page 7 without another click.
    m.sharingDialogDidFinishWithSize(GiB);
    EXPECT_FALSE(host.fixIt);
    EXPECT_EQ(host.nextPages, 2);
}

TEST_F(BackupPagesModel, PercentagesAndUnlimitedQuota) {
    // 50 and -99 both lie in the range where a hundredth of the quota is 0 in integers; without
    // the guard these calls would divide by zero.
    EXPECT_EQ(CBackupPagesModel::computePercentage(40, 50), "0 %");
    EXPECT_EQ(CBackupPagesModel::computePercentage(1000, -99), "0 %");
    EXPECT_EQ(CBackupPagesModel::computePercentage(GiB, 5 * GiB), "20.0 %");
    CRecordingHost host;
    CBackupPagesModel m(host, Account(-1));
    ASSERT_TRUE(m.actionPreferences());
    // Far more than a usual quota, to show that -1 is not compared as a number.
    m.folderScanResult(500 * GiB);
    m.folderScanningFinished();
    // An unlimited quota holds any selection.
    EXPECT_FALSE(host.display.overQuota);
    EXPECT_EQ(host.windows, 0);
    EXPECT_EQ(host.nextPages, 2);
}

TEST_F(BackupPagesModel, AnotherFolderOnAnExcludedVolumeIsRefused) {
    CRecordingHost host;
    CBackupPagesModel m(host, Account(5 * GiB));
    m.mySharedFoldersChanged(CBackupPagesModel::kOtherFolder);
    EXPECT_TRUE(host.folderButton);
    EXPECT_FALSE(host.continueEnabled);
    m.sharePathChosen("/media/forbidden/x");
    EXPECT_EQ(host.notAllowed, 1);
    // The refused path was not kept, so Continue has nothing to go on and stays off.
    EXPECT_TRUE(m.isSharePathEmpty());
    EXPECT_FALSE(host.continueEnabled);
    m.sharePathChosen("/srv/data");
    EXPECT_EQ(host.shownPath, "/srv/data");
    EXPECT_TRUE(host.continueEnabled);
    ASSERT_TRUE(m.actionPreferences());
    EXPECT_EQ(host.scanned, (std::vector<std::string>{"/srv/data"}));
}

// The widgets with the real scanner and selection window.
class CFakeWizard : public IBackupPagesWizard {
public:
    // Stands in for the wizard around the real pages. It has a real window to serve as parent, but
    // nothing shows it.
    void SetContinueEnabled(bool e) override { continueEnabled = e; }
    void SetGoBackEnabled(bool e) override { goBackEnabled = e; }
    void GoToNextPage() override { ++page; }
    QWidget* WizardWindow() override { return &window; }
    QWidget window;
    bool continueEnabled = false, goBackEnabled = false;
    // Starts on the configuration page, so 6 means one page turn and 7 means two.
    int page = 5;
};

// Handles this thread's events until the condition holds, for at most 60 seconds. The condition is
// tested before the clock, so one that already holds returns true at once. Callers assert the
// result, which turns a hang into a failure.
bool RunEventsUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 60000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// ftruncate extends the file as a hole, so it reports its full size with hardly any disk space
// used and no data written. The ASSERT macros need a void function and leave only this helper:
// after a failure the calling test goes on.
void Sparse(const std::string& path, off_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

class BackupPagesWidgets : public BackupPagesModel {
protected:
    void SetUp() override {
        // The application object has to exist before the first widget is built.
        ui::testing::UiTestApp();
        m_Documents = m_Dir.MakeFolder("Documents");
        client::backup::SFolderTreeSources s;
        // The folder tree gets one volume and an empty home folder, so the selection window does
        // not depend on what is mounted on the machine.
        s.volumePaths = [] { return std::vector<std::string>{"/"}; };
        s.home = m_Dir.MakeFolder("home");
        zmr_FileSystemItemSources(s);
    }
    // The sources are set through a static function and would otherwise reach the tests that run
    // after this one.
    void TearDown() override { client::backup::zmr_FileSystemItem::setSources({}); }
    static void zmr_FileSystemItemSources(const client::backup::SFolderTreeSources& s) {
        client::backup::zmr_FileSystemItem::setSources(s);
    }
    SBackupPagesSettings Settings(int64_t quota) {
        SBackupPagesSettings s;
        s.account = Account(quota);
        // Points Documents at the temporary folder which the tests fill, in place of the path
        // under the test home.
        s.account.documentsFolder = m_Documents;
        return s;
    }
    velko::testing::CTempFolder m_Dir;
    std::string m_Documents;
};

TEST_F(BackupPagesWidgets, OneGigabyteOfFiveIsTwentyPercentInGreen) {
    Sparse(m_Documents + "/disk.img", GiB);
    CFakeWizard wizard;
    CBackupPages pages(wizard, Settings(5 * GiB));
    pages.pageShown(5);
    pages.continuePressed(5);
    // The scan reports while events run, so the test waits for the second page turn instead of
    // checking right after the click.
    ASSERT_TRUE(RunEventsUntil([&] { return wizard.page == 7; }));
    EXPECT_EQ(pages.percentageText()->text().toStdString(), "20.0 %");
    EXPECT_EQ(pages.percentageText()->palette().color(QPalette::WindowText), QColor(0x70, 0xB6, 0x45));
    EXPECT_EQ(pages.quotaIndicator()->FillColor(), QColor(0x70, 0xB6, 0x45));
    // isVisibleTo asks whether the label would show if its page did. isVisible would be false for
    // everything here, since the window itself is not shown.
    EXPECT_FALSE(pages.outSelectionText()->isVisibleTo(pages.calculationPage()));
    EXPECT_EQ(pages.sharingWindowsOpened(), 0);
}

TEST_F(BackupPagesWidgets, OverQuotaOpensTheWindowAndCancelShowsFixIt) {
    Sparse(m_Documents + "/disk.img", 6 * GiB);
    CFakeWizard wizard;
    CBackupPages pages(wizard, Settings(5 * GiB));
    pages.pageShown(5);
    pages.continuePressed(5);
    ASSERT_TRUE(RunEventsUntil([&] { return pages.sharingWindow() != nullptr; }));
    // The pages stopped at the calculation: the window opened in place of a second page turn.
    EXPECT_EQ(wizard.page, 6);
    EXPECT_EQ(pages.percentageText()->text().toStdString(), "Over Storage!");
    EXPECT_EQ(pages.outSelectionText()->text().toStdString(), "Over Storage: 6.0 GB");
    EXPECT_EQ(pages.sharingWindowsOpened(), 1);
    EXPECT_FALSE(pages.fixItButton()->isVisibleTo(pages.calculationPage()));
    auto* window = pages.sharingWindow();
    // The window does its own computation first; its OK button is judged after that has ended.
    ASSERT_TRUE(RunEventsUntil([window] { return !window->computationInProgress(); }));
    // The window was given the set-up quota: the selection does not fit.
    EXPECT_FALSE(window->okButton()->isEnabled());
    // A cancel keeps the measured total, so the selection is still too large and Fix It is the way
    // back into the window.
    window->cancelButton()->click();
    EXPECT_TRUE(pages.fixItButton()->isVisibleTo(pages.calculationPage()));
    EXPECT_FALSE(wizard.continueEnabled);
    EXPECT_EQ(pages.sharingWindowsOpened(), 1);
    // Carries out pending deleteLater calls, which otherwise wait for an event loop that this test
    // no longer runs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(BackupPagesWidgets, TheChosenPathIsShownAsText) {
    CFakeWizard wizard;
    CBackupPages pages(wizard, Settings(5 * GiB));
    pages.pageShown(5);
    pages.folderChoice(1)->click();
    pages.model().sharePathChosen("/srv/<b>bold</b>");
    // With the default automatic format the label would take the tags for markup and show a bold
    // word instead of the folder's real name.
    EXPECT_EQ(pages.sharePathLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(pages.sharePathLabel()->text().toStdString(), "/srv/<b>bold</b>");
    EXPECT_TRUE(wizard.continueEnabled);
}

}  // namespace
}  // namespace velko::setup
