// The programs' progress figure on this thread's loop with the virtual clock: the totals minus
// the transfers under way, at most one immediate and one trailing report a second, zeros on a
// disconnect.
#include "Agent/sync/module/SyncProgressModule.h"

#include <gtest/gtest.h>

#include "common/base/Logger.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"

namespace velko {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class CProgressEvents : public INotificationManager {
public:
    void AddClient(CNotificationClient*) override { ++m_Clients; }
    void RemoveClient(CNotificationClient*) override { --m_Clients; }
    void NotifyAgentSettingsChanged(unsigned) override {}
    void NotifyAgentEvent(const std::string& name, const Pairs& parameters) override {
        m_Events.push_back({name, parameters});
    }
    // "infiles/inbytes/outfiles/outbytes" of each "sync_progress", in order.
    std::vector<std::string> Reports() const {
        std::vector<std::string> out;
        for (const auto& [name, p] : m_Events) {
            if (name != "sync_progress") continue;
            std::string text;
            for (const auto& [key, value] : p) text += (text.empty() ? "" : "/") + value;
            out.push_back(text);
        }
        return out;
    }
    std::vector<std::pair<std::string, Pairs>> m_Events;
    int m_Clients = 0;
};

class SyncProgressModuleTest : public ::testing::Test {
protected:
    SyncProgressModuleTest() { platform::SetClock(&m_Clock); }
    ~SyncProgressModuleTest() override {
        m_Module.Halt();
        platform::SetClock(nullptr);
    }
    void SetUp() override { m_Module.Initialize(m_Events); }

    void Event(const std::string& name, const std::map<std::string, std::string>& p) {
        m_Module.OnAgentEvent(name, p);
    }
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        platform::CEventLoop* loop = platform::CEventLoop::Current();
        loop->ClockChanged();
        loop->RunInMode(0, false);
    }
    std::string Figures() const {
        return std::to_string(m_Module.InFiles()) + "/" + std::to_string(m_Module.InBytes()) + "/" +
               std::to_string(m_Module.OutFiles()) + "/" + std::to_string(m_Module.OutBytes());
    }

    platform::CVirtualClock m_Clock;
    CProgressEvents m_Events;
    CSyncProgressModule m_Module;
};

TEST_F(SyncProgressModuleTest, ManyChangesMakeOneReportAtOnceAndOneASecondLater) {
    EXPECT_EQ(m_Events.m_Clients, 1);
    Event("sync_status", {{"send-count", "2"}, {"send-size", "1000"}, {"receive-count", "3"}, {"receive-size", "30"}});
    Event("sync_up_file_start", {{"file-id", "u1"}, {"start-offset", "0"}, {"size", "600"}});
    // Steps exact in binary, so that the sums land on the second.
    Advance(0.125);
    Event("sync_up_progress", {{"file-id", "u1"}, {"count", "100"}});
    Advance(0.125);
    Event("sync_up_progress", {{"file-id", "u1"}, {"count", "200"}});
    EXPECT_EQ(m_Events.Reports(), (std::vector<std::string>{"3/30/2/1000"}));
    Advance(0.5);
    EXPECT_EQ(m_Events.Reports().size(), 1u);
    Advance(0.25);
    EXPECT_EQ(m_Events.Reports(), (std::vector<std::string>{"3/30/2/1000", "3/30/2/700"}));
    // The timer lies dormant again: the next change goes out at once.
    Advance(5.0);
    EXPECT_EQ(m_Events.Reports().size(), 2u);
    Event("sync_up_progress", {{"file-id", "u1"}, {"count", "50"}});
    EXPECT_EQ(m_Events.Reports().back(), "3/30/2/650");
}

