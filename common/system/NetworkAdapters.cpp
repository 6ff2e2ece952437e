/*
 * Finds the network interface that carries traffic to a host and describes the computer's
 * interfaces. A host is resolved to IPv4, the kernel is asked over netlink for its route, and the
 * route's interface index becomes a name. Descriptions combine link facts from sysfs, the model
 * from udev's database and, when a bus time-out is set, the connection's UUID and name from
 * NetworkManager. SSources redirects the file root, the bus and the activity test for these
 * descriptions, while the route and address lookups ask the running kernel. IPv4 addresses are
 * passed around in network byte order.
 */
#include "common/system/NetworkAdapters.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "common/base/Logger.h"

namespace velko::system {

namespace {

// Expects network byte order, the form in which in_addr holds an address.
std::string Dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The host as an IPv4 address (network byte order); false when it has none.
bool ResolveIPv4(const std::string& host, uint32_t& address) {
    if (std::isalpha(static_cast<unsigned char>(host[0]))) {
        addrinfo hints {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
        // The AF_INET hint makes the cast to sockaddr_in valid; the first address found is used.
        address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(found);
    } else {
        in_addr parsed {};
        if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
        address = parsed.s_addr;
    }
    return address != htonl(INADDR_ANY) && address != htonl(INADDR_BROADCAST);
}

// The output interface of the kernel's route to address; 0 when there is none.
int RouteInterface(uint32_t address) {
    // Sends one RTM_GETROUTE request with the destination as its only attribute and reads the
    // interface index from the reply. Failures along the way also end in 0, which is no valid
    // interface index.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        VLOG(3, "error opening socket");
        return 0;
    }
    // A kernel that does not answer must not hold the caller (the main loop) for long.
    timeval timeout{1, 0};
    // When the second runs out, recv fails with EAGAIN, and the read loop below ends with index 0.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    constexpr uint32_t kSequence = 999;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = kSequence;
    request.route.rtm_family = AF_INET;
    // All 32 bits count, so the question is about this one address and not a network.
    request.route.rtm_dst_len = 32;
    // The attribute starts at the aligned end of header and rtmsg, 16 + 12 = 28 bytes in. This
    // position is taken from nlmsg_len, so the length may grow only afterwards.
    auto* destination = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    destination->rta_type = RTA_DST;
    destination->rta_len = RTA_LENGTH(sizeof address);
    memcpy(RTA_DATA(destination), &address, sizeof address);
    // The final length covers the attribute: 28 + 8 = 36 bytes. Without this the kernel would not
    // see the destination.
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(destination->rta_len);
    // A port id of 0, left by the zero initialisation, addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        VLOG(3, "error writing socket");
        close(fd);
        return 0;
    }
    int index = 0;
    // Aligned because the bytes are read through nlmsghdr pointers.
    alignas(nlmsghdr) char buffer[8192];
    for (bool done = false; !done;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // A signal may interrupt the read, which is then repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            VLOG(3, "error reading socket");
            break;
        }
        size_t left = size_t(n);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            // A message with another sequence number is not our answer; done stays false, so the
            // outer loop reads again.
            if (message->nlmsg_seq != kSequence) continue;
            done = true;
            if (message->nlmsg_type != RTM_NEWROUTE) break;  // NLMSG_ERROR: no route
            auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
            // The length must be checked before the subtraction below, which is unsigned and would
            // wrap on a short message.
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) break;
            size_t attributesLength = message->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg));
            for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                // The payload size is checked before an int is copied out of it.
                if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int))
                    memcpy(&index, RTA_DATA(attribute), sizeof index);
            }
            // Unreachable, prohibited and blackhole routes lead nowhere.
            if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) index = 0;
            break;
        }
    }
    close(fd);
    return index;
}

// Yields an empty string when the file cannot be opened, which the callers treat as a missing
// attribute.
std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A name that stays one entry of /sys/class/net.
bool PlainName(const std::string& name) {
    // The name is joined into paths, so a slash or a dot entry would leave the folder. IF_NAMESIZE
    // includes the terminating zero, which leaves at most 15 characters.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.size() < IF_NAMESIZE;
}

