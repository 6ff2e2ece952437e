// The recovery check of a project on a started engine with the virtual clock; the test answers
// for the service. A reconcile waits 300 s and sends one tree however often it is asked within
// the hour after its commit; a forced check is never lowered; a flag-triggered check with
// nothing to report clears the flag silently; aborts of a top folder's check are ignored;
// "NOT_FOUND" for a project no longer subscribed unsubscribes it, other errors retry after 60 s.
// While the project folder is being scanned the check waits, looking again every 20 s, and once a
// look found no scan it never asks the scanner again.
#include <gtest/gtest.h>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/sync/commands/GenerateInitXml.h"
#include "Agent/sync/commands/RecoveryCheckCommand.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/engine/CommandFactory.h"

namespace velko::sync {
namespace {

constexpr uint16_t kInitRequest = 166;
constexpr uint16_t kUnsubscribeRequest = 165;

class RecoveryCheckCommandTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override { SetUpEngine(); }
    void TearDown() override { m_Core->Halt(); }

    void Reconcile() { OnEngine([&] { CRecoveryCheckCommand::RequestReconcile(&Engine(), m_Project); }); }
    void Force() { OnEngine([&] { CRecoveryCheckCommand::RequestRecovery(&Engine(), m_Project); }); }
    // The state of the project's queued check; -1 when none is queued.
    int State(long long project = 0) {
        return Read<int>([&] {
            auto* command = dynamic_cast<CRecoveryCheckCommand*>(
                Scheduler().FindCommand(project ? project : m_Project, RECOVERY_CHECK_COMMAND));
            return command ? int(command->State()) : -1;
        });
    }
    size_t Trees() { return Requests({kInitRequest}).size(); }
    uint32_t LastTree() { return Requests({kInitRequest}).back().msgId; }
};

TEST_F(RecoveryCheckCommandTest, AReconcileWaits300sAndTwoWithinTheHourSendOneTree) {
    Reconcile();
    EXPECT_EQ(State(), CRecoveryCheckCommand::RECOVERY_RECONCILE);
    Advance(299, 10);
    EXPECT_EQ(Trees(), 0u);
    Advance(2);
    // A timer's work is waited for: the engine loop reaches its timers after the calls it drains.
    ASSERT_TRUE(WaitFor([&] { return Trees() == 1; }));
    EXPECT_EQ(Requests({kInitRequest})[0].body, Read<std::string>([&] {
                  CGenerateInitXml generator(&Engine(), true);
                  generator.Process(Engine().ItemsDb().Load(m_Project).Get());
                  return generator.Text();
              }));
    Commit(LastTree());
    EXPECT_EQ(State(), CRecoveryCheckCommand::RECOVERY_RECONCILED);

    // Asked again within the hour: absorbed, and the command ends when the hour is over.
    Advance(600, 10);
    Reconcile();
    EXPECT_EQ(State(), CRecoveryCheckCommand::RECOVERY_RECONCILED);
    Advance(2990, 10);
    EXPECT_EQ(Trees(), 1u);
    EXPECT_EQ(State(), CRecoveryCheckCommand::RECOVERY_RECONCILED);
    Advance(20, 10);
    EXPECT_TRUE(WaitFor([&] { return State() == -1; }));
    EXPECT_EQ(Trees(), 1u);

    // A later reconcile is a new one: 300 s, then a tree.
    Reconcile();
    Advance(310, 10);
    EXPECT_TRUE(WaitFor([&] { return Trees() == 2; }));
}

TEST_F(RecoveryCheckCommandTest, AForcedCheckIsNeverLoweredToAReconcileAndRunsAtOnce) {
    Reconcile();
    Force();
    EXPECT_EQ(State(), CRecoveryCheckCommand::RECOVERY_FORCED);
    Reconcile();
    EXPECT_EQ(State(), CRecoveryCheckCommand::RECOVERY_FORCED);
    // Only the scanner's first look delays it, not the reconcile's 300 s.
    Advance(11);
    ASSERT_TRUE(WaitFor([&] { return Trees() == 1; }));
    Commit(LastTree());
    EXPECT_EQ(State(), CRecoveryCheckCommand::RECOVERY_CHECKED);
    Advance(181, 10);
    EXPECT_TRUE(WaitFor([&] { return State() == -1; }));
}

TEST_F(RecoveryCheckCommandTest, AFlaggedCheckSendsOnlyWhenRecoveryItemsWereLeftOut) {
    struct SCase {
        const char* what;
        long long project;
        bool obsoleteRecoveryItem;
    };
    const long long other = Read<long long>([&] { return testing::AddProject(Engine(), m_RootId, "Two", "p2", PERM_OWNER)->id(); });
    for (const SCase& c : {SCase{"nothing to report", m_Project, false}, SCase{"an obsolete recovery item", other, true}}) {
        SCOPED_TRACE(c.what);
        const size_t before = Trees();
        if (c.obsoleteRecoveryItem) Add(c.project, ITEM_TYPE_FILE, "lost.txt", "41", AgentObsolete, FLAG_RECOVERY);
        Change(c.project, [](CSyncItem& i) { i.SetFlag(FLAG_RECOVERY); });
        EXPECT_EQ(State(c.project), CRecoveryCheckCommand::RECOVERY_CHECK);
        Advance(11);
        if (c.obsoleteRecoveryItem)
            ASSERT_TRUE(WaitFor([&] { return Trees() == before + 1; }));
        else
            ASSERT_TRUE(WaitFor([&] { return (Row(c.project).flags & FLAG_RECOVERY) == 0; }));
        EXPECT_EQ(Trees(), before + (c.obsoleteRecoveryItem ? 1u : 0u));
        if (c.obsoleteRecoveryItem) {
            EXPECT_TRUE(Row(c.project).flags & FLAG_RECOVERY);
            Commit(LastTree());
        }
        EXPECT_EQ(Row(c.project).flags & FLAG_RECOVERY, 0u);
        // The flag went, so the kind no longer holds: the abort is ignored and the quiet period runs.
        EXPECT_EQ(State(c.project), CRecoveryCheckCommand::RECOVERY_CHECKED);
        Advance(181, 10);
        EXPECT_TRUE(WaitFor([&] { return State(c.project) == -1; }));
    }
}

TEST_F(RecoveryCheckCommandTest, AnAbortOfATopFoldersCheckIsIgnored) {
    Force();
    OnEngine([&] {
        CCommand* command = Scheduler().FindCommand(m_Project, RECOVERY_CHECK_COMMAND);
        ASSERT_TRUE(command);
        CCommandContext context(&Engine(), command);
        command->Abort(context);
    });
    EXPECT_EQ(State(), CRecoveryCheckCommand::RECOVERY_FORCED);
    Advance(11);
    EXPECT_TRUE(WaitFor([&] { return Trees() == 1; }));
}

TEST_F(RecoveryCheckCommandTest, ErrorsRetryAfter60sAndNotFoundOfAnUnlistedProjectUnsubscribesIt) {
    Force();
    Advance(11);
    ASSERT_TRUE(WaitFor([&] { return Trees() == 1; }));
    Error(LastTree(), "FAILURE");
    Advance(58, 10);
    EXPECT_EQ(Trees(), 1u);
    Advance(3);
    ASSERT_TRUE(WaitFor([&] { return Trees() == 2; }));

    Error(LastTree(), "NOT_FOUND");
    EXPECT_EQ(State(), -1);
    Advance(2);
    ASSERT_TRUE(WaitRequests(1, {kUnsubscribeRequest}));
    EXPECT_EQ(Requests({kUnsubscribeRequest})[0].params.at("projectid"), "p1");
    const testing::SItemRow root = Row(m_Project);
    EXPECT_EQ(root.status, PendingDelete);
    EXPECT_EQ(root.flags, uint32_t(FLAG_UNSUBSCRIBE | FLAG_SEND_UNSUBSCRIBE));
}

// Scans of the test's, queued on a scanner that is never started: they stay until cancelled.
class CQueuedScans : public CDirectoryScannerClient {
public:
    bool IsDirectoryScanExcluded(const std::string&, const CDirectoryEntry&) override { return false; }
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*>) override {}
};

