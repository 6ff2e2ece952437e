#pragma once
// The machine's identity towards the service (a digest of the primary Ethernet address) and the
// serial numbers that let a storage keep its identity when its volume is renamed or moved.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/system/BlockDevices.h"

namespace velko {

namespace system {

struct SNetInterface {
    std::string name;
    int ifindex = 0;
    int type = 0;            // ARPHRD_*: 1 is Ethernet (wired and Wi-Fi alike)
    std::string devicePath;  // the bus device under /sys/devices, empty for virtual interfaces
    bool wireless = false;
    bool usb = false;
    bool bridge = false;
    std::string addressText;  // "00:11:22:aa:bb:cc" as sysfs shows it
    int addressAssignType = 0;  // 0 permanent, 1 random, 2 stolen, 3 set by user space
};

// Every interface of <root>/sys/class/net.
std::vector<SNetInterface> ListNetInterfaces(const std::string& root = "/");

// The primary interface. The choice must never change on a machine whose hardware did not:
// another choice makes the service see a new computer. The rule:
//   1. only physical Ethernet-type interfaces: type 1 and a "device" link (this drops lo,
//      bridges, bonds, VLANs, veth, tun/tap, docker and other virtual interfaces);
//   2. wired before wireless before anything on USB (USB adapters and tethered phones come
//      and go; on a laptop without a port, the Wi-Fi card is the built-in adapter);
//   3. within a class, the device's sysfs path below /sys/devices in byte order (its bus
//      address: ".../0000:00:1c.0/0000:03:00.0" before ".../0000:00:1f.6"), which unlike the
//      ifindex or an ethN name does not depend on the order drivers were probed at boot; then
//      the interface name.
// Null when there is no such interface.
const SNetInterface* ChoosePrimaryInterface(const std::vector<SNetInterface>& interfaces);

// The MD5 of the lower-case hexadecimal text of a MAC address, in lower-case hexadecimal.
std::string HardwareIdForAddress(const std::array<uint8_t, 6>& mac);

}  // namespace system

// The 6-byte MAC address of the primary Ethernet interface (its permanent address when the
// driver reports one), or nothing.
std::optional<std::array<uint8_t, 6>> HardwareId(const std::string& root = "/");
// Sets id to the hardware id; false (id unchanged, error logged) when there is no interface.
bool GetHardwareId(std::string& id, const std::string& root = "/");

// The serial text of a block device ("sdb1"): the first of ID_FS_UUID, ID_PART_ENTRY_UUID,
// ID_SERIAL_SHORT, ID_SERIAL, ID_WWN that the device has, else its disk's. Truncated to the
// buffer; false (buffer untouched) when there is none.
bool GetBsdDeviceSerialNumber(const char* name, char* buffer, size_t size,
                              system::IBlockDevices* devices = nullptr);
// The serial text of the device that holds the file system of path.
bool GetVolumeSerialNumber(const char* path, char* buffer, size_t size, const std::string& root = "/",
                           system::IBlockDevices* devices = nullptr);
// The mount points of the device whose serial text is serial, and of its partitions.
void GetVolumesForSerialNumber(const std::string& serial, std::vector<std::string>& paths,
                               const std::string& root = "/", system::IBlockDevices* devices = nullptr);

inline constexpr const char* FILE_CHANGED = "FILE_CHANGED";
// The reason sent when a file changed while it was read for an upload: one reason for all codes.
const char* ReasonCodeForErrorCode(int errorCode);

}  // namespace velko
