#include "Agent/modules/LowDiskSpaceModule.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <climits>

#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/data/InternalDump.h"

namespace velko {

bool CLowDiskSpaceModule::AvailableSpace(const std::string& path, int64_t& available) {
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0) return false;
    const unsigned __int128 bytes = (unsigned __int128)fs.f_bavail * fs.f_frsize;
    available = bytes > (unsigned __int128)INT64_MAX ? INT64_MAX : int64_t(bytes);
    return true;
}

bool CLowDiskSpaceModule::Initialize(CConfiguration* configuration, ISession* session) {
    m_Configuration = configuration;
    m_Session = session;
    m_LowDiskSpace = false;
    m_FreeDiskSpace = 0;
    m_Timer.RegisterAsTimer(kCheckInterval, kCheckInterval);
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
    if (m_Timer.IsRegistered()) m_Timer.SetNextFire(kCheckInterval);
    CheckDiskSpace();
    return m_LowDiskSpace;
}

void CLowDiskSpaceModule::CheckDiskSpace() {
    if (!m_Configuration) return;
    VLOG(3, "Check free disk space state");
    const std::string& folder = m_Configuration->m_ConfigurationFolder;
    int64_t space = 0;
    if (!m_Space(folder, space)) {
        int error = errno;
        VLOG(3, "statfs failed for " << folder << ": err " << error);
        return;
    }
    if (space == m_FreeDiskSpace) return;
    m_FreeDiskSpace = space;
    const int64_t megabytes = space / kMegabyte;
    if (m_Session) m_Session->SetPingAttribute("FREE_MB", std::to_string(megabytes));
    // Two thresholds, so the state does not flap around one value.
    const bool low = m_LowDiskSpace ? space < kFreeThreshold : space < kLowThreshold;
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
