/*
 * Drives the edit session engine from outside: agent events go in through the dispatcher, and the
 * fakes record what the engine sends and shows, largely as text lines in one shared journal. Files
 * live in a temporary folder and time comes from a virtual clock, so a save is played by setting a
 * file's modification time from that clock and calling CheckDates in place of the timer. The usual
 * order is Edit, Download, Advance, SetModified, CheckDates, then the server's answer to the
 * upload. Clearing the journal in between limits later checks to what follows.
 */
#include "client/statusapp/editsessions/LocalEditSessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fstream>
#include <map>
#include <set>

#include "client/common/agents/AgentEventDispatcher.h"
#include "client/statusapp/editsessions/testing/EditSessionsFakes.h"
#include "common/config/ConfigStore.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using testing::CFakeEditHost;
using testing::CFakeSender;
using testing::CRecordingDelegate;
using testing::SJournal;

// A folder that cannot be opened gives an empty set, the same as an empty folder. Names starting
// with a dot are kept, apart from the two directory entries themselves.
std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* e = readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(dir);
    }
    return names;
}

void WriteFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets access and modification time alike, splitting the seconds into a whole part and
// nanoseconds: 1700000000.25 becomes 1700000000 s and 250000000 ns. A link would get the time
// itself instead of its target. The ASSERT leaves only this helper, so the calling test goes on
// after a failure here.
void SetModified(const std::string& path, double seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(seconds);
    times[0].tv_nsec = times[1].tv_nsec = long((seconds - double(time_t(seconds))) * 1e9);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The order of the members matters: config is built from temp and cache from config, the loop
// takes the clock, and both fakes hold the journal. The engine stands last so that it is destroyed
// first, while everything it was given still exists.
struct SEditFixture : ::testing::Test {
    velko::testing::CTempFolder temp;
    std::string config = temp.Path() + "/config";
    std::string cache = config + "/Local";
    platform::CVirtualClock clock;
    platform::CEventLoop loop{&clock};
    client::CAgentEventDispatcher dispatcher;
    SJournal journal;
    CFakeSender sender{journal};
    CFakeEditHost host{journal};
    CRecordingDelegate delegate;
    std::unique_ptr<CLocalEditSessions> engine;

    // Only config is made here. The folder Local below it is made by the engine's own start.
    void SetUp() override {
        ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
        Start();
    }
    // Also used to play a restart. The tests reset the engine first, because a plain assignment
    // would build the new engine while the old one was still alive.
    void Start() {
        engine = CLocalEditSessions::Create(loop, dispatcher, sender, host, config);
        ASSERT_TRUE(engine);
        engine->SetDelegate(&delegate);
    }
    // The virtual clock's time moved to the Unix epoch, the base that file times use. Without the
    // added constant a file's date would lie decades away from the engine's time.
    double Wall() { return clock.AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970; }
    void Advance(double seconds) { clock.Advance(seconds); }

    void Event(const std::string& name, const std::map<std::string, std::string>& pairs) {
        NotificationDictionary d;
        for (const auto& [k, v] : pairs) d.SetString(k, v);
        dispatcher.NotifyAgentEvent(name, d, std::string("1"));
    }
    // The parent id is fixed at 9 and lut has a default, which is why both turn up again in the
    // expected upload requests.
    void Edit(const std::string& id, const std::string& name, const std::string& lut = "1700000000123") {
        Event("execute_command", {{"command", "edit"}, {"file-id", id}, {"file-name", name}, {"parent-id", "9"},
                                  {"lut", lut}});
    }
    // The agent's whole download of a file that has a session: answer, transfer, end.
    void Download(const std::string& id, const std::string& name, const std::string& content,
                  const std::string& lockedBy = "") {
        // The answer ties the file's id to a transfer id. The start and end events below carry
        // only the transfer id ("t12" for file 12), so they can find their session only after this
        // answer.
        Event("server_response", {{"command", "browse-file"}, {"file-id", id}, {"transfer-id", "t" + id},
                                  {"request-id", "r" + id}, {"lockedby", lockedBy}, {"project-id", "p1"}});
        const std::string path = cache + "/" + id + "/" + name;
        // The copy has to be on disk before the end event, which makes the engine open it. Its
        // date is set from the virtual clock, since the real time of writing would have no
        // relation to the times the engine compares.
        WriteFile(path, content);
        SetModified(path, Wall());
        Event("sync_dw_file_start", {{"file-id", "t" + id}, {"size", std::to_string(content.size())}, {"start-offset", "0"}});
        Event("sync_dw_file_end", {{"file-id", "t" + id}, {"result", "0"}});
    }
    // A missing session fails the test but yields an empty one, so the checks that follow do not
    // read through a null pointer. The reference points into the engine and ends with the session.
    const SEditSession& At(size_t i) {
        const SEditSession* s = engine->SessionAtIndex(i);
        EXPECT_NE(s, nullptr);
        static SEditSession none;
        return s ? *s : none;
    }
    std::vector<std::string> Requests() const {
        std::vector<std::string> out;
        // The prefix is 19 characters long, so the rest keeps its leading space. That is why the
        // expected requests start with " command=".
        for (const std::string& line : journal.lines)
            if (line.rfind("post 1 sync_request", 0) == 0) out.push_back(line.substr(19));
        return out;
    }
    // Compares whole lines, so an expected text has to match a journal line exactly, path
    // included.
    bool Has(const std::string& line) const {
        return std::find(journal.lines.begin(), journal.lines.end(), line) != journal.lines.end();
    }
};

TEST(EditSessionTexts, DetailTextsAndPictures) {
    SEditSession s;
    s.state = kSessionDownloading;
    EXPECT_EQ(DetailTextForSession(s), "");
    s.SetSize(2048);
    s.AddTransfered(4096);  // capped at the size
    EXPECT_EQ(s.transferedSize, 2048);
    EXPECT_NE(DetailTextForSession(s).find("Syncing "), std::string::npos);
    // The states are written as plain numbers on purpose of the check: renumbering the constants
    // would make these texts fail, and the sessions file stores the state as a number too.
    const std::pair<unsigned, const char*> texts[] = {
        {1, "Download Failed!"}, {3, "Pending changes..."},
        {5, "Cannot sync file because another user changed the file"},
        {6, "Cannot sync file because another user locked the file"},
        {14, "Failed to upload file. Your changes are not saved"}, {15, "Canceled..."}, {16, "Discarded..."},
        {17, "Finishing..."},
    };
    for (const auto& [state, text] : texts) {
        s.state = state;
        EXPECT_EQ(DetailTextForSession(s), text) << state;
    }
    // The state's picture comes first and the lock's second. Lock value 1 gives the red lock, 2
    // the plain one and 0 none.
    s.state = 2;
    s.locked = 1;
    EXPECT_EQ(ImagesForSession(s), (std::vector<std::string>{"in-sync", "locked_red"}));
    s.state = 9;
    s.locked = 2;
    EXPECT_EQ(ImagesForSession(s), (std::vector<std::string>{"permissionViolation", "locked"}));
    s.state = 4;
    s.locked = 0;
    EXPECT_EQ(ImagesForSession(s), (std::vector<std::string>{"syncing"}));
}

// A code outside the list falls back to 14, the general upload failure, and so does an empty one.
// An answer with an empty error means success in the tests below, so that case has to be told
// apart before this mapping is asked.
TEST(EditSessionTexts, ErrorCodesMapToStates) {
    const std::pair<const char*, unsigned> codes[] = {
        {"SyncShareRejectUpdate", 5}, {"FileLockedByOtherUser", 6}, {"FileIdNotFound", 7},
        {"OutOfQuota", 8},           {"NoAccessRightsForUser", 9}, {"NoUpdateRightsForUser", 10},
        {"FileIsDeleted", 11},       {"FileCreationError", 12},    {"ParentFolderIsDeleted", 13},
        {"PUSH_FAILED", 14},         {"", 14},
    };
    for (const auto& [code, state] : codes) EXPECT_EQ(StateForUploadError(code), state) << code;
}

TEST_F(SEditFixture, OutsideIdsAndNamesAreRefusedAndNothingIsWritten) {
    // The first row holds names that are no single file name, the second ids that are not plain
    // digits. "-1" is refused here although the engine uses it itself for a copy still waiting for
    // its id, and "1e3" would pass a lenient number parser.
    const std::pair<const char*, const char*> cases[] = {
        {"12", "../x"}, {"12", "a/b"}, {"12", "."},  {"12", ".."}, {"12", ""},
        {"12/../3", "a.txt"}, {"", "a.txt"}, {"-1", "a.txt"}, {"1e3", "a.txt"}, {"../12", "a.txt"},
    };
    for (const auto& [id, name] : cases) {
        Edit(id, name);
        EXPECT_EQ(engine->Count(), 0u) << id << " / " << name;
    }
    EXPECT_TRUE(Requests().empty());
    // The three folders catch different escapes: the name "../x" under id 12 would land in the
    // cache folder, and the id "../12" would land in config. The exact set for config also shows
    // that no sessions file was written.
    EXPECT_EQ(Entries(config), (std::set<std::string>{"Local"}));
    EXPECT_TRUE(Entries(cache).empty());
    EXPECT_TRUE(Entries(temp.Path()) == (std::set<std::string>{"config"}));
}

TEST_F(SEditFixture, AnEditDownloadsIntoItsFolderOpensAndUploadsEachSave) {
    Edit("12", "report.txt");
    ASSERT_EQ(engine->Count(), 1u);
    const std::string path = cache + "/12/report.txt";
    EXPECT_EQ(Requests(), (std::vector<std::string>{
                              " command=browse-file path=" + path + " fileid=12 format=ORIGINAL_FILE"}));
    // The watch timer and the icon flag come on with the first session; the cancelling test sees
    // both go off with the last.
    EXPECT_TRUE(engine->WatchTimerRunning());
    EXPECT_TRUE(host.iconFlag);

    Download("12", "report.txt", "v1", "u7");
    EXPECT_EQ(At(0).state, kSessionInSync);
    EXPECT_EQ(At(0).locked, 2);
    EXPECT_EQ(At(0).projectID, "p1");
    EXPECT_EQ(host.opened, (std::vector<std::string>{path}));
    EXPECT_TRUE(Has("popup 1 " + path));
    EXPECT_EQ(Entries(config), (std::set<std::string>{"Local", "local_sessions.plist"}));

    engine->CheckDates();  // the first tick only marks the session dormant (throttled: just opened)
    EXPECT_FALSE(Has("popup 2 " + path));
    journal.lines.clear();
    // Moves the save to 5 seconds after the download, so that the file's date is newer than the
    // one the engine recorded.
    Advance(5);
    SetModified(path, Wall());
    engine->CheckDates();
    EXPECT_EQ(At(0).state, kSessionPendingChanges);
    EXPECT_EQ(Requests(), (std::vector<std::string>{" command=browse-putfile filepath=" + path + " contentpath=" +
                                                    path + " fileid=12 filename=report.txt parentid=9 lut=1700000000123"}));
    // The request alone leaves the session pending; the start event makes it uploading. It is
    // matched by the file's path and brings the transfer id "u1", by which the end event is
    // matched.
    Event("sync_up_file_start", {{"filename", path}, {"file-id", "u1"}, {"start-offset", "0"}, {"size", "2"}});
    EXPECT_EQ(At(0).state, kSessionUploading);
    // A save while the upload runs is sent by one more upload after it.
    Advance(1);
    SetModified(path, Wall());
    engine->CheckDates();
    EXPECT_EQ(Requests().size(), 1u);
    // The end of the transfer and the server's answer come as two events. The answer carries the
    // new lut, which the next upload has to send in place of the old one.
    Event("sync_up_file_end", {{"file-id", "u1"}, {"result", "0"}});
    Event("server_response", {{"command", "browse-putfile"}, {"file-id", "12"}, {"file-path", path},
                              {"lut", "1700000009000"}, {"error", ""}});
    EXPECT_EQ(At(0).state, kSessionInSync);
    EXPECT_EQ(At(0).lut, 1700000009000.0);
    EXPECT_TRUE(Has("popup 2 " + path));
    // The second save lies 1 second after the first request and no later than the answer. It is
    // still seen as newer, so the engine may not take the time of the answer as the date of what
    // was uploaded.
    engine->CheckDates();
    ASSERT_EQ(Requests().size(), 2u);
    EXPECT_NE(Requests()[1].find("lut=1700000009000"), std::string::npos);
}

// The server's answer arrives with no start or end event before it. It has to settle the upload by
// itself, or the next tick would find the same date still newer and send the copy again. The
// journal is not cleared, so the two requests are the download and one upload.
TEST_F(SEditFixture, AnUploadWhoseStartWasNotReportedIsNotSentAgain) {
    Edit("12", "a.txt");
    Download("12", "a.txt", "x");
    engine->CheckDates();
    Advance(5);
    SetModified(cache + "/12/a.txt", Wall());
    engine->CheckDates();
    ASSERT_EQ(Requests().size(), 2u);
    Event("server_response", {{"command", "browse-putfile"}, {"file-id", "12"}, {"file-path", cache + "/12/a.txt"},
                              {"lut", "9"}, {"error", ""}});
    Advance(3);
    engine->CheckDates();
    EXPECT_EQ(Requests().size(), 2u);
}

// The first edit opens the copy after its download and the second opens it directly, which gives
// two openings but one request and one session.
TEST_F(SEditFixture, ASecondEditOpensTheExistingCopy) {
    Edit("12", "a.txt");
    Download("12", "a.txt", "x");
    Edit("12", "a.txt");
    EXPECT_EQ(engine->Count(), 1u);
    EXPECT_EQ(host.opened.size(), 2u);
    EXPECT_EQ(Requests().size(), 1u);
}

// Each case has one ground for refusal: a launcher's file type, a script's first line, and the
// execute permission. The first two files have mode 0600, so the permission cannot be what stops
// them.
TEST_F(SEditFixture, CopiesThatCouldRunAreNeverOpened) {
    struct SCase {
        const char* id;
        const char* name;
        const char* content;
        mode_t mode;
    };
    const SCase cases[] = {
        {"21", "run.desktop", "[Desktop Entry]\nType=Application\nExec=sh\n", 0600},
        {"22", "tool", "#!/bin/sh\necho hi\n", 0600},
        {"23", "notes.txt", "plain", 0700},
    };
    for (const SCase& c : cases) {
        Edit(c.id, c.name);
        const std::string path = cache + "/" + c.id + "/" + c.name;
        // The events are sent one by one here instead of through Download, because the mode has to
        // be set between writing the copy and reporting the end, when the engine decides whether
        // to open it.
        Event("server_response", {{"command", "browse-file"}, {"file-id", c.id}, {"transfer-id", std::string("t") + c.id},
                                  {"request-id", "r"}, {"lockedby", ""}, {"project-id", "p"}});
        WriteFile(path, c.content);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        Event("sync_dw_file_end", {{"file-id", std::string("t") + c.id}, {"result", "0"}});
        EXPECT_TRUE(Has(std::string("unable to open ") + c.name)) << c.name;
        EXPECT_TRUE(Has("hide " + path)) << c.name;
    }
    EXPECT_TRUE(host.opened.empty());
}

// The link stands where the folder of session 12 would be made, so cache/12/a.txt would really
// mean outside/a.txt.
TEST_F(SEditFixture, ALinkInPlaceOfTheSessionFolderIsNeverFollowed) {
    const std::string outside = temp.Path() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), (cache + "/12").c_str()), 0);
    Edit("12", "a.txt");
    // No download is asked for into the link's target.
    EXPECT_TRUE(Requests().empty());
    // The file has the name of the session's copy, so a removal by path through the link would hit
    // it and the last check would see that.
    WriteFile(outside + "/a.txt", "secret");
    // Ending removes nothing through the link.
    engine->ForceCloseSession(0);
    EXPECT_EQ(engine->Count(), 0u);
    EXPECT_EQ(ReadFile(outside + "/a.txt"), "secret");
}