// The link's index as sysfs under root gives it; empty when it has none (bonding_masters is
// a file of the folder, not a link).
std::string IndexText(const std::string& root, const std::string& name) {
    const std::string index = ReadLine(root + "/sys/class/net/" + name + "/ifindex");
    // At most ten digits pass, so std::stoll in LinksInIndexOrder can neither throw nor overflow.
    if (index.empty() || index.size() > 10 || index.find_first_not_of("0123456789") != std::string::npos) return {};
    return index;
}

// The links of the sysfs under root in the kernel's index order, the order "ip link" lists.
std::vector<std::string> LinksInIndexOrder(const std::string& root) {
    // The index is kept as a number because text order would put "10" before "9".
    std::vector<std::pair<long long, std::string>> links;
    DIR* folder = opendir((root + "/sys/class/net").c_str());
    if (!folder) return {};
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        // Also drops the "." and ".." entries that readdir returns.
        if (!PlainName(name)) continue;
        const std::string index = IndexText(root, name);
        if (!index.empty()) links.emplace_back(std::stoll(index), name);
    }
    closedir(folder);
    std::sort(links.begin(), links.end());
    std::vector<std::string> names;
    for (auto& link : links) names.push_back(std::move(link.second));
    return names;
}

// NetworkManager's active connection on the device, asked on one bus connection; each call gets
// what is left of one shared deadline, so a stalled NetworkManager costs the caller (the main
// loop) at most the time-out once.
class CNetworkManagerQuery {
public:
    // The deadline starts before the connection is opened, so the time spent connecting is taken
    // from the calls. A time-out of 0.5 gives 500000 microseconds.
    CNetworkManagerQuery(const std::string& address, double timeout)
        : m_Deadline(std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(timeout * 1e6))) {
        int rc;
        if (address.empty()) {
            rc = sd_bus_open_system(&m_Bus);
        } else {
            rc = sd_bus_new(&m_Bus);
            if (rc >= 0) rc = sd_bus_set_address(m_Bus, address.c_str());
            // A bus daemon expects the Hello greeting first; this setting makes sd-bus send it on
            // start.
            if (rc >= 0) rc = sd_bus_set_bus_client(m_Bus, 1);
            if (rc >= 0) rc = sd_bus_start(m_Bus);
        }
        // The unref returns null, so a failed setup leaves m_Bus null and ActiveConnection answers
        // false at once.
        if (rc < 0 && m_Bus) m_Bus = sd_bus_flush_close_unref(m_Bus);
    }
    ~CNetworkManagerQuery() {
        if (m_Bus) sd_bus_flush_close_unref(m_Bus);
    }

    // The connection's UUID and name; false when NetworkManager has none for the device or does
    // not answer in time.
    bool ActiveConnection(const std::string& iface, std::string& uuid, std::string& name) {
        // Goes from the interface name to the device object, from there to its active connection
        // and then to that connection's properties. Each step needs the object path found by the
        // one before.
        if (!m_Bus) return false;
        std::string device, active;
        if (!Call("/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "GetDeviceByIpIface", iface,
                  device))
            return false;
        // The path "/" is how NetworkManager says that the device has no active connection.
        if (!Property(device, "org.freedesktop.NetworkManager.Device", "ActiveConnection", 'o', active) ||
            active.empty() || active == "/")
            return false;
        static const char* const kActive = "org.freedesktop.NetworkManager.Connection.Active";
        if (!Property(active, kActive, "Uuid", 's', uuid) || uuid.empty()) return false;
        // The name is optional: if it cannot be read it stays empty, and Describe falls back to
        // the model.
        Property(active, kActive, "Id", 's', name);
        return true;
    }

