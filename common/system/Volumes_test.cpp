/*
 * Tests mount-table parsing, path-to-mount matching, classification and the name lookup. Most
 * tests join mountinfo text with a made-up set of block devices, so results do not depend on the
 * machine; the two are linked by device number or by the name after /dev/. The fixture adds real
 * folders, because VolumeTypeForPath resolves its argument on the actual file system. Only the
 * last test reads the live mount table.
 */
#include "common/system/Volumes.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "common/base/Logger.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using system::SBlockDevice;
using system::SMountEntry;

TEST(SystemMountInfo, ParsesFieldsOptionalTagsAndEscapes) {
    auto mounts = system::ParseMountInfo(
        "29 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
        "garbage line\n"
        "41 29 8:17 /sub /media/me/My\\040Disk ro,nosuid master:3 shared:7 - vfat /dev/sdb1 rw\n"
        "42 29 0:50 / /mnt/share rw - cifs //nas/share rw,vers=3.1.1\n");
    // Four lines go in and three mounts come out: the garbage line is dropped without stopping the
    // parse.
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].device, makedev(8, 1));
    EXPECT_EQ(mounts[0].fsType, "ext4");
    EXPECT_FALSE(mounts[0].IsReadOnly());
    // Mountinfo writes a space as the octal escape \040.
    EXPECT_EQ(mounts[1].mountPoint, "/media/me/My Disk");
    EXPECT_EQ(mounts[1].root, "/sub");
    EXPECT_EQ(mounts[1].source, "/dev/sdb1");
    // The "ro" stands in the mount's own options; the "rw" after the source does not cancel it.
    EXPECT_TRUE(mounts[1].IsReadOnly());
    EXPECT_EQ(mounts[2].source, "//nas/share");
}

TEST(SystemMountInfo, PathBelongsToLongestMountPointAndTheTopmostMount) {
    auto mounts = system::ParseMountInfo(
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 8:2 / /home rw - ext4 /dev/sda2 rw\n"
        "3 1 8:3 / /home rw - ext4 /dev/sda3 rw\n"
        "4 1 8:4 / /home/me/data rw - ext4 /dev/sda4 rw\n");
    struct {
        const char* path;
        int id;
    } cases[] = {{"/home/me/data/x", 4}, {"/home/me/database", 3}, {"/home", 3}, {"/homer", 1}, {"/", 1}};
    for (const auto& c : cases) {
        const SMountEntry* m = system::FindMountForPath(mounts, c.path);
        ASSERT_NE(m, nullptr) << c.path;
        EXPECT_EQ(m->mountId, c.id) << c.path;
    }
    EXPECT_EQ(system::FindMountForPath({}, "/x"), nullptr);
}

// Builds a device as udev would describe it. An empty parent makes it a disk, any other a
// partition, and only ID_BUS "usb" puts "/usb" into its path.
SBlockDevice VolumeDevice(const char* name, unsigned maj, unsigned min, const char* parent,
                    std::map<std::string, std::string> props, std::map<std::string, std::string> attrs = {},
                    std::vector<std::string> slaves = {}) {
    SBlockDevice d;
    d.sysname = name;
    d.devnum = makedev(maj, min);
    d.parent = parent;
    d.devtype = *parent ? "partition" : "disk";
    // Reads props, so it has to stay ahead of the move below.
    d.devpath = std::string("/devices/pci0000:00/") + (props.count("ID_BUS") && props["ID_BUS"] == "usb"
                                                            ? "0000:00:14.0/usb2/2-1/block/"
                                                            : "0000:00:17.0/ata1/block/") +
                name;
    d.properties = std::move(props);
    d.attributes = std::move(attrs);
    d.slaves = std::move(slaves);
    return d;
}

