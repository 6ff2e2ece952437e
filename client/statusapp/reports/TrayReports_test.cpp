// The tray's crash reports over its settings files and the question box, offscreen.
#include "client/statusapp/reports/TrayReports.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <QAbstractButton>
#include <QKeyEvent>
#include <QMessageBox>

#include <optional>
#include <string>
#include <vector>

#include "client/common/reports/ReportsTestSupport.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/reports/CrashQuestion.h"
#include "common/config/ConfigStore.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

// fontconfig keeps its configuration for the life of the process and Qt never hands it back.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace velko::statusapp {
namespace {

using reports::ECrashAnswer;
using velko::testing::CTempFolder;
using velko::testing::Exists;

class CScriptedUploader : public reports::IReportUploader {
public:
    void Start(const reports::SUploadJob& job, std::function<void(CResult<void>)> done) override {
        jobs.push_back(job);
        pending = std::move(done);
    }
    void Cancel() override { pending = nullptr; }
    void Answer(bool ok) {
        auto done = std::move(pending);
        pending = nullptr;
        done(ok ? CResult<void>(Success()) : CResult<void>(SError{"upload", "refused", 1}));
    }
    std::vector<reports::SUploadJob> jobs;
    std::function<void(CResult<void>)> pending;
};

class TrayReportsTest : public ::testing::Test {
protected:
    TrayReportsTest() : m_Loop(&m_Clock) {}
    std::unique_ptr<CTrayReports> Make(bool debugTab, bool withQuestion) {
        STrayReportsSetup setup;
        setup.reportsFolder = m_Temp.MakeFolder("DiagnosticReports");
        setup.logPath = m_Temp / "logs/BrimoQuillfen.log";
        setup.configurationFolder = m_Temp.MakeFolder("config");
        setup.user = [] { return reports::SReportUser{"42", "ann@example.com", "ann"}; };
        setup.debugTabEnabled = [this, debugTab] {
            ++m_DebugTabReads;
            return debugTab;
        };
        if (withQuestion)
            setup.ask = [this](time_t newest, std::function<void(ECrashAnswer)> answer) {
                m_Asked = newest;
                m_Answer = std::move(answer);
            };
        m_Uploader = new CScriptedUploader;
        setup.uploader.reset(m_Uploader);
        return std::make_unique<CTrayReports>(m_Loop, std::move(setup));
    }
    void WriteServerInfo(const std::vector<std::pair<std::string, std::string>>& values) {
        plist_t dict = CreateEmptyProperties();
        for (const auto& [key, value] : values) SetStringProperty(dict, key.c_str(), value.c_str());
        ASSERT_TRUE(StorePropertiesToFile(m_Temp / "config/server_info.plist", dict));
        plist_free(dict);
    }
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.RunInMode(0, false);
    }

    platform::CVirtualClock m_Clock;
    platform::CEventLoop m_Loop;
    CTempFolder m_Temp;
    CScriptedUploader* m_Uploader = nullptr;
    int m_DebugTabReads = 0;
    std::optional<time_t> m_Asked;
    std::function<void(ECrashAnswer)> m_Answer;
};

// The crash server comes from the configuration folder's settings, read at each upload: without
// a host the archive waits; once a host is written it goes, with the written account and password
// beside the address (never in it, never in the log).
TEST_F(TrayReportsTest, ArchiveWaitsForTheServerSettingAndUsesTheWrittenAccount) {
    reports::testing::CKeptLog log;
    auto tray = Make(false, false);
    m_Temp.Write("DiagnosticReports/zmrAgent_2026-12-17-101010.crash", "Signal: 11 (SIGSEGV)\n");
    WriteServerInfo({{"api_server", "api.example.test"}});
    tray->CheckCrashInBackground();
    tray->JoinCheck();
    const std::string archive = m_Temp / "DiagnosticReports/Quillfen Crash Report.tar.bz2";
    ASSERT_TRUE(Exists(archive)) << log.All();
    EXPECT_FALSE(Exists(m_Temp / "DiagnosticReports/zmrAgent_2026-12-17-101010.crash"));
    ASSERT_TRUE(reports::testing::PumpUntil(m_Loop, [&] { return tray->Reporter().QueueSize() == 1; }));
    EXPECT_TRUE(m_Uploader->jobs.empty());
    EXPECT_EQ(log.Count("no crash server is set"), 1u) << log.All();

    WriteServerInfo({{"crash_server", "crash.example.test:2121"}, {"crash_account", "acct"}, {"crash_password", "Pw-SECRET"}});
    Advance(179);
    EXPECT_TRUE(m_Uploader->jobs.empty());
    Advance(1);
    ASSERT_EQ(m_Uploader->jobs.size(), 1u) << log.All();
    const reports::SUploadJob& job = m_Uploader->jobs[0];
    EXPECT_EQ(job.path, archive);
    EXPECT_EQ(job.url.rfind("ftp://crash.example.test:2121/crashlogs/mac/8.4.2.3/zmr/42_ann%40example.com_crash_", 0), 0u)
        << job.url;
    EXPECT_EQ(job.account, "acct");
    EXPECT_EQ(job.password, "Pw-SECRET");
    EXPECT_EQ(job.url.find("SECRET"), std::string::npos);
    m_Uploader->Answer(true);
    EXPECT_FALSE(Exists(archive));
    EXPECT_EQ(log.All().find("SECRET"), std::string::npos) << log.All();
}

