/*
 * Feeds requests, as string maps, to the agent side of the sync bus and checks what comes out:
 * calls on a recording engine and host, events in a sink, and lines in the log. Engine and host
 * write to one journal, so the order of calls across the two is checked as well. A table of cases
 * covers single commands; separate tests cover session events, logging, number reading and the
 * smart-lock hold on commits. The smart-lock tests also question the events object, because
 * requests and events work on the same smart-lock state. gtest builds a new fixture for each test,
 * so state carries over only within a test, and loops clear what they compare.
 */
#include "Agent/sync/module/bus/SyncRequests.h"

#include <gtest/gtest.h>

#include "Agent/sync/module/bus/testing/RecordingSyncBus.h"
#include "common/base/Logger.h"
#include "common/data/Json.h"
#include "platform/clock/Clock.h"

using namespace velko;
using namespace velko::sync;
using namespace velko::sync::testing;

namespace {

// Members are constructed from top to bottom, and the later ones are built from those above them.
// Keep this order: a member moved above its arguments would be handed objects whose constructors
// have not run yet.
class SyncRequestsTest : public ::testing::Test {
protected:
    Journal m_Journal;
    CRecordingSyncEngine m_Engine{m_Journal};
    CRecordingSyncHost m_Host{m_Journal};
    CRecordingEventSink m_Sink;
    platform::CVirtualClock m_Clock;
    // Given to both m_Events and m_Requests, so a file registered through a request changes the
    // answer the events object gives for its commit.
    CSmartLockState m_SmartLock{m_Clock};
    CSyncEvents m_Events{m_Sink, m_Engine, m_Host, m_SmartLock};
    CSyncRequests m_Requests{m_Engine, m_Host, m_Events, m_SmartLock};