private:
    static constexpr const char* kService = "org.freedesktop.NetworkManager";

    // Must run before each bus call, since it sets the time-out to what is left: 300000 of 500000
    // microseconds used leaves 200000. An expired deadline is refused here, because sd-bus takes 0
    // to mean its default time-out.
    bool StartCall() {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_Deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        return sd_bus_set_method_call_timeout(m_Bus, uint64_t(left.count())) >= 0;
    }
    bool Call(const std::string& path, const char* interface, const char* member, const std::string& argument,
              std::string& object) {
        if (!StartCall()) return false;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const char* value = nullptr;
        bool ok = sd_bus_call_method(m_Bus, kService, path.c_str(), interface, member, &error, &reply, "s",
                                     argument.c_str()) >= 0 &&
                  sd_bus_message_read(reply, "o", &value) > 0 && value;
        // The value points into the reply, so it is copied before the reply is released below.
        if (ok) object = value;
        else VLOG(4, "NetworkManager: " << member << " " << argument << ": " << (error.message ? error.message : "no answer"));
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return ok;
    }
    // The type must be one that sd-bus returns as a string pointer, such as 's' or 'o', because
    // the value is read into a const char pointer.
    bool Property(const std::string& path, const char* interface, const char* member, char type, std::string& out) {
        if (!StartCall()) return false;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const char signature[2] = {type, 0};
        const char* value = nullptr;
        bool ok = sd_bus_get_property(m_Bus, kService, path.c_str(), interface, member, &error, &reply, signature) >= 0 &&
                  sd_bus_message_read_basic(reply, type, &value) > 0 && value;
        if (ok) out = value;
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return ok;
    }

    sd_bus* m_Bus = nullptr;
    std::chrono::steady_clock::time_point m_Deadline;
};

// The adapter behind an existing interface.
// query: NetworkManager's, shared by the adapters of one listing; null when it is not asked.
SNetworkAdapterInfo Describe(const std::string& name, const CNetworkAdapter::SSources& sources,
                             const std::function<bool(const std::string&)>& active, CNetworkManagerQuery* query) {
    // The fields have a fixed preference: the id is the connection's UUID, else the interface
    // name; the description is the connection's name, else the model, else the interface name.
    SNetworkAdapterInfo info;
    info.iface = name;
    std::string uuid, connection;
    if (query && query->ActiveConnection(name, uuid, connection)) {
        info.uniqueId = uuid;
        info.description = connection;
    } else {
        info.uniqueId = name;
    }
    const std::string model = CNetworkAdapter::Model(name, sources.root);
    if (info.description.empty()) info.description = model.empty() ? name : model;
    info.type = CNetworkAdapter::Type(CNetworkAdapter::LinkFacts(name, sources.root));
    // The model outranks the connection's name, which the user can choose. Without a model, a
    // connection called "4G stick" makes even an Ethernet link cellular.
    info.cellular = CNetworkAdapter::Cellular(info.type, model.empty() ? info.description : model);
    info.active = active(name);
    info.defaultMode = info.cellular ? 1 : 0;
    return info;
}

}  // namespace

// Returns one name, or an empty list when the host has no IPv4 address or no usable route.
std::vector<std::string> CNetworkAdapter::GetRoutingNetworkAdapter(const std::string& host) {
    if (host.empty()) return {};
    uint32_t address = 0;
    if (!ResolveIPv4(host, address)) {
        VLOG(3, "Cannot resolve " << host << " to IPv4 address");
        return {};
    }
    const int index = RouteInterface(address);
    char name[IF_NAMESIZE] = {};
    // The interface may vanish between the route reply and this lookup, so the lookup can fail
    // even with a valid index.
    if (index <= 0 || !if_indextoname(unsigned(index), name)) {
        VLOG(3, "Cannot obtain gateway for dst IP " << Dotted(address));
        return {};
    }
    VLOG(4, "Interface " << name << " for " << Dotted(address));
    return {name};
}

// Compares in network byte order and returns the first interface holding the address, or an empty
// name when there is none.
std::string CNetworkAdapter::GetNetworkAdapterWithIp(uint32_t address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string name;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs also lists interfaces without an address, where ifa_addr is null.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address) {
            name = entry->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    return name;
}

