/*
 * Exercises smart locking's view of LibreOffice from lock file text up to the reports a listener
 * receives. The name and text parsers are checked first, then a backend over real temporary
 * folders, and last the matching of documents to desktop windows supplied by the tests. Time comes
 * from a virtual clock, so latency and poll timers move only when a test advances it and then runs
 * the loop. Reports are collected as strings, which lets a test compare what was reported and in
 * which order.
 */
#include "client/statusapp/locking/LibreOfficeBackend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::statusapp {
namespace {

// The login and host that the second and third fields of a lock file must both equal for its
// document to count as open here.
const SLockIdentity kMe{"jane", "desk7"};

// Text of a lock file owned by kMe: full name, login, host, date and profile URL, separated by
// commas and ended by a semicolon. The full name goes in unescaped, so a comma in it must be
// passed as "\\,", or it would shift login and host by one field.
std::string Own(const std::string& fullName = "Jane Doe") {
    return fullName + ",jane,desk7,18.12.2026 06:40,file:///home/jane/.config/libreoffice/4;";
}

// Turns each report into one string, in order of arrival. An activated process is recorded by its
// bundle, so one with an empty bundle appears as "activated " with the trailing blank.
class CLibreOfficeListener : public collab::IOfficeBackendListener {
public:
    void OnProcessActivated(const collab::SOfficeProcess& p) override { calls.push_back("activated " + p.bundle); }
    void OnProcessTerminated(int pid) override { calls.push_back("terminated " + std::to_string(pid)); }
    void OnDesktopSwitched() override { calls.push_back("desktop"); }
    void OnWindowsChanged(int) override { calls.push_back("windows"); }
    std::vector<std::string> calls;
};

// The name between ".~lock." and the final "#" must be usable as a single entry beside the lock
// file. The three middle cases leave an empty name, "." and "..", of which the last two would name
// the folder itself and its parent. Quotes, semicolons and "$(x)" are ordinary characters and come
// through unchanged.
TEST(LibreOfficeLockFiles, DocumentNamesAreOnePlainComponent) {
    const struct {
        const char* lockName;
        const char* document;  // null: no lock file name
    } cases[] = {
        {".~lock.plan.odt#", "plan.odt"},
        {".~lock.a\"b'c;$(x).odt#", "a\"b'c;$(x).odt"},
        {".~lock.#", nullptr},
        {".~lock..#", nullptr},
        {".~lock...#", nullptr},
        {".~lock.plan.odt", nullptr},
        {"~lock.plan.odt#", nullptr},
        {"plan.odt", nullptr},
    };
    for (const auto& c : cases) {
        const auto name = LockedDocumentName(c.lockName);
        if (c.document) {
            ASSERT_TRUE(name.has_value()) << c.lockName;
            EXPECT_EQ(*name, c.document);
        } else {
            EXPECT_FALSE(name.has_value()) << c.lockName;
        }
    }
    // The explicit length of 11 keeps the NUL inside the string. Without it the text would end at
    // ".~lock.a" and be refused for its missing "#", leaving the NUL untested.
    EXPECT_FALSE(LockedDocumentName(std::string(".~lock.a\0b#", 11)).has_value());
}

TEST(LibreOfficeLockFiles, OwnerFieldsHonourEscapes) {
    // A backslash takes the separator meaning from the comma or semicolon after it and is itself
    // dropped, so "ja\\;ne" is the login "ja;ne". What follows the first unescaped semicolon does
    // not disturb the fields before it.
    const auto owner = ParseLockFileText("Doe\\, Jane,ja\\;ne,desk7,date,url;trailing,x,y");
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->fullName, "Doe, Jane");
    EXPECT_EQ(owner->login, "ja;ne");
    EXPECT_EQ(owner->host, "desk7");
    EXPECT_FALSE(ParseLockFileText("only,two").has_value());
    EXPECT_FALSE(ParseLockFileText("").has_value());
}

