/*
 * Checks how the crash reporter queues, sends, retries and drops report archives, with a virtual
 * clock so that waits of minutes pass at once. The fixture owns the clock, the loop, a temporary
 * folder and the server settings, and the reporter asks for those settings through a callback, so
 * a test can change them halfway. Four tests use a scripted uploader that holds the completion of
 * a job until the test answers it, which fixes the order of events. The last test swaps in the
 * curl uploader and a loopback FTP server, so there it must pump the loop until the transfer is
 * over.
 */
#include "client/common/reports/CrashReporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/common/reports/ReportsTestSupport.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::reports {
namespace {

using velko::testing::CTempFolder;
using velko::testing::Exists;

// Records each job; the test answers it.
class CScriptedUploader : public IReportUploader {
public:
    void Start(const SUploadJob& job, std::function<void(CResult<void>)> done) override {
        jobs.push_back(job);
        // Start returns without calling `done`, so the reporter stays in its uploading state until
        // Answer is called.
        pending = std::move(done);
    }
    void Cancel() override { pending = nullptr; }
    void Answer(bool ok) {
        // The completion is moved out before it is called, because the reporter may start its next
        // upload from inside it. That nested Start sets `pending` again, and clearing it after the
        // call would lose the second completion. A job must be pending here: calling an empty
        // std::function throws.
        auto done = std::move(pending);
        pending = nullptr;
        done(ok ? CResult<void>(Success()) : CResult<void>(SError{"upload", "refused", 1}));
    }
    std::vector<SUploadJob> jobs;
    std::function<void(CResult<void>)> pending;
};

class CrashReporterTest : public ::testing::Test {
protected:
    CrashReporterTest() : m_Loop(&m_Clock) {}
    // The reporter takes ownership of the uploader. The tests keep the raw pointer to read `jobs`
    // and to answer, which is valid as long as the reporter lives.
    std::unique_ptr<CCrashReporter> Make(IReportUploader* uploader) {
        SCrashReporterSetup setup;
        setup.reportsFolder = m_Temp.MakeFolder("DiagnosticReports");
        setup.logPath = m_Temp / "logs/BrimoQuillfen.log";
        setup.configurationFolder = m_Temp.MakeFolder("config");
        setup.user = [] { return SReportUser{"42", "ann@example.com", "ann"}; };
        // Reads m_Server at each call instead of fixing a copy now, so a host changed later in a
        // test counts for the next attempt.
        setup.server = [this] { return m_Server; };
        return std::make_unique<CCrashReporter>(m_Loop, std::unique_ptr<IReportUploader>(uploader), setup);
    }
    // Moves the virtual time, then gives the loop one pass without waiting so that timers now due
    // can fire.
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.RunInMode(0, false);
    }
    // Declared before the loop, which keeps a pointer to it: members are built in this order and
    // destroyed in reverse.
    platform::CVirtualClock m_Clock;
    platform::CEventLoop m_Loop;
    CTempFolder m_Temp;
    SCrashServerSettings m_Server{"crash.example.test", "crashlog", "vexa7lorn"};
};

TEST_F(CrashReporterTest, FailedUploadIsRetriedAfter180SecondsWithTheSameEntry) {
    auto* uploader = new CScriptedUploader;
    auto reporter = Make(uploader);
    const std::string first = m_Temp.Write("DiagnosticReports/Quillfen Crash Report.tar.bz2", "a");
    const std::string second = m_Temp.Write("DiagnosticReports/bug.tar.bz2", "b");
    ASSERT_TRUE(reporter->AddReportFile(first, kCrashReport));
    ASSERT_TRUE(reporter->AddReportFile(second, kBugReport));
    EXPECT_FALSE(reporter->AddReportFile(first, kCrashReport));  // queued already
    ASSERT_EQ(uploader->jobs.size(), 1u);                         // one upload at a time
    // find() == 0 asks for a prefix: the rest of the name is left open. The `@` of the user's
    // address must arrive as %40, since it stands inside a URL.
    EXPECT_EQ(uploader->jobs[0].url.find("ftp://crash.example.test/crashlogs/mac/8.4.2.3/zmr/42_ann%40example.com_crash_"),
              0u);
    // The password must not be part of the URL, which could end up in a log.
    EXPECT_EQ(uploader->jobs[0].url.find("vexa7lorn"), std::string::npos);

    uploader->Answer(false);
    EXPECT_TRUE(reporter->RetryScheduled());
    // 179.9 s is just short of the delay and 180.1 s just past it, so the two steps enclose the
    // 180 s limit.
    Advance(179.9);
    EXPECT_EQ(uploader->jobs.size(), 1u);
    Advance(0.2);
    ASSERT_EQ(uploader->jobs.size(), 2u);
    EXPECT_EQ(uploader->jobs[1].path, first);

    // The success deletes the first file and starts the second job within this call; no pass of
    // the loop is needed in between.
    uploader->Answer(true);
    EXPECT_FALSE(Exists(first));  // sent, then deleted
    ASSERT_EQ(uploader->jobs.size(), 3u);
    EXPECT_EQ(uploader->jobs[2].path, second);
    EXPECT_NE(uploader->jobs[2].url.find("/crashlogs/bug%20reports/mac/"), std::string::npos);
    uploader->Answer(true);
    EXPECT_EQ(reporter->QueueSize(), 0u);
    EXPECT_FALSE(reporter->Uploading());
}

