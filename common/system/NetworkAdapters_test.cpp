#include "common/system/NetworkAdapters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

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
        root.Write(folder + "/uevent",
                   std::string("INTERFACE=") + c.name + "\n" + (*c.devType ? std::string("DEVTYPE=") + c.devType + "\n" : "") +
                       "IFINDEX=7\n");
        if (c.wireless) root.MakeFolder(folder + "/wireless");
        const CNetworkAdapter::SLinkFacts facts = CNetworkAdapter::LinkFacts(c.name, root.Path());
        const CNetworkAdapter::EType type = CNetworkAdapter::Type(facts);
        EXPECT_EQ(type, c.expected) << c.name;
        EXPECT_EQ(CNetworkAdapter::Cellular(type, c.text), c.cellular) << c.name;
    }
    // A name from elsewhere never leaves the folder.
    EXPECT_EQ(CNetworkAdapter::LinkFacts("../../etc", root.Path()).arpType, -1);
    EXPECT_FALSE(CNetworkAdapter::Cellular(CNetworkAdapter::kEthernet, ""));
}

TEST(NetworkAdapterDiscovery, HostsThatNeverReachTheRoute) {
    for (const char* host : {"", "0.0.0.0", "255.255.255.255", "1host.example", "10.1.2", "999.1.1.1", " 10.0.0.1"})
        EXPECT_EQ(CNetworkAdapter::GetRoutingNetworkAdapter(host), Strings{}) << host;
}

// The routes inside a network namespace of the test's own (unshare -rn, veth pairs with
// addresses and routes): runs as the child of the test below.
TEST(NetworkAdapterNamespace, Inside) {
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
    if (testing::RunProgram({"unshare", "-rn", "true"}) != 0) GTEST_SKIP() << "no user and network namespaces here";
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    testing::CChildProcess child;
    testing::CChildProcess::SOptions options;
    options.captureOutput = true;
    options.errToOut = true;
    options.env = {"ZMR_NETNS_INSIDE=1"};
    ASSERT_TRUE(child.Start({"unshare", "-rn", self, "--gtest_filter=NetworkAdapterNamespace.Inside"}, options));
    child.ReadUntil([](const std::string&) { return false; }, 120);  // to the end of its output
    const int status = child.Wait();
    EXPECT_EQ(status, 0) << child.Output();
    EXPECT_NE(child.Output().find("[  PASSED  ] 1 test"), std::string::npos) << child.Output();
}

}  // namespace
}  // namespace velko::system
