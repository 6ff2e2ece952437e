/*
 * Turns kernel counters into two load flags and tells clients when the combined state changes.
 * Each timer check has the disk and CPU meters read their file, subtract the counters kept from
 * the previous reading and return a rate or share, which OnTimer holds against a low and a high
 * threshold. The meters therefore need a baseline first: the constructor takes the CPU's,
 * Initialize the disks'. Parsing and arithmetic reject or saturate what does not fit 64 bits.
 */
#include "Agent/modules/LoadModule.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/base/Logger.h"
#include "common/data/InternalDump.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace {

constexpr double kMiB = 1048576.0;
// The kernel counts diskstats sectors in units of 512 bytes, whatever the device's own sector
// size.
constexpr uint64_t kSectorBytes = 512;
// Both files are a few KiB; a larger one is not what the kernel writes.
constexpr size_t kMaxProcFile = 1 << 20;

// False when the file cannot be opened or a read fails. A file beyond the size cap is cut off
// there and still counts as read.
bool ReadWhole(const std::string& path, std::string& text) {
    text.clear();
    FILE* file = fopen(path.c_str(), "re");
    if (!file) return false;
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < kMaxProcFile) text.append(buffer, n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must
    // be asked before fclose.
    const bool ok = !ferror(file);
    fclose(file);
    return ok;
}

// The next blank-separated field of line from position on; empty at the end.
std::string_view NextField(std::string_view line, size_t& position) {
    while (position < line.size() && (line[position] == ' ' || line[position] == '\t')) ++position;
    // Runs of blanks count as one separator: in "cpu  12" the first call stops at position 3, the
    // next skips to 5 and returns "12".
    const size_t start = position;
    while (position < line.size() && line[position] != ' ' && line[position] != '\t') ++position;
    return line.substr(start, position - start);
}

