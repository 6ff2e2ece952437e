// The project commands on a started engine over a real database: subscribing (and the
// resubscription), the project list request and its reply, the sync reset and the recovery of a
// bad sync sequence. The test answers for the service by message id.
#include <gtest/gtest.h>

#include <set>

#include "Agent/sync/commands/RecoverSyncSequenceCommand.h"
#include "Agent/sync/commands/RequestProjectsCommand.h"
#include "Agent/sync/commands/ResetUpdateCommand.h"
#include "Agent/sync/commands/SubscribeUpdateCommand.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/engine/ProjectManager.h"

namespace velko::sync {
namespace {

using testing::SRequest;

// The tests ask through m_Core or the scheduler, wait for the request to reach the service and
// answer it by message id with Commit or Error. Requests() keeps what was sent earlier in the
// test, so counts are cumulative: take a baseline before acting and expect baseline + 1, not 1,
// wherever the type may have been sent before.
class ProjectCommandsTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SetUpEngine());
        // The project manager's request of the connect, out of the way.
        ASSERT_TRUE(WaitRequests(1, {CRequestProjectsCommand::kRequestType}));
        // An open list request would swallow a test's own, because a second one is dropped while
        // the first is pending. The error reply ends it, so each test starts with the slot free.
        for (const SRequest& r : Requests({CRequestProjectsCommand::kRequestType})) Error(r.msgId, "FAILURE");
    }
    void TearDown() override { m_Core->Halt(); }

    std::vector<std::string> Subscriptions() {
        std::vector<std::string> out;
        // rfind with position 0 can match at the start alone, so this is a prefix test that picks
        // the subscription reports out of the other agent calls.
        for (const std::string& call : m_Agent.Calls())
            if (call.rfind("Subscription(", 0) == 0) out.push_back(call);
        return out;
    }
    std::string Property(const std::string& name) {
        // The "-" default tells a property that was not stored from one stored with some value;
        // the tests compare with "-" to show that nothing was written.
        return Read<std::string>([&] { return Engine().PropertiesDb().Get(name, "-"); });
    }
    // The requests of one type, waiting until there are n.
    std::vector<SRequest> Sent(uint16_t type, size_t n) {
        // A non-void function cannot use ASSERT, so a timeout is reported here and the caller goes
        // on with a short list. Check the size before indexing when a missing request should stop
        // the test. The list holds earlier requests too, so n is the total and the newest one is
        // back().
        EXPECT_TRUE(WaitRequests(n, {type})) << "fewer than " << n << " requests of type " << type;
        return Requests({type});
    }
    // Enabled, sync asks for update info, which the service answers.
    void SetSyncEnabled(bool enabled) {
        OnEngine([&] { Engine().SetSyncEnabled(enabled); });
        AnswerUpdateInfoRequests();
    }
    // A list request of the test's own with a recording callback; the scheduler owns it.
    void RequestList(std::vector<int>* results, std::vector<SProjectListResponse>* responses = nullptr) {
        // The capture copies the two pointers, not the vectors, and the callback runs when the
        // command ends, which may be long after this method returns. The vectors must outlive the
        // command. A null responses means the test wants the result codes alone.
        OnEngine([=, this] {
            Scheduler().Process(new CRequestProjectsCommand([=](EProjectListResult r, SProjectListResponse& response) {
                                    results->push_back(int(r));
                                    if (responses) responses->push_back(response);
                                }),
                                true);
        });
        Settle();
    }
};

// --- subscribing ---

