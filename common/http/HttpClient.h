#pragma once
// The agent's small asynchronous HTTP client for the service's web API.
//
// libcurl does the protocol work; its multi interface is driven by curl's socket and timer
// callbacks on the run loop given to Initialize (the loop's fd sources and timers), so every
// transfer step and every completion runs on that loop's thread without a worker thread.
// Requests started or cancelled from other threads are handed to the loop through a call queue.
//
// TLS is always verified (peer and host name) against the system's CA store, or against a CA
// file set for tests. Proxies are never left to curl's own reading of the environment: each
// request asks the proxy provider (by default the environment's https_proxy / all_proxy /
// no_proxy, as the configuration reads them) and sets the result, or "no proxy", explicitly.
//
// URLs of the web API carry secrets in their query: logs get UrlForLog(url) only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/base/RefCounted.h"
#include "common/base/Result.h"
#include "common/base/Thread.h"
#include "common/runtime/RunLoop.h"

namespace velko {

// The URL without its query, fragment and user:password part: the only form a URL may take in
// a log line.
std::string UrlForLog(const std::string& url);

using THttpRequestId = int64_t;

struct SHttpResponse {
    // The server's status code; -1 when the transfer failed (no connection, TLS refused, no or
    // unreadable answer, answer too large).
    int statusCode = 0;
    std::string statusLine;                     // "HTTP/1.0 200 OK", without the line end
    std::map<std::string, std::string> headers; // left empty
    std::string body;                           // empty when the transfer failed
    // Why the transfer failed (statusCode -1); empty otherwise.
    std::string error;
    // The answer went past the request's size limit: the transfer was stopped there, and nothing
    // of the body is kept.
    bool tooLarge = false;
};

struct SHttpRequest {
    std::string method = "GET";
    std::string url;
    std::map<std::string, std::string> headers;  // extra headers
    std::string body;
    // Largest answer body accepted, in bytes; 0: the client's limit (SetMaxResponseBody). A longer
    // answer, announced or not, fails the request with tooLarge rather than arriving cut short.
    size_t maxResponseBody = 0;
    // Called once on the client's run loop, unless the request is cancelled first.
    std::function<void(THttpRequestId id, const SHttpResponse& response)> completion;
};

class CHttpClientInterface {
public:
    virtual ~CHttpClientInterface() = default;
    // The request's id, or -1 when it cannot be started.
    virtual THttpRequestId Perform(const SHttpRequest& request) = 0;
    // False for an unknown (or already finished) id. A cancelled request's completion never runs.
    virtual bool Cancel(THttpRequestId id) = 0;
    virtual void CancelAll() = 0;
};

// Proxy settings for a connection to a host, as the configuration gives them ("https_enabled",
// "https_server", "https_port", "socks_enabled", "socks_server", "socks_port", "socks_user",
// "socks_password"); an empty map means a direct connection.
using THttpProxyProvider = std::function<std::map<std::string, std::string>(const std::string& host)>;

class CCurlHttpClient : public CHttpClientInterface, private CNoncopyable {
public:
    class CRequest;

    // Largest answer body accepted unless a request sets its own; a larger answer fails the
    // request (status -1, tooLarge).
    static constexpr size_t kDefaultMaxResponseBody = 16u << 20;

    CCurlHttpClient();
    // Halts first. Destroy the client on its loop's thread (not inside one of its completions,
    // where Halt is fine), or from another thread while that loop runs.
    ~CCurlHttpClient() override;

    // Remembers the loop on which transfers run and completions are called. False when curl or
    // the loop refuse (no multi handle, no room for the call queue).
    bool Initialize(CRunLoop& loop);
    // CancelAll, then releases curl. Later Performs return -1. Call it on the loop's thread, or
    // from another thread while that loop runs: it waits for the loop to release curl, so from a
    // thread whose loop neither is this one nor runs it would wait for ever.
    void Halt();

    THttpRequestId Perform(const SHttpRequest& request) override;
    // Perform as a result: the request's id, or why it did not start (the error names the URL
    // only as UrlForLog gives it). Perform logs that reason and returns -1.
    CResult<THttpRequestId> Start(const SHttpRequest& request);
    bool Cancel(THttpRequestId id) override;
    void CancelAll() override;

    // Settings read by each later Perform.
    void SetCaFile(const std::string& path);  // empty: the system's CA store
    void SetProxyProvider(THttpProxyProvider provider);
    void SetMaxResponseBody(size_t bytes);

    // Open requests (started and neither finished nor cancelled).
    size_t OpenRequests();

private:
    friend class CRequest;
    struct SCurlState;

    void RequestFinished(THttpRequestId id);
    // Loop thread only.
    bool AddToMulti(const CSmartPtr<CRequest*>& request);
    void RemoveFromMulti(const CSmartPtr<CRequest*>& request);
    void ProcessMessages();
    void Complete(const CSmartPtr<CRequest*>& request, int curlResult);
    void ReleaseCurl();
    static int SocketCallback(void* easy, int fd, int what, void* self, void* socketp);
    static int TimerCallback(void* multi, long timeoutMs, void* self);
    void OnSocket(int fd, uint32_t events);
    void OnTimer();

    CMutex m_Mutex;
    CRunLoop m_Loop;
    // Used under m_Mutex only; handed to the loop's thread to be destroyed there (see Halt).
    std::shared_ptr<CCallQueueForLoop> m_Queue = std::make_shared<CCallQueueForLoop>();
    std::map<THttpRequestId, CSmartPtr<CRequest*>> m_Open;
    std::vector<CSmartPtr<CRequest*>> m_Cancelled;
    THttpRequestId m_NextId = 1;
    bool m_Halted = false;
    std::string m_CaFile;
    THttpProxyProvider m_ProxyProvider;
    size_t m_MaxResponseBody = kDefaultMaxResponseBody;
    std::unique_ptr<SCurlState> m_Curl;  // loop thread only
};

}  // namespace velko