    // Drops the result of OnAgentEvent; the session test calls it directly to check that value.
    void Request(const StringMap& params) { m_Requests.OnAgentEvent("sync_request", params); }
};

// One request and everything it may cause. Both lists are compared in full, so an empty one means
// that nothing may happen, not that the result goes unchecked.
struct SRequestCase {
    const char* m_What;
    StringMap m_Params;
    Journal m_Calls;                     // engine and host calls, in order
    std::vector<SRecordedEvent> m_Events;  // answers sent at once
};

// Every command with its engine call and the answer that follows at once. The engine knows file
// id "f1" at "/p/f1" and has uploads pending below "/p/f1"; "/p/d" is no folder it knows.
const std::vector<SRequestCase>& RequestCases() {
    // Expected calls are in the recorder's text form, where arguments are joined by commas without
    // quotes: RequestSubscribeProject(p1,,0) is project p1, an empty folder id and root 0. Map
    // text follows the map's own order, so auto-accept stands before command although the case
    // gives it second. Numbers are read leniently: " 2x" gives 2, because the blank is skipped and
    // reading stops at the x, "abc" gives 0, and the request id 99999999999 is held at 2147483647,
    // the largest 32-bit int.
    static const std::vector<SRequestCase> cases{
        {"subscribed projects: the time is noted",
         {{"command", "subscribed-projects"}},
         {"RequestSubscribedProjects({command=subscribed-projects;})", "host.NoteSubscribedProjectsRequest()"},
         {}},
        {"not subscribed projects",
         {{"command", "not-subscribed-projects"}, {"auto-accept", "1"}},
         {"RequestNotSubscribedProjects({auto-accept=1;command=not-subscribed-projects;})"},
         {}},
        {"commit projects", {{"command", "commit-projects"}}, {"CommitProjectList()"}, {}},
        {"subscribe into root 0",
         {{"command", "subscribe"}, {"project-id", "p1"}},
         {"RequestSubscribeProject(p1,,0)"},
         {}},
        {"subscribe with folder id",
         {{"command", "subscribe"}, {"project-id", "p1"}, {"folder-id", "f9"}, {"full-path", ""}},
         {"RequestSubscribeProject(p1,f9,0)"},
         {}},
        {"subscribe at a path ignores the folder id",
         {{"command", "subscribe"}, {"project-id", "p1"}, {"folder-id", "f9"}, {"full-path", "/x/P"}},
         {"RequestSubscribeProjectAt(p1,/x/P)"},
         {}},
        {"set project path",
         {{"command", "set-project-path"}, {"project-id", "p1"}, {"path", "/x"}},
         {"SetExternalProjectPath(p1,/x)"},
         {}},
        {"connect project reads the merge option as %d",
         {{"command", "connect-project"}, {"project-id", "p1"}, {"full-path", "/x"}, {"merge-option", " 2x"}},
         {"RequestConnectProject(/x,p1,2)"},
         {}},
        {"connect project: no number counts as 0",
         {{"command", "connect-project"}, {"project-id", "p1"}, {"full-path", "/x"}, {"merge-option", "abc"}},
         {"RequestConnectProject(/x,p1,0)"},
         {}},
        {"set partial subscribe",
         {{"command", "set-partial-subscribe"}, {"payload", "<x/>"}},
         {"host.SendSetPartialSubscribe(<x/>)"},
         {}},
        {"get partial subscribe sends its request document",
         {{"command", "get-partial-subscribe"}, {"project-id", "p<1>"}},
         {"host.SendGetPartialSubscribe(<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
          "<request id=\"cl_sync_get_subscribe_list\"><parameters><projectid>p&lt;1&gt;</projectid>\n"
          "</parameters>\n</request>\n)"},
         {}},
        {"create external",
         {{"command", "create-external"}, {"path", "/e"}, {"name", "E"}},
         {"CreateExternalProject(/e,E)"},
         {}},
        {"create external with owner and password",
         {{"command", "create-external"}, {"path", "/e"}, {"name", "E"}, {"owner", "o"}, {"password", "pw"}},
         {"RequestCreateExternalProjectWithOwner(/e,o,pw,E)"},
         {}},
        {"create external with owner id",
         {{"command", "create-external"}, {"path", "/e"}, {"name", "E"}, {"projectowneruserid", "77"}},
         {"RequestCreateExternalProjectWithOwnerId(/e,77,E)"},
         {}},
        {"create external with an owner but no password does nothing",
         {{"command", "create-external"}, {"path", "/e"}, {"name", "E"}, {"owner", "o"}},
         {},
         {}},
        {"status list", {{"command", "status-list"}, {"path", "/p"}}, {"RequestSyncStatusList(/p)"}, {}},
        {"unsubscribe by id",
         {{"command", "unsubscribe"}, {"project-id", "p1"}, {"project-path", "/p"}},
         {"UnsubscribeProjectId(p1,)"},
         {}},
        {"unsubscribe by path", {{"command", "unsubscribe"}, {"project-path", "/p"}}, {"UnsubscribeProject(/p)"}, {}},
        {"unsubscribe without either does nothing", {{"command", "unsubscribe"}}, {}, {}},
        {"lock reads the expiry as %ld",
         {{"command", "lock"}, {"path", "/p/a"}, {"expire", "3600"}, {"lock-type", "2"}, {"details", "d"}},
         {"RequestLockFile(/p/a,2,d,3600)"},
         {}},
        {"unlock", {{"command", "unlock"}, {"path", "/p/a"}}, {"RequestUnlockFile(/p/a)"}, {}},
        {"locked items", {{"command", "request-locked-items"}}, {"RequestLockedItems()"}, {}},
        {"sync info", {{"command", "sync-info"}, {"path", "/p/a"}}, {"RequestSyncInfo(/p/a)"}, {}},
        {"sync status item", {{"command", "sync-status-item"}, {"path", "/p/a"}}, {"RequestSyncStatus(/p/a)"}, {}},
        {"file info answers at once",
         {{"command", "file-info"}, {"file-id", "f1"}},
         {"GetPathForFileId(f1)"},
         {{"sync_response", {{"command", "file-info"}, {"file-id", "f1"}, {"file-path", "/p/f1"}}}}},
        {"file info of an unknown id answers an empty path",
         {{"command", "file-info"}, {"file-id", "zz"}},
         {"GetPathForFileId(zz)"},
         {{"sync_response", {{"command", "file-info"}, {"file-id", "zz"}, {"file-path", ""}}}}},
        {"folder info by path and by fid answers twice",
         {{"command", "get-folder-info"}, {"path", "/p/f1"}, {"fid", "zz"}},
         {"GetFolderUploadInfo(/p/f1)", "GetPathForFileId(zz)"},
         {{"sync_response",
           {{"command", "get-folder-info"}, {"path", "/p/f1"}, {"fid", ""}, {"found", "1"},
            {"size", "123456789012"}, {"count", "3"}}},
          {"sync_response",
           {{"command", "get-folder-info"}, {"path", ""}, {"fid", "zz"}, {"found", "0"}, {"size", "0"},
            {"count", "0"}}}}},
        {"folder info by a known fid",
         {{"command", "get-folder-info"}, {"fid", "f1"}},
         {"GetPathForFileId(f1)", "GetFolderUploadInfo(/p/f1)"},
         {{"sync_response",
           {{"command", "get-folder-info"}, {"path", "/p/f1"}, {"fid", "f1"}, {"found", "1"},
            {"size", "123456789012"}, {"count", "3"}}}}},
        {"folder info of an unknown path",
         {{"command", "get-folder-info"}, {"path", "/p/d"}},
         {"GetFolderUploadInfo(/p/d)"},
         {{"sync_response",
           {{"command", "get-folder-info"}, {"path", "/p/d"}, {"fid", ""}, {"found", "0"}, {"size", "0"},
            {"count", "0"}}}}},
        {"violations list without a list answers nothing",
         {{"command", "permissions-violations-list"}, {"disable-move", "1"}},
         {"GetPermissionsViolationList(1,250)"},
         {}},
        {"fix permissions",
         {{"command", "fix-permissions-list"}, {"violations-list", "0:"}, {"default-folder", "/d"}},
         {"FixPermissions(0:,/d)"},
         {}},
        {"sync lists", {{"command", "sync-lists"}, {"list-name", "favorites"}}, {"RequestSyncLists(favorites)"}, {}},
        {"create public link",
         {{"command", "create-public-link"}, {"fileid", "5"}, {"password", "pw"}},
         {R"(RequestBrowseCommand({"command":"addlink","fileid":5,"password":"pw"}))"},
         {}},
        {"remove public link",
         {{"command", "remove-public-link"}, {"fileid", "5"}},
         {R"(RequestBrowseCommand({"command":"removelink","fileid":5}))"},
         {}},
        {"browse folder keeps the command",
         {{"command", "browse-folder"}, {"folderid", "3"}},
         {R"(RequestBrowseFolder({"command":"browse-folder","folderid":3}))"},
         {}},
        {"folder size",
         {{"command", "get-folder-size"}, {"folderid", "3"}},
         {R"(RequestBrowseCommand({"command":"getFolderSize","folderid":3}))"},
         {}},
        {"lock file", {{"command", "lock-file"}}, {R"(RequestBrowseCommand({"command":"lockfile"}))"}, {}},
        {"unlock file", {{"command", "unlock-file"}}, {R"(RequestBrowseCommand({"command":"unlockfile"}))"}, {}},
        {"user photo",
         {{"command", "get-user-photo"}, {"userid", "8"}},
         {R"(RequestBrowseCommand({"command":"getUserPhoto","userid":8}))"},
         {}},
        {"add comment",
         {{"command", "browse-add-comment"}, {"message", "hi"}},
         {R"(RequestBrowseCommand({"command":"addComment","message":"hi"}))"},
         {}},
        {"put file keeps the command",
         {{"command", "browse-putfile"}, {"path", "/a"}},
         {R"(RequestBrowsePutFile({"command":"browse-putfile","path":"/a"}))"},
         {}},
        {"browse file",
         {{"command", "browse-file"}, {"path", "/a"}},
         {R"(RequestBrowseFile({"command":"browse-file","path":"/a"},/a))"},
         {}},
        {"cancel browse file", {{"command", "browse-file-cancel"}, {"request-id", "12"}}, {"RequestCancelBrowseFile(12)"}, {}},
        {"cancel browse file clamps to an int",
         {{"command", "browse-file-cancel"}, {"request-id", "99999999999"}},
         {"RequestCancelBrowseFile(2147483647)"},
         {}},
        {"import", {{"command", "project-import-start"}, {"root-path", "/r"}}, {"RequestImport(/r)"}, {}},
        {"out of disk checks root 0", {{"command", "check-out-of-disk"}, {"path", "/r"}}, {"RequestCheckOutOfDisk(0)"}, {}},
        {"confirm commit reads the item id as %lld",
         {{"command", "confirm-commit-update"}, {"commit-command", "DownloadFileRequest"}, {"item-id", "8589934592"}},
         {"CommitUpdateCommand(DownloadFileRequest,8589934592)"},
         {}},
        {"update project path",
         {{"command", "update-project-path"}, {"root-id", "3"}, {"path", "/m"}},
         {"UpdateProjectFolderPath(3,/m)"},
         {}},
        {"smart-lock registrations reach no engine",
         {{"command", "add-smartlocked-file"}, {"path", "/p/a"}},
         {},
         {}},
        {"an unknown command is ignored", {{"command", "no-such-command"}, {"path", "/p"}}, {}, {}},
        {"no command is ignored", {{"path", "/p"}}, {}, {}},
    };
    return cases;
}

// Runs the whole table on one fixture, so each round clears the records and sets the engine's
// answers again; otherwise a call from one case would show up in the next.
TEST_F(SyncRequestsTest, EachCommandMakesItsEngineCallAndAnswer) {
    for (const SRequestCase& c : RequestCases()) {
        // The two checks below are the same lines for each case; the trace adds the case's name to
        // a failure.
        SCOPED_TRACE(c.m_What);
        m_Journal.clear();
        m_Sink.m_Events.clear();
        // A known fid takes two lookups: f1 gives /p/f1 here, and that path gives the size and
        // count below. The id zz is in no map, so its path is empty and no folder lookup follows.
        // m_Violations stays unset, which is why the violations case expects no event.
        m_Engine.m_Paths = {{"f1", "/p/f1"}};
        // The size is larger than 4294967295, so an answer that passed through 32 bits would come
        // out different and fail the case.
        m_Engine.m_Folders = {{"/p/f1", SUploadInfo{123456789012, 3}}};
        Request(c.m_Params);
        // Compares whole vectors: an extra call, a missing one or a changed order fails, not just
        // a wrong argument.
        EXPECT_EQ(m_Journal, c.m_Calls);
        EXPECT_EQ(m_Sink.m_Events, c.m_Events);
    }
}

// Each command with a parameter left out of its required set: no call, no answer.
TEST_F(SyncRequestsTest, AMissingRequiredParameterDoesNothing) {
    // Counts the requests made, since the loops would pass without testing anything if the table
    // or its required lists were empty.
    size_t checked = 0;
    // Takes the required names from the command table itself, so a command added there is tested
    // here without a new case.
    for (const SSyncCommand& command : SyncCommandTable()) {
        // A command with three required names is sent three times, each time without a different
        // one.
        for (std::string_view missing : command.m_Required) {
            StringMap params{{"command", std::string(command.m_Name)}};
            // The name is left out of the map, not set to an empty string. The others get a plain
            // non-empty value, so the gap is the only thing wrong with the request.
            for (std::string_view name : command.m_Required)
                if (name != missing) params[std::string(name)] = "1";
            SCOPED_TRACE(std::string(command.m_Name) + " without " + std::string(missing));
            m_Journal.clear();
            Request(params);
            // The message is evaluated only when the check fails, and then the journal has a first
            // line. Calling front() on an empty vector would be undefined.
            EXPECT_TRUE(m_Journal.empty()) << m_Journal.front();
            // The sink is not cleared in this loop, so one stray event also fails the steps after
            // it; the first failure names the command at fault.
            EXPECT_TRUE(m_Sink.m_Events.empty());
            ++checked;
        }
    }
    // A lower bound, so that new commands need no change here, while losing many required names
    // from the table still fails.
    EXPECT_GE(checked, 30u);
}

// insert() reports false in second when the name is already in the set, which catches a command
// listed twice.
TEST_F(SyncRequestsTest, TheTableNamesEveryCommandOnce) {
    std::set<std::string_view> names;
    for (const SSyncCommand& command : SyncCommandTable()) {
        EXPECT_TRUE(names.insert(command.m_Name).second) << command.m_Name;
        EXPECT_NE(command.m_Run, nullptr);
        // m_Waits must be set for exactly the commands that need a result back from the engine
        // before they can answer: a path, the upload figures or the violation list. A new command
        // of that kind has to be added to this condition.
        EXPECT_EQ(command.m_Waits, command.m_Name == "file-info" || command.m_Name == "get-folder-info" ||
                                       command.m_Name == "permissions-violations-list")
            << command.m_Name;
    }
    // An exact number, so adding or removing a command means changing it here too.
    EXPECT_EQ(names.size(), 39u);
}

// Counterpart of the table case without a list: once the engine has one, its text goes unchanged
// into a single event.
TEST_F(SyncRequestsTest, AViolationListIsAnsweredInItsTextForm) {
    m_Engine.m_Violations = "1:4:/a/b";
    // Here "yes" reaches the engine as 0, while the table case with "1" gives 1.
    Request({{"command", "permissions-violations-list"}, {"disable-move", "yes"}});
    EXPECT_EQ(m_Journal, Journal{"GetPermissionsViolationList(0,250)"});
    // Stops the test when there is no event, since the next check reads element 0.
    ASSERT_EQ(m_Sink.m_Events.size(), 1u);
    EXPECT_EQ(m_Sink.m_Events[0], (SRecordedEvent{"sync_response",
                                                   {{"command", "permissions-violations-list"},
                                                    {"permissions-violation", "1:4:/a/b"}}}));
}

// The request lacks lock-type and details, so it must not reach the engine, and its map goes to
// the log instead. The password is an extra parameter, there to show that its value is kept out of
// that line.
TEST_F(SyncRequestsTest, LockWithoutAllFourParametersLogsTheMapWithoutItsPassword) {
    CMemoryLogger log(4);
    Request({{"command", "lock"}, {"path", "/p/a"}, {"expire", "1"}, {"password", "Hunter2"}});
    EXPECT_TRUE(m_Journal.empty());
    // Proves that the line was written; on an empty log the loop below would pass without checking
    // anything.
    EXPECT_TRUE(log.Contains("Missing params for lock: "));
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("Hunter2"), std::string::npos) << line;
}

