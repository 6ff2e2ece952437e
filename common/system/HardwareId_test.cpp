/*
 * Runs the identity functions on made-up machines: a sysfs tree in a temporary folder for the
 * network half, and a mount table with a fixed device list for the serial half. Expected digests
 * and serials are literal, so a change in the hashed text, the ranking or the key order shows up
 * as a failure. Two tests use the real machine instead; as its hardware is unknown, they check
 * just that repeated answers agree and that an invented serial finds nothing.
 */
#include "common/system/HardwareId.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "common/base/Logger.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

// Builds /sys/class/net as the kernel lays it out: class entries are links to the device
// folders, and a physical interface has a "device" link to its bus device.
class SysfsFixture {
public:
    // Writes one interface in the form ListNetInterfaces reads. An empty busDevice makes it
    // virtual: it goes under devices/virtual and gets no "device" link, which is what excludes it
    // from the choice.
    void Interface(const std::string& name, int ifindex, const std::string& address, const std::string& busDevice,
                   int type = 1, bool wireless = false, bool bridge = false) {
        std::string dev = busDevice.empty() ? "sys/devices/virtual/net/" + name : busDevice + "/net/" + name;
        folder.Write(dev + "/ifindex", std::to_string(ifindex) + "\n");
        folder.Write(dev + "/type", std::to_string(type) + "\n");
        folder.Write(dev + "/address", address + "\n");
        folder.Write(dev + "/addr_assign_type", "0\n");
        if (wireless) folder.MakeFolder(dev + "/wireless");
        if (bridge) folder.MakeFolder(dev + "/bridge");
        // The link lies in <bus device>/net/<name>, so three steps up reach the folder above the
        // bus device, and its last component leads back into it. For eno1 that component is
        // "0000:00:1f.6".
        if (!busDevice.empty()) folder.Link(dev + "/device", "../../../" + busDevice.substr(busDevice.rfind('/') + 1));
        // Two steps up from sys/class/net is sys, so the leading "sys/" of the device folder, 4
        // characters, is dropped.
        folder.Link("sys/class/net/" + name, "../../" + dev.substr(4));
    }
    std::string Root() { return folder.Path(); }
    testing::CTempFolder folder;
};

// Relative to the temporary folder, hence no leading slash; the tests append the bus address
// directly.
const std::string kPci = "sys/devices/pci0000:00/";

// Pins the exact text that is hashed. The address of zeros shows that leading zeros are kept:
// twelve digits go into the digest, not one.
TEST(SystemHardwareId, DigestOfLowerCaseHexAddress) {
    EXPECT_EQ(system::HardwareIdForAddress({0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}),
              "99f58ddf4e598e80ad3b244ff37e4114");
    EXPECT_EQ(system::HardwareIdForAddress({0, 0, 0, 0, 0, 0}), "35b9ab5a36f3234dd26db357fd4a0dc1");
}

// Of the seven interfaces, lo fails on its type and docker0 and veth12 on the missing device link.
// The USB adapter ranks 2 and the Wi-Fi card 1, which leaves the two wired ones at 0. Their paths
// first differ at "1c.0" against "1f.6", and 'c' sorts before 'f'.
TEST(SystemHardwareId, PrimaryIsTheWiredInterfaceWithTheLowestBusAddress) {
    SysfsFixture sys;
    sys.folder.MakeFolder("sys/class/net");
    sys.Interface("lo", 1, "00:00:00:00:00:00", "", 772);
    sys.Interface("docker0", 4, "02:42:ac:11:00:01", "", 1, false, true);
    sys.Interface("veth12", 9, "0e:00:00:00:00:09", "");
    sys.Interface("wlp0s20f3", 2, "a0:b1:c2:d3:e4:f5", kPci + "0000:00:14.3", 1, true);
    sys.Interface("enx3c22fb000001", 5, "3c:22:fb:00:00:01", kPci + "0000:00:14.0/usb2/2-1/2-1:1.0");
    // eno1 has the lower ifindex at this boot, but enp3s0 sits at the lower bus address
    // (behind root port 00:1c.0, before 00:1f.6), which does not change from boot to boot.
    sys.Interface("eno1", 3, "00:11:22:33:44:55", kPci + "0000:00:1f.6");
    // The address is in upper case on purpose: it must give the same digest as the lower-case
    // address in the test above.
    sys.Interface("enp3s0", 6, "00:11:22:AA:BB:CC", kPci + "0000:00:1c.0/0000:03:00.0");

    auto interfaces = system::ListNetInterfaces(sys.Root());
    // Listing reports virtual interfaces too; leaving them out is the work of the choice.
    ASSERT_EQ(interfaces.size(), 7u);
    const system::SNetInterface* primary = system::ChoosePrimaryInterface(interfaces);
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(primary->name, "enp3s0");
    std::string id = "unchanged";
    ASSERT_TRUE(GetHardwareId(id, sys.Root()));
    EXPECT_EQ(id, "99f58ddf4e598e80ad3b244ff37e4114");
}