// A decimal counter; false for anything else (a sign, a letter, more than 64 bits).
bool ParseCounter(std::string_view field, uint64_t& value) {
    if (field.empty()) return false;
    value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = uint64_t(c - '0');
        // Tested before multiplying, so value never wraps. With 1844674407370955161 so far, a
        // final 5 just fits and gives UINT64_MAX; a final 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// The counter's increase since the previous reading; one that went backwards counts nothing.
uint64_t Increase(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

uint64_t SaturatedSum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// --- Disks ------------------------------------------------------------------------------------

std::vector<CBlockDeviceStatistics::SDiskLine> CBlockDeviceStatistics::ParseDiskStats(std::string_view text) {
    std::vector<SDiskLine> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // major minor name reads merged sectors-read ms writes merged sectors-written ...
        size_t position = 0;
        // Fields missing from a short line stay empty, which ParseCounter refuses. "8 0 sda 1 2 3
        // 4 5 6 7" gives sda with 3 sectors read and 7 written; without the last field the line is
        // skipped.
        std::string_view fields[10];
        for (std::string_view& field : fields) field = NextField(line, position);
        SDiskLine disk;
        if (fields[2].empty() || !ParseCounter(fields[5], disk.sectorsRead) ||
            !ParseCounter(fields[9], disk.sectorsWritten))
            continue;
        disk.name = std::string(fields[2]);
        lines.push_back(std::move(disk));
    }
    return lines;
}

bool CBlockDeviceStatistics::IsWholePhysicalDisk(const std::string& name) const {
    // A name from the file must stay one entry of /sys/block.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    // Partitions are not in /sys/block; of its entries, only real devices have a "device" link
    // (loop, ram, device-mapper and md devices have none).
    struct stat st {};
    // lstat looks at the link itself, so the disk counts even if the link's target does not exist.
    return lstat((m_Root + "/sys/block/" + name + "/device").c_str(), &st) == 0;
}

bool CBlockDeviceStatistics::Initialize() {
    std::string text;
    if (!ReadWhole(m_Root + "/proc/diskstats", text)) {
        // Saved at once, because the logging calls may change errno.
        int error = errno;
        VLOG(1, "Cannot read the disk statistics: " << strerror(error));
        return false;
    }
    // Must be set before UpdateStatistics, which otherwise returns at once. That first pass finds
    // no known disks and only stores their baselines.
    m_Initialized = true;
    m_Timestamp = platform::Clock().Now();
    UpdateStatistics();
    return true;
}

double CBlockDeviceStatistics::UpdateStatistics() {
    if (!m_Initialized) return 0;
    std::string text;
    std::vector<SDiskLine> lines;
    // After a failed read the list is empty, so every known disk is dropped below, and the next
    // good reading takes new baselines.
    if (ReadWhole(m_Root + "/proc/diskstats", text)) lines = ParseDiskStats(text);
    uint64_t delta = 0;
    std::set<std::string> seen;
    for (const SDiskLine& line : lines) {
        // A name listed twice counts once, with its first line.
        if (!seen.insert(line.name).second || !IsWholePhysicalDisk(line.name)) continue;
        // The limit is checked on the saturated sum, so the plain sum and product cannot overflow.
        // 100 sectors read and 50 written give 150 * 512 = 76800 bytes.
        const uint64_t bytes = SaturatedSum(line.sectorsRead, line.sectorsWritten) > UINT64_MAX / kSectorBytes
                                   ? UINT64_MAX
                                   : (line.sectorsRead + line.sectorsWritten) * kSectorBytes;
        auto it = m_Devices.find(line.name);
        // The counter of a new disk covers transfers from before this interval, so it is stored
        // but not added to delta.
        if (it == m_Devices.end()) {
            VLOG(3, "Block device " << line.name << " inserted");
            m_Devices.emplace(line.name, bytes);
            continue;
        }
        delta = SaturatedSum(delta, Increase(bytes, it->second));
        // Stored even when the counter went backwards, so the next check measures from the new
        // value.
        it->second = bytes;
    }
    for (auto it = m_Devices.begin(); it != m_Devices.end();) {
        // The second test also drops a disk that is still listed but has lost its "device" link.
        if (seen.count(it->first) && IsWholePhysicalDisk(it->first)) {
            ++it;
            continue;
        }
        VLOG(3, "Block device " << it->first << " removed");
        it = m_Devices.erase(it);
    }
    const double now = platform::Clock().Now();
    double elapsed = now - m_Timestamp;
    m_Timestamp = now;
    // Avoids dividing by zero for two readings at the same instant. Normally 40960 sectors in 20 s
    // are 20971520 bytes, thus 1 MB/s.
    if (elapsed <= 0) elapsed = 1;
    m_TransferRate = double(delta) / elapsed / kMiB;
    return m_TransferRate;
}

// --- CPU --------------------------------------------------------------------------------------

bool CCpuStatistics::ParseCpuLine(std::string_view text, STimes& times) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        size_t position = 0;
        // The whole field must match, so the per-core lines "cpu0", "cpu1" and so on are passed
        // over.
        if (NextField(line, position) != "cpu") continue;
        // user nice system idle iowait irq softirq steal [guest guest_nice]
        uint64_t v[8];
        for (uint64_t& value : v)
            if (!ParseCounter(NextField(line, position), value)) return false;
        // "cpu 1 100 2 3 4 5 6 7" gives busy 1+2+5+6+7 = 21 and idle 3+4 = 7; the 100 of nice is
        // left out.
        times.busy = SaturatedSum(SaturatedSum(SaturatedSum(v[0], v[2]), SaturatedSum(v[5], v[6])), v[7]);
        times.idle = SaturatedSum(v[3], v[4]);
        return true;
    }
    return false;
}

double CCpuStatistics::UpdateStatistics() {
    std::string text;
    STimes now;
    // On failure m_Previous stays as it was, so the next good reading covers the whole gap.
    if (!ReadWhole(m_Root + "/proc/stat", text) || !ParseCpuLine(text, now)) {
        int error = errno;
        VLOG(1, "Cannot obtain CPU statistics, error " << error);
        m_Load = 0;
        return m_Load;
    }
    const uint64_t busy = Increase(now.busy, m_Previous.busy);
    const uint64_t total = SaturatedSum(busy, Increase(now.idle, m_Previous.idle));
    // If neither counter moved, busy is 0 too and the load is 0 / 1. An increase of 950 busy and
    // 50 idle ticks gives 0.95.
    m_Load = double(busy) / double(total ? total : 1);
    m_Previous = now;
    return m_Load;
}

