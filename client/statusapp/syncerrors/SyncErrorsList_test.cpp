/*
 * Feeds hand-built agent events into the error list and checks what comes out: the entries, the
 * delegate's change count and the popup and icon requests. Reports go through the dispatcher, as
 * the list's own subscription expects, so no test calls a handler directly. The sender and the
 * host write into one shared journal, so comparing its lines as a whole also fixes the order of
 * popup and icon. Tests clear the journal after their setup reports when just the later lines
 * matter.
 */
#include "client/statusapp/syncerrors/SyncErrorsList.h"

#include <gtest/gtest.h>

#include <map>

#include "client/statusapp/events/testing/Fakes.h"
#include "common/contract/AgentEvents.h"
#include "client/statusapp/syncerrors/testing/SyncErrorsFakes.h"

namespace velko::statusapp {
namespace {

using testing::CFakeSender;
using testing::SJournal;

// The placeholders are filled by position: the first takes the text, the second the identifier.
const std::string kPopup =
    " title=Quillfen text=%s url-text=Fix url-link=notification:sync_error timeout=86400 id=%s";
// The first replace uses up the first placeholder, so the second search finds the one after "id=".
// A text that itself held "%s" would receive the identifier instead.
std::string Popup(const std::string& text, const std::string& id) {
    std::string s = "post 1 show_message" + kPopup;
    s.replace(s.find("%s"), 2, text);
    s.replace(s.find("%s"), 2, id);
    return s;
}
std::string Hide(const std::string& id) { return "post 1 show_message id=" + id + " hide=1"; }

// Declaration order matters: the sender and host keep the journal, and the list is built from the
// dispatcher, sender and host, so those must come first and are destroyed after it.
struct SListFixture : ::testing::Test {
    SJournal journal;
    CFakeSender sender{journal};
    testing::CFakeSyncErrorsHost host{journal};
    client::CAgentEventDispatcher dispatcher;
    CProjectSyncErrorsList list{dispatcher, sender, host};
    testing::CCountingDelegate delegate;

    void SetUp() override {
        list.SetDelegate(&delegate);
        host.projects["/home/u/P1"] = {"p1", "Alpha"};
        host.projects["/home/u/P2"] = {"p2", "Beta"};
    }
    void Error(int code, const std::string& path, bool mpf = false, const std::string& id = "",
               std::map<std::string, std::string> more = {}) {
        NotificationDictionary d;
        d.SetString("error", std::to_string(code));
        d.SetString("path", path);
        d.SetString("mpf", mpf ? "1" : "0");
        d.SetString("id", id);
        d.SetString("err", "0");
        d.SetString("low", "0");
        d.SetString("error-detail", "");
        // Applied last so that a test can override a default: {{"low", "1"}} turns the "0" set
        // above into "1".
        for (const auto& [k, v] : more) d.SetString(k, v);
        dispatcher.NotifyAgentEvent(contract::events::kSyncError, d, std::string("1"));
    }
    // Keeps the list's own order, so comparing the result checks the sorting as well as the
    // content.
    std::vector<std::string> Paths() const {
        std::vector<std::string> p;
        for (const SSyncError& e : list.Errors()) p.push_back(e.path);
        return p;
    }
};

// The first three reports fail on an empty path or a filled detail. Code 20 has both and is still
// listed, which shows that it is exempt from the two checks.
TEST_F(SListFixture, EventsWithoutPathOrWithDetailAreIgnoredUnlessRepeatedRebuild) {
    Error(5, "");
    Error(5, "/home/u/P1", false, "p1", {{"error-detail", "boom"}});
    Error(8, "", true);
    EXPECT_EQ(list.Count(), 0u);
    // An ignored report must leave no trace: no change call, no popup and no icon update.
    EXPECT_EQ(delegate.changes, 0);
    EXPECT_TRUE(journal.lines.empty());

    Error(20, "", false, "", {{"error-detail", "rebuilds"}});
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.ErrorAt(0).msg, "Repeated DB rebuild. Call tech support or restart within hour");
    // Neither identifier nor text: no popup (only logged).
    EXPECT_EQ(journal.lines, std::vector<std::string>({"icon 1"}));
}

TEST_F(SListFixture, AProjectErrorGetsItsTextsAndPopupAndARepeatReplacesIt) {
    Error(5, "/home/u/P1", false, "p1");
    ASSERT_EQ(list.Count(), 1u);
    // This reference is read before the next report, which replaces the entry it points to.
    const SSyncError& e = list.ErrorAt(0);
    EXPECT_EQ(e.msg, "Project folder missing.");
    EXPECT_EQ(e.ident, "sync-error-p1");
    EXPECT_EQ(e.notificationText, "There is a sync error in your project: Alpha.");
    // The popup is requested before the icon is set, and the project's name from the host, not its
    // path, goes into the text.
    EXPECT_EQ(journal.lines, std::vector<std::string>({Popup("There is a sync error in your project: Alpha.",
                                                             "sync-error-p1"),
                                                       "icon 1"}));
    Error(8, "/home/u/P1", false, "p1");
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.ErrorAt(0).msg, "The Project is not owned by this Quillfen app");
    // Watcher started again: the entry and its popup go.
    journal.lines.clear();
    // Code 2 for the same path removes the entry without adding one, so the list is empty and the
    // icon goes to 0.
    Error(2, "/home/u/P1", false, "p1");
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(journal.lines, std::vector<std::string>({Hide("sync-error-p1"), "icon 0"}));
}