// "Sync command: " and "Create public link: " log the request at level 4: passwords never.
TEST_F(SyncRequestsTest, NoPasswordReachesTheLogAtLevelFour) {
    CMemoryLogger log(4);
    // The three requests reach the log in different ways: as a plain command, as a public link and
    // as a JSON payload. The last one carries its secret under pwd instead of password, so both
    // keys are covered.
    Request({{"command", "create-external"}, {"path", "/e"}, {"name", "E"}, {"owner", "o"}, {"password", "Hunter2"}});
    Request({{"command", "create-public-link"}, {"fileid", "5"}, {"password", "Hunter2"}});
    Request({{"command", "get-user-photo"}, {"userid", "5"}, {"pwd", "Hunter2"}});
    // The expected texts come first, because the search for the password means something only if
    // the requests were logged.
    EXPECT_TRUE(log.Contains("Sync command: "));
    EXPECT_TRUE(log.Contains("Create public link: "));
    EXPECT_TRUE(log.Contains("json command payload: "));
    // Other parameters stay readable: only the password may be kept out, not the whole request.
    EXPECT_TRUE(log.Contains("\"path\":\"/e\""));
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("Hunter2"), std::string::npos) << line;
    // The engine still gets it.
    EXPECT_EQ(m_Journal.front(), "RequestCreateExternalProjectWithOwner(/e,o,Hunter2,E)");
}

