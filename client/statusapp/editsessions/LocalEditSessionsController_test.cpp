/*
 * Checks the controller against a real engine, with a fake sender, host and view that write to one
 * shared journal. The first three tests call the free functions directly on hand-made sessions.
 * The others use the fixture, which brings a session into being by sending the agent events the
 * engine listens for, then clicks a row button or passes in a popup link. They compare journal
 * lines, which also shows the order of calls and that nothing else happened, and then look at what
 * the engine still holds.
 */
#include "client/statusapp/editsessions/LocalEditSessionsController.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "client/common/agents/AgentEventDispatcher.h"
#include "client/statusapp/editsessions/testing/EditSessionsFakes.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using testing::CFakeEditHost;
using testing::CFakeSender;
using testing::SJournal;

// Answers questions as told; records what the window was asked.
class CFakeView : public ILocalEditSessionsView {
public:
    explicit CFakeView(SJournal& j) : m_J(j) {}
    void RowInserted(size_t i) override { m_J.Add("row+ " + std::to_string(i)); }
    void RowChanged(size_t i) override { m_J.Add("row~ " + std::to_string(i)); }
    void RowRemoved(size_t i) override { m_J.Add("row- " + std::to_string(i)); }
    void Present() override { m_J.Add("present"); }
    void Close() override { m_J.Add("close"); }
    bool HasSheet() const override { return sheetOpen; }
    void ShowOfflineWarning() override { m_J.Add("offline"); }
    // The answer is given inside the call, so by the time FinishClicked returns the session has
    // already been kept or discarded.
    void AskDiscard(const std::string& name, std::function<void(bool)> answer) override {
        m_J.Add("ask discard " + name);
        answer(discard);
    }
    void ShowConflictSheet(const SConflictSheet& s, const std::string& start,
                           std::function<bool(std::optional<SSheetAnswer>)> answer) override {
        sheet = s;
        saveStart = start;
        // Plays the prepared answers in turn, as a user trying again on the same sheet, and stops
        // at the first one that closes it. With no answers prepared the sheet is only recorded.
        for (const auto& a : answers) {
            const bool closed = answer(a);
            m_J.Add(closed ? "sheet closed" : "sheet stays");
            if (closed) break;
        }
    }
    void ShowConflictingName(const std::string& original) override { m_J.Add("conflicting name " + original); }

    bool sheetOpen = false;
    bool discard = false;
    std::vector<std::optional<SSheetAnswer>> answers;
    SConflictSheet sheet;
    std::string saveStart;
    SJournal& m_J;
};

TEST(EditSessionRows, ButtonsByState) {
    struct SCase {
        unsigned state;
        bool clickable, cancel, finish, saveAs, retry;
        const char* finishTitle;
    };
    // The flags follow the order of the struct: clickable, cancel, finish, saveAs, retry. States
    // 5, 6 and 14 take in both ends of the conflict range, with 5 the only one lacking retry; 3
    // and 17 have no branch of their own and show the defaults.
    const SCase cases[] = {
        {0, false, true, false, false, false, "Finish"},  {1, false, true, false, false, false, "Finish"},
        {2, true, false, true, false, false, "Finish"},   {3, true, false, false, false, false, "Finish"},
        {4, false, false, false, false, false, "Finish"}, {15, false, false, false, false, false, "Finish"},
        {5, true, false, true, true, false, "Discard"},   {6, true, false, true, true, true, "Discard"},
        {14, true, false, true, true, true, "Discard"},   {17, true, false, false, false, false, "Finish"},
    };
    for (const SCase& c : cases) {
        SEditSession s;
        s.fileName = "a.txt";
        s.state = c.state;
        const SSessionRow row = RowForSession(s);
        EXPECT_EQ((std::vector<bool>{row.nameClickable, row.cancel, row.finish, row.saveAs, row.retry}),
                  (std::vector<bool>{c.clickable, c.cancel, c.finish, c.saveAs, c.retry}))
            << c.state;
        EXPECT_EQ(row.finishTitle, c.finishTitle) << c.state;
    }
}

