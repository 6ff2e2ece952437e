/*
 * Checks how the agent reaches its service through a proxy, from reading the settings to a TLS
 * session running inside the tunnel. The settings tests feed a fake environment and a secret store
 * to the readers and look at the resulting map. The negotiation tests run the CONNECT and SOCKS 5
 * code against a scripted channel that plays back canned replies and records what was sent, so
 * both directions are compared byte for byte. The last group drives CSslConnection through
 * tinyproxy, microsocks or a hand-written responder to an emulator, where results arrive through
 * client callbacks on another thread and must be waited for.
 */
#include "Agent/shell/net/Proxies.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

#include "Agent/shell/net/NetTestSupport.h"
#include "platform/secrets/SecretStore.h"

namespace velko {
namespace {

using namespace net_testing;

// ---- settings from the environment ----

// The environment itself is parsed by config::ProxySettingsFromEnvironment (its table of cases
// lives with it); here only what the transport adds.
TEST(ProxySettings, EnvironmentThroughTheConfigurationParser) {
    const std::map<std::string, std::string> env = {{"https_proxy", "proxy.lan:3128"},
                                                    {"all_proxy", "socks5://s:1080"}};
    // The lookup hands out pointers into `env`, so the map has to outlive every call made through
    // it.
    TEnvironmentLookup lookup = [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    TProxySettings settings = ReadSystemProxySettings("service.example.net", lookup, nullptr);
    // With a null store nothing may be added, so the result must equal the parser's own output
    // exactly.
    EXPECT_EQ(config::ProxySettingsFromEnvironment(lookup, "service.example.net"), settings);
    // https_proxy comes before all_proxy: the tunnel goes through the HTTPS proxy.
    EXPECT_TRUE(UsesHttpsProxy(settings));
    EXPECT_EQ("proxy.lan", settings["https_server"]);
    EXPECT_EQ("3128", settings["https_port"]);
    // No store, no credentials.
    EXPECT_EQ(0u, settings.count("socks_user"));
}

// The stored item splits at its first colon only: "alice:s3:cret" gives user "alice" and password
// "s3:cret", so a password may itself contain colons.
TEST(ProxySettings, SocksCredentialsFromTheSecretStore) {
    CTempDir home;
    // Redirects the user data directory before the store is constructed, which keeps the test's
    // items apart from the real ones of whoever runs it.
    setenv("XDG_DATA_HOME", home.Path().c_str(), 1);
    platform::CSecretStore store(platform::CSecretStore::kFilesOnly);
    ASSERT_TRUE(store.Store(kSocksSecretService, "socks.lan", "alice:s3:cret"));
    TEnvironmentLookup lookup = [](const char* name) -> const char* {
        return std::string(name) == "all_proxy" ? "socks5://socks.lan:1080" : nullptr;
    };
    TProxySettings settings = ReadSystemProxySettings("service", lookup, &store);
    EXPECT_EQ("alice", settings["socks_user"]);
    EXPECT_EQ("s3:cret", settings["socks_password"]);
    // Credentials in the URL win over the store.
    TEnvironmentLookup withUser = [](const char* name) -> const char* {
        return std::string(name) == "all_proxy" ? "socks5://bob:pw@socks.lan:1080" : nullptr;
    };
    // The same store still holds alice's item for socks.lan, so getting bob shows precedence and
    // not just an empty store.
    settings = ReadSystemProxySettings("service", withUser, &store);
    EXPECT_EQ("bob", settings["socks_user"]);
    EXPECT_EQ("pw", settings["socks_password"]);
    // An item that is not "user:password" adds nothing; an HTTPS proxy never gets credentials.
    ASSERT_TRUE(store.Store(kSocksSecretService, "other.lan", "no-colon"));
    TProxySettings other = {{"socks_enabled", "true"}, {"socks_server", "other.lan"}, {"socks_port", "1080"}};
    AddSocksCredentials(other, &store);
    EXPECT_EQ(0u, other.count("socks_user"));
    // The host is deliberately socks.lan, for which an item exists: the credentials stay out
    // because the proxy is not a SOCKS one, not because the lookup found nothing.
    TProxySettings https = {{"https_enabled", "true"}, {"https_server", "socks.lan"}, {"https_port", "3128"}};
    AddSocksCredentials(https, &store);
    EXPECT_EQ(0u, https.count("socks_user"));
    // The environment belongs to the whole process, so a variable left set would reach the tests
    // that run later.
    unsetenv("XDG_DATA_HOME");
}

TEST(ProxySettings, EnabledFlags) {
    EXPECT_TRUE(UsesHttpsProxy({{"https_enabled", "1"}}));
    EXPECT_FALSE(UsesHttpsProxy({{"https_enabled", "yes"}}));
    EXPECT_TRUE(UsesSocksProxy({{"socks_enabled", "true"}}));
    std::string host;
    uint32_t port = 0;
    CMemoryLogger log;
    // Each failing call leaves out exactly one key, so the logged message can be tied to that key:
    // here the server, below the port.
    EXPECT_FALSE(GetProxyEndpoint({{"https_enabled", "true"}, {"https_port", "1"}}, true, host, port));
    EXPECT_TRUE(log.Contains("HTTPS proxy server not defined"));
    EXPECT_FALSE(GetProxyEndpoint({{"socks_server", "s"}}, false, host, port));
    EXPECT_TRUE(log.Contains("Socks proxy port not defined"));
    // The settings carry no "socks_enabled" here: the endpoint is looked up by the boolean
    // argument alone, and whether the proxy is in use is a separate question.
    EXPECT_TRUE(GetProxyEndpoint({{"socks_server", "s"}, {"socks_port", "1080"}}, false, host, port));
    EXPECT_EQ(1080u, port);
}

// ---- negotiation over a scripted channel ----

class CScriptedChannel : public IProxyChannel {
public:
    // Each element of `replies` is one arrival from the proxy. A read never joins two elements, so
    // the way a script is cut decides how the reply is fragmented.
    explicit CScriptedChannel(std::deque<std::string> replies) : m_Replies(std::move(replies)) {}
    bool WriteAll(const void* data, size_t size) override {
        written.append(static_cast<const char*>(data), size);
        return true;
    }
    // Hands out at most `size` bytes of the front element and keeps the rest: a 10-byte reply read
    // with size 4 returns 4 and leaves 6 for the next call.
    int ReadSome(void* buffer, size_t size) override {
        // A used-up script reads as end of stream, not as a channel failure, so a truncated reply
        // looks like a proxy that hung up.
        if (m_Replies.empty()) return 0;
        std::string& front = m_Replies.front();
        size_t n = std::min(size, front.size());
        memcpy(buffer, front.data(), n);
        front.erase(0, n);
        // An emptied element must go at once, or the next read would return 0 and be taken for the
        // end of the stream.
        if (front.empty()) m_Replies.pop_front();
        return int(n);
    }
    std::string written;
    // Bytes the negotiation left in the channel; this is how the SOCKS tests notice a reply read
    // too short or too far.
    size_t Unread() const {
        size_t n = 0;
        for (const auto& r : m_Replies) n += r.size();
        return n;
    }

private:
    std::deque<std::string> m_Replies;
};

// One scripted answer with its expected outcome. `leftover` is compared as a C string, so the
// expected tunnel bytes cannot include a zero byte.
struct SHttpCase {
    const char* name;
    std::deque<std::string> replies;
    EProxyResult result;
    long code;
    const char* leftover;
};
// CTest shows the parameter beside the test's name: the case's name, not its bytes.
void PrintTo(const SHttpCase& c, std::ostream* out) { *out << c.name; }

class HttpsConnectTest : public ::testing::TestWithParam<SHttpCase> {};

TEST_P(HttpsConnectTest, AnswerDecidesTheTunnel) {
    CScriptedChannel channel(GetParam().replies);
    SProxyOutcome outcome = DoHttpsProxyConnect(channel, {}, "service.example.net", 4833);
    // Holds for every case, even the one with no reply at all, because the request goes out before
    // anything is read. Empty settings add no header lines.
    EXPECT_EQ("CONNECT service.example.net:4833 HTTP/1.0\r\n\r\n", channel.written);
    EXPECT_EQ(GetParam().result, outcome.result);
    EXPECT_EQ(GetParam().code, outcome.error.code);
    EXPECT_EQ(GetParam().leftover, outcome.leftover);
}

// Cuts a text into one-byte arrivals, so the blank line that ends the header is itself spread over
// four reads.
std::deque<std::string> Bytes(const std::string& text) {
    std::deque<std::string> out;
    for (char c : text) out.push_back(std::string(1, c));
    return out;
}

// Neighbouring cases mark the borders: silence is ECONNREFUSED, while an answer cut off before its
// blank line is EPROTO. EndlessHeader has a good 200 status but sends 17 + 9000 = 9017 bytes
// without a blank line, above the 8192 of kMaxProxyAnswer. The lambda's names become part of the
// test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Answers, HttpsConnectTest,
    ::testing::Values(
        SHttpCase{"Ok", {"HTTP/1.0 200 Connection established\r\n\r\n"}, EProxyResult::kConnected, 0, ""},
        SHttpCase{"SplitAcrossReads", Bytes("HTTP/1.1 200 OK\r\nVia: x\r\n\r\n"), EProxyResult::kConnected, 0, ""},
        SHttpCase{"TunnelBytesKept", {"HTTP/1.1 200 OK\r\n\r\n\x16\x03"}, EProxyResult::kConnected, 0, "\x16\x03"},
        SHttpCase{"AuthenticationRequired",
                  {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"},
                  EProxyResult::kRefused, EACCES, ""},
        SHttpCase{"Forbidden", {"HTTP/1.1 403 Forbidden\r\n\r\n"}, EProxyResult::kRefused, EACCES, ""},
        SHttpCase{"BadGateway", {"HTTP/1.1 502 Bad Gateway\r\n\r\n"}, EProxyResult::kRefused, ECONNREFUSED, ""},
        SHttpCase{"NotHttp", {"SSH-2.0-OpenSSH\r\n\r\n"}, EProxyResult::kRefused, EPROTO, ""},
        SHttpCase{"ClosedEarly", {"HTTP/1.1 200 OK\r\n"}, EProxyResult::kRefused, EPROTO, ""},
        SHttpCase{"NothingAtAll", {}, EProxyResult::kRefused, ECONNREFUSED, ""},
        SHttpCase{"EndlessHeader", {"HTTP/1.1 200 OK\r\n" + std::string(9000, 'h')}, EProxyResult::kRefused, EPROTO,
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The loop variable is unsigned on purpose: a byte such as 0xe1 held in a signed char would be
// negative and index outside the digit table.
std::string Hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

TEST(Socks5, WithoutCredentialsOffersNoAuthentication) {
    // The explicit lengths are needed because the replies contain zero bytes, at which a plain C
    // string would end.
    CScriptedChannel channel({std::string("\x05\x00", 2), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x12\xe1", 10)});
    SProxyOutcome outcome = DoSocks5(channel, {}, "svc", 4833);
    EXPECT_EQ(EProxyResult::kConnected, outcome.result);
    // The greeting 05 01 00 offers one method, no authentication. The request then carries the
    // name with its length (03, "svc") and the port in network order: 4833 is 0x12e1.
    EXPECT_EQ("050100" "05010003" "03" + Hex("svc") + "12e1", Hex(channel.written));
    EXPECT_EQ(0u, channel.Unread());
}

TEST(Socks5, CredentialsOfferedButSkippedWhenTheProxyNeedsNone) {
    TProxySettings settings = {{"socks_user", "u"}, {"socks_password", "p"}};
    CScriptedChannel channel({std::string("\x05\x00", 2), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10)});
    EXPECT_EQ(EProxyResult::kConnected, DoSocks5(channel, settings, "svc", 443).result);
    // Two methods are offered, 00 and 02. The proxy picks 00, so the request follows directly with
    // no user name or password on the wire; 443 is 0x01bb.
    EXPECT_EQ("05020200" "05010003" "03" + Hex("svc") + "01bb", Hex(channel.written));
}

TEST(Socks5, UserPasswordAndALongHostName) {
    TProxySettings settings = {{"socks_user", "alice"}, {"socks_password", "pw"}};
    // 255 is the longest name the one-byte length field can express, and it appears as ff in the
    // expected bytes.
    std::string host(255, 'h');
    // The bound address comes as a domain name: it must be consumed whole, nothing more.
    std::string reply = std::string("\x05\x00\x00\x03\x04", 5) + "host" + std::string("\x01\x02", 2);
    // "TLS" plays the first bytes of the tunnel. The reply before it is 5 + 4 + 2 = 11 bytes long,
    // which the reader can only know from the length byte inside it.
    CScriptedChannel channel({std::string("\x05\x02", 2), std::string("\x01\x00", 2), reply, "TLS"});
    EXPECT_EQ(EProxyResult::kConnected, DoSocks5(channel, settings, host, 4833).result);
    EXPECT_EQ("05020200" "0105" + Hex("alice") + "02" + Hex("pw") + "05010003" "ff" + Hex(host) + "12e1",
              Hex(channel.written));
    EXPECT_EQ(3u, channel.Unread());
}

// One way for a SOCKS proxy to refuse, with the error code and a part of the log line that must
// explain it.
struct SSocksFailure {
    const char* name;
    TProxySettings settings;
    std::deque<std::string> replies;
    long code;
    const char* logged;
};
void PrintTo(const SSocksFailure& c, std::ostream* out) { *out << c.name; }

class Socks5FailureTest : public ::testing::TestWithParam<SSocksFailure> {};

TEST_P(Socks5FailureTest, Refuses) {
    // Created before the negotiation starts, so that it captures the lines the refusal logs.
    CMemoryLogger log;
    CScriptedChannel channel(GetParam().replies);
    SProxyOutcome outcome = DoSocks5(channel, GetParam().settings, "svc", 443);
    EXPECT_EQ(EProxyResult::kRefused, outcome.result);
    EXPECT_EQ(GetParam().code, outcome.error.code);
    EXPECT_TRUE(log.Contains(GetParam().logged)) << ::testing::PrintToString(log.Lines());
}

const TProxySettings kCredentials = {{"socks_user", "u"}, {"socks_password", "p"}};

// ConnectRejected stops after the four header bytes, so the refusal has to be decided from the
// response code before any address is read; otherwise the log would speak of a closed connection.
// TruncatedBoundAddress is the opposite: a successful code followed by one of the four IPv4
// address bytes.
INSTANTIATE_TEST_SUITE_P(
    Replies, Socks5FailureTest,
    ::testing::Values(
        SSocksFailure{"SingleByte", {}, {std::string("\x05", 1)}, ECONNREFUSED, "closed the connection"},
        SSocksFailure{"WrongVersion", {}, {std::string("\x04\x00", 2)}, EPROTO,
                      "Server responded with wrong socks version: 0x4"},
        SSocksFailure{"NoAcceptableMethod", {}, {std::string("\x05\xff", 2)}, EACCES,
                      "No acceptable authentication method, response code 0xff"},
        SSocksFailure{"AuthWithoutCredentials", {}, {std::string("\x05\x02", 2)}, EACCES,
                      "Username or password not defined"},
        SSocksFailure{"AuthRejected", kCredentials, {std::string("\x05\x02", 2), std::string("\x01\x01", 2)}, EACCES,
                      "Socks v5 username/password auth failed, response code 0x1"},
        SSocksFailure{"ConnectRejected", {}, {std::string("\x05\x00", 2), std::string("\x05\x05\x00\x01", 4)},
                      ECONNREFUSED, "Connection rejected by socks server, response code 0x5"},
        SSocksFailure{"TruncatedBoundAddress", {}, {std::string("\x05\x00", 2), std::string("\x05\x00\x00\x01\x7f", 5)},
                      ECONNREFUSED, "closed the connection"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- through real proxies to the emulator ----

class ProxyTunnelTest : public CConnectionSuite {
protected:
    // Starts an attempt to the emulator. The settings go in before Connect because its thread
    // reads them, and the fingerprint is decoded because validation compares raw digests. The 0
    // from Connect only means that the thread started; the outcome comes through m_Client.
    void Connect(const TProxySettings& proxy) {
        m_Connection = new CSslConnection;
        m_Connection->Initialize("127.0.0.1", uint32_t(s_Emulator->ports[0]), &m_Client);
        SSslSettings ssl;
        ssl.trustedFingerprints.push_back(HexDecode(s_Emulator->fingerprint));
        m_Connection->SetSslSettings(ssl);
        m_Connection->SetProxySettings(proxy);
        ASSERT_EQ(0, m_Connection->Connect());
    }
    void ExpectEcho() {
        ASSERT_TRUE(m_Client.WaitFor(CRecordingClient::kEstablish)) << ::testing::PrintToString(m_Log.Lines());
        // The header holds zero bytes, hence the explicit length of 14; with "hello" the frame is
        // 19 bytes.
        std::string frame = std::string("KX\x00\x00\x00\x13\x00\x00\x00\xfa\x00\x00\x00\x01", 14) + "hello";
        m_Client.Send(frame);
        // Gets the connection thread out of its poll to run another communication step, in which
        // the client is offered the chance to write.
        m_Connection->WakeUp();
        ASSERT_TRUE(m_Client.WaitReceived(frame.size()));
        EXPECT_EQ(frame, m_Client.Received());
    }

};

TEST_F(ProxyTunnelTest, HttpsConnectThroughTinyproxy) {
    CTempDir dir;
    int port = FreePort();
    WriteFile(dir.File("tinyproxy.conf"), "Port " + std::to_string(port) +
                                              "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 8\n"
                                              "LogLevel Info\nLogFile \"" + dir.File("tinyproxy.log") + "\"\n");
    CProcess proxy;
    ASSERT_TRUE(proxy.Start({"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")}, dir.File("stdout.log")));
    // A started process is not yet a listening one; connecting sooner could be refused and fail
    // the test for the wrong reason.
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port); })) << ReadFile(dir.File("stdout.log"));
    Connect({{"https_enabled", "true"}, {"https_server", "127.0.0.1"}, {"https_port", std::to_string(port)}});
    ExpectEcho();
    EXPECT_TRUE(m_Log.Contains("Proxy response: HTTP/1.0 200"));
    // The proxy's own log shows that the session really went through it and not straight to the
    // emulator.
    EXPECT_NE(std::string::npos, ReadFile(dir.File("tinyproxy.log")).find("CONNECT"));
}

TEST_F(ProxyTunnelTest, ProxyAskingForAuthenticationFailsTheAttempt) {
    CListener listener;
    std::string request;
    // The responder fills `request` without a lock, so the test may look at it only after the
    // join.
    std::thread responder([&] {
        int fd = listener.Accept();
        char buffer[512];
        ssize_t n;
        // The request may arrive in pieces, so reading goes on until its blank line, or stops at
        // end of stream or an error.
        while (request.find("\r\n\r\n") == std::string::npos && (n = read(fd, buffer, sizeof buffer)) > 0)
            request.append(buffer, size_t(n));
        std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                             "Content-Length: 0\r\n\r\n";
        (void)!write(fd, answer.data(), answer.size());
        // Keeps the socket open until the agent hangs up, so it is the 407 that ends the attempt
        // and not a connection closed by the proxy.
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
        close(fd);
    });
    Connect({{"https_enabled", "1"}, {"https_server", "127.0.0.1"}, {"https_port", std::to_string(listener.Port())}});
    EXPECT_EQ(CRecordingClient::kError, m_Client.WaitEnd());
    EXPECT_EQ(EACCES, m_Client.Error().code);
    EXPECT_TRUE(m_Log.Contains("Proxy refused the tunnel: HTTP/1.1 407"));
    m_Connection->Close();
    EXPECT_TRUE(NoConnectionThreads());
    responder.join();
    // Position 0 means that the request starts with the CONNECT line and has no header before the
    // blank line.
    EXPECT_EQ(0u, request.find("CONNECT 127.0.0.1:" + std::to_string(s_Emulator->ports[0]) + " HTTP/1.0\r\n\r\n"));
}

TEST_F(ProxyTunnelTest, Socks5WithUserAndPasswordThroughMicrosocks) {
    CTempDir dir;
    int port = FreePort();
    CProcess proxy;
    ASSERT_TRUE(proxy.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"},
                            dir.File("socks.log")));
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port); }));
    TProxySettings socks = {{"socks_enabled", "true"},
                            {"socks_server", "127.0.0.1"},
                            {"socks_port", std::to_string(port)},
                            {"socks_user", "alice"},
                            {"socks_password", "s3cret"}};
    Connect(socks);
    ExpectEcho();
    m_Connection->Close();
    EXPECT_TRUE(NoConnectionThreads());