// An agent event other than sync_request, with the connection status the host reports while it is
// handled.
struct SSessionCase {
    const char* m_What;
    std::string m_Event;
    StringMap m_Params;
    int m_Status;
    Journal m_Calls;
};

// The same event can act differently by status. Accepting the licence sends a request when logged
// in and reconnects otherwise; suspend is dropped while disconnected, but unsuspend still reaches
// the host. When sending, the version has to be read before the reset, because the reset empties
// it.
TEST_F(SyncRequestsTest, SessionEvents) {
    const std::vector<SSessionCase> cases{
        {"accepted while logged in sends the version and clears it",
         "eula_accept",
         {{"command", "accepted"}},
         kSessionLoggedIn,
         {R"(host.SendRequest(250,{"key":"accepteula","val":"2.1"}))", "host.ResetEulaAcceptedVersion()"}},
        {"accepted while offline reconnects", "eula_accept", {{"command", "accepted"}}, 2, {"host.Reconnect()"}},
        {"another eula command does nothing", "eula_accept", {{"command", "declined"}}, kSessionLoggedIn, {}},
        {"disconnect", "request_disconnect", {}, kSessionLoggedIn, {"host.Disconnect()"}},
        {"disconnect while disconnected", "request_disconnect", {}, kSessionDisconnected, {}},
        {"suspend", "request_suspend", {}, 5, {"host.Pause(1)"}},
        {"suspend while disconnected", "request_suspend", {}, kSessionDisconnected, {}},
        {"unsuspend", "request_unsuspend", {}, kSessionDisconnected, {"host.Pause(0)"}},
    };
    for (const SSessionCase& c : cases) {
        SCOPED_TRACE(c.m_What);
        m_Journal.clear();
        m_Host.m_Status = c.m_Status;
        // Set again each round, since the first case runs ResetEulaAcceptedVersion, which clears
        // the field in the recording host.
        m_Host.m_EulaVersion = "2.1";
        // True means that the event's name was recognised, not that something was done: a declined
        // licence returns true with no call.
        EXPECT_TRUE(m_Requests.OnAgentEvent(c.m_Event, c.m_Params));
        EXPECT_EQ(m_Journal, c.m_Calls);
    }
    // An event name that the requests do not handle returns false, so the caller can tell it from
    // one that was handled without effect.
    EXPECT_FALSE(m_Requests.OnAgentEvent("sync_progress", {}));
}