// One device for each route through the classification. The sdc card has its flags on the disk
// only, sdb says "0" for removable and is external by its bus alone, and dm-0 has nothing but its
// slave sdb1 to tell that it is external.
std::shared_ptr<system::CStaticBlockDevices> MachineDevices() {
    return std::make_shared<system::CStaticBlockDevices>(std::vector<SBlockDevice>{
        VolumeDevice("sda", 8, 0, "", {{"ID_BUS", "ata"}}, {{"removable", "0"}, {"ro", "0"}}),
        VolumeDevice("sda1", 8, 1, "sda", {{"ID_BUS", "ata"}, {"ID_FS_UUID", "1111"}}, {{"ro", "0"}}),
        VolumeDevice("sdb", 8, 16, "", {{"ID_BUS", "usb"}}, {{"removable", "0"}}),
        VolumeDevice("sdb1", 8, 17, "sdb", {{"ID_BUS", "usb"}, {"ID_FS_LABEL_ENC", "My\\x20Stick"}}),
        VolumeDevice("sdc", 8, 32, "", {}, {{"removable", "1"}, {"ro", "1"}}),  // write-protected card
        VolumeDevice("sdc1", 8, 33, "sdc", {}),
        VolumeDevice("sr0", 11, 0, "", {{"ID_CDROM", "1"}, {"ID_BUS", "ata"}}),
        VolumeDevice("dm-0", 254, 0, "", {{"ID_FS_UUID", "cafe"}}, {}, {"sdb1"}),  // LUKS on the stick
        VolumeDevice("nbd0", 43, 0, "", {}),
    });
}

// Each line is classified twice, with the read-only flag counted and ignored. The 254:0 mount is
// found by number, since its name "luks-1" is no device here; the fuseblk one has major 0 and is
// found by the name sdb1. For 8:99 both lookups miss, so the type is unknown.
TEST(SystemVolumeType, MountsAreClassifiedByFileSystemAndDevice) {
    auto devices = MachineDevices();
    struct {
        const char* line;
        EVolumeType type;          // read-only volumes count
        EVolumeType ignoringRo;    // read-only flag ignored
    } cases[] = {
        {"1 0 8:1 / / rw - ext4 /dev/sda1 rw", kVolumeInternal, kVolumeInternal},
        {"1 0 8:17 / /media/s rw - vfat /dev/sdb1 rw", kVolumeExternal, kVolumeExternal},
        {"1 0 254:0 / /media/c rw - ext4 /dev/mapper/luks-1 rw", kVolumeExternal, kVolumeExternal},
        {"1 0 0:40 / /mnt/nfs rw - nfs4 server:/export rw", kVolumeNetwork, kVolumeNetwork},
        {"1 0 0:41 / /mnt/cifs ro - cifs //nas/share ro", kVolumeNetwork, kVolumeNetwork},
        {"1 0 0:42 / /mnt/smb rw - smb3 //nas/s rw", kVolumeNetwork, kVolumeNetwork},
        {"1 0 0:43 / /mnt/ssh rw - fuse.sshfs me@host:/ rw", kVolumeNetwork, kVolumeNetwork},
        {"1 0 43:0 / /mnt/nbd rw - ext4 /dev/nbd0 rw", kVolumeNetwork, kVolumeNetwork},
        {"1 0 8:1 / /ro ro - ext4 /dev/sda1 rw", kVolumeReadOnly, kVolumeInternal},
        {"1 0 8:33 / /media/card rw - vfat /dev/sdc1 rw", kVolumeReadOnly, kVolumeExternal},
        {"1 0 11:0 / /media/cd ro - iso9660 /dev/sr0 ro", kVolumeReadOnly, kVolumeExternal},
        {"1 0 0:44 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw", kVolumeVirtual, kVolumeVirtual},
        {"1 0 0:45 / /mnt/fuse rw - fuse mytool rw", kVolumeVirtual, kVolumeVirtual},
        {"1 0 0:46 / /tmp rw - tmpfs tmpfs rw", kVolumeVirtual, kVolumeVirtual},
        {"1 0 0:47 / /mnt/ntfs rw - fuseblk /dev/sdb1 rw", kVolumeExternal, kVolumeExternal},
        {"1 0 0:48 / /tank rw - zfs tank/data rw", kVolumeInternal, kVolumeInternal},
        {"1 0 8:99 / /gone rw - ext4 /dev/sdz1 rw", kVolumeUnknown, kVolumeUnknown},
    };
    for (const auto& c : cases) {
        auto mounts = system::ParseMountInfo(c.line);
        ASSERT_EQ(mounts.size(), 1u) << c.line;
        EXPECT_EQ(GetVolumeType(mounts[0], false, *devices), c.type) << c.line;
        EXPECT_EQ(GetVolumeType(mounts[0], true, *devices), c.ignoringRo) << c.line;
    }
}