TEST_F(SEditFixture, UploadRefusalsSetTheirStateAndTheProblemPopupOnceAnHour) {
    Edit("12", "a.txt");
    Download("12", "a.txt", "x");
    const std::string path = cache + "/12/a.txt";
    journal.lines.clear();
    // Sends a refusal with no upload under way. The engine takes the answer by file id and path,
    // so no request is needed first.
    auto refuse = [&](const std::string& code) {
        Event("server_response", {{"command", "browse-putfile"}, {"file-id", "12"}, {"file-path", path}, {"lut", ""},
                                  {"error", code}});
    };
    refuse("FileLockedByOtherUser");
    EXPECT_EQ(At(0).state, kSessionLockedByOther);
    EXPECT_EQ(std::count(journal.lines.begin(), journal.lines.end(), "popup 3 " + path), 1);
    refuse("FileLockedByOtherUser");  // same state: throttled
    EXPECT_EQ(std::count(journal.lines.begin(), journal.lines.end(), "popup 3 " + path), 1);
    // One second more than an hour, after which the same state may show its popup again.
    Advance(3601);
    refuse("FileLockedByOtherUser");
    EXPECT_EQ(std::count(journal.lines.begin(), journal.lines.end(), "popup 3 " + path), 2);
    refuse("OutOfQuota");  // a new state clears the throttle
    EXPECT_EQ(At(0).state, kSessionOutOfQuota);
    EXPECT_EQ(std::count(journal.lines.begin(), journal.lines.end(), "popup 3 " + path), 3);
    // A conflict needs the discard question.
    EXPECT_FALSE(engine->CloseSession(0));
    EXPECT_EQ(engine->Count(), 1u);
}