// A quote or backslash in the stored version used to end the JSON string early.
TEST_F(SyncRequestsTest, AQuoteInTheAcceptedVersionGivesValidJson) {
    // Besides the quote and the backslash, the list has a raw newline, which JSON does not allow
    // inside a string, and an empty version, which must still give a val member.
    for (const std::string& version : {std::string("1\"2"), std::string("a\\\"}"), std::string("x\ny"), std::string()}) {
        const std::string body = EulaAcceptedBody(version);
        rapidjson::Document document;
        // The checks below read members of the document, so the test ends here when the body does
        // not parse.
        ASSERT_TRUE(json::ParseObject(document, body)) << body;
        // Exactly two members: text from the version that broke out of its string could otherwise
        // add one and still parse.
        EXPECT_EQ(document.MemberCount(), 2u);
        EXPECT_EQ(std::string(document.MemberBegin()->name.GetString()), "key");
        EXPECT_EQ(std::string(document["val"].GetString()), version);
    }
}

TEST_F(SyncRequestsTest, AFailedSubscribeListRequestIsLogged) {
    CMemoryLogger log(1);
    // The recording host still notes the call but returns false, and that result must lead to the
    // error line at log level 1.
    m_Host.m_SendGetSucceeds = false;
    Request({{"command", "get-partial-subscribe"}, {"project-id", "p1"}});
    EXPECT_TRUE(log.Contains("ERROR sending MSG_CL_SYNC_GET_SUBSCRIBE_LIST: "));
}