TEST_F(ProjectCommandsTest, AnErrorReplyNamesItsResultByTheCodeBeforeTheFirstSemicolon) {
    // The code must be followed by a semicolon and match in exact case. "NOT_FOUND;no such
    // project" gives the code NOT_FOUND, ";NOT_FOUND" gives an empty code and "not_found;x" an
    // unknown one; these last two fall back to PS_FAILED, as does a known code with no semicolon
    // after it.
    const std::pair<const char*, EProjectSubscriptionResult> cases[] = {
        {"EXISTS;already", PS_ALREADY_SUBSCRIBED},
        {"NOT_FOUND;no such project", PS_PROJECT_NONEXISTENT},
        {"FILE_COUNT_EXCEEDED;x", PS_FILE_COUNT_EXCEEDED},
        {"PROJECT_SIZE_EXCEEDED;x", PS_PROJECT_SIZE_EXCEEDED},
        {"PROJECT_COUNT_EXCEEDED;", PS_PROJECT_COUNT_EXCEEDED},
        {"PROJECT_SIZE_EXCEEDED", PS_FAILED},  // no ";": no code
        {";NOT_FOUND", PS_FAILED},
        {"not_found;x", PS_FAILED},
        {"FAILURE;busy", PS_FAILED},
        {"", PS_FAILED},
    };
    for (const auto& [body, result] : cases)
        EXPECT_EQ(CSubscribeUpdateCommand::ResultOfError(body), result) << body;
    // The limits have no name of their own.
    EXPECT_STREQ(EnumString(PS_PROJECT_SIZE_EXCEEDED), "<UNKNOWN>");
    EXPECT_STREQ(EnumString(PS_PROJECT_NONEXISTENT), "PS_PROJECT_NONEXISTENT");
}

TEST_F(ProjectCommandsTest, ASubscriptionRecordsFilterAndRootWhenSentAndReportsTheReply) {
    m_Core->RequestSubscribeProject("q1", "f1", {{"content-filter", "*.tmp"}}, m_RootId);
    // Two subscriptions are in flight together, so the replies below must find their command by
    // message id. This one has no folder and no filter, to show what is left out.
    m_Core->RequestSubscribeProject("q2", "", {}, 0LL);
    auto sent = Sent(CSubscribeUpdateCommand::kRequestType, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].params, (StringMap{{"projectid", "q1"}, {"folderid", "f1"}}));
    // The whole map is compared, so an empty folder id must be missing from the parameters, not
    // sent as an empty value.
    EXPECT_EQ(sent[1].params, (StringMap{{"projectid", "q2"}}));
    // Recorded before any answer, whatever it will be.
    EXPECT_EQ(Property("content-filter-q1"), "*.tmp");
    EXPECT_EQ(Property("project-root-id-q1"), std::to_string(m_RootId));
    EXPECT_EQ(Property("content-filter-q2"), "-");
    EXPECT_TRUE(Subscriptions().empty());

    Commit(sent[0].msgId);
    // The fixture's Error adds ";refused by test" to this text, as the log line checked in the
    // reset test shows. The code therefore ends at a semicolon and yields 5; the bare text would
    // yield PS_FAILED, which is 1.
    Error(sent[1].msgId, "PROJECT_SIZE_EXCEEDED");
    // Each report carries the project id, the result's number and its name. The number is what
    // identifies a limit, since 5 has no name to print.
    EXPECT_EQ(Subscriptions(), (std::vector<std::string>{"Subscription(q1,0,PS_SUCCEEDED)",
                                                         "Subscription(q2,5,<UNKNOWN>)"}));
    // Refused or accepted, a subscription must leave the scheduler once answered. A count of zero
    // also relies on SetUp having ended the list request of the connect.
    EXPECT_EQ(Read<size_t>([&] { return Scheduler().CommandCount(); }), 0u);
}

TEST_F(ProjectCommandsTest, ASubscriptionsAnswerLeavesNoListOfBeforeToAnswerFrom) {
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted);
        OnEngine([&] {
            CProjectManager& manager = Engine().ProjectManager();
            // The manager needs a list request of its own under way before the test hook below can
            // complete it; together they make the list current without involving the service.
            manager.RequestUpdateList(0);
            SProjectListResponse response;
            response.m_AcceptMode = "1";
            // A fatal assertion inside a lambda leaves the lambda, not the test. The ASSERT on
            // ListIsCurrent after it is what stops the round if the list was not completed.
            ASSERT_TRUE(manager.CompleteListRequestForTests(PROJECT_LIST_RECEIVED, response));
        });
        ASSERT_TRUE(Read<bool>([&] { return Engine().ProjectManager().ListIsCurrent(); }));
        const size_t before = Requests({CSubscribeUpdateCommand::kRequestType}).size();
        m_Core->RequestSubscribeProject("q1", "", {}, 0LL);
        auto sent = Sent(CSubscribeUpdateCommand::kRequestType, before + 1);
        ASSERT_EQ(sent.size(), before + 1);
        // Sending alone must not discard the list; it stays current until the service has
        // answered.
        EXPECT_TRUE(Read<bool>([&] { return Engine().ProjectManager().ListIsCurrent(); }));
        // A refusal has to end the list's validity as well: EXISTS, for instance, means the
        // service holds a subscription that the earlier list may not show.
        accepted ? Commit(sent.back().msgId) : Error(sent.back().msgId, "EXISTS;held");
        EXPECT_FALSE(Read<bool>([&] { return Engine().ProjectManager().ListIsCurrent(); }));
    }
}