TEST_F(SyncProgressModuleTest, TransfersMoveTheFiguresFileByFile) {
    struct SStep {
        const char* name;
        std::map<std::string, std::string> p;
        std::string figures;  // in files/in bytes/out files/out bytes afterwards
    } steps[] = {
        {"sync_status", {{"send-count", "2"}, {"send-size", "1000"}, {"receive-count", "1"}, {"receive-size", "500"}},
         "1/500/2/1000"},
        // A start beyond the totals counts what is under way.
        {"sync_dw_file_start", {{"file-id", "d1"}, {"start-offset", "100"}, {"size", "800"}}, "1/700/2/1000"},
        {"sync_dw_progress", {{"file-id", "d1"}, {"chunk-size", "300"}}, "1/400/2/1000"},
        // A start within the totals drops its offset.
        {"sync_up_file_start", {{"file-id", "u1"}, {"start-offset", "100"}, {"size", "400"}}, "1/400/2/900"},
        {"sync_up_progress", {{"file-id", "u1"}, {"count", "100"}}, "1/400/2/800"},
        // The engine's totals while the upload is half done: its bytes sent are subtracted.
        {"sync_status", {{"send-count", "2"}, {"send-size", "1000"}, {"receive-count", "1"}, {"receive-size", "800"}},
         "1/400/2/800"},
        // Unknown ids and events without "file-id" change nothing.
        {"sync_up_progress", {{"file-id", "nope"}, {"count", "100"}}, "1/400/2/800"},
        {"sync_up_progress", {{"count", "100"}}, "1/400/2/800"},
        {"sync_up_file_end", {{"file-id", "nope"}, {"result", "0"}}, "1/400/2/800"},
        {"other_event", {{"file-id", "u1"}, {"count", "100"}}, "1/400/2/800"},
        // A failed upload gives its bytes back; a good download counts one file less.
        {"sync_up_file_end", {{"file-id", "u1"}, {"result", "5"}}, "1/400/2/1000"},
        {"sync_dw_file_end", {{"file-id", "d1"}, {"result", "0"}}, "0/400/2/1000"},
        // Numbers that are not numbers read as 0; a negative one refuses the event.
        {"sync_status", {{"send-count", "x"}, {"receive-count", "-1"}}, "0/400/2/1000"},
        {"sync_status", {{"send-count", "x"}, {"receive-count", "1"}}, "1/0/0/0"},
    };
    for (const SStep& step : steps) {
        Event(step.name, step.p);
        EXPECT_EQ(Figures(), step.figures) << step.name;
    }
    EXPECT_EQ(m_Module.Uploads() + m_Module.Downloads(), 0u);
}

// The upload events of one file are merged while they wait (the newest replaces the queued
// one), so chunk sizes go missing: the cumulative figures count.
TEST_F(SyncProgressModuleTest, MergedUploadProgressCountsTheCumulativeFigure) {
    struct SStep {
        const char* name;
        std::map<std::string, std::string> p;
        std::string figures;
    } steps[] = {
        {"sync_status", {{"send-count", "1"}, {"send-size", "1500"}}, "0/0/1/1500"},
        {"sync_up_file_start", {{"file-id", "u1"}, {"start-offset", "500"}, {"size", "1500"}}, "0/0/1/1000"},
        {"sync_up_progress", {{"file-id", "u1"}, {"count", "100"}, {"processed", "100"}}, "0/0/1/900"},
        // Two chunks of 100 merged away: 300 sent since the offset.
        {"sync_up_progress", {{"file-id", "u1"}, {"count", "100"}, {"processed", "300"}}, "0/0/1/700"},
        // The last progress merged away too: the end says what was sent in all.
        {"sync_up_file_end", {{"file-id", "u1"}, {"result", "0"}, {"sent", "1000"}}, "0/0/0/0"},
        // A failed upload gives back all it counted, the merged part included.
        {"sync_status", {{"send-count", "1"}, {"send-size", "1000"}}, "0/0/1/1000"},
        {"sync_up_file_start", {{"file-id", "u2"}, {"start-offset", "0"}, {"size", "1000"}}, "0/0/1/1000"},
        {"sync_up_progress", {{"file-id", "u2"}, {"count", "100"}, {"processed", "400"}}, "0/0/1/600"},
        {"sync_up_file_end", {{"file-id", "u2"}, {"result", "3"}, {"sent", "500"}}, "0/0/1/1000"},
    };
    for (const SStep& step : steps) {
        Event(step.name, step.p);
        EXPECT_EQ(Figures(), step.figures) << step.name << " " << Figures();
    }
}

