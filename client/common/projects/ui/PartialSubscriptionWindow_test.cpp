// The selective-sync window offscreen, on a recording port and the virtual clock.
#include "client/common/projects/ui/PartialSubscriptionWindow.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QCheckBox>
#include <QPushButton>
#include <QTreeView>

#include "client/common/projects/ui/testing/ProjectsFixture.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/ui/CombinedCell.h"

namespace velko::projects {
namespace {

struct SFolder {
    std::string id, name;
    long long size;
};

// Builds the payload of a browse-folder answer: one object keyed by the folder's id, with its
// direct subfolders in items. Listing("12", "Pics", 200, {}) gives
// {"12":{"typ":"fo","fn":"Pics","fid":12,"sz":200,"per":0,"items":[]}}. Ids go in as bare numbers
// after fid, so they must be digits, and names are pasted unescaped, so they must hold no quotes
// or backslashes.
std::string Listing(const std::string& id, const std::string& name, long long size, const std::vector<SFolder>& items) {
    std::string json = "{\"" + id + "\":{\"typ\":\"fo\",\"fn\":\"" + name + "\",\"fid\":" + id +
                       ",\"sz\":" + std::to_string(size) + ",\"per\":0,\"items\":[";
    for (size_t i = 0; i < items.size(); ++i)
        json += (i ? "," : "") + std::string("{\"typ\":\"fo\",\"fn\":\"") + items[i].name + "\",\"fid\":" + items[i].id +
                ",\"sz\":" + std::to_string(items[i].size) + "}";
    return json + "]}}";
}

class PartialSubscriptionWindowTest : public testing::CProjectsFixture {
protected:
    PartialSubscriptionWindowTest() {
        ui::testing::UiTestApp();
        project.setId("100");
        project.setName("Proj");
    }
    // Closing only queues the window's deletion, and no event loop runs here to carry it out, so
    // the queue is flushed by hand. It has to happen in this body, while the base fixture's port,
    // loop and list, which the window refers to, still exist.
    ~PartialSubscriptionWindowTest() override {
        if (window) window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Opens the window and answers its first questions: the root holds Docs (with Old below)
    // and Pics, all synced.
    void Open(CPartialSubscription::TDelegate delegate = nullptr) {
        window = CPartialSubscriptionWindow::Start(port, loop, *list, project, nullptr, std::move(delegate), Settings());
        ASSERT_TRUE(window);
        EXPECT_FALSE(window->Tree()->isEnabled());
        // These sizes fix the numbers the tests expect: 1000 B for the root, 300 of them in Docs
        // and 200 in Pics. The ids 11 and 12 listed here are the ones answered for below.
        List("100", "Proj", 1000, {{"11", "Docs", 300}, {"12", "Pics", 200}});
        port.Deliver("server_response", {{"command", "get-partial-subscribe"},
                                         {"result", "1"},
                                         {"payload", "<reply><parameters><projectid>100</projectid></parameters></reply>"}});
        List("11", "Docs", 300, {{"13", "Old", 100}});
        List("12", "Pics", 200, {});
        Pump();
    }
    void List(const std::string& id, const std::string& name, long long size, const std::vector<SFolder>& items) {
        port.Deliver("server_response", {{"command", "browse-folder"}, {"payload", Listing(id, name, size, items)}});
    }
    // The search starts at the parent of the tree's item, so the project's own row, id 100, is
    // found as well as the folders below it.
    CBrowseProjectItem* Item(const std::string& id) { return window->Model().Tree().parent()->childWithItemId(id); }
    // Clicks the check box of a folder's row through the model, as the cell does.
    void Click(const std::string& id, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        CProjectFolderTreeModel& model = window->TreeModel();
        // The source stays in the model after this click. The next Click replaces it, which is why
        // a plain Click after a Control one counts as unmodified.
        model.SetModifierSource([modifiers] { return modifiers; });
        const QModelIndex index = model.IndexOf(Item(id));
        ASSERT_TRUE(index.isValid()) << id;
        // A row that is not fully checked, a partly checked one included, is sent to checked, so a
        // second Click brings an unchecked folder back.
        const bool checked = model.data(index, Qt::CheckStateRole).toInt() == Qt::Checked;
        model.setData(index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }
    // The visibility test matters because an answered box may still be a child of the window;
    // without it an old alert could be taken for a new one.
    QMessageBox* Alert() {
        for (QMessageBox* box : window->findChildren<QMessageBox*>("alert"))
            if (box->isVisible()) return box;
        return nullptr;
    }
    // Presses the button with this exact text and returns right after the click, as the click may
    // set off the window's next step. The box must not be null, so tests that expect an alert
    // either assert it first or rely on it being there.
    void Answer(QMessageBox* box, const QString& button) {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button) {
                b->click();
                return;
            }
        ADD_FAILURE() << "no button " << button.toStdString();
    }
    // The posts with this command since the test began, in order. The list is not reset between
    // steps, so expected counts include earlier requests. The count test comes first because at()
    // throws for a post without a command.
    std::vector<testing::SPosted> Sent(const std::string& command) const {
        std::vector<testing::SPosted> out;
        for (const auto& p : port.Posted)
            if (p.Values.count("command") && p.Values.at("command") == command) out.push_back(p);
        return out;
    }

    CProject project;
    // Becomes null by itself when the window is deleted, which lets tests tell a closed window
    // from a deleted one and lets the destructor skip one already gone.
    QPointer<CPartialSubscriptionWindow> window;
};

TEST_F(PartialSubscriptionWindowTest, OneWindowAtATime) {
    Open();
    EXPECT_EQ(CPartialSubscriptionWindow::Start(port, loop, *list, project), nullptr);
    EXPECT_EQ(CPartialSubscriptionWindow::Current(), window.data());
    window->CloseButton()->click();
    // The place is free as soon as the window closes, before its queued deletion has run.
    EXPECT_EQ(CPartialSubscriptionWindow::Current(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    // This second window gets no answers at all; the fixture's destructor closes it while its
    // first requests are outstanding.
    window = CPartialSubscriptionWindow::Start(port, loop, *list, project, nullptr, nullptr, Settings());
    EXPECT_TRUE(window);
}

TEST_F(PartialSubscriptionWindowTest, TreeLabelsAndControlClick) {
    Open();
    EXPECT_TRUE(window->Tree()->isEnabled());
    EXPECT_TRUE(window->Tree()->isExpanded(window->TreeModel().index(0, 0)));
    EXPECT_EQ(window->TreeModel().rowCount(window->TreeModel().index(0, 0)), 2);
    EXPECT_EQ(window->ProjectLabel()->text(), "Proj");
    EXPECT_EQ(window->SizeLabel()->text(), "1000 B of 1000 B");
    EXPECT_TRUE(window->SizeLabel()->isVisible());

    // childFollows tells whether unchecking Docs is expected to uncheck Old below it too.
    struct SCase {
        Qt::KeyboardModifiers modifiers;
        bool childFollows;
    };
    // Control alone changes just the clicked folder: Docs goes to 0 while Old stays at 1. Control
    // with Shift, or Meta, acts like a plain click and takes Old down as well, so the modifiers
    // must match Control exactly.
    for (const SCase& c : {SCase{Qt::ControlModifier, false}, SCase{Qt::NoModifier, true},
                           SCase{Qt::ControlModifier | Qt::ShiftModifier, true}, SCase{Qt::MetaModifier, true}}) {
        SCOPED_TRACE(int(c.modifiers));
        Click("11", c.modifiers);
        EXPECT_EQ(Item("11")->checkFlag(), 0);
        EXPECT_EQ(Item("13")->checkFlag(), c.childFollows ? 0 : 1);
        // The root has to show its flag in these four cases, whether the change below it covers
        // Docs alone or Docs with Old.
        EXPECT_TRUE(window->TreeModel().data(window->TreeModel().index(0, 0), statusapp::ui::kShowFlagImageRole).toBool());
        Click("11");  // back to all checked
        EXPECT_EQ(Item("13")->checkFlag(), 1);
    }
    Click("12");
    // Pics holds 200 of the 1000 B, so 800 remain selected; the total after "of" does not move.
    EXPECT_EQ(window->SizeLabel()->text(), "800 B of 1000 B");
    window->grab().save(QDir::currentPath() + "/selective_sync.png");
}

TEST_F(PartialSubscriptionWindowTest, UnsyncConfirmationThenPendingFilesWarning) {
    Open();
    Click("12");
    window->SubscribeButton()->click();
    QMessageBox* confirm = Alert();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->text(), "Selective Unsync");
    Answer(confirm, "Cancel");
    // Cancel stops before the agent is asked about the folder, so the next round starts from
    // nothing.
    EXPECT_TRUE(Sent("get-folder-info").empty());

    window->SubscribeButton()->click();
    Answer(Alert(), "OK");
    auto asked = Sent("get-folder-info");
    // Exactly one question, for Pics: the cancelled round added none.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].AgentId, "0");
    EXPECT_EQ(asked[0].Values.at("fid"), "12");
    // Another folder's answer, or one with no id, decides nothing.
    port.Deliver("sync_response", {{"command", "get-folder-info"}, {"fid", "99"}, {"found", "1"}, {"count", "4"}});
    port.Deliver("sync_response", {{"command", "get-folder-info"}, {"fid", ""}, {"found", "1"}, {"count", "4"}});
    EXPECT_FALSE(Alert());
    // The matching id with a count of 4 brings up the warning; further down a count of 0 for the
    // same folder lets the request go out.
    port.Deliver("sync_response", {{"command", "get-folder-info"}, {"fid", "12"}, {"found", "1"}, {"count", "4"}, {"size", "10"}});
    QMessageBox* warning = Alert();
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->text(), "WARNING");
    Answer(warning, "Continue Syncing");
    // Continuing to sync drops this attempt but leaves the window open with Pics still unchecked,
    // so the next click on Subscribe asks for confirmation again.
    EXPECT_TRUE(Sent("set-partial-subscribe").empty());
    EXPECT_TRUE(window->isVisible());
    // No unsync in progress now: a late answer is ignored.
    port.Deliver("sync_response", {{"command", "get-folder-info"}, {"fid", "12"}, {"found", "1"}, {"count", "4"}});
    EXPECT_FALSE(Alert());

    // Clean folders go straight on to the request.
    window->SubscribeButton()->click();
    Answer(Alert(), "OK");
    port.Deliver("sync_response", {{"command", "get-folder-info"}, {"fid", "12"}, {"found", "1"}, {"count", "0"}});
    ASSERT_EQ(Sent("set-partial-subscribe").size(), 1u);
    EXPECT_NE(Sent("set-partial-subscribe")[0].Values.at("payload").find("<item id=\"12\" include=\"0\"/>"), std::string::npos)
        << Sent("set-partial-subscribe")[0].Values.at("payload");
    EXPECT_FALSE(window->SubscribeButton()->isEnabled());
    EXPECT_TRUE(window->Indicator()->isVisible());
}

TEST_F(PartialSubscriptionWindowTest, AnswerClosesTheWindowAndTheWaitTimesOut) {
    Open();
    window->SubscribeButton()->click();  // nothing unsynced: straight to the request
    ASSERT_EQ(Sent("set-partial-subscribe").size(), 1u);
    Advance(179);
    EXPECT_FALSE(Alert());
    // 179 s pass quietly and 180.5 s do not, so the limit lies between the two. The clock is
    // virtual, so nothing really waits.
    Advance(1.5);
    QMessageBox* timeout = Alert();
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->informativeText(), "Request timeout.");
    EXPECT_TRUE(window->SubscribeButton()->isEnabled());
    // Closed so that Alert() finds the next box and not this one.
    timeout->close();