// Each case plants one entry named ".~lock.doc.odt#" in a project folder; the document is open
// here only for a small regular file naming this login on this host.
TEST(LibreOfficeBackend, OnlyOwnSmallRegularLockFilesOpenDocuments) {
    enum EKind { kFile, kLinkToOwn, kFifo, kFolder };
    // The two limit cases pad a valid text with blanks after its semicolon, to exactly
    // kMaxLockFileBytes and to one byte more. Their owner fields are identical, so size alone
    // decides between them.
    const struct {
        const char* label;
        EKind kind;
        std::string text;
        bool open;
    } cases[] = {
        {"own", kFile, Own(), true},
        {"own without full name", kFile, Own(""), true},
        {"own, escaped comma in the name", kFile, Own("Doe\\, Jane"), true},
        {"own, exactly the limit", kFile, Own() + std::string(kMaxLockFileBytes - Own().size(), ' '), true},
        {"own, one byte over the limit", kFile, Own() + std::string(kMaxLockFileBytes + 1 - Own().size(), ' '), false},
        {"another user", kFile, "Jim,jim,desk7,date,url;", false},
        {"this user on another host", kFile, "Jane,jane,laptop,date,url;", false},
        {"unparsable", kFile, "garbage", false},
        {"empty", kFile, "", false},
        {"link to an own lock file", kLinkToOwn, Own(), false},
        {"fifo", kFifo, "", false},
        {"folder", kFolder, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        velko::testing::CTempFolder root, outside;
        root.MakeFolder("team/sub");
        const std::string lock = root.File("team/sub/.~lock.doc.odt#");
        switch (c.kind) {
            case kFile: root.Write("team/sub/.~lock.doc.odt#", c.text); break;
            // The link's target is a valid own lock file outside the followed root, so a document
            // opened here could only come from following the link.
            case kLinkToOwn: root.Link("team/sub/.~lock.doc.odt#", outside.Write("real#", c.text)); break;
            // Opening a FIFO for reading normally blocks until a writer appears; a backend that
            // did so here would hang the test instead of failing an expectation.
            case kFifo: ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); break;
            case kFolder: root.MakeFolder("team/sub/.~lock.doc.odt#"); break;
        }
        // Clock, loop and backend are declared in this order because destruction runs backwards:
        // the backend must go while its loop still exists.
        platform::CVirtualClock clock(10.0);
        platform::CEventLoop loop(&clock);
        CLibreOfficeBackend backend(loop, kMe, [](const std::string&) { return true; });
        CLibreOfficeListener listener;
        // Set before the roots, because SetProjectRoots lists them at once and the reports of that
        // listing are counted below.
        backend.SetListener(&listener);
        backend.SetProjectRoots({root.Path()});
        const std::vector<std::string> expected =
            c.open ? std::vector<std::string>{root.File("team/sub/doc.odt")} : std::vector<std::string>{};
        EXPECT_EQ(backend.OpenDocuments(), expected);
        EXPECT_EQ(backend.RunningProcesses().size(), c.open ? 1u : 0u);
        // An opened document gives two reports, the activated process and the changed windows.
        EXPECT_EQ(listener.calls.size(), c.open ? 2u : 0u);
        // Looking again (as an inotify report would) changes nothing.
        backend.LookAt(root.File("team/sub"), {".~lock.doc.odt#"});
        EXPECT_EQ(backend.OpenDocuments(), expected);
        backend.SetProjectRoots({});
    }
}