// The order of the tests matters. Wireless, Bluetooth and some mobile links also report
// ARPHRD_ETHER, so Ethernet comes last; a mobile modem in raw IP mode reports ARPHRD_NONE and
// would be taken for a VPN if "wwan" were not tested first.
CNetworkAdapter::EType CNetworkAdapter::Type(const SLinkFacts& facts) {
    const std::string& devType = facts.devType;
    if (devType == "wwan") return kWwan;
    if (devType == "bluetooth") return kBluetooth;
    if (devType == "ppp" || facts.arpType == ARPHRD_PPP) return kModem;
    if (devType == "xfrm" || devType == "vti" || facts.arpType == ARPHRD_NONE) return kVpn;
    if (facts.wireless || devType == "wlan") return kWireless;
    if (facts.arpType == ARPHRD_IRDA) return kIrDA;
    if (facts.arpType == ARPHRD_IEEE1394) return kFireWire;
    if (facts.arpType == ARPHRD_ETHER) return kEthernet;
    return kUnknown;
}

// Some types are decisive on their own; otherwise the text is searched for a known word. The
// search ignores case and matches inside words, so "Mobile 4g Stick" counts. New words must be
// added in upper case.
bool CNetworkAdapter::Cellular(EType type, const std::string& text) {
    if (type == kIrDA || type == kModem || type == kWwan || type == kBluetooth) return true;
    if (text.empty()) return false;
    static const char* const kModelWords[] = {"HSXPA", "HSDPA", "HSPA",     "HSUPA",          "UMTS",
                                              "3G",    "4G",    "5G",       "GPRS",           "EDGE",
                                              "GSM",   "WINDOWS MOBILE", "BLUETOOTH", "LGE WIRELESS", "IPHONE"};
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    for (const char* word : kModelWords)
        if (upper.find(word) != std::string::npos) return true;
    return false;
}

CNetworkAdapter::SLinkFacts CNetworkAdapter::LinkFacts(const std::string& name, const std::string& root) {
    SLinkFacts facts;
    // A name that is no plain entry leaves the facts at their defaults and touches no file.
    if (!PlainName(name)) return facts;
    const std::string folder = root + "/sys/class/net/" + name;
    const std::string type = ReadLine(folder + "/type");
    // Fewer than six digits keep std::stoi in range; any other content leaves the default type.
    if (!type.empty() && type.find_first_not_of("0123456789") == std::string::npos && type.size() < 6)
        facts.arpType = std::stoi(type);
    struct stat st {};
    // Either entry is enough, since a driver may provide just one of them.
    facts.wireless = stat((folder + "/wireless").c_str(), &st) == 0 || stat((folder + "/phy80211").c_str(), &st) == 0;
    std::ifstream uevent(folder + "/uevent");
    for (std::string line; std::getline(uevent, line);)
        if (line.rfind("DEVTYPE=", 0) == 0) facts.devType = line.substr(8);
    return facts;
}

std::string CNetworkAdapter::Model(const std::string& name, const std::string& root) {
    if (!PlainName(name)) return {};
    // The index links the two sources: an interface with index 3 has its udev record in the file
    // n3.
    const std::string index = IndexText(root, name);
    if (index.empty()) return {};
    // udev keeps a net device's properties under "n" and its index.
    std::ifstream data(root + "/run/udev/data/n" + index);
    std::string fromDatabase, model;
    for (std::string line; std::getline(data, line);) {
        // The numbers are the prefix lengths, 25 and 11. The equals sign in the shorter prefix
        // keeps it from matching the longer key.
        if (line.rfind("E:ID_MODEL_FROM_DATABASE=", 0) == 0) fromDatabase = line.substr(25);
        else if (line.rfind("E:ID_MODEL=", 0) == 0) model = line.substr(11);
    }
    // The hardware database's name is preferred to the one the device reports.
    return fromDatabase.empty() ? model : fromDatabase;
}

