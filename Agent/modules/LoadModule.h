#pragma once
// The load monitor: every 20 s it measures the disk throughput of the whole physical disks
// (MB/s from /proc/diskstats) and the CPU's busy share (from /proc/stat) and keeps a "high" flag
// for each with a hysteresis (disk: above 10 MB/s, low again below 7; CPU: above 0.9, low again
// below 0.75). The system is under load while either flag is set; both start set, so it counts
// as under load until the first measurements (1 s after start) have shown otherwise. Published
// as the system-load service; the share-info worker waits while the system is under load.
//
// Threads: the timer, the meters and the clients run on the loop that called Initialize (the
// agent's main loop). IsSystemUnderLoad may be called from any thread: the flags are atomic.
//
// The readers take a root folder ("" for the real system) under which "proc/diskstats",
// "proc/stat" and "sys/block" are looked up, so tests feed them fixture files.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/shell/services/ModuleServices.h"
#include "Agent/shell/services/ProtocolModule.h"
#include "common/base/RefCounted.h"
#include "common/runtime/RunLoop.h"

namespace velko {

// Read plus written bytes of every whole physical disk, and their rate between two readings.
class CBlockDeviceStatistics {
public:
    struct SDiskLine {
        std::string name;
        uint64_t sectorsRead = 0, sectorsWritten = 0;
    };
    // The lines of a diskstats text that carry a name and both sector counts; others are skipped.
    static std::vector<SDiskLine> ParseDiskStats(std::string_view text);

    explicit CBlockDeviceStatistics(std::string root = "") : m_Root(std::move(root)) {}
    // Takes the baseline reading. False when the statistics cannot be read (the meter then
    // measures nothing: rate 0).
    bool Initialize();
    // MB/s (1,048,576 bytes) since the last reading. A disk seen for the first time gives its
    // baseline; one that is gone is dropped; a counter that went backwards (a disk replaced under
    // the same name) starts a new baseline. None of them moves the rate.
    double UpdateStatistics();

    const std::map<std::string, uint64_t>& Devices() const { return m_Devices; }
    double TransferRate() const { return m_TransferRate; }

private:
    bool IsWholePhysicalDisk(const std::string& name) const;

    std::string m_Root;
    bool m_Initialized = false;
    double m_Timestamp = 0;  // monotonic seconds of the last reading
    double m_TransferRate = 0;
    std::map<std::string, uint64_t> m_Devices;  // name -> bytes at the last reading
};

// The CPU's busy share of the time since the last reading.
class CCpuStatistics {
public:
    struct STimes {
        uint64_t busy = 0;  // user, system, irq, softirq, steal
        uint64_t idle = 0;  // idle, iowait
    };
    // The aggregate "cpu" line of a stat text; false when there is none or it is cut short.
    // nice and guest time count neither as busy nor as idle.
    static bool ParseCpuLine(std::string_view text, STimes& times);

    explicit CCpuStatistics(std::string root = "") : m_Root(std::move(root)) {}
    // 0 when the statistics cannot be read. A counter that went backwards counts as no time.
    double UpdateStatistics();
    double Load() const { return m_Load; }
    const STimes& Previous() const { return m_Previous; }

private:
    std::string m_Root;
    STimes m_Previous;
    double m_Load = 0;
};

class CLoadModule final : public CLoadService, public CProtocolModule, public CTarget {
public:
    static constexpr double kFirstCheck = 1.0;
    static constexpr double kCheckInterval = 20.0;
    static constexpr double kIoHigh = 10.0, kIoLow = 7.0;
    static constexpr double kCpuHigh = 0.9, kCpuLow = 0.75;

    // The CPU meter takes its first reading here (covering the time since the computer started).
    explicit CLoadModule(std::string root = "");
    ~CLoadModule();

    bool IsSystemUnderLoad() override { return m_CpuLoad.load() || m_IoLoad.load(); }
    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump& dump) override;

    // One measurement, as the timer makes it.
    void OnTimer(CTimer*);
    bool CpuLoadHigh() const { return m_CpuLoad.load(); }
    bool IoLoadHigh() const { return m_IoLoad.load(); }

private:
    std::atomic<bool> m_CpuLoad{true};
    std::atomic<bool> m_IoLoad{true};
    CBlockDeviceStatistics m_BlockDeviceStatistics;
    CCpuStatistics m_CpuStatistics;
    CTimer m_Timer;
    bool m_Published = false;
};

}  // namespace velko
