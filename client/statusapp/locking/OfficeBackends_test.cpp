/*
 * Tests a parser that turns line-based text into processes, windows and saved flags, a backend
 * that polls a file of such text, and a backend that answers a close as not running. The polling
 * test rewrites one script file and calls Poll by hand, so each expectation shows what a single
 * poll told the recording listener. Both backends must also hold back the result of a close until
 * a later poll or loop pass.
 */
#include "client/statusapp/locking/OfficeBackends.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

// Turns each callback into a short string in one list, so a test can compare order and number of
// calls at once.
class CRecordingListener : public collab::IOfficeBackendListener {
public:
    void OnProcessActivated(const collab::SOfficeProcess& p) override { calls.push_back("activated " + std::to_string(p.pid)); }
    void OnProcessTerminated(int pid) override { calls.push_back("terminated " + std::to_string(pid)); }
    void OnDesktopSwitched() override { calls.push_back("desktop"); }
    void OnWindowsChanged(int pid) override { calls.push_back("windows " + std::to_string(pid)); }
    std::vector<std::string> calls;
};

TEST(OfficeScript, ParsesLinesWithBlanksInPathsAndSkipsBrokenOnes) {
    const SOfficeScript script = ParseOfficeScript(
        "process 12 com.microsoft.Word Word Processor\n"
        "front 12\n"
        "window 12 3 1 0 /sync/team/my plan.docx\n"
        "window 12 x 1 0 /broken\n"
        "saved 0 /sync/team/my plan.docx\n"
        "nonsense\n");
    ASSERT_EQ(script.processes.size(), 1u);
    EXPECT_EQ(script.processes[0].name, "Word Processor");
    EXPECT_EQ(script.front, 12);
    // Two window lines name pid 12, but the one with x in a numeric place is dropped, so one
    // window is left.
    ASSERT_EQ(script.windows.at(12).size(), 1u);
    EXPECT_EQ(script.windows.at(12)[0].documentPath, "/sync/team/my plan.docx");
    // The script line holds no title; the expected one is the last component of the path, blank
    // included.
    EXPECT_EQ(script.windows.at(12)[0].title, "my plan.docx");
    EXPECT_TRUE(script.windows.at(12)[0].focused);
    EXPECT_EQ(script.saved.at("/sync/team/my plan.docx"), false);
}

TEST(OfficeScript, ChangesOfTheFileReachTheListenerOnce) {
    velko::testing::CTempFolder dir;
    platform::CVirtualClock clock(100.0);
    platform::CEventLoop loop(&clock);
    const std::string path = dir.Path() + "/office";
    // The temporary stream closes at the end of its statement, so the text is in the file before
    // the next Poll reads it.
    auto write = [&](const std::string& text) {
        std::ofstream(path, std::ios::trunc) << text;
    };
    CScriptFileOfficeBackend backend(loop, path);
    CRecordingListener listener;
    backend.SetListener(&listener);
    backend.Poll();  // no file yet
    EXPECT_TRUE(listener.calls.empty());

    write("process 7 com.microsoft.Word Word\nfront 7\nwindow 7 1 1 0 /sync/a.docx\nsaved 1 /sync/a.docx\n");
    backend.Poll();
    backend.Poll();  // unchanged: nothing again
    // The order counts too: the windows of pid 7 are reported before its activation.
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"windows 7", "activated 7"}));
    EXPECT_EQ(backend.RunningProcesses().size(), 1u);
    EXPECT_EQ(backend.IsDocumentSaved(7, "/sync/a.docx"), true);

    listener.calls.clear();
    write("process 7 com.microsoft.Word Word\nfront 7\nwindow 7 1 1 0 /sync/a.docx\nsaved 0 /sync/a.docx\n");
    backend.Poll();
    // Only the saved flag changed from 1 to 0. No callback reports that; it has to be asked for.
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(backend.IsDocumentSaved(7, "/sync/a.docx"), false);

    // A close is answered on a later poll and logged beside the script.
    int closed = 1;
    backend.CloseDocument(7, "/sync/a.docx", collab::ESaving::Yes, [&](int result) { closed = result; });
    // Still the preset 1, so the callback did not run inside CloseDocument.
    EXPECT_EQ(closed, 1);
    backend.Poll();
    EXPECT_EQ(closed, collab::kClosed);
    std::ifstream calls(path + ".calls");
    std::string line;
    std::getline(calls, line);
    EXPECT_EQ(line, "close 7 /sync/a.docx yes");

    write("");
    backend.Poll();
    // Only the last call is compared, so other reports of this poll may come before it.
    EXPECT_EQ(listener.calls.back(), "terminated 7");
    EXPECT_TRUE(backend.RunningProcesses().empty());
}

TEST(OfficeScript, NullBackendAnswersClosesLaterAsNotRunning) {
    platform::CVirtualClock clock(100.0);
    platform::CEventLoop loop(&clock);
    CNullOfficeBackend backend(loop);
    int result = 1;
    backend.CloseDocument(1, "/a", collab::ESaving::Ask, [&](int r) { result = r; });
    EXPECT_EQ(result, 1);
    loop.RunInMode(0, false);
    EXPECT_EQ(result, collab::kNotRunning);
}

}  // namespace
}  // namespace velko::statusapp