// Finishing a locked file is done in two steps: CloseSession sends the unlock request and returns
// true, but the session and its folder stay until the answer comes. An answer saying that the file
// was not locked has reached the same goal and removes them.
TEST_F(SEditFixture, FinishingUnlocksFirstAndFileNotLockedCountsAsUnlocked) {
    Edit("12", "a.txt");
    Download("12", "a.txt", "x", "u7");
    Edit("13", "b.txt");
    Download("13", "b.txt", "y", "u7");
    journal.lines.clear();
    EXPECT_TRUE(engine->CloseSession(0));
    EXPECT_EQ(Requests(), (std::vector<std::string>{" command=unlock-file fileid=12"}));
    EXPECT_EQ(At(0).state, kSessionFinishing);
    EXPECT_TRUE(Entries(cache).count("12"));
    Event("server_response", {{"command", "browse-command"}, {"server-command", "unlockfile"}, {"file-id", "12"},
                              {"error-code", "FileNotLocked"}});
    EXPECT_EQ(engine->Count(), 1u);
    EXPECT_EQ(Entries(cache), (std::set<std::string>{"13"}));
    EXPECT_EQ(delegate.removed, (std::vector<size_t>{0}));
    EXPECT_TRUE(Has("popup 4 " + cache + "/12/a.txt"));

    // With the first session gone, index 0 now means file 13. Another refusal than FileNotLocked
    // keeps the session and shows the error as its state.
    EXPECT_TRUE(engine->CloseSession(0));
    Event("server_response", {{"command", "browse-command"}, {"server-command", "unlockfile"}, {"file-id", "13"},
                              {"error-code", "NoAccessRightsForUser"}});
    EXPECT_EQ(engine->Count(), 1u);
    EXPECT_EQ(At(0).state, kSessionNoAccess);
}

