#pragma once
// What the volume and serial-number code needs to know about block devices: udev's properties
// (ID_BUS, ID_SERIAL_SHORT, ID_FS_UUID, ...) and a few sysfs attributes. The live source is
// libudev; tests give a fixed list.
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velko::system {

struct SBlockDevice {
    std::string sysname;            // "sda1", "dm-0", "sr0"
    std::string devpath;            // sysfs path below /sys: "/devices/pci0000:00/.../block/sda/sda1"
    std::string devtype;            // "disk" or "partition"
    dev_t devnum = 0;
    std::string parent;             // the disk of a partition, empty for a disk
    std::vector<std::string> slaves;  // devices below a device-mapper or md device
    std::map<std::string, std::string> properties;  // udev properties
    std::map<std::string, std::string> attributes;  // sysfs attributes: "removable", "ro"

    std::string Property(const std::string& key) const;
    std::string Attribute(const std::string& key) const;
};

class IBlockDevices {
public:
    virtual ~IBlockDevices() = default;
    // Every block device, disks before their partitions.
    virtual std::vector<SBlockDevice> List() = 0;
    virtual std::optional<SBlockDevice> FromDevnum(dev_t devnum) = 0;
    virtual std::optional<SBlockDevice> FromName(const std::string& sysname) = 0;
};

// The machine's devices through libudev.
std::unique_ptr<IBlockDevices> CreateUdevBlockDevices();

// A fixed list, for tests and for callers that already enumerated.
class CStaticBlockDevices : public IBlockDevices {
public:
    explicit CStaticBlockDevices(std::vector<SBlockDevice> devices) : m_Devices(std::move(devices)) {}
    std::vector<SBlockDevice> List() override { return m_Devices; }
    std::optional<SBlockDevice> FromDevnum(dev_t devnum) override;
    std::optional<SBlockDevice> FromName(const std::string& sysname) override;

private:
    std::vector<SBlockDevice> m_Devices;
};

}  // namespace velko::system
