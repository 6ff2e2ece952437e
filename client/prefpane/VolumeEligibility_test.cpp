/*
 * Checks the volume rules against a made-up machine: a mount table and folders under a temporary
 * root, and a fixed device list in place of udev. SetUp joins the two in m_Sources, which the
 * fixture's tests pass to the three query functions. The device list counts look-ups by number,
 * which shows whether a volume was classified at all and how often. The last test stands apart and
 * checks how account settings become flags.
 */
#include "client/prefpane/VolumeEligibility.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "client/common/AgentSettings.h"
#include "tests/support/TempFolder.h"

namespace velko::prefpane {
namespace {

using Strings = std::vector<std::string>;
using system::SBlockDevice;

// Builds a device record from a few facts. An empty parent makes a disk, any other a partition,
// and an empty bus leaves ID_BUS unset; both are read through their first character, so neither
// may be null. Device("sdb1", 8, 17, "sdb", "usb") gives a partition of sdb whose devpath runs
// through usb2 and ends in "block/sdb1".
SBlockDevice Device(const char* name, unsigned maj, unsigned min, const char* parent, const char* bus,
                    std::map<std::string, std::string> attributes = {}) {
    SBlockDevice d;
    d.sysname = name;
    d.devnum = makedev(maj, min);
    d.parent = parent;
    d.devtype = *parent ? "partition" : "disk";
    // The bus is wrapped in a std::string so that its text is compared, not its address.
    d.devpath = std::string("/devices/pci0000:00/") +
                (std::string(bus) == "usb" ? "0000:00:14.0/usb2/2-1/block/" : "0000:00:17.0/ata1/block/") + name;
    if (*bus) d.properties["ID_BUS"] = bus;
    d.attributes = std::move(attributes);
    return d;
}

// Counts the device look-ups, so a test sees how often a volume was classified.
class CCountingDevices : public system::IBlockDevices {
public:
    explicit CCountingDevices(std::vector<SBlockDevice> devices) : m_Devices(std::move(devices)) {}
    std::vector<SBlockDevice> List() override { return m_Devices.List(); }
    // Only this look-up counts; List and FromName pass through uncounted.
    std::optional<SBlockDevice> FromDevnum(dev_t devnum) override {
        ++lookups;
        return m_Devices.FromDevnum(devnum);
    }
    std::optional<SBlockDevice> FromName(const std::string& name) override { return m_Devices.FromName(name); }
    int lookups = 0;

private:
    system::CStaticBlockDevices m_Devices;
};

// A machine: an internal disk holding "/" and /home, a read-only mount of an internal partition,
// a USB stick, an optical disc, an NFS export, an sshfs mount, a desktop FUSE mount, tmpfs and
// proc, and a disk udev does not know.
class VolumeEligibility : public ::testing::Test {
protected:
    void SetUp() override {
        // The third field is major:minor and has to agree with the numbers given to Device below:
        // 8:17 is the stick's sdb1. Mount 28 names 23 as its parent because it lies inside /home,
        // so a path below it must go to the longer mount point.
        m_Root.Write("proc/self/mountinfo",
                     "20 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                     "21 20 0:5 / /proc rw - proc proc rw\n"
                     "22 20 0:25 / /tmp rw - tmpfs tmpfs rw\n"
                     "23 20 8:2 / /home rw - ext4 /dev/sda2 rw\n"
                     "24 20 8:3 / /srv/archive ro,relatime - ext4 /dev/sda3 ro\n"
                     "25 20 8:17 / /media/me/STICK rw,nosuid - vfat /dev/sdb1 rw\n"
                     "26 20 11:0 / /media/me/DISC ro - iso9660 /dev/sr0 ro\n"
                     "27 20 0:50 / /mnt/nfs rw - nfs4 server:/export rw\n"
                     "28 23 0:51 / /home/me/remote rw - fuse.sshfs me@host:/ rw\n"
                     "29 20 0:52 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
                     "30 20 8:49 / /mnt/odd rw - ext4 /dev/sdd1 rw\n");
        // Paths are checked with stat below the root, so without these folders every path would
        // count as missing and be allowed, whatever the flags.
        for (const char* folder : {"home/me/docs", "home/me/music", "srv/archive/2019", "media/me/STICK/photos",
                                   "media/me/STICK/video", "media/me/DISC/x", "mnt/nfs/team", "home/me/remote/a",
                                   "run/user/1000/gvfs/smb", "tmp/scratch", "mnt/odd/y", "opt/tools"})
            m_Root.MakeFolder(folder);
        // Nothing here has the number 8:49, which is what makes /mnt/odd an unknown volume.
        m_Devices = std::make_shared<CCountingDevices>(std::vector<SBlockDevice>{
            Device("sda", 8, 0, "", "ata", {{"removable", "0"}}),
            Device("sda1", 8, 1, "sda", "ata"),
            Device("sda2", 8, 2, "sda", "ata"),
            Device("sda3", 8, 3, "sda", "ata"),
            Device("sdb", 8, 16, "", "usb"),
            Device("sdb1", 8, 17, "sdb", "usb"),
            Device("sr0", 11, 0, "", "ata"),
        });
        // The sources share the counting list with the fixture, so a test can reset and read its
        // counter after handing it over.
        m_Sources = SVolumeSources{m_Root.Path(), m_Devices};
    }

