#include "common/http/HttpClient.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <memory>

#include "common/http/HttpTestSupport.h"
#include "common/base/Logger.h"

namespace velko {
namespace {

using namespace http_testing;

// Answers by path: /ok, /echo (method, Host header, X-Test header and body), /status/<n>,
// /empty (closes without a byte), /hang (answers after 5 s), /big (100,000 bytes), /size/<n>
// (n bytes with their length), /chunked/<n> (n bytes in chunks), /close/<n> (n bytes ended by the
// connection's close).
const char* const kServer = R"PY(
import http.server, socketserver, ssl, sys, time

class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, code, body):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/ok"):
            self.answer(200, b"hello")
        elif self.path == "/echo":
            text = "%s\n%s\n%s\n" % (self.command, self.headers.get("Host"), self.headers.get("X-Test"))
            self.answer(200, text.encode() + body)
        elif self.path.startswith("/status/"):
            self.answer(int(self.path[8:]), b"status body")
        elif self.path == "/empty":
            self.close_connection = True
        elif self.path == "/hang":
            time.sleep(5)
            self.answer(200, b"late")
        elif self.path == "/big":
            self.answer(200, b"x" * 100000)
        elif self.path.startswith("/size/"):
            self.answer(200, b"s" * int(self.path[6:]))
        elif self.path.startswith("/chunked/"):
            # HTTP/1.1 chunks of at most 300 bytes: no length announced.
            left = int(self.path[9:])
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            while left > 0:
                n = min(left, 300)
                self.wfile.write(b"%x\r\n" % n + b"c" * n + b"\r\n")
                left -= n
            self.wfile.write(b"0\r\n\r\n")
            self.close_connection = True
        elif self.path.startswith("/close/"):
            # No length either: the body ends with the connection.
            self.wfile.write(b"HTTP/1.0 200 OK\r\n\r\n" + b"e" * int(self.path[7:]))
            self.close_connection = True
        else:
            self.answer(404, b"")

    do_GET = do_POST = do_PUT = handle_any

