/*
 * Performs HTTP and HTTPS requests with curl's multi interface, driven by one event loop. Start
 * checks and prepares a request under the mutex, records it as open and hands it to curl on the
 * loop's thread, directly or through the call queue. curl names the sockets and the deadline it
 * needs through SocketCallback and TimerCallback; OnSocket and OnTimer report events back, and
 * ProcessMessages then passes finished transfers to Complete, which calls the completion. The
 * mutex guards the request lists, settings and cancel flags, while curl itself is driven on the
 * loop's thread. Initialize must succeed before the first request, and Halt is final.
 */
#include "common/http/HttpClient.h"

#include <curl/curl.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/base/Logger.h"
#include "common/config/ConfigurationProxy.h"
#include "common/os/LoopbackGuard.h"

namespace velko {

namespace {

void GlobalCurlInit() {
    // curl's global setup belongs to the process, not to a client, so several clients on different
    // threads share this one call.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsEnabled(const std::map<std::string, std::string>& settings, const char* key) {
    auto it = settings.find(key);
    // The comparison is exact: \"TRUE\" or \"yes\" counts as off, and so does a missing key.
    return it != settings.end() && (it->second == "true" || it->second == "1");
}

std::string Setting(const std::map<std::string, std::string>& settings, const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

bool IsPort(const std::string& text) {
    // Five digits at most keep the sum below 100000, so it cannot overflow. \"0\" and \"65536\"
    // pass the digit check and are refused by the range check at the end.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    return value > 0 && value <= 65535;
}

// An IPv6 address needs brackets before a port can follow: \"::1\" becomes \"[::1]\", and a host
// that already has them stays as it is. An empty host contains no colon, so front() is not reached
// for it.
std::string ProxyHostForUrl(const std::string& host) {
    return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

// Text that goes into the request line or a header must not be able to start another header.
bool IsHeaderSafe(const std::string& text) {
    for (char c : text) {
        // The NUL is refused as well because curl receives these texts as C strings and would cut
        // them off there.
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

bool IsToken(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        // strchr also finds the terminating NUL of its list, but a zero byte has already been
        // refused by the first comparison.
        if (c <= 32 || c >= 127 || strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
}

}  // namespace

std::string UrlForLog(const std::string& url) {
    std::string out = url.substr(0, url.find_first_of("?#"));
    size_t scheme = out.find("://");
    size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    size_t authorityEnd = out.find('/', authority);
    if (authorityEnd == std::string::npos) authorityEnd = out.size();
    // The search runs backwards from the end of the authority, so an @ in the path is left alone
    // and one inside a password does not end the cut too early.
    size_t at = out.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= authority) out.erase(authority, at + 1 - authority);
    return out;
}

// Exists from a successful Initialize until ReleaseCurl; the callbacks take an empty m_Curl as the
// sign that curl is gone. sockets maps a descriptor to its source in the loop, and a timer of 0
// means that none is set.
struct CCurlHttpClient::SCurlState {
    CURLM* multi = nullptr;
    std::map<int, platform::CEventLoop::Id> sockets;
    platform::CEventLoop::Id timer = 0;
};

// One transfer with its curl handle and the answer collected so far. It is reference counted
// because the open list, the cancelled list and calls waiting in the queue can each hold it; the
// handle must be out of the multi before the last reference goes.
class CCurlHttpClient::CRequest : public CReferenceCounted {
public:
    CRequest(CCurlHttpClient* client, THttpRequestId id) : m_Client(client), m_Id(id) {}
    ~CRequest() override {
        if (m_Headers) curl_slist_free_all(m_Headers);
        if (m_Easy) curl_easy_cleanup(m_Easy);
    }

    bool Start(const SHttpRequest& request, const std::string& caFile, const THttpProxyProvider& proxies,
               size_t maxBody);

    static size_t OnBody(char* data, size_t size, size_t count, void* self) {
        auto* request = static_cast<CRequest*>(self);
        size_t bytes = size * count;
        // Checked before appending, so the stored body never exceeds the limit; a body of exactly
        // the limit passes. m_TooLarge lets Complete tell this stop from other write errors.
        if (request->m_Response.body.size() + bytes > request->m_MaxBody) {
            request->m_TooLarge = true;
            return 0;  // fails the transfer with CURLE_WRITE_ERROR
        }
        request->m_Response.body.append(data, bytes);
        return bytes;
    }
    // Test builds: every address curl is about to connect to passes the loopback guard.
    static curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
        if (!loopback_guard::AllowAddress(&address->addr, address->addrlen, "web request")) return CURL_SOCKET_BAD;
        // Close-on-exec keeps the connection from being inherited by programs the process starts.
        return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto* request = static_cast<CRequest*>(self);
        size_t bytes = size * count;
        // curl hands over one header line without a terminating NUL, so the length has to be
        // given.
        std::string line(data, bytes);
        // Each answer (an interim 1xx, then the final one) starts with its status line.
        if (line.rfind("HTTP/", 0) == 0) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            request->m_Response.statusLine = line;
        }
        return bytes;
    }

    CCurlHttpClient* m_Client;
    THttpRequestId m_Id;
    std::function<void(THttpRequestId, const SHttpResponse&)> m_Completion;
    bool m_Cancelled = false;  // under the client's mutex
    bool m_InMulti = false;    // loop thread only
    CURL* m_Easy = nullptr;
    curl_slist* m_Headers = nullptr;
    std::string m_UrlForLog;
    SHttpResponse m_Response;
    size_t m_MaxBody = kDefaultMaxResponseBody;
    bool m_TooLarge = false;
    // curl writes here during the transfer, so the buffer has to live as long as the handle. It
    // stays empty when curl has no details to give.
    char m_ErrorBuffer[CURL_ERROR_SIZE] = {};
};

// Prepares the handle without any transfer. It runs with the client's mutex held, and so does the
// proxy provider it calls. On false the caller drops the request, whose destructor frees whatever
// was already created.
bool CCurlHttpClient::CRequest::Start(const SHttpRequest& request, const std::string& caFile,
                                      const THttpProxyProvider& proxies, size_t maxBody) {
    m_UrlForLog = UrlForLog(request.url);
    m_MaxBody = maxBody;

    // 1. The URL: scheme, host, explicit port.
    CURLU* url = curl_url();
    if (!url) return false;
    std::string scheme, host;
    long port = 0;
    // Without flags curl guesses no scheme, so a URL such as \"h.example/x\" is refused here.
    bool parsed = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK;
    if (parsed) {
        // curl allocates each part and the code must free it. Setting part to null in between
        // means that a failed call cannot lead to the previous string being freed again.
        char* part = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
        curl_free(part);
        part = nullptr;
        if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
        curl_free(part);
        part = nullptr;
        if (curl_url_get(url, CURLUPART_PORT, &part, 0) == CURLUE_OK) port = strtol(part, nullptr, 10);
        curl_free(part);
    }
    curl_url_cleanup(url);
    // tolower is undefined for negative values, hence the cast by way of unsigned char.
    for (char& c : scheme) c = char(tolower(static_cast<unsigned char>(c)));
    bool secure = scheme == "https";
    if (!parsed || host.empty() || (!secure && scheme != "http")) return false;
    if (!IsToken(request.method)) return false;
    // One bad header refuses the whole request; it is not dropped silently. A value such as
    // \"a\\r\\nX: b\" would otherwise reach the server as two headers.
    for (const auto& [name, value] : request.headers) {
        if (!IsToken(name) || !IsHeaderSafe(value)) return false;
    }
    // Stays 0 when the URL names no port. The number is used for the log line; curl takes the port
    // from the URL itself.
    if (port == 0) port = secure ? 443 : 80;
    if (!loopback_guard::AllowHost(host, "web request")) return false;

    // 2. The transfer.
    m_Easy = curl_easy_init();
    bool ok = m_Easy != nullptr;
    VLOG(4, "http client: reqId: " << m_Id << " connection [" << host << ":" << port
                                   << "]: " << (ok ? "success" : "failure"));
    if (!ok) return false;
    // Collects failures in ok, so the options can be set in sequence and the result returned at
    // the end. curl_easy_setopt is variadic and cannot convert its argument, which is why the
    // numbers are passed as long or curl_off_t.
    auto set = [&](CURLoption option, auto value) {
        if (curl_easy_setopt(m_Easy, option, value) != CURLE_OK) ok = false;
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // One request per connection, answered in HTTP/1.0 and ended by the server's close.
    set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    // The given file replaces curl's default certificates: clearing the directory as well keeps
    // the built-in one from being consulted next to it.
    if (!caFile.empty()) {
        set(CURLOPT_CAINFO, caFile.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(maxBody));
    set(CURLOPT_ERRORBUFFER, m_ErrorBuffer);
    set(CURLOPT_WRITEFUNCTION, &CRequest::OnBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_HEADERFUNCTION, &CRequest::OnHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));

    // Proxies: SOCKS first, then an HTTPS (CONNECT) proxy; otherwise an explicit "none", so
    // that curl does not read the environment on its own.
    std::map<std::string, std::string> proxy = proxies ? proxies(host) : std::map<std::string, std::string>();
    std::string proxyUrl;
    if (IsEnabled(proxy, "socks_enabled") && !Setting(proxy, "socks_server").empty()) {
        std::string proxyPort = Setting(proxy, "socks_port");
        if (!IsPort(proxyPort)) proxyPort = "1080";
        proxyUrl = "socks5h://" + ProxyHostForUrl(Setting(proxy, "socks_server")) + ":" + proxyPort;
        // Passed as separate options, so characters that are special in a URL need no escaping.
        // curl copies string options, so the temporary strings may end with the statement.
        if (!Setting(proxy, "socks_user").empty()) {
            set(CURLOPT_PROXYUSERNAME, Setting(proxy, "socks_user").c_str());
            set(CURLOPT_PROXYPASSWORD, Setting(proxy, "socks_password").c_str());
        }
        VLOG(4, "SOCKS proxy: " << Setting(proxy, "socks_server") << ":" << proxyPort);
    } else if (IsEnabled(proxy, "https_enabled") && !Setting(proxy, "https_server").empty()) {
        std::string proxyPort = Setting(proxy, "https_port");
        if (!IsPort(proxyPort)) proxyPort = "80";
        // The connection to the proxy itself is plain HTTP; the request then travels through a
        // CONNECT tunnel, inside which TLS runs up to the target.
        proxyUrl = "http://" + ProxyHostForUrl(Setting(proxy, "https_server")) + ":" + proxyPort;
        set(CURLOPT_HTTPPROXYTUNNEL, 1L);
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        VLOG(4, "HTTPS proxy: " << Setting(proxy, "https_server") << ":" << proxyPort);
    }
    set(CURLOPT_PROXY, proxyUrl.c_str());
    if (loopback_guard::Active()) {
        // The guard wants the bare host, so it is taken from the settings again and not from the
        // URL with its brackets and port.
        const std::string proxyHost = Setting(proxy, proxyUrl.rfind("socks", 0) == 0 ? "socks_server" : "https_server");
        if (!proxyUrl.empty() && !loopback_guard::AllowHost(proxyHost, "web proxy")) return false;
        set(CURLOPT_OPENSOCKETFUNCTION, &CRequest::OnOpenSocket);
    }

    // Method, headers, body.
    if (!request.body.empty()) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        set(CURLOPT_COPYPOSTFIELDS, request.body.data());
    }
    // HEAD needs its own option, or curl would wait for a body that does not come. Otherwise curl
    // picks GET without a body and POST with one, so just the other combinations, such as PUT with
    // a body or POST without, need the method spelled out.
    if (request.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (request.method != (request.body.empty() ? "GET" : "POST")) {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    for (const auto& [name, value] : request.headers) {
        // On failure curl returns null and leaves the list as it was, so m_Headers is replaced
        // only after the check and the old list is still freed by the destructor.
        curl_slist* next = curl_slist_append(m_Headers, (name + ": " + value).c_str());
        if (!next) {
            ok = false;
            break;
        }
        m_Headers = next;
    }
    // curl keeps a pointer to this list and does not copy it, so the list stays with the request
    // until the handle is finished.
    if (m_Headers) set(CURLOPT_HTTPHEADER, m_Headers);
    m_Completion = request.completion;
    return ok;
}

CCurlHttpClient::CCurlHttpClient() : m_ProxyProvider([](const std::string& host) {
    return config::ProxySettingsFromEnvironment(host);
}) {}

CCurlHttpClient::~CCurlHttpClient() { Halt(); }

bool CCurlHttpClient::Initialize(CRunLoop& loop) {
    GlobalCurlInit();
    CMutexLock lock(m_Mutex);
    // Refused after Halt, on a second call and for an empty loop.
    if (m_Halted || m_Curl || !loop) return false;
    auto state = std::make_unique<SCurlState>();
    state->multi = curl_multi_init();
    if (!state->multi) return false;
    if (!m_Queue || !m_Queue->Initialize(loop)) {
        // SCurlState has no destructor of its own, so the multi handle must be released by hand on
        // this path.
        curl_multi_cleanup(state->multi);
        return false;
    }
    curl_multi_setopt(state->multi, CURLMOPT_SOCKETFUNCTION, &CCurlHttpClient::SocketCallback);
    curl_multi_setopt(state->multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(state->multi, CURLMOPT_TIMERFUNCTION, &CCurlHttpClient::TimerCallback);
    curl_multi_setopt(state->multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    m_Loop = loop;
    m_Curl = std::move(state);
    return true;
}

void CCurlHttpClient::Halt() {
    {
        CMutexLock lock(m_Mutex);
        if (m_Halted) return;
        // Start checks this flag and fills m_Open under the same lock, so a request is either
        // refused or already in the list that CancelAll is about to read.
        m_Halted = true;
    }
    CancelAll();
    std::shared_ptr<CCallQueueForLoop> queue;
    {
        CMutexLock lock(m_Mutex);
        // Taken out under the lock: from here on Start and Cancel on other threads find no queue
        // and add no more calls to it.
        queue = std::move(m_Queue);
    }
    // curl is used on the loop's thread only. From another thread the release is handed over
    // together with the queue itself: a queue must not be destroyed on this thread while the
    // loop may still be finishing the call that released curl.
    if (queue && m_Loop && !m_Loop->BelongsToCurrentThread() && queue->GetLoop()) {
        // Signals from its destructor and not from the call, so the wait below also ends when the
        // call is dropped without running. The queue is destroyed before the signal, so it is gone
        // when the waiting thread continues.
        struct SHandOver {
            std::shared_ptr<CCallQueueForLoop> queue;
            std::shared_ptr<CSyncEvent> finished = std::make_shared<CSyncEvent>();
            ~SHandOver() {
                queue.reset();
                finished->Set();
            }
        };
        auto handOver = std::make_shared<SHandOver>();
        std::shared_ptr<CSyncEvent> finished = handOver->finished;
        auto released = std::make_shared<std::atomic<bool>>(false);
        CCallQueueForLoop* raw = queue.get();
        handOver->queue = std::move(queue);
        // From here only the queued call owns the queue; it is destroyed with the call, on the
        // loop's thread (or with the call dropped unrun).
        raw->Call([this, released, handOver = std::move(handOver)] {
            ReleaseCurl();
            *released = true;
        });
        // The mutex is not held while waiting, because ReleaseCurl takes it on the loop's thread.
        finished->Wait();
        // The call was dropped without running, so curl is still there and has to be released on
        // this thread.
        if (!*released) ReleaseCurl();
    } else {
        ReleaseCurl();
        if (queue) queue->Halt();
    }
    // Emptied last: these references kept the curl handles alive until ReleaseCurl had taken them
    // out of the multi.
    CMutexLock lock(m_Mutex);
    m_Cancelled.clear();
}

void CCurlHttpClient::ReleaseCurl() {
    if (!m_Curl) return;
    std::vector<CSmartPtr<CRequest*>> requests;
    {
        CMutexLock lock(m_Mutex);
        // Cancelled requests can still be in the multi, since Cancel on another thread merely
        // queues the removal.
        for (auto& request : m_Cancelled) requests.push_back(request);
        for (auto& [id, request] : m_Open) requests.push_back(request);
    }
    // curl wants its transfers removed before the multi is cleaned up. Removing them can also call
    // SocketCallback, so the remaining sockets are dropped afterwards.
    for (auto& request : requests) RemoveFromMulti(request);
    platform::CEventLoop* loop = m_Loop.Get();
    for (auto& [fd, source] : m_Curl->sockets) loop->RemoveFd(source);
    m_Curl->sockets.clear();
    if (m_Curl->timer) loop->RemoveTimer(m_Curl->timer);
    curl_multi_cleanup(m_Curl->multi);
    m_Curl.reset();
}

// Start reads this setting under the same mutex, so a change applies to requests started later and
// leaves running ones alone. The two setters below work the same way.
void CCurlHttpClient::SetCaFile(const std::string& path) {
    CMutexLock lock(m_Mutex);
    m_CaFile = path;
}

void CCurlHttpClient::SetProxyProvider(THttpProxyProvider provider) {
    CMutexLock lock(m_Mutex);
    m_ProxyProvider = std::move(provider);
}

void CCurlHttpClient::SetMaxResponseBody(size_t bytes) {
    CMutexLock lock(m_Mutex);
    m_MaxResponseBody = bytes;
}

// Counts requests still waiting in the queue too. A cancelled request is no longer counted, while
// one whose completion is running still is.
size_t CCurlHttpClient::OpenRequests() {
    CMutexLock lock(m_Mutex);
    return m_Open.size();
}

// Returns -1 when the request could not be started; the reason goes to the log and the completion
// is not called.
THttpRequestId CCurlHttpClient::Perform(const SHttpRequest& request) {
    CResult<THttpRequestId> started = Start(request);
    if (!started) {
        VLOG(1, "Cannot initialize connection to URL [" << UrlForLog(request.url) << "]: " << started.Error().reason);
        return -1;
    }
    return *started;
}

CResult<THttpRequestId> CCurlHttpClient::Start(const SHttpRequest& request) {
    const std::string context = "start a request to " + UrlForLog(request.url);
    CSmartPtr<CRequest*> started;
    {
        CMutexLock lock(m_Mutex);
        THttpRequestId id = m_NextId++;
        if (m_Halted || !m_Loop) return SError{context, "the client is not running", 0};
        started = new CRequest(this, id);
        // A limit of 0 in the request means that the client's own limit applies.
        const size_t maxBody = request.maxResponseBody ? request.maxResponseBody : m_MaxResponseBody;
        if (!started->Start(request, m_CaFile, m_ProxyProvider, maxBody))
            return SError{context, "not a usable request (URL, method or headers)", 0};
        // Recorded before curl sees the request, so that Cancel and Halt can find it from the
        // moment the mutex is released.
        m_Open[id] = started;
    }
    // Adding the handle transfers nothing yet: curl asks for a timer, and the work starts when the
    // loop runs it. The completion therefore does not run inside this call.
    if (m_Loop->BelongsToCurrentThread()) {
        if (!AddToMulti(started)) {
            CMutexLock lock(m_Mutex);
            m_Open.erase(started->m_Id);
            return SError{context, "curl refused the transfer", 0};
        }
    } else {
        CMutexLock lock(m_Mutex);
        if (!m_Queue) return started->m_Id;  // halted meanwhile: cancelled with the rest
        m_Queue->Call([this, started] {
            {
                CMutexLock lock(m_Mutex);
                // Cancel may have come between queueing and running; adding the handle now would
                // start a transfer nobody wants.
                if (started->m_Cancelled) return;
            }
            // The caller already has its id, so this failure can be reported only through the
            // completion.
            if (!AddToMulti(started)) Complete(started, CURLE_FAILED_INIT);
        });
    }
    return started->m_Id;
}

bool CCurlHttpClient::AddToMulti(const CSmartPtr<CRequest*>& request) {
    if (!m_Curl) return false;
    if (curl_multi_add_handle(m_Curl->multi, request->m_Easy) != CURLM_OK) return false;
    request->m_InMulti = true;
    return true;
}

void CCurlHttpClient::RemoveFromMulti(const CSmartPtr<CRequest*>& request) {
    // Does nothing for a request that was not added or is already out, so the cancel, finish and
    // release paths may all call it for the same request.
    if (!request->m_InMulti || !m_Curl) return;
    curl_multi_remove_handle(m_Curl->multi, request->m_Easy);
    request->m_InMulti = false;
}

bool CCurlHttpClient::Cancel(THttpRequestId id) {
    CSmartPtr<CRequest*> request;
    {
        CMutexLock lock(m_Mutex);
        auto it = m_Open.find(id);
        // An unknown, finished or already cancelled id gives false.
        if (it == m_Open.end()) return false;
        request = it->second;
        request->m_Cancelled = true;
        // Keeps the request alive while its handle may still be in the multi. RequestFinished or
        // Halt lets it go later.
        m_Cancelled.push_back(request);
        m_Open.erase(it);
    }
    if (m_Loop && m_Loop->BelongsToCurrentThread()) RemoveFromMulti(request);
    else {
        CMutexLock lock(m_Mutex);
        // The queued call holds its own reference, so the request lasts until the removal has run,
        // even if m_Cancelled is emptied before that.
        if (m_Queue) m_Queue->Call([this, request] { RemoveFromMulti(request); });
    }
    return true;
}

void CCurlHttpClient::CancelAll() {
    std::vector<THttpRequestId> ids;
    {
        CMutexLock lock(m_Mutex);
        // The ids are copied first because Cancel takes the mutex itself and erases from m_Open.
        for (auto& [id, request] : m_Open) ids.push_back(id);
    }
    for (THttpRequestId id : ids) Cancel(id);
}

void CCurlHttpClient::RequestFinished(THttpRequestId id) {
    VLOG(4, "http client: request " << id << " finished");
    // Declared before the lock and so destroyed after it: the cancelled requests, with their curl
    // handles and completions, are freed once the mutex is released.
    std::vector<CSmartPtr<CRequest*>> released;
    CMutexLock lock(m_Mutex);
    auto it = m_Open.find(id);
    // The completion may have cancelled its own request, which is then no longer in the list.
    if (it == m_Open.end()) return;
    m_Open.erase(it);
    released.swap(m_Cancelled);
}

void CCurlHttpClient::Complete(const CSmartPtr<CRequest*>& request, int curlResult) {
    {
        CMutexLock lock(m_Mutex);
        // Also catches a request cancelled by the completion of another one from the same batch in
        // ProcessMessages.
        if (request->m_Cancelled) return;
    }
    SHttpResponse response;
    if (curlResult == CURLE_OK) {
        // For curl an HTTP error is still a successful transfer, so a 404 arrives here as status
        // 404; -1 stands for a transfer that failed.
        long status = 0;
        curl_easy_getinfo(request->m_Easy, CURLINFO_RESPONSE_CODE, &status);
        response.statusCode = int(status);
        response.statusLine = request->m_Response.statusLine;
        response.body = std::move(request->m_Response.body);
        VLOG(4, "http client: request finished, resp size " << response.body.size());
    } else {
        response.statusCode = -1;
        // Refused by its announced length (CURLOPT_MAXFILESIZE) or stopped while it arrived.
        response.tooLarge = request->m_TooLarge || curlResult == CURLE_FILESIZE_EXCEEDED;
        if (response.tooLarge) {
            response.error = "answer larger than " + std::to_string(request->m_MaxBody) + " bytes";
        } else {
            response.error = request->m_ErrorBuffer[0] ? request->m_ErrorBuffer
                                                       : curl_easy_strerror(CURLcode(curlResult));
        }
        VLOG(1, "http client: request " << request->m_Id << " to [" << request->m_UrlForLog
                                        << "] failed: " << response.error);
    }
    // Frees what was collected, such as a partial body, before the completion runs.
    request->m_Response = SHttpResponse();
    // Called without the mutex, so the completion may start or cancel requests on this client.
    if (request->m_Completion) request->m_Completion(request->m_Id, response);
    RequestFinished(request->m_Id);
}

void CCurlHttpClient::ProcessMessages() {
    if (!m_Curl) return;
    // Collected first, because a message is no longer valid once its handle is removed, and
    // completions may add or remove transfers. The smart pointers keep the requests alive
    // meanwhile.
    std::vector<std::pair<CSmartPtr<CRequest*>, int>> done;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_Curl->multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        char* priv = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &priv);
        done.emplace_back(reinterpret_cast<CRequest*>(priv), int(message->data.result));
    }
    for (auto& [request, result] : done) {
        // If an earlier completion halted the client, m_Curl is empty and this does nothing;
        // Complete then stops at the cancel flag.
        RemoveFromMulti(request);
        Complete(request, result);
    }
}

int CCurlHttpClient::SocketCallback(void*, int fd, int what, void* self, void*) {
    auto* client = static_cast<CCurlHttpClient*>(self);
    if (!client->m_Curl) return 0;
    auto& sockets = client->m_Curl->sockets;
    platform::CEventLoop* loop = client->m_Loop.Get();
    auto it = sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it != sockets.end()) {
            loop->RemoveFd(it->second);
            sockets.erase(it);
        }
        return 0;
    }
    // curl's value for both directions is the two bits combined, so testing each bit covers
    // reading, writing and both.
    uint32_t events = 0;
    if (what & CURL_POLL_IN) events |= EPOLLIN;
    if (what & CURL_POLL_OUT) events |= EPOLLOUT;
    // A descriptor number curl closed without saying so and then reused is registered afresh.
    if (it != sockets.end() && loop->ModifyFd(it->second, events)) return 0;
    if (it != sockets.end()) {
        loop->RemoveFd(it->second);
        sockets.erase(it);
    }
    platform::CEventLoop::Id source =
        loop->AddFd(fd, events, [client, fd](uint32_t revents) { client->OnSocket(fd, revents); });
    // Returning -1 tells curl that the socket cannot be watched, instead of leaving the transfer
    // waiting for events that never come.
    if (source == 0) return -1;
    sockets[fd] = source;
    return 0;
}

int CCurlHttpClient::TimerCallback(void*, long timeoutMs, void* self) {
    auto* client = static_cast<CCurlHttpClient*>(self);
    if (!client->m_Curl) return 0;
    platform::CEventLoop* loop = client->m_Loop.Get();
    // curl has one deadline at a time, and a new one replaces the old.
    if (client->m_Curl->timer) {
        loop->RemoveTimer(client->m_Curl->timer);
        client->m_Curl->timer = 0;
    }
    // A negative value means that no timer is wanted. Otherwise 1500 becomes the loop's time plus
    // 1.5 s, and 0 is due at once but still runs from the loop, as curl must not be re-entered
    // from its own callback.
    if (timeoutMs < 0) return 0;
    // curl asks for its own (real-time) deadlines; they run on the loop's clock like every
    // other delay of the agent.
    client->m_Curl->timer = loop->AddTimer(loop->Now() + double(timeoutMs) / 1000.0, 0, [client] { client->OnTimer(); });
    return client->m_Curl->timer ? 0 : -1;
}

void CCurlHttpClient::OnSocket(int fd, uint32_t events) {
    if (!m_Curl) return;
    int flags = 0;
    if (events & EPOLLIN) flags |= CURL_CSELECT_IN;
    if (events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    // epoll reports these two even when they were not asked for; curl then finds the actual error
    // on the socket.
    if (events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(m_Curl->multi, fd, flags, &running);
    ProcessMessages();
}

void CCurlHttpClient::OnTimer() {
    if (!m_Curl) return;
    // This one-shot timer has already fired. Its id is cleared before curl runs, because curl may
    // set the next deadline during the call and TimerCallback would otherwise try to remove the
    // old timer.
    m_Curl->timer = 0;
    int running = 0;
    curl_multi_socket_action(m_Curl->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    ProcessMessages();
}

}  // namespace velko
