#include "Agent/modules/LowDiskSpaceModule.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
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

class CLowDiskPingSession : public modules_test::CRecordingSession {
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
        m_Module.SetSpaceFunction([this](const std::string& path, CLowDiskSpaceModule::SSpace& space) {
            m_Paths.push_back(path);
            if (m_Fail) {
                errno = EACCES;
                return false;
            }
            space.available = m_Available;
            space.size = m_Size;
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
    CLowDiskPingSession m_Session;
    CStateClient m_Client;
    CLowDiskSpaceModule m_Module;
    std::vector<std::string> m_Paths;
    int64_t m_Available = 10000 * kMiB;
    int64_t m_Size = 100 * 1024 * kMiB;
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

// A file system smaller than 4,000 MiB is low below a tenth of its size and free again from an
// eighth; on a bigger one, or one that does not say its size, the absolute thresholds hold.
TEST_F(LowDiskSpaceModuleTest, ASmallFileSystemIsLowOnlyBelowATenthOfItsSize) {
    struct SThresholdCase {
        int64_t size;
        int64_t low, free;
    };
    for (const SThresholdCase& c : std::vector<SThresholdCase>{
             {0, 400 * kMiB, 500 * kMiB},
             {-1, 400 * kMiB, 500 * kMiB},
             {100 * 1024 * kMiB, 400 * kMiB, 500 * kMiB},
             {INT64_MAX, 400 * kMiB, 500 * kMiB},
             {4000 * kMiB, 400 * kMiB, 500 * kMiB},
             {4000 * kMiB - 10, 400 * kMiB - 1, 500 * kMiB - 2},
             {1024 * kMiB, 1024 * kMiB / 10, 128 * kMiB},
             {400 * kMiB, 40 * kMiB, 50 * kMiB},
         }) {
        const CLowDiskSpaceModule::SThresholds thresholds = CLowDiskSpaceModule::Thresholds(c.size);
        EXPECT_EQ(thresholds.low, c.low) << c.size;
        EXPECT_EQ(thresholds.free, c.free) << c.size;
    }

    struct SStep {
        int64_t size;
        int64_t available;
        bool low;
    };
    const std::vector<SStep> steps = {
        {1024 * kMiB, 300 * kMiB, false},  // most of a 1 GiB partition free
        {1024 * kMiB, 103 * kMiB, false},
        {1024 * kMiB, 102 * kMiB, true},   // under a tenth
        {1024 * kMiB, 127 * kMiB, true},   // coming from low: under an eighth stays low
        {1024 * kMiB, 128 * kMiB, false},  // an eighth: free again
        {400 * kMiB, 45 * kMiB, false},
        {400 * kMiB, 39 * kMiB, true},
        {100 * 1024 * kMiB, 450 * kMiB, true},  // a big file system: the absolute pair
        {100 * 1024 * kMiB, 500 * kMiB, false},
        {0, 399 * kMiB, true},                  // size unknown: the absolute pair too
    };
    m_Available = 900 * kMiB;
    m_Size = 1024 * kMiB;
    Start();
    ASSERT_FALSE(m_Module.IsDiskSpaceLow());
    for (const SStep& step : steps) {
        m_Size = step.size;
        m_Available = step.available;
        Advance(CLowDiskSpaceModule::kCheckInterval);
        EXPECT_EQ(m_Module.IsDiskSpaceLow(), step.low) << step.size << " " << step.available;
    }
    EXPECT_EQ(m_Client.changes, (std::vector<bool>{true, false, true, false, true}));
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
    CLowDiskSpaceModule::SSpace space{-1, -1};
    ASSERT_TRUE(CLowDiskSpaceModule::AvailableSpace(home.Path(), space));
    struct statvfs fs {};
    ASSERT_EQ(statvfs(home.Path().c_str(), &fs), 0);
    EXPECT_NEAR(double(space.available), double(fs.f_bavail) * double(fs.f_frsize), 64.0 * kMiB);
    EXPECT_EQ(space.size, int64_t(fs.f_blocks * fs.f_frsize));
    errno = 0;
    EXPECT_FALSE(CLowDiskSpaceModule::AvailableSpace(home.File("missing/folder"), space));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace velko