// A fixture root whose mountinfo names real folders, so that path resolution runs for real.
class SystemVolumeListTest : public ::testing::Test {
protected:
    // The folders must exist before the table names them. The stick folder is put on 8:33, the
    // write-protected card, not on the USB stick sdb1.
    void SetUp() override {
        disk = folder.MakeFolder("disk");
        stick = folder.MakeFolder("stick");
        fuse = folder.MakeFolder("fuse");
        folder.MakeFolder("disk/a");
        folder.MakeFolder("disk/b");
        root = folder.MakeFolder("root");
        folder.Write("root/proc/self/mountinfo",
                     "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                     "2 1 8:1 / " + disk + " rw - ext4 /dev/sda1 rw\n"
                     "3 1 8:33 / " + stick + " rw - vfat /dev/sdc1 rw\n"
                     "4 1 0:44 / " + fuse + " rw - fuse.gvfsd-fuse gvfsd-fuse rw\n");
    }
    testing::CTempFolder folder;
    std::string disk, stick, fuse, root;
};

// The second path resolves to the same mount point, so its answer comes from the cache. The log
// line is written only when a type is worked out, hence one line for two calls. The logger takes
// level 4 because that is the level of the message.
TEST_F(SystemVolumeListTest, CachesPerMountPointAndLogsOnce) {
    CMemoryLogger log(4);
    CVolumeInfoList list(root, MachineDevices());
    EXPECT_EQ(list.VolumeTypeForPath(disk + "/a", false), kVolumeInternal);
    EXPECT_EQ(list.VolumeTypeForPath(disk + "/b/../a", false), kVolumeInternal);
    int lines = 0;
    for (const auto& l : log.Lines()) lines += l.find("Volume type [" + disk + "]: internal") != std::string::npos;
    EXPECT_EQ(lines, 1);
    // The missing folder would lie under the root mount, yet the answer is unknown because the
    // path cannot be resolved.
    EXPECT_EQ(list.VolumeTypeForPath(folder.Path() + "/missing", false), kVolumeUnknown);
}

TEST_F(SystemVolumeListTest, TypeStringsIgnoreReadOnlyAndHideFuse) {
    CVolumeInfoList strings(root, MachineDevices());
    EXPECT_EQ(strings.VolumeTypeStringForPath(stick), "external");  // write-protected card
    EXPECT_EQ(strings.VolumeTypeStringForPath(fuse), "unknown");
    EXPECT_EQ(strings.VolumeTypeStringForPath(disk), "internal");
    // A second list is used because the first already holds the stick's mount point as external,
    // and a cached type is returned whatever flag is passed.
    CVolumeInfoList types(root, MachineDevices());
    EXPECT_EQ(types.VolumeTypeForPath(stick, false), kVolumeReadOnly);
    EXPECT_EQ(types.VolumeTypeForPath(fuse, false), kVolumeVirtual);
}

// Replaces the fixture's table. The stick's name is escaped in two ways, \x20 in the label and
// \040 in the mount point, and both must decode to a space. "Backup" matches no device label, so
// it is found by its last path component.
TEST_F(SystemVolumeListTest, MountPointForVolumeNameByLabelThenByFolderName) {
    folder.Write("root/proc/self/mountinfo",
                 "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                 "2 1 8:17 / /media/me/My\\040Stick rw - vfat /dev/sdb1 rw\n"
                 "3 1 0:50 / /media/me/Backup rw - cifs //nas/b rw\n");
    auto devices = MachineDevices();
    EXPECT_EQ(GetMountPointForVolumeName("My Stick", root, devices.get()), "/media/me/My Stick");
    EXPECT_EQ(GetMountPointForVolumeName("Backup", root, devices.get()), "/media/me/Backup");
    EXPECT_EQ(GetMountPointForVolumeName("Nothing", root, devices.get()), "");
    // Starts with an entry so that the clearing can be seen.
    std::vector<SVolumeInfo> volumes{{"x", "y"}};
    GetVolumes(volumes);
    EXPECT_TRUE(volumes.empty());
}

// The type of the root depends on the machine, so any of the five strings passes; the fixed
// answers are those for a path that does not exist and for a name outside /dev.
TEST(SystemVolumeTypeLive, RootOfThisMachineIsClassified) {
    EXPECT_FALSE(system::ReadMountInfo("/").empty());
    std::string type = os::GetVolumeType("/");
    EXPECT_TRUE(type == "FIXED" || type == "REMOVABLE" || type == "REMOTE" || type == "CDROM" || type == "UNKNOWN");
    EXPECT_EQ(os::GetVolumeType("/no/such/path"), "UNKNOWN");
    EXPECT_EQ(GetVolumeType("server:/export", true), kVolumeNetwork);
}

}  // namespace
}  // namespace velko
