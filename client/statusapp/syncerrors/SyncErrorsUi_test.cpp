// The three windows offscreen: they show what their controllers hold and forward what the user
// does. Each test saves a picture of its window beside the test binary for a person to look at.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

#include <sstream>

#include "client/common/ui/SupportInfoSheet.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/syncerrors/ConflictDialog.h"
#include "client/statusapp/syncerrors/FixPermissionsWindow.h"
#include "client/statusapp/syncerrors/SyncErrorsFeature.h"
#include "client/statusapp/syncerrors/SyncErrorsWindow.h"
#include "client/statusapp/syncerrors/testing/SyncErrorsFakes.h"
#include "common/contract/AgentEvents.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using namespace statusapp::testing;

// The result of saving is not checked, so a folder that can't be written does not fail the test.
void Save(QWidget* w, const char* name) {
    w->grab().save(QCoreApplication::applicationDirPath() + "/" + name);
}

// Holds a real controller on fake ports. The controller is declared last because it takes the
// dispatcher, sender, host and repair by reference, and so it is also destroyed before them.
struct SWindowFixture : ::testing::Test {
    // Runs before a test body creates its first window, since Qt needs an application object
    // before any widget exists.
    SWindowFixture() { ui::testing::UiTestApp(); }
    SJournal journal;
    CFakeSender sender{journal};
    CFakeSyncErrorsHost host{journal};
    CFakeRepair repair{journal};
    client::CAgentEventDispatcher dispatcher;
    CProjectSyncErrorsController controller{dispatcher, sender, host, repair};

    void Error(int code, const std::string& path, bool mpf, const std::string& id = "", const std::string& low = "0") {
        NotificationDictionary d;
        d.SetString("error", std::to_string(code));
        d.SetString("path", path);
        d.SetString("mpf", mpf ? "1" : "0");
        d.SetString("id", id);
        d.SetString("low", low);
        dispatcher.NotifyAgentEvent(contract::events::kSyncError, d, std::string("1"));
    }
};