// Active means that the interface has an IPv4 address; one with IPv6 alone does not count. The
// socket is never connected and merely carries the ioctl.
bool CNetworkAdapter::IsAdapterActiveOverIp(const std::string& name) {
    if (!PlainName(name)) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    // The request is zeroed and PlainName allows at most 15 characters, so the copied name stays
    // terminated.
    memcpy(request.ifr_name, name.data(), name.size());
    request.ifr_addr.sa_family = AF_INET;
    const bool active = ioctl(fd, SIOCGIFADDR, &request) == 0 && request.ifr_addr.sa_family == AF_INET;
    close(fd);
    return active;
}

SNetworkAdapterInfo CNetworkAdapter::GetNetworkAdapter(const std::string& name) { return GetNetworkAdapter(name, SSources{}); }

// Describes the named interface if sysfs has it, otherwise the first active link that is not
// loopback. In that case the result's iface differs from the name asked for.
SNetworkAdapterInfo CNetworkAdapter::GetNetworkAdapter(const std::string& name, const SSources& sources) {
    const std::function<bool(const std::string&)> active =
        sources.active ? sources.active : std::function<bool(const std::string&)>(&IsAdapterActiveOverIp);
    struct stat st {};
    std::optional<CNetworkManagerQuery> query;
    // A time-out of zero or less leaves the query empty, and NetworkManager is not asked.
    if (sources.busTimeout > 0) query.emplace(sources.busAddress, sources.busTimeout);
    CNetworkManagerQuery* asked = query ? &*query : nullptr;
    if (PlainName(name) && stat((sources.root + "/sys/class/net/" + name).c_str(), &st) == 0)
        return Describe(name, sources, active, asked);
    VLOG(3, "No network interface " << name);
    // The route named an interface that is gone (a VPN or a tether that just went down): the
    // first active adapter describes the computer's link until the next check finds the route.
    std::string fallback;
    for (const std::string& link : LinksInIndexOrder(sources.root)) {
        if (LinkFacts(link, sources.root).arpType == ARPHRD_LOOPBACK || !active(link)) continue;
        // The loop goes on after the first match just to log other candidates; the choice does not
        // change.
        if (fallback.empty()) {
            fallback = link;
        } else {
            VLOG(2, "Multiple possible fallback network interfaces. Using first active [" << fallback
                    << "]. Found another active network interface [" << link << "]");
        }
    }
    // With no active link the result is a default SNetworkAdapterInfo, whose iface callers can
    // test.
    if (fallback.empty()) return {};
    VLOG(2, "Falling back to adapter [" << fallback << "] from original adapter [" << name << "]");
    return Describe(fallback, sources, active, asked);
}

std::vector<SNetworkAdapterInfo> CNetworkAdapter::GetAllNetworkAdapters() { return GetAllNetworkAdapters(SSources{}); }

std::vector<SNetworkAdapterInfo> CNetworkAdapter::GetAllNetworkAdapters(const SSources& sources) {
    const std::function<bool(const std::string&)> active =
        sources.active ? sources.active : std::function<bool(const std::string&)>(&IsAdapterActiveOverIp);
    // One connection and one deadline for the whole list: a stalled NetworkManager costs the
    // settings window the time-out once, not once per interface.
    std::optional<CNetworkManagerQuery> query;
    if (sources.busTimeout > 0) query.emplace(sources.busAddress, sources.busTimeout);
    std::vector<SNetworkAdapterInfo> adapters;
    uint32_t order = 0;
    for (const std::string& link : LinksInIndexOrder(sources.root)) {
        // Loopback carries no traffic to the service; nobody chooses it as a connection.
        if (LinkFacts(link, sources.root).arpType == ARPHRD_LOOPBACK) continue;
        SNetworkAdapterInfo info = Describe(link, sources, active, query ? &*query : nullptr);
        // Numbers the listed adapters from 0 without gaps, as loopback was skipped before: with
        // lo, eth0 and wlan0 in index order, eth0 gets 0 and wlan0 gets 1.
        info.orderNo = order++;
        adapters.push_back(std::move(info));
    }
    return adapters;
}

}  // namespace velko::system
