#include "Agent/modules/LoadModule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/base/Logger.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

// Sectors that make `rate` MB/s over one 20 s check.
uint64_t SectorsFor(double rate) { return uint64_t(rate * CLoadModule::kCheckInterval * 1048576.0 / 512.0); }

// A /proc and /sys tree the module reads instead of the system's.
class CFakeSystem {
public:
    CFakeSystem() {
        m_Root.MakeFolder("proc");
        AddDisk("sda", true);
        AddDisk("loop0", false);
        WriteDisks();
        WriteCpu();
    }
    const std::string& Root() const { return m_Root.Path(); }
    // A whole physical disk has a "device" link in /sys/block; loop and ram devices do not.
    void AddDisk(const std::string& name, bool physical) {
        m_Root.MakeFolder("sys/block/" + name);
        if (physical) m_Root.Link("sys/block/" + name + "/device", "../../devices/" + name);
        m_Sectors[name] = 0;
    }
    void RemoveDisk(const std::string& name) {
        m_Sectors.erase(name);
        unlink(m_Root.File("sys/block/" + name + "/device").c_str());
    }
    void WriteDisks() {
        std::string text;
        for (const auto& [name, sectors] : m_Sectors) {
            // Half read, half written; the partitions' lines count nothing.
            text += "   8       0 " + name + " 100 5 " + std::to_string(sectors / 2) + " 40 200 6 " +
                    std::to_string(sectors - sectors / 2) + " 70 0 90 110 0 0 0 0 0 0\n";
            text += "   8       1 " + name + "1 100 5 999999999 40 200 6 999999999 70 0 90 110\n";
        }
        m_Root.Write("proc/diskstats", text);
    }
    // Adds the sectors of `rate` MB/s over one check to a disk.
    void Transfer(const std::string& name, double rate) {
        m_Sectors[name] += SectorsFor(rate);
        WriteDisks();
    }
    void SetSectors(const std::string& name, uint64_t sectors) {
        m_Sectors[name] = sectors;
        WriteDisks();
    }
    // The next check sees this busy share: 1000 ticks split between busy and idle kinds, with
    // nice and guest time that must count as neither.
    void Cpu(double load) {
        const uint64_t busy = uint64_t(load * 1000 + 0.5);
        m_User += busy / 2;
        m_System += busy - busy / 2 - busy / 4;
        m_Steal += busy / 4;
        m_Idle += (1000 - busy) / 2;
        m_IoWait += (1000 - busy) - (1000 - busy) / 2;
        m_Nice += 5000;
        WriteCpu();
    }
    void WriteCpu() {
        m_Root.Write("proc/stat", "cpu  " + std::to_string(m_User) + " " + std::to_string(m_Nice) + " " +
                                      std::to_string(m_System) + " " + std::to_string(m_Idle) + " " +
                                      std::to_string(m_IoWait) + " 0 0 " + std::to_string(m_Steal) + " 7000 0\n"
                                      "cpu0 1 2 3 4 5 6 7 8 9 10\nintr 12345\n");
    }

    testing::CTempFolder m_Root;
    std::map<std::string, uint64_t> m_Sectors;
    uint64_t m_User = 5000000000ull, m_Nice = 0, m_System = 0, m_Idle = 0, m_IoWait = 0, m_Steal = 0;
};

class CCountingClient : public CLoadServiceClient {
public:
    void OnSystemLoadChanged(bool underLoad) override { changes.push_back(underLoad); }
    std::vector<bool> changes;
};

class LoadModuleTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetClock(&m_Clock); }
    void TearDown() override {
        if (m_Module) m_Module->Halt();
        m_Module.reset();
        platform::SetClock(nullptr);
    }
    void Start() {
        m_Module = std::make_unique<CLoadModule>(m_System.Root());
        ASSERT_TRUE(m_Module->Initialize(nullptr, nullptr));
        m_Module->AddClient(&m_Client);
    }
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        platform::CEventLoop::Current()->RunInMode(0, false);
    }
    // The checks made by the timer: the first after 1 s, then every 20 s.
    void FirstCheck() { Advance(CLoadModule::kFirstCheck); }
    void NextCheck() { Advance(CLoadModule::kCheckInterval); }

    platform::CVirtualClock m_Clock;
    CFakeSystem m_System;
    std::unique_ptr<CLoadModule> m_Module;
    CCountingClient m_Client;
};