// Follows one window through selection, resuming, a cancelled choice, a refused choice and
// closing. Row 0 is the missing project folder and row 1 the full volume, because the list sorts
// by path.
TEST_F(SWindowFixture, SyncErrorsWindowShowsRowsAndButtonsByCode) {
    host.projects["/home/u/Projects/Alpha"] = {"p1", "Alpha"};
    Error(5, "/home/u/Projects/Alpha", false, "p1");
    Error(12, "/media/u/Backup", false, "p2", "1");
    // Built after the reports arrived, so the rows have to come from the controller's list and not
    // from events seen by the window.
    CSyncErrorsWindow window(controller);
    controller.Show();
    ASSERT_EQ(window.Table()->rowCount(), 2);
    EXPECT_EQ(window.Table()->item(0, 1)->text(), "Project folder missing.");
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.PickButton()->isEnabled());
    // isVisibleTo asks whether the button would show if the window did, so it tests the button's
    // own state apart from the window's.
    EXPECT_FALSE(window.ResumeButton()->isVisibleTo(&window));
    // Selecting in the table goes through the window's selection handler to the controller, which
    // answers with a new set of buttons. Code 12 swaps the folder choice for Resume.
    window.Table()->selectRow(1);
    EXPECT_EQ(controller.SelectedRow(), std::optional<size_t>(1));
    EXPECT_TRUE(window.ResumeButton()->isVisibleTo(&window));
    EXPECT_FALSE(window.PickButton()->isVisibleTo(&window));
    Save(&window, "syncerrors-window.png");
    journal.lines.clear();
    window.ResumeButton()->click();
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"post 1 sync_request command=check-out-of-disk path=/media/u/Backup"}));

    // The chooser opens window-modal and without a nested loop; cancelling it changes nothing.
    window.Table()->selectRow(0);
    window.PickButton()->click();
    ASSERT_NE(window.OpenChooser(), nullptr);
    // Read-only means no new folder can be made, which is what a project's error gets; the window
    // turns it off when creating is allowed.
    EXPECT_TRUE(window.OpenChooser()->testOption(QFileDialog::ReadOnly));
    // A rejection passes its empty answer on during this call, so no events need processing before
    // the check.
    window.OpenChooser()->reject();
    EXPECT_EQ(controller.NumberOfSyncErrors(), 2u);

    // A chosen folder that is refused: its message over the window, then the chooser again.
    controller.SetFactsReader([](const std::string&) {
        SDestinationFacts f;
        f.localVolume = true;
        f.insideHome = false;
        return f;
    });
    // A folder that exists on disk, because QFileDialog does not accept a directory it can't find.
    velko::testing::CTempFolder chosen;
    window.PickButton()->click();
    ASSERT_NE(window.OpenChooser(), nullptr);
    window.OpenChooser()->setDirectory(QString::fromStdString(chosen.Path()));
    window.OpenChooser()->selectFile(QString::fromStdString(chosen.Path()));
    // accept is protected in QFileDialog but public in QDialog. The call is virtual, so the cast
    // still runs the file dialog's own version, which emits fileSelected.
    static_cast<QDialog*>(window.OpenChooser())->accept();
    // The window hands over a chosen path from a zero-length timer, so the answer, and with it the
    // refusal message, needs a pass of the event loop.
    QCoreApplication::processEvents();
    QMessageBox* refusal = window.findChild<QMessageBox*>();
    ASSERT_NE(refusal, nullptr);
    EXPECT_TRUE(refusal->text().startsWith("Not valid path for project."));
    // The message has a single button; its answer makes the controller ask for a folder again.
    refusal->buttons().first()->click();
    QCoreApplication::processEvents();
    EXPECT_NE(window.OpenChooser(), nullptr);
    // A refused folder must leave both errors listed.
    EXPECT_EQ(controller.NumberOfSyncErrors(), 2u);
    window.OpenChooser()->reject();

    window.close();
    // Closing tells the controller through WindowClosed, and the list's popups must be on
    // afterwards.
    EXPECT_TRUE(controller.Errors().NotificationsShown());
}