TEST(LibreOfficeBackend, OpenAndCloseFollowTheLockFilesThroughInotify) {
    velko::testing::CTempFolder root;
    root.MakeFolder("p");
    root.Write("p/.~lock.old.ods#", Own());
    platform::CVirtualClock clock(10.0);
    platform::CEventLoop loop(&clock);
    CLibreOfficeBackend backend(loop, kMe, [](const std::string&) { return true; });
    CLibreOfficeListener listener;
    backend.SetListener(&listener);
    // The trailing slash is dropped from the stored root, so document paths built from it contain
    // no double slash.
    backend.SetProjectRoots({root.Path() + "/"});
    EXPECT_EQ(backend.ProjectRoots(), std::vector<std::string>{root.Path()});
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"activated org.libreoffice.LibreOffice", "windows"}));

    // A name a shell would choke on is a name like any other.
    const std::string odd = "a\"b'c;$(x).odt";
    root.Write("p/.~lock." + odd + "#", Own());
    // Runs the loop until the given number of documents is open. Each check moves the virtual
    // clock by 0.1 s, since the kLatency of 0.3 s for gathering inotify events would otherwise
    // never pass.
    auto waitFor = [&](size_t count) {
        return velko::testing::Pump(loop, [&] {
            clock.Advance(0.1);
            return backend.OpenDocuments().size() == count;
        });
    };
    ASSERT_TRUE(waitFor(2));
    auto windows = backend.Windows(CLibreOfficeBackend::kLockFilesPid);
    ASSERT_EQ(windows.size(), 2u);
    for (const auto& w : windows) {
        EXPECT_FALSE(w.rect.IsZero());
        // The newest document has the focus.
        EXPECT_EQ(w.focused, w.documentPath == root.File("p/" + odd)) << w.documentPath;
        EXPECT_EQ(w.title, w.documentPath.substr(w.documentPath.rfind('/') + 1));
    }
    EXPECT_NE(windows[0].id, windows[1].id);
    EXPECT_TRUE(backend.Windows(1234).empty());
    // With no window source set, nothing can show another program in front, so the lock file
    // process counts as frontmost.
    EXPECT_EQ(backend.FrontmostProcess()->pid, CLibreOfficeBackend::kLockFilesPid);

    ASSERT_EQ(::unlink(root.File("p/.~lock.old.ods#").c_str()), 0);
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(backend.OpenDocuments(), std::vector<std::string>{root.File("p/" + odd)});
    // The program stays known while the backend lives; only its windows changed.
    EXPECT_EQ(listener.calls.back(), "windows");
    EXPECT_EQ(std::count(listener.calls.begin(), listener.calls.end(), "activated org.libreoffice.LibreOffice"), 1);

    // Another user's lock file written later opens nothing.
    root.Write("p/.~lock.theirs.odt#", "Jim,jim,desk7,date,url;");
    // That a document stays closed cannot be waited for, so an own lock file is written after the
    // foreign one. The odd name and mine.odt make two, and the list of paths then shows that
    // theirs.odt is not among them.
    root.Write("p/.~lock.mine.odt#", Own());
    ASSERT_TRUE(waitFor(2));
    EXPECT_EQ(backend.OpenDocuments(), (std::vector<std::string>{root.File("p/" + odd), root.File("p/mine.odt")}));

    // A root no longer followed closes its documents.
    backend.SetProjectRoots({});
    // Checked without running the loop: dropping a root closes its documents within the call.
    EXPECT_TRUE(backend.OpenDocuments().empty());
}

TEST(LibreOfficeBackend, CloseAnswersLaterAndOpenPassesThePathAsOneArgument) {
    platform::CVirtualClock clock(10.0);
    platform::CEventLoop loop(&clock);
    std::vector<std::string> opened;
    CLibreOfficeBackend backend(loop, kMe, [&](const std::string& path) {
        opened.push_back(path);
        return true;
    });
    // 99 stands for "not answered yet"; it must still be there when CloseDocument returns, because
    // the answer comes from the loop and not from inside the call.
    int answer = 99;
    backend.CloseDocument(CLibreOfficeBackend::kLockFilesPid, "/p/a.odt", collab::ESaving::Yes, [&](int r) { answer = r; });
    EXPECT_EQ(answer, 99);
    loop.RunInMode(0, false);
    EXPECT_EQ(answer, collab::kCloseFailed);

    EXPECT_TRUE(backend.OpenDocument(0, "/p/a\"b'c;$(x).odt"));
    // A path starting with "-" would be read by the program as an option. It is refused before the
    // opener is called, as is the empty path, so the opener has seen just one path.
    EXPECT_FALSE(backend.OpenDocument(0, "--infilter=x"));
    EXPECT_FALSE(backend.OpenDocument(0, ""));
    EXPECT_EQ(opened, std::vector<std::string>{"/p/a\"b'c;$(x).odt"});
    // A close still waiting when the backend goes never runs.
    backend.CloseDocument(CLibreOfficeBackend::kLockFilesPid, "/p/a.odt", collab::ESaving::No, [&](int r) { answer = r + 1000; });
}

}  // namespace
}  // namespace velko::statusapp

