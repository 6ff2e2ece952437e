// The subscribe dialog's rules on a recording view, and the Qt dialog offscreen.
#include "client/common/projects/ui/SubscribeProjects.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QCheckBox>
#include <QPushButton>
#include <QTreeWidget>

#include "client/common/projects/ui/PartialSubscriptionWindow.h"
#include "client/common/projects/ui/ProjectsWindows.h"
#include "client/common/projects/ui/SubscribeProjectsDialog.h"
#include "client/common/projects/ui/testing/ProjectsFixture.h"
#include "client/common/ui/HelpPopover.h"
#include "client/common/ui/Widgets.h"
#include "client/common/ui/testing/UiTestApp.h"

namespace velko::projects {
namespace {

using testing::SRow;

// Stands in for the Qt dialog and keeps what the model last sent: rows as names, the selection,
// the buttons. Alerts and closings add up instead, so a repeated one is noticed. Assigning a fresh
// CRecordingView empties the record while the object, to which a model holds a reference, stays
// the same.
class CRecordingView : public ISubscribeProjectsView {
public:
    void SetInfoText(const std::string& text) override { info = text; }
    void SetSingleSelection(bool s) override { single = s; }
    void SetRows(const std::vector<CProject>& r) override {
        rows.clear();
        for (const CProject& p : r) rows.push_back(p.name());
    }
    void SetSelection(const std::vector<size_t>& s) override { selection = s; }
    void SetButtons(const SSubscribeButtons& b) override { buttons = b; }
    void ShowAlert(const SProjectsAlert& alert) override { alerts.push_back(alert); }
    // Opens nothing and keeps the callback, so a test plays the selective-sync window by calling
    // selectiveDone itself. It returns true each time, as if no other such window were open.
    bool OpenSelectiveSync(const CProject& project, std::function<void(const CProject&)> done) override {
        selective = project.id();
        selectiveDone = std::move(done);
        return true;
    }
    void CloseWindow() override { ++closed; }