class RecoveryCheckScanTest : public RecoveryCheckCommandTest {
protected:
    void SetUp() override {
        m_Scanner = &m_DirectoryScanner;
        SetUpEngine();
    }
    void TearDown() override {
        m_Core->Halt();
        m_DirectoryScanner.Halt();
    }
    void QueueScan() { m_DirectoryScanner.AddScanRequest(&m_Scans, m_RootPath + "/Proj", true, 0); }
    size_t Looks(const char* answer) {
        return m_Log.Count("Sync recovery check: " + std::to_string(m_Project) + answer);
    }

    CDirectoryScanner m_DirectoryScanner;
    CQueuedScans m_Scans;
};

TEST_F(RecoveryCheckScanTest, ACheckWaitsOutTheProjectFoldersScanAndThenNeverAsksAgain) {
    QueueScan();
    ASSERT_TRUE(m_DirectoryScanner.IsScanning(m_RootPath + "/Proj"));
    Force();
    // First look after 10 s, then every 20 s while the folder is being scanned.
    Advance(11);
    EXPECT_EQ(Looks(" scanning"), 1u);
    Advance(20);
    EXPECT_EQ(Looks(" scanning"), 2u);
    EXPECT_EQ(Trees(), 0u);

    m_DirectoryScanner.CancelClient(&m_Scans);
    Advance(18);
    EXPECT_EQ(Trees(), 0u);
    Advance(2);
    ASSERT_TRUE(WaitFor([&] { return Trees() == 1; }));
    EXPECT_EQ(Looks(" not scanning"), 1u);
    Commit(LastTree());

    // A scan queued later holds the same command no more: forced again, it sends once the quiet
    // period is over, without a look at the scanner.
    QueueScan();
    Force();
    EXPECT_EQ(State(), CRecoveryCheckCommand::RECOVERY_FORCED);
    Advance(170, 10);
    EXPECT_EQ(Trees(), 1u);
    Advance(11);
    ASSERT_TRUE(WaitFor([&] { return Trees() == 2; }));
    EXPECT_EQ(Looks(" scanning"), 2u);
    EXPECT_EQ(Looks(" not scanning"), 1u);
    m_DirectoryScanner.CancelClient(&m_Scans);
}

}  // namespace
}  // namespace velko::sync