// The debug tab is read on the GUI thread when the check starts (the settings are that thread's);
// only with it on and a question to ask is the user asked, on the loop, before anything is packed.
TEST_F(TrayReportsTest, QuestionOnlyWithTheDebugTabAndAQuestion) {
    struct SCase {
        bool debugTab, question;
        bool asked;
    };
    for (const SCase& c : {SCase{false, true, false}, SCase{true, false, false}, SCase{true, true, true}}) {
        SCOPED_TRACE(std::to_string(c.debugTab) + std::to_string(c.question));
        m_Asked.reset();
        m_Answer = nullptr;
        m_DebugTabReads = 0;
        auto tray = Make(c.debugTab, c.question);
        const std::string crash = m_Temp.Write("DiagnosticReports/Orsetta_2026-01-01-000000.crash", "x");
        tray->CheckCrashInBackground();
        EXPECT_EQ(m_DebugTabReads, 1);  // before the thread: never read from it
        tray->JoinCheck();
        const std::string archive = m_Temp / "DiagnosticReports/Quillfen Crash Report.tar.bz2";
        if (!c.asked) {
            EXPECT_TRUE(Exists(archive));
            EXPECT_FALSE(Exists(crash));
            (void)unlink(archive.c_str());
            continue;
        }
        ASSERT_TRUE(reports::testing::PumpUntil(m_Loop, [&] { return bool(m_Answer); }));
        EXPECT_GT(*m_Asked, 0);
        EXPECT_FALSE(Exists(archive));
        m_Answer(ECrashAnswer::kReport);
        // The archive is built on the reporter's thread, then queued on the loop.
        ASSERT_TRUE(reports::testing::PumpUntil(m_Loop, [&] { return tray->Reporter().QueueSize() == 1; }));
        EXPECT_TRUE(Exists(archive));
        EXPECT_FALSE(Exists(crash));
        tray.reset();
        (void)unlink(archive.c_str());
    }
}

// The question box: its three answers by button, Escape as "Don't Report", and a box dropped with
// the question (the program's end) answers nothing.
TEST(CrashQuestion, ButtonsAnswerAndEscapeKeepsTheFiles) {
    velko::ui::testing::UiTestApp();
    struct SCase {
        const char* button;  // object name; nullptr: Escape
        ECrashAnswer answer;
    };
    for (const SCase& c : {SCase{"crashReport", ECrashAnswer::kReport}, SCase{"crashDontReport", ECrashAnswer::kDontReport},
                           SCase{"crashDeleteFiles", ECrashAnswer::kDeleteCrashFiles},
                           SCase{nullptr, ECrashAnswer::kDontReport}}) {
        SCOPED_TRACE(c.button ? c.button : "Escape");
        CCrashQuestion question;
        std::vector<ECrashAnswer> answers;
        question.Ask(1766000000, [&](ECrashAnswer a) { answers.push_back(a); });
        QMessageBox* box = question.Box();
        ASSERT_TRUE(box);
        EXPECT_TRUE(box->isVisible());
        EXPECT_TRUE(box->informativeText().contains("Do you want to report this crash?"));
        if (c.button) {
            auto* button = box->findChild<QAbstractButton*>(c.button);
            ASSERT_TRUE(button);
            button->click();
        } else {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(box, &escape);
        }
        QCoreApplication::processEvents();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.answer);
        EXPECT_EQ(question.Box(), nullptr);
    }
    std::vector<ECrashAnswer> answers;
    {
        CCrashQuestion question;
        question.Ask(1766000000, [&](ECrashAnswer a) { answers.push_back(a); });
        ASSERT_TRUE(question.Box());
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(answers.empty());
}

TEST(CrashQuestion, TextCarriesTheNewestFilesDate) {
    velko::ui::testing::UiTestApp();
    const QString text = CrashQuestionText(1766000000);  // 2025-12-17 in every time zone's year
    EXPECT_TRUE(text.startsWith("Crash occurred on ")) << text.toStdString();
    EXPECT_TRUE(text.contains("2025")) << text.toStdString();
    EXPECT_FALSE(text.contains("%@"));
}

}  // namespace
}  // namespace velko::statusapp
