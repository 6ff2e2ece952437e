#pragma once
// Network adapter discovery: through which interface the route to the service's host leaves
// the computer, which interface holds a local IPv4 address, and how an adapter is classified
// (its kind, and whether it is a cellular link that costs by the byte). The route comes from the
// kernel (rtnetlink RTM_GETROUTE, whose output interface is the answer: the kernel has already
// walked the gateways). The settings program may link this too, so it holds no agent state.
//
// Threads: any; every call opens and closes what it uses and may block for a name lookup of
// the host (only names that begin with a letter are looked up).
#include <cstdint>
#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace velko::system {

struct SNetworkAdapterInfo;

class CNetworkAdapter {
public:
    // The kinds of adapter the settings know.
    enum EType : int32_t {
        kUnknown = 0,
        kEthernet = 1,
        kWireless = 2,
        kIrDA = 3,
        kFireWire = 4,
        kBluetooth = 5,
        kModem = 6,
        kWwan = 7,
        kVpn = 8,
    };
    // What the system says of a link: its ARPHRD_* type (/sys/class/net/<name>/type), whether it
    // has a "wireless" folder, and udev's DEVTYPE (wlan, wwan, bluetooth, ppp, xfrm, vti...).
    struct SLinkFacts {
        int arpType = -1;
        bool wireless = false;
        std::string devType;
    };

    // The interface the route to host leaves by: a name that begins with a letter is looked up
    // (IPv4), anything else must be a dotted IPv4 address; 0.0.0.0 and 255.255.255.255 fail.
    // Empty when the host cannot be resolved or there is no route.
    static std::vector<std::string> GetRoutingNetworkAdapter(const std::string& host);
    // The interface holding the IPv4 address (network byte order); empty when none.
    static std::string GetNetworkAdapterWithIp(uint32_t address);

    static EType Type(const SLinkFacts& facts);
    // Cellular: IrDA, modem (PPP), WWAN and Bluetooth links, and any link whose model or
    // description names a mobile technology or device.
    static bool Cellular(EType type, const std::string& text);
    // The facts of a link as sysfs and udev's database under root ("" for the system).
    static SLinkFacts LinkFacts(const std::string& name, const std::string& root = "");

    // Where GetNetworkAdapter looks: the system's by default; tests give a fixture root for
    // sysfs and udev's database, the address of a bus of their own and which of the fixture's
    // links hold an IPv4 address.
    struct SSources {
        std::string root;
        std::string busAddress;  // empty: the system bus
        double busTimeout = 1.0;  // seconds for all of NetworkManager's answers together; 0: not asked
        std::function<bool(const std::string& name)> active;  // empty: IsAdapterActiveOverIp
    };
    // What is known of the adapter behind an interface name: NetworkManager's connection on the
    // device gives the id and the description when it answers in time; otherwise the interface
    // name is the id, and udev's model (else the name) the description. An interface that does
    // not exist (gone since the route named it) is answered with the first active adapter, in
    // the kernel's index order, loopback left out, so the adapter settings still apply; empty
    // when none is active.
    static SNetworkAdapterInfo GetNetworkAdapter(const std::string& name);
    static SNetworkAdapterInfo GetNetworkAdapter(const std::string& name, const SSources& sources);
    // Every interface of sysfs (loopback left out) in the kernel's index order, each described
    // as GetNetworkAdapter describes it (same ids, descriptions and kinds); orderNo is the
    // position in that order. Asks NetworkManager once, within one time-out for the whole list.
    static std::vector<SNetworkAdapterInfo> GetAllNetworkAdapters();
    static std::vector<SNetworkAdapterInfo> GetAllNetworkAdapters(const SSources& sources);
    // udev's model of the link's device (from its database), empty when it has none.
    static std::string Model(const std::string& name, const std::string& root = "");
    // The interface holds an IPv4 address.
    static bool IsAdapterActiveOverIp(const std::string& name);
};

// One adapter as the network adapter module keeps it.
struct SNetworkAdapterInfo {
    std::string uniqueId;
    std::string iface;
    std::string description;
    bool active = false;
    bool detectsRoaming = false;
    CNetworkAdapter::EType type = CNetworkAdapter::kUnknown;
    bool cellular = false;
    int32_t defaultMode = 0;  // 1 (limited) for a cellular link
    uint32_t orderNo = UINT32_MAX;
};

}  // namespace velko::system
