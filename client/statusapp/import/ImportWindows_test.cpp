// The Qt window and dialog over their models, offscreen: what the window draws of a display,
// its close box, the dialog's controls while it waits. The window's picture after a summary is
// saved in the build folder (import_window.png) for a look.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QToolButton>
#include <QTimer>

#include "client/common/projects/testing/RecordingPort.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/import/PopulateProjectsDialog.h"
#include "client/statusapp/import/ProjectLoaderWindow.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

// Answers for the projects model: one fixed name for any id, and a single accepted root that must
// match exactly, with no trimming of slashes.
class CNoProjects : public IImportProjects {
public:
    std::string ProjectName(const std::string&) const override { return "Alpha"; }
    bool IsProjectRoot(const std::string& path) const override { return path == Root; }
    void RequestProjects() override {}
    std::string Root;
};

TEST(ImportWindows, TheWindowDrawsTheSummaryAndItsCloseBoxCancelsACopy) {
    ui::testing::UiTestApp();
    velko::testing::CTempFolder root, source;
    source.Write("Docs/a.txt", "a");
    // Time stands still unless a test moves this clock, so timers set for later do not fire while
    // the loop turns.
    platform::CVirtualClock clock;
    platform::CEventLoop loop(&clock);
    projects::testing::CRecordingPort port;
    CNoProjects projects;
    projects.Root = root.Path();
    CProjectLoaderController controller(port, loop, projects);
    {
        // The window lives in this inner block so that it is destroyed before the controller,
        // which the event after the block relies on.
        CProjectLoaderWindow window(controller);
        port.Deliver(kProjectImportStart, {{"project-ids", "p1"}, {"subscribe-xmls", "0"},
                                           {"path", source.File("Docs")}, {"project-root", root.Path()}});
        EXPECT_TRUE(window.isVisible());
        EXPECT_TRUE(window.StopButton()->isVisible());
        // The close box while copying stops the copy; nothing is handed to the agent.
        window.close();
        // Waits for the loader first, then turns the loop a few times without blocking, so that
        // what the loader left for the loop thread is handled before the checks.
        controller.WaitForLoader();
        for (int i = 0; i < 3; ++i) loop.RunInMode(0, false);
        EXPECT_FALSE(velko::testing::Exists(root.File(".Import")));
        EXPECT_FALSE(controller.IsExecuting());

        // The same start event again: a cancelled import must not block the next one.
        port.Deliver(kProjectImportStart, {{"project-ids", "p1"}, {"subscribe-xmls", "0"},
                                           {"path", source.File("Docs")}, {"project-root", root.Path()}});
        controller.WaitForLoader();
        for (int i = 0; i < 3; ++i) loop.RunInMode(0, false);
        EXPECT_FALSE(window.StopButton()->isVisible());
        port.Deliver(kProjectImportEventName, {{"event", "0"}, {"params", "project_id=p1\x18"}});
        // Each key=value pair ends with \x18. The escape takes in any hex digits that follow it,
        // so a key starting with a to f would need the string literal split before it.
        port.Deliver(kProjectImportEventName,
                     {{"event", "8"},
                      {"params", "project_id=p1\x18match_files=100\x18processed_files=0\x18total_files=200\x18"
                                 "match_size=2048\x18processed_size=0\x18total_size=8192\x18"}});
        port.Deliver(kProjectImportEventName, {{"event", "14"}, {"params", "project_id=p1\x18"}});
        EXPECT_EQ(window.StepLabel()->text(), "Import Finished");
        EXPECT_EQ(window.ValueLabel("project")->text(), "Alpha");
        // Sizes are shown in units of 1024: 2048 bytes appear as 2.0 KB and 8192 as 8.0 KB.
        EXPECT_EQ(window.ValueLabel("matched")->text(), "100 of 200 files (2.0 KB of 8.0 KB)");
        EXPECT_TRUE(window.ValueLabel("tobesynced")->isVisible());
        EXPECT_FALSE(window.ValueLabel("file")->isVisible());
        // The share goes by bytes, not files: 2048 of 8192 is 25%, while 100 of 200 files would be
        // 50%.
        EXPECT_EQ(window.findChild<QLabel*>("tobesynced2")->text(),
                  "25% of content from locally matched files. Rest 75% will be synced from service");
        EXPECT_EQ(window.HideButton()->text(), "Close");
        EXPECT_FALSE(window.ValueLabel("matched")->accessibleName().isEmpty());
        window.grab().save(QDir::currentPath() + "/import_window.png");
        // Close hides without cancelling anything.
        window.HideButton()->click();
        EXPECT_FALSE(window.isVisible());
    }
    // The window went first: the controller draws nowhere and does not crash.
    port.Deliver(kProjectImportEventName, {{"event", "2"}, {"params", "project_id=p1\x18"}});
}

TEST(ImportWindows, TheDialogEnablesStartByItsFieldAndLocksItsControlsWhileWaiting) {
    ui::testing::UiTestApp();
    velko::testing::CTempFolder source;
    platform::CVirtualClock clock;
    platform::CEventLoop loop(&clock);
    projects::testing::CRecordingPort port;
    std::vector<std::string> started;
    // Made with new and never deleted here, because the dialog deletes itself after closing; the
    // QPointer below turns null when that happens.
    auto* dialog = new CPopulateProjectsDialog(port, loop, [&](const std::vector<projects::CProject>&,
                                                               const std::string& path) { started.push_back(path); });
    QPointer<CPopulateProjectsDialog> alive(dialog);
    projects::CProject p;
    p.setId("p1");
    p.setName("Alpha");
    dialog->Model().SetProjectsList({p});
    dialog->ShowAsSheet();
    EXPECT_EQ(dialog->ProjectName()->text(), "Alpha");
    EXPECT_FALSE(dialog->StartButton()->isEnabled());
    // A real folder is needed, since Start checks that the path exists before it calls the
    // starter.
    dialog->Location()->setText(QString::fromStdString(source.Path()));
    EXPECT_TRUE(dialog->StartButton()->isEnabled());
    // No delegate was given, so the click goes through the starter and leaves the dialog waiting
    // for a response, with its three buttons off.
    dialog->StartButton()->click();
    ASSERT_EQ(started, std::vector<std::string>{source.Path()});
    EXPECT_FALSE(dialog->StartButton()->isEnabled());
    EXPECT_FALSE(dialog->BrowseButton()->isEnabled());
    EXPECT_FALSE(dialog->CancelButton()->isEnabled());
    EXPECT_FALSE(dialog->HelpShown());
    dialog->findChild<QToolButton*>("helpButton")->click();
    EXPECT_TRUE(dialog->HelpShown());
    // A second click takes it away: the keyboard alone can show and hide the help.
    dialog->findChild<QToolButton*>("helpButton")->click();
    EXPECT_FALSE(dialog->HelpShown());
    // The dialog acts on this only because it is waiting; result "0" closes it.
    port.Deliver(kProjectImportResponse, {{"result", "0"}});
    EXPECT_FALSE(dialog->isVisible());
    // The delete is deferred, and processEvents alone does not carry out deferred deletes outside
    // a running event loop, so they are sent by hand.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    EXPECT_TRUE(alive.isNull());  // closed and gone
}

}  // namespace
}  // namespace velko::statusapp