// Sends three violations as the agent's answer, then checks that ticks travel both ways between
// the table and the controller's list, and that saving sends the chosen folder.
TEST_F(SWindowFixture, FixPermissionsWindowForwardsTicksAndSelectAll) {
    // Time comes from this clock instead of the system's, so the test does not depend on real
    // waiting.
    platform::CVirtualClock clock{1000.0, 800000000.0};
    platform::CEventLoop loop{&clock};
    class CHost : public IFixPermissionsHost {
    public:
        bool SyncEnabled() const override { return true; }
        std::optional<std::string> MasterProjectFolder() const override { return std::nullopt; }
        bool FolderExists(const std::string&) const override { return false; }
        std::string DesktopFolder() const override { return "/home/u/Desktop"; }
        void SetPermissionsViolation(bool) override {}
        // Gives the part after the last slash as the relative path: "/home/u/P/file1.docx" becomes
        // "file1.docx". Without a slash, rfind returns npos, adding 1 wraps to 0 and the whole
        // path is used.
        bool SplitPath(const std::string& path, std::optional<std::string>& project, std::string& rel) const override {
            project = "Alpha";
            rel = path.substr(path.rfind('/') + 1);
            return true;
        }
        void RevealPath(const std::string&) override {}
    } fixHost;
    CFixPermissionsController fix(loop, dispatcher, sender, fixHost);
    sync::perms::CViolationList list;
    for (int i = 1; i <= 3; ++i) {
        sync::perms::CViolationPtr v(new sync::perms::CViolation(i, "/home/u/P/file" + std::to_string(i) + ".docx", "",
                                                                 sync::PERM_VIEW, sync::UPDATE_PERMISSIONS_DENIED));
        v->AddAction(sync::perms::ACTION_MOVE_DOWNLOAD);
        v->AddAction(sync::perms::ACTION_DELETE_DOWNLOAD);
        list.Add(v);
    }
    // The list is sent as serialized text, as the event carries it, so the controller's parsing is
    // tested too and it shares no objects with this list.
    std::ostringstream text;
    list.Serialize(text);
    NotificationDictionary d;
    d.SetString("command", "permissions-violations-list");
    d.SetString("permissions-violation", text.str());
    dispatcher.NotifyAgentEvent(contract::events::kSyncResponse, d, std::string("1"));

    CFixPermissionsWindow window(fix);
    fix.Show();
    ASSERT_EQ(window.Table()->rowCount(), 3);
    EXPECT_EQ(window.Table()->item(0, 3)->text(), "Update not allowed");
    EXPECT_TRUE(window.SelectAllBox()->isChecked());
    // Unticking one row must clear that violation's chosen action and also untick the select-all
    // box, which stands for a full selection.
    window.Table()->item(1, 0)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(fix.List().Violations()[1]->m_Selected, sync::perms::ACTION_NONE);
    EXPECT_FALSE(window.SelectAllBox()->isChecked());
    // The box is unticked at this point, so the click ticks it and has to bring row 1 back.
    window.SelectAllBox()->click();
    EXPECT_EQ(window.Table()->item(1, 0)->checkState(), Qt::Checked);
    Save(&window, "fixpermissions-window.png");
    window.FixButton()->click();
    ASSERT_NE(window.ActionSheet(), nullptr);
    EXPECT_TRUE(window.ActionSheet()->text().contains("\"Desktop\""));
    // Cleared after the sheet has opened, so the single line expected below is the one sent by its
    // first button.
    journal.lines.clear();
    window.ActionSheet()->buttons().first()->click();  // Save
    ASSERT_EQ(journal.lines.size(), 1u);
    // The folder comes from the host's DesktopFolder, which shows that the default reaches the
    // request unchanged.
    EXPECT_NE(journal.lines[0].find("default-folder=/home/u/Desktop"), std::string::npos);
    window.close();
}

