// The rebuild command on a started engine over a real SQLite file with the virtual clock: the
// service's request, the decision between a project rebuild and a whole-database rebuild with
// its one-hour rule, the status request and its replies (listing applied, listing refused,
// passing refusals retried, project gone, reset pending).
#include "Agent/sync/commands/RebuildProjectCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "Agent/sync/commands/InitiateDatabaseStatusRequest.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/roots/ProjectFolderManager.h"

namespace velko::sync {
namespace {

// Repeats the command's own number, which is local to its source file.
constexpr uint16_t kStatusRequest = 191;
using testing::SItemRow;
using testing::SRequest;

// Shared by the plain and the parameterized fixture, which each add their own gtest base. The
// members are public because the halt cases are free lambdas that receive this object by
// reference.
class RebuildCommandTest : public testing::CItemCommandFixture {
public:
    void SetUpRebuild() {
        SetUpEngine();
        // The file is already in sync under id "k1", so the tests can tell a row that was kept
        // from one that a listing added.
        m_File = Add(m_Project, ITEM_TYPE_FILE, "keep.txt", "k1", InSync, 0);
        // The project list copy names the project, as the agent wrote it.
        std::ofstream(ListPath()) << "RM:p1:" << ProjectPath() << "\n";
    }
    std::string ProjectPath() const { return m_RootPath + "/Proj"; }
    std::string ListPath() const { return m_Folder.Path() + "/project_list_r1"; }
    bool ListExists() const { return ::access(ListPath().c_str(), F_OK) == 0; }

