#include "Agent/modules/LowDiskSpaceModule.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Agent/modules/testing/RecordingSession.h"
#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

constexpr int64_t kMiB = 1048576;

class CPingSession : public modules_test::CRecordingSession {
public:
    void SetPingAttribute(const std::string& name, const std::string& value, bool soon) override {
        pings.push_back(name + "=" + value + (soon ? " soon" : ""));
    }
    std::vector<std::string> pings;
};

class CStateClient : public CLowDiskSpaceClient {
public:
    void OnDiskSpaceStateChanged(bool low) override { changes.push_back(low); }
    std::vector<bool> changes;
};

class LowDiskSpaceModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetClock(&m_Clock);
        m_Config.m_ConfigurationFolder = m_Home.Path();
        m_Module.SetSpaceFunction([this](const std::string& path, int64_t& available) {
            m_Paths.push_back(path);
            if (m_Fail) {
                errno = EACCES;
                return false;
            }
            available = m_Available;
            return true;
        });
    }
    void TearDown() override {
        m_Module.Halt();
        platform::SetClock(nullptr);
    }
    void Start() {
        ASSERT_TRUE(m_Module.Initialize(&m_Config, &m_Session));
        m_Module.AddClient(&m_Client);
    }
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        platform::CEventLoop::Current()->RunInMode(0, false);
    }

    platform::CVirtualClock m_Clock;
    testing::CTempFolder m_Home;
    CConfiguration m_Config;
    CPingSession m_Session;
    CStateClient m_Client;
    CLowDiskSpaceModule m_Module;
    std::vector<std::string> m_Paths;
    int64_t m_Available = 10000 * kMiB;
    bool m_Fail = false;
};

// Measurements in order, every 180 s: the hysteresis between 400 and 500 MiB.
TEST_F(LowDiskSpaceModuleTest, HysteresisTable) {
    struct SStep {
        int64_t available;
        bool low;
        const char* freeMb;
    };
    const std::vector<SStep> steps = {
        {450 * kMiB, false, "450"},          // coming from free: stays free
        {400 * kMiB, false, "400"},          // 400 MiB exactly is not low
        {400 * kMiB - 104858, true, "399"},  // 399.9 MiB: low
        {450 * kMiB, true, "450"},           // coming from low: stays low
        {499 * kMiB, true, "499"},
        {500 * kMiB, false, "500"},          // 500 MiB exactly: free again
        {2 * kMiB - 1, true, "1"},           // one byte less than 2 MiB is "1"
    };
    Start();
    ASSERT_FALSE(m_Module.IsDiskSpaceLow());
    for (const SStep& step : steps) {
        m_Available = step.available;
        m_Session.pings.clear();
        Advance(CLowDiskSpaceModule::kCheckInterval);
        EXPECT_EQ(m_Module.IsDiskSpaceLow(), step.low) << step.available;
        EXPECT_EQ(m_Module.FreeDiskSpace(), step.available);
        EXPECT_EQ(m_Session.pings, std::vector<std::string>{std::string("FREE_MB=") + step.freeMb}) << step.available;
    }
    EXPECT_EQ(m_Client.changes, (std::vector<bool>{true, false, true}));
    // The folder measured is the configuration folder.
    for (const std::string& path : m_Paths) EXPECT_EQ(path, m_Home.Path());
}

TEST_F(LowDiskSpaceModuleTest, UnchangedOrFailedMeasurementChangesNothing) {
    CMemoryLogger log(3);
    m_Available = 300 * kMiB;
    Start();
    EXPECT_TRUE(m_Module.IsDiskSpaceLow());  // measured at once
    EXPECT_EQ(m_Session.pings, std::vector<std::string>{"FREE_MB=300"});
    EXPECT_TRUE(log.Contains("Free disk space state changed to: low (300MB)"));
    m_Session.pings.clear();

    // ForceCheck right after with the same space: nothing changes, the current state is the answer.
    EXPECT_TRUE(m_Module.ForceCheck());
    EXPECT_TRUE(m_Session.pings.empty());

    m_Fail = true;
    m_Available = 900 * kMiB;
    EXPECT_TRUE(m_Module.ForceCheck());
    EXPECT_TRUE(log.Contains("statfs failed for " + m_Home.Path() + ": err " + std::to_string(EACCES)));
    EXPECT_EQ(m_Module.FreeDiskSpace(), 300 * kMiB);
    EXPECT_TRUE(m_Client.changes.empty());
}

TEST_F(LowDiskSpaceModuleTest, ForceCheckMovesTheNextCheck) {
    Start();
    const size_t initial = m_Paths.size();
    Advance(100);
    m_Module.ForceCheck();
    EXPECT_EQ(m_Paths.size(), initial + 1);
    Advance(179);  // 279 s after start: the original 180 s check was moved
    EXPECT_EQ(m_Paths.size(), initial + 1);
    Advance(1);
    EXPECT_EQ(m_Paths.size(), initial + 2);
}

TEST_F(LowDiskSpaceModuleTest, PublishedWhileRunningWithoutConfigurationNothingIsMeasured) {
    ASSERT_TRUE(m_Module.Initialize(nullptr, &m_Session));
    EXPECT_EQ(CAgentService<CLowDiskSpaceService>::s_Instance, &m_Module);
    EXPECT_TRUE(m_Paths.empty());
    m_Module.Halt();
    EXPECT_EQ(CAgentService<CLowDiskSpaceService>::s_Instance, nullptr);
}

// The real measurement: what statvfs says of the configuration folder's file system.
TEST(LowDiskSpaceModule, AvailableSpaceIsThatOfTheFolder) {
    testing::CTempFolder home;
    int64_t available = -1;
    ASSERT_TRUE(CLowDiskSpaceModule::AvailableSpace(home.Path(), available));
    struct statvfs fs {};
    ASSERT_EQ(statvfs(home.Path().c_str(), &fs), 0);
    EXPECT_NEAR(double(available), double(fs.f_bavail) * double(fs.f_frsize), 64.0 * kMiB);
    errno = 0;
    EXPECT_FALSE(CLowDiskSpaceModule::AvailableSpace(home.File("missing/folder"), available));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace velko