    def log_message(self, fmt, *args):
        sys.stderr.write("request: " + (fmt % args) + "\n")

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server = Server(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(sys.argv[3] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
server.serve_forever()
)PY";

struct SResult {
    bool done = false;
    THttpRequestId id = 0;
    SHttpResponse response;
    pthread_t thread{};
};

class HttpClientTest : public ::testing::Test {
protected:
    // A failed start fails each test in SetUp: a failure recorded here would make GoogleTest skip
    // the tests, and CTest count them as skipped. The server is ready when its port file appears
    // and failed when it ends; the limit only guards a hang (a loaded machine needs over 20 s).
    static void SetUpTestSuite() {
        s_Dir = new CTempDir;
        s_Server = new CProcess;
        s_Ready = false;
        if (!MakeCertificate(s_Dir->File("server"), {}, "/CN=localhost", "IP:127.0.0.1,DNS:localhost")) return;
        WriteFile(s_Dir->File("server.py"), kServer);
        if (!s_Server->Start({"python3", s_Dir->File("server.py"), s_Dir->File("server.crt"), s_Dir->File("server.key"),
                              s_Dir->File("port")},
                             s_Dir->File("server.log")))
            return;
        WaitUntil([] { return access(s_Dir->File("port").c_str(), R_OK) == 0 || !s_Server->Running(); }, 180.0);
        s_Port = atoi(ReadFile(s_Dir->File("port")).c_str());
        s_Ready = s_Port > 0;
    }
    static void TearDownTestSuite() {
        delete s_Server;
        delete s_Dir;
    }

    void SetUp() override {
        ASSERT_TRUE(s_Ready) << "the test server did not start: " << ReadFile(s_Dir->File("server.log"));
        ASSERT_TRUE(m_Client.Initialize(m_Loop));
        m_Client.SetCaFile(s_Dir->File("server.crt"));
        // The process environment must not decide anything in these tests.
        m_Client.SetProxyProvider([](const std::string&) { return std::map<std::string, std::string>(); });
    }

    static std::string Url(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(s_Port) + path;
    }

    THttpRequestId Start(SHttpRequest request, SResult& result) {
        request.completion = [&result](THttpRequestId id, const SHttpResponse& response) {
            EXPECT_FALSE(result.done) << "completion called twice";
            result.done = true;
            result.id = id;
            result.response = response;
            result.thread = pthread_self();
        };
        return m_Client.Perform(request);
    }

    bool RunUntil(const std::function<bool()>& done, double seconds = 10.0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            m_Loop.RunInMode(0.05, true);
        }
        return true;
    }

    SHttpResponse Get(const std::string& url) {
        SResult result;
        SHttpRequest request;
        request.url = url;
        EXPECT_GT(Start(request, result), 0);
        EXPECT_TRUE(RunUntil([&] { return result.done; }));
        return result.response;
    }

    static CTempDir* s_Dir;
    static CProcess* s_Server;
    static int s_Port;
    static bool s_Ready;
    CRunLoop m_Loop = CRunLoop::Current();
    CCurlHttpClient m_Client;
};
CTempDir* HttpClientTest::s_Dir = nullptr;
CProcess* HttpClientTest::s_Server = nullptr;
int HttpClientTest::s_Port = 0;
bool HttpClientTest::s_Ready = false;

TEST_F(HttpClientTest, HttpsGetTrustedThroughTheCaFile) {
    SResult result;
    SHttpRequest request;
    request.url = Url("/ok");
    THttpRequestId id = Start(request, result);
    ASSERT_GT(id, 0);
    EXPECT_EQ(1u, m_Client.OpenRequests());
    ASSERT_TRUE(RunUntil([&] { return result.done; }));
    EXPECT_EQ(id, result.id);
    EXPECT_EQ(200, result.response.statusCode);
    EXPECT_EQ(0u, result.response.statusLine.rfind("HTTP/1.0 200", 0)) << result.response.statusLine;
    EXPECT_EQ("hello", result.response.body);
    EXPECT_TRUE(pthread_equal(result.thread, pthread_self()));
    EXPECT_EQ(0u, m_Client.OpenRequests());
    // Ids grow by one per call.
    SResult second;
    EXPECT_EQ(id + 1, Start(request, second));
    ASSERT_TRUE(RunUntil([&] { return second.done; }));
}

TEST_F(HttpClientTest, SelfSignedServerRefusedWithTheSystemCas) {
    CMemoryLogger log(1);
    m_Client.SetCaFile("");
    SHttpResponse response = Get(Url("/ok"));
    EXPECT_EQ(-1, response.statusCode);
    EXPECT_TRUE(response.body.empty());
    bool named = false;
    for (const auto& line : log.Lines()) named |= line.find("certificate") != std::string::npos;
    EXPECT_TRUE(named);
}

TEST_F(HttpClientTest, ErrorStatusesReachTheCompletion) {
    for (int status : {404, 500, 503}) {
        SHttpResponse response = Get(Url("/status/" + std::to_string(status)));
        EXPECT_EQ(status, response.statusCode);
        EXPECT_NE(std::string::npos, response.statusLine.find(std::to_string(status))) << response.statusLine;
        EXPECT_EQ("status body", response.body);
    }
}

TEST_F(HttpClientTest, TransportFailuresGiveStatusMinusOne) {
    m_Client.SetMaxResponseBody(1000);
    EXPECT_EQ(-1, Get(Url("/empty")).statusCode);  // closed without a byte
    EXPECT_EQ(-1, Get(Url("/big")).statusCode);    // larger than allowed
    EXPECT_EQ(-1, Get("https://127.0.0.1:" + std::to_string(FreePort()) + "/ok").statusCode);  // nobody listens
}

// A request's own limit: an answer of exactly the limit arrives whole; one byte more fails the
// request (never a success cut at the limit), whether its length was announced, sent in chunks
// or left to the connection's close.
TEST_F(HttpClientTest, RequestSizeLimitFailsLongerAnswers) {
    m_Client.SetMaxResponseBody(10);  // the request's limit replaces the client's
    struct {
        std::string path;
        size_t limit;
        size_t expected;  // body size on success; 0: fails as too large
    } cases[] = {
        {"/size/1000", 1000, 1000},      {"/size/1001", 1000, 0},       {"/chunked/1000", 1000, 1000},
        {"/chunked/1001", 1000, 0},      {"/chunked/100000", 1000, 0},  {"/close/1000", 1000, 1000},
        {"/close/1001", 1000, 0},        {"/size/11", 0, 0},            {"/size/10", 0, 10},
    };
    for (const auto& c : cases) {
        SResult result;
        SHttpRequest request;
        request.url = Url(c.path);
        request.maxResponseBody = c.limit;
        ASSERT_GT(Start(request, result), 0) << c.path;
        ASSERT_TRUE(RunUntil([&] { return result.done; })) << c.path;
        if (c.expected) {
            EXPECT_EQ(200, result.response.statusCode) << c.path << ": " << result.response.error;
            EXPECT_EQ(c.expected, result.response.body.size()) << c.path;
            EXPECT_FALSE(result.response.tooLarge) << c.path;
            EXPECT_TRUE(result.response.error.empty()) << c.path;
        } else {
            const size_t limit = c.limit ? c.limit : 10;
            EXPECT_EQ(-1, result.response.statusCode) << c.path;
            EXPECT_TRUE(result.response.tooLarge) << c.path;
            EXPECT_TRUE(result.response.body.empty()) << c.path;
            EXPECT_EQ("answer larger than " + std::to_string(limit) + " bytes", result.response.error) << c.path;
        }
    }
    // Other failures say what went wrong, and are not taken for a size.
    SHttpResponse refused = Get("https://127.0.0.1:" + std::to_string(FreePort()) + "/ok");
    EXPECT_EQ(-1, refused.statusCode);
    EXPECT_FALSE(refused.tooLarge);
    EXPECT_FALSE(refused.error.empty());
}

TEST_F(HttpClientTest, MethodHeadersAndBodyAreSent) {
    SResult result;
    SHttpRequest request;
    request.method = "PUT";
    request.url = Url("/echo");
    request.headers["X-Test"] = "value 1";
    request.body = std::string("a\0b", 3);
    ASSERT_GT(Start(request, result), 0);
    ASSERT_TRUE(RunUntil([&] { return result.done; }));
    EXPECT_EQ("PUT\n127.0.0.1:" + std::to_string(s_Port) + "\nvalue 1\n" + std::string("a\0b", 3),
              result.response.body);
}

TEST_F(HttpClientTest, RequestsThatCannotStart) {
    const char* const urls[] = {"", "not a url", "ftp://127.0.0.1/file", "file:///etc/passwd", "https://"};
    for (const char* url : urls) {
        SHttpRequest request;
        request.url = url;
        EXPECT_EQ(-1, m_Client.Perform(request)) << url;
    }
    SHttpRequest injected;
    injected.url = Url("/ok");
    injected.headers["X-Test"] = "a\r\nX-Other: b";
    EXPECT_EQ(-1, m_Client.Perform(injected));
    SHttpRequest badMethod;
    badMethod.url = Url("/ok");
    badMethod.method = "GET / HTTP/1.1\r\n";
    EXPECT_EQ(-1, m_Client.Perform(badMethod));
    const CResult<THttpRequestId> refused = m_Client.Start(badMethod);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Error().reason, "not a usable request (URL, method or headers)");
    EXPECT_EQ(0u, m_Client.OpenRequests());
}