    // From the database file itself (the engine may have halted).
    std::string StoredProp(const std::string& name) {
        // Opens a connection of its own, so it does not depend on a running engine.
        sqlite3x::sqlite3_connection db;
        db.open(DbPath());
        sqlite3x::sqlite3_command command(db, "select value from sync_properties where name=?");
        command.bind(1, name);
        sqlite3x::sqlite3_reader reader = command.executereader();
        // The placeholder separates a missing row from one that holds an empty value.
        return reader.read() ? reader.getstring(0) : std::string("<none>");
    }
    std::string Prop(const std::string& name) {
        // Reads on the engine thread, with the same placeholder for a missing property as
        // StoredProp.
        return Read<std::string>([&] { return Engine().PropertiesDb().Get(name, "<none>"); });
    }
    void SetProp(const std::string& name, long long value) {
        OnEngine([&] { Engine().PropertiesDb().Set(name, value); });
    }
    void SetProp(const std::string& name, const std::string& value) {
        OnEngine([&] { Engine().PropertiesDb().Set(name, value); });
    }
    long long EpochNow() {
        // Shifts the virtual clock to seconds since 1970, the scale in which "rebuild-time" is
        // stored.
        return static_cast<long long>(m_Clock.AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
    }
    void ServerRequest(const StringMap& params) {
        // Enters through the handler of the service's message, so these tests cover the path from
        // the raw parameters onwards. The message id 900 shows up again in the expected
        // acknowledgement.
        OnEngine([&] { CInitiateDatabaseStatusRequest::Process(&Engine(), 900, params); });
    }
    bool Recovering() {
        return Read<bool>([&] { return Engine().ProjectFolders().IsRecovering(ProjectPath()); });
    }
    // Returns all status requests sent so far, so tests compare the size with an earlier one and
    // take back() as the latest.
    std::vector<SRequest> StatusRequests() { return Requests({kStatusRequest}); }
    // The listing of the project: its folder and one file.
    static std::string Listing(const std::string& id = "p1") {
        // "k1" is already in the database and "n1" is not, so a row for "n1" proves that the
        // listing was applied.
        return "<project id=\"" + id + "\" name=\"Proj\" perm=\"100\" owner=\"5\"><file id=\"k1\" name=\"keep.txt\"/>"
               "<file id=\"n1\" name=\"new.txt\" size=\"4\" date=\"40\" lut=\"L\"/></project>";
    }
    // The id goes into the SQL text unescaped, so it must not contain a quote.
    long long RowsWithId(const std::string& id) {
        return Read<long long>([&] {
            return Engine().SyncDb().executeint64("select count(*) from sync_items where srv_file_id='" + id + "'");
        });
    }

    // Row id of keep.txt, used to check that the row outlives refusals.
    long long m_File = 0;
};

class RebuildCommand : public ::testing::Test, public RebuildCommandTest {
protected:
    void SetUp() override { SetUpRebuild(); }
};

TEST_F(RebuildCommand, AServerRequestRebuildsTheProjectFromItsListingAndRecordsTheTime) {
    struct SCase {
        std::string repair;
        bool full;
    };
    // Only the exact lower-case word asks for a full rebuild; another case, a trailing space or an
    // empty value does not.
    const SCase cases[] = {{"full", true}, {"FULL", false}, {"full ", false}, {"", false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE("repair=[" + c.repair + "]");
        // The previous pass recorded a finished rebuild. Left in place, it would count as recent
        // and send this request down the whole-database path.
        SetProp("rebuild-time", 0LL);
        const size_t before = StatusRequests().size();
        // Counted beforehand because the log gathers entries over all passes.
        const size_t fullLogs = m_Log.Count("Full rebuild of project", 3);
        ServerRequest({{"projectid", "p1"}, {"repair", c.repair}});
        // One acknowledgement per pass so far: &c - cases is the index, so the third case expects
        // 1 + 2 = 3.
        EXPECT_EQ(m_Agent.CountCalls("SendClientMessage(32,900,)"), 1u + (&c - cases));
        EXPECT_EQ(Prop("rebuild-type"), "project");
        // The mark is there before the request has been seen, because Start sets it when queuing.
        EXPECT_TRUE(Recovering());
        ASSERT_TRUE(WaitRequests(before + 1, {kStatusRequest}));
        const SRequest request = StatusRequests().back();
        EXPECT_EQ(request.params, (StringMap{{"projectid", "p1"}, {"reason", "server request"}}));
        Commit(request.msgId, Listing());
        EXPECT_EQ(m_Log.Count("Full rebuild of project", 3), fullLogs + (c.full ? 1 : 0));
        EXPECT_EQ(RowsWithId("n1"), 1);
        EXPECT_EQ(RowsWithId("k1"), 1);
        // Exact equality works because the clock is virtual and has not moved since the reply.
        EXPECT_EQ(Prop("rebuild-time"), std::to_string(EpochNow()));
        EXPECT_FALSE(Recovering());
        EXPECT_EQ(m_Agent.CountCalls("ReportError(19)") + m_Agent.CountCalls("ReportError(20)"), 0u);
    }
    // The command ended with its reply.
    Advance(30, 10);
    EXPECT_EQ(StatusRequests().size(), std::size(cases));
}

// One command goes through all cases in order, each answering the request that the case before it
// caused. The waits therefore add up: 60, 120, 180 and 240 seconds for the four refusals, each
// bracketed by quiet and by, for example silence at 50 and a new request by 70.
TEST_F(RebuildCommand, APassingRefusalOrALostReplyIsAskedAgainAndNothingIsThrownAway) {
    struct SCase {
        const char* code;  // null: no reply at all
        double quiet;      // nothing is sent for this long
        double by;         // the request has gone out again this much later
    };
    // The back-off grows by a minute with each refusal.
    const SCase cases[] = {{"TRY_LATER", 50, 20},
                           {"LOCKED", 110, 20},
                           {"RESOURCE_UNAVAILABLE", 170, 20},
                           {"NEW_CODE", 230, 20},
                           {nullptr, CCommand::RESPONSE_TIMEOUT - 10, 620}};
    OnEngine([&] { CRebuildProjectCommand::Process(&Engine(), false, "p1", "test"); });
    ASSERT_TRUE(WaitRequests(1, {kStatusRequest}));
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.code ? c.code : "no reply");
        const size_t sent = StatusRequests().size();
        ASSERT_GE(sent, 1u);
        // With no code the request stays unanswered. The last case first waits out the response
        // timeout and then the fifth back-off step of 300 seconds, which its 620 covers.
        if (c.code) Error(StatusRequests().back().msgId, c.code);
        Advance(c.quiet, 10);
        EXPECT_EQ(StatusRequests().size(), sent);
        Advance(c.by, 10);
        EXPECT_TRUE(WaitRequests(sent + 1, {kStatusRequest}));
        EXPECT_EQ(m_Agent.CountCalls("ReportError(19)") + m_Agent.CountCalls("ReportError(20)"), 0u);
        EXPECT_EQ(Prop("rebuild-type"), "project");
        EXPECT_TRUE(ListExists());
        EXPECT_TRUE(Row(m_File).exists);
        // An error reply keeps the mark during the wait, whereas a refused listing lifts it.
        EXPECT_TRUE(Recovering());
    }
    // The same command still accepts a good listing after five failed attempts.
    Commit(StatusRequests().back().msgId, Listing());
    EXPECT_FALSE(Recovering());
    EXPECT_EQ(RowsWithId("n1"), 1);
}

// NOT_FOUND is the one error code that leads to a local deletion instead of another request.
TEST_F(RebuildCommand, AProjectTheServiceNoLongerHasIsRemovedLocally) {
    OnEngine([&] { CRebuildProjectCommand::Process(&Engine(), false, "p1", "test"); });
    ASSERT_TRUE(WaitRequests(1, {kStatusRequest}));
    Error(StatusRequests().back().msgId, "NOT_FOUND");
    EXPECT_EQ(m_Log.Count("Server does not subscribe project ID p1, unsubscribe", 3), 1u);
    // The project's folder goes as for the service's delete-project request.
    EXPECT_EQ(m_Log.Count("Request Delete Folder", 3), 1u);
    // Lifted by the command's end, which comes before the deletion request.
    EXPECT_FALSE(Recovering());
    EXPECT_EQ(m_Agent.CountCalls("ReportError(19)") + m_Agent.CountCalls("ReportError(20)"), 0u);
}

TEST_F(RebuildCommand, WhileAResetIsPendingRepliesAreIgnored) {
    SetProp("reset", 1LL);
    // The decision does not look at "reset", so the request still goes out; only the replies are
    // affected.
    OnEngine([&] { CRebuildProjectCommand::Process(&Engine(), false, "p1", ""); });
    ASSERT_TRUE(WaitRequests(1, {kStatusRequest}));
    // An empty reason is not sent.
    EXPECT_EQ(StatusRequests().back().params, (StringMap{{"projectid", "p1"}}));
    Commit(StatusRequests().back().msgId, Listing());
    // The listing would have added "n1", so its absence shows that the reply was ignored.
    EXPECT_EQ(RowsWithId("n1"), 0);
    // The command is still queued to ask again, so the mark stays.
    EXPECT_TRUE(Recovering());
    // Brackets the 15-second delay: nothing after 14 seconds, the second request by 16.
    Advance(14, 7);
    EXPECT_EQ(StatusRequests().size(), 1u);
    Advance(2, 1);
    ASSERT_TRUE(WaitRequests(2, {kStatusRequest}));
    // Outside a reset this code would be retried; here it ends the command.
    Error(StatusRequests().back().msgId, "TRY_LATER");
    EXPECT_FALSE(Recovering());
    // Twice the longest back-off of ten one-minute steps, so continued silence means that the
    // command has ended and is not just waiting.
    Advance(1200, 100);
    EXPECT_EQ(StatusRequests().size(), 2u);
    EXPECT_EQ(m_Agent.CountCalls("ReportError(19)") + m_Agent.CountCalls("ReportError(20)"), 0u);
}

// Roads that halt the engine: one engine per case.
struct SHaltCase {
    const char* what;
    // Receives the fixture and must bring the engine to its halt.
    std::function<void(RebuildCommandTest&)> run;
    std::string type;    // "rebuild-type" afterwards
    // Compared as a prefix; empty skips the check, for the path that stores no reason.
    std::string reason;  // "rebuild-reason" afterwards
    const char* report;  // the error reported
    bool listKept;
};

class RebuildHalts : public ::testing::TestWithParam<SHaltCase>, public RebuildCommandTest {
protected:
    void SetUp() override { SetUpRebuild(); }
};

// Applies a listing to the status request of a project rebuild.
std::function<void(RebuildCommandTest&)> Reply(std::string body) {
    // The body is captured by value because the returned function outlives this call. A failed
    // ASSERT leaves only the lambda, so the caller has to check for fatal failures itself.
    return [body](RebuildCommandTest& t) {
        t.OnEngine([&] { CRebuildProjectCommand::Process(&t.Engine(), false, "p1", "test"); });
        ASSERT_TRUE(t.WaitRequests(1, {kStatusRequest}));
        t.Commit(t.StatusRequests().back().msgId, body);
    };
}

TEST_P(RebuildHalts, TheWholeDatabaseRoad) {
    const SHaltCase& c = GetParam();
    c.run(*this);
    // An ASSERT inside run returns from run alone; without this check the test would carry on with
    // a half-prepared engine.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(m_Agent.CountCalls(c.report), 1u) << m_Log.All();
    // Together with the line above, a sum of 1 rules out that the other error was reported as
    // well.
    EXPECT_EQ(m_Agent.CountCalls("ReportError(19)") + m_Agent.CountCalls("ReportError(20)"), 1u);
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STOPPED);
    // Read from the file, since the engine has stopped by now.
    EXPECT_EQ(StoredProp("rebuild-type"), c.type);
    if (!c.reason.empty()) {
        // rfind with position 0 can match only at the start, so 0 means that the stored text
        // begins with the expected reason.
        EXPECT_EQ(StoredProp("rebuild-reason").rfind(c.reason, 0), 0u) << StoredProp("rebuild-reason");
    }
    EXPECT_EQ(ListExists(), c.listKept);
}

// The first case fails to find a project because its id is empty. The other two fall inside the
// hour and differ only in the stored type: "project" leads to error 19, "all" to error 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildHalts,
    ::testing::Values(
        SHaltCase{"a server request without a project id",
                  [](RebuildCommandTest& t) { t.ServerRequest({{"repair", "full"}}); }, "all", "server request",
                  "ReportError(19)", true},
        SHaltCase{"a second request ten minutes after a finished project rebuild",
                  [](RebuildCommandTest& t) {
                      // Finishing a real project rebuild stores both the time and the type
                      // "project".
                      Reply(RebuildCommandTest::Listing())(t);
                      EXPECT_EQ(t.Prop("rebuild-type"), "project");
                      // 600 seconds is well within the 3600 of the interval, so the next request
                      // may not try the project again.
                      t.Advance(600, 100);
                      t.OnEngine([&] { CRebuildProjectCommand::Process(&t.Engine(), false, "p1", "again"); });
                  },
                  "all", "again", "ReportError(19)", true},
        SHaltCase{"a second whole-database rebuild within the hour",
                  [](RebuildCommandTest& t) {
                      // Sets the state by hand, because a real "all" decision would already have
                      // halted this engine.
                      t.SetProp("rebuild-time", t.EpochNow() - 600);
                      t.SetProp("rebuild-type", std::string("all"));
                      t.OnEngine([&] { CRebuildProjectCommand::Process(&t.Engine(), false, "p1", "again"); });
                  },
                  "all", "", "ReportError(20)", true}),
    [](const ::testing::TestParamInfo<SHaltCase>& info) { return "case" + std::to_string(info.index); });