// Leading blanks and a sign are accepted and reading stops at the first character that is no
// digit, so "+3x" gives 3. Text with no leading number gives 0, and a value too large for long
// long stays at LLONG_MAX instead of wrapping round.
TEST(ReadNumber, ReadsAsScanfWould) {
    const std::vector<std::pair<std::string, long long>> cases{
        {"12", 12}, {" -7", -7}, {"+3x", 3}, {"", 0}, {"x1", 0}, {"99999999999999999999", LLONG_MAX}};
    for (const auto& [text, value] : cases) EXPECT_EQ(ReadNumber(text), value) << text;
}

}  // namespace

namespace {

// The programs' registrations through the requests, the engine's question through the events.
TEST_F(SyncRequestsTest, AfterSmartLockInitializedOnlyARegisteredFileWaits) {
    // Both steps come before the first commit question: the state is initialized, then the program
    // is reported as present.
    m_SmartLock.Initialize();
    m_Requests.SmartLockProgramChanged(true);
    SSyncItemNotification open, other;
    open.m_Path = "/p/open.docx";
    other.m_Path = "/p/other.docx";
    // Ends the phase in which commits wait whatever their path; the next test shows that phase
    // with files that were never registered. From here on only registered paths wait.
    Request({{"command", "smartlock-initialized"}});
    Request({{"command", "add-smartlocked-file"}, {"path", open.m_Path}});
    // False means that the commit has to wait and the program is asked through an event; true
    // means that it may go ahead at once, with no event.
    EXPECT_FALSE(m_Events.RequestCommitUpdateCommand("DownloadFileRequest", open));
    EXPECT_TRUE(m_Events.RequestCommitUpdateCommand("DownloadFileRequest", other));
    // Two commits were asked about but only the held one posts an event, and the next line needs
    // that event to exist.
    ASSERT_EQ(m_Sink.m_Events.size(), 1u);
    // The path is read by position, as the second pair of the event, so the order of the pairs
    // matters.
    EXPECT_EQ(m_Sink.m_Events[0].m_Pairs[1].second, open.m_Path);
    Request({{"command", "remove-smartlocked-file"}, {"path", open.m_Path}});
    EXPECT_TRUE(m_Events.RequestCommitUpdateCommand("DownloadFileRequest", open));
    // Taking the registration away lets a new question pass, but it does not itself commit the
    // update held earlier.
    EXPECT_TRUE(m_Journal.empty());
}

// The program's leaving hands back what was held for it: the commits it never confirmed go ahead
// (the confirmed one is not committed twice), its registrations go with it, and later commits
// do not wait.
TEST_F(SyncRequestsTest, ADesktopProgramLeavingReleasesItsHeldCommits) {
    m_SmartLock.Initialize();
    m_Requests.SmartLockProgramChanged(true);
    // Three items with different ends: early is held and never confirmed, confirmed is held and
    // then confirmed, and open is held because its path is registered.
    SSyncItemNotification open, early, confirmed;
    open.m_Path = "/p/open.docx";
    open.m_ItemId = 7;
    early.m_Path = "/p/early.txt";
    early.m_ItemId = 8;
    confirmed.m_Path = "/p/confirmed.txt";
    confirmed.m_ItemId = 9;
    // Neither path is registered, yet both commits wait, because smartlock-initialized has not
    // been sent yet.
    EXPECT_FALSE(m_Events.RequestCommitUpdateCommand("DownloadFile", early));
    EXPECT_FALSE(m_Events.RequestCommitUpdateCommand("DownloadFile", confirmed));
    // Confirming commits item 9 at once and takes it off the held list, so it must not appear
    // again when the program leaves.
    Request({{"command", "confirm-commit-update"}, {"commit-command", "DownloadFile"}, {"item-id", "9"}});
    Request({{"command", "smartlock-initialized"}});
    Request({{"command", "add-smartlocked-file"}, {"path", open.m_Path}});
    EXPECT_FALSE(m_Events.RequestCommitUpdateCommand("DeleteFileRequest", open));
    EXPECT_FALSE(m_Events.RequestCommitUpdateCommand("DeleteFileRequest", open));  // asked again
    // One event for early, one for confirmed and two for open: asking again posts a second event.
    EXPECT_EQ(m_Sink.m_Events.size(), 4u);
    EXPECT_EQ(m_Journal, (Journal{"CommitUpdateCommand(DownloadFile,9)"}));
    m_Journal.clear();

    m_Requests.SmartLockProgramChanged(false);
    // Item 7 was asked about twice but is released once, and each item goes out with the command
    // it was held under. Item 7 comes before item 8 although 8 was held first, so the release does
    // not follow the order of asking.
    EXPECT_EQ(m_Journal,
              (Journal{"CommitUpdateCommand(DeleteFileRequest,7)", "CommitUpdateCommand(DownloadFile,8)"}));
    m_Journal.clear();
    EXPECT_TRUE(m_Events.RequestCommitUpdateCommand("DeleteFileRequest", open));
    // A second leaving finds nothing to release, which shows that the first one emptied the held
    // list.
    m_Requests.SmartLockProgramChanged(false);
    EXPECT_TRUE(m_Journal.empty());

    // A program coming back starts with no registrations of its own.
    m_Requests.SmartLockProgramChanged(true);
    // The path registered before the program left no longer holds the commit. No new
    // smartlock-initialized was sent, yet the commit does not wait as it did at the start of this
    // test.
    EXPECT_TRUE(m_Events.RequestCommitUpdateCommand("DeleteFileRequest", open));
}

}  // namespace