    std::string info;
    bool single = false;
    std::vector<std::string> rows;
    std::vector<size_t> selection;
    SSubscribeButtons buttons;
    std::vector<SProjectsAlert> alerts;
    std::string selective;
    std::function<void(const CProject&)> selectiveDone;
    int closed = 0;
};

// Adds the recording view to the fixture's port, loop and list. Models are locals of the test
// bodies, so they are destroyed before the view and the list they refer to.
class SubscribeProjectsTest : public testing::CProjectsFixture {
protected:
    // Returns a model that is already open, so the delegate mode's texts have reached the view by
    // then. Later changes to the fixture's settings are followed by loadSettings in the tests that
    // need them seen.
    std::unique_ptr<CSubscribeProjects> Make(bool showKnown, CSubscribeProjects::TDelegate delegate = nullptr) {
        auto model = std::make_unique<CSubscribeProjects>(port, loop, *list, view, showKnown, std::move(delegate),
                                                          Settings());
        model->Open();
        return model;
    }
    CRecordingView view;
};

// A project is unseen only with an explicit known value of 0: Delta, which has none, is listed
// with showKnown alone. The archived Gamma is left out in both modes although it is unseen.
TEST_F(SubscribeProjectsTest, WhichProjectsAreListed) {
    const std::vector<SRow> rows = {{"1", "Alpha", "<known>0</known>"},
                                    {"2", "Beta", "<known>1</known>"},
                                    {"3", "Gamma", "<known>0</known><archived>1</archived>"},
                                    {"4", "Delta", ""}};
    struct SCase {
        bool showKnown;
        std::vector<std::string> listed;
    };
    for (const SCase& c : {SCase{false, {"Alpha"}}, SCase{true, {"Alpha", "Beta", "Delta"}}}) {
        SCOPED_TRACE(c.showKnown);
        view = CRecordingView();
        auto model = Make(c.showKnown);
        // The posted messages are not cleared between the passes, so the count adds up: one list
        // request per model gives 1 after the first and 2 after the second. The order of the cases
        // matters for this.
        EXPECT_EQ(Count("not-subscribed-projects"), c.showKnown ? 2u : 1u);
        NotSubscribed(rows);
        EXPECT_EQ(view.rows, c.listed);
        EXPECT_EQ(view.closed, 0);
    }
}

// An empty selection of projects closes the dialog only when it comes from the subscribable list.
// Beta is known and Gamma archived, so nothing remains to show, and closing commits the projects.
TEST_F(SubscribeProjectsTest, OnlyKnownProjectsCloseTheDialogAtOnceButNotBeforeTheListCame) {
    auto model = Make(false);
    // The cached subscribed list arriving first says nothing of the subscribable ones.
    Subscribed({{"9", "Nine"}});
    EXPECT_EQ(view.closed, 0);
    NotSubscribed({{"2", "Beta", "<known>1</known>"}, {"3", "Gamma", "<known>0</known><archived>1</archived>"}});
    EXPECT_EQ(view.closed, 1);
    EXPECT_EQ(Count("commit-projects"), 1u);
    // Closed once: the window's close box after it changes nothing.
    model->windowClosing();
    EXPECT_EQ(Count("commit-projects"), 1u);
}

// Sends three requests and answers them with a success, a failure and an already-subscribed
// result. The failure ends the wait and unlocks the dialog, yet the answer arriving after it still
// updates the rows.
TEST_F(SubscribeProjectsTest, OfThreeSubscriptionsOneFailsAndItsRowKeepsItsAlert) {
    auto model = Make(true);
    NotSubscribed({{"1", "Alpha"}, {"2", "Beta"}, {"3", "Gamma"}});
    model->SelectionChanged({0, 1, 2});
    EXPECT_TRUE(view.buttons.SubscribeEnabled);
    model->subscribeClicked();
    std::vector<std::string> ids;
    // Collects the ids in posting order; messages without a command are passed over, since at()
    // would throw for them.
    for (const auto& p : port.Posted)
        if (p.Values.count("command") && p.Values.at("command") == "subscribe") ids.push_back(p.Values.at("project-id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(model->OutstandingRequests(), 3);
    EXPECT_TRUE(view.buttons.Busy);
    EXPECT_FALSE(view.buttons.ListEnabled);
    EXPECT_FALSE(view.buttons.CloseEnabled);
    EXPECT_FALSE(view.buttons.SubscribeEnabled);

    SubscribeAnswer("1", "PS_SUCCEEDED");
    EXPECT_EQ(view.rows, (std::vector<std::string>{"Beta", "Gamma"}));
    // Row indexes are renumbered after Alpha leaves: Beta and Gamma, selected as 1 and 2, are now
    // 0 and 1.
    EXPECT_EQ(view.selection, (std::vector<size_t>{0, 1}));
    EXPECT_TRUE(model->IsRequesting());
    SubscribeAnswer("2", "PS_FAILED");
    ASSERT_EQ(view.alerts.size(), 1u);
    EXPECT_EQ(view.alerts[0].Message, "Cannot sync project Beta");
    EXPECT_EQ(view.alerts[0].Title, "Sync failed");
    EXPECT_TRUE(view.alerts[0].Critical);
    EXPECT_FALSE(model->IsRequesting());
    EXPECT_TRUE(view.buttons.ListEnabled);
    EXPECT_TRUE(view.selection.empty());
    // Already subscribed counts as success: Gamma's row goes and no second alert appears, so only
    // the failed Beta stays for another try.
    SubscribeAnswer("3", "PS_ALREADY_SUBSCRIBED");
    EXPECT_EQ(view.rows, (std::vector<std::string>{"Beta"}));
    EXPECT_EQ(view.alerts.size(), 1u);
    EXPECT_EQ(model->OutstandingRequests(), 0);
    // An answer without id or result only counts down.
    port.Deliver("sync_response", {{"command", "subscribe"}, {"result", "PS_FAILED"}});
    EXPECT_EQ(view.alerts.size(), 1u);
}

// Only one request is sent and never answered, so the timer alone can end the wait.
TEST_F(SubscribeProjectsTest, TheWaitEndsAfter180SecondsWithAnAlert) {
    auto model = Make(true);
    NotSubscribed({{"1", "Alpha"}, {"2", "Beta"}});
    model->SelectionChanged({1});
    model->subscribeClicked();
    Advance(179);
    EXPECT_TRUE(model->IsRequesting());
    EXPECT_TRUE(view.alerts.empty());
    // 179 + 1.5 makes 180.5 seconds, just past the limit of 180.
    Advance(1.5);
    EXPECT_FALSE(model->IsRequesting());
    ASSERT_EQ(view.alerts.size(), 1u);
    EXPECT_EQ(view.alerts[0].Message, "Request timeout.");
    EXPECT_TRUE(view.buttons.CloseEnabled);
    // The timeout also forgets the unanswered request; the count drops to 0 without an answer.
    EXPECT_EQ(model->OutstandingRequests(), 0);
}

// One project of 600 bytes is already subscribed and each candidate has 300. First case: 1 + 2 = 3
// projects exceed the limit of 2. Second: 3 projects fit a limit of 3, but 600 + 300 + 300 = 1200
// bytes exceed 1000. Third: 600 + 300 = 900 bytes and 2 projects fit, so the request goes out.
TEST_F(SubscribeProjectsTest, LimitedAccountChecksSendNothing) {
    Subscribed({{"9", "Nine", "<total-size>600</total-size>"}});
    settings.LimitedAccount = true;
    struct SCase {
        int64_t countLimit, sizeLimit;
        std::vector<size_t> selection;
        std::string alert;  // "" = subscribed
    };
    const SCase cases[] = {
        {2, 10000, {0, 1}, "Unable to sync more Projects."},
        {3, 1000, {0, 1}, "Cannot sync more than"},
        {3, 1000, {0}, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.alert);
        settings.ProjectCountLimit = c.countLimit;
        settings.SizeLimitBytes = c.sizeLimit;
        view = CRecordingView();
        // Count looks at everything posted so far, so the messages of the previous case have to go
        // first.
        port.Posted.clear();
        auto model = Make(true);
        NotSubscribed({{"1", "Alpha", "<total-size>300</total-size>"}, {"2", "Beta", "<total-size>300</total-size>"}});
        model->SelectionChanged(c.selection);
        model->subscribeClicked();
        if (c.alert.empty()) {
            EXPECT_EQ(Count("subscribe"), 1u);
            EXPECT_TRUE(view.alerts.empty());
        } else {
            EXPECT_EQ(Count("subscribe"), 0u);
            ASSERT_EQ(view.alerts.size(), 1u);
            // rfind with position 0 finds the text only at the very start, so this is a prefix
            // check that leaves the rest of the message open.
            EXPECT_EQ(view.alerts[0].Message.rfind(c.alert, 0), 0u) << view.alerts[0].Message;
            EXPECT_FALSE(view.alerts[0].Critical);
            EXPECT_FALSE(model->IsRequesting());
        }
    }
    // Selective subscription alerts only once the subscribed projects alone reach the limit.
    settings.ProjectCountLimit = 1;
    view = CRecordingView();
    auto model = Make(true);
    NotSubscribed({{"1", "Alpha"}});
    model->SelectionChanged({0});
    model->partialSubscribeClicked();
    EXPECT_EQ(view.alerts.size(), 1u);
    EXPECT_TRUE(view.selective.empty());
    // One project is subscribed, so a limit of 1 is reached and raised the alert above, while a
    // limit of 2 leaves room and the window opens. The model sees the new limit only after
    // loadSettings.
    settings.ProjectCountLimit = 2;
    model->loadSettings();
    model->partialSubscribeClicked();
    EXPECT_EQ(view.selective, "1");
}

TEST_F(SubscribeProjectsTest, ButtonsFollowSettingsAndSelection) {
    settings.SelectiveSync = false;
    auto model = Make(true);
    NotSubscribed({{"1", "Alpha"}, {"2", "Beta"}});
    // Runs through none, one and two selected rows: Sync needs at least one, Selective Sync
    // exactly one. The enabled flag of Selective Sync follows the selection even while the button
    // is hidden.
    for (const std::vector<size_t>& selection : {std::vector<size_t>{}, {0}, {0, 1}}) {
        model->SelectionChanged(selection);
        EXPECT_FALSE(view.buttons.SelectiveVisible);
        EXPECT_FALSE(view.buttons.LocalFilesVisible);
        EXPECT_EQ(view.buttons.SubscribeEnabled, !selection.empty());
        EXPECT_EQ(view.buttons.SelectiveEnabled, selection.size() == 1);
    }
    settings.SelectiveSync = true;
    model->loadSettings();
    EXPECT_TRUE(view.buttons.SelectiveVisible);
    // The program's permission and the agent's setting must both allow the button; here the
    // setting is still on and the permission alone hides it.
    model->allowSelectiveSync(false);
    EXPECT_FALSE(view.buttons.SelectiveVisible);
    // Without a project loader the local-files box stays hidden whatever the settings allow.
    EXPECT_FALSE(view.buttons.LocalFilesVisible);
    model->SetProjectLoader([](const std::vector<CProject>&, CSubscribeProjects::TPopulated) {});
    EXPECT_TRUE(view.buttons.LocalFilesVisible);
    // Enabled because the loop above ended with two rows selected.
    EXPECT_TRUE(view.buttons.LocalFilesEnabled);
    model->allowProjectLoader(false);
    EXPECT_FALSE(view.buttons.LocalFilesVisible);
    model->allowProjectLoader(true);
    settings.ProjectLoader = false;
    model->loadSettings();
    EXPECT_FALSE(view.buttons.LocalFilesVisible);
}

// The tick and the offer are separate: hiding the box makes the tick ineffective without clearing
// it, so it works again once the box returns.
TEST_F(SubscribeProjectsTest, ABoxHiddenByASettingsChangeChoosesNothing) {
    auto model = Make(false);
    int opened = 0;
    model->SetProjectLoader([&](const std::vector<CProject>&, CSubscribeProjects::TPopulated) { ++opened; });
    NotSubscribed({{"1", "Alpha", "<known>0</known>"}, {"2", "Beta", "<known>0</known>"}});
    model->SelectionChanged({0});
    model->SetUseLocalFiles(true);
    // The setting goes off while the box is ticked: a plain subscription, no loader.
    settings.ProjectLoader = false;
    model->loadSettings();
    EXPECT_FALSE(view.buttons.LocalFilesVisible);
    model->subscribeClicked();
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(Count("subscribe"), 1u);
    // The row was not marked for the loader either, so the plain subscription carries no source
    // path.
    EXPECT_FALSE(model->Rows()[0].projectLoaderSourcePath().has_value());
    // Offered again, the ticked box counts again.
    SubscribeAnswer("1", "PS_SUCCEEDED");
    NotSubscribed({{"2", "Beta", "<known>0</known>"}});
    settings.ProjectLoader = true;
    model->loadSettings();
    // The list was replaced after the answer, so Beta, now the first row, has to be selected again
    // before Sync does anything.
    model->SelectionChanged({0});
    model->subscribeClicked();
    EXPECT_EQ(opened, 1);
    // Still the one request from before: this time the project went to the loader instead.
    EXPECT_EQ(Count("subscribe"), 1u);
}

// Runs the local-files choice through all four pairs of standalone or delegate mode with Sync or
// Selective Sync. In each the loader is called exactly once and the dialog sends no subscription.
TEST_F(SubscribeProjectsTest, LocalFilesGoToTheProjectLoaderInsteadOfASubscription) {
    struct SCase {
        const char* name;
        bool delegate;
        bool selective;
        std::vector<size_t> selection;
        std::vector<std::string> loaded;  // the ids the loader is given
    } cases[] = {
        {"standalone", false, false, {0, 1}, {"1", "2"}},
        {"delegate", true, false, {1}, {"2"}},
        {"standalone selective", false, true, {1}, {"2"}},
        {"delegate selective", true, true, {0}, {"1"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        view = CRecordingView();
        std::vector<CProject> handed;
        auto model = c.delegate ? Make(true, [&](const CProject& p) { handed.push_back(p); }) : Make(true);
        std::vector<CProject> loaded;
        CSubscribeProjects::TPopulated done;
        int calls = 0;
        model->SetProjectLoader([&](const std::vector<CProject>& projects, CSubscribeProjects::TPopulated d) {
            ++calls;
            loaded = projects;
            done = std::move(d);
        });
        NotSubscribed({{"1", "Alpha"}, {"2", "Beta"}});
        // Taken as a baseline because messages from earlier cases remain in the port.
        const size_t subscribesBefore = Count("subscribe") + Count("set-partial-subscribe");
        model->SelectionChanged(c.selection);
        model->SetUseLocalFiles(true);
        if (c.selective) {
            model->partialSubscribeClicked();
            ASSERT_TRUE(view.selectiveDone);
            // Plays the selective-sync window's result: the project comes back with a loader mark
            // and its subscription document. In the Sync cases the test sets no mark, so there the
            // dialog has to do it.
            CProject chosen = list->projectWithId(c.loaded.front()).value();
            chosen.setProjectLoaderSourcePath(std::string("empty"));
            chosen.setPartialSubscribeXML(std::string("<subscribe/>"));
            view.selectiveDone(chosen);
        } else {
            model->subscribeClicked();
        }
        ASSERT_EQ(calls, 1);
        std::vector<std::string> ids;
        for (const CProject& p : loaded) {
            ids.push_back(p.id());
            // Marked to be filled from a folder the loader asks for.
            EXPECT_TRUE(p.shouldUseProjectLoader()) << p.id();
        }
        EXPECT_EQ(ids, c.loaded);
        // The loader subscribes, or hands back: the dialog sends nothing itself.
        EXPECT_EQ(Count("subscribe") + Count("set-partial-subscribe"), subscribesBefore);
        EXPECT_FALSE(model->IsRequesting());
        // Handing the projects to the loader does not close the dialog; in delegate mode that
        // happens only after the populated project has come back, as checked below.
        EXPECT_EQ(view.closed, 0);
        // Standalone, the loader starts the import itself; a delegate gets the populated project.
        EXPECT_EQ(bool(done), c.delegate);
        if (done) {
            CProject populated = loaded.front();
            // The loader's answer replaces the mark with the real folder, and the delegate must
            // receive the project with it.
            populated.setProjectLoaderSourcePath(std::string("/home/ann/Copy"));
            done({populated});
            ASSERT_EQ(handed.size(), 1u);
            EXPECT_EQ(handed[0].id(), c.loaded.front());
            EXPECT_TRUE(handed[0].shouldUseProjectLoader());
            EXPECT_EQ(view.closed, 1);
        }
    }
}

// The loader may keep its callback longer than the dialog lives. Leaving the inner block destroys
// the model, and the later call must neither reach it nor the delegate.
TEST_F(SubscribeProjectsTest, ALoaderAnswerAfterTheDialogWentGoesNowhere) {
    std::vector<CProject> handed;
    CSubscribeProjects::TPopulated done;
    {
        auto model = Make(true, [&](const CProject& p) { handed.push_back(p); });
        model->SetProjectLoader(
            [&](const std::vector<CProject>&, CSubscribeProjects::TPopulated d) { done = std::move(d); });
        NotSubscribed({{"1", "Alpha"}});
        model->SelectionChanged({0});
        model->SetUseLocalFiles(true);
        model->subscribeClicked();
    }
    ASSERT_TRUE(done);
    done({*list->projectWithId("1")});
    EXPECT_TRUE(handed.empty());
}

// In delegate mode the dialog picks one project for its caller: it shows its own info text,
// selects singly, posts no subscribe request and closes after handing over, with the usual commit.
TEST_F(SubscribeProjectsTest, DelegateModeHandsOneProjectOverAndCloses) {
    std::vector<CProject> handed;
    auto model = Make(true, [&](const CProject& p) { handed.push_back(p); });
    EXPECT_EQ(view.info, "Select Project to sync:");
    EXPECT_TRUE(view.single);
    NotSubscribed({{"1", "Alpha"}, {"2", "Beta"}});
    model->SelectionChanged({0, 1});
    // The view offered two rows and the model keeps only the first, so the rule holds even if a
    // view does not enforce single selection.
    EXPECT_EQ(model->Selection(), (std::vector<size_t>{0}));
    model->onDoubleClick();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].id(), "1");
    EXPECT_EQ(view.closed, 1);
    EXPECT_EQ(Count("subscribe"), 0u);
    EXPECT_EQ(Count("commit-projects"), 1u);
}

// The selective-sync window only returns the choice; the dialog then posts the subscription
// itself, with the document as payload, and asks for the subscribable list again.
TEST_F(SubscribeProjectsTest, SelectiveChoiceIsSubscribedByTheDialogAlone) {
    auto model = Make(true);
    NotSubscribed({{"1", "Alpha"}, {"2", "Beta"}});
    model->SelectionChanged({1});
    model->partialSubscribeClicked();
    ASSERT_EQ(view.selective, "2");
    // Index 1 is Beta with id 2, the same project that was selected.
    CProject chosen = list->notSubscribedProjects()[1];
    chosen.setPartialSubscribeXML(std::string("<subscribe/>"));
    const size_t askedBefore = Count("not-subscribed-projects");
    view.selectiveDone(chosen);
    ASSERT_EQ(Count("set-partial-subscribe"), 1u);
    for (const auto& p : port.Posted) {
        if (p.Values.count("command") && p.Values.at("command") == "set-partial-subscribe") {
            EXPECT_EQ(p.Values.at("payload"), "<subscribe/>");
        }
    }
    EXPECT_EQ(Count("not-subscribed-projects"), askedBefore + 1);
    EXPECT_TRUE(model->IsRequesting());
    // The next list with no subscribe answer outstanding ends the wait.
    NotSubscribed({{"1", "Alpha"}});
    // No subscribe answer was delivered here, so the arriving list has to end the wait; otherwise
    // the dialog would stay locked until the timeout.
    EXPECT_FALSE(model->IsRequesting());
    EXPECT_EQ(view.rows, (std::vector<std::string>{"Alpha"}));
}

// Drives the real widgets, so selection and clicks pass through the signal connections to the
// model and its answers come back to the screen.
TEST_F(SubscribeProjectsTest, TheQtDialogShowsRowsAndForwardsItsButtons) {
    // Qt needs its application object before the first widget is made.
    ui::testing::UiTestApp();
    settings.SelectiveSync = false;
    const size_t handlersBefore = port.HandlerCount();
    // The dialog deletes itself on closing, hence new without delete, and the QPointer turns null
    // when that happens.
    QPointer<CSubscribeProjectsDialog> dialog =
        new CSubscribeProjectsDialog(port, loop, *list, true, nullptr, nullptr, Settings());
    dialog->Open();
    NotSubscribed({{"1", "Alpha", "<total-size>2048</total-size>"}, {"2", "Beta"}});
    ASSERT_EQ(dialog->List()->topLevelItemCount(), 2);
    EXPECT_EQ(dialog->List()->topLevelItem(0)->text(0), "Alpha");
    EXPECT_EQ(dialog->List()->topLevelItem(0)->text(2), "2.0 KB");
    EXPECT_FALSE(dialog->SelectiveButton()->isVisible());
    EXPECT_FALSE(dialog->UseLocalFiles()->isVisible());
    EXPECT_FALSE(dialog->SubscribeButton()->isEnabled());
    // Selecting the item emits the tree's own signal, which is the path a user's click takes to
    // enable Sync.
    dialog->List()->topLevelItem(1)->setSelected(true);
    EXPECT_TRUE(dialog->SubscribeButton()->isEnabled());
    dialog->grab().save(QDir::currentPath() + "/subscribe_projects.png");
    dialog->SubscribeButton()->click();
    EXPECT_EQ(Count("subscribe"), 1u);
    EXPECT_FALSE(dialog->List()->isEnabled());
    EXPECT_TRUE(dialog->Indicator()->isVisible());
    SubscribeAnswer("2", "PS_FAILED");
    auto* alert = dialog->findChild<QMessageBox*>("alert");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText(), "Cannot sync project Beta");
    alert->close();
    // The failed project keeps its row, so both are still there.
    EXPECT_EQ(dialog->List()->topLevelItemCount(), 2);
    // The close box commits and the dialog goes.
    dialog->close();
    EXPECT_EQ(Count("commit-projects"), 1u);
    // Deletion on close is only posted to the event loop, and none is running here, so the pending
    // deletions are delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
    // The dialog must take its port handlers with it; one left behind would be called for a
    // deleted object.
    EXPECT_EQ(port.HandlerCount(), handlersBefore);
}

// Sets the opener for the whole program and lets OpenSubscribeDialog connect it, which checks the
// chain from the ticked box to the opener, with the dialog as the window to open over.
TEST_F(SubscribeProjectsTest, TheProgramsLoaderIsOfferedOverTheDialog) {
    ui::testing::UiTestApp();
    struct SOpened {
        std::vector<std::string> ids;
        QWidget* over = nullptr;
        bool withDone = false;
    };
    std::vector<SOpened> opened;
    SetProjectLoaderOpener([&](const std::vector<CProject>& projects, QWidget* over,
                               CSubscribeProjects::TPopulated done) {
        SOpened o;
        for (const CProject& p : projects) o.ids.push_back(p.id());
        o.over = over;
        o.withDone = bool(done);
        opened.push_back(o);
    });
    QPointer<CSubscribeProjectsDialog> dialog = OpenSubscribeDialog(port, loop, *list, true);
    ASSERT_FALSE(dialog.isNull());
    NotSubscribed({{"1", "Alpha"}, {"2", "Beta"}});
    dialog->List()->topLevelItem(1)->setSelected(true);
    ASSERT_TRUE(dialog->UseLocalFiles()->isVisible());
    ASSERT_TRUE(dialog->UseLocalFiles()->isEnabled());
    dialog->UseLocalFiles()->setChecked(true);
    dialog->grab().save(QDir::currentPath() + "/subscribe_projects_local_files.png");
    dialog->SubscribeButton()->click();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].ids, std::vector<std::string>{"2"});
    EXPECT_EQ(opened[0].over, dialog.data());
    // No delegate was given, so the loader gets no callback and imports the project on its own.
    EXPECT_FALSE(opened[0].withDone);
    EXPECT_EQ(Count("subscribe"), 0u);
    // Unset while the dialog is open (the tray's loader goes first): nothing is opened any more.
    SetProjectLoaderOpener(nullptr);
    dialog->SubscribeButton()->click();
    EXPECT_EQ(opened.size(), 1u);
    DeleteProjectsWindows();
    // DeleteProjectsWindows removes the dialog at once; no posted deletion has to be delivered
    // first.
    EXPECT_TRUE(dialog.isNull());
}

// Runs once without and once with a loader, checking that the help button appears exactly with the
// box and that its popover reacts to keyboard, hover, Escape and closing.
TEST_F(SubscribeProjectsTest, TheLocalFilesHelpGoesWithTheBoxAndTogglesByKeyboard) {
    ui::testing::UiTestApp();
    auto opener = [](const std::vector<CProject>&, QWidget*, CSubscribeProjects::TPopulated) {};
    // Without a loader neither the box nor its help shows; with one both do, the help also before
    // a row is chosen.
    for (const bool offered : {false, true}) {
        // The explicit type is needed because a lambda and nullptr have no common type for the
        // conditional.
        SetProjectLoaderOpener(offered ? TProjectLoaderOpener(opener) : nullptr);
        QPointer<CSubscribeProjectsDialog> dialog = OpenSubscribeDialog(port, loop, *list, true);
        ASSERT_FALSE(dialog.isNull());
        NotSubscribed({{"1", "Alpha"}, {"2", "Beta"}});
        ui::CHelpButton* help = dialog->LocalFilesHelp();
        ui::CHelpPopover* popover = dialog->LocalFilesPopover();
        EXPECT_EQ(help->isVisible(), offered);
        EXPECT_EQ(dialog->UseLocalFiles()->isVisible(), offered);
        EXPECT_FALSE(help->accessibleName().isEmpty());
        EXPECT_TRUE(help->accessibleDescription().contains("copies of the project's files"));
        if (offered) {
            EXPECT_TRUE(help->isEnabled());
            // No row is selected yet, so the box is visible but disabled while the help beside it
            // already works.
            EXPECT_FALSE(dialog->UseLocalFiles()->isEnabled());
            // Reached by Tab right after the box.
            EXPECT_TRUE(help->focusPolicy() & Qt::TabFocus);
            EXPECT_EQ(dialog->UseLocalFiles()->nextInFocusChain(), help);
            // Space on the focused button shows it above the button, Space again takes it away.
            for (const bool shownAfter : {true, false}) {
                // A Qt button clicks on the release of Space, not on the press, so both events are
                // needed for each toggle.
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
                QApplication::sendEvent(help, &press);
                QApplication::sendEvent(help, &release);
                EXPECT_EQ(popover->IsShown(), shownAfter);
            }
            help->click();
            ASSERT_TRUE(popover->IsShown());
            // Compared in screen coordinates: the popover's bottom edge may at most touch the
            // button's top edge.
            EXPECT_LE(popover->Window()->geometry().bottom(), help->mapToGlobal(QPoint(0, 0)).y());
            dialog->grab().save(QDir::currentPath() + "/subscribe_projects_help_dialog.png");
            popover->Window()->grab().save(QDir::currentPath() + "/subscribe_projects_help.png");
            // A hover's request while shown changes nothing; leaving takes it away.
            emit help->showPopOver(help);
            EXPECT_TRUE(popover->IsShown());
            emit help->hidePopOver(help);
            EXPECT_FALSE(popover->IsShown());
            // Escape takes the popover away first and leaves the dialog open.
            help->click();
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(dialog.data(), &escape);
            EXPECT_FALSE(popover->IsShown());
            // A QDialog by default closes on Escape, so its staying visible shows that the
            // popover's closing used up the key.
            EXPECT_TRUE(dialog->isVisible());
            // The popover goes with the dialog.
            help->click();
            ASSERT_TRUE(popover->IsShown());
            // The popover is a window of its own, so closing the dialog has to hide it explicitly
            // or it would remain on the screen.
            dialog->close();
            EXPECT_FALSE(popover->IsShown());
        } else {
            // A hidden help never shows.
            help->click();
            EXPECT_FALSE(popover->IsShown());
        }
        DeleteProjectsWindows();
        EXPECT_TRUE(dialog.isNull());
    }
    // The opener belongs to the whole program; without this reset later tests would find a loader
    // they did not set.
    SetProjectLoaderOpener(nullptr);
}

}  // namespace
}  // namespace velko::projects