// CloseSession compares the file's date itself instead of relying on the watch, so an edit made
// after the watch went quiet is not lost. It returns true though the session stays, now waiting
// for its upload.
TEST_F(SEditFixture, FinishingAChangedCopyUploadsItFirstEvenWhenDormant) {
    Edit("12", "a.txt");
    Download("12", "a.txt", "x");
    engine->CheckDates();
    Advance(4000);  // dormant: the watch no longer looks
    SetModified(cache + "/12/a.txt", Wall());
    engine->CheckDates();
    journal.lines.clear();
    EXPECT_TRUE(engine->CloseSession(0));
    EXPECT_EQ(At(0).state, kSessionPendingChanges);
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Requests()[0].find(" command=browse-putfile"), 0u);
}

TEST_F(SEditFixture, CancellingADownloadCancelsAndRemoves) {
    Edit("12", "a.txt");
    Event("server_response", {{"command", "browse-file"}, {"file-id", "12"}, {"transfer-id", "t"},
                              {"request-id", "77"}, {"lockedby", "other"}, {"project-id", "p"}});
    EXPECT_EQ(At(0).locked, 1);
    journal.lines.clear();
    EXPECT_TRUE(engine->CloseSession(0));
    // The cancel request carries the request id from the download's answer, not the file id. The
    // session goes at once, without waiting for a reply.
    EXPECT_EQ(Requests(), (std::vector<std::string>{" command=browse-file-cancel request-id=77"}));
    EXPECT_EQ(engine->Count(), 0u);
    EXPECT_FALSE(engine->WatchTimerRunning());
    EXPECT_FALSE(host.iconFlag);
    // The transfer's late failure is no error for a cancelled session.
    Event("sync_dw_file_end", {{"file-id", "t"}, {"result", "1"}});
}