TEST_F(HttpClientTest, CancelledRequestNeverCompletes) {
    SResult hung, other;
    SHttpRequest request;
    request.url = Url("/hang");
    THttpRequestId id = Start(request, hung);
    ASSERT_GT(id, 0);
    m_Loop.RunInMode(0.2, false);  // the request is on the wire
    EXPECT_TRUE(m_Client.Cancel(id));
    EXPECT_FALSE(m_Client.Cancel(id));
    EXPECT_FALSE(m_Client.Cancel(12345));
    EXPECT_EQ(0u, m_Client.OpenRequests());
    // A later request finishes (and releases the cancelled one) while the first stays silent.
    request.url = Url("/ok");
    ASSERT_GT(Start(request, other), 0);
    ASSERT_TRUE(RunUntil([&] { return other.done; }));
    m_Loop.RunInMode(0.2, false);
    EXPECT_FALSE(hung.done);
}

TEST_F(HttpClientTest, CancelAllAndHaltStopEverything) {
    SResult a, b;
    SHttpRequest request;
    request.url = Url("/hang");
    ASSERT_GT(Start(request, a), 0);
    ASSERT_GT(Start(request, b), 0);
    m_Client.CancelAll();
    EXPECT_EQ(0u, m_Client.OpenRequests());
    m_Client.Halt();
    EXPECT_EQ(-1, m_Client.Perform(request));
    // The result says why, and names the URL without its query (which carries secrets).
    request.url = Url("/hang?key=s3cret");
    const CResult<THttpRequestId> refused = m_Client.Start(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Error().Text(), "start a request to " + UrlForLog(request.url) + ": the client is not running");
    EXPECT_EQ(refused.Error().Text().find("s3cret"), std::string::npos);
    m_Loop.RunInMode(0.2, false);
    EXPECT_FALSE(a.done);
    EXPECT_FALSE(b.done);
}