    window->SubscribeButton()->click();
    port.Deliver("server_response", {{"command", "set-partial-subscribe"}, {"result", "0"}, {"payload", "<error/>"}});
    QMessageBox* failed = Alert();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->informativeText(), "Partial sync failed");
    EXPECT_TRUE(window->SubscribeButton()->isEnabled());
    failed->close();

    window->SubscribeButton()->click();
    port.Deliver("server_response", {{"command", "set-partial-subscribe"}, {"result", "1"}});
    EXPECT_TRUE(window->isVisible());  // closed only after the event
    Pump();
    // Either outcome will do: the window is already deleted, or it is hidden and waiting for
    // deletion.
    EXPECT_FALSE(window && window->isVisible());
}

TEST_F(PartialSubscriptionWindowTest, DelegateModeNeedsOneFolderAndSendsNothing) {
    std::vector<CProject> handed;
    Open([&](const CProject& p) { handed.push_back(p); });
    // A plain click on the root unchecks the folders below it too, leaving nothing selected.
    Click("100");
    window->SubscribeButton()->click();
    QMessageBox* none = Alert();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->informativeText(), "Select at least one folder");
    none->close();
    EXPECT_TRUE(handed.empty());
    // The refused attempt must leave the project as it was, not already marked as partly synced.
    EXPECT_FALSE(window->Model().Project().isPartialSubscribe());

