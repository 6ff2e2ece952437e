/*
 * Decides whether a host or a socket address may be used, with two sets of bodies chosen at
 * compile time. With VELKO_TEST_HOOKS, the host check parses text and the address check reads the
 * binary sockaddr, and a failed check in either ends in Refuse, which counts and logs it. Without
 * it, both checks answer true and the counter stays at 0.
 */
#include "common/os/LoopbackGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>

#include "common/base/Logger.h"

namespace velko::loopback_guard {

namespace {

std::atomic<unsigned long> g_Refusals{0};

// Parses literals only and resolves nothing, so a host name gives false here. Without
// VELKO_TEST_HOOKS it has no caller, hence the attribute.
[[maybe_unused]] bool IsLoopbackLiteral(const std::string& host) {
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    in_addr v4;
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // An IPv4-mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the first
        // octet.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// The length is compared before each cast, so a truncated address is not read as a full one.
[[maybe_unused]] bool IsLoopbackAddress(const sockaddr* address, socklen_t length) {
    if (!address) return false;
    if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    // Local sockets never leave the machine.
    return address->sa_family == AF_UNIX;
}

[[maybe_unused]] void Refuse(const char* what, const std::string& target) {
    ++g_Refusals;
    // Long targets are cut to 80 bytes, and control bytes become "?" so that a name cannot break
    // up the log line.
    std::string shown = target.size() > 80 ? target.substr(0, 80) + "..." : target;
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    VLOG(1, "Loopback guard (test build): refused " << what << " to " << shown);
}

}  // namespace

#ifdef VELKO_TEST_HOOKS

bool Active() { return true; }

bool AllowHost(const std::string& host, const char* what) {
    if (host == "localhost" || host == "localhost." || IsLoopbackLiteral(host)) return true;
    Refuse(what, host);
    return false;
}

bool AllowAddress(const sockaddr* address, socklen_t length, const char* what) {
    if (IsLoopbackAddress(address, length)) return true;
    // The "?" stays for a null address or another family, which has no text form here.
    char text[INET6_ADDRSTRLEN] = "?";
    if (address && address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address && address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    Refuse(what, text);
    return false;
}

#else

bool Active() { return false; }
bool AllowHost(const std::string&, const char*) { return true; }
bool AllowAddress(const sockaddr*, socklen_t, const char*) { return true; }

#endif

unsigned long Refusals() { return g_Refusals.load(); }
void ResetRefusals() { g_Refusals = 0; }

}  // namespace velko::loopback_guard