TEST(EditSessionPopups, ContentByTypeAndState) {
    SEditSession s;
    s.fileName = "a.txt";
    s.state = kSessionInSync;
    s.locked = 2;
    EXPECT_EQ(PopupContentForSession(s, kSessionPopupOpened).detail, "File locked and opened");
    s.locked = 0;
    EXPECT_EQ(PopupContentForSession(s, kSessionPopupOpened).detail, "File opened");
    s.state = kSessionDownloadFailed;
    // The popup type says opened, yet the failed state wins: the detail stays the failure text and
    // the cancel button is offered.
    SSessionPopupContent failed = PopupContentForSession(s, kSessionPopupOpened);
    EXPECT_EQ(failed.detail, "Download Failed!");
    EXPECT_TRUE(failed.cancel);
    s.state = kSessionInSync;
    s.lastUploadDate = 1.7e9;
    const SSessionPopupContent saved = PopupContentForSession(s, kSessionPopupSaved);
    // Only the start is compared, so the test does not depend on how the date is written.
    EXPECT_EQ(saved.detail.rfind("Last saved: ", 0), 0u);
    EXPECT_TRUE(saved.finish && saved.verticalLine && !saved.discard);
    s.state = kSessionRejectUpdate;
    const SSessionPopupContent problem = PopupContentForSession(s, kSessionPopupProblem);
    EXPECT_TRUE(problem.discard && problem.saveAs && problem.retry && problem.horizontalLines);
    // Retry is present but disabled for a rejected update, and becomes enabled once the state is
    // locked by another user.
    EXPECT_FALSE(problem.retryEnabled);
    s.state = kSessionLockedByOther;
    EXPECT_TRUE(PopupContentForSession(s, kSessionPopupProblem).retryEnabled);
}

TEST(EditSessionMenu, TitleCountsTheOpenedFiles) {
    EXPECT_EQ(SessionsMenuTitle(0), std::nullopt);
    EXPECT_EQ(SessionsMenuTitle(1), "1 file opened...");
    EXPECT_EQ(SessionsMenuTitle(3), "3 files opened...");
    // The colon inside the path goes into the link unchanged.
    EXPECT_EQ(SessionLink("/a:b/c.txt", "RETRY"), "notification:local-edit-sessions:/a:b/c.txt:RETRY");
}

// The order of the members matters. Paths are built from temp, the loop takes the clock's address,
// and the engine keeps references to the loop, dispatcher, sender and host above it. The
// controller comes last so that it is destroyed first, because its destructor still calls the
// engine.
struct SControllerFixture : ::testing::Test {
    velko::testing::CTempFolder temp;
    std::string config = temp.Path() + "/config";
    std::string cache = config + "/Local";
    platform::CVirtualClock clock;
    platform::CEventLoop loop{&clock};
    client::CAgentEventDispatcher dispatcher;
    SJournal journal;
    CFakeSender sender{journal};
    CFakeEditHost host{journal};
    CFakeView view{journal};
    bool loggedIn = true;
    std::unique_ptr<CLocalEditSessions> engine;
    std::unique_ptr<CLocalEditSessionsController> controller;

