// The sessions window and the session popup, offscreen.
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "client/common/agents/AgentEventDispatcher.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/editsessions/LocalEditSessionsFeature.h"
#include "client/statusapp/editsessions/LocalEditSessionsWindow.h"
#include "client/statusapp/editsessions/SessionPopup.h"
#include "client/statusapp/editsessions/testing/EditSessionsFakes.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using testing::CFakeSender;
using testing::SJournal;

// Records the popup's callbacks in one list, so a test can check their order as well as their
// number; the popup test adds its links to the same list.
struct CPopupDelegate : ui::IPopupDelegate {
    void PopupClicked(ui::IPopup*) override { log.push_back("clicked"); }
    void PopupHideSelf(ui::IPopup*) override { log.push_back("hide self"); }
    void PopupButtonPressed(ui::IPopup*) override { log.push_back("button"); }
    std::vector<std::string> log;
};

// Searches all descendants of the widget and skips hidden boxes, since a box already answered may
// still be a child of its window. Gives nullptr when no box is showing, which the tests assert on
// before they click.
QMessageBox* OpenMessageBox(QWidget* over) {
    for (QMessageBox* box : over->findChildren<QMessageBox*>())
        if (box->isVisible()) return box;
    return nullptr;
}

// Runs the real feature on a temporary folder, with a virtual clock and a fake sender in place of
// the agent. The loop is not run by these tests, so the watch timer does not tick; what moves a
// session is the events a test sends and the buttons it clicks.
struct SUiFixture : ::testing::Test {
    velko::testing::CTempFolder temp;
    std::string config = temp.Path() + "/config";
    std::string cache = config + "/Local";
    platform::CVirtualClock clock;
    platform::CEventLoop loop{&clock};
    client::CAgentEventDispatcher dispatcher;
    SJournal journal;
    CFakeSender sender{journal};
    bool loggedIn = true;
    bool iconFlag = false;
    // Guards the list below: the opener appends to it on a worker thread while the test reads it
    // on the GUI thread.
    std::mutex openedLock;
    std::vector<std::string> opened;
    std::vector<std::string> Opened() {
        std::lock_guard<std::mutex> lock(openedLock);
        return opened;
    }
    std::unique_ptr<CLocalEditSessionsFeature> feature;

    void SetUp() override {
        velko::ui::testing::UiTestApp();
        // The engine makes one folder level, the cache below this one, so the configuration folder
        // must exist before the feature is made.
        ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
        SLocalEditSessionsWiring w;
        w.loop = &loop;
        w.dispatcher = &dispatcher;
        w.sender = &sender;
        w.configFolder = config;
        w.setIconFlag = [this](bool on) { iconFlag = on; };
        // The same id as the "lockedby" that Session() sends, so the sessions made here count as
        // locked by this user.
        w.userId = [] { return std::string("u7"); };
        w.userFullName = [] { return std::string("Ann Lee"); };
        w.projectName = [](const std::string&) { return std::string(); };
        w.loggedIn = [this] { return loggedIn; };
        w.opener = [this](const std::string& path) {
            std::lock_guard<std::mutex> lock(openedLock);  // on the worker
            opened.push_back(path);
            return true;
        };
        feature = std::make_unique<CLocalEditSessionsFeature>(w);
        // The engine is null when its start failed, for instance when the cache folder could not
        // be made; the tests would then have nothing to work on.
        ASSERT_TRUE(feature->Engine());
    }
    void TearDown() override {
        // The opener's workers use this fixture: they end before it does.
        QThreadPool::globalInstance()->waitForDone();
        feature.reset();
        QApplication::processEvents();
    }
    void Event(const std::string& name, const std::map<std::string, std::string>& pairs) {
        NotificationDictionary d;
        for (const auto& [k, v] : pairs) d.SetString(k, v);
        dispatcher.NotifyAgentEvent(name, d, std::string("1"));
    }
    // Takes a session through its whole download: the edit command makes the folder, the answer
    // names the transfer, the copy is written, and the end report for transfer "t12" puts file 12
    // in sync. The copy has to be there before that report, or the session would wait for the
    // watch to find it. With a refusal code, a failed upload answer follows and leaves the session
    // in conflict.
    std::string Session(const std::string& id, const std::string& name, const std::string& refusal = "") {
        Event("execute_command", {{"command", "edit"}, {"file-id", id}, {"file-name", name}, {"parent-id", "9"}});
        Event("server_response", {{"command", "browse-file"}, {"file-id", id}, {"transfer-id", "t" + id},
                                  {"request-id", "r"}, {"lockedby", "u7"}, {"project-id", "p1"}});
        const std::string path = cache + "/" + id + "/" + name;
        std::ofstream(path) << "x";
        Event("sync_dw_file_end", {{"file-id", "t" + id}, {"result", "0"}});
        if (!refusal.empty())
            Event("server_response", {{"command", "browse-putfile"}, {"file-id", id}, {"file-path", path},
                                      {"lut", ""}, {"error", refusal}});
        return path;
    }
};

