/*
 * Finds out which proxy settings apply and opens a tunnel to the service through an HTTP CONNECT
 * or SOCKS v5 proxy. Settings are a string map taken from the environment, with SOCKS credentials
 * completed from the secret store; the predicates and the endpoint lookup then interpret that map.
 * The two negotiation functions talk over a channel that is already connected to the proxy and
 * keep no state between calls. Their outcome separates a channel that broke from a proxy that
 * refused or answered wrongly, the latter with an errno value.
 */
#include "Agent/shell/net/Proxies.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/base/Error.h"
#include "platform/secrets/SecretStore.h"
#include "common/text/LogText.h"

namespace velko {

// Service part of the key for stored SOCKS credentials; the account part is the proxy host. Items
// stored under another name are not found.
const char* const kSocksSecretService = "socks-proxy";

// Credentials already in the settings win: a present socks_user, even an empty one, skips the
// lookup. Without a store, a socks_server or a matching item the settings stay as they were.
void AddSocksCredentials(TProxySettings& settings, platform::CSecretStore* secrets) {
    auto server = settings.find("socks_server");
    if (!secrets || server == settings.end() || settings.count("socks_user")) return;
    std::string secret;
    if (!secrets->Read(kSocksSecretService, server->second, secret)) return;
    // Splits at the first colon, so a password may contain colons but a user name may not:
    // "alice:a:b" gives user "alice" and password "a:b". A secret without a colon adds nothing.
    size_t colon = secret.find(':');
    if (colon != std::string::npos) {
        settings["socks_user"] = secret.substr(0, colon);
        settings["socks_password"] = secret.substr(colon + 1);
    }
    platform::WipeSecret(secret);
}

TProxySettings ReadSystemProxySettings(const std::string& serviceHost, const TEnvironmentLookup& env,
                                       platform::CSecretStore* secrets) {
    TProxySettings settings = config::ProxySettingsFromEnvironment(env, serviceHost);
    AddSocksCredentials(settings, secrets);
    return settings;
}

// Uses the process environment and a secret store that lives only for this call.
TProxySettings ReadSystemProxySettings(const std::string& serviceHost) {
    platform::CSecretStore store;
    return ReadSystemProxySettings(serviceHost, [](const char* name) -> const char* { return getenv(name); },
                                   &store);
}

namespace {
// Only the exact texts "true" and "1" switch a proxy on; "TRUE", "yes" or a missing key count as
// off.
bool IsSet(const TProxySettings& settings, const char* key) {
    auto it = settings.find(key);
    return it != settings.end() && (it->second == "true" || it->second == "1");
}
}  // namespace

bool UsesHttpsProxy(const TProxySettings& settings) { return IsSet(settings, "https_enabled"); }
bool UsesSocksProxy(const TProxySettings& settings) { return IsSet(settings, "socks_enabled"); }

// Writes host and port only on success, so a caller's values survive a false return.
bool GetProxyEndpoint(const TProxySettings& settings, bool https, std::string& host, uint32_t& port) {
    auto server = settings.find(https ? "https_server" : "socks_server");
    if (server == settings.end() || server->second.empty()) {
        VLOG(1, (https ? "HTTPS proxy server not defined" : "Socks proxy server not defined"));
        return false;
    }
    auto portIt = settings.find(https ? "https_port" : "socks_port");
    char* end = nullptr;
    unsigned long value = portIt == settings.end() ? 0 : strtoul(portIt->second.c_str(), &end, 10);
    // The end pointer stays null when there is no port entry, hence the test before it is
    // dereferenced. "1080" passes; "1080x" stops at the x, and an empty text yields 0, so both are
    // rejected like a missing port.
    if (portIt == settings.end() || !end || *end || value == 0 || value > 65535) {
        VLOG(1, (https ? "HTTPS proxy port not defined" : "Socks proxy port not defined"));
        return false;
    }
    host = server->second;
    port = uint32_t(value);
    return true;
}

namespace {

// The proxy was reached but the tunnel was not granted, or its answer made no sense; the code is
// an errno value.
SProxyOutcome Refused(long code) {
    SProxyOutcome outcome;
    outcome.result = EProxyResult::kRefused;
    outcome.error = TError{TError::kPosix, code};
    return outcome;
}

// Reading or writing the channel itself failed. No error code is set here, unlike in Refused.
SProxyOutcome ChannelFailed() {
    SProxyOutcome outcome;
    outcome.result = EProxyResult::kChannelFailed;
    return outcome;
}

// Reads exactly size bytes; false (with the outcome to return) otherwise.
bool ReadExactly(IProxyChannel& channel, void* buffer, size_t size, SProxyOutcome& failure) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        // A read may deliver fewer bytes than asked for, so the loop goes on until the count is
        // met. Never asking for more than the remainder leaves bytes after the reply in the
        // channel.
        int n = channel.ReadSome(p, size);
        if (n < 0) {
            failure = ChannelFailed();
            return false;
        }
        if (n == 0) {
            VLOG(1, "Proxy closed the connection during negotiation");
            failure = Refused(ECONNREFUSED);
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

std::string Hex(unsigned value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace

// Sends a CONNECT request and collects the answer up to the blank line that ends its headers. The
// settings are not used, so no credentials are sent and a proxy that demands them ends in EACCES.
SProxyOutcome DoHttpsProxyConnect(IProxyChannel& channel, const TProxySettings&, const std::string& host,
                                  uint32_t port) {
    std::string line = "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.0";
    VLOG(4, "Proxy command: " << line);
    std::string request = line + "\r\n\r\n";
    if (!channel.WriteAll(request.data(), request.size())) return ChannelFailed();

    std::string answer;
    size_t end = std::string::npos;
    char buffer[1024];
    while (end == std::string::npos) {
        if (answer.size() >= kMaxProxyAnswer) {
            VLOG(1, "Proxy response too long: more than " << kMaxProxyAnswer << " bytes to CONNECT " << host << ":" << port);
            return Refused(EPROTO);
        }
        // The read is trimmed to the room left, so the answer can reach kMaxProxyAnswer but not
        // exceed it. An answer of exactly that size still succeeds if it holds the blank line.
        int n = channel.ReadSome(buffer, std::min(sizeof buffer, kMaxProxyAnswer - answer.size()));
        if (n < 0) return ChannelFailed();
        if (n == 0) {
            VLOG(1, "Proxy closed the connection during negotiation: CONNECT " << host << ":" << port << ", "
                                                                             << answer.size() << " bytes of answer");
            // Closing without a word counts as a refusal, closing in the middle of an answer as a
            // protocol error.
            return Refused(answer.empty() ? ECONNREFUSED : EPROTO);
        }
        answer.append(buffer, size_t(n));
        // Searches the whole answer again, because the four bytes can be split between two reads.
        end = answer.find("\r\n\r\n");
    }
    SProxyOutcome outcome;
    // Bytes read past the blank line already belong to the tunnel. They go back to the caller,
    // since they can't be read from the channel again.
    outcome.leftover = answer.substr(end + 4);
    answer.resize(end);
    VLOG(4, "Proxy response: " << LogText(answer));
    // "HTTP/1.x SSS reason"
    std::string status = answer.substr(0, answer.find("\r\n"));
    int code = 0;
    if (status.compare(0, 5, "HTTP/") == 0) {
        size_t blank = status.find(' ');
        // Makes sure three characters follow the blank: in "HTTP/1.0 200" the blank is at 8 and
        // the size is 12, which just fits. A code that is short or not numeric stays 0 and is
        // reported as not understood.
        if (blank != std::string::npos && blank + 4 <= status.size()) {
            std::string digits = status.substr(blank + 1, 3);
            if (digits.find_first_not_of("0123456789") == std::string::npos) code = atoi(digits.c_str());
        }
    }
    if (code == 0) {
        VLOG(1, "Proxy response not understood: " << LogText(status));
        return Refused(EPROTO);
    }
    if (code < 200 || code > 299) {
        VLOG(1, "Proxy refused the tunnel: " << LogText(status));
        return Refused(code == 401 || code == 403 || code == 407 ? EACCES : ECONNREFUSED);
    }
    return outcome;
}

// Runs the SOCKS v5 exchange in its fixed order: greeting, optional user and password, connect
// request, reply. Replies are read to their exact length, so the channel is left at the first byte
// of the tunnel.
SProxyOutcome DoSocks5(IProxyChannel& channel, const TProxySettings& settings, const std::string& host,
                       uint32_t port) {
    auto user = settings.find("socks_user");
    auto password = settings.find("socks_password");
    bool credentials = user != settings.end() && password != settings.end();
    // Host, user and password each travel behind a one-byte length, so 255 bytes is the limit.
    // Checking before the first write keeps a length from being cut to its low byte.
    if (host.size() > 255) {
        VLOG(1, "Socks v5 host name too long: " << host.size() << " bytes");
        return Refused(ENAMETOOLONG);
    }
    if (credentials && (user->second.size() > 255 || password->second.size() > 255)) {
        VLOG(1, "Socks v5 username/password auth failed, Username or password too long: tunnel to " << host << ":" << port);
        return Refused(EINVAL);
    }
    // Version, number of methods, then the methods: 2 is user and password, 0 is none. With
    // credentials both are offered, so a proxy that needs no login can pick 0 and the login step
    // is skipped.
    static const uint8_t kGreetingAuth[] = {5, 2, 2, 0};
    static const uint8_t kGreetingNone[] = {5, 1, 0};
    bool ok = credentials ? channel.WriteAll(kGreetingAuth, sizeof kGreetingAuth)
                          : channel.WriteAll(kGreetingNone, sizeof kGreetingNone);
    if (!ok) return ChannelFailed();

    SProxyOutcome failure;
    uint8_t reply[2];
    if (!ReadExactly(channel, reply, 2, failure)) return failure;
    if (reply[0] != 5) {
        VLOG(1, "Server responded with wrong socks version: " << Hex(reply[0]));
        return Refused(EPROTO);
    }
    if (reply[1] == 2) {
        if (!credentials) {
            VLOG(1, "Socks v5 username/password auth failed, Username or password not defined: tunnel to " << host << ":" << port);
            return Refused(EACCES);
        }
        std::string auth;
        // The login has its own version number, 1, not 5. For "alice" and "s3cret" the message is
        // 1, 5, the user, 6, the password: 14 bytes.
        auth.push_back(1);
        auth.push_back(char(user->second.size()));
        auth += user->second;
        auth.push_back(char(password->second.size()));
        auth += password->second;
        ok = channel.WriteAll(auth.data(), auth.size());
        // Wiped before the write result is looked at, so the failure path clears this copy too.
        platform::WipeSecret(auth);
        if (!ok) return ChannelFailed();
        if (!ReadExactly(channel, reply, 2, failure)) return failure;
        if (reply[1] != 0) {
            VLOG(1, "Socks v5 username/password auth failed, response code " << Hex(reply[1]));
            return Refused(EACCES);
        }
    } else if (reply[1] != 0) {
        VLOG(1, "No acceptable authentication method, response code " << Hex(reply[1]));
        // 0xFF means the proxy accepts none of the offered methods. When no credentials were
        // offered, this is reported as an access problem, otherwise as a refusal.
        return Refused(reply[1] == 0xFF && !credentials ? EACCES : ECONNREFUSED);
    }

    // Version 5, command connect, a reserved zero and address type 3, a host name: the proxy
    // resolves the name. The port follows with its high byte first, so 443 is sent as 1, 187.
    std::string request = {5, 1, 0, 3};
    request.push_back(char(host.size()));
    request += host;
    request.push_back(char((port >> 8) & 0xFF));
    request.push_back(char(port & 0xFF));
    if (!channel.WriteAll(request.data(), request.size())) return ChannelFailed();

    uint8_t head[4];
    if (!ReadExactly(channel, head, 4, failure)) return failure;
    if (head[0] != 5) {
        VLOG(1, "Server responded with wrong socks version: " << Hex(head[0]));
        return Refused(EPROTO);
    }
    if (head[1] != 0) {
        VLOG(1, "Connection rejected by socks server, response code " << Hex(head[1]));
        return Refused(ECONNREFUSED);
    }
    // The bound address and port are not used, but must be consumed: they precede the tunnel.
    size_t rest = 0;
    // The address type sets how much is left: 4 bytes for IPv4, 16 for IPv6, or a length byte and
    // that many for a name, plus 2 for the port.
    if (head[3] == 1) {
        rest = 4 + 2;
    } else if (head[3] == 4) {
        rest = 16 + 2;
    } else if (head[3] == 3) {
        uint8_t length = 0;
        if (!ReadExactly(channel, &length, 1, failure)) return failure;
        rest = size_t(length) + 2;
    } else {
        VLOG(1, "Socks v5 reply with unknown address type " << Hex(head[3]));
        return Refused(EPROTO);
    }
    // Fits the longest case, a name of 255 bytes and the 2 port bytes.
    uint8_t bound[257];
    if (!ReadExactly(channel, bound, rest, failure)) return failure;
    return SProxyOutcome();
}

}  // namespace velko
