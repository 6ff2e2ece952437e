// Notices of refused and unreadable local changes on this thread's loop with the virtual clock:
// the first at once, the following ones of a project merged until 3 s after the last, refused
// project creations at once, texts and keys of the "show_message" event.
#include "Agent/sync/module/SyncDroppedChanges.h"

#include <gtest/gtest.h>

#include "common/config/Configuration.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"

namespace velko::sync {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Stands in for the real manager and records instead of showing. The client and settings calls do
// nothing, so a test sees just the messages posted, in the order they came.
class CEvents : public INotificationManager {
public:
    void AddClient(CNotificationClient*) override {}
    void RemoveClient(CNotificationClient*) override {}
    void NotifyAgentSettingsChanged(unsigned) override {}
    void NotifyAgentEvent(const std::string& name, const Pairs& parameters) override {
        // Events of other names are dropped, so the size of m_Messages is the number of messages
        // shown.
        if (name == "show_message") m_Messages.push_back(parameters);
    }
    std::vector<Pairs> m_Messages;
};

std::string Value(const Pairs& pairs, const std::string& key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return "<none>";
}

// The order of the members matters: m_Notices is declared last and so destroyed first, while the
// clock, configuration and manager it was set up with still exist.
class SyncDroppedChangesTest : public ::testing::Test {
protected:
    SyncDroppedChangesTest() { platform::SetClock(&m_Clock); }
    ~SyncDroppedChangesTest() override {
        // Runs while the virtual clock is still installed. A test may have called Halt itself, so
        // a second call must do no harm.
        m_Notices.Halt();
        platform::SetClock(nullptr);
    }
    void SetUp() override {
        m_Config.master_project_folder = "/home/u/Projects";
        m_Notices.Initialize(&m_Config, m_Events);
    }
    // Reports come from the engine's thread: they run on this loop's next pass.
    void Refused(EPermissionsDenied denied, const std::string& path, EItemPermissions perms = EItemPermissions(1064)) {
        // This call hands the report to the loop's queue. Without the pass that follows, no
        // message would be there to check yet.
        m_Notices.AddCollapseNotification(denied, perms, path);
        Run();
    }
    void Run() { platform::CEventLoop::Current()->RunInMode(0, false); }
    void Advance(double seconds) {
        // The clock moves first, then the loop is told of the jump, and the pass after that fires
        // the timers that have become due.
        m_Clock.Advance(seconds);
        platform::CEventLoop::Current()->ClockChanged();
        Run();
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const Pairs& m : m_Events.m_Messages) out.push_back(Value(m, "text"));
        return out;
    }

    platform::CVirtualClock m_Clock;
    CConfiguration m_Config;
    CEvents m_Events;
    CSyncDroppedChanges m_Notices;
};

// What decides is the slash after the project name: "/m/P/" gives project P with an empty file,
// "/m/P" is refused. Folders between project and file are left out.
TEST_F(SyncDroppedChangesTest, SplittingAPathIntoProjectAndFile) {
    struct SCase {
        std::string path;
        bool ok;
        std::string project, file;
    } cases[] = {
        {"/m/P/a/b.txt", true, "P", "b.txt"},
        {"/m/P/b.txt", true, "P", "b.txt"},
        {"/m/P/", true, "P", ""},
        {"/m/P", false, "", ""},      // the project folder itself
        {"/m/", false, "", ""},
        {"/m", false, "", ""},
        {"/mx/P/b", false, "", ""},   // a sibling folder whose name starts the same
        {"/n/P/b", false, "", ""},
        {"", false, "", ""},
    };
    for (const SCase& c : cases) {
        // Fresh strings for each row, so that a refused path is also checked to leave both of them
        // empty.
        std::string project, file;
        EXPECT_EQ(CSyncDroppedChanges::ExtractProjectAndFile("/m", c.path, project, file), c.ok) << c.path;
        EXPECT_EQ(project, c.project) << c.path;
        EXPECT_EQ(file, c.file) << c.path;
    }
}