TEST_F(ProjectCommandsTest, AnExternalSubscriptionRecordsThePathWithoutItsTrailingSlash) {
    // This overload takes a file system type and a path in place of a local root id, and records
    // them under two properties of their own.
    m_Core->RequestSubscribeProject("q3", "", {}, FS_TYPE_REGULAR, "/Volumes/Data/Plans/");
    // Waiting for the request comes first because the properties are written when the subscription
    // is sent; read earlier, they could still be missing.
    auto sent = Sent(CSubscribeUpdateCommand::kRequestType, 1);
    EXPECT_EQ(Property("project-root-path-q3"), "/Volumes/Data/Plans");
    EXPECT_EQ(Property("project-root-fs-q3"), std::to_string(int(FS_TYPE_REGULAR)));
    Error(sent[0].msgId, "NOT_FOUND");
    EXPECT_EQ(Subscriptions(), std::vector<std::string>{"Subscription(q3,3,PS_PROJECT_NONEXISTENT)"});
}

TEST_F(ProjectCommandsTest, WithSyncDisabledASubscriptionFailsAtOnceAndSendsNothing) {
    SetSyncEnabled(false);
    m_Core->RequestSubscribeProject("q1", "", {}, 0LL);
    Settle();
    EXPECT_TRUE(WaitFor([&] { return !Subscriptions().empty(); }));
    EXPECT_EQ(Subscriptions(), std::vector<std::string>{"Subscription(q1,1,PS_FAILED)"});
    EXPECT_TRUE(Requests({CSubscribeUpdateCommand::kRequestType}).empty());
    // The failure comes before the point where a sent subscription records its root, so no
    // property is left behind for a project that was not asked for.
    EXPECT_EQ(Property("project-root-id-q1"), "-");
}

TEST_F(ProjectCommandsTest, ASubscriptionWaitsWhileTheProjectsUnsubscriptionIsUnderWay) {
    // The flag on the project's row marks the unsubscription as unfinished. The fixture's project
    // is p1, the same id that is subscribed next.
    Change(m_Project, [](CSyncItem& item) { item.set_flags(item.flags() | FLAG_SEND_UNSUBSCRIBE); });
    m_Core->RequestSubscribeProject("p1", "", {}, 0LL);
    const auto postponed = [&] { return m_Log.Count("Sync Subscribe Project p1 postponed: ", 4); };
    // The line is logged before the command sets its delay: the clock moves only once the
    // timer's run that logged it is over, or the delay would count from the moved clock.
    const auto waitPostponed = [&](size_t n) {
        // The result is kept so that Settle can run before returning, whether or not the line was
        // seen.
        const bool seen = WaitFor([&] { return postponed() == n; });
        Settle();
        return seen;
    };
    ASSERT_TRUE(waitPostponed(1));
    // The retry comes every second, checked from both sides. For n = 2 the count is still 1 after
    // half a second and reaches 2 after the full second; n = 3 repeats this to show that the delay
    // is armed again each time.
    for (size_t n = 2; n <= 3; ++n) {
        Advance(0.5, 0.5);
        EXPECT_EQ(postponed(), n - 1);
        Advance(0.5, 0.5);
        EXPECT_TRUE(waitPostponed(n)) << n;
    }
    EXPECT_TRUE(Requests({CSubscribeUpdateCommand::kRequestType}).empty());
    // The cast makes the complement an unsigned 32-bit value, so the mask clears this one flag and
    // keeps the row's others.
    Change(m_Project, [](CSyncItem& item) { item.set_flags(item.flags() & ~uint32_t(FLAG_SEND_UNSUBSCRIBE)); });
    Advance(1);
    // The return value is not needed: Sent itself fails the test if the subscription does not go
    // out on the retry after the flag is cleared.
    Sent(CSubscribeUpdateCommand::kRequestType, 1);
}