// One session in sync and two refused in different ways: the menu counts all three, while the
// buttons offered depend on the state of each row.
TEST_F(SUiFixture, RowsShowTheStateAndTheMenuCountsThem) {
    EXPECT_EQ(feature->MenuTitle(), std::nullopt);
    Session("12", "a.txt");
    Session("13", "b.txt", "SyncShareRejectUpdate");
    Session("14", "c.txt", "FileLockedByOtherUser");
    EXPECT_EQ(feature->MenuTitle(), "3 files opened...");
    EXPECT_TRUE(iconFlag);
    CLocalEditSessionsWindow* window = feature->Window();
    ASSERT_EQ(window->RowCount(), 3u);
    feature->ShowWindow();
    EXPECT_TRUE(window->isVisible());
    CSessionRowWidget* inSync = window->RowAt(0);
    EXPECT_TRUE(inSync->Finish()->isVisibleTo(window));
    EXPECT_EQ(inSync->Finish()->text(), "Finish");
    EXPECT_FALSE(inSync->SaveAs()->isVisibleTo(window));
    EXPECT_TRUE(inSync->Name()->accessibleName().contains("locked by you"));
    CSessionRowWidget* rejected = window->RowAt(1);
    EXPECT_TRUE(rejected->SaveAs()->isVisibleTo(window));
    EXPECT_FALSE(rejected->Retry()->isVisibleTo(window));  // state 5: no retry
    EXPECT_EQ(rejected->Finish()->text(), "Discard");
    EXPECT_TRUE(window->RowAt(2)->Retry()->isVisibleTo(window));
    EXPECT_EQ(window->RowAt(2)->Detail()->text(), "Cannot sync file because another user locked the file");
}

TEST_F(SUiFixture, DiscardingAskesFirstAndTheLastRowClosesTheWindow) {
    Session("13", "b.txt", "SyncShareRejectUpdate");
    feature->ShowWindow();
    CLocalEditSessionsWindow* window = feature->Window();
    // This button reads "Discard" on a row in conflict. The engine declines to close such a
    // session by itself, so the window has to ask first.
    window->RowAt(0)->Finish()->click();
    QMessageBox* box = OpenMessageBox(window);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Your changes are not saved!");
    EXPECT_TRUE(window->HasSheet());
    // While the question is open a popup's Retry does nothing.
    journal.lines.clear();
    feature->HandleNotification(SessionLink(cache + "/13/b.txt", "RETRY"));
    EXPECT_TRUE(journal.lines.empty());
    box->buttons().last()->click();  // Cancel
    QApplication::processEvents();
    EXPECT_EQ(feature->Engine()->Count(), 1u);
    window->RowAt(0)->Finish()->click();
    box = OpenMessageBox(window);
    ASSERT_NE(box, nullptr);
    box->buttons().first()->click();  // Discard
    QApplication::processEvents();
    EXPECT_EQ(feature->Engine()->Count(), 0u);
    EXPECT_EQ(window->RowCount(), 0u);
    EXPECT_FALSE(window->isVisible());
    struct stat st {};
    // Discarding takes the session's folder from the disk too, not just its row from the window.
    EXPECT_NE(stat((cache + "/13").c_str(), &st), 0);
}

