#include "common/system/NetworkAdapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/base/Logger.h"

namespace velko::system {

namespace {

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
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        VLOG(3, "error opening socket");
        return 0;
    }
    // A kernel that does not answer must not hold the caller (the main loop) for long.
    timeval timeout{1, 0};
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
    request.route.rtm_dst_len = 32;
    auto* destination = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    destination->rta_type = RTA_DST;
    destination->rta_len = RTA_LENGTH(sizeof address);
    memcpy(RTA_DATA(destination), &address, sizeof address);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(destination->rta_len);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        VLOG(3, "error writing socket");
        close(fd);
        return 0;
    }
    int index = 0;
    alignas(nlmsghdr) char buffer[8192];
    for (bool done = false; !done;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            VLOG(3, "error reading socket");
            break;
        }
        size_t left = size_t(n);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_seq != kSequence) continue;
            done = true;
            if (message->nlmsg_type != RTM_NEWROUTE) break;  // NLMSG_ERROR: no route
            auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) break;
            size_t attributesLength = message->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg));
            for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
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

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

std::vector<std::string> CNetworkAdapter::GetRoutingNetworkAdapter(const std::string& host) {
    if (host.empty()) return {};
    uint32_t address = 0;
    if (!ResolveIPv4(host, address)) {
        VLOG(3, "Cannot resolve " << host << " to IPv4 address");
        return {};
    }
    const int index = RouteInterface(address);
    char name[IF_NAMESIZE] = {};
    if (index <= 0 || !if_indextoname(unsigned(index), name)) {
        VLOG(3, "Cannot obtain gateway for dst IP " << Dotted(address));
        return {};
    }
    VLOG(4, "Interface " << name << " for " << Dotted(address));
    return {name};
}

std::string CNetworkAdapter::GetNetworkAdapterWithIp(uint32_t address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string name;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address) {
            name = entry->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    return name;
}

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
    // The name must stay one entry of /sys/class/net.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return facts;
    const std::string folder = root + "/sys/class/net/" + name;
    const std::string type = ReadLine(folder + "/type");
    if (!type.empty() && type.find_first_not_of("0123456789") == std::string::npos && type.size() < 6)
        facts.arpType = std::stoi(type);
    struct stat st {};
    facts.wireless = stat((folder + "/wireless").c_str(), &st) == 0 || stat((folder + "/phy80211").c_str(), &st) == 0;
    std::ifstream uevent(folder + "/uevent");
    for (std::string line; std::getline(uevent, line);)
        if (line.rfind("DEVTYPE=", 0) == 0) facts.devType = line.substr(8);
    return facts;
}

}  // namespace velko::system
