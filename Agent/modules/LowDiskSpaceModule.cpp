/*
 * Measures free space through m_Space, keeps the byte count and turns it into a low or free state.
 * The timer, Initialize and ForceCheck share one path, CheckDiskSpace, which reports a changed
 * count to the session first and then tells clients if the state flipped. A client added after
 * Initialize does not hear of the first measurement and has to ask IsDiskSpaceLow.
 */
#include "Agent/modules/LowDiskSpaceModule.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/data/InternalDump.h"

namespace velko {

namespace {

// The 128-bit product of two 64-bit counts cannot overflow, and clamping it keeps the signed
// result from turning negative.
int64_t Bytes(uint64_t blocks, uint64_t blockSize) {
    const unsigned __int128 bytes = (unsigned __int128)blocks * blockSize;
    return bytes > (unsigned __int128)INT64_MAX ? INT64_MAX : int64_t(bytes);
}

}  // namespace

bool CLowDiskSpaceModule::AvailableSpace(const std::string& path, SSpace& space) {
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0) return false;
    // f_bavail leaves out the blocks reserved for root; both counts are in units of f_frsize.
    space.available = Bytes(fs.f_bavail, fs.f_frsize);
    space.size = Bytes(fs.f_blocks, fs.f_frsize);
    return true;
}

CLowDiskSpaceModule::SThresholds CLowDiskSpaceModule::Thresholds(int64_t size) {
    if (size <= 0) return {kLowThreshold, kFreeThreshold};
    // A tenth and an eighth keep the absolute pair's ratio (4:5) and meet it at 4,000 MiB.
    return {std::min(kLowThreshold, size / 10), std::min(kFreeThreshold, size / 8)};
}

bool CLowDiskSpaceModule::Initialize(CConfiguration* configuration, ISession* session) {
    m_Configuration = configuration;
    m_Session = session;
    m_LowDiskSpace = false;
    m_FreeDiskSpace = 0;
    m_Timer.RegisterAsTimer(kCheckInterval, kCheckInterval);
    // Measured before the service is published, so its first user finds a state already decided.
    CheckDiskSpace();
    CAgentService<CLowDiskSpaceService>::s_Instance = this;
    return true;
}

void CLowDiskSpaceModule::Halt() {
    if (CAgentService<CLowDiskSpaceService>::s_Instance == this) CAgentService<CLowDiskSpaceService>::s_Instance = nullptr;
    m_Configuration = nullptr;
    m_Session = nullptr;
    m_Timer.Unregister();
}

bool CLowDiskSpaceModule::ForceCheck() {
    // A check forced at 100 s moves the next periodic one from 180 s to 280 s.
    if (m_Timer.IsRegistered()) m_Timer.SetNextFire(kCheckInterval);
    CheckDiskSpace();
    return m_LowDiskSpace;
}

void CLowDiskSpaceModule::CheckDiskSpace() {
    if (!m_Configuration) return;
    VLOG(3, "Check free disk space state");
    const std::string& folder = m_Configuration->m_ConfigurationFolder;
    SSpace measured;
    if (!m_Space(folder, measured)) {
        // Copied at once, since logging may overwrite errno.
        int error = errno;
        VLOG(3, "statfs failed for " << folder << ": err " << error);
        return;
    }
    const int64_t space = measured.available;
    if (space == m_FreeDiskSpace) return;
    m_FreeDiskSpace = space;
    const int64_t megabytes = space / kMegabyte;
    if (m_Session) m_Session->SetPingAttribute("FREE_MB", std::to_string(megabytes));
    // Two thresholds, so the state does not flap around one value.
    const SThresholds thresholds = Thresholds(measured.size);
    // On a 1 GiB file system low starts under 102.4 MiB and ends at 128 MiB, so 110 MiB keeps
    // whichever state was there.
    const bool low = m_LowDiskSpace ? space < thresholds.free : space < thresholds.low;
    if (low == m_LowDiskSpace) return;
    VLOG(3, "Free disk space state changed to: " << (low ? "low" : "free") << " (" << megabytes << "MB)");
    m_LowDiskSpace = low;
    ForEachClient([low](CLowDiskSpaceClient* client) { client->OnDiskSpaceStateChanged(low); });
}

void CLowDiskSpaceModule::InternalDump(CInternalDump& dump) {
    dump.Dump("m_LowDiskSpace", m_LowDiskSpace);
    dump.Dump("m_FreeDiskSpace", m_FreeDiskSpace);
}

}  // namespace velko