TEST_F(LoadModuleTest, UnderLoadUntilTheFirstCheck) {
    m_System.Cpu(0.1);
    Start();
    EXPECT_TRUE(m_Module->IsSystemUnderLoad());
    EXPECT_EQ(CAgentService<CLoadService>::s_Instance, m_Module.get());
    Advance(0.9);
    EXPECT_TRUE(m_Module->IsSystemUnderLoad());
    m_System.Cpu(0.1);
    Advance(0.1);
    EXPECT_FALSE(m_Module->IsSystemUnderLoad());
    EXPECT_EQ(m_Client.changes, std::vector<bool>{false});
    m_Module->Halt();
    EXPECT_EQ(CAgentService<CLoadService>::s_Instance, nullptr);
}

// The disk rate against the hysteresis, one check per row (CPU stays low throughout).
TEST_F(LoadModuleTest, DiskThresholdEdges) {
    struct SStep {
        double rate;
        bool high;
    };
    const std::vector<SStep> steps = {{8, true},  {7, true},   {6.9, false}, {8, false},
                                      {10, false}, {10.1, true}, {7.5, true},  {0, false}};
    Start();
    m_System.Cpu(0.1);
    m_System.Transfer("sda", 8);
    FirstCheck();
    EXPECT_TRUE(m_Module->IoLoadHigh());  // a 20 s share in the first second: far above 10 MB/s
    for (const SStep& step : steps) {
        m_System.Cpu(0.1);
        m_System.Transfer("sda", step.rate);
        NextCheck();
        EXPECT_EQ(m_Module->IoLoadHigh(), step.high) << step.rate;
        EXPECT_EQ(m_Module->IsSystemUnderLoad(), step.high) << step.rate;
    }
}

TEST_F(LoadModuleTest, CpuThresholdEdges) {
    struct SStep {
        double load;
        bool high;
    };
    const std::vector<SStep> steps = {{0.8, true},  {0.75, true}, {0.74, false}, {0.8, false},
                                      {0.9, false}, {0.95, true}, {0.76, true},  {0.5, false}};
    Start();
    m_System.Cpu(0.8);
    FirstCheck();
    EXPECT_TRUE(m_Module->CpuLoadHigh());
    for (const SStep& step : steps) {
        m_System.Cpu(step.load);
        NextCheck();
        EXPECT_EQ(m_Module->CpuLoadHigh(), step.high) << step.load;
    }
}

TEST_F(LoadModuleTest, CpuHighWithDiskLowIsLoggedAndToldOnce) {
    CMemoryLogger log(3);
    m_System.Cpu(0.1);
    Start();
    m_System.Cpu(0.1);
    FirstCheck();
    ASSERT_FALSE(m_Module->IsSystemUnderLoad());
    m_Client.changes.clear();
    log.Clear();
    m_System.Cpu(0.95);
    NextCheck();
    m_System.Cpu(0.95);
    NextCheck();
    EXPECT_EQ(m_Client.changes, std::vector<bool>{true});
    EXPECT_TRUE(log.Contains("System load changed: high"));
    EXPECT_TRUE(log.Contains("CPU load high (0.95)"));
}

TEST_F(LoadModuleTest, NewRemovedAndBackwardDisksDoNotMoveTheRate) {
    m_System.SetSectors("sda", 1000000);
    Start();
    m_System.Cpu(0.1);
    FirstCheck();
    ASSERT_FALSE(m_Module->IoLoadHigh());
    EXPECT_EQ(m_Module->IsSystemUnderLoad(), false);

    // A disk attached with a large counter: its first reading is its baseline.
    m_System.AddDisk("sdb", true);
    m_System.SetSectors("sdb", SectorsFor(500));
    m_System.Transfer("sda", 2);
    NextCheck();
    EXPECT_FALSE(m_Module->IoLoadHigh());
    EXPECT_EQ(m_Module->IsSystemUnderLoad(), false);

    // sda replaced under its name: its counter went backwards; nothing is counted for it.
    m_System.SetSectors("sda", 10);
    m_System.Transfer("sdb", 3);
    NextCheck();
    EXPECT_FALSE(m_Module->IoLoadHigh());
    // ...and it is measured from its new value on.
    m_System.Transfer("sda", 11);
    NextCheck();
    EXPECT_TRUE(m_Module->IoLoadHigh());

    // sdb goes: dropped, and the rate is sda's alone.
    m_System.RemoveDisk("sdb");
    m_System.Transfer("sda", 1);
    m_System.Cpu(0.1);
    NextCheck();
    EXPECT_FALSE(m_Module->IoLoadHigh());
}