// A literal's bytes, NULs included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
    // N counts the literal's closing NUL, which is dropped. Building from the pointer alone would
    // stop at the first NUL inside the text.
    return std::string(text, N - 1);
}

ino_t Inode(const std::string& path) {
    struct stat st {};
    // 0 stands for a file that cannot be examined.
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(RebuildCommand, AListingThatCannotBeAppliedCostsOnlyItsProjectsRepairWhichIsAskedAgain) {
    struct SCase {
        const char* what;
        std::string body;
    };
    // Breaks off in the middle of an attribute, after a folder has already been opened.
    const std::string raw = "<project id=\"p1\" name=\"Proj\"><folder id=\"f\" name=\"f\"><file id=\"a\" name=";
    const SCase cases[] = {
        {"a listing that breaks off", raw},
        {"a raw NUL in an element's name", Bytes("<project id=\"p1\" name=\"Proj\"><fi\0le id=\"b\"/></project>")},
        {"no listing at all", "this is no listing"},
        {"a listing of another project", Listing("p2")},
        {"a project start inside the tree",
         "<project id=\"p1\" name=\"Proj\"><folder id=\"x\" name=\"x\"><project id=\"p1\"/></folder></project>"},
        {"a listing that ends inside a folder", "<project id=\"p1\" name=\"Proj\"><folder id=\"x\" name=\"x\">"},
    };
    // Deleting and recreating the database could leave equal rows behind, so the file's identity
    // is compared too.
    const ino_t inode = Inode(DbPath());
    for (bool full : {true, false}) {
        for (const SCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (full ? " (full)" : " (repair)"));
            const size_t before = StatusRequests().size();
            // Each pass queues a new command, so its first refusal waits one step of 60 seconds.
            OnEngine([&] { CRebuildProjectCommand::Process(&Engine(), full, "p1", "test"); });
            ASSERT_TRUE(WaitRequests(before + 1, {kStatusRequest}));
            Commit(StatusRequests().back().msgId, c.body);
            // Nothing of the project was deleted, nothing halted, the database is the same file.
            EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STARTED) << m_Log.All();
            EXPECT_EQ(m_Agent.CountCalls("ReportError(19)") + m_Agent.CountCalls("ReportError(20)"), 0u);
            EXPECT_EQ(Prop("rebuild-type"), "project");
            EXPECT_TRUE(ListExists());
            EXPECT_EQ(RowsWithId("k1"), 1);
            EXPECT_EQ(RowsWithId("p1"), 1);
            EXPECT_EQ(Inode(DbPath()), inode);
            EXPECT_EQ(m_Log.Count("Delete sync db"), 0u);
            // The root (and the other projects in it) is watched while the repair waits.
            EXPECT_FALSE(Recovering());
            // Asked again after the back-off, and a good listing then ends the repair.
            Advance(50, 10);
            EXPECT_EQ(StatusRequests().size(), before + 1);
            Advance(20, 10);
            ASSERT_TRUE(WaitRequests(before + 2, {kStatusRequest}));
            // Sending the request again has restored the mark that the refusal lifted.
            EXPECT_TRUE(Recovering());
            Commit(StatusRequests().back().msgId, Listing());
            EXPECT_EQ(RowsWithId("n1"), 1);
            EXPECT_FALSE(Recovering());
            // The good listing has just recorded a finished rebuild. Without the reset to 0, the
            // next pass would halt the engine instead of asking for a listing.
            SetProp("rebuild-time", 0LL);
        }
    }
}

