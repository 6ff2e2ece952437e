/*
 * Decides what kind of volume a path, mount or device name belongs to, and finds mount points by
 * volume name. A path is resolved and matched to its mount, which is judged by file-system type
 * first; only mounts from /dev go on to the block device. That device's traits are gathered
 * through its parent disk and its slaves, then reduced to one type. CVolumeInfoList puts a cache
 * by mount point in front of this, while the name lookup works apart from it, comparing labels
 * before folder names.
 */
#include "common/system/Volumes.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/base/Logger.h"

namespace velko {

using system::IBlockDevices;
using system::SBlockDevice;
using system::SMountEntry;

namespace {

// Remote file systems, kernel and FUSE ones. A FUSE type names its program after "fuse.".
const std::set<std::string>& NetworkFileSystems() {
    static const std::set<std::string> types = {
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "coda", "ceph", "glusterfs", "lustre",
        "9p", "davfs", "fuse.sshfs", "fuse.curlftpfs", "fuse.s3fs", "fuse.rclone", "fuse.davfs2",
        "fuse.glusterfs", "fuse.gcsfuse", "fuse.smbnetfs"};
    return types;
}

// Searching backwards from position 0 can only match at the start, so the rest of the string is
// not scanned.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

struct SDeviceTraits {
    bool network = false;
    bool external = false;
    bool readOnly = false;
};

// Gathers traits from the device itself, its parent disk and, by recursion, the devices it is
// built on. A flag once set stays set, so one USB disk among several slaves makes the whole volume
// external.
SDeviceTraits Traits(const SBlockDevice& dev, IBlockDevices& devices, int depth) {
    SDeviceTraits t;
    std::optional<SBlockDevice> parent;
    if (!dev.parent.empty()) parent = devices.FromName(dev.parent);
    // A partition's removable flag is looked up on its disk too: sdc1 has none of its own but sdc
    // says "1". Without a known parent the device stands for its own disk.
    const SBlockDevice& disk = parent ? *parent : dev;

    std::string bus = dev.Property("ID_BUS");
    bool cdrom = dev.Property("ID_CDROM") == "1" || StartsWith(dev.sysname, "sr");
    // Network block devices: nbd, and iSCSI disks whose udev path starts with the peer address.
    t.network = StartsWith(dev.sysname, "nbd") || StartsWith(dev.Property("ID_PATH"), "ip-");
    // The device path catches USB disks whose ID_BUS names something else or is missing.
    t.external = bus == "usb" || bus == "ieee1394" || dev.devpath.find("/usb") != std::string::npos ||
                 disk.Attribute("removable") == "1" || dev.Attribute("removable") == "1" || cdrom;
    t.readOnly = dev.Attribute("ro") == "1" || disk.Attribute("ro") == "1" || cdrom;
    // An encrypted or LVM volume is as external as the disks it is built on.
    if (depth < 8) {
        for (const auto& name : dev.slaves) {
            if (auto slave = devices.FromName(name)) {
                SDeviceTraits s = Traits(*slave, devices, depth + 1);
                t.network |= s.network;
                t.external |= s.external;
                t.readOnly |= s.readOnly;
            }
        }
    }
    return t;
}

// The order decides when several traits hold. A write-protected card is read-only, or external
// when ignoreReadOnly is set; a network device stays network even when read-only.
EVolumeType Classify(const SDeviceTraits& t, bool ignoreReadOnly) {
    if (t.network) return kVolumeNetwork;
    if (!ignoreReadOnly && t.readOnly) return kVolumeReadOnly;
    return t.external ? kVolumeExternal : kVolumeInternal;
}

std::string Basename(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const char* VolumeTypeName(EVolumeType type) {
    switch (type) {
        case kVolumeInternal: return "internal";
        case kVolumeExternal: return "external";
        case kVolumeNetwork: return "network";
        case kVolumeReadOnly: return "read-only";
        case kVolumeVirtual: return "vfs-volume";
        default: return "unknown";
    }
}

EVolumeType GetVolumeType(const SMountEntry& mount, bool ignoreReadOnly, IBlockDevices& devices) {
    const std::string& type = mount.fsType;
    // Must come before the FUSE test, or "fuse.sshfs" would count as virtual. "fuseblk" matches
    // neither test and is judged by its device.
    if (NetworkFileSystems().count(type)) return kVolumeNetwork;
    if (type == "fuse" || StartsWith(type, "fuse.")) return kVolumeVirtual;
    if (!StartsWith(mount.source, "/dev/")) {
        // A ZFS dataset is named after its pool, not a device node, yet lives on local disks.
        if (type == "zfs") return (!ignoreReadOnly && mount.IsReadOnly()) ? kVolumeReadOnly : kVolumeInternal;
        return kVolumeVirtual;
    }
    // fuseblk (ntfs-3g, exfat-fuse) and btrfs report an anonymous device number: ask by name.
    std::optional<SBlockDevice> dev;
    if (major(mount.device) != 0) dev = devices.FromDevnum(mount.device);
    // Also the fallback when the number is not known: "/dev/sdb1" is looked up as "sdb1".
    if (!dev) dev = devices.FromName(Basename(mount.source));
    if (!dev) return kVolumeUnknown;
    SDeviceTraits t = Traits(*dev, devices, 0);
    // A writable disk can be mounted read-only, so the mount's own flag is added to what the
    // device says.
    t.readOnly |= mount.IsReadOnly();
    return Classify(t, ignoreReadOnly);
}

EVolumeType GetVolumeType(const char* deviceName, bool ignoreReadOnly) {
    if (!deviceName) return kVolumeUnknown;
    std::string name = deviceName;
    auto devices = system::CreateUdevBlockDevices();
    std::vector<SMountEntry> mounts = system::ReadMountInfo("/");
    // Walks from the end because later entries lie on top of earlier ones.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
        if (it->source == name) return GetVolumeType(*it, ignoreReadOnly, *devices);
    if (!StartsWith(name, "/dev/")) return kVolumeNetwork;
    struct stat st{};
    std::optional<SBlockDevice> dev;
    // stat follows symbolic links, so a link under /dev leads to the number of the real device.
    if (stat(name.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) dev = devices->FromDevnum(st.st_rdev);
    if (!dev) dev = devices->FromName(Basename(name));
    if (!dev) return kVolumeUnknown;
    return Classify(Traits(*dev, *devices, 0), ignoreReadOnly);
}

CVolumeInfoList::CVolumeInfoList(std::string root, std::shared_ptr<IBlockDevices> devices)
    : m_Root(std::move(root)), m_Devices(std::move(devices)) {}

IBlockDevices& CVolumeInfoList::Devices() {
    if (!m_Devices) m_Devices = system::CreateUdevBlockDevices();
    return *m_Devices;
}

// The mount table is read again at each call, but a type once found for a mount point is kept,
// kVolumeUnknown included.
EVolumeType CVolumeInfoList::VolumeTypeForPath(const std::string& path, bool ignoreReadOnly) {
    char resolved[PATH_MAX];
    // Links and ".." must be gone before the path is compared with mount points. A path that does
    // not exist fails here.
    if (path.empty() || !realpath(path.c_str(), resolved)) return kVolumeUnknown;
    std::vector<SMountEntry> mounts = system::ReadMountInfo(m_Root);
    const SMountEntry* mount = system::FindMountForPath(mounts, resolved);
    if (!mount) return kVolumeUnknown;
    auto known = m_Types.find(mount->mountPoint);
    if (known != m_Types.end()) return known->second;
    EVolumeType type = GetVolumeType(*mount, ignoreReadOnly, Devices());
    m_Types[mount->mountPoint] = type;
    VLOG(4, "Volume type [" << mount->mountPoint << "]: " << VolumeTypeName(type));
    return type;
}

std::string CVolumeInfoList::VolumeTypeStringForPath(const std::string& path) {
    EVolumeType type = VolumeTypeForPath(path, true);
    if (type == kVolumeInternal || type == kVolumeExternal || type == kVolumeNetwork) return VolumeTypeName(type);
    return "unknown";
}

namespace {

// udev's ID_FS_LABEL_ENC escapes unsafe bytes as \xNN; ID_FS_LABEL replaces them with "_".
std::string DecodeUdevText(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Needs all four characters of "\x20" within the string; anything shorter or not
        // hexadecimal is copied as it is. The casts matter because isxdigit is undefined for
        // negative values.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && isxdigit(static_cast<unsigned char>(s[i + 2])) &&
            isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::string GetMountPointForVolumeName(const std::string& volumeName, const std::string& root,
                                       IBlockDevices* devices) {
    // An empty name would equal the empty label of any device without one.
    if (volumeName.empty()) return {};
    std::vector<SMountEntry> mounts = system::ReadMountInfo(root);
    std::unique_ptr<IBlockDevices> owned;
    if (!devices) {
        owned = system::CreateUdevBlockDevices();
        devices = owned.get();
    }
    for (const auto& dev : devices->List()) {
        std::string label = dev.Property("ID_FS_LABEL_ENC");
        label = label.empty() ? dev.Property("ID_FS_LABEL") : DecodeUdevText(label);
        if (label != volumeName) continue;
        // A device with the right label that is not mounted does not end the search; the next
        // device is tried. The name comparison serves mounts whose device number is anonymous.
        for (const auto& m : mounts)
            if (m.device == dev.devnum || m.source == "/dev/" + dev.sysname) return m.mountPoint;
    }
    for (const auto& m : mounts)
        if (m.mountPoint != "/" && Basename(m.mountPoint) == volumeName) return m.mountPoint;
    return {};
}

void GetVolumes(std::vector<SVolumeInfo>& volumes) { volumes.clear(); }

namespace os {

// A fresh list for each call means nothing is remembered between calls. Virtual and unknown
// volumes both give "UNKNOWN".
std::string GetVolumeType(const std::string& path) {
    CVolumeInfoList list;
    switch (list.VolumeTypeForPath(path, false)) {
        case kVolumeInternal: return "FIXED";
        case kVolumeExternal: return "REMOVABLE";
        case kVolumeNetwork: return "REMOTE";
        case kVolumeReadOnly: return "CDROM";
        default: return "UNKNOWN";
    }
}

}  // namespace os
}  // namespace velko
