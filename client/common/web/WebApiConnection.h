#pragma once
// One web-API connection of the programs: at most one GET in flight, its answer body (whatever
// the HTTP status; the answer parser judges it) or its transport failure handed to callbacks on
// the loop the connection was made for, 30 s time-out on that loop's clock. The requests go
// through the agent's curl client, so TLS is verified (peer and name, TLS 1.2 or later), no
// redirect is followed, and only https addresses are sent: the query carries passwords.
//
// Threads: everything on the loop's thread (the programs' GUI thread), where the HTTP client
// completes its requests too. Callbacks never run inside SendRequest, and never after Cancel or
// the connection's destruction. The HTTP client and the loop must outlive the connection.
#include <functional>
#include <string>

#include "common/http/HttpClient.h"
#include "client/common/web/WebApiRequest.h"
#include "common/base/Error.h"
#include "common/base/Result.h"
#include "common/runtime/RunLoop.h"

namespace velko::web {

// Halts an HTTP client that completes its requests on loop, from the loop's thread, whether the
// loop runs or not (the programs' end comes after their GUI loop returned): the client's release
// waits for a pass of its loop, which then is run once here.
void HaltHttpClient(CCurlHttpClient& http, platform::CEventLoop& loop);

class CWebApiConnection : private CNoncopyable {
public:
    static constexpr double kTimeoutSeconds = 30.0;

    using TReceived = std::function<void(const std::string& body)>;
    using TFailed = std::function<void(const SError& error)>;

    CWebApiConnection(CHttpClientInterface& http, CRunLoop loop, std::string baseUrl);
    ~CWebApiConnection();

    void SetBaseUrl(const std::string& baseUrl) { m_BaseUrl = baseUrl; }
    const std::string& BaseUrl() const { return m_BaseUrl; }
    std::string CommandUrl(const TWebApiParameters& parameters) const {
        return WebApiCommandUrl(m_BaseUrl, parameters);
    }

    // Starts the GET. Refused (no callback will run) while another request is pending
    // ("Overlapped commands"), for an address that is not https, or when the client cannot start
    // it. A transport failure or the time-out logs "Connection failed! Error - <reason> <address
    // without its query>" and calls failed.
    CResult<void> SendRequest(const std::string& url, TReceived received, TFailed failed);
    CResult<void> SendCommand(const TWebApiParameters& parameters, TReceived received, TFailed failed) {
        return SendRequest(CommandUrl(parameters), std::move(received), std::move(failed));
    }
    // Drops the pending request: its callbacks never run.
    void Cancel();
    bool Pending() const { return m_Request > 0; }
    // The HTTP status of the last answer (-1 before any, or after a failure).
    int LastStatus() const { return m_LastStatus; }

private:
    void Finish(const SHttpResponse& response);
    void TimedOut();
    void Fail(const std::string& reason);
    void Clear();

    CHttpClientInterface& m_Http;
    CRunLoop m_Loop;
    std::string m_BaseUrl;
    THttpRequestId m_Request = 0;
    platform::CEventLoop::Id m_Timer = 0;
    std::string m_UrlForLog;
    TReceived m_Received;
    TFailed m_Failed;
    int m_LastStatus = -1;
};

}  // namespace velko::web
