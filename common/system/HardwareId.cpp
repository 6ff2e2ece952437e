/*
 * Turns hardware facts into texts that identify the machine and its volumes. For the machine,
 * sysfs entries are read into records, one physical interface is ranked first, and its address is
 * hashed. For a volume, a path leads to its mount, the mount to a block device, and the device or
 * its disk to a serial text; GetVolumesForSerialNumber walks the same chain backwards. The root
 * argument redirects the system files that are read, and a given device list takes the place of
 * udev, so both halves can run on a made-up machine.
 */
#include "common/system/HardwareId.h"

#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

#include "common/base/Logger.h"
#include "common/system/Mounts.h"

namespace velko {

namespace system {

namespace {

// lstat does not follow links, so a link counts as present even when its target is missing, as
// "device" may be in a copied tree.
bool Exists(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

// The fallback covers a missing or empty file and text without a leading number; digits followed
// by something else still count, so "12x" gives 12.
int ReadInt(const std::string& path, int fallback) {
    std::string line = ReadFirstLine(path);
    if (line.empty()) return fallback;
    char* end = nullptr;
    long v = strtol(line.c_str(), &end, 10);
    return end == line.c_str() ? fallback : static_cast<int>(v);
}

bool ParseMac(const std::string& text, std::array<uint8_t, 6>& mac) {
    unsigned b[6];
    char extra;
    // The trailing %c is there to fail: "00:11:22:aa:bb:cc" converts 6 items, while a longer
    // address such as "00:11:22:aa:bb:cc:dd" converts a seventh and is refused. The output is
    // written after this test, so a refusal leaves mac alone.
    if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &extra) != 6)
        return false;
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
    return true;
}

// The driver's burnt-in address, which stays when NetworkManager or a bond sets another one.
bool PermanentAddress(const std::string& name, std::array<uint8_t, 6>& mac) {
    // IFNAMSIZ includes the terminator. The copy below brings none and relies on the zeroed ifreq,
    // so the name has to be shorter than the field.
    if (name.size() >= IFNAMSIZ) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    constexpr unsigned kRoom = 32;
    // The kernel writes the address directly behind the request header, so the buffer reserves
    // room for it there. The size field works both ways: it goes in as the room available and
    // comes back as the address length, which must be 6.
    alignas(ethtool_perm_addr) unsigned char storage[sizeof(ethtool_perm_addr) + kRoom] = {};
    auto* request = reinterpret_cast<ethtool_perm_addr*>(storage);
    request->cmd = ETHTOOL_GPERMADDR;
    request->size = kRoom;
    ifreq ifr{};
    memcpy(ifr.ifr_name, name.c_str(), name.size());
    ifr.ifr_data = reinterpret_cast<char*>(storage);
    bool ok = ioctl(fd, SIOCETHTOOL, &ifr) == 0 && request->size == 6;
    close(fd);
    if (!ok) return false;
    memcpy(mac.data(), storage + sizeof(ethtool_perm_addr), 6);
    // A driver without a permanent address can answer with zeros; that counts as no answer, and
    // the caller falls back to the sysfs address.
    return std::any_of(mac.begin(), mac.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace

std::vector<SNetInterface> ListNetInterfaces(const std::string& root) {
    std::vector<SNetInterface> out;
    std::string base = RootedPath(root, "/sys/class/net");
    DIR* dir = opendir(base.c_str());
    if (!dir) return out;
    // The device links below are compared in resolved form, so the root is resolved too; reached
    // through a symbolic link, it would otherwise not match as a prefix.
    std::string rootPrefix = RootedPath(root, "");
    char resolved[PATH_MAX];
    if (!rootPrefix.empty() && realpath(rootPrefix.c_str(), resolved)) rootPrefix = resolved;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string folder = base + "/" + e->d_name;
        SNetInterface n;
        n.name = e->d_name;
        n.ifindex = ReadInt(folder + "/ifindex", 0);
        // A missing type becomes -1, which is not Ethernet, so the interface drops out of the
        // choice. A missing assign type counts as 0, a permanent address.
        n.type = ReadInt(folder + "/type", -1);
        n.addressAssignType = ReadInt(folder + "/addr_assign_type", 0);
        n.addressText = ReadFirstLine(folder + "/address");
        n.wireless = Exists(folder + "/wireless") || Exists(folder + "/phy80211");
        n.bridge = Exists(folder + "/bridge");
        if (Exists(folder + "/device")) {
            if (realpath((folder + "/device").c_str(), resolved)) {
                n.devicePath = resolved;
                // Removing the root gives the same path as on a live machine. It also keeps a root
                // such as "/mnt/usb" from making every device under it look like a USB one in the
                // test below.
                if (!rootPrefix.empty() && n.devicePath.rfind(rootPrefix, 0) == 0)
                    n.devicePath = n.devicePath.substr(rootPrefix.size());
            } else {
                // A link that does not resolve still marks physical hardware. Its raw text, or "?"
                // if even that cannot be read, keeps devicePath from being empty, which would mean
                // a virtual interface. readlink adds no terminator, so the length is passed on.
                char link[PATH_MAX];
                ssize_t len = readlink((folder + "/device").c_str(), link, sizeof link - 1);
                n.devicePath = len > 0 ? std::string(link, static_cast<size_t>(len)) : "?";
            }
            n.usb = n.devicePath.find("/usb") != std::string::npos;
        }
        out.push_back(std::move(n));
    }
    closedir(dir);
    return out;
}

// Keeps the lowest rank in one pass, so the order in which readdir listed the interfaces has no
// effect. The result points into the given vector and is valid only while that vector lives
// unchanged.
const SNetInterface* ChoosePrimaryInterface(const std::vector<SNetInterface>& interfaces) {
    const SNetInterface* best = nullptr;
    auto rank = [](const SNetInterface& n) {
        // USB is tested first, so a wireless USB stick ranks 2 and not 1. The tuple compares kind,
        // then path, then name; std::cref makes it hold references and spares string copies.
        int kind = n.usb ? 2 : n.wireless ? 1 : 0;
        return std::make_tuple(kind, std::cref(n.devicePath), std::cref(n.name));
    };
    for (const auto& n : interfaces) {
        std::array<uint8_t, 6> mac;
        // The parsed address is thrown away here. The call drops interfaces whose address
        // HardwareId could not read later, so that they do not win the choice and leave the
        // machine without an id.
        if (n.type != 1 || n.devicePath.empty() || n.bridge || !ParseMac(n.addressText, mac)) continue;
        if (!best || rank(n) < rank(*best)) best = &n;
    }
    return best;
}

// Hashes the 12 digits without separators or terminator: 00:11:22:aa:bb:cc is hashed as
// "001122aabbcc". Another letter case or a separator would give the same machine a different id.
// The result has 32 characters, or none when the digest fails.
std::string HardwareIdForAddress(const std::array<uint8_t, 6>& mac) {
    char text[13];
    snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(text, 12, digest, &length, EVP_md5(), nullptr)) return {};
    std::string hex;
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace system

std::optional<std::array<uint8_t, 6>> HardwareId(const std::string& root) {
    auto interfaces = system::ListNetInterfaces(root);
    const system::SNetInterface* primary = system::ChoosePrimaryInterface(interfaces);
    if (!primary) return std::nullopt;
    std::array<uint8_t, 6> mac;
    // Only the live machine can be asked for the burnt-in address of an overridden one.
    bool live = system::RootedPath(root, "").empty();
    // The driver is asked only when sysfs says that the address was not the permanent one; if it
    // gives no usable answer, the sysfs address serves after all.
    if (live && primary->addressAssignType != 0 && system::PermanentAddress(primary->name, mac)) return mac;
    if (!system::ParseMac(primary->addressText, mac)) return std::nullopt;
    return mac;
}

bool GetHardwareId(std::string& id, const std::string& root) {
    auto mac = HardwareId(root);
    std::string text = mac ? system::HardwareIdForAddress(*mac) : std::string();
    // A missing interface and a failed digest both arrive here as an empty text.
    if (text.empty()) {
        VLOG(1, "Cannot obtain HardwareId." << " No primary network interface with a hardware address"
                                            << (root.empty() ? std::string() : " under " + root));
        return false;
    }
    id = text;
    return true;
}

namespace {

// The order is part of the identity. The file system's UUID comes first, so partitions of one disk
// get different texts; the later keys describe the disk. Reordering them would change the serial
// of devices that have several.
const char* const kSerialProperties[] = {"ID_FS_UUID", "ID_PART_ENTRY_UUID", "ID_SERIAL_SHORT", "ID_SERIAL",
                                         "ID_WWN"};

std::string SerialText(const system::SBlockDevice& dev, system::IBlockDevices& devices, int depth) {
    for (const char* key : kSerialProperties) {
        std::string v = dev.Property(key);
        if (!v.empty()) return v;
    }
    // The depth limit ends the climb even if parents form a loop: starting at 0, at most nine
    // steps up are taken.
    if (dev.parent.empty() || depth > 8) return {};
    auto parent = devices.FromName(dev.parent);
    return parent ? SerialText(*parent, devices, depth + 1) : std::string();
}

// Keeps one byte for the terminator and cuts what does not fit: a 9-byte buffer receives 8
// characters. Cutting counts as success.
bool CopyOut(const std::string& text, char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    size_t n = std::min(text.size(), size - 1);
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return true;
}

// Lets the functions below use a caller's list or their own in the same way. A given list is
// borrowed and not freed; without one, a udev list is created and destroyed with the holder.
struct SDevicesHolder {
    explicit SDevicesHolder(system::IBlockDevices* given) : devices(given) {
        if (!devices) {
            owned = system::CreateUdevBlockDevices();
            devices = owned.get();
        }
    }
    system::IBlockDevices* devices;
    std::unique_ptr<system::IBlockDevices> owned;
};

}  // namespace

bool GetBsdDeviceSerialNumber(const char* name, char* buffer, size_t size, system::IBlockDevices* devices) {
    if (!name || !*name) return false;
    SDevicesHolder holder(devices);
    auto dev = holder.devices->FromName(name);
    if (!dev) {
        VLOG(1, "IOServiceGetMatchingService failed for " << name);
        return false;
    }
    std::string serial = SerialText(*dev, *holder.devices, 0);
    // The empty test comes first so that a device without a serial leaves the buffer untouched.
    return !serial.empty() && CopyOut(serial, buffer, size);
}

bool GetVolumeSerialNumber(const char* path, char* buffer, size_t size, const std::string& root,
                           system::IBlockDevices* devices) {
    char resolved[PATH_MAX];
    // The path is resolved on the running system, not below root; root affects just the mount
    // table read next.
    if (!path || !realpath(path, resolved)) {
        VLOG(4, "statfs failed for " << (path ? path : "") << ": " << errno);
        return false;
    }
    std::vector<system::SMountEntry> mounts = system::ReadMountInfo(root);
    const system::SMountEntry* mount = system::FindMountForPath(mounts, resolved);
    if (!mount) {
        VLOG(4, "statfs failed for " << path << ": " << ENOENT);
        return false;
    }
    SDevicesHolder holder(devices);
    std::string name;
    // Major 0 marks file systems without a block device number of their own, such as btrfs or
    // tmpfs. For these the name comes from the mount source: "/dev/sda2" gives "sda2".
    if (major(mount->device) != 0) {
        if (auto dev = holder.devices->FromDevnum(mount->device)) name = dev->sysname;
    }
    if (name.empty()) {
        size_t slash = mount->source.rfind('/');
        name = slash == std::string::npos ? mount->source : mount->source.substr(slash + 1);
    }
    // Passing on the holder's list avoids creating a second one.
    return GetBsdDeviceSerialNumber(name.c_str(), buffer, size, holder.devices);
}

void GetVolumesForSerialNumber(const std::string& serial, std::vector<std::string>& paths, const std::string& root,
                               system::IBlockDevices* devices) {
    paths.clear();
    if (serial.empty()) return;
    SDevicesHolder holder(devices);
    std::vector<system::SBlockDevice> all = holder.devices->List();
    const system::SBlockDevice* match = nullptr;
    for (const auto& dev : all) {
        // Compares in the form a caller with a 128-byte buffer got from the functions above: a
        // longer text is cut to 127 characters here too.
        char text[128] = {};
        std::string s = SerialText(dev, *holder.devices, 0);
        CopyOut(s, text, sizeof text);
        if (!s.empty() && serial == text) {
            match = &dev;
            // The first match wins, and List puts disks before their partitions. A partition
            // without a UUID has its disk's serial, so stopping at the disk is what brings in the
            // sibling partitions as well.
            break;
        }
    }
    if (!match) return;
    // The device itself and, for a whole disk, its partitions. Matching whole names (not a
    // prefix of the device path) keeps sda's partitions apart from sdaa's.
    std::vector<std::pair<dev_t, std::string>> members = {{match->devnum, match->sysname}};
    for (const auto& dev : all)
        if (dev.parent == match->sysname) members.emplace_back(dev.devnum, dev.sysname);
    for (const auto& m : system::ReadMountInfo(root)) {
        bool hit = false;
        for (const auto& [devnum, name] : members)
            hit |= (devnum != 0 && m.device == devnum) || m.source == "/dev/" + name;
        // A mount point that occurs twice in the table is reported once; the order is the table's.
        if (hit && std::find(paths.begin(), paths.end(), m.mountPoint) == paths.end()) paths.push_back(m.mountPoint);
    }
}

const char* ReasonCodeForErrorCode(int) { return FILE_CHANGED; }

}  // namespace velko