// --- Module -----------------------------------------------------------------------------------

CLoadModule::CLoadModule(std::string root)
    : CProtocolModule("Load Monitor"),
      m_BlockDeviceStatistics(root),
      m_CpuStatistics(root),
      m_Timer(this, &CLoadModule::OnTimer) {
    // Without this baseline the first timer check would average over all the time since the
    // computer started.
    m_CpuStatistics.UpdateStatistics();
}

CLoadModule::~CLoadModule() { Halt(); }

bool CLoadModule::Initialize(CConfiguration*, ISession*) {
    m_Timer.RegisterAsTimer(kFirstCheck, kCheckInterval);
    // Set again here so that a module restarted after Halt also counts as loaded until it has
    // measured.
    m_CpuLoad = true;
    m_IoLoad = true;
    // A failure does not stop the module: the disk rate then stays 0, the first check clears
    // m_IoLoad, and the CPU alone decides.
    m_BlockDeviceStatistics.Initialize();
    CAgentService<CLoadService>::s_Instance = this;
    m_Published = true;
    return true;
}

void CLoadModule::Halt() {
    // Another instance may have published itself since; its entry is left alone.
    if (m_Published && CAgentService<CLoadService>::s_Instance == this) CAgentService<CLoadService>::s_Instance = nullptr;
    m_Published = false;
    m_Timer.Unregister();
}

void CLoadModule::OnTimer(CTimer*) {
    // Compared with the state after both meters, so clients hear nothing when the disk flag falls
    // and the CPU flag rises in one check.
    const bool before = IsSystemUnderLoad();
    const double rate = m_BlockDeviceStatistics.UpdateStatistics();
    // Between the thresholds the flag keeps its value: 8 MB/s stays high after 12 but low after 5.
    // Exactly 7 or 10 changes nothing.
    if (m_IoLoad) {
        if (rate < kIoLow) {
            VLOG(3, "Disk I/O load low (" << rate << " MB/s)");
            m_IoLoad = false;
        }
    } else if (rate > kIoHigh) {
        VLOG(3, "Disk I/O load high (" << rate << " MB/s)");
        m_IoLoad = true;
    }
    const double load = m_CpuStatistics.UpdateStatistics();
    if (m_CpuLoad) {
        if (load < kCpuLow) {
            VLOG(3, "CPU load low (" << load << ")");
            m_CpuLoad = false;
        }
    } else if (load > kCpuHigh) {
        VLOG(3, "CPU load high (" << load << ")");
        m_CpuLoad = true;
    }
    const bool after = IsSystemUnderLoad();
    if (after == before) return;
    VLOG(3, "System load changed: " << (after ? "high" : "low"));
    // Sent after both flags are stored, so a client that calls IsSystemUnderLoad from here sees
    // the new state.
    ForEachClient([after](CLoadServiceClient* client) { client->OnSystemLoadChanged(after); });
}

// Shows the results of the last check without measuring. Apart from the two flags these values are
// not atomic, so call it on the loop that runs OnTimer.
void CLoadModule::InternalDump(CInternalDump& dump) {
    dump.Dump("m_CpuLoad", m_CpuLoad.load());
    dump.Dump("m_IoLoad", m_IoLoad.load());
    dump.StartVariable("m_BlockDeviceStatistics");
    dump.IncreaseIndent();
    dump.Dump("m_TransferRate", m_BlockDeviceStatistics.TransferRate());
    dump.StartVariable("m_Devices");
    dump.DumpArrayValue(m_BlockDeviceStatistics.Devices().begin(), m_BlockDeviceStatistics.Devices().end());
    dump.EndVariable("m_Devices");
    dump.DecreaseIndent();
    dump.EndVariable("m_BlockDeviceStatistics");
    dump.StartVariable("m_CpuStatistics");
    dump.IncreaseIndent();
    dump.Dump("m_Load", m_CpuStatistics.Load());
    dump.Dump("busy", m_CpuStatistics.Previous().busy);
    dump.Dump("idle", m_CpuStatistics.Previous().idle);
    dump.DecreaseIndent();
    dump.EndVariable("m_CpuStatistics");
}

}  // namespace velko