    void SetUp() override {
        // The engine makes only "Local" inside this folder, so the folder itself must exist before
        // Create.
        ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
        engine = CLocalEditSessions::Create(loop, dispatcher, sender, host, config);
        ASSERT_TRUE(engine);
        SLocalEditSessionsHost h;
        h.loggedIn = [this] { return loggedIn; };
        h.userFullName = [] { return std::string("Ann Lee"); };
        h.projectName = [](const std::string& id) { return id == "p1" ? std::string("Alpha") : std::string(); };
        h.documentsFolder = [this] { return temp.Path() + "/Documents"; };
        controller = std::make_unique<CLocalEditSessionsController>(engine.get(), h);
        controller->SetView(&view);
    }
    // Sends the event as agent "1", the agent the engine addresses its own requests to.
    void Event(const std::string& name, const std::map<std::string, std::string>& pairs) {
        NotificationDictionary d;
        for (const auto& [k, v] : pairs) d.SetString(k, v);
        dispatcher.NotifyAgentEvent(name, d, std::string("1"));
    }
    // Takes a session through a whole download and returns the path of its local copy. The edit
    // command creates the session, the browse-file answer gives it the transfer id, and the end
    // event names the download by that id: for file "12" it carries "t12". A refusal then adds a
    // failed upload answer, which leaves the session in conflict.
    std::string Session(const std::string& id, const std::string& name, const std::string& refusal = "") {
        Event("execute_command", {{"command", "edit"}, {"file-id", id}, {"file-name", name}, {"parent-id", "9"}});
        Event("server_response", {{"command", "browse-file"}, {"file-id", id}, {"transfer-id", "t" + id},
                                  {"request-id", "r"}, {"lockedby", ""}, {"project-id", "p1"}});
        const std::string path = cache + "/" + id + "/" + name;
        // The copy is written before the end event, so the engine finds it in place at once and
        // need not wait for a watch tick.
        std::ofstream(path) << "x";
        Event("sync_dw_file_end", {{"file-id", "t" + id}, {"result", "0"}});
        if (!refusal.empty())
            Event("server_response", {{"command", "browse-putfile"}, {"file-id", id}, {"file-path", path},
                                      {"lut", ""}, {"error", refusal}});
        return path;
    }
    bool Has(const std::string& line) const {
        return std::find(journal.lines.begin(), journal.lines.end(), line) != journal.lines.end();
    }
};

TEST_F(SControllerFixture, RowsFollowTheSessionsAndTheWindowClosesWithTheLast) {
    Session("12", "a.txt");
    EXPECT_TRUE(Has("row+ 0"));
    EXPECT_EQ(controller->Count(), 1u);
    journal.lines.clear();
    controller->FinishClicked(0);
    EXPECT_EQ(engine->Count(), 0u);
    EXPECT_TRUE(Has("row- 0"));
    // The window closes after its last row is gone, and nothing is journaled after that.
    EXPECT_EQ(journal.lines.back(), "close");
}

TEST_F(SControllerFixture, ActionsOfflineShowTheWarningAndDoNothing) {
    Session("12", "a.txt", "FileLockedByOtherUser");
    loggedIn = false;
    journal.lines.clear();
    controller->FinishClicked(0);
    controller->RetryClicked(0);
    controller->SaveAsClicked(0);
    // Comparing the whole journal proves that no request was sent and no question asked, though
    // the session is a conflict that all three buttons could act on.
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"offline", "offline", "offline"}));
    controller->HandleNotification("local-edit-sessions:" + cache + "/12/a.txt:RETRY");
    // A link may come while the window is hidden, so the window is presented before the warning; a
    // row button gives the warning alone.
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"offline", "offline", "offline", "present", "offline"}));
    // Opening the copy needs no agent.
    controller->NameClicked(0);
    EXPECT_TRUE(Has("open " + cache + "/12/a.txt"));
}

// The view's discard answer starts as false, so the first click asks and keeps the session. The
// same click with a true answer removes it.
TEST_F(SControllerFixture, FinishingARefusedUploadAsksAndCancelKeepsTheSession) {
    Session("12", "a.txt", "SyncShareRejectUpdate");
    controller->FinishClicked(0);
    EXPECT_TRUE(Has("ask discard a.txt"));
    EXPECT_EQ(engine->Count(), 1u);
    view.discard = true;
    controller->FinishClicked(0);
    EXPECT_EQ(engine->Count(), 0u);
}