TEST_F(CrashReporterTest, WithoutServerHostArchivesWaitAndGoOnceItIsSet) {
    auto* uploader = new CScriptedUploader;
    m_Server.host.clear();
    auto reporter = Make(uploader);
    const std::string archive = m_Temp.Write("DiagnosticReports/Quillfen Crash Report.tar.bz2", "a");
    ASSERT_TRUE(reporter->AddReportFile(archive, kCrashReport));
    EXPECT_TRUE(uploader->jobs.empty());
    // The retry comes round while the host is still empty and must start nothing, yet it has to
    // leave another retry behind: the next 180 s send the archive without a new AddReportFile.
    Advance(180);
    EXPECT_TRUE(uploader->jobs.empty());
    m_Server.host = "crash.example.test";
    Advance(180);
    ASSERT_EQ(uploader->jobs.size(), 1u);
    // The upload has started but was not answered, so the file must still be there.
    EXPECT_TRUE(Exists(archive));
}

TEST_F(CrashReporterTest, AbortEmptiesQueueAndCancelsRetry) {
    auto* uploader = new CScriptedUploader;
    auto reporter = Make(uploader);
    ASSERT_TRUE(reporter->AddReportFile(m_Temp.Write("DiagnosticReports/r.tar.bz2", "a"), kCrashReport));
    uploader->Answer(false);
    reporter->Abort();
    EXPECT_EQ(reporter->QueueSize(), 0u);
    // 400 s covers two retry periods of 180 s, so a timer that survived Abort would show up as a
    // second job.
    Advance(400);
    EXPECT_EQ(uploader->jobs.size(), 1u);
}

TEST_F(CrashReporterTest, CheckWithDebugTabAsksAndDeleteAnswerRemovesCrashFiles) {
    auto* uploader = new CScriptedUploader;
    SCrashReporterSetup setup;
    setup.reportsFolder = m_Temp.MakeFolder("DiagnosticReports");
    setup.configurationFolder = m_Temp.MakeFolder("config");
    setup.server = [this] { return m_Server; };
    setup.debugTabEnabled = [] { return true; };
    std::function<void(ECrashAnswer)> answer;
    // Keeps the answer callback instead of calling it, which leaves the question open while the
    // second check runs.
    setup.ask = [&](time_t, std::function<void(ECrashAnswer)> a) { answer = std::move(a); };
    CCrashReporter reporter(m_Loop, std::unique_ptr<IReportUploader>(uploader), setup);
    const std::string crash = m_Temp.Write("DiagnosticReports/Orsetta_2026-01-01-000000.crash", "x");

    reporter.CheckCrash();
    m_Loop.RunInMode(0, false);
    ASSERT_TRUE(answer);
    reporter.CheckCrash();  // the first check waits for its answer: no second question
    m_Loop.RunInMode(0, false);
    // The files are deleted inside this call, so the result can be checked without another pass of
    // the loop.
    answer(ECrashAnswer::kDeleteCrashFiles);
    EXPECT_FALSE(Exists(crash));
    EXPECT_TRUE(uploader->jobs.empty());
}

