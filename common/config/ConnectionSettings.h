#pragma once
// The connection records the settings object holds and the transport reads: the ports to try,
// how the service's certificate is judged, the proxy to go through, and the view of the
// settings object that the connection manager asks for them.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velko {

// One entry of the port list. TLS runs on every port; the flag says whether the certificate is
// pinned to the trusted fingerprints (the connection manager hands the TLS settings only to
// entries that have it).
struct SConnectionSettings {
    uint32_t port = 0;
    bool tls = true;
    bool operator==(const SConnectionSettings&) const = default;
};

// How the service's certificate is judged.
struct SSslSettings {
    enum EProtocol : int32_t { kSSLv2 = 0, kSSLv3 = 1, kTLSv1 = 2, kNegotiated = 3 };
    // Kept for the settings file; the TLS layer itself insists on TLS 1.2 or later.
    int32_t protocolLevel = kNegotiated;
    // Check the certificate against trustedFingerprints.
    bool pinCertificates = true;
    // Raw 32-byte SHA-256 digests of the certificates the service may present: the built-in
    // list (empty in this build) followed by "finger_prints.plist". An empty list trusts nothing.
    std::vector<std::string> trustedFingerprints;
};

// Proxy settings as text keys ("https_enabled", "https_server", "https_port", "socks_enabled",
// "socks_server", "socks_port", "socks_user", "socks_password"); empty for a direct connection.
using TProxySettings = std::map<std::string, std::string>;

// The built-in port list: 443, 80 and 4833, each with TLS.
std::vector<SConnectionSettings> DefaultConnectionPorts();

// The setting "ports": comma-separated decimal ports, each with TLS. An entry counts as the
// number its leading digits spell (0 when it starts with none), so a mistyped entry makes an
// attempt that fails rather than shifting the order of the others.
std::vector<SConnectionSettings> ParseConnectionPorts(const std::string& text);

// What the connection manager asks of the agent's configuration. CConfiguration implements it;
// tests give their own. Called on the main loop.
class IConnectionConfiguration {
public:
    // The setting "server".
    virtual std::string ServerName() const = 0;
    // The port list, in the order the attempts start.
    virtual std::vector<SConnectionSettings> ConnectionPorts() const = 0;
    // Seconds between the starts of two connection attempts.
    virtual double ConnectionInterval() const { return 5.0; }
    virtual SSslSettings SslSettings() const = 0;
    // Read afresh for every attempt.
    virtual TProxySettings ProxySettings() const = 0;
    // The setting "outbound_traffic" is non-zero.
    virtual bool OutboundTrafficLogging() const { return false; }

protected:
    ~IConnectionConfiguration() = default;
};

}  // namespace velko
