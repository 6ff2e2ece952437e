/*
 * Derives the agent's proxy settings from environment variables. ProxySettingsFromEnvironment
 * first asks HostMatchesNoProxy whether the target is reached directly, then passes each proxy
 * variable to ParseProxyUrl and maps the parsed URL to "https_" or "socks_" keys. The environment
 * comes in through a reader function, so the same logic runs on the process environment or on
 * supplied values. No state is kept between calls.
 */
#include "common/config/ConfigurationProxy.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/base/Logger.h"
#include "common/text/Strings.h"

namespace velko::config {

namespace {

struct SProxyUrl {
    bool socks = false;
    std::string host;
    std::string port;
    std::string user;
    std::string password;
};

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// URL percent-decoding ("%40" is "@"); a "%" without two hexadecimal digits stays as it is.
std::string UrlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound keeps both digits inside the text: in "a%4" the sign is at 1, and 1 + 2 is not
        // below the size 3, so it is copied as it is.
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The limit of five characters keeps strtol far from overflow. "0" and "65536" are refused, while
// "00080" passes and loses its zeros in ParseProxyUrl.
bool IsDecimalPort(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    long value = strtol(text.c_str(), nullptr, 10);
    return value > 0 && value <= 65535;
}

// Parses "[scheme://][user[:password]@]host[:port][/...]"; false for what no connection can use.
bool ParseProxyUrl(const std::string& value, SProxyUrl& url) {
    std::string text = Trim(value);
    if (text.empty()) return false;
    std::string scheme = "http";
    size_t separator = text.find("://");
    if (separator != std::string::npos) {
        scheme = Lower(text.substr(0, separator));
        text = text.substr(separator + 3);
    }
    std::string defaultPort;
    if (scheme == "http") defaultPort = "80";
    else if (scheme == "https") defaultPort = "443";
    else if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks") {
        url.socks = true;
        defaultPort = "1080";
    } else {
        VLOG(2, "Proxy scheme not supported: " << scheme);
        return false;
    }
    // The path is cut off before the search for "@", so an "@" in the path is not taken for the
    // end of the credentials.
    size_t end = text.find_first_of("/?#");
    if (end != std::string::npos) text.erase(end);
    // The last "@" ends the credentials and the first ":" splits them, so a password may contain
    // both: "u:a:b@c@proxy" gives user "u", password "a:b@c" and host "proxy". Decoding follows
    // the split, so an encoded separator cannot move it.
    size_t at = text.rfind('@');
    if (at != std::string::npos) {
        std::string credentials = text.substr(0, at);
        text = text.substr(at + 1);
        size_t colon = credentials.find(':');
        url.user = UrlDecode(credentials.substr(0, colon));
        if (colon != std::string::npos) url.password = UrlDecode(credentials.substr(colon + 1));
    }
    std::string port;
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:3128" gives host
    // "::1" and port "3128". Only a port may follow the bracket.
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        url.host = text.substr(1, close - 1);
        std::string after = text.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            port = after.substr(1);
        }
    } else {
        size_t colon = text.rfind(':');
        url.host = text.substr(0, colon);
        if (colon != std::string::npos) port = text.substr(colon + 1);
    }
    if (url.host.empty()) return false;
    url.port = port.empty() ? defaultPort : port;
    if (!IsDecimalPort(url.port)) {
        VLOG(2, "Proxy port not usable: " << url.host);
        return false;
    }
    url.port = std::to_string(strtol(url.port.c_str(), nullptr, 10));
    return true;
}

// An empty variable counts as unset, so an empty lower-case name still lets the upper-case one
// decide.
const char* FirstSet(const EnvironmentReader& environment, const char* lower, const char* upper) {
    const char* value = environment(lower);
    if (value && *value) return value;
    value = environment(upper);
    return value && *value ? value : nullptr;
}

bool InNetwork(const std::string& host, const std::string& cidr) {
    size_t slash = cidr.find('/');
    if (slash == std::string::npos) return false;
    in_addr address, network;
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    if (inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &network) != 1) return false;
    std::string bitsText = cidr.substr(slash + 1);
    if (bitsText.empty() || bitsText.size() > 2) return false;
    for (char c : bitsText) {
        if (c < '0' || c > '9') return false;
    }
    int bits = atoi(bitsText.c_str());
    if (bits > 32) return false;
    uint32_t mask = bits == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - bits));
    return (address.s_addr & mask) == (network.s_addr & mask);
}

}  // namespace

bool HostMatchesNoProxy(const std::string& noProxy, const std::string& hostName) {
    std::string host = Lower(hostName);
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::vector<std::string> entries;
    SplitString(noProxy, ",", entries);
    for (std::string entry : entries) {
        entry = Lower(Trim(entry));
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.find('/') != std::string::npos) {
            if (InNetwork(host, entry)) return true;
            continue;
        }
        if (entry.front() == '[') {
            size_t close = entry.find(']');
            entry = close == std::string::npos ? entry.substr(1) : entry.substr(1, close - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            entry.erase(entry.find(':'));  // "host:port": the agent's ports vary, the host decides
        }
        if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::map<std::string, std::string> ProxySettingsFromEnvironment(const EnvironmentReader& environment,
                                                                const std::string& targetHost) {
    std::map<std::string, std::string> settings;
    const char* noProxy = FirstSet(environment, "no_proxy", "NO_PROXY");
    if (noProxy && !targetHost.empty() && HostMatchesNoProxy(noProxy, targetHost)) return settings;
    for (const auto& [lower, upper] : {std::pair{"https_proxy", "HTTPS_PROXY"}, std::pair{"all_proxy", "ALL_PROXY"}}) {
        const char* value = FirstSet(environment, lower, upper);
        SProxyUrl url;
        // A value that cannot be used is skipped, so a bad https_proxy still leaves all_proxy to
        // be tried.
        if (!value || !ParseProxyUrl(value, url)) continue;
        const char* kind = url.socks ? "socks" : "https";
        // The first variable to fill a kind keeps it. If https_proxy is an HTTP proxy and
        // all_proxy a SOCKS one, the result holds both sets of keys.
        if (settings.count(std::string(kind) + "_enabled")) continue;
        settings[std::string(kind) + "_enabled"] = "true";
        settings[std::string(kind) + "_server"] = url.host;
        settings[std::string(kind) + "_port"] = url.port;
        // The CONNECT tunnel sends no credentials; only a SOCKS proxy gets them.
        if (url.socks && !url.user.empty()) {
            settings["socks_user"] = url.user;
            settings["socks_password"] = url.password;
        }
    }
    return settings;
}

std::map<std::string, std::string> ProxySettingsFromEnvironment(const std::string& targetHost) {
    return ProxySettingsFromEnvironment([](const char* name) -> const char* { return getenv(name); }, targetHost);
}

}  // namespace velko::config