TEST_F(ProjectCommandsTest, AResubscriptionSubscribesAgainWhateverTheDropAnswers) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        // Both baselines are taken anew in each round, since the second round's requests are added
        // to those of the first.
        const size_t before = Requests({CSubscribeUpdateCommand::kRequestType}).size();
        const size_t drops = Requests({CResubscribeCommand::kRequestType}).size();
        OnEngine([&] { Scheduler().Process(new CResubscribeCommand("r9", "r9", {{"k", "v"}}), false); });
        auto drop = Sent(CResubscribeCommand::kRequestType, drops + 1).back();
        // The drop names the project id as folder id too, while the subscription that follows
        // carries the project id alone. The difference shows which of the two steps a request
        // belongs to.
        EXPECT_EQ(drop.params, (StringMap{{"projectid", "r9"}, {"folderid", "r9"}}));
        if (refused) Error(drop.msgId, "FAILURE");
        else Commit(drop.msgId);
        auto subscribe = Sent(CSubscribeUpdateCommand::kRequestType, before + 1).back();
        EXPECT_EQ(subscribe.params, (StringMap{{"projectid", "r9"}}));
        // Answering the subscription ends this round's work, so the second round does not start
        // beside an open command for the same project.
        Commit(subscribe.msgId);
    }
}

// --- the project list ---

TEST_F(ProjectCommandsTest, TheListReplyIsReadAsTabledAndCompletedFromTheLocalTables) {
    // Text attributes are decoded twice: first the XML entities, then escapes of a percent sign,
    // two hex digits and a semicolon. "Proj%20;&amp;Co" becomes "Proj%20;&Co" and then "Proj &Co";
    // "Ann%3B;" becomes "Ann;" and "m%41;" becomes "mA".
    const std::string body =
        "<request><parameters>"
        "<project id=\"p1\" name=\"Proj%20;&amp;Co\" owneruserid=\"77\" owner=\"Ann%3B;\" lastmodified=\"1600000000999\""
        " totalsize=\"1234567890123\" totalfiles=\"12\" totalfolders=\"3\" permissions=\"1087\" subscribing=\"Y\""
        " outofquota=\"Y\" archived=\"N\" fullshare=\"Y\" encryptedmessage=\"m%41;\"><partials><partial/></partials>"
        "</project>"
        "<other/>"
        "<project id=\"p2\" name=\"Lower\" subscribing=\"y\" totalsize=\"many\" lastmodified=\"999\">"
        "<partials><partial/></partials></project>"
        "<project id=\"p3\" name=\"Gone\" subscribing=\"Y\"/>"
        "<syncacceptmode>3</syncacceptmode>"
        "</parameters></request>";
    SProjectListResponse response;
    ASSERT_TRUE(Read<bool>([&] { return CRequestProjectsCommand::ParseResponse(&Engine(), response, body); }));
    EXPECT_EQ(response.m_AcceptMode, "3");
    // The unknown element between the projects is skipped without failing the reply, and the
    // document's order is kept, which the indexes below rely on.
    ASSERT_EQ(response.m_Projects.size(), 3u);
    const SProjectInfo& a = response.m_Projects[0];
    EXPECT_EQ(a.ProjectId, "p1");
    EXPECT_EQ(a.Name, "Proj &Co");
    EXPECT_EQ(a.Owner, "Ann;");
    EXPECT_EQ(a.EncryptedMessage, "mA");
    EXPECT_EQ(a.OwnerId, 77);
    // The reply gives milliseconds and the field holds whole seconds, rounded down: 1600000000999
    // / 1000 is 1600000000. For p2, 999 gives 0.
    EXPECT_EQ(a.LastModified, 1600000000);
    EXPECT_EQ(a.TotalSize, 1234567890123LL);
    EXPECT_EQ(a.TotalFiles, 12);
    EXPECT_EQ(a.TotalFolders, 3);
    EXPECT_EQ(int(a.Permissions), 1087);
    EXPECT_TRUE(a.Subscribed && a.Known && a.OutOfQuota && a.FullShare && a.Partial);
    EXPECT_FALSE(a.Archived || a.External || a.PublicLink || a.Favorite);
    EXPECT_EQ(a.SyncedSize, -1);
    EXPECT_EQ(a.ItemId, m_Project);
    EXPECT_EQ(a.RootId, m_RootId);
    // The path comes from the local folder's own name, "Proj", and not from the name in the reply,
    // "Proj &Co".
    EXPECT_EQ(a.LocalPath, m_RootPath + "/Proj");
    // "y" is not "Y": not subscribed, so nothing local is looked up and partials do not count.
    const SProjectInfo& b = response.m_Projects[1];
    EXPECT_FALSE(b.Subscribed || b.Known || b.Partial);
    EXPECT_EQ(b.ItemId, 0);
    // The size "many" is not a number; it reads as 0 and does not make the reply invalid.
    EXPECT_EQ(b.TotalSize, 0);
    EXPECT_EQ(b.LastModified, 0);
    // Subscribed without a local folder: listed, logged.
    const SProjectInfo& c = response.m_Projects[2];
    EXPECT_TRUE(c.Subscribed);
    EXPECT_EQ(c.ItemId, 0);
    EXPECT_EQ(c.LocalPath, "");
    EXPECT_EQ(m_Log.Count("Cannot find root folder for sync project ID p3", 1), 1u);
}

