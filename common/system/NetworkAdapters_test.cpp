/*
 * Checks adapter discovery against made-up systems: temporary folders stand in for sysfs and
 * udev's database, and a fake NetworkManager on a private bus answers the D-Bus questions.
 * WriteLink lays out the links, SSources points the look-up at that folder, bus and activity rule,
 * and the expected ids, descriptions and kinds show which source won. The fake serves the bus from
 * its own thread, so a test asserts Ready() before it asks anything. Routes cannot be faked this
 * way, so one test starts the test program again inside its own network namespace, where the
 * Inside test builds real links and queries the kernel.
 */
#include "common/system/NetworkAdapters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/base/Logger.h"
#include "common/system/testing/PrivateBus.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::system {
namespace {

using Strings = std::vector<std::string>;

uint32_t Address(const char* dotted) {
    in_addr a {};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// The kinds and the cellular rule over what sysfs says of a link (type, wireless folder, the
// uevent's DEVTYPE) and the model or description text.
TEST(NetworkAdapterDiscovery, TypesAndCellularFromLinkFacts) {
    // One root serves the whole table, so the link names in it must differ; a repeated name could
    // inherit a "wireless" folder from an earlier row.
    testing::CTempFolder root;
    struct SCase {
        const char* name;
        const char* type;
        bool wireless;
        const char* devType;
        const char* text;
        CNetworkAdapter::EType expected;
        bool cellular;
    };
    // Type 1 alone does not settle the kind: rows with it expect Ethernet, wireless, WWAN,
    // Bluetooth and VPN, so the folder and DEVTYPE have to be weighed too. The rows usb0, usb1 and
    // enx0 stay Ethernet and are cellular through their text alone. The type "x" is no number and
    // must end as unknown.
    const std::vector<SCase> cases = {
        {"eth0", "1", false, "", "Intel Ethernet", CNetworkAdapter::kEthernet, false},
        {"wlan0", "1", true, "wlan", "Atheros", CNetworkAdapter::kWireless, false},
        {"wlp2s0", "1", true, "", "", CNetworkAdapter::kWireless, false},
        {"wwan0", "1", false, "wwan", "", CNetworkAdapter::kWwan, true},
        {"bnep0", "1", false, "bluetooth", "", CNetworkAdapter::kBluetooth, true},
        {"ppp0", "512", false, "", "", CNetworkAdapter::kModem, true},
        {"ipsec0", "1", false, "xfrm", "", CNetworkAdapter::kVpn, false},
        {"vti0", "768", false, "vti", "", CNetworkAdapter::kVpn, false},
        {"tun0", "65534", false, "", "", CNetworkAdapter::kVpn, false},
        {"irda0", "783", false, "", "", CNetworkAdapter::kIrDA, true},
        {"fw0", "24", false, "", "", CNetworkAdapter::kFireWire, false},
        {"usb0", "1", false, "", "Apple iPhone", CNetworkAdapter::kEthernet, true},
        {"usb1", "1", false, "", "Huawei E3372 lte 4g stick", CNetworkAdapter::kEthernet, true},
        {"enx0", "1", false, "", "Samsung Galaxy (GSM)", CNetworkAdapter::kEthernet, true},
        {"eth1", "1", false, "", "Realtek 8153 Gigabit", CNetworkAdapter::kEthernet, false},
        {"lo", "772", false, "", "lo", CNetworkAdapter::kUnknown, false},
        {"odd", "x", false, "", "", CNetworkAdapter::kUnknown, false},
    };
    for (const SCase& c : cases) {
        const std::string folder = "sys/class/net/" + std::string(c.name);
        root.Write(folder + "/type", std::string(c.type) + "\n");
        // The DEVTYPE line is left out when the row has none, and otherwise stands between two
        // others, so the reader has to find it by its key. For wwan0 the file reads
        // INTERFACE=wwan0, DEVTYPE=wwan, IFINDEX=7.
        root.Write(folder + "/uevent",
                   std::string("INTERFACE=") + c.name + "\n" + (*c.devType ? std::string("DEVTYPE=") + c.devType + "\n" : "") +
                       "IFINDEX=7\n");
        // The row wlp2s0 has this folder but no DEVTYPE, so the folder by itself must be enough to
        // make a link wireless.
        if (c.wireless) root.MakeFolder(folder + "/wireless");
        const CNetworkAdapter::SLinkFacts facts = CNetworkAdapter::LinkFacts(c.name, root.Path());
        const CNetworkAdapter::EType type = CNetworkAdapter::Type(facts);
        EXPECT_EQ(type, c.expected) << c.name;
        EXPECT_EQ(CNetworkAdapter::Cellular(type, c.text), c.cellular) << c.name;
    }
    // A name from elsewhere never leaves the folder.
    EXPECT_EQ(CNetworkAdapter::LinkFacts("../../etc", root.Path()).arpType, -1);
    // Empty text names no mobile device, so the kind decides alone, and Ethernet is not a cellular
    // kind.
    EXPECT_FALSE(CNetworkAdapter::Cellular(CNetworkAdapter::kEthernet, ""));
}

using velko::testing::CPrivateBus;

// NetworkManager as far as discovery asks it: the manager's device lookup by interface name, the
// devices' active connection and the connections' UUID and name. Served from a thread of its
// own; while stalled it answers nothing.
class CFakeNetworkManager {
public:
    // One value backs two bus objects, the device and its active connection; sd-bus hands its
    // address back to the property getters.
    struct SDevice {
        std::string uuid;  // empty: the device has no active connection
        std::string name;
    };
    // A constructor cannot return a failure, so each failed step leaves early with m_Ready false
    // and no thread started; the destructor copes with that half-built state. The thread comes
    // last because the bus connection must not be used from two threads at once.
    CFakeNetworkManager(const std::string& address, std::map<std::string, SDevice> devices)
        : m_Devices(std::move(devices)) {
        // The address has to be set before the start. Marking the connection as a bus client makes
        // sd-bus greet the daemon and obtain a unique name, which a direct peer connection would
        // not do.
        if (sd_bus_new(&m_Bus) < 0 || sd_bus_set_address(m_Bus, address.c_str()) < 0 ||
            sd_bus_set_bus_client(m_Bus, 1) < 0 || sd_bus_start(m_Bus) < 0)
            return;
        // With no flags the request fails when another connection owns the name, so two fakes
        // cannot share one bus.
        if (sd_bus_request_name(m_Bus, "org.freedesktop.NetworkManager", 0) < 0) return;
        // The last argument comes back as self in GetDevice. No slot is kept, which ties the
        // registration to the life of the bus connection.
        if (sd_bus_add_object_vtable(m_Bus, nullptr, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                                     kManager, this) < 0)
            return;
        // The loop must bind by reference: &device is stored by sd-bus and has to point into
        // m_Devices, not at a copy that ends with the iteration. The interface name becomes part
        // of an object path, so it may hold only letters, digits and underscores; a name with a
        // dash would leave the fake not ready.
        for (auto& [iface, device] : m_Devices) {
            const std::string devicePath = "/org/freedesktop/NetworkManager/Devices/" + iface;
            const std::string activePath = "/org/freedesktop/NetworkManager/ActiveConnection/" + iface;
            if (sd_bus_add_object_vtable(m_Bus, nullptr, devicePath.c_str(), "org.freedesktop.NetworkManager.Device",
                                         kDevice, &device) < 0 ||
                sd_bus_add_object_vtable(m_Bus, nullptr, activePath.c_str(),
                                         "org.freedesktop.NetworkManager.Connection.Active", kActive, &device) < 0)
                return;
        }
        // From here until the join in the destructor, the bus belongs to the serving thread.
        m_Ready = true;
        m_Thread = std::thread([this] { Serve(); });
    }
    // The order matters: the flag ends the loop, the join waits for it, and only then may the bus
    // be closed, since Serve would otherwise use a freed connection. After a failed construction
    // there is no thread to join, and m_Bus may be null.
    ~CFakeNetworkManager() {
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
        if (m_Bus) sd_bus_flush_close_unref(m_Bus);
    }
    bool Ready() const { return m_Ready; }
    // Sets a flag that Serve reads on its next turn. The connection keeps its bus name, so a
    // caller meets a service that exists but stays silent, not an immediate "no such service"
    // error.
    void Stall(bool stalled) { m_Stalled = stalled; }

private:
    // Answers with the device's object path, from which the caller reads on. The string read
    // belongs to the message and is not freed here; a negative return is turned into an error
    // reply by sd-bus.
    static int GetDevice(sd_bus_message* call, void* self, sd_bus_error* error) {
        const char* iface = nullptr;
        int rc = sd_bus_message_read(call, "s", &iface);
        if (rc < 0) return rc;
        auto& devices = static_cast<CFakeNetworkManager*>(self)->m_Devices;
        // An interface outside the map gets an error, unlike a known device without a connection,
        // which GetActive answers with "/". In the listing test usb0 takes this branch.
        if (!devices.count(iface))
            return sd_bus_error_set(error, "org.freedesktop.NetworkManager.UnknownDevice", "No such device");
        const std::string path = std::string("/org/freedesktop/NetworkManager/Devices/") + iface;
        return sd_bus_reply_method_return(call, "o", path.c_str());
    }
    // SDevice does not hold its interface name, so it is cut from the object path:
    // ".../Devices/eth0" gives "eth0". Without a UUID the answer is "/", the customary "no
    // object", because a D-Bus object path may not be empty.
    static int GetActive(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* device,
                         sd_bus_error*) {
        const std::string iface = std::string(path).substr(std::string(path).rfind('/') + 1);
        const std::string active = static_cast<SDevice*>(device)->uuid.empty()
                                       ? "/"
                                       : "/org/freedesktop/NetworkManager/ActiveConnection/" + iface;
        return sd_bus_message_append(reply, "o", active.c_str());
    }
    // Here device is the same SDevice that GetActive receives, as both objects were registered
    // with one pointer.
    static int GetUuid(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* device,
                       sd_bus_error*) {
        return sd_bus_message_append(reply, "s", static_cast<SDevice*>(device)->uuid.c_str());
    }
    static int GetId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* device,
                     sd_bus_error*) {
        return sd_bus_message_append(reply, "s", static_cast<SDevice*>(device)->name.c_str());
    }
    // sd-bus keeps pointers to these tables and does not copy them, so they are static and outlive
    // the bus. The handlers must be declared above them. The unprivileged flag opens the method to
    // ordinary callers, whom sd-bus may otherwise refuse.
    static constexpr sd_bus_vtable kManager[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetDeviceByIpIface", "s", "o", GetDevice, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    // Offset 0 passes the registered pointer to the getter unchanged, which is why GetActive can
    // cast it straight to SDevice.
    static constexpr sd_bus_vtable kDevice[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("ActiveConnection", "o", GetActive, 0, 0),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable kActive[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Uuid", "s", GetUuid, 0, 0),
        SD_BUS_PROPERTY("Id", "s", GetId, 0, 0),
        SD_BUS_VTABLE_END,
    };

    // A positive result from sd_bus_process means there may be more to do, so the loop drains the
    // queue before it sleeps. The wait is capped at 20000 microseconds, so a stop or the end of a
    // stall is noticed within about 20 ms even on a quiet bus.
    void Serve() {
        while (!m_Stop) {
            if (!m_Stalled && sd_bus_process(m_Bus, nullptr) > 0) continue;
            sd_bus_wait(m_Bus, 20000);
        }
    }

    // sd-bus holds addresses of these values, so the map must not lose entries after construction.
    std::map<std::string, SDevice> m_Devices;
    sd_bus* m_Bus = nullptr;
    bool m_Ready = false;
    // Both flags are atomic because the test's thread writes them while Serve reads them.
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Stalled{false};
    std::thread m_Thread;
};

// A fixture link: its sysfs folder (type, uevent, index) and, with a model, udev's record.
void WriteLink(testing::CTempFolder& root, const std::string& name, int index, const std::string& type,
               const std::string& devType, const std::string& model) {
    const std::string folder = "sys/class/net/" + name;
    root.Write(folder + "/type", type + "\n");
    // The index does double duty: it gives the kernel's order and names udev's record, so index 2
    // belongs to run/udev/data/n2. Two links in one root must not share it.
    root.Write(folder + "/ifindex", std::to_string(index) + "\n");
    root.Write(folder + "/uevent", "INTERFACE=" + name + "\n" + (devType.empty() ? "" : "DEVTYPE=" + devType + "\n"));
    // Without a model no record is written at all, which is how the tests get a link udev knows
    // nothing about. With one, the record also carries a second, raw model such as "raw2", so a
    // test can tell which of the two was taken.
    if (!model.empty())
        root.Write("run/udev/data/n" + std::to_string(index),
                   "I:123\nE:ID_MODEL_FROM_DATABASE=" + model + "\nE:ID_MODEL=raw" + std::to_string(index) + "\nG:systemd\n");
}

// The id and description from NetworkManager's connection when it has one, else the interface
// name and udev's model (else the name again); the kind, the cellular rule and the default mode.
TEST(NetworkAdapterDescription, FromNetworkManagerThenUdevThenTheName) {
    CPrivateBus bus;
    if (bus.Address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    testing::CTempFolder root;
    WriteLink(root, "eth0", 2, "1", "", "82540EM Gigabit Ethernet Controller");
    WriteLink(root, "wlan0", 3, "1", "wlan", "Wireless 8265");
    WriteLink(root, "wwan0", 4, "1", "wwan", "");
    WriteLink(root, "usb0", 5, "1", "", "iPhone USB");
    WriteLink(root, "eth1", 6, "1", "", "");
    WriteLink(root, "lo", 1, "772", "", "");
    // Three ways to have no connection are covered: wwan0 is known but has none, while eth1 and lo
    // are missing from the map and get an error. They must all end with the interface name as id.
    CFakeNetworkManager manager(bus.Address(), {{"eth0", {"6f1c2a64-0d5e-4b9e-9a0e-2f7c2b4d1e01", "Wired connection 1"}},
                                                {"wlan0", {"a3d2-uuid", "Home"}},
                                                {"wwan0", {"", ""}},  // a device without a connection
                                                {"usb0", {"c5-uuid", "Tethering"}}});
    ASSERT_TRUE(manager.Ready());
    // None of the fixture's links holds an address, so no adapter stands in for a missing one.
    CNetworkAdapter::SSources sources{root.Path(), bus.Address(), 1.0, [](const std::string&) { return false; }};
    struct SCase {
        const char* name;
        const char* uniqueId;
        const char* description;
        CNetworkAdapter::EType type;
        bool cellular;
    };
    for (const SCase& c : std::vector<SCase>{
             {"eth0", "6f1c2a64-0d5e-4b9e-9a0e-2f7c2b4d1e01", "Wired connection 1", CNetworkAdapter::kEthernet, false},
             {"wlan0", "a3d2-uuid", "Home", CNetworkAdapter::kWireless, false},
             {"wwan0", "wwan0", "wwan0", CNetworkAdapter::kWwan, true},
             {"usb0", "c5-uuid", "Tethering", CNetworkAdapter::kEthernet, true},  // the model says iPhone
             {"eth1", "eth1", "eth1", CNetworkAdapter::kEthernet, false},
             {"lo", "lo", "lo", CNetworkAdapter::kUnknown, false},
         }) {
        const SNetworkAdapterInfo info = CNetworkAdapter::GetNetworkAdapter(c.name, sources);
        EXPECT_EQ(info.iface, c.name);
        EXPECT_EQ(info.uniqueId, c.uniqueId) << c.name;
        EXPECT_EQ(info.description, c.description) << c.name;
        EXPECT_EQ(info.type, c.type) << c.name;
        EXPECT_EQ(info.cellular, c.cellular) << c.name;
        EXPECT_EQ(info.defaultMode, c.cellular ? 1 : 0) << c.name;
        // A single look-up has no position in a list, so the order number keeps its default.
        EXPECT_EQ(info.orderNo, UINT32_MAX);
    }
    // Without NetworkManager: the name and udev's model.
    CNetworkAdapter::SSources alone{root.Path(), "unix:path=/nonexistent/bus", 1.0, {}};
    const SNetworkAdapterInfo eth0 = CNetworkAdapter::GetNetworkAdapter("eth0", alone);
    EXPECT_EQ(eth0.uniqueId, "eth0");
    // The record also holds ID_MODEL=raw2; expecting this text proves that the database's model
    // name is preferred.
    EXPECT_EQ(eth0.description, "82540EM Gigabit Ethernet Controller");
    // No such interface, or a name that would leave the folder: nothing fits.
    for (const char* name : {"eth9", "", "..", "../../etc", "averyveryverylongname"})
        EXPECT_EQ(CNetworkAdapter::GetNetworkAdapter(name, sources).uniqueId, "") << name;
}

// The whole list: every link but loopback in the kernel's index order (not the folder's name
// order), each described exactly as GetNetworkAdapter describes it, numbered by that order.
TEST(NetworkAdapterListing, EveryLinkInIndexOrderDescribedAsAlone) {
    CPrivateBus bus;
    if (bus.Address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    testing::CTempFolder root;
    // Written out of order on purpose. By name usb0 would come before wlan0, but by index wlan0
    // (3) comes before usb0 (5), so the expected list tells the two orders apart.
    WriteLink(root, "wwan0", 9, "1", "wwan", "");
    WriteLink(root, "lo", 1, "772", "", "");
    WriteLink(root, "wlan0", 3, "1", "wlan", "Wireless 8265");
    WriteLink(root, "eth0", 2, "1", "", "82540EM Gigabit Ethernet Controller");
    WriteLink(root, "usb0", 5, "1", "", "iPhone USB");
    // A plain file among the link folders; the expected size of four fails if it is taken for an
    // adapter.
    root.Write("sys/class/net/bonding_masters", "\n");
    CFakeNetworkManager manager(bus.Address(), {{"eth0", {"6f1c-uuid", "Wired connection 1"}},
                                                {"wlan0", {"a3d2-uuid", "Home"}}});
    ASSERT_TRUE(manager.Ready());
    CNetworkAdapter::SSources sources{root.Path(), bus.Address(), 1.0,
                                      [](const std::string& name) { return name == "wlan0"; }};
    const std::vector<SNetworkAdapterInfo> all = CNetworkAdapter::GetAllNetworkAdapters(sources);
    struct SCase {
        const char* iface;
        const char* uniqueId;
        CNetworkAdapter::EType type;
        bool cellular;
        bool active;
    };
    const std::vector<SCase> expected = {
        {"eth0", "6f1c-uuid", CNetworkAdapter::kEthernet, false, false},
        {"wlan0", "a3d2-uuid", CNetworkAdapter::kWireless, false, true},
        {"usb0", "usb0", CNetworkAdapter::kEthernet, true, false},
        {"wwan0", "wwan0", CNetworkAdapter::kWwan, true, false},
    };
    // Must stop the test on a mismatch, because the loop indexes all by the size of expected.
    ASSERT_EQ(all.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].iface);
        EXPECT_EQ(all[i].iface, expected[i].iface);
        EXPECT_EQ(all[i].uniqueId, expected[i].uniqueId);
        EXPECT_EQ(all[i].type, expected[i].type);
        EXPECT_EQ(all[i].cellular, expected[i].cellular);
        EXPECT_EQ(all[i].active, expected[i].active);
        EXPECT_EQ(all[i].defaultMode, expected[i].cellular ? 1 : 0);
        // The position counts from 0 without gaps: the kernel indexes 2, 3, 5 and 9 become 0, 1, 2
        // and 3.
        EXPECT_EQ(all[i].orderNo, i);
        // The list and the single look-up have to agree, or settings stored under an id from one
        // would not be found through the other.
        const SNetworkAdapterInfo alone = CNetworkAdapter::GetNetworkAdapter(all[i].iface, sources);
        EXPECT_EQ(alone.uniqueId, all[i].uniqueId);
        EXPECT_EQ(alone.description, all[i].description);
    }
    // No sysfs at all: no adapters.
    EXPECT_TRUE(CNetworkAdapter::GetAllNetworkAdapters({root.Path() + "/none", "", 0, {}}).empty());
}

// An interface the route named but that is gone is answered with the first active adapter in
// the kernel's index order (not the folder's name order), loopback never standing in; nothing
// active, nothing fits.
TEST(NetworkAdapterDescription, AnInterfaceThatIsGoneFallsBackToTheFirstActiveAdapter) {
    testing::CTempFolder root;
    WriteLink(root, "lo", 1, "772", "", "");
    WriteLink(root, "eth0", 2, "1", "", "82540EM Gigabit Ethernet Controller");
    WriteLink(root, "wlan0", 3, "1", "wlan", "Wireless 8265");
    WriteLink(root, "usb0", 5, "1", "", "iPhone USB");
    WriteLink(root, "eth1", 6, "1", "", "");
    root.Write("sys/class/net/bonding_masters", "\n");  // a file of the folder, not a link
    struct SCase {
        const char* name;
        std::vector<std::string> active;
        const char* iface;  // "": nothing fits
        const char* description;
        bool cellular;
        // Continues the warning's text after its opening bracket, so it starts with the chosen
        // adapter and then names the next active one.
        const char* others;  // the other active candidates' warning, "" when none
    };
    // In the first row lo has the lowest index but may not stand in, so wlan0 (3) wins over eth1
    // (6). In the second usb0 (5) wins over eth1 (6), although eth1 comes first by name. The last
    // row shows that a link which exists is answered as itself, even when it is inactive and
    // another is active.
    for (const SCase& c : std::vector<SCase>{
             {"tun0", {"lo", "wlan0", "eth1"}, "wlan0", "Wireless 8265", false, "wlan0]. Found another active network interface [eth1]"},
             {"tun0", {"eth1", "usb0"}, "usb0", "iPhone USB", true, "usb0]. Found another active network interface [eth1]"},
             {"ppp0", {"eth1"}, "eth1", "eth1", false, ""},
             {"tun0", {"lo"}, "", "", false, ""},
             {"tun0", {}, "", "", false, ""},
             {"../../etc", {"eth1"}, "eth1", "eth1", false, ""},
             {"eth0", {"wlan0"}, "eth0", "82540EM Gigabit Ethernet Controller", false, ""},  // present: itself
         }) {
        SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.active.size()) + " active");
        // Has to exist before the look-up, whose messages are searched below; a new one for each
        // row keeps the rows apart.
        CMemoryLogger log(4);
        const std::vector<std::string> active = c.active;
        CNetworkAdapter::SSources sources{root.Path(), "unix:path=/nonexistent/bus", 1.0, [active](const std::string& name) {
                                              return std::find(active.begin(), active.end(), name) != active.end();
                                          }};
        const SNetworkAdapterInfo info = CNetworkAdapter::GetNetworkAdapter(c.name, sources);
        EXPECT_EQ(info.iface, c.iface);
        EXPECT_EQ(info.uniqueId, c.iface);
        EXPECT_EQ(info.description, c.description);
        EXPECT_EQ(info.cellular, c.cellular);
        // True when an adapter was found and it is not the one asked for: tun0 answered by wlan0
        // counts, while an empty answer or eth0 answered by eth0 does not. The std::string makes
        // this a comparison of text, not of pointers.
        const bool fellBack = *c.iface && c.iface != std::string(c.name);
        EXPECT_EQ(info.active, fellBack);
        EXPECT_EQ(log.Contains(std::string("Falling back to adapter [") + c.iface + "] from original adapter [" + c.name + "]"),
                  fellBack);
        // For rows with no other candidate the searched text shrinks to the warning's fixed
        // opening, so the check then proves that no such warning was logged at all.
        EXPECT_EQ(log.Contains(std::string("Multiple possible fallback network interfaces. Using first active [") + c.others),
                  *c.others != 0);
    }
}

// A NetworkManager that takes the calls and never answers costs one look-up the time-out; the
// interface name describes the adapter meanwhile.
TEST(NetworkAdapterDescription, StalledNetworkManagerFallsBackAfterTheTimeout) {
    CPrivateBus bus;
    if (bus.Address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    testing::CTempFolder root;
    WriteLink(root, "eth0", 2, "1", "", "");
    CFakeNetworkManager manager(bus.Address(), {{"eth0", {"u-1", "Office"}}});
    ASSERT_TRUE(manager.Ready());
    manager.Stall(true);
    CNetworkAdapter::SSources sources{root.Path(), bus.Address(), 0.3, {}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CNetworkAdapter::GetNetworkAdapter("eth0", sources).uniqueId, "eth0");
    // The bound is far above the 0.3 s allowed, to tolerate a slow machine, yet well below
    // sd-bus's usual 25 s call time-out, so a look-up that ignored busTimeout would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    manager.Stall(false);
    // The same sources now give the connection's id, so a time-out must not be remembered for
    // later look-ups.
    EXPECT_EQ(CNetworkAdapter::GetNetworkAdapter("eth0", sources).uniqueId, "u-1");
}

TEST(NetworkAdapterDiscovery, HostsThatNeverReachTheRoute) {
    for (const char* host : {"", "0.0.0.0", "255.255.255.255", "1host.example", "10.1.2", "999.1.1.1", " 10.0.0.1"})
        EXPECT_EQ(CNetworkAdapter::GetRoutingNetworkAdapter(host), Strings{}) << host;
}

// The routes inside a network namespace of the test's own (unshare -rn, veth pairs with
// addresses and routes): runs as the child of the test below.
TEST(NetworkAdapterNamespace, Inside) {
    // In an ordinary run the variable is unset and the test skips; the commands below would
    // otherwise change the links and routes of the machine itself.
    if (!getenv("ZMR_NETNS_INSIDE")) GTEST_SKIP() << "the namespace test's child";
    auto ip = [](const Strings& args) {
        Strings argv{"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::RunProgram(argv);
    };
    ASSERT_EQ(ip({"link", "set", "lo", "up"}), 0);
    ASSERT_EQ(ip({"link", "add", "a0", "type", "veth", "peer", "name", "a1"}), 0);
    ASSERT_EQ(ip({"link", "add", "b0", "type", "veth", "peer", "name", "b1"}), 0);
    ASSERT_EQ(ip({"addr", "add", "10.1.0.1/24", "dev", "a0"}), 0);
    ASSERT_EQ(ip({"addr", "add", "10.2.0.1/24", "dev", "b0"}), 0);
    for (const char* link : {"a0", "a1", "b0", "b1"}) ASSERT_EQ(ip({"link", "set", link, "up"}), 0);
    ASSERT_EQ(ip({"route", "add", "10.9.0.0/16", "via", "10.2.0.254", "dev", "b0"}), 0);
    ASSERT_EQ(ip({"route", "add", "unreachable", "10.50.0.0/16"}), 0);

    struct SCase {
        const char* host;
        Strings adapters;
    };
    for (const SCase& c : std::vector<SCase>{{"10.1.0.7", {"a0"}},
                                             {"10.2.0.200", {"b0"}},
                                             {"10.9.3.4", {"b0"}},  // through the gateway on b0
                                             {"10.50.1.1", {}},     // an unreachable route
                                             {"192.168.77.1", {}},  // no default route yet
                                             {"127.0.0.1", {"lo"}},
                                             {"localhost", {"lo"}},  // a name: looked up
                                             {"1host", {}}}) {       // a digit first: never a name
        EXPECT_EQ(CNetworkAdapter::GetRoutingNetworkAdapter(c.host), c.adapters) << c.host;
    }
    ASSERT_EQ(ip({"route", "add", "default", "via", "10.1.0.254", "dev", "a0"}), 0);
    EXPECT_EQ(CNetworkAdapter::GetRoutingNetworkAdapter("192.168.77.1"), Strings{"a0"});

    EXPECT_EQ(CNetworkAdapter::GetNetworkAdapterWithIp(Address("10.2.0.1")), "b0");
    EXPECT_EQ(CNetworkAdapter::GetNetworkAdapterWithIp(Address("10.1.0.1")), "a0");
    EXPECT_EQ(CNetworkAdapter::GetNetworkAdapterWithIp(Address("127.0.0.1")), "lo");
    EXPECT_EQ(CNetworkAdapter::GetNetworkAdapterWithIp(Address("10.3.3.3")), "");
}

TEST(NetworkAdapterDiscovery, RoutesInAPrivateNetworkNamespace) {
    // Tries a harmless command first, so that a system which forbids such namespaces skips the
    // test and does not fail it.
    if (testing::RunProgram({"unshare", "-rn", "true"}) != 0) GTEST_SKIP() << "no user and network namespaces here";
    char self[4096] = {};
    // readlink writes no terminating zero; the zeroed buffer and the byte held back supply it. A
    // failure returns -1 and stops the test here.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    testing::CChildProcess child;
    testing::CChildProcess::SOptions options;
    options.captureOutput = true;
    options.errToOut = true;
    // Lets the Inside test run in the child, while the filter keeps the child to that one test and
    // so from starting this one again.
    options.env = {"ZMR_NETNS_INSIDE=1"};
    ASSERT_TRUE(child.Start({"unshare", "-rn", self, "--gtest_filter=NetworkAdapterNamespace.Inside"}, options));
    child.ReadUntil([](const std::string&) { return false; }, 120);  // to the end of its output
    const int status = child.Wait();
    EXPECT_EQ(status, 0) << child.Output();
    // The exit status is not enough, because a run whose test was skipped also ends with 0; the
    // summary line shows that one test really passed.
    EXPECT_NE(child.Output().find("[  PASSED  ] 1 test"), std::string::npos) << child.Output();
}

}  // namespace
}  // namespace velko::system
