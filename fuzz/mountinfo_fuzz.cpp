// The kernel's mount table (/proc/self/mountinfo) as the volume code reads it: the parser, the
// mount of a path, volume types, mount points by label and by serial, the serial of a path's
// volume, over a fixed list of block devices. The text is read from a fixture root (the readers'
// root argument), so the live table is never involved.
//
// The input is the file. Whatever it holds: no crash; every entry's mount point is absolute; the
// entries written back in the kernel's escaped form read back the same; the mount found for a
// path is the last of the longest mount points that hold the path.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <string>
#include <vector>

#include "common/system/BlockDevices.h"
#include "common/system/HardwareId.h"
#include "common/system/Mounts.h"
#include "common/system/Volumes.h"
#include "fuzz/FuzzSupport.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using velko::system::SBlockDevice;
using velko::system::SMountEntry;

namespace {

SBlockDevice Device(const char* name, unsigned major, unsigned minor, const char* parent,
                    std::map<std::string, std::string> properties, std::map<std::string, std::string> attributes) {
    SBlockDevice d;
    d.sysname = name;
    d.devnum = makedev(major, minor);
    d.parent = parent;
    d.devtype = *parent ? "partition" : "disk";
    d.devpath = std::string("/devices/pci0000:00/0000:00:17.0/ata1/block/") + name;
    d.properties = std::move(properties);
    d.attributes = std::move(attributes);
    return d;
}

std::shared_ptr<system::CStaticBlockDevices> Devices() {
    return std::make_shared<system::CStaticBlockDevices>(std::vector<SBlockDevice>{
        Device("sda", 8, 0, "", {{"ID_BUS", "ata"}, {"ID_SERIAL_SHORT", "S1"}}, {{"removable", "0"}}),
        Device("sda1", 8, 1, "sda", {{"ID_BUS", "ata"}, {"ID_FS_UUID", "1111"}, {"ID_FS_LABEL", "disk"}}, {}),
        Device("sdb1", 8, 17, "", {{"ID_BUS", "usb"}, {"ID_FS_LABEL_ENC", "My\\x20Stick"}}, {{"removable", "1"}}),
    });
}

// The kernel's escape for the fields the parser unescapes: blank characters and "\" as a "\"
// and three octal digits.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\\') {
            out += '\\';
            out += static_cast<char>('0' + (u >> 6));
            out += static_cast<char>('0' + ((u >> 3) & 7));
            out += static_cast<char>('0' + (u & 7));
        } else {
            out += c;
        }
    }
    return out;
}

std::string Format(const std::vector<SMountEntry>& mounts) {
    std::string text;
    for (const SMountEntry& m : mounts) {
        text += std::to_string(m.mountId) + " " + std::to_string(m.parentId) + " " +
                std::to_string(major(m.device)) + ":" + std::to_string(minor(m.device)) + " " + Escape(m.root) +
                " " + Escape(m.mountPoint) + " " + m.mountOptions + " - " + Escape(m.fsType) + " " +
                Escape(m.source) + (m.superOptions.empty() ? "" : " " + m.superOptions) + "\n";
    }
    return text;
}

bool Same(const SMountEntry& a, const SMountEntry& b) {
    return a.mountId == b.mountId && a.parentId == b.parentId && a.device == b.device && a.root == b.root &&
           a.mountPoint == b.mountPoint && a.mountOptions == b.mountOptions && a.fsType == b.fsType &&
           a.source == b.source && a.superOptions == b.superOptions;
}

bool Holds(const std::string& mountPoint, const std::string& path) {
    return mountPoint == "/" || path == mountPoint ||
           (path.size() > mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
            path[mountPoint.size()] == '/');
}

void CheckFound(const std::vector<SMountEntry>& mounts, const std::string& path) {
    const SMountEntry* found = system::FindMountForPath(mounts, path);
    const SMountEntry* expected = nullptr;
    for (const SMountEntry& m : mounts)
        if (Holds(m.mountPoint, path) && (!expected || m.mountPoint.size() >= expected->mountPoint.size()))
            expected = &m;
    VELKO_FUZZ_CHECK(found == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    static testing::CTempFolder folder;
    static const std::string root = folder.MakeFolder("root");
    static const std::shared_ptr<system::CStaticBlockDevices> devices = Devices();
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::vector<SMountEntry> mounts = system::ParseMountInfo(text);
    for (const SMountEntry& m : mounts) VELKO_FUZZ_CHECK(!m.mountPoint.empty() && m.mountPoint[0] == '/');
    const std::vector<SMountEntry> again = system::ParseMountInfo(Format(mounts));
    VELKO_FUZZ_CHECK(again.size() == mounts.size());
    for (size_t i = 0; i < mounts.size(); ++i) VELKO_FUZZ_CHECK(Same(mounts[i], again[i]));

    std::vector<std::string> paths = {"/", "/home/me/Documents", "/media", root};
    for (size_t i = 0; i < mounts.size() && i < 8; ++i) {
        paths.push_back(mounts[i].mountPoint);
        paths.push_back(mounts[i].mountPoint + "/x");
    }
    for (const std::string& path : paths) CheckFound(mounts, path);
    for (size_t i = 0; i < mounts.size() && i < 16; ++i) {
        (void)VolumeTypeName(GetVolumeType(mounts[i], false, *devices));
        (void)mounts[i].IsReadOnly();
    }

    // The readers that take the file from a root.
    VELKO_FUZZ_CHECK(!folder.Write("root/proc/self/mountinfo", text).empty());
    CVolumeInfoList list(root, devices);
    (void)list.VolumeTypeStringForPath("/");
    (void)list.VolumeTypeStringForPath(root);
    for (const char* name : {"disk", "My Stick", "media", ""}) (void)GetMountPointForVolumeName(name, root, devices.get());
    char serial[64] = {};
    (void)GetVolumeSerialNumber(root.c_str(), serial, sizeof serial, root, devices.get());
    std::vector<std::string> volumes;
    for (const char* name : {"1111", "S1"}) {
        GetVolumesForSerialNumber(name, volumes, root, devices.get());
        for (const std::string& path : volumes) VELKO_FUZZ_CHECK(!path.empty() && path[0] == '/');
    }
    return 0;
}