TEST(SystemHardwareId, FallsBackToWirelessThenUsbThenNothing) {
    SysfsFixture sys;
    sys.Interface("lo", 1, "00:00:00:00:00:00", "", 772);
    sys.Interface("enx3c22fb000001", 2, "3c:22:fb:00:00:01", kPci + "0000:00:14.0/usb2/2-1/2-1:1.0");
    // The chosen pointer refers into the temporary list, which lives until the end of this
    // statement; keeping the pointer for a later line would leave it dangling.
    EXPECT_EQ(system::ChoosePrimaryInterface(system::ListNetInterfaces(sys.Root()))->name, "enx3c22fb000001");
    // The Wi-Fi card joins with a higher ifindex than the USB adapter and still replaces it, since
    // the kind of interface is compared first.
    sys.Interface("wlp0s20f3", 3, "a0:b1:c2:d3:e4:f5", kPci + "0000:00:14.3", 1, true);
    std::string id;
    ASSERT_TRUE(GetHardwareId(id, sys.Root()));
    EXPECT_EQ(id, "11f166143d2df23de2312e9273e2582b");
}

TEST(SystemHardwareId, NoPhysicalInterfaceIsAnErrorAndLeavesTheIdAlone) {
    // The logger has to exist before the failing calls to catch their message, which is logged at
    // level 1.
    CMemoryLogger log(1);
    SysfsFixture sys;
    sys.Interface("lo", 1, "00:00:00:00:00:00", "", 772);
    sys.Interface("docker0", 4, "02:42:ac:11:00:01", "", 1, false, true);
    std::string id = "before";
    EXPECT_FALSE(HardwareId(sys.Root()).has_value());
    EXPECT_FALSE(GetHardwareId(id, sys.Root()));
    EXPECT_EQ(id, "before");
    EXPECT_TRUE(log.Contains("Cannot obtain HardwareId."));
    // Here even sys/class/net is missing, so the listing itself comes back empty, unlike above,
    // where it holds two unsuitable interfaces.
    testing::CTempFolder empty;
    EXPECT_FALSE(GetHardwareId(id, empty.Path()));
}

// Having no usable interface is a valid outcome, for example in a container: both calls then fail
// and both texts stay empty. A success must give 32 digits, two for each of the 16 digest bytes.
TEST(SystemHardwareId, LiveMachineAnswersConsistently) {
    std::string first, second;
    bool ok = GetHardwareId(first);
    EXPECT_EQ(GetHardwareId(second), ok);
    EXPECT_EQ(first, second);
    if (ok) {
        EXPECT_EQ(first.size(), 32u);
    }
}

// The parent decides the type: "" makes a disk, a name makes a partition. It is dereferenced, so
// it must not be null.
system::SBlockDevice Device(const char* name, unsigned maj, unsigned min, const char* parent,
                            std::map<std::string, std::string> props) {
    system::SBlockDevice d;
    d.sysname = name;
    d.devnum = makedev(maj, min);
    d.parent = parent;
    d.devtype = *parent ? "partition" : "disk";
    d.properties = std::move(props);
    return d;
}

class SystemSerialTest : public ::testing::Test {
protected:
    // data and usb are real folders because GetVolumeSerialNumber resolves its path on the running
    // system before looking in the table. The /media entries are only reported, so they need not
    // exist. The device numbers must agree with the list below: 8:17 is sdb1.
    void SetUp() override {
        root = folder.MakeFolder("root");
        data = folder.MakeFolder("data");
        usb = folder.MakeFolder("usb");
        folder.Write("root/proc/self/mountinfo",
                     "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                     "2 1 8:2 / " + data + " rw - ext4 /dev/sda2 rw\n"
                     "3 1 8:17 / " + usb + " rw - vfat /dev/sdb1 rw\n"
                     "4 1 8:18 / /media/second rw - vfat /dev/sdb2 rw\n"
                     "5 1 65:161 / /media/other rw - vfat /dev/sdaa1 rw\n");
    }
    // Disks stand before partitions, as IBlockDevices promises and the serial search needs. The
    // name sdaa begins with "sda", so a search by prefix would wrongly count sdaa1 among the
    // partitions of sda.
    system::CStaticBlockDevices devices{{
        Device("sda", 8, 0, "", {{"ID_SERIAL_SHORT", "S3Z9NB0K"}}),
        Device("sdb", 8, 16, "", {{"ID_SERIAL_SHORT", "4C530001"}, {"ID_BUS", "usb"}}),
        Device("sdaa", 65, 160, "", {{"ID_SERIAL_SHORT", "OTHER"}}),
        Device("sda1", 8, 1, "sda", {{"ID_FS_UUID", "0f3e-root"}, {"ID_SERIAL_SHORT", "S3Z9NB0K"}}),
        Device("sda2", 8, 2, "sda", {{"ID_FS_UUID", "6b1c2d9e-4f5a-4b6c-9d8e-7f6a5b4c3d2e"}}),
        Device("sdb1", 8, 17, "sdb", {}),  // no file-system UUID: the disk's serial
        Device("sdb2", 8, 18, "sdb", {{"ID_FS_UUID", "B2B2"}}),
        Device("sdaa1", 65, 161, "sdaa", {}),
    }};
    testing::CTempFolder folder;
    std::string root, data, usb;
};