// A folder report with the master flag drops the other master entries whatever their path: code 7
// for M2 removes M1. Codes 12, 14 and 13 with their condition set are added beside what is there.
// The later code 9 for M3 clears the folder, file and volume entries together.
TEST_F(SListFixture, MasterFolderReportsReplaceEveryMasterEntryExceptFileConditions) {
    Error(5, "/home/u/M1", true);
    EXPECT_EQ(list.ErrorAt(0).msg, "Lorvane Drive folder missing.");
    EXPECT_EQ(list.ErrorAt(0).ident, "sync-error-mpf");
    EXPECT_EQ(list.ErrorAt(0).notificationText, "There is a sync error in your Lorvane Drive Folder");
    Error(7, "/home/u/M2", true);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/home/u/M2"}));
    Error(12, "/media/disk", true, "", {{"low", "1"}});
    Error(14, "/home/u/M2/up.txt", true, "", {{"err", "1"}});
    // Plain string order: "/home" sorts before "/media", and a folder before the longer path
    // inside it. The indices used below rest on this.
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/home/u/M2", "/home/u/M2/up.txt", "/media/disk"}));
    // The upload text names just the last part of the path, while the disk space text gives the
    // volume's full path.
    EXPECT_EQ(list.ErrorAt(1).notificationText, "Cannot upload file up.txt");
    EXPECT_EQ(list.ErrorAt(2).notificationText, "Volume /media/disk is out of disk space");
    Error(9, "/home/u/M3", true);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/home/u/M3"}));
    Error(13, "/home/u/M3/sub/file.txt", true, "", {{"err", "1"}});
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/home/u/M3", "/home/u/M3/sub/file.txt"}));
    EXPECT_EQ(list.ErrorAt(1).notificationText, "Cannot place file file.txt");
}

TEST_F(SListFixture, OutOfSpaceOverHidesItsPopupAndLeavesNoEntry) {
    Error(12, "/media/disk", false, "p2", {{"low", "1"}});
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.ErrorAt(0).ident, "sync-error-p2");
    journal.lines.clear();
    // Without the override the fixture sends low as "0", which ends the condition reported above.
    Error(12, "/media/disk", false, "p2");
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(journal.lines, std::vector<std::string>({Hide("sync-error-p2"), "icon 0"}));
}

TEST_F(SListFixture, AtMostOneHundredEntriesSortedByPath) {
    // Added in descending order, x1100 first and x1001 last, so the list has to sort them.
    // Starting from 1000 gives every number four digits, which makes string order equal number
    // order.
    for (int i = 100; i >= 1; --i) Error(5, "/home/u/x" + std::to_string(1000 + i));
    ASSERT_EQ(list.Count(), 100u);
    EXPECT_EQ(list.ErrorAt(0).path, "/home/u/x1001");
    EXPECT_EQ(list.ErrorAt(99).path, "/home/u/x1100");
    // This path would sort first, since "a" comes before "x". Finding x1001 still at index 0 shows
    // that the new report was dropped and pushed nothing out.
    Error(5, "/home/u/a-101st");
    EXPECT_EQ(list.Count(), 100u);
    EXPECT_EQ(list.ErrorAt(0).path, "/home/u/x1001");
    // A report for a listed path still replaces it while the list is full.
    Error(7, "/home/u/x1050");
    EXPECT_EQ(list.Count(), 100u);
    // With x1001 at index 0, x1050 is at index 49.
    EXPECT_EQ(list.ErrorAt(49).error, 7);
    EXPECT_TRUE(host.syncError);
}

// An unknown code ends the handling, but the entry it replaced is gone: the window and the icon
// must hear of it, or they keep showing an entry the list no longer has.
TEST_F(SListFixture, AnUnknownCodeAnnouncesTheEntryItRemoved) {
    Error(5, "/home/u/P1", false, "p1");
    // Taken after the first report, so the comparison below counts just the change caused by the
    // unknown code.
    const int before = delegate.changes;
    Error(16, "/home/u/P1", false, "p1");
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(delegate.changes, before + 1);
    EXPECT_FALSE(host.syncError);
}

TEST_F(SListFixture, PopupsOffHideEveryOneAndOnRequestsThemAgain) {
    Error(5, "/home/u/P1", false, "p1");
    Error(5, "/home/u/P2", false, "p2");
    journal.lines.clear();
    list.HideAllNotifications();
    Error(5, "/home/u/P2", false, "p2");  // no popup while off
    // One hide request with the bare identifier prefix covers both popups. The icon line comes
    // from the repeated report, which still updates the list while popups are off.
    EXPECT_EQ(journal.lines, std::vector<std::string>({Hide("sync-error-"), "icon 1"}));
    journal.lines.clear();
    list.ShowNotifications();
    // The requests follow the order of the entries, P1 before P2, and the icon is not set again.
    EXPECT_EQ(journal.lines,
              std::vector<std::string>({Popup("There is a sync error in your project: Alpha.", "sync-error-p1"),
                                        Popup("There is a sync error in your project: Beta.", "sync-error-p2")}));
}

TEST_F(SListFixture, MasterFolderWatcherStartChecksTheIcon) {
    Error(2, "/home/u/M", true);
    Error(2, "/home/u/P1", false, "p1");
    // Both reports use code 2, but just the first has the master flag, so the check runs once.
    EXPECT_EQ(host.iconChecks, 1);
}

}  // namespace
}  // namespace velko::statusapp