namespace velko::statusapp {
namespace {

// The default rectangle differs from kNominalRect, so a window taken from the snapshot can be told
// from the nominal one.
SX11Window XWindow(uint32_t id, const std::string& title, collab::SRect rect = {10, 20, 800, 500}, int pid = 77) {
    SX11Window w;
    w.id = id;
    w.pid = pid;
    w.title = title;
    w.rect = rect;
    return w;
}

// A title has to carry the document's full name and LibreOffice's suffix. Window 1 has the name
// but belongs to another program, and window 2 only begins with it, so plan.odt gets window 3. A
// "(read-only)" mark between name and suffix does not prevent a match.
TEST(LibreOfficeWindows, DocumentsAreMatchedToLibreOfficeTitlesOnly) {
    const std::vector<SX11Window> windows = {
        XWindow(1, "plan.odt - gedit"),
        XWindow(2, "plan.odt.bak - LibreOffice Writer"),
        XWindow(3, "plan.odt - LibreOffice Writer"),
        XWindow(4, "a\"b'c;$(x).ods (read-only) - LibreOffice Calc"),
        XWindow(5, "twin.odt - LibreOffice Writer"),
        XWindow(6, "Untitled 1 - LibreOffice Writer"),
    };
    const auto matched = MatchDocumentWindows(
        {"/p/plan.odt", "/p/a\"b'c;$(x).ods", "/p/one/twin.odt", "/p/two/twin.odt", "/p/gone.odt"}, windows);
    const std::map<std::string, uint32_t> expected = {{"/p/plan.odt", 3}, {"/p/a\"b'c;$(x).ods", 4}};
    std::map<std::string, uint32_t> got;
    for (const auto& [path, window] : matched) got[path] = window.id;
    // Two documents of one name cannot be told apart by title: neither gets a window.
    EXPECT_EQ(got, expected);
}

// A backend whose desktop is m_Snapshot: the source returns a copy at each look, so a test edits
// the member and polls again. No X server is needed, and m_Snapshots counts the looks.
class LibreOfficeWithWindows : public ::testing::Test {
protected:
    void SetUp() override {
        m_Root.MakeFolder("p");
        m_Backend.SetListener(&m_Listener);
        m_Backend.SetWindowSource([this] {
            ++m_Snapshots;
            return m_Snapshot;
        });
        m_Snapshot.valid = true;
    }
    // Calls LookAt directly instead of following a root, so the document is open on return without
    // waiting for inotify.
    void Open(const std::string& name) {
        m_Root.Write("p/.~lock." + name + "#", Own());
        m_Backend.LookAt(m_Root.File("p"), {".~lock." + name + "#"});
    }
    velko::testing::CTempFolder m_Root;
    platform::CVirtualClock m_Clock{10.0};
    platform::CEventLoop m_Loop{&m_Clock};
    CLibreOfficeBackend m_Backend{m_Loop, kMe, [](const std::string&) { return true; }};
    CLibreOfficeListener m_Listener;
    SX11Snapshot m_Snapshot;
    int m_Snapshots = 0;
};

TEST_F(LibreOfficeWithWindows, FoundWindowsGiveGeometryFocusAndFrontmost) {
    m_Snapshot.windows = {XWindow(0x400007, "plan.odt - LibreOffice Writer", {100, 80, 1000, 600}),
                          XWindow(0x500001, "Terminal")};
    m_Snapshot.active = 0x500001;
    // Advancing by exactly one poll interval and running the loop tests the timer itself; the
    // later steps call PollWindows directly.
    Open("plan.odt");
    // Known but not frontmost: another program's window is active.
    EXPECT_EQ(m_Listener.calls, std::vector<std::string>{"windows"});
    EXPECT_FALSE(m_Backend.FrontmostProcess().has_value());
    auto windows = m_Backend.Windows(CLibreOfficeBackend::kLockFilesPid);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].id, 0x400007u);
    EXPECT_EQ(windows[0].rect, (collab::SRect{100, 80, 1000, 600}));
    EXPECT_FALSE(windows[0].focused);