    // A wrong password is a failed attempt with the refusal as its error.
    CRecordingClient refusedClient;
    socks["socks_password"] = "wrong";
    // No fingerprint is set on this connection: the proxy refuses the password before TLS starts,
    // so certificate validation is never reached.
    CSmartPtr<CSslConnection*> refused = new CSslConnection;
    refused->Initialize("127.0.0.1", uint32_t(s_Emulator->ports[0]), &refusedClient);
    refused->SetProxySettings(socks);
    // Even an attempt that is bound to fail starts with 0, since the proxy is contacted on the
    // connection's thread.
    ASSERT_EQ(0, refused->Connect());
    EXPECT_EQ(CRecordingClient::kError, refusedClient.WaitEnd());
    EXPECT_EQ(EACCES, refusedClient.Error().code);
    refused->Close();
    EXPECT_TRUE(NoConnectionThreads());  // before refusedClient goes with this scope
}

// With the port missing, the endpoint lookup fails before any socket is opened, and the client
// receives EINVAL as the attempt's error.
TEST_F(ProxyTunnelTest, IncompleteProxySettingsFailTheAttempt) {
    Connect({{"socks_enabled", "true"}, {"socks_server", "127.0.0.1"}});
    EXPECT_EQ(CRecordingClient::kError, m_Client.WaitEnd());
    EXPECT_EQ(EINVAL, m_Client.Error().code);
    EXPECT_TRUE(m_Log.Contains("Socks proxy port not defined"));
}

}  // namespace
}  // namespace velko