// The whole road over loopback: an agent's crash file is archived, queued and reaches the FTP
// server under its remote name, then is deleted; with the server gone the upload is retried
// 180 s later (virtual clock) and goes through once the server is back.
TEST_F(CrashReporterTest, CrashArchiveReachesLoopbackFtpServerAndIsRetriedWhileItIsDown) {
    testing::CKeptLog log;
    testing::CFtpServer ftp;
    ASSERT_TRUE(ftp.Start("crashlog", "s3cret-Pw"));
    // Assigned before the reporter is made, though the settings callback would also pick it up
    // later.
    m_Server = {ftp.Host(), "crashlog", "s3cret-Pw"};
    auto reporter = Make(new CCurlFtpUploader(m_Loop));
    m_Temp.Write("logs/BrimoQuillfen.log", "log\n");
    m_Temp.Write("DiagnosticReports/zmrAgent_2026-12-17-101010.crash", "Signal: 11 (SIGSEGV)\n");

    // Debug tab off: the check runs off the loop (as the tray program runs it), archives, then
    // hands the queueing of what the folder holds to the loop.
    std::thread check([&] { reporter->CheckCrash(); });
    // Joined before the loop is pumped, so the archive has been made and only the work handed to
    // the loop is left for this thread.
    check.join();
    const std::string remoteFolder = ftp.Root() / "crashlogs/mac/8.4.2.3/zmr";
    const std::string archive = m_Temp / "DiagnosticReports/Quillfen Crash Report.tar.bz2";
    // The remote folder shows that the server was reached, and the missing archive that the upload
    // succeeded, as a report is deleted only once it is sent. The queue and upload state show that
    // nothing is left running.
    ASSERT_TRUE(testing::PumpUntil(m_Loop, [&] {
        return Exists(remoteFolder) && !Exists(archive) && reporter->QueueSize() == 0 && !reporter->Uploading();
    })) << log.All();
    const std::vector<std::string> sent = CrashFilesIn(remoteFolder, {});
    EXPECT_TRUE(sent.empty());  // crash files are not sent alone
    const std::string listing = m_Temp / "remote.txt";
    ASSERT_EQ(velko::testing::RunProgram({"ls", remoteFolder}, "", listing), 0);
    const std::string names = velko::testing::ReadFile(listing);
    // The name holds a plain `@` here, while the URL carried %40: the escape is undone on the way
    // to the server.
    EXPECT_EQ(names.rfind("42_ann@example.com_crash_", 0), 0u) << names;
    // ls writes one name per line into a file, so the line break after the extension proves that
    // the name ends there.
    EXPECT_NE(names.find(".tar.bz2\n"), std::string::npos) << names;

    // A database-rebuild report while the server is down: retried 180 s later.
    ftp.Stop();
    const std::string rebuild = m_Temp.Write("config/dbrebuild.zip", "zip");
    ASSERT_TRUE(reporter->AddReportFile(rebuild, kDatabaseRebuildReport));
    // The connection fails in real time, so the loop is pumped until the failure has led to a
    // scheduled retry. The virtual clock stands still meanwhile.
    ASSERT_TRUE(testing::PumpUntil(m_Loop, [&] { return reporter->RetryScheduled(); })) << log.All();
    testing::CFtpServer again;
    ASSERT_TRUE(again.Start("crashlog", "s3cret-Pw"));
    // The second server has its own address, which the retry must fetch through the settings
    // callback.
    m_Server.host = again.Host();
    // As the virtual clock stood still since the failure, 179 s leaves the retry pending and one
    // more second makes exactly 180.
    Advance(179);
    EXPECT_TRUE(reporter->RetryScheduled());
    Advance(1);
    ASSERT_TRUE(testing::PumpUntil(m_Loop, [&] { return !Exists(rebuild) && !reporter->Uploading(); })) << log.All();
    const std::string rebuildListing = m_Temp / "rebuild.txt";
    ASSERT_EQ(velko::testing::RunProgram({"ls", again.Root() / "crashlogs/db rebuilds/mac/8.4.2.3/zmr"}, "",
                                         rebuildListing),
              0);
    EXPECT_EQ(velko::testing::ReadFile(rebuildListing).rfind("42_ann@example.com_dbrebuild_", 0), 0u);
    EXPECT_FALSE(Exists(rebuild));

    // At least three attempts: the crash archive, the rebuild report with the server down, and its
    // retry.
    EXPECT_GE(log.Count("Upload crash report "), 3u);
    EXPECT_EQ(log.All().find("s3cret-Pw"), std::string::npos) << log.All();
}

}  // namespace
}  // namespace velko::reports