TEST_F(SControllerFixture, PopupLinksActUnlessASheetIsOpen) {
    // The colon in the file name checks that links are split at the last colon: splitting at an
    // earlier one would give a path no session has.
    const std::string path = Session("12", "a:b.txt", "FileLockedByOtherUser");
    journal.lines.clear();
    view.sheetOpen = true;
    controller->HandleNotification("local-edit-sessions:" + path + ":RETRY");
    controller->HandleNotification("local-edit-sessions:" + path + ":DISCARD");
    // RETRY does nothing while a sheet is open, whereas DISCARD still brings the window forward
    // but asks no second question.
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"present"}));
    view.sheetOpen = false;
    controller->HandleNotification("local-edit-sessions:" + path + ":RETRY");
    ASSERT_EQ(journal.lines.size(), 2u);
    EXPECT_EQ(journal.lines[1].find("post 1 sync_request command=browse-putfile"), 0u);
    journal.lines.clear();
    // These are a foreign area, a path no session has and an unknown action. None of them may
    // reach the view, the host or the sender.
    controller->HandleNotification("smart-locking:" + path + ":RETRY");
    controller->HandleNotification("local-edit-sessions:/elsewhere/a.txt:RETRY");
    controller->HandleNotification("local-edit-sessions:" + path + ":EXPLODE");
    EXPECT_TRUE(journal.lines.empty());
    controller->HandleNotification("local-edit-sessions:" + path + ":DISCARD");
    EXPECT_TRUE(Has("ask discard a:b.txt"));
}

TEST_F(SControllerFixture, TheRenameSheetRefusesTheOriginalNameAndStays) {
    Session("12", "report.txt", "FileLockedByOtherUser");
    journal.lines.clear();
    // The first answer repeats the current name and is refused; the second is the name the sheet
    // was prefilled with.
    view.answers = {ILocalEditSessionsView::SSheetAnswer{"report.txt", false},
                    ILocalEditSessionsView::SSheetAnswer{"report (Ann Lee).txt", false}};
    controller->SaveAsClicked(0);
    EXPECT_TRUE(view.sheet.rename);
    EXPECT_EQ(view.sheet.newName, "report (Ann Lee).txt");
    // The label ends in "to" because project "p1" has a known name, shown after it; with no name
    // known the label would stop at "file".
    EXPECT_EQ(view.sheet.label, "Rename and sync as new file to");
    EXPECT_EQ(view.sheet.projectName, "Alpha");
    EXPECT_EQ(journal.lines[0], "conflicting name report.txt");
    EXPECT_EQ(journal.lines[1], "sheet stays");
    EXPECT_EQ(engine->SessionAtIndex(0)->fileName, "report (Ann Lee).txt");
    // After the rename the session no longer carries file id "12", since the copy goes up as a new
    // file.
    EXPECT_EQ(engine->SessionAtIndex(0)->fileID, "-1");
}

// Out of quota is not among the recoverable states 5, 6 and 11, so the sheet offers a save
// elsewhere in place of a rename.
TEST_F(SControllerFixture, AnUnrecoverableConflictOffersSavingElsewhere) {
    Session("12", "a.txt", "OutOfQuota");
    const std::string documents = temp.Path() + "/Documents";
    // The host only names the documents folder, so the test must create it for the move to have a
    // destination.
    ASSERT_EQ(mkdir(documents.c_str(), 0700), 0);
    // Replacement is not confirmed, which is enough here because nothing exists at that path yet.
    view.answers = {ILocalEditSessionsView::SSheetAnswer{documents + "/kept.txt", false}};
    controller->SaveAsClicked(0);
    EXPECT_FALSE(view.sheet.rename);
    EXPECT_EQ(view.sheet.label, "Save As");
    // The dialog starts from the session's own file name, while the answer picks another, so the
    // file must end up at the answered path.
    EXPECT_EQ(view.saveStart, documents + "/a.txt");
    EXPECT_EQ(engine->Count(), 0u);
    struct stat st {};
    EXPECT_EQ(stat((documents + "/kept.txt").c_str(), &st), 0);
}

}  // namespace
}  // namespace velko::statusapp