// Follows one project through two windows: the first ends with a single merged file, the second
// with two.
TEST_F(SyncDroppedChangesTest, FurtherChangesOfAProjectMergeUntilThreeSecondsAfterTheLast) {
    const std::string p = "/home/u/Projects/Alpha/";
    Refused(UPDATE_PERMISSIONS_DENIED, p + "a.txt");
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_EQ(Texts()[0], "a.txt changed in Alpha where you have restricted permissions. The change will not be synced.");
    // A reference into m_Messages: the next message may move the vector's storage, so it must not
    // be used after another report. Comparing whole lists checks the order of the keys too.
    const Pairs& first = m_Events.m_Messages[0];
    EXPECT_EQ(first, (Pairs{{"title", "Quillfen"},
                            {"text", Texts()[0]},
                            {"url-text", "Fix"},
                            {"url-link", "notification:fix_permissions"},
                            {"timeout", "86400"},
                            {"id", "sync-perms-prj-Alpha"}}));
    // The same file again at once: a repeat.
    Refused(UPDATE_PERMISSIONS_DENIED, p + "a.txt");
    // b.txt arrives at 1 s and moves the end of the window to 1 + 3 = 4 s. At 3 s there is still
    // one message; the last step reaches 4 s and brings the second.
    Advance(1.0);
    Refused(CREATE_PERMISSIONS_DENIED, p + "sub/b.txt");
    Advance(2.0);  // the first notice's 3 s are over, not the second's
    EXPECT_EQ(Texts().size(), 1u);
    Advance(1.0);
    ASSERT_EQ(Texts().size(), 2u);
    // Count 1: the project name stands in the file's place; the larger reason wins.
    EXPECT_EQ(Texts()[1], "Alpha created in Alpha where you have restricted permissions. The change will not be synced.");
    // Once the merged message is out, the project's entry is gone, so its next change counts as a
    // first one again and is shown at once.
    EXPECT_TRUE(m_Notices.Notices().empty());
    EXPECT_FALSE(m_Notices.TimerArmed());

    // A third file within the window: the message with the number of files.
    Refused(UPDATE_PERMISSIONS_DENIED, p + "c.txt");
    // c.txt was already shown as the third message. d.txt and e.txt wait, and the merged text
    // counts just these two.
    Refused(UPDATE_PERMISSIONS_DENIED, p + "d.txt");
    Refused(UPDATE_PERMISSIONS_DENIED, p + "e.txt");
    EXPECT_EQ(Texts().size(), 3u);
    Advance(3.0);
    ASSERT_EQ(Texts().size(), 4u);
    EXPECT_EQ(Texts()[3],
              "Project Alpha 2 files changed.\nYou have restricted access to this project. Changes are not sync'ed.");
}

// Each row is a first change and so shown at once. ACCESS_DENIED has no word for its reason, which
// leaves two spaces after "x".
TEST_F(SyncDroppedChangesTest, TheTextsByReasonAndSubscription) {
    const std::string p = "/home/u/Projects/B/";
    struct SCase {
        EPermissionsDenied denied;
        int perms;
        std::string text, link;
    } cases[] = {
        {RENAME_TO_EXISTING_DENIED, 1064,
         "Project B.\nYou may not create a folder which already exists in this project. Changes are not sync'ed.", "Fix"},
        {CREATE_PROJECT_PERMISSIONS_DENIED, 1064,
         "Project B.\nYou do not have permission to create projects. Changes are not sync'ed.", ""},
        {RENAME_PERMISSIONS_DENIED, 40,
         "Folder B file x renamed.\nYou have restricted access to this folder. You have not synced this folder.", "Fix"},
        {DELETE_PERMISSIONS_DENIED, 1024, "x deleted in B where you have restricted permissions. The change will not be synced.",
         "Fix"},
        {ACCESS_DENIED, 1024, "x  in B where you have restricted permissions. The change will not be synced.", "Fix"},
    };
    for (const SCase& c : cases) {
        m_Events.m_Messages.clear();
        Refused(c.denied, p + "x", EItemPermissions(c.perms));
        // Stops the test here if nothing was posted, since the next lines read element 0.
        ASSERT_EQ(m_Events.m_Messages.size(), 1u) << c.denied;
        EXPECT_EQ(Value(m_Events.m_Messages[0], "text"), c.text);
        EXPECT_EQ(Value(m_Events.m_Messages[0], "url-text"), c.link);
        // All rows use project B: ending the window here keeps the next row from being merged into
        // this one.
        Advance(3.0);
    }
    // Not subscribed, more files.
    m_Events.m_Messages.clear();
    // File 1 is shown at once with its own text; 2 and 3 are merged, hence "2 files" in the last
    // message.
    for (const char* name : {"1", "2", "3"}) Refused(UPDATE_PERMISSIONS_DENIED, p + name, EItemPermissions(50));
    Advance(3.0);
    EXPECT_EQ(Texts().back(),
              "Folder B 2 files changed.\nYou have restricted access to this folder. You have not synced this folder.");
}