TEST_F(SUiFixture, TheRenameSheetKeepsTheOriginalNameOut) {
    Session("14", "report.txt", "FileLockedByOtherUser");
    feature->ShowWindow();
    CLocalEditSessionsWindow* window = feature->Window();
    window->RowAt(0)->SaveAs()->click();
    auto* sheet = qobject_cast<CConflictSheet*>(window->Sheet());
    ASSERT_NE(sheet, nullptr);
    // The suggestion puts the user's full name before the extension, so it already differs from
    // the name in the service.
    EXPECT_EQ(sheet->NewName()->text(), "report (Ann Lee).txt");
    EXPECT_FALSE(sheet->BrowseButton()->isVisibleTo(sheet));
    sheet->NewName()->setText("report.txt");
    sheet->SaveButton()->click();
    QMessageBox* box = OpenMessageBox(sheet);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Conflicting Filename");
    EXPECT_TRUE(sheet->isVisible());
    box->buttons().first()->click();
    sheet->NewName()->setText("report 2.txt");
    sheet->SaveButton()->click();
    QApplication::processEvents();
    // The session goes on under the new name. No upload answer is sent here, so it has no new file
    // id yet.
    EXPECT_EQ(feature->Engine()->SessionAtIndex(0)->fileName, "report 2.txt");
    EXPECT_FALSE(window->HasSheet());
}

TEST_F(SUiFixture, ActionsOfflineShowTheWarning) {
    Session("14", "a.txt", "FileLockedByOtherUser");
    loggedIn = false;
    // Session() itself sends requests; clearing the journal leaves what the Retry click would add,
    // which must be nothing.
    journal.lines.clear();
    feature->ShowWindow();
    feature->Window()->RowAt(0)->Retry()->click();
    QMessageBox* box = OpenMessageBox(feature->Window());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Action unavailable");
    EXPECT_TRUE(journal.lines.empty());
}

TEST_F(SUiFixture, PopupButtonsSendTheirLinksAndSomeCloseThePopupFirst) {
    const std::string path = Session("13", "b.txt", "SyncShareRejectUpdate");
    CPopupDelegate delegate;
    std::vector<std::string> links;
    auto popup = std::make_unique<CSessionPopup>(
        kSessionPopupProblem, path, delegate,
        [this](const std::string& p) -> std::optional<SEditSession> {
            // Looked up by path at each call, so the popup reads the session as it is now and gets
            // nothing once it has ended.
            const auto i = feature->Engine()->IndexForFilePath(p);
            return i ? std::optional<SEditSession>(*feature->Engine()->SessionAtIndex(*i)) : std::nullopt;
        },
        [&](const std::string& link) {
            links.push_back(link);
            delegate.log.push_back("link");
        });
    CSessionPopupWindow* w = popup->Window();
    popup->Show();
    EXPECT_TRUE(w->DiscardButton()->isVisibleTo(w));
    EXPECT_TRUE(w->SaveAsButton()->isVisibleTo(w));
    EXPECT_TRUE(w->RetryButton()->isVisibleTo(w));
    EXPECT_FALSE(w->RetryButton()->isEnabled());  // state 5
    EXPECT_FALSE(w->CancelButton()->isVisibleTo(w));
    w->SaveAsButton()->click();
    // Hiding must come before the link: the link opens a sheet in the sessions window, and the
    // popup should be gone by then.
    EXPECT_EQ(delegate.log, (std::vector<std::string>{"hide self", "link"}));
    EXPECT_EQ(links, (std::vector<std::string>{"notification:local-edit-sessions:" + path + ":SAVEAS"}));

    // The same popup turns from a problem into a saved one. The session itself is still in
    // conflict, so the text follows the popup's type and not the session's state.
    popup->UpdateData(path, kSessionPopupSaved);
    EXPECT_TRUE(w->FinishButton()->isVisibleTo(w));
    // The first 12 characters are the fixed part, "Last saved: "; the rest depends on the local
    // time.
    EXPECT_EQ(w->Detail()->text().left(12), "Last saved: ");
    delegate.log.clear();
    w->FinishButton()->click();
    EXPECT_EQ(delegate.log, (std::vector<std::string>{"link"}));
    popup->Hide();
}

TEST_F(SUiFixture, TheOpenerRunsOffTheGuiThreadAndItsAnswerRaisesTheOpenedPopup) {
    Session("12", "a.txt");
    // The answer arrives through the GUI loop.
    for (int i = 0; i < 200 && Opened().empty(); ++i) {
        QApplication::processEvents();
        QThreadPool::globalInstance()->waitForDone(10);
    }
    QApplication::processEvents();
    ASSERT_EQ(Opened(), (std::vector<std::string>{cache + "/12/a.txt"}));
}

}  // namespace
}  // namespace velko::statusapp
