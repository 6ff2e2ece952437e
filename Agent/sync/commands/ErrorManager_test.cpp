// The standing sync errors and their report to the service (227) on a started engine over a real
// database file with the virtual clock: the JSON each report makes, which reports record and
// which clear, the report's exact text, the wait for a connection, the removal by project path
// and id, and the 5 s report after a change of the violations, on the engine loop whoever asks.
#include "Agent/sync/commands/ErrorManager.h"

#include <gtest/gtest.h>

#include "Agent/sync/commands/testing/ItemCommandFixture.h"

namespace velko::sync {
namespace {

using testing::SRequest;
using Strings = std::vector<std::string>;

// A literal of its own, so a change of CErrorManager::kNotifyErrorsType makes these tests fail
// instead of following along.
constexpr uint16_t kNotifyErrors = 227;

// Runs without an engine, since ErrorJson is static and depends on its arguments alone. The
// expected texts are compared whole, so a change in member order or in a description fails here;
// both matter because stored errors are matched by their text.
TEST(ErrorManagerJson, EachCodeFillsItsMembersInOrderFromThePresentKeys) {
    // Holds each parameter that the kinds read, and also "low" and "err". These two must not show
    // up in the JSON, or a clearing report would no longer equal the one it clears.
    const StringMap all = {{"path", "/m/P"}, {"name", "P"}, {"id", "17"}, {"mpf", "/m"}, {"owner", "o@x"},
                           {"error", "13"}, {"status-code", "5"}, {"low", "1"}, {"err", "1"}};
    const std::string root = R"("desc":"project root not found or owned or empty")";
    // The codes are plain numbers, which pins the values sent to the service and not just the
    // enumerator names.
    struct SCase {
        int code;
        StringMap params;
        std::string json;
    } cases[] = {
        {5, all, R"({"code":5,)" + root + R"(,"path":"/m/P","param1":"P","param2":"17","param3":"/m","param4":"o@x"})"},
        {8, {{"id", "17"}, {"path", "/m/P"}}, R"({"code":8,)" + root + R"(,"path":"/m/P","param2":"17"})"},
        {9, {}, R"({"code":9,)" + root + "}"},
        {7, all,
         R"({"code":7,"desc":"cannot create project folder root","path":"/m/P","param1":"/m","param2":"13","param3":"5"})"},
        {11, all, R"({"code":11,"desc":"project create failed","path":"/m/P","param1":"P"})"},
        {12, all, R"({"code":12,"desc":"out of disk space","path":"/m/P","param1":"/m"})"},
        {13, all, R"({"code":13,"desc":"cannot place/upload file","path":"/m/P","param1":"17"})"},
        {14, {{"id", "3"}}, R"({"code":14,"desc":"cannot place/upload file","param1":"3"})"},
        {15, {{"path", "a\"b\\\n"}}, R"({"code":15,"desc":"cannot place/upload file","path":"a\"b\\\n"})"},
        {21, {{"path", "/m/P/x"}, {"id", "4"}},
         R"({"code":21,"desc":"A newer version of the following file was available locally, so the file lock was automatically released :","path":"/m/P/x","param1":"4"})"},
        // A missing root without a path to name, and codes that are not kept.
        {5, {{"path", ""}, {"id", "1"}}, ""},
        {8, {{"path", ""}}, R"({"code":8,)" + root + R"(,"path":""})"},
        {3, all, ""},
        {0, all, ""},
        {19, all, ""},
    };
    for (const SCase& c : cases) EXPECT_EQ(CErrorManager::ErrorJson(ESyncError(c.code), c.params), c.json) << c.code;
}

class ErrorManagerTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override { SetUpEngine(); }
    // m_Core is tested because one test halts and replaces it, and a test can end early.
    void TearDown() override {
        if (m_Core) m_Core->Halt();
    }

    // Gives the reports sent since the fixture began recording, those of the start included. Tests
    // therefore take a count first and compare the difference.
    std::vector<SRequest> Reports() { return Requests({kNotifyErrors}); }
    size_t ReportCount() { return Reports().size(); }
    std::string LastReport() {
        auto reports = Reports();
        return reports.empty() ? "" : reports.back().body;
    }
    // ReportError must run on the engine thread, so the call is handed over; the references
    // captured here stay valid only if OnEngine waits for it.
    void Report(int code, const StringMap& params, const std::string& key = "") {
        OnEngine([&] { Engine().ReportError(ESyncError(code), params, key); });
    }
    // Copies the texts out on the engine thread, so the test thread does not read the list while
    // the engine may change it.
    Strings Stored() {
        return Read<Strings>([&] {
            Strings out;
            for (const SErrorDesciption& e : Engine().ErrorManager().Errors()) out.push_back(e.m_Json);
            return out;
        });
    }
    // The service's answer to a report.
    void Answer(uint32_t msgId) {
        // An empty body will do, because OnNotifyErrorsAnswer lowers the pending flag without
        // reading its arguments.
        m_Core->HandleResponseMessage(5, msgId, "", 0);
        Settle();
    }
};

