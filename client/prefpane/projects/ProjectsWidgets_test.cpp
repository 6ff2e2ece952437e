/*
 * Runs the real projects pages and the folder project dialog in a Qt test application, with the
 * agent replaced by the recording port. One list answer travels from the port through the pages'
 * own list and model into both tables, and a dropped folder then leads to the dialog, a refusal
 * box and the closing of the dialog. Widgets are found by object name, so renaming one in the
 * pages breaks the lookup here.
 */
#include "client/prefpane/projects/ProjectsTabWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>

#include <filesystem>

#include "client/common/AgentSettings.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/prefpane/projects/ProjectFolderDialogWidget.h"
#include "client/prefpane/projects/testing/ProjectsFixture.h"

namespace velko::prefpane {
namespace {

// Adds the Qt application and stored settings to the shared fixture; both must exist before a test
// creates a widget or a page.
class ProjectsWidgets : public testing::CProjectsFixture {
protected:
    void SetUp() override {
        ui::testing::UiTestApp();
        settings = std::make_unique<client::zmrAgentSettings>(home.Config());
        settings->setSyncEnabled(true);
        settings->setExternalSyncEnabled(true);
        settings->setPolicyControlsProjects(0);
        settings->setRcid("ME");
        ASSERT_TRUE(settings->store());
    }
    // Qt and the program's loop have separate queues, and work in one can queue work in the other.
    // Five alternating rounds let such chains settle before a test looks at the widgets.
    void Spin() {
        for (int i = 0; i < 5; ++i) {
            QApplication::processEvents();
            Pump();
        }
    }
    std::unique_ptr<client::zmrAgentSettings> settings;
};

TEST_F(ProjectsWidgets, PagesShowTheListsAndOpenTheDialogWindowModal) {
    QWidget window;
    SProjectsPagesOptions options;
    options.settings = [this] { return settings.get(); };
    // The pages build their own projects list beside the fixture's, so they get their own cache
    // file.
    options.cachePath = home.Config() + "/pages_cache.plist";
    auto* pages = new CProjectsPages(port, loop, options, &window);
    int pageChanges = 0;
    // Connected before start so that the first change of the shown pages is counted too.
    QObject::connect(pages, &CProjectsPages::pagesChanged, [&] { ++pageChanges; });
    pages->start();
    port.DeliverStatus(4);
    const std::string folder = home.Home() + "/Elsewhere";
    std::filesystem::create_directories(folder);
    port.Deliver("sync_response",
                 {{"command", "subscribed-projects"},
                  {"project-list", testing::ProjectListXml({{"a1", "Alpha", home.Home() + "/P/Alpha"},
                                                            {"e1", "Folder One", folder, true}})}});
    Spin();
    EXPECT_TRUE(pages->projectsShown());
    EXPECT_TRUE(pages->folderShown());
    EXPECT_GE(pageChanges, 1);
    ASSERT_EQ(pages->projectsTable()->rowCount(), 1);
    EXPECT_EQ(pages->projectsTable()->item(0, 0)->text(), "Alpha");
    ASSERT_EQ(pages->folderTable()->rowCount(), 1);
    // Column 3 of the folder table holds the local path.
    EXPECT_EQ(pages->folderTable()->item(0, 3)->text(), QString::fromStdString(folder));
    auto* unsync = pages->projectsPage()->findChild<QPushButton*>("Unsync project");
    ASSERT_NE(unsync, nullptr);
    // The button needs a selected row as well as a connection, so it turns on only after
    // selectRow.
    EXPECT_FALSE(unsync->isEnabled());
    pages->projectsTable()->selectRow(0);
    EXPECT_TRUE(unsync->isEnabled());

    // A folder dropped on the folder table opens the create window for it, window-modal.
    window.show();
    // The drop goes straight to the model, which skips building a drag event; the rest of the path
    // to the dialog is the real one.
    EXPECT_TRUE(pages->model().Drop({folder}));
    Advance(0.2);
    Spin();
    auto* dialog = window.findChild<CProjectFolderDialogWidget*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->model().Window(), CProjectFolderDialog::EWindow::kCreate);
    auto* path = dialog->findChild<QLineEdit*>("Folder to create from");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->text(), QString::fromStdString(folder));
    // That folder is a subscribed project already: refused with a message box, nothing sent.
    auto* ok = dialog->findChild<QPushButton*>("Folder project OK");
    ASSERT_NE(ok, nullptr);
    ok->click();
    Spin();
    // The box is looked up as a child of the dialog, so it must be parented there and still be
    // open while the test reads it.
    auto* box = dialog->findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Not valid path for project. Path contains another subscribed project/s");
    EXPECT_TRUE(Requests("create-external").empty());
    // Cancel closes the dialog.
    dialog->findChild<QPushButton*>("Folder project cancel")->click();
    Spin();
    // Outside a running exec, processEvents leaves deferred deletions in the queue, so they are
    // sent explicitly before the dialog is expected to be gone.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window.findChild<CProjectFolderDialogWidget*>(), nullptr);
}

}  // namespace
}  // namespace velko::prefpane