TEST_F(HttpClientTest, CompletionRunsOnTheClientsLoopWhenStartedElsewhere) {
    CThreadWithLoop thread;
    ASSERT_TRUE(thread.Start());
    CRunLoop loop = thread.GetLoop();
    auto client = std::make_unique<CCurlHttpClient>();
    ASSERT_TRUE(client->Initialize(loop));
    client->SetCaFile(s_Dir->File("server.crt"));
    client->SetProxyProvider([](const std::string&) { return std::map<std::string, std::string>(); });
    pthread_t loopThread{};
    ASSERT_TRUE(thread.CallQueue().CallWaitResponse([&] { loopThread = pthread_self(); }));
    std::atomic<bool> done{false};
    pthread_t completionThread{};
    int status = 0;
    SHttpRequest request;
    request.url = Url("/ok");
    request.completion = [&](THttpRequestId, const SHttpResponse& response) {
        completionThread = pthread_self();
        status = response.statusCode;
        done = true;
    };
    ASSERT_GT(client->Perform(request), 0);
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    EXPECT_TRUE(pthread_equal(loopThread, completionThread));
    EXPECT_EQ(200, status);
    client.reset();  // halts from this thread while the loop runs
}

TEST(HttpUrlForLog, DropsQueryFragmentAndCredentials) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example.com/v1/low_disk?token=abc&id=7", "https://api.example.com/v1/low_disk"},
        {"https://api.example.com/v1/x#frag?token=abc", "https://api.example.com/v1/x"},
        {"https://user:secret@api.example.com:8443/p?q", "https://api.example.com:8443/p"},
        {"https://api.example.com?token=abc", "https://api.example.com"},
        {"http://h/a@b/c?x=1", "http://h/a@b/c"},
        {"https://h/plain", "https://h/plain"},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(expected, UrlForLog(url)) << url;
}

TEST_F(HttpClientTest, LogsNeverCarryAQuery) {
    CMemoryLogger log(6);
    SHttpRequest bad;
    bad.url = "ftp://user:pw1@127.0.0.1/x?token=SECRET1";
    EXPECT_EQ(-1, m_Client.Perform(bad));
    Get(Url("/ok?token=SECRET2"));
    m_Client.SetCaFile("");
    Get(Url("/ok?token=SECRET3"));  // fails: its error line names the URL
    Get("https://127.0.0.1:" + std::to_string(FreePort()) + "/x?token=SECRET4");
    ASSERT_FALSE(log.Lines().empty());
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(std::string::npos, line.find("SECRET")) << line;
        EXPECT_EQ(std::string::npos, line.find("pw1")) << line;
    }
    EXPECT_TRUE(log.Contains("Cannot initialize connection to URL [ftp://127.0.0.1/x]"));
}