// The steps of a case build on each other. In the first, "err" goes 1, 2, 0, 0: the first records,
// the second has the same text and changes nothing, the third removes the error, and the last
// finds nothing to clear and stays silent. Both the stored count and the sending are checked,
// since a report should go out just when the list changed.
TEST_F(ErrorManagerTest, ReportsRecordOnceAndTheirClearingReportRemovesThem) {
    struct SStep {
        int code;
        StringMap params;
        size_t stored;  // errors kept after the report
        bool sends;     // whether the report went out
    };
    struct SCase {
        const char* name;
        std::vector<SStep> steps;
    } cases[] = {
        {"cannot place twice, then err 0",
         {{13, {{"path", "/a"}, {"id", "5"}, {"err", "1"}}, 1, true},
          {13, {{"path", "/a"}, {"id", "5"}, {"err", "2"}}, 1, false},
          {13, {{"path", "/a"}, {"id", "5"}, {"err", "0"}}, 0, true},
          {13, {{"path", "/a"}, {"id", "5"}, {"err", "0"}}, 0, false}}},
        {"an upload error without err clears at once",
         {{14, {{"path", "/a"}, {"id", "5"}}, 0, false},
          {14, {{"path", "/a"}, {"id", "5"}, {"err", "7"}}, 1, true},
          {14, {{"path", "/a"}, {"id", "5"}}, 0, true}}},
        {"disk: low 1 records, a different mpf is another error, no low clears",
         {{12, {{"path", "/m"}, {"mpf", "/m"}, {"low", "1"}}, 1, true},
          {12, {{"path", "/m"}, {"mpf", "/n"}, {"low", "1"}}, 2, true},
          {12, {{"path", "/m"}, {"mpf", "/m"}}, 1, true},
          {12, {{"path", "/m"}, {"mpf", "/n"}, {"low", "0"}}, 0, true}}},
        {"root errors never clear by report",
         {{5, {{"path", "/m/P"}, {"id", "p1"}}, 1, true},
          {5, {{"path", "/m/P"}, {"id", "p1"}, {"err", "0"}, {"low", "0"}}, 1, false},
          {7, {{"path", "/m/Q"}, {"mpf", "/m"}}, 2, true},
          {11, {{"path", "/m/R"}, {"name", "R"}}, 3, true}}},
        {"ignored reports",
         {{5, {{"path", ""}, {"id", "p1"}}, 0, false},
          {3, {{"path", "/m"}}, 0, false},
          {20, {{"path", "/m"}}, 0, false}}},
    };
    for (const SCase& c : cases) {
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const SStep& step = c.steps[i];
            // Taken anew for each step, so a report that wrongly goes out is blamed on its own
            // step.
            const size_t before = ReportCount();
            Report(step.code, step.params);
            EXPECT_EQ(Stored().size(), step.stored) << c.name << " step " << i;
            EXPECT_EQ(ReportCount() - before, step.sends ? 1u : 0u) << c.name << " step " << i;
        }
        // Each case starts from no errors.
        OnEngine([&] { Engine().ErrorManager().ErrorsForTests().clear(); });
    }
}

// The spaces are part of the expected text, since the report is joined by hand and not written by
// the JSON library. The second report repeats the first error, because each one carries the full
// list in the order of recording.
TEST_F(ErrorManagerTest, TheReportIsTheErrorsAndTheViolationCountInItsExactText) {
    Report(13, {{"path", "/m/Proj/a.txt"}, {"id", "5"}, {"err", "1"}});
    EXPECT_EQ(LastReport(),
              R"({ "errors": [{"code":13,"desc":"cannot place/upload file","path":"/m/Proj/a.txt","param1":"5"}], )"
              R"("violations": { "count":0, "fixable":0} })");
    Report(12, {{"path", "/m"}, {"mpf", "/m"}, {"low", "1"}});
    EXPECT_EQ(LastReport(),
              R"({ "errors": [{"code":13,"desc":"cannot place/upload file","path":"/m/Proj/a.txt","param1":"5"}, )"
              R"({"code":12,"desc":"out of disk space","path":"/m","param1":"/m"}], "violations": { "count":0, "fixable":0} })");
    EXPECT_TRUE(m_Log.Count("CErrorManager::SendNotifyErrorMessage: { \"errors\": [") >= 2u);
}