TEST(LoadModuleMeters, DiskMeterCountsWholePhysicalDisksOnly) {
    platform::CVirtualClock clock;
    platform::SetClock(&clock);
    CFakeSystem system;
    system.AddDisk("sdb", true);
    system.AddDisk("dm-0", false);
    system.WriteDisks();
    CBlockDeviceStatistics meter(system.Root());
    ASSERT_TRUE(meter.Initialize());
    EXPECT_EQ(meter.Devices().size(), 2u);  // sda, sdb; not loop0, dm-0 or the partitions
    system.Transfer("sda", 1);
    system.Transfer("sdb", 2);
    system.Transfer("loop0", 100);
    system.Transfer("dm-0", 100);
    clock.Advance(CLoadModule::kCheckInterval);
    EXPECT_NEAR(meter.UpdateStatistics(), 3.0, 0.001);
    // Two readings at the same instant divide by 1 s, never by 0.
    system.Transfer("sda", 1);
    EXPECT_NEAR(meter.UpdateStatistics(), 20.0, 0.001);
    platform::SetClock(nullptr);
}

TEST(LoadModuleMeters, UnreadableStatisticsMeasureNothing) {
    testing::CTempFolder empty;
    CBlockDeviceStatistics disks(empty.Path());
    EXPECT_FALSE(disks.Initialize());
    EXPECT_EQ(disks.UpdateStatistics(), 0);
    CCpuStatistics cpu(empty.Path());
    EXPECT_EQ(cpu.UpdateStatistics(), 0);
}

TEST(LoadModuleMeters, ParsersTakeOnlyWholeLines) {
    struct SCase {
        const char* text;
        size_t disks;
    };
    for (const SCase& c : std::vector<SCase>{{"", 0},
                                             {"8 0 sda 1 2 3 4 5 6 7", 1},
                                             {"8 0 sda 1 2 3 4 5 6", 0},
                                             {"8 0 sda 1 2 -3 4 5 6 7", 0},
                                             {"8 0 sda 1 2 18446744073709551616 4 5 6 7", 0},
                                             {"8 0 sda 1 2 18446744073709551615 4 5 6 1\n8 0 sdb 1 2 3 4 5 6 7\n", 2},
                                             {"\n\n   \t\n", 0}}) {
        EXPECT_EQ(CBlockDeviceStatistics::ParseDiskStats(c.text).size(), c.disks) << c.text;
    }
    CCpuStatistics::STimes times;
    EXPECT_TRUE(CCpuStatistics::ParseCpuLine("cpu  1 100 2 3 4 5 6 7 1000 1000\n", times));
    EXPECT_EQ(times.busy, 1u + 2 + 5 + 6 + 7);
    EXPECT_EQ(times.idle, 3u + 4);
    EXPECT_TRUE(CCpuStatistics::ParseCpuLine("intr 1\ncpu 1 1 1 1 1 1 1 1", times));
    for (const char* bad : {"", "cpu", "cpu0 1 2 3 4 5 6 7 8", "cpu 1 2 3 4 5 6 7", "cpu 1 2 x 4 5 6 7 8"})
        EXPECT_FALSE(CCpuStatistics::ParseCpuLine(bad, times)) << bad;
}

TEST(LoadModuleMeters, CpuCounterGoingBackwardsCountsNoTime) {
    CFakeSystem system;
    CCpuStatistics cpu(system.Root());
    system.Cpu(0.5);
    cpu.UpdateStatistics();
    system.Cpu(0.5);
    EXPECT_NEAR(cpu.UpdateStatistics(), 0.5, 0.001);
    // The busy counters went back (a counter reset): only the idle time counts.
    system.m_User = 0;
    system.m_System = 0;
    system.m_Steal = 0;
    system.m_Idle += 500;
    system.WriteCpu();
    EXPECT_EQ(cpu.UpdateStatistics(), 0);
    system.Cpu(0.8);
    EXPECT_NEAR(cpu.UpdateStatistics(), 0.8, 0.001);
}

// The share-info worker asks from its own thread while the main loop measures.
TEST_F(LoadModuleTest, UnderLoadReadFromAnotherThread) {
    Start();
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::thread worker([&] {
        while (!stop.load()) {
            answers += m_Module->IsSystemUnderLoad() ? 1 : 0;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i) {
        m_System.Cpu(i % 2 ? 0.95 : 0.1);
        NextCheck();
    }
    stop = true;
    worker.join();
    EXPECT_GE(answers.load(), 0);
}

}  // namespace
}  // namespace velko