TEST_F(ProjectCommandsTest, EachListRequestCallsItsCallbackOnceWithItsResult) {
    struct SCase {
        const char* name;
        bool commit;
        std::string body;
        int result;
    };
    // Result 0 is a list received and 2 a failure, whether the service refused or its answer could
    // not be read. A list without projects is a valid answer and must not be taken for a failure.
    const SCase cases[] = {
        {"empty list", true, "<request><parameters><syncacceptmode>1</syncacceptmode></parameters></request>", 0},
        {"not XML", true, "projects: none", 2},
        {"other root", true, "<reply><parameters/></reply>", 2},
        {"no parameters", true, "<request><params/></request>", 2},
        {"error reply", false, "FAILURE", 2},
    };
    // A row the empty list reconciles away.
    OnEngine([&] { testing::AddProjectInfoRow(Engine(), testing::MakeProject("old", "Old", false)); });
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> results;
        std::vector<SProjectListResponse> responses;
        const size_t before = Requests({CRequestProjectsCommand::kRequestType}).size();
        RequestList(&results, &responses);
        const SRequest request = Sent(CRequestProjectsCommand::kRequestType, before + 1).back();
        if (c.commit) Commit(request.msgId, c.body);
        else Error(request.msgId, c.body);
        // Comparing the whole vector proves a single call as well as its result. It is fatal
        // because responses[0] below exists only if the callback ran.
        ASSERT_EQ(results, std::vector<int>{c.result});
        EXPECT_TRUE(responses[0].m_Projects.empty());
        EXPECT_EQ(responses[0].m_AcceptMode, c.result == 0 ? "1" : "");
    }
    EXPECT_EQ(Read<int>([&] {
                  int rows = 0;
                  sqlite3x::sqlite3_command count(Engine().SyncDb(), "select count(*) from project_info");
                  rows = count.executeint();
                  return rows;
              }),
              0);
}

TEST_F(ProjectCommandsTest, NoListRequestGoesOutOfflineOrWhileABadSequenceWaits) {
    for (bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "bad sequence");
        // The bad sequence is tried first, while still connected, so that each round has one
        // reason alone for holding the request back. The number is cleared at the end of the round
        // for the same purpose.
        if (offline) m_Core->SetConnected(false);
        else m_Core->BadSyncSequenceNumber(4);
        Settle();
        // A list request of the engine's own still waiting for its retry would take the test's
        // (one list request at a time): it ends first, as the state allows. The project folder's
        // start makes the engine ask at a time of its own; one sent before the connection went
        // keeps its fire time, the end of its answer time, and only then ends.
        const auto pending = [&] {
            return Read<bool>([&] {
                return Scheduler().FindCommand(CRequestProjectsCommand::kCommandId, CRequestProjectsCommand::KIND) != nullptr;
            });
        };
        // The loop stops as soon as the command is gone; its bound only limits the wait to a
        // little over the answer time. A timeout of 60 s would allow i from 0 to 7, eight steps or
        // 80 s.
        for (int i = 0; i <= int(CCommand::RESPONSE_TIMEOUT / 10) + 1 && pending(); ++i) Advance(10);
        ASSERT_FALSE(pending());
        std::vector<int> results;
        const size_t before = Requests({CRequestProjectsCommand::kRequestType}).size();
        RequestList(&results);
        Advance(1);
        // The callback writes the vector on the engine's side, so it is read there through Read.
        // The wait also matters for lifetime: the command holds the address of this round's vector
        // until it has called back.
        EXPECT_TRUE(WaitFor([&] { return Read<size_t>([&] { return results.size(); }) == 1; }));
        // Result 1 stands apart from the failure 2: the request was not sent at all, yet its
        // callback still runs once.
        EXPECT_EQ(Read<std::vector<int>>([&] { return results; }), std::vector<int>{1});
        EXPECT_EQ(Requests({CRequestProjectsCommand::kRequestType}).size(), before);
        OnEngine([&] { Engine().ClearSyncSequenceNumber(); });
    }
}