// With an empty transfer id no later event could be matched to this session, so the answer itself
// has to fail it.
TEST_F(SEditFixture, ARefusedDownloadFailsTheSessionInsteadOfWaiting) {
    Edit("12", "a.txt");
    Event("server_response", {{"command", "browse-file"}, {"file-id", "12"}, {"transfer-id", ""},
                              {"request-id", "3"}, {"lockedby", ""}, {"project-id", ""}, {"error", "NOT_FOUND"}});
    EXPECT_EQ(At(0).state, kSessionDownloadFailed);
    EXPECT_TRUE(Has("popup 1 " + cache + "/12/a.txt"));
}

TEST_F(SEditFixture, ACopySetBackInTimeDoesNotStopTheWatchOfTheOthers) {
    Edit("12", "a.txt");
    Download("12", "a.txt", "x");
    Edit("13", "b.txt");
    Download("13", "b.txt", "y");
    engine->CheckDates();
    Advance(10);
    // This session is checked before the other one, so leaving the loop at a copy older than its
    // last upload would hide the change to b.txt. The older copy itself is not uploaded.
    SetModified(cache + "/12/a.txt", Wall() - 100);  // an older version put in place
    SetModified(cache + "/13/b.txt", Wall());
    journal.lines.clear();
    engine->CheckDates();
    EXPECT_EQ(At(0).state, kSessionInSync);
    EXPECT_EQ(At(1).state, kSessionPendingChanges);
}