TEST_F(RebuildCommand, ARawNulInANameSkipsThatElementAndTheRestOfTheListingIsApplied) {
    OnEngine([&] { CRebuildProjectCommand::Process(&Engine(), false, "p1", "test"); });
    ASSERT_TRUE(WaitRequests(1, {kStatusRequest}));
    // Has to be an array, not a pointer, so that Bytes knows the full length including the
    // embedded NULs.
    const char listing[] = "<project id=\"p1\" name=\"Proj\" perm=\"100\" owner=\"5\">"
                           "<file id=\"k1\" name=\"keep.txt\"/>"
                           "<file id=\"b1\" name=\"b\0d.txt\"/>"
                           "<folder id=\"d1\" name=\"d\0r\"><file id=\"in1\" name=\"in.txt\"/></folder>"
                           "<file id=\"x\0\" name=\"id.txt\"/>"
                           "<file id=\"n1\" name=\"new.txt\" size=\"4\" date=\"40\" lut=\"L\"/>"
                           "<file id=\"e1\" name=\"esc%0;aped.txt\"/></project>";
    Commit(StatusRequests().back().msgId, Bytes(listing));
    // Three elements are reported: the file "b1", the folder "d1" and the file whose id holds the
    // NUL. "in1" disappears with its folder and is not counted separately.
    EXPECT_EQ(m_Log.Count("Project XML element skipped, invalid name", 1), 3u) << m_Log.All();
    for (const char* id : {"b1", "d1", "in1"}) EXPECT_EQ(RowsWithId(id), 0) << id;
    // Looked up by name, because the id of this element contains the NUL.
    EXPECT_EQ(Read<long long>([&] {
                  return Engine().SyncDb().executeint64("select count(*) from sync_items where name='id.txt'");
              }),
              0);
    // The rest is applied, an escaped NUL as before.
    EXPECT_EQ(RowsWithId("k1"), 1);
    EXPECT_EQ(RowsWithId("n1"), 1);
    // The name holds the escape sequence "%0;" as ordinary characters, not a NUL byte, so the
    // element is kept.
    EXPECT_EQ(RowsWithId("e1"), 1);
    EXPECT_FALSE(Recovering());
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    EXPECT_EQ(m_Agent.CountCalls("ReportError(19)") + m_Agent.CountCalls("ReportError(20)"), 0u);
}

TEST_F(RebuildCommand, ARebuildTimeOlderThanAnHourIsIgnored) {
    // One second past the window: the stored time plus 3600 is one less than now. At exactly 3600
    // it would still count as recent and, with type "all", report error 20.
    SetProp("rebuild-time", EpochNow() - 3601);
    SetProp("rebuild-type", std::string("all"));
    OnEngine([&] { CRebuildProjectCommand::Process(&Engine(), false, "p1", "later"); });
    // A project rebuild that starts replaces the old "all", so NeedDbRebuild no longer asks for
    // the database to be thrown away.
    EXPECT_EQ(Prop("rebuild-type"), "project");
    EXPECT_TRUE(WaitRequests(1, {kStatusRequest}));
    EXPECT_EQ(m_Agent.CountCalls("ReportError(19)") + m_Agent.CountCalls("ReportError(20)"), 0u);
}

}  // namespace
}  // namespace velko::sync