TEST_F(ProjectCommandsTest, ASecondListRequestWhileOneIsPendingIsDroppedWithItsCallback) {
    const std::string empty = "<request><parameters/></request>";
    std::vector<int> first, second, third;
    const size_t before = Requests({CRequestProjectsCommand::kRequestType}).size();
    OnEngine([&] {
        // The callbacks capture the test's vectors by reference and may run at any later Commit,
        // so the vectors are declared outside the lambda that starts the commands.
        Scheduler().Process(new CRequestProjectsCommand([&](EProjectListResult r, SProjectListResponse&) {
                                first.push_back(int(r));
                                // Asked while the answered command is finishing: a new request.
                                Scheduler().Process(
                                    new CRequestProjectsCommand([&](EProjectListResult r2, SProjectListResponse&) {
                                        third.push_back(int(r2));
                                    }),
                                    true);
                            }),
                            true);
    });
    RequestList(&second);
    const SRequest request = Sent(CRequestProjectsCommand::kRequestType, before + 1).back();
    // This gives a second request that had been queued instead of dropped the time to go out
    // before the count is checked.
    Advance(2);
    EXPECT_EQ(Requests({CRequestProjectsCommand::kRequestType}).size(), before + 1);
    // This reply runs the first callback, which asks again from inside. That request must be
    // taken, although the command being answered has not left the scheduler yet. An empty
    // "parameters" element is enough for result 0.
    Commit(request.msgId, empty);
    EXPECT_EQ(first, std::vector<int>{0});
    EXPECT_TRUE(second.empty());
    const SRequest again = Sent(CRequestProjectsCommand::kRequestType, before + 2).back();
    Commit(again.msgId, empty);
    EXPECT_EQ(third, std::vector<int>{0});
    EXPECT_TRUE(second.empty());
}

// --- the sync reset ---

TEST_F(ProjectCommandsTest, AResetIsAskedForUntilTheServiceAcceptsIt) {
    // Loaded with "reset" 0: no command.
    OnEngine([&] { Engine().PropertiesDb().Set("recovery", 5); });
    // Switching sync off and on makes the engine load the stored "reset" property again; changing
    // the property does not start the command by itself.
    SetSyncEnabled(false);
    SetSyncEnabled(true);
    EXPECT_FALSE(HasCommand(CResetUpdateCommand::RESET_UPDATE_COMMAND_ID, CResetUpdateCommand::KIND));

    OnEngine([&] { Engine().PropertiesDb().SetNeedSyncReset(true); });
    SetSyncEnabled(false);
    SetSyncEnabled(true);
    auto sent = Sent(CResetUpdateCommand::kRequestType, 1);
    // Error replies never end it: again every 5 s, also after more than six.
    for (size_t n = 1; n <= 7; ++n) {
        // At the start of round n there are n requests. Four seconds after the refusal there are
        // still n, and at five seconds n + 1 goes out. Seven refusals therefore make eight
        // requests, and the eighth is the one accepted.
        Error(sent.back().msgId, "TRY_LATER");
        Advance(4);
        EXPECT_EQ(Requests({CResetUpdateCommand::kRequestType}).size(), n);
        Advance(1);
        sent = Sent(CResetUpdateCommand::kRequestType, n + 1);
    }
    EXPECT_EQ(m_Log.Count("Sync reset request failed: TRY_LATER;refused by test", 1), 7u);
    Commit(sent.back().msgId);
    EXPECT_EQ(Property("reset"), "0");
    // The 5 stored at the start of the test makes this meaningful: an accepted reset clears
    // "recovery" together with "reset".
    EXPECT_EQ(Property("recovery"), "0");
    EXPECT_FALSE(HasCommand(CResetUpdateCommand::RESET_UPDATE_COMMAND_ID, CResetUpdateCommand::KIND));
}