// The tick comes from the loop here rather than from a direct call, so this also checks that the
// timer is connected to the watch.
TEST_F(SEditFixture, AMissingCopyIsDownloadedAgainAtTheNextTick) {
    Edit("12", "a.txt");
    Download("12", "a.txt", "x");
    ASSERT_EQ(unlink((cache + "/12/a.txt").c_str()), 0);
    journal.lines.clear();
    Advance(3);
    loop.ClockChanged();
    loop.RunInMode(0, false);  // the watch timer's tick
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Requests()[0].find(" command=browse-file path="), 0u);
}

// The agent writes a download aside and places it after reporting its end: the copy is waited
// for by the watch and opened once there; one that never comes fails the session.
TEST_F(SEditFixture, ADownloadReportedEndedBeforeItsCopyIsPlacedOpensOnceItAppears) {
    for (const bool placed : {true, false}) {
        SCOPED_TRACE(placed ? "placed late" : "never placed");
        const std::string id = placed ? "12" : "13";
        const std::string path = cache + "/" + id + "/a.txt";
        Edit(id, "a.txt");
        // The first round's session is still there in the second round, so the new one is the last
        // in the list.
        const size_t index = engine->Count() - 1;
        Event("server_response", {{"command", "browse-file"}, {"file-id", id}, {"transfer-id", "t" + id},
                                  {"request-id", "r" + id}, {"lockedby", ""}, {"project-id", "p1"}});
        // The end is reported without an error while the file is absent. The session has to stay
        // in its downloading state and neither open nor report anything yet.
        Event("sync_dw_file_end", {{"file-id", "t" + id}, {"result", "0"}});
        EXPECT_EQ(At(index).state, kSessionDownloading);
        EXPECT_TRUE(host.opened.empty());
        EXPECT_FALSE(Has("unable to open a.txt"));
        Advance(3);
        engine->CheckDates();
        EXPECT_EQ(At(index).state, kSessionDownloading);
        if (placed) {
            WriteFile(path, "x");
            Advance(3);
            engine->CheckDates();
            EXPECT_EQ(At(index).state, kSessionInSync);
            EXPECT_EQ(host.opened, (std::vector<std::string>{path}));
            EXPECT_TRUE(At(index).startDate.has_value());
            // The fake keeps its list between the rounds; clearing it lets the second round check
            // that nothing was opened.
            host.opened.clear();
        } else {
            // Comes on top of the 3 seconds already waited, so the limit has been passed when the
            // watch looks again.
            Advance(kSessionPlacementSeconds);
            engine->CheckDates();
            EXPECT_EQ(At(index).state, kSessionDownloadFailed);
            EXPECT_TRUE(Has("popup 1 " + path));
            EXPECT_TRUE(host.opened.empty());
        }
    }
}

