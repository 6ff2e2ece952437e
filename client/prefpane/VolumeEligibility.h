#pragma once
// Which mounted volumes an account may back up from. The account's settings allow or refuse
// external, network and read-only drives; these three functions turn those switches into
// decisions about mounts and paths for the backup folder picker, the backup tab's folder list and
// the project folder dialog. Virtual file systems (tmpfs, proc, FUSE...) are never offered.
//
// A volume's kind comes from the mount table and udev (GetVolumeType); a path's volume is the
// mount whose mount point is the longest prefix of the resolved path. A path that does not exist
// (an unplugged drive) counts as allowed everywhere, as it did before it went away.
//
// Any thread; every call reads the mount table afresh and keeps nothing.
#include <memory>
#include <string>
#include <vector>

#include "common/system/BlockDevices.h"

namespace velko::client {
class zmrAgentSettings;
}

namespace velko::prefpane {

enum EAllowedVolume : unsigned {
    kAllowReadOnly = 1,
    kAllowNetwork = 2,
    kAllowExternal = 4,
    kAllowAllVolumes = 7,
};

// The flags of the account's "readonly_drive_share", "network_drive_share" and
// "external_drive_share".
unsigned AllowedVolumeFlags(const client::zmrAgentSettings& settings);

// Where the mount table and the devices are read: the live system by default; tests give a
// fixture root (its proc/self/mountinfo, and paths looked up below it) and a device list.
struct SVolumeSources {
    std::string root = "/";
    std::shared_ptr<system::IBlockDevices> devices;  // null: libudev, opened on first need
};

// The mount points of mounted volumes the flags refuse, virtual file systems always; "/" never.
std::vector<std::string> GetExcludedVolumes(unsigned flags, const SVolumeSources& sources = {});
// Whether the volume holding path is refused (external, network or read-only without its flag).
bool IsVolumeExcluded(unsigned flags, const std::string& path, const SVolumeSources& sources = {});
// The paths, in their order, whose volumes are internal or allowed by the flags; with every flag
// set the input comes back unchanged. Each volume is classified once per call.
std::vector<std::string> FilterAllowedVolumePaths(unsigned flags, const std::vector<std::string>& paths,
                                                  const SVolumeSources& sources = {});

}  // namespace velko::prefpane