// With no started engine there is no violation list to count, so "violations" must be empty and
// not hold a count of 0. The report itself still goes out on connect, since the pending flag of a
// new manager starts true.
TEST_F(ErrorManagerTest, WithoutAStartedEngineTheReportHasNoViolationCount) {
    // The running core is halted before the assignment destroys it.
    m_Core->Halt();
    m_Core = std::make_unique<CTwoWaySyncCore>();
    // A configuration folder below a regular file: the start fails and is retried later.
    Start(testing::MakeConfig(m_Folder.Write("file", "x") + "/config"));
    // Guards the premise: had the engine started after all, the expected text below would hold a
    // count.
    ASSERT_EQ(Status(), CUpdateEngine::ENGINE_RETRY_PENDING);
    const size_t before = ReportCount();
    m_Core->SetConnected(true);
    Settle();
    ASSERT_EQ(ReportCount(), before + 1);
    EXPECT_EQ(LastReport(), R"({ "errors": [], "violations": { } })");
}

// The flag goes through its whole life here: set by a report while disconnected, kept through a
// send without an answer, lowered by the answer.
TEST_F(ErrorManagerTest, WhileDisconnectedTheReportWaitsForTheNextConnectUntilTheServiceAnswers) {
    m_Core->SetConnected(false);
    Settle();
    const size_t before = ReportCount();
    // Two changes while disconnected lead to one report, because what is remembered is a flag and
    // not a queue of messages.
    Report(13, {{"path", "/a"}, {"id", "5"}, {"err", "1"}});
    Report(14, {{"path", "/b"}, {"id", "6"}, {"err", "1"}});
    EXPECT_EQ(ReportCount(), before);
    EXPECT_TRUE(Read<bool>([&] { return Engine().ErrorManager().NotifyPending(); }));

    m_Core->SetConnected(true);
    Settle();
    ASSERT_EQ(ReportCount(), before + 1);
    // The end of the first error followed by the start of the second shows that both went in the
    // one message, in order.
    EXPECT_NE(LastReport().find(R"("param1":"5"}, {"code":14)"), std::string::npos) << LastReport();
    // Unanswered, a reconnect sends again; answered, it does not.
    m_Core->SetConnected(false);
    m_Core->SetConnected(true);
    Settle();
    ASSERT_EQ(ReportCount(), before + 2);
    // The answer must name the id of the last request, under which the response handler was
    // registered.
    Answer(Reports().back().msgId);
    EXPECT_FALSE(Read<bool>([&] { return Engine().ErrorManager().NotifyPending(); }));
    m_Core->SetConnected(false);
    m_Core->SetConnected(true);
    Settle();
    EXPECT_EQ(ReportCount(), before + 2);
}

// The second change restarts the wait. After 3 s and another 4.5 s the first change is 7.5 s old
// but the second just 4.5 s, so nothing may have gone out; the next 0.5 s completes the five.
TEST_F(ErrorManagerTest, AViolationChangeReportsFiveSecondsAfterTheLastOneOnTheEngineLoop) {
    Answer(Reports().back().msgId);
    const size_t before = ReportCount();
    // Asked from this thread, as the programs' request does from the main thread: the timer
    // still runs on the engine loop, the only loop the clock steps reach.
    Engine().ErrorManager().PermissionViolationChange();
    Settle();
    EXPECT_TRUE(Read<bool>([&] { return Engine().ErrorManager().ViolationTimerArmed(); }));
    Advance(3.0);
    Engine().ErrorManager().PermissionViolationChange();
    Settle();
    Advance(4.5, 0.5);
    EXPECT_EQ(ReportCount(), before);
    Advance(0.5);
    // The report is made on the engine loop, so the test waits for it and does not count at once.
    EXPECT_TRUE(WaitFor([&] { return ReportCount() == before + 1; }));
    EXPECT_FALSE(Read<bool>([&] { return Engine().ErrorManager().ViolationTimerArmed(); }));
    // Twice the delay passes without another report, which shows that the timer fires once and
    // does not repeat.
    Advance(10.0, 2.0);
    EXPECT_EQ(ReportCount(), before + 1);

    // On the engine thread it is armed at once.
    OnEngine([&] { Engine().ErrorManager().PermissionViolationChange(); });
    Advance(5.0);
    EXPECT_TRUE(WaitFor([&] { return ReportCount() == before + 2; }));
}