    velko::testing::CTempFolder m_Root;
    std::shared_ptr<CCountingDevices> m_Devices;
    SVolumeSources m_Sources;
};

TEST_F(VolumeEligibility, ExcludedVolumesPerFlagsVirtualAlwaysRootNever) {
    const Strings virtuals = {"/proc", "/tmp", "/run/user/1000/gvfs"};
    struct SCase {
        unsigned flags;
        Strings refused;  // besides the virtual file systems, in mount order
    };
    // The optical disc follows the read-only switch: flags 1 take it off the list, while flags 4
    // leave it there although they free the stick.
    const std::vector<SCase> cases = {
        {0, {"/srv/archive", "/media/me/STICK", "/media/me/DISC", "/mnt/nfs", "/home/me/remote"}},
        {kAllowReadOnly, {"/media/me/STICK", "/mnt/nfs", "/home/me/remote"}},
        {kAllowNetwork, {"/srv/archive", "/media/me/STICK", "/media/me/DISC"}},
        {kAllowExternal, {"/srv/archive", "/media/me/DISC", "/mnt/nfs", "/home/me/remote"}},
        {kAllowAllVolumes, {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags));
        Strings expected;
        // These names stand in mount table order, because the comparison below is order-sensitive.
        // "/", /home and /mnt/odd are absent since internal and unknown volumes are not listed
        // under any flags.
        for (const char* mount : {"/proc", "/tmp", "/srv/archive", "/media/me/STICK", "/media/me/DISC",
                                         "/mnt/nfs", "/home/me/remote", "/run/user/1000/gvfs"}) {
            const bool isVirtual = std::find(virtuals.begin(), virtuals.end(), mount) != virtuals.end();
            if (isVirtual || std::find(c.refused.begin(), c.refused.end(), mount) != c.refused.end())
                expected.push_back(mount);
        }
        EXPECT_EQ(GetExcludedVolumes(c.flags, m_Sources), expected);
    }
}

TEST_F(VolumeEligibility, ReadOnlyRootIsNeverListedAndNoMountTableListsNothing) {
    // Replaces the fixture's table; the next call sees it because the table is read on every call.
    // With /home no longer a mount of its own, the path "/home" now belongs to the read-only "/"
    // and is refused with flags 0.
    m_Root.Write("proc/self/mountinfo",
                 "20 1 8:1 / / ro - ext4 /dev/sda1 ro\n"
                 "22 20 0:25 / /tmp rw - tmpfs tmpfs rw\n");
    EXPECT_EQ(GetExcludedVolumes(0, m_Sources), (Strings{"/tmp"}));
    EXPECT_TRUE(IsVolumeExcluded(0, "/home", m_Sources));  // below "/" the read-only rule holds
    // This folder has no proc/self/mountinfo, so there are no mounts to list.
    velko::testing::CTempFolder empty;
    EXPECT_TRUE(GetExcludedVolumes(0, {empty.Path(), m_Devices}).empty());
}

TEST_F(VolumeEligibility, PathsPerFlags) {
    // path, then whether IsVolumeExcluded refuses it and whether FilterAllowedVolumePaths keeps
    // it, for flags 0; columns for single flags follow the kind.
    struct SCase {
        const char* path;
        unsigned neededFlag;  // 0: internal, always kept; ~0u: unknown or virtual
        bool existsOnDisk;
    };
    const std::vector<SCase> cases = {
        {"/home/me/docs", 0, true},
        {"/opt/tools", 0, true},
        {"/srv/archive/2019", kAllowReadOnly, true},
        {"/media/me/DISC/x", kAllowReadOnly, true},
        {"/media/me/STICK/photos", kAllowExternal, true},
        {"/mnt/nfs/team", kAllowNetwork, true},
        {"/home/me/remote/a", kAllowNetwork, true},
        {"/tmp/scratch", ~0u, true},
        {"/run/user/1000/gvfs/smb", ~0u, true},
        {"/mnt/odd/y", ~0u, true},                 // a disk udev does not know: unknown
        {"/media/me/GONE/photos", 0, false},       // statistics unreadable: allowed everywhere
    };
    // Covers no switch, each one alone and two of the pairs. All three together are left for the
    // end, since the filter then takes its early return.
    for (unsigned flags : {0u, 1u, 2u, 4u, 3u, 6u}) {
        Strings paths, kept;
        for (const SCase& c : cases) {
            SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(flags));
            paths.push_back(c.path);
            const bool known = c.neededFlag != ~0u;
            // The expectation is worked out from the table. /mnt/nfs/team needs 2: flags 4 give 4
            // & 2 = 0, so it is refused, while flags 6 give 2 and let it through. The test for
            // known must stay, because ~0u would otherwise read as a flag and mark virtual paths
            // as refused with flags 0.
            const bool refused = c.existsOnDisk && known && c.neededFlag != 0 && !(flags & c.neededFlag);
            // Unknown and virtual volumes are no refusal of IsVolumeExcluded, yet are dropped.
            EXPECT_EQ(IsVolumeExcluded(flags, c.path, m_Sources), refused);
            if (!refused && (known || !c.existsOnDisk)) kept.push_back(c.path);
        }
        // All paths go in with one call, so this also checks that the kept ones stay in their
        // order and that a dropped path does not affect its neighbours.
        EXPECT_EQ(FilterAllowedVolumePaths(flags, paths, m_Sources), kept) << "flags " << flags;
    }
    // Every flag: the input itself, unknown and virtual volumes included, nothing classified.
    Strings all;
    for (const SCase& c : cases) all.push_back(c.path);
    // The loop above has already looked up devices, so the count must start again for the zero
    // below to mean anything.
    m_Devices->lookups = 0;
    EXPECT_EQ(FilterAllowedVolumePaths(kAllowAllVolumes, all, m_Sources), all);
    EXPECT_EQ(m_Devices->lookups, 0);
}

// The four paths lie on two mounts, the stick (25) and /home (23), and alternate between them, so
// remembering only the previous mount would not be enough. Each call costs two look-ups.
TEST_F(VolumeEligibility, TwoPathsOnOneVolumeAreClassifiedOncePerCall) {
    const Strings paths = {"/media/me/STICK/photos", "/home/me/docs", "/media/me/STICK/video", "/home/me/music"};
    m_Devices->lookups = 0;
    EXPECT_EQ(FilterAllowedVolumePaths(0, paths, m_Sources), (Strings{"/home/me/docs", "/home/me/music"}));
    EXPECT_EQ(m_Devices->lookups, 2);
    EXPECT_EQ(FilterAllowedVolumePaths(kAllowExternal, paths, m_Sources), paths);
    // The count goes from 2 to 4 and not beyond: the second call classifies both volumes again, as
    // the cache ends with the call.
    EXPECT_EQ(m_Devices->lookups, 4);
}

TEST(VolumeFlags, FromTheAccountSettings) {
    velko::testing::CTempFolder folder;
    struct SCase {
        bool readOnly, network, external;
        unsigned flags;
    };
    for (const SCase& c : std::vector<SCase>{{true, true, true, 7}, {false, false, false, 0}, {true, false, false, 1},
                                             {false, true, false, 2}, {false, false, true, 4}, {false, true, true, 6}}) {
        // Each case sets all three switches, so none depends on a default.
        client::zmrAgentSettings settings(folder.Path());
        settings.setAllowReadonlyDriveShares(c.readOnly);
        settings.setAllowNetworkDriveShares(c.network);
        settings.setAllowExternalDriveShares(c.external);
        EXPECT_EQ(AllowedVolumeFlags(settings), c.flags);
    }
    // Missing keys allow every kind.
    EXPECT_EQ(AllowedVolumeFlags(client::zmrAgentSettings(folder.Path())), 7u);
}

}  // namespace
}  // namespace velko::prefpane