TEST_F(ProjectCommandsTest, AResetClearedBeforeItRunsEndsWithoutSending) {
    // Offline, the command can be created but cannot send. That leaves room to clear the property
    // between its creation and its first run.
    m_Core->SetConnected(false);
    Settle();
    OnEngine([&] { Engine().PropertiesDb().SetNeedSyncReset(true); });
    SetSyncEnabled(false);
    SetSyncEnabled(true);
    ASSERT_TRUE(HasCommand(CResetUpdateCommand::RESET_UPDATE_COMMAND_ID, CResetUpdateCommand::KIND));
    OnEngine([&] { Engine().PropertiesDb().SetNeedSyncReset(false); });
    m_Core->SetConnected(true);
    Settle();
    Advance(1);
    EXPECT_TRUE(WaitFor([&] {
        return !HasCommand(CResetUpdateCommand::RESET_UPDATE_COMMAND_ID, CResetUpdateCommand::KIND);
    }));
    EXPECT_TRUE(Requests({CResetUpdateCommand::kRequestType}).empty());
}

// --- the recovery of a bad sync sequence ---

class RecoverSyncSequenceTest : public ProjectCommandsTest {
protected:
    void SetUp() override {
        ProjectCommandsTest::SetUp();
        // Two subscribed projects held: p1 (the fixture's) and p2.
        OnEngine([&] {
            // The row's id is kept because the removal test looks the row up after its folder has
            // gone.
            m_Second = testing::AddProject(Engine(), m_RootId, "Two", "p2", PERM_OWNER)->id();
            ::mkdir((m_RootPath + "/Two").c_str(), 0700);
            testing::AddProjectInfoRow(Engine(), testing::MakeProject("p1", "Proj", true));
            testing::AddProjectInfoRow(Engine(), testing::MakeProject("p2", "Two", true));
        });
        // The baselines are taken last, so that requests caused by the set-up do not count as part
        // of a recovery.
        m_Inits = Requests({CRecoverSyncSequenceCommand::kInitType}).size();
        m_Lists = Requests({CRequestProjectsCommand::kRequestType}).size();
    }
    // A bad sequence recorded, then the connection comes back.
    void Reconnect() {
        // The order matters: the number is recorded while offline, so the recovery begins with the
        // new connection and not in the middle of the old one.
        m_Core->SetConnected(false);
        m_Core->BadSyncSequenceNumber(9);
        m_Core->SetConnected(true);
        Settle();
    }
    std::vector<SRequest> Inits(size_t n) { return Sent(CRecoverSyncSequenceCommand::kInitType, m_Inits + n); }
    // The 11 is the length of "<projectid>". In "<projectid>p2</projectid>" the value starts at
    // 11, the next '<' is at 13, and 13 - 0 - 11 leaves the two characters "p2". A body without
    // the tag gives "?", which matches no project.
    static std::string ProjectOf(const SRequest& init) {
        const size_t at = init.body.find("<projectid>");
        if (at == std::string::npos) return "?";
        return init.body.substr(at + 11, init.body.find('<', at + 11) - at - 11);
    }
    // Ids are put into the XML as they are and serve as names too, so they must not contain
    // characters that need escaping.
    static std::string ListOf(const std::vector<std::pair<std::string, bool>>& projects) {
        std::string body = "<request><parameters><syncacceptmode>1</syncacceptmode>";
        for (const auto& [id, subscribed] : projects)
            body += "<project id=\"" + id + "\" name=\"" + id + "\" subscribing=\"" + (subscribed ? "Y" : "N") +
                    "\"/>";
        return body + "</parameters></request>";
    }

    long long m_Second = 0;
    size_t m_Inits = 0;
    size_t m_Lists = 0;
};