// The last argument says that the user agreed to replace an existing file. A folder and a link are
// refused even with it, and a regular file is refused without it. A refused attempt leaves the
// session as it was, so another place can be chosen.
TEST_F(SEditFixture, SaveElsewhereReplacesOnlyAConfirmedRegularFile) {
    Edit("12", "a.txt");
    Download("12", "a.txt", "mine");
    const std::string folder = temp.Path() + "/Documents";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "/dir").c_str(), 0700), 0);
    WriteFile(folder + "/dir/keep", "k");
    WriteFile(folder + "/old.txt", "old");
    // The link leads to old.txt, so writing through it would show up in the check of that file's
    // content.
    ASSERT_EQ(symlink((folder + "/old.txt").c_str(), (folder + "/link").c_str()), 0);

    EXPECT_FALSE(engine->CloseSessionByMovingTo(0, folder + "/dir", true));
    EXPECT_EQ(ReadFile(folder + "/dir/keep"), "k");
    EXPECT_FALSE(engine->CloseSessionByMovingTo(0, folder + "/link", true));
    EXPECT_FALSE(engine->CloseSessionByMovingTo(0, folder + "/old.txt", false));
    EXPECT_EQ(ReadFile(folder + "/old.txt"), "old");
    EXPECT_EQ(engine->Count(), 1u);

    EXPECT_TRUE(engine->CloseSessionByMovingTo(0, folder + "/old.txt", true));
    EXPECT_EQ(ReadFile(folder + "/old.txt"), "mine");
    EXPECT_EQ(engine->Count(), 0u);
    EXPECT_TRUE(Entries(cache).empty());
}

// Sending a conflicting copy as a new file passes through a time without a server id: the file is
// renamed at once, the id becomes "-1" and the folder is still called 12. When the server gives
// the id 40, the folder is renamed to it, and only then can the lock be asked for.
TEST_F(SEditFixture, RenameAndSyncAsNewRekeysTheFolderAndLocks) {
    Edit("12", "a.txt");
    Download("12", "a.txt", "x");
    Event("server_response", {{"command", "browse-putfile"}, {"file-id", "12"}, {"file-path", cache + "/12/a.txt"},
                              {"lut", ""}, {"error", "SyncShareRejectUpdate"}});
    EXPECT_FALSE(engine->ForceUpload(0, "../evil.txt"));
    journal.lines.clear();
    ASSERT_TRUE(engine->ForceUpload(0, "a (Ann).txt"));
    const std::string renamed = cache + "/12/a (Ann).txt";
    EXPECT_EQ(At(0).fileID, "-1");
    // Popups are known by their file's path, so a rename has to move the popup along or it would
    // lose its session.
    EXPECT_TRUE(Has("move popup " + cache + "/12/a.txt -> " + renamed));
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_NE(Requests()[0].find("fileid=-1 filename=a (Ann).txt"), std::string::npos);
    // Restart while waiting for the new id: the session comes back under its folder.
    engine.reset();
    Start();
    ASSERT_EQ(engine->Count(), 1u);
    // With the id "-1" the folder cannot be worked out from the id, so it has to come from what
    // was saved.
    EXPECT_EQ(At(0).filePath, renamed);
    // A new id that is no plain number moves nothing.
    Event("server_response", {{"command", "browse-putfile"}, {"file-id", "../../x"}, {"file-path", renamed},
                              {"lut", "5"}, {"error", ""}});
    EXPECT_EQ(At(0).fileID, "-1");
    // The answer brings an id that the engine does not know yet, so the session is found by its
    // path.
    Event("server_response", {{"command", "browse-putfile"}, {"file-id", "40"}, {"file-path", renamed},
                              {"lut", "5"}, {"error", ""}});
    EXPECT_EQ(At(0).fileID, "40");
    EXPECT_EQ(At(0).filePath, cache + "/40/a (Ann).txt");
    EXPECT_EQ(Entries(cache), (std::set<std::string>{"40"}));
    EXPECT_EQ(Requests().back(), " command=lock-file fileid=40");
}

TEST_F(SEditFixture, SessionsComeBackAfterARestartAndTheFileIsReplacedWhole) {
    Edit("12", "a.txt");
    Download("12", "a.txt", "x", "u7");
    Edit("13", "b.txt");  // still downloading: not kept
    struct stat before {};
    ASSERT_EQ(stat(engine->SessionsFile().c_str(), &before), 0);
    // Any change that is saved would do here; the lock's answer makes the engine write its list
    // again, so the two file numbers can be compared.
    Event("server_response", {{"command", "browse-command"}, {"server-command", "lockfile"}, {"file-id", "12"},
                              {"error-code", ""}});
    struct stat after {};
    ASSERT_EQ(stat(engine->SessionsFile().c_str(), &after), 0);
    // A new file put in place, never the old one rewritten: a kill mid-write leaves a whole list.
    EXPECT_NE(before.st_ino, after.st_ino);

    // Copied before the reset, because At returns a reference into the engine. The date has to
    // come back exactly: an earlier one would make the untouched copy look changed and upload it.
    const double last = *At(0).lastUploadDate;
    engine.reset();
    journal.lines.clear();
    Start();
    ASSERT_EQ(engine->Count(), 1u);
    EXPECT_EQ(At(0).filePath, cache + "/12/a.txt");
    EXPECT_EQ(At(0).locked, 2);
    EXPECT_EQ(*At(0).lastUploadDate, last);
    EXPECT_EQ(At(0).lut, 1700000000123.0);
    EXPECT_EQ(Entries(cache), (std::set<std::string>{"12"}));  // the unfinished download's folder went
    // The first tick after a start: the saved popup (once an hour); no upload of an unchanged copy.
    engine->CheckDates();
    EXPECT_TRUE(Has("popup 2 " + cache + "/12/a.txt"));
    Advance(3);
    engine->CheckDates();
    EXPECT_TRUE(Requests().empty());
}