// Any program on the bus can post these events: negative figures are refused, a file's figure
// stops at its size and the sums at the ends of the range.
TEST_F(SyncProgressModuleTest, HostileFiguresAreRefusedAndSumsStopAtTheEndsOfTheRange) {
    const std::string max = std::to_string(INT64_MAX), min = std::to_string(INT64_MIN);
    struct SStep {
        const char* name;
        std::map<std::string, std::string> p;
        std::string figures;
    } steps[] = {
        {"sync_status", {{"send-count", "1"}, {"send-size", "1000"}, {"receive-count", "1"}, {"receive-size", "50"}},
         "1/50/1/1000"},
        {"sync_up_file_start", {{"file-id", "u1"}, {"start-offset", min}, {"size", "10"}}, "1/50/1/1000"},
        {"sync_dw_file_start", {{"file-id", "d1"}, {"start-offset", "0"}, {"size", "-5"}}, "1/50/1/1000"},
        {"sync_status", {{"send-count", "1"}, {"receive-size", "-1"}}, "1/50/1/1000"},
        // A count past the size moves the file's figure to its size, no further.
        {"sync_up_file_start", {{"file-id", "u1"}, {"start-offset", "0"}, {"size", "100"}}, "1/50/1/1000"},
        {"sync_up_progress", {{"file-id", "u1"}, {"count", max}}, "1/50/1/900"},
        {"sync_up_progress", {{"file-id", "u1"}, {"count", max}}, "1/50/1/900"},
        {"sync_up_progress", {{"file-id", "u1"}, {"count", "-100"}}, "1/50/1/900"},
        {"sync_up_progress", {{"file-id", "u1"}, {"processed", max}}, "1/50/1/900"},
        // An offset past the size counts as the size.
        {"sync_dw_file_start", {{"file-id", "d1"}, {"start-offset", max}, {"size", "10"}}, "1/40/1/900"},
        {"sync_dw_progress", {{"file-id", "d1"}, {"chunk-size", max}}, "1/40/1/900"},
        // Sums stop at the largest figure.
        {"sync_dw_file_start", {{"file-id", "d2"}, {"start-offset", "0"}, {"size", "100"}}, "2/100/1/900"},
        {"sync_dw_file_start", {{"file-id", "d3"}, {"start-offset", "0"}, {"size", max}}, "3/" + max + "/1/900"},
        {"sync_dw_progress", {{"file-id", "d3"}, {"chunk-size", max}}, "3/0/1/900"},
        {"sync_dw_progress", {{"file-id", "d2"}, {"chunk-size", max}}, "3/-100/1/900"},
        // Totals less what is under way stop at the smallest figure.
        {"sync_status", {{"send-count", "1"}, {"send-size", "0"}, {"receive-count", "3"}, {"receive-size", "0"}},
         "3/" + min + "/1/-100"},
        {"sync_dw_file_end", {{"file-id", "d3"}, {"result", "1"}}, "3/-1/1/-100"},
        {"sync_dw_file_end", {{"file-id", "d2"}, {"result", "1"}}, "3/99/1/-100"},
    };
    for (const SStep& step : steps) {
        Event(step.name, step.p);
        EXPECT_EQ(Figures(), step.figures) << step.name << " " << Figures();
    }
}

TEST_F(SyncProgressModuleTest, AProgressEventOfAnUnknownFileOnlyLogs) {
    CMemoryLogger log(3);
    Event("sync_dw_progress", {{"file-id", "d9"}, {"chunk-size", "300"}});
    EXPECT_TRUE(log.Contains("Download info not found: file ID d9 amount 300"));
    EXPECT_TRUE(m_Events.Reports().empty());
}

TEST_F(SyncProgressModuleTest, ADisconnectOrAConnectionAttemptReportsZeros) {
    const long time = 0;
    for (int status : {1, 2}) {
        Event("sync_status", {{"send-count", "2"}, {"send-size", "1000"}});
        Event("sync_up_file_start", {{"file-id", "u1"}, {"start-offset", "0"}, {"size", "600"}});
        Advance(1.0);
        m_Module.OnConnectionStatusChanged(status, time);
        EXPECT_EQ(m_Events.Reports().back(), "0/0/0/0") << status;
        EXPECT_EQ(m_Module.Uploads(), 0u);
        Advance(1.0);
    }
    // Logged in: nothing is cleared.
    Event("sync_status", {{"send-count", "2"}});
    Advance(1.0);
    m_Module.OnConnectionStatusChanged(4, time);
    EXPECT_EQ(m_Module.OutFiles(), 2);
    // The programs' status request gets the figures at once.
    const size_t before = m_Events.Reports().size();
    m_Module.OnReportStatus();
    EXPECT_EQ(m_Events.Reports().size(), before + 1);
}

}  // namespace
}  // namespace velko