TEST(ConflictDialog, DontShowAgainIsKeptInTheTraysPreferences) {
    ui::testing::UiTestApp();
    velko::testing::CTempFolder root;
    // A preferences file in a fresh folder, so no earlier choice is found and the user's own
    // settings stay untouched.
    const QString prefs = QString::fromStdString(root / "preferences.conf");
    EXPECT_TRUE(ShouldShowConflictDialog(prefs));
    // QPointer becomes null when the dialog is deleted, so the variable can't dangle after a
    // dialog has closed.
    QPointer<CConflictDialog> dialog = CConflictDialog::ShowIfWanted("report.docx", "report (conflict).docx", prefs);
    ASSERT_NE(dialog, nullptr);
    Save(dialog, "conflict-dialog.png");
    dialog->accept();  // not ticked: nothing stored
    EXPECT_TRUE(ShouldShowConflictDialog(prefs));
    dialog = CConflictDialog::ShowIfWanted("a", "b", prefs);
    ASSERT_NE(dialog, nullptr);
    // The choice is stored on accepting with the box ticked; the first dialog was accepted without
    // the tick and the question stayed on.
    dialog->DontShowAgainBox()->setChecked(true);
    dialog->accept();
    EXPECT_FALSE(ShouldShowConflictDialog(prefs));
    EXPECT_EQ(CConflictDialog::ShowIfWanted("a", "b", prefs), nullptr);
    // Carries out pending deleteLater requests now. No event loop runs here, and deferred
    // deletions are not handled by an ordinary processEvents call.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace velko::statusapp

namespace velko::statusapp {
namespace {

// The feature as the tray holds it: reports reach the list from the start, the flags reach the
// icon, the window comes on first show, and a violation outside the synced folders is never
// revealed.
TEST(SyncErrorsFeature, WiredToFakesEndToEnd) {
    ui::testing::UiTestApp();
    platform::CVirtualClock clock{1000.0, 800000000.0};
    platform::CEventLoop loop{&clock};
    client::CAgentEventDispatcher dispatcher;
    SJournal journal;
    CFakeSender sender{journal};
    // Records the two calls the test looks at, revealing a path and opening a web page; the others
    // do nothing.
    class CDesktop : public IDesktop {
    public:
        explicit CDesktop(SJournal& j) : j(j) {}
        void OpenPath(const std::string&) override {}
        void RevealPath(const std::string& p) override { j.Add("reveal " + p); }
        void OpenWebPage(const std::string& u) override { j.Add("web " + u); }
        void OpenPreferences(const std::string&) override {}
        void RunSetup(const std::string&) override {}
        void ScheduleRestart() override {}
        void Terminate() override {}
        SJournal& j;
    } desktop(journal);
    bool syncError = false;
    SSyncErrorsWiring wiring;
    wiring.loop = &loop;
    wiring.dispatcher = &dispatcher;
    wiring.sender = &sender;
    wiring.desktop = &desktop;
    wiring.firstAccountSettings = [] { return nullptr; };
    // A root that holds none of the paths used here, so the violation reported at the end lies
    // outside the folders that may be opened.
    wiring.openableRoots = [] { return std::vector<std::string>{"/nonexistent-root"}; };
    wiring.setSyncError = [&syncError](bool on) { syncError = on; };
    bool partner = false;
    // Captures the flag by reference and builds the information on each call, so setting partner
    // later changes the next answer without rebuilding the feature.
    wiring.supportInfo = [&partner] {
        reports::SSupportInfo s;
        s.velkoWebsite = "https://support.example/";
        if (partner) {
            s.partnerManaged = "Y";
            s.partnerName = "Acme IT";
        }
        return s;
    };
    CSyncErrorsFeature feature(wiring);
    EXPECT_TRUE(journal.lines.empty());  // no two-way sync: no list request
    NotificationDictionary d;
    d.SetString("error", "10");
    d.SetString("path", "/home/u/Projects");
    d.SetString("mpf", "1");
    dispatcher.NotifyAgentEvent(contract::events::kSyncError, d, std::string("1"));
    EXPECT_TRUE(syncError);
    feature.ShowSyncErrors();
    feature.SyncErrors().ContactSupport();
    // Without a partner the website from the support information is opened directly.
    EXPECT_EQ(journal.lines.back(), "web https://support.example/");
    // A partner's account: the partner's sheet over the window, with the contacts as stored now.
    partner = true;
    // Remembered to show that the partner's case opens a sheet and adds no web line.
    const size_t opened = journal.lines.size();
    feature.SyncErrors().ContactSupport();
    ui::CSupportInfoSheet* sheet = ui::CSupportInfoSheet::Shown();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->Partner()->text().toStdString(), "Contact Acme IT:");
    EXPECT_EQ(journal.lines.size(), opened);
    delete sheet;

    sync::perms::CViolationList list;
    list.Add(sync::perms::CViolationPtr(new sync::perms::CViolation(1, "/etc/passwd", "", sync::PERM_VIEW,
                                                                    sync::UPDATE_PERMISSIONS_DENIED)));
    std::ostringstream text;
    list.Serialize(text);
    NotificationDictionary r;
    r.SetString("command", "permissions-violations-list");
    r.SetString("permissions-violation", text.str());
    dispatcher.NotifyAgentEvent(contract::events::kSyncResponse, r, std::string("1"));
    // Goes to the controller directly; the permissions window need not have been shown.
    feature.FixPermissions().DoubleClickRow(0);
    // Searching backwards from position 0 can match only at the start of the line, so npos means
    // the last line is not a reveal. The web line added earlier guarantees that back() has
    // something to read.
    EXPECT_EQ(journal.lines.back().rfind("reveal", 0), std::string::npos);
    feature.CloseWindows();
}

}  // namespace
}  // namespace velko::statusapp