TEST_F(RecoverSyncSequenceTest, HeldProjectsSendTheirTreesAndListedOnesMissingAreSubscribedAgain) {
    Reconnect();
    auto inits = Inits(2);
    ASSERT_EQ(inits.size(), m_Inits + 2);
    // A set is compared because the order in which the two projects send their trees is not part
    // of the rule.
    std::set<std::string> projects{ProjectOf(inits[m_Inits]), ProjectOf(inits[m_Inits + 1])};
    EXPECT_EQ(projects, (std::set<std::string>{"p1", "p2"}));
    // Starting the recovery replaces the recorded 9, and the sequence number then stands one past
    // it, at 10. With sync disabled the 9 stays, as the next test shows.
    EXPECT_EQ(Read<int64_t>([&] { return Engine().PendingBadSyncSequenceNumber(); }), -2);
    EXPECT_EQ(m_Core->GetSyncSequenceNumber(), 10);

    const SRequest list = Sent(CRequestProjectsCommand::kRequestType, m_Lists + 1).back();
    // The list command's callback is what keeps the recovery alive.
    EXPECT_FALSE(Read<bool>([&] { return Engine().RecoveryUnderWay(); }));
    // One case of each kind: p1 and p2 are held and need nothing more, p3 is subscribed at the
    // service but missing here, p4 is not subscribed and must be ignored. Hence exactly one drop,
    // for p3.
    Commit(list.msgId, ListOf({{"p1", true}, {"p2", true}, {"p3", true}, {"p4", false}}));
    auto drops = Sent(CResubscribeCommand::kRequestType, 1);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].params, (StringMap{{"projectid", "p3"}, {"folderid", "p3"}}));
    Commit(drops[0].msgId);
    auto subscribe = Sent(CSubscribeUpdateCommand::kRequestType, 1);
    EXPECT_EQ(subscribe[0].params, (StringMap{{"projectid", "p3"}}));

    for (size_t i = m_Inits; i < inits.size(); ++i) Commit(inits[i].msgId);
    // Accepting the inits must end every recovery command. They are counted by kind on the
    // engine's side, because commands of other kinds may still be in the scheduler.
    EXPECT_TRUE(WaitFor([&] {
        return Read<size_t>([&] {
                   size_t n = 0;
                   auto count = [&n](CCommand* c) {
                       n += c->Kind() == CRecoverSyncSequenceCommand::KIND;
                       return true;
                   };
                   Scheduler().Traverse(count);
                   return n;
               }) == 0;
    }));
    // Recovered: the next connection starts nothing.
    m_Core->SetConnected(false);
    m_Core->SetConnected(true);
    Settle();
    Advance(1);
    EXPECT_EQ(Requests({CRecoverSyncSequenceCommand::kInitType}).size(), inits.size());
}

TEST_F(RecoverSyncSequenceTest, WithSyncDisabledNothingStartsUntilItIsEnabledOnAConnection) {
    SetSyncEnabled(false);
    Reconnect();
    Advance(2);
    EXPECT_EQ(Requests({CRecoverSyncSequenceCommand::kInitType}).size(), m_Inits);
    // The number must survive the connection made while sync was disabled; without it, the later
    // connection would have nothing to recover from.
    EXPECT_EQ(Read<int64_t>([&] { return Engine().PendingBadSyncSequenceNumber(); }), 9);
    SetSyncEnabled(true);
    // Sync is enabled first and the connection renewed after it, so that both conditions hold when
    // the connect is handled.
    m_Core->SetConnected(false);
    m_Core->SetConnected(true);
    Settle();
    Inits(2);
}

TEST_F(RecoverSyncSequenceTest, AnInitAnsweredNotFoundRemovesTheProjectLocally) {
    Reconnect();
    auto inits = Inits(2);
    for (size_t i = m_Inits; i < inits.size(); ++i) {
        // The project is read from the body because the two inits may come in either order; p2
        // must be the one refused.
        if (ProjectOf(inits[i]) == "p2") Error(inits[i].msgId, "NOT_FOUND");
        else Commit(inits[i].msgId);
    }
    // The project is removed through the delete-project handling: its folder goes from disk and
    // its row waits as PendingDelete for the watcher's report; the other project stays.
    struct stat st {};
    // The clock is moved inside the condition, since the removal takes several timed steps. Row
    // status and folder are tested together, so the wait does not end with one half done.
    EXPECT_TRUE(WaitFor([&] {
        Advance(1);
        return Row(m_Second).status == PendingDelete && ::stat((m_RootPath + "/Two").c_str(), &st) != 0;
    })) << m_Log.All();
    EXPECT_EQ(Row(m_Project).status, InSync);
    EXPECT_EQ(::stat((m_RootPath + "/Proj").c_str(), &st), 0);
}

}  // namespace
}  // namespace velko::sync
