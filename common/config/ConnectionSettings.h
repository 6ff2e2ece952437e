#pragma once
// Connection settings shared by the agent's configuration and the transport. Header only, so the
// configuration can hold these records without linking the transport.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velko {

// One entry of the port list: a port of the service and whether its certificate is pinned.
struct SConnectionSettings {
    uint32_t port = 0;
    bool ssl = true;
};

// How the service's certificate is judged.
struct SSslSettings {
    int protocolLevel = 0;  // kept for the settings file; TLS 1.2 or later is always required
    bool pin = true;        // check the certificate against `fingerprints`
    // Raw 32-byte SHA-256 digests of the certificates the service may present. The built-in
    // list is empty: a service is trusted only through "finger_prints.plist", and an empty list
    // trusts nothing.
    std::vector<std::string> fingerprints;
};

// Proxy settings as text keys ("https_enabled", "https_server", "https_port", "socks_enabled",
// "socks_server", "socks_port", "socks_user", "socks_password").
using TProxySettings = std::map<std::string, std::string>;

// The built-in port list: 443, 80 and 4833, each pinned.
inline std::vector<SConnectionSettings> DefaultConnectionPorts() {
    return {{443, true}, {80, true}, {4833, true}};
}

// The setting "ports": comma-separated decimal ports, each pinned. False (list untouched) when an
// entry is not a port number in 1..65535 or the list is empty.
inline bool ParseConnectionPorts(const std::string& text, std::vector<SConnectionSettings>& ports) {
    std::vector<SConnectionSettings> parsed;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        size_t b = item.find_first_not_of(" \t");
        size_t e = item.find_last_not_of(" \t");
        if (b == std::string::npos) return false;
        item = item.substr(b, e - b + 1);
        if (item.size() > 5) return false;
        uint32_t port = 0;
        for (char c : item) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + uint32_t(c - '0');
        }
        if (port == 0 || port > 65535) return false;
        parsed.push_back({port, true});
        start = comma + 1;
    }
    if (parsed.empty()) return false;
    ports = std::move(parsed);
    return true;
}

// What the connection manager asks of the agent's configuration. CConfiguration implements it;
// tests give their own.
class IConnectionConfiguration {
public:
    virtual ~IConnectionConfiguration() = default;
    // The setting "server".
    virtual std::string ServerName() = 0;
    // The port list ("ports", else DefaultConnectionPorts()).
    virtual std::vector<SConnectionSettings> ConnectionPorts() = 0;
    // Seconds between two connection attempts (5.0).
    virtual double ConnectionInterval() { return 5.0; }
    virtual SSslSettings SslSettings() = 0;
    // Read afresh for every attempt.
    virtual TProxySettings ProxySettings() = 0;
    // The setting "outbound_traffic" is non-zero.
    virtual bool OutboundTrafficLogging() { return false; }
};

}  // namespace velko
