#pragma once
// The proxy the agent goes through, taken from the environment as Linux programs expect:
// https_proxy (or HTTPS_PROXY), then all_proxy (or ALL_PROXY), with no_proxy (or NO_PROXY)
// naming hosts that are reached directly.
//
// The result uses the keys the connection layer knows: "https_enabled", "https_server",
// "https_port" for an HTTP proxy tunnelled with CONNECT (URL schemes "http", "https" or none),
// "socks_enabled", "socks_server", "socks_port", "socks_user", "socks_password" for a SOCKS 5
// proxy ("socks5", "socks5h", "socks"). User and password of a SOCKS URL are percent-decoded.
// Default ports: 80 for http, 443 for https, 1080 for SOCKS.
#include <functional>
#include <map>
#include <string>

namespace velko::config {

using EnvironmentReader = std::function<const char*(const char* name)>;

// The settings for a connection to targetHost; an empty map means a direct connection.
std::map<std::string, std::string> ProxySettingsFromEnvironment(const EnvironmentReader& environment,
                                                                const std::string& targetHost);
// The same from the process environment.
std::map<std::string, std::string> ProxySettingsFromEnvironment(const std::string& targetHost);

// Whether a no_proxy list names the host: "*" names every host; "example.com" and
// ".example.com" name the domain and every host below it; an IPv4 "a.b.c.d/n" names the
// addresses of that network. Ports in entries are ignored. Case does not count.
bool HostMatchesNoProxy(const std::string& noProxy, const std::string& host);

}  // namespace velko::config