TEST_F(SystemSerialTest, VolumeSerialIsTheFileSystemUuidOrTheDiskSerial) {
    char buffer[128] = {};
    ASSERT_TRUE(GetVolumeSerialNumber(data.c_str(), buffer, sizeof buffer, root, &devices));
    EXPECT_STREQ(buffer, "6b1c2d9e-4f5a-4b6c-9d8e-7f6a5b4c3d2e");
    // The trailing "/." checks that the path is resolved before the mount is looked up. The mount
    // leads to sdb1, which has no properties, so the serial comes from its parent sdb.
    ASSERT_TRUE(GetVolumeSerialNumber((usb + "/.").c_str(), buffer, sizeof buffer, root, &devices));
    EXPECT_STREQ(buffer, "4C530001");
    // Nine bytes hold 8 characters and the terminator, so the UUID is cut at its first hyphen and
    // the call still succeeds.
    char small[9];
    ASSERT_TRUE(GetBsdDeviceSerialNumber("sda2", small, sizeof small, &devices));
    EXPECT_STREQ(small, "6b1c2d9e");

    CMemoryLogger log(4);
    // A known text in the buffer shows that neither an unresolvable path nor an unknown device
    // writes to it.
    strcpy(buffer, "keep");
    EXPECT_FALSE(GetVolumeSerialNumber((folder.Path() + "/missing").c_str(), buffer, sizeof buffer, root, &devices));
    EXPECT_FALSE(GetBsdDeviceSerialNumber("sdz", buffer, sizeof buffer, &devices));
    EXPECT_STREQ(buffer, "keep");
    EXPECT_TRUE(log.Contains("statfs failed for " + folder.Path() + "/missing"));
}

TEST_F(SystemSerialTest, VolumesForADiskSerialIncludeItsPartitionsOnly) {
    // The old entry must vanish, because the function replaces the list and does not append to it.
    std::vector<std::string> paths{"stale"};
    // sdb and sdb1 both answer to this serial. The disk is found first, so sdb2 is included
    // although its own serial is "B2B2"; asking for "B2B2" further down gives that partition
    // alone.
    GetVolumesForSerialNumber("4C530001", paths, root, &devices);
    EXPECT_EQ(paths, (std::vector<std::string>{usb, "/media/second"}));
    GetVolumesForSerialNumber("S3Z9NB0K", paths, root, &devices);
    EXPECT_EQ(paths, (std::vector<std::string>{"/", data}));  // not sdaa1
    GetVolumesForSerialNumber("B2B2", paths, root, &devices);
    EXPECT_EQ(paths, (std::vector<std::string>{"/media/second"}));
    GetVolumesForSerialNumber("no such serial", paths, root, &devices);
    EXPECT_TRUE(paths.empty());
}

TEST(SystemReasonCode, EveryCodeIsFileChanged) {
    for (int code : {0, 9, -1, 12345}) EXPECT_STREQ(ReasonCodeForErrorCode(code), "FILE_CHANGED");
}

}  // namespace
}  // namespace velko

namespace velko {
namespace {

// Each listed device must be found again by its name with the same number. The assertion on the
// lookup stops the test, since the next line dereferences the result.
TEST(SystemSerialLive, UdevEnumerationAndLookupsOfThisMachine) {
    auto devices = system::CreateUdevBlockDevices();
    auto all = devices->List();
    for (const auto& d : all) {
        EXPECT_FALSE(d.sysname.empty());
        auto again = devices->FromName(d.sysname);
        ASSERT_TRUE(again.has_value()) << d.sysname;
        EXPECT_EQ(again->devnum, d.devnum);
    }
    char buffer[128] = {};
    GetVolumeSerialNumber("/", buffer, sizeof buffer);  // any answer, no crash or leak
    std::vector<std::string> paths;
    // Without a match the search goes through the whole device list, so this also reads the serial
    // text of every device on the machine.
    GetVolumesForSerialNumber("no-such-serial-anywhere", paths);
    EXPECT_TRUE(paths.empty());
}

}  // namespace
}  // namespace velko
