/*
 * Describes block devices as plain values, answered either from a fixed list or from udev behind
 * the same interface. On the udev side, listing and both lookups pass through Describe, which
 * copies everything out of the udev device before its reference is dropped, so results stay valid
 * on their own. A lookup that finds nothing gives nullopt, and a missing property or attribute
 * reads as an empty string.
 */
#include "common/system/BlockDevices.h"

#include <dirent.h>
#include <libudev.h>

namespace velko::system {

std::string SBlockDevice::Property(const std::string& key) const {
    auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

std::string SBlockDevice::Attribute(const std::string& key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? std::string() : it->second;
}

std::optional<SBlockDevice> CStaticBlockDevices::FromDevnum(dev_t devnum) {
    for (const auto& d : m_Devices)
        if (d.devnum == devnum) return d;
    return std::nullopt;
}

std::optional<SBlockDevice> CStaticBlockDevices::FromName(const std::string& sysname) {
    for (const auto& d : m_Devices)
        if (d.sysname == sysname) return d;
    return std::nullopt;
}

namespace {

const char* const kAttributes[] = {"removable", "ro"};

SBlockDevice Describe(udev_device* dev) {
    SBlockDevice d;
    // udev returns null for a value the device lacks, and a std::string can't be built from null.
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    d.sysname = text(udev_device_get_sysname(dev));
    d.devpath = text(udev_device_get_devpath(dev));
    d.devtype = text(udev_device_get_devtype(dev));
    d.devnum = udev_device_get_devnum(dev);
    for (udev_list_entry* e = udev_device_get_properties_list_entry(dev); e; e = udev_list_entry_get_next(e))
        d.properties[text(udev_list_entry_get_name(e))] = text(udev_list_entry_get_value(e));
    // An attribute the device lacks gets no entry, which lets the partition step below tell absent
    // from present.
    for (const char* a : kAttributes) {
        const char* v = udev_device_get_sysattr_value(dev, a);
        if (v) d.attributes[a] = v;
    }
    if (d.devtype == "partition") {
        udev_device* disk = udev_device_get_parent_with_subsystem_devtype(dev, "block", "disk");
        if (disk) {  // owned by dev
            d.parent = text(udev_device_get_sysname(disk));
            // The disk's value only fills a gap: sda1 without its own "removable" takes that of
            // sda. "ro" is not inherited this way.
            if (!d.attributes.count("removable")) {
                const char* v = udev_device_get_sysattr_value(disk, "removable");
                if (v) d.attributes["removable"] = v;
            }
        }
    }
    // device-mapper and md devices list what they are built on in the sysfs folder slaves/.
    if (const char* syspath = udev_device_get_syspath(dev)) {
        std::string folder = std::string(syspath) + "/slaves";
        // A device without this folder simply keeps an empty slaves list.
        if (DIR* dir = opendir(folder.c_str())) {
            while (dirent* e = readdir(dir))
                if (e->d_name[0] != '.') d.slaves.emplace_back(e->d_name);
            closedir(dir);
        }
    }
    return d;
}

class CUdevBlockDevices : public IBlockDevices {
public:
    // udev_new may return null; the lookups then report no devices instead of passing null on to
    // udev.
    CUdevBlockDevices() : m_Udev(udev_new()) {}
    ~CUdevBlockDevices() override {
        if (m_Udev) udev_unref(m_Udev);
    }

    std::vector<SBlockDevice> List() override {
        std::vector<SBlockDevice> out;
        if (!m_Udev) return out;
        udev_enumerate* en = udev_enumerate_new(m_Udev);
        if (!en) return out;
        udev_enumerate_add_match_subsystem(en, "block");
        udev_enumerate_scan_devices(en);
        // Partitions are held back and appended last, so a disk precedes its partitions whatever
        // the scan order: sda1, sda, dm-0 comes out as sda, dm-0, sda1.
        std::vector<SBlockDevice> partitions;
        for (udev_list_entry* e = udev_enumerate_get_list_entry(en); e; e = udev_list_entry_get_next(e)) {
            udev_device* dev = udev_device_new_from_syspath(m_Udev, udev_list_entry_get_name(e));
            // A device can vanish between the scan and this open; it is skipped.
            if (!dev) continue;
            SBlockDevice d = Describe(dev);
            udev_device_unref(dev);
            (d.devtype == "partition" ? partitions : out).push_back(std::move(d));
        }
        udev_enumerate_unref(en);
        for (auto& p : partitions) out.push_back(std::move(p));
        return out;
    }

    std::optional<SBlockDevice> FromDevnum(dev_t devnum) override {
        if (!m_Udev) return std::nullopt;
        // Block and character devices number separately, so 'b' is needed to pick the right one.
        udev_device* dev = udev_device_new_from_devnum(m_Udev, 'b', devnum);
        return Take(dev);
    }

    std::optional<SBlockDevice> FromName(const std::string& sysname) override {
        if (!m_Udev) return std::nullopt;
        udev_device* dev = udev_device_new_from_subsystem_sysname(m_Udev, "block", sysname.c_str());
        return Take(dev);
    }

private:
    // Takes over the caller's reference to dev and drops it once the copy is made; null means the
    // lookup found nothing.
    std::optional<SBlockDevice> Take(udev_device* dev) {
        if (!dev) return std::nullopt;
        SBlockDevice d = Describe(dev);
        udev_device_unref(dev);
        return d;
    }

    udev* m_Udev;
};

}  // namespace

std::unique_ptr<IBlockDevices> CreateUdevBlockDevices() { return std::make_unique<CUdevBlockDevices>(); }

}  // namespace velko::system
