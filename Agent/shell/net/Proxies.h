#pragma once
// Proxies between the agent and the service: the user's proxy settings (the environment, read
// by config::ProxySettingsFromEnvironment, with SOCKS credentials completed from the secret
// store) and the negotiation of an HTTPS (CONNECT) or SOCKS 5 tunnel (RFC 1928, user name and
// password per RFC 1929) before TLS starts.
#include <cstdint>
#include <functional>
#include <string>

#include "common/base/Error.h"
#include "common/base/Logger.h"
#include "common/config/ConfigurationProxy.h"
#include "common/config/ConnectionSettings.h"

namespace velko {

namespace platform {
class CSecretStore;
}

// Where SOCKS credentials live when the proxy URL carries none: the secret store item with this
// service and the proxy host as account, holding "user:password".
extern const char* const kSocksSecretService;  // "socks-proxy"

using TEnvironmentLookup = config::EnvironmentReader;

// When the settings name a SOCKS proxy but no user, adds "socks_user" and "socks_password" from
// the secret store item of the proxy host (nothing when there is no store, no item, or the item
// is not "user:password").
void AddSocksCredentials(TProxySettings& settings, platform::CSecretStore* secrets);

// The proxy settings map for reaching serviceHost: the environment's settings
// (config::ProxySettingsFromEnvironment) with the SOCKS credentials completed from the secret
// store when one is given.
TProxySettings ReadSystemProxySettings(const std::string& serviceHost, const TEnvironmentLookup& env,
                                       platform::CSecretStore* secrets);
// The same from the process environment and the agent's secret store.
TProxySettings ReadSystemProxySettings(const std::string& serviceHost);

// The settings say to tunnel through an HTTPS / SOCKS proxy ("true" or "1"); HTTPS wins.
bool UsesHttpsProxy(const TProxySettings& settings);
bool UsesSocksProxy(const TProxySettings& settings);

// The byte stream to the proxy, provided by the connection attempt.
class IProxyChannel {
public:
    virtual ~IProxyChannel() = default;
    // Writes every byte; false on a socket failure (already reported by the channel) or when
    // the attempt was closed.
    virtual bool WriteAll(const void* data, size_t size) = 0;
    // Reads at least one and at most size bytes; 0 at end of stream, -1 on a socket failure
    // (already reported) or when the attempt was closed.
    virtual int ReadSome(void* buffer, size_t size) = 0;
};

enum class EProxyResult {
    kConnected,     // the tunnel is open
    kChannelFailed, // the channel failed and reported it
    kRefused,       // the proxy or its settings refused the tunnel: `error` says why
};

struct SProxyOutcome {
    EProxyResult result = EProxyResult::kConnected;
    TError error;
    // Bytes that arrived after the proxy's answer: the first bytes of the tunnel.
    std::string leftover;
};

// Largest HTTP answer header accepted from a proxy.
constexpr size_t kMaxProxyAnswer = 8192;

// Sends "CONNECT host:port HTTP/1.0" and reads the proxy's answer up to its blank line. Only a
// 2xx status opens the tunnel; 401, 403 and 407 are refusals with EACCES, other statuses with
// ECONNREFUSED, a malformed or oversized answer with EPROTO.
SProxyOutcome DoHttpsProxyConnect(IProxyChannel& channel, const TProxySettings& settings,
                                  const std::string& host, uint32_t port);
// SOCKS 5 with the optional user name and password; reads every reply whole (including the
// bound address) so no reply byte reaches TLS. Failed authentication is EACCES, other refusals
// ECONNREFUSED, a malformed reply EPROTO.
SProxyOutcome DoSocks5(IProxyChannel& channel, const TProxySettings& settings, const std::string& host,
                       uint32_t port);

}  // namespace velko

namespace velko {
// The proxy's own address from the settings (https: "https_server"/"https_port", else the SOCKS
// keys). False, logged as the settings' fault, when host or port is missing or not a port.
bool GetProxyEndpoint(const TProxySettings& settings, bool https, std::string& host, uint32_t& port);
}  // namespace velko