TEST_F(SEditFixture, SessionsFileEntriesAreCheckedAndTheirPathsRecomputed) {
    engine.reset();
    for (const char* id : {"1", "2", "3", "4", "5"}) ASSERT_EQ(mkdir((cache + "/" + id).c_str(), 0700), 0);
    ASSERT_EQ(mkdir((cache + "/.hidden").c_str(), 0700), 0);
    // The link leads to the temporary folder itself, so a clean-up that followed it would delete
    // config and everything else in the test.
    ASSERT_EQ(symlink(temp.Path().c_str(), (cache + "/stray").c_str()), 0);
    plist_t array = plist_new_array();
    // Each dictionary owns the values set in it and the array owns the dictionaries, so the single
    // plist_free below releases them all.
    auto entry = [&](const char* id, const char* name, const char* path, bool lastDate) {
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "file-id", plist_new_string(id));
        plist_dict_set_item(d, "file-name", plist_new_string(name));
        plist_dict_set_item(d, "file-path", plist_new_string(path));
        plist_dict_set_item(d, "parent-id", plist_new_string("9"));
        plist_dict_set_item(d, "project-id", plist_new_string("p"));
        plist_dict_set_item(d, "state", plist_new_uint(2));
        plist_dict_set_item(d, "start-date", plist_new_date(800000000, 0));
        if (lastDate) plist_dict_set_item(d, "last-upload-date", plist_new_date(800000000, 0));
        plist_array_append_item(array, d);
    };
    entry("1", "ok.txt", "/etc/passwd", true);  // a stored path is never used as such
    // An entry without the date of its last upload is dropped, and its folder with it.
    entry("2", "no-date.txt", (cache + "/2/no-date.txt").c_str(), false);
    // The stored path is a proper one inside the cache, but the id is no plain number, so the
    // entry is dropped. Folders 3 and 4 then belong to no session and are removed.
    entry("3/../4", "x", (cache + "/4/x").c_str(), true);
    entry("5", "../../x", (cache + "/5/../../x").c_str(), true);
    // An entry waiting for its id depends on its saved path, as in the rename test, so a path
    // outside the cache drops it.
    entry("-1", "y", "/tmp/y", true);
    ASSERT_TRUE(StoreProperties(config + "/local_sessions.plist", array));
    plist_free(array);
    Start();
    ASSERT_EQ(engine->Count(), 1u);
    EXPECT_EQ(At(0).filePath, cache + "/1/ok.txt");
    EXPECT_EQ(Entries(cache), (std::set<std::string>{"1", ".hidden"}));
    EXPECT_TRUE(Entries(temp.Path()).count("config"));  // the link went, not its target
    // The missing copy of the known session is asked for again, into its own folder.
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Requests()[0], " command=browse-file path=" + cache + "/1/ok.txt fileid=1 format=ORIGINAL_FILE");
}

TEST_F(SEditFixture, NoEngineWithoutItsCacheFolder) {
    engine.reset();
    ASSERT_EQ(rmdir(cache.c_str()), 0);
    // The link leads to a real folder, yet it is not accepted as the cache. The second call fails
    // because the folder above config is missing too.
    ASSERT_EQ(symlink(temp.Path().c_str(), cache.c_str()), 0);
    EXPECT_EQ(CLocalEditSessions::Create(loop, dispatcher, sender, host, config), nullptr);
    EXPECT_EQ(CLocalEditSessions::Create(loop, dispatcher, sender, host, temp.Path() + "/missing/config"), nullptr);
}

}  // namespace
}  // namespace velko::statusapp