    Click("11");
    window->SubscribeButton()->click();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_TRUE(handed[0].isPartialSubscribe());
    EXPECT_TRUE(Sent("set-partial-subscribe").empty());
    // With a delegate the choice is handed over without the question about pending files, though
    // Pics is left out.
    EXPECT_TRUE(Sent("get-folder-info").empty());
    EXPECT_FALSE(window && window->isVisible());
}

TEST_F(PartialSubscriptionWindowTest, LimitedAccountSizeCheck) {
    // Set before Open so that the window sees a limited account from its start.
    settings.LimitedAccount = true;
    settings.SizeLimitBytes = 900;
    Open();
    window->SubscribeButton()->click();
    QMessageBox* limit = Alert();
    ASSERT_TRUE(limit);
    // The first 27 characters end right after "900 B"; the rest of the message is not compared.
    // The selection is 1000 B, over the limit of 900.
    EXPECT_EQ(limit->informativeText().left(27), "Cannot sync more than 900 B");
    limit->close();
    EXPECT_TRUE(Sent("set-partial-subscribe").empty());
    Click("12");
    Click("13");
    settings.SizeLimitBytes = 10000;
    window->SubscribeButton()->click();
    Answer(Alert(), "OK");
    // Two folders were unchecked, yet just one question is out at this point.
    EXPECT_EQ(Sent("get-folder-info").size(), 1u);
}

}  // namespace
}  // namespace velko::projects
