#pragma once
// The kind of volume a path lives on, and finding volumes by name. A volume's kind comes from the
// mount table (file-system type, mounted-from name, read-only flag) and from udev's view of the
// block device under it (bus, removable flag, read-only flag, device-mapper slaves).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/system/BlockDevices.h"
#include "common/system/Mounts.h"

namespace velko {

enum EVolumeType : int {
    kVolumeUnknown = 0,
    kVolumeInternal = 1,
    kVolumeExternal = 2,
    kVolumeNetwork = 3,
    kVolumeReadOnly = 4,
    kVolumeVirtual = 5,  // FUSE and the kernel's own file systems (tmpfs, proc, overlay...)
};

// "internal", "external", "network", "read-only", "vfs-volume", else "unknown".
const char* VolumeTypeName(EVolumeType type);

// Classifies one mount. Unlike the mounted-from name alone, the file-system type tells network
// and FUSE mounts apart on Linux.
EVolumeType GetVolumeType(const system::SMountEntry& mount, bool ignoreReadOnly, system::IBlockDevices& devices);
// Classifies a mounted-from name ("/dev/sdb1", "server:/export"): by its mount when it is
// mounted, otherwise names outside /dev are network volumes and /dev names are asked of udev.
EVolumeType GetVolumeType(const char* deviceName, bool ignoreReadOnly);

struct SVolumeInfo {
    std::string name;
    std::string path;
};

// Volume types by mount point, filled on first use of each mount point and never refreshed.
// Not locked: each owner uses its own list from one thread.
class CVolumeInfoList {
public:
    // root: where /proc is read ("/" live); devices: null for libudev, created on first need.
    explicit CVolumeInfoList(std::string root = "/", std::shared_ptr<system::IBlockDevices> devices = nullptr);

    EVolumeType VolumeTypeForPath(const std::string& path, bool ignoreReadOnly);
    // "internal", "external", "network" for types 1 to 3, "unknown" for everything else.
    std::string VolumeTypeStringForPath(const std::string& path);

private:
    system::IBlockDevices& Devices();

    std::map<std::string, EVolumeType> m_Types;
    std::string m_Root;
    std::shared_ptr<system::IBlockDevices> m_Devices;
};

// The mount point of the volume with that file-system label (or, failing that, of the mount
// whose last path component is the name); empty when none.
std::string GetMountPointForVolumeName(const std::string& volumeName, const std::string& root = "/",
                                       system::IBlockDevices* devices = nullptr);

// Empties the vector and adds nothing: no caller needs a volume list.
void GetVolumes(std::vector<SVolumeInfo>& volumes);

namespace os {
// "FIXED", "REMOVABLE", "REMOTE", "CDROM" or "UNKNOWN"; uncached, read-only volumes count.
std::string GetVolumeType(const std::string& path);
}  // namespace os

}  // namespace velko