// The three reports fall into one window of the same project, where any other reason would give
// one message and then a merged one.
TEST_F(SyncDroppedChangesTest, ARefusedProjectCreationIsShownAtOnceEachTime) {
    const std::string p = "/home/u/Projects/New/";
    Refused(CREATE_PROJECT_PERMISSIONS_DENIED, p + "a");
    Refused(CREATE_PROJECT_PERMISSIONS_DENIED, p + "b");
    Refused(CREATE_PROJECT_PERMISSIONS_DENIED, p + "c");
    EXPECT_EQ(Texts().size(), 3u);
    for (const Pairs& m : m_Events.m_Messages) EXPECT_EQ(Value(m, "url-text"), "");
    // Nothing is left to send when the window ends.
    Advance(3.0);
    EXPECT_EQ(Texts().size(), 3u);
}

TEST_F(SyncDroppedChangesTest, ChangesOutsideTheMasterProjectFolderAndAfterHaltAreNotShown) {
    Refused(UPDATE_PERMISSIONS_DENIED, "/home/u/Other/P/a");
    // "a" has no slash after it, so it is not taken for a project and the report is dropped.
    Refused(UPDATE_PERMISSIONS_DENIED, "/home/u/Projects/a");  // no project folder
    Refused(UPDATE_PERMISSIONS_DENIED, "/home/u/ProjectsX/P/a");
    EXPECT_TRUE(Texts().empty());
    // Halt drops what waits.
    Refused(UPDATE_PERMISSIONS_DENIED, "/home/u/Projects/P/a");
    // The change to "a" is shown at once and is the one message counted at the end; "b" is still
    // waiting when Halt comes.
    Refused(UPDATE_PERMISSIONS_DENIED, "/home/u/Projects/P/b");
    m_Notices.Halt();
    // Goes past the 3 s after which "b" would have been sent.
    Advance(5.0);
    // Q has no entry yet, so before Halt this report would have been shown at once.
    Refused(UPDATE_PERMISSIONS_DENIED, "/home/u/Projects/Q/a");
    EXPECT_EQ(Texts().size(), 1u);
}

// The heading counts all 7 files, the list stops after f5, and "..." stands for the other two. The
// folder "d" does not appear.
TEST_F(SyncDroppedChangesTest, UnreadableFilesListAtMostFive) {
    std::vector<std::string> paths;
    for (int i = 1; i <= 7; ++i) paths.push_back("/home/u/Projects/P" + std::to_string(i) + "/d/f" + std::to_string(i));
    m_Notices.NotifyCacheError(paths, 7);
    Run();
    ASSERT_EQ(m_Events.m_Messages.size(), 1u);
    const Pairs& m = m_Events.m_Messages[0];
    EXPECT_EQ(Value(m, "id"), "sync-cache-error");
    EXPECT_EQ(Value(m, "timeout"), "86400");
    EXPECT_EQ(Value(m, "url-text"), "<none>");
    EXPECT_EQ(Value(m, "text"),
              "7 files changed.\n\nYou don't have read access to these files. Changes are not sync'ed.\n\n"
              "File f1 in project: P1\nFile f2 in project: P2\nFile f3 in project: P3\nFile f4 in project: P4\n"
              "File f5 in project: P5\n...");
    // The name holds printf directives and must come out unchanged: it may be inserted as text but
    // never used as a format.
    m_Notices.NotifyCacheError({"/home/u/Projects/P/%s%n.txt"}, 1);
    m_Notices.NotifyCacheError({"/elsewhere/x"}, 1);
    // This call and the one before add one message between them, with project and file name both
    // empty. Unlike a refused change, an unreadable one is not dropped for want of a project name.
    m_Notices.NotifyCacheError({}, 0);
    Run();
    ASSERT_EQ(m_Events.m_Messages.size(), 3u);
    EXPECT_EQ(Value(m_Events.m_Messages[1], "text"),
              "File P/%s%n.txt changed.\n\nYou don't have read access to this file. Changes are not sync'ed.");
    EXPECT_EQ(Value(m_Events.m_Messages[2], "text"),
              "File / changed.\n\nYou don't have read access to this file. Changes are not sync'ed.");
}

// The name has to be far longer than the limit, so that the cut falls inside it.
TEST_F(SyncDroppedChangesTest, LongNamesAreCutAtACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 600; ++i) name += "\xC3\xA9";  // 1,200 bytes of "é"
    Refused(UPDATE_PERMISSIONS_DENIED, "/home/u/Projects/P/" + name);
    ASSERT_EQ(Texts().size(), 1u);
    const std::string text = Texts()[0];
    EXPECT_LE(text.size(), 1023u);
    // The text begins with the name, so after the cut nothing but two-byte characters is left and
    // an even size means none was split. A plain cut at 1,023 bytes would leave half of one; whole
    // characters give 1,022 at most.
    EXPECT_EQ(text.size() % 2, 0u);  // whole two-byte characters only
}

}  // namespace
}  // namespace velko::sync