    // The document's window becomes active.
    m_Listener.calls.clear();
    m_Snapshot.active = 0x400007;
    m_Clock.Advance(CLibreOfficeBackend::kWindowPollSeconds);
    m_Loop.RunInMode(0, false);
    EXPECT_EQ(m_Listener.calls, (std::vector<std::string>{"activated org.libreoffice.LibreOffice", "windows"}));
    EXPECT_TRUE(m_Backend.Windows(CLibreOfficeBackend::kLockFilesPid)[0].focused);

    // Nothing changed: nothing reported.
    m_Listener.calls.clear();
    m_Backend.PollWindows();
    EXPECT_TRUE(m_Listener.calls.empty());

    // Minimised, then another desktop.
    m_Snapshot.windows[0].hidden = true;
    m_Backend.PollWindows();
    EXPECT_EQ(m_Listener.calls, std::vector<std::string>{"windows"});
    EXPECT_TRUE(m_Backend.Windows(CLibreOfficeBackend::kLockFilesPid)[0].minimised);
    m_Listener.calls.clear();
    // Windows and active window stay as they were, so the switch is reported alone.
    m_Snapshot.currentDesktop = 1;
    m_Backend.PollWindows();
    EXPECT_EQ(m_Listener.calls, std::vector<std::string>{"desktop"});

    // Another program comes to the front: an unwatched process is reported active.
    m_Listener.calls.clear();
    m_Snapshot.active = 0x500001;
    m_Backend.PollWindows();
    // The other program is reported with an empty bundle, hence the trailing blank; "windows"
    // follows because the document's window lost the focus.
    EXPECT_EQ(m_Listener.calls, (std::vector<std::string>{"activated ", "windows"}));
}

TEST_F(LibreOfficeWithWindows, UnmatchedDocumentsKeepTheNominalRectangleAndAreNeverFocused) {
    m_Snapshot.windows = {XWindow(0x400007, "Untitled 1 - LibreOffice Writer")};
    // The active window is LibreOffice's own but shows no known document. With a window source
    // set, being the newest document no longer gives plan.odt the focus.
    m_Snapshot.active = 0x400007;
    Open("plan.odt");
    auto windows = m_Backend.Windows(CLibreOfficeBackend::kLockFilesPid);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].rect, CLibreOfficeBackend::kNominalRect);
    EXPECT_FALSE(windows[0].focused);
    // No documents: the desktop is not asked.
    ASSERT_EQ(::unlink(m_Root.File("p/.~lock.plan.odt#").c_str()), 0);
    m_Backend.LookAt(m_Root.File("p"), {".~lock.plan.odt#"});
    // Read after the last document has closed, so a look made while closing is not counted. Five
    // poll intervals then pass, and a timer still running would raise the count.
    const int asked = m_Snapshots;
    m_Clock.Advance(5 * CLibreOfficeBackend::kWindowPollSeconds);
    m_Loop.RunInMode(0, false);
    EXPECT_EQ(m_Snapshots, asked);
}

}  // namespace
}  // namespace velko::statusapp