class HttpProxyTest : public HttpClientTest {
protected:
    // tinyproxy on a free port, logging to dir.
    bool StartProxy(CProcess& proxy, const CTempDir& dir, int& port) {
        port = FreePort();
        WriteFile(dir.File("tinyproxy.conf"), "Port " + std::to_string(port) +
                                                  "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                                  "MaxClients 8\nLogLevel Info\nLogFile \"" +
                                                  dir.File("tinyproxy.log") + "\"\n");
        if (!proxy.Start({"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")}, dir.File("stdout.log")))
            return false;
        return WaitUntil([&] { return PortAccepts(port); });
    }
    static int Connects(const CTempDir& dir) {
        std::string log = ReadFile(dir.File("tinyproxy.log"));
        int n = 0;
        for (size_t at = log.find("CONNECT"); at != std::string::npos; at = log.find("CONNECT", at + 1)) ++n;
        return n;
    }
};

TEST_F(HttpProxyTest, SettingsProxyTunnelsThroughTinyproxy) {
    CTempDir dir;
    CProcess proxy;
    int port = 0;
    ASSERT_TRUE(StartProxy(proxy, dir, port)) << ReadFile(dir.File("stdout.log"));
    m_Client.SetProxyProvider([port](const std::string& host) {
        EXPECT_EQ("127.0.0.1", host);
        return std::map<std::string, std::string>{
            {"https_enabled", "true"}, {"https_server", "127.0.0.1"}, {"https_port", std::to_string(port)}};
    });
    SHttpResponse response = Get(Url("/ok"));
    EXPECT_EQ(200, response.statusCode);
    EXPECT_EQ("hello", response.body);
    EXPECT_GE(Connects(dir), 1);
}

// The default provider reads the environment the way the configuration does, no_proxy included;
// an explicit "no proxy" is never overridden by curl's own reading of the environment.
TEST_F(HttpProxyTest, EnvironmentIsReadByTheProviderOnly) {
    CTempDir dir;
    CProcess proxy;
    int port = 0;
    ASSERT_TRUE(StartProxy(proxy, dir, port)) << ReadFile(dir.File("stdout.log"));
    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(port);
    setenv("https_proxy", proxyUrl.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");

    CCurlHttpClient client;
    ASSERT_TRUE(client.Initialize(m_Loop));
    client.SetCaFile(s_Dir->File("server.crt"));
    SResult viaProxy;
    SHttpRequest request;
    request.url = Url("/ok");
    request.completion = [&](THttpRequestId, const SHttpResponse& r) {
        viaProxy.done = true;
        viaProxy.response = r;
    };
    ASSERT_GT(client.Perform(request), 0);
    ASSERT_TRUE(RunUntil([&] { return viaProxy.done; }));
    EXPECT_EQ(200, viaProxy.response.statusCode);
    int connects = Connects(dir);
    EXPECT_GE(connects, 1);

    setenv("no_proxy", "127.0.0.1", 1);
    SResult direct;
    request.completion = [&](THttpRequestId, const SHttpResponse& r) {
        direct.done = true;
        direct.response = r;
    };
    ASSERT_GT(client.Perform(request), 0);
    ASSERT_TRUE(RunUntil([&] { return direct.done; }));
    EXPECT_EQ(200, direct.response.statusCode);

    // The fixture's client says "no proxy"; a dead proxy in the environment changes nothing.
    unsetenv("no_proxy");
    setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(FreePort())).c_str(), 1);
    EXPECT_EQ(200, Get(Url("/ok")).statusCode);
    unsetenv("https_proxy");
    EXPECT_EQ(connects, Connects(dir));
}

}  // namespace
}  // namespace velko