// Both removals run over the same eight entries, so the cases differ just in what each one
// matches. Each must end in a single report, however many errors it dropped.
TEST_F(ErrorManagerTest, RemovalByPathAndByProjectDropsTheirErrorsAndTellsTheAgentOfGoneFiles) {
    // A real item in the database, so that ItemExists finds it. The ids 999999 and 999998 below
    // stand for items that are gone.
    const std::string kept = std::to_string(Add(m_Project, ITEM_TYPE_FILE, "kept.txt", "f1", InSync, 0));
    struct SCase {
        const char* name;
        bool byId;
        std::string what;
        Strings left;        // the "path"s of the errors left, "-" for the text that does not parse
        size_t agentClears;  // "err" = "0" reports to the agent
    } cases[] = {
        {"by path: its root errors, and the file errors of gone items", false, "/m/P", {"/m/Q", "/m/P/kept", "-"}, 2},
        {"by id: code 5 by its id, file errors and code 7 by key", true, "p1", {"/m/Q", "/m/P/gone", "/m/P", "-"}, 2},
    };
    // Counts the calls of the three file error codes, the ones for which a removal tells the
    // agent.
    auto agentClears = [&] {
        return m_Agent.CountCalls("ReportError(13)") + m_Agent.CountCalls("ReportError(14)") +
               m_Agent.CountCalls("ReportError(15)");
    };
    for (const SCase& c : cases) {
        OnEngine([&] {
            // Straight into the list: reports would send each time.
            auto& errors = Engine().ErrorManager().ErrorsForTests();
            errors.clear();
            auto add = [&](int code, const StringMap& params, const std::string& key) {
                errors.push_back({CErrorManager::ErrorJson(ESyncError(code), params), key});
            };
            // By path "/m/P" this one goes, with 7 and 11 of the same path and 14 and 15 whose
            // items are gone; the last two make the two agent calls. By id "p1" this one goes by
            // its "param2", and 13, 15 and 7 by their key, where 13 and 15 make the two calls.
            add(5, {{"path", "/m/P"}, {"id", "p1"}}, "");
            add(5, {{"path", "/m/Q"}, {"id", "p2"}}, "");
            add(13, {{"path", "/m/P/kept"}, {"id", kept}}, "p1");
            // The key is another project's, so removal by id keeps this error although its item is
            // gone.
            add(14, {{"path", "/m/P/gone"}, {"id", "999999"}}, "p2");
            add(15, {{"path", "/m/P/proj-gone"}, {"id", "999998"}}, "p1");
            add(7, {{"path", "/m/P"}, {"mpf", "/m"}}, "p1");
            add(11, {{"path", "/m/P"}, {"name", "P"}}, "");
            // Its key is "p1", yet it survives both removals, since text that does not parse is
            // passed over before the key is looked at.
            errors.push_back({"{broken", "p1"});
        });
        const size_t clearsBefore = agentClears();
        const size_t before = ReportCount();
        OnEngine([&] {
            if (c.byId) Engine().ErrorManager().RemoveRootErrorById(c.what);
            else Engine().ErrorManager().RemoveRootError(c.what);
        });
        Strings left;
        for (const std::string& json : Stored()) {
            rapidjson::Document doc;
            left.push_back(json::ParseObject(doc, json) ? doc["path"].GetString() : "-");
        }
        EXPECT_EQ(left, c.left) << c.name;
        EXPECT_EQ(agentClears() - clearsBefore, c.agentClears) << c.name;
        EXPECT_EQ(ReportCount(), before + 1) << c.name;
    }
    // One line for two removals, because RemoveRootErrorById logs such an entry and
    // RemoveRootError passes it over silently.
    EXPECT_EQ(m_Log.Count("Cannot parse error item: {broken"), 1u);

    // Nothing stored and no violations counted: nothing to send.
    OnEngine([&] { Engine().ErrorManager().ErrorsForTests().clear(); });
    // The last report counted no violations, so with the list empty both removals return before
    // they look at anything.
    const size_t before = ReportCount();
    OnEngine([&] { Engine().ErrorManager().RemoveRootError("/m/P"); });
    OnEngine([&] { Engine().ErrorManager().RemoveRootErrorById("p1"); });
    EXPECT_EQ(ReportCount(), before);
}

// The item id is looked up under code 14 alone, so the error of code 13 must not count although it
// has the same members.
TEST_F(ErrorManagerTest, AnUploadErrorStandsForItsItemUntilCleared) {
    Report(14, {{"path", "/a"}, {"id", "41"}, {"err", "1"}});
    Report(13, {{"path", "/b"}, {"id", "42"}, {"err", "1"}});
    auto has = [&](int64_t id) { return Read<bool>([&] { return Engine().ErrorManager().HasUploadError(id); }); };
    EXPECT_TRUE(has(41));
    EXPECT_FALSE(has(42));  // a placing error is no upload error
    // 4 is the start of "41", so a comparison by prefix would wrongly find it.
    EXPECT_FALSE(has(4));
    Report(14, {{"path", "/a"}, {"id", "41"}, {"err", "0"}});
    EXPECT_FALSE(has(41));
}

}  // namespace
}  // namespace velko::sync
