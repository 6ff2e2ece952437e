/*
 * Runs one HTTPS request at a time and ends it in one of three ways: an answer, a failure or a
 * cancel. SendRequest stores the callbacks and starts a timeout timer; the client's completion or
 * that timer then leads to Finish or Fail. Each path goes through Clear, which makes the
 * connection free again, and a cancelled request calls neither callback.
 */
#include "client/common/web/WebApiConnection.h"

#include <strings.h>

#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::web {

void HaltHttpClient(CCurlHttpClient& http, platform::CEventLoop& loop) {
    if (loop.BelongsToCurrentThread()) {
        http.Halt();
        return;
    }
    // From another thread the halt is run by the loop itself, in a zero-length run driven from
    // here. The timer is removed afterwards because it refers to http, which may not live on.
    const platform::CEventLoop::Id timer = loop.AddTimer(loop.Now(), 0, [&http] { http.Halt(); });
    loop.RunInMode(0, false);
    loop.RemoveTimer(timer);
}

CWebApiConnection::CWebApiConnection(CHttpClientInterface& http, CRunLoop loop, std::string baseUrl)
    : m_Http(http), m_Loop(loop), m_BaseUrl(std::move(baseUrl)) {}

CWebApiConnection::~CWebApiConnection() { Cancel(); }

CResult<void> CWebApiConnection::SendRequest(const std::string& url, TReceived received, TFailed failed) {
    const std::string context = "send a web request to " + UrlForLog(url);
    if (Pending()) {
        VLOG(1, "Overlapped commands: " << LogText(UrlForLog(url)));
        return SError{context, "Overlapped commands", 0};
    }
    if (strncasecmp(url.c_str(), "https://", 8) != 0) return SError{context, "not an https address", 0};
    if (!m_Loop) return SError{context, "no loop to run on", 0};
    SHttpRequest request;
    request.url = url;
    // The client calls back on its loop; the request id says which answer this is, so an answer
    // that raced a Cancel of an earlier request is not taken for the current one.
    request.completion = [this](THttpRequestId id, const SHttpResponse& response) {
        if (id == m_Request) Finish(response);
    };
    const THttpRequestId id = m_Http.Perform(request);
    // Callbacks are stored only after this point, so a refused request reports through the return
    // value alone.
    if (id <= 0) return SError{context, "the HTTP client could not start it", 0};
    m_Request = id;
    m_UrlForLog = UrlForLog(url);
    m_Received = std::move(received);
    m_Failed = std::move(failed);
    m_Timer = m_Loop->AddTimer(m_Loop.Now() + kTimeoutSeconds, 0, [this] {
        // The timer has fired, so its id is dropped first and Clear won't try to remove it.
        m_Timer = 0;
        TimedOut();
    });
    return Success();
}

void CWebApiConnection::Cancel() {
    if (!Pending()) return;
    m_Http.Cancel(m_Request);
    Clear();
}

void CWebApiConnection::Clear() {
    if (m_Timer) m_Loop->RemoveTimer(m_Timer);
    m_Timer = 0;
    m_Request = 0;
    m_Received = nullptr;
    m_Failed = nullptr;
}

void CWebApiConnection::Finish(const SHttpResponse& response) {
    // Only a negative status is a failure. An HTTP error such as 404 counts as an answer, and its
    // body goes to the received callback.
    if (response.statusCode < 0) {
        Fail("the request failed (no connection, refused certificate or no answer)");
        return;
    }
    m_LastStatus = response.statusCode;
    // Moved out before Clear, which empties the members. The connection is then free when the
    // callback runs, so it can send the next request from there.
    TReceived received = std::move(m_Received);
    Clear();
    if (received) received(response.body);
}

void CWebApiConnection::TimedOut() {
    // Must come before Fail, whose Clear sets the request id to 0.
    m_Http.Cancel(m_Request);
    Fail("no answer within " + std::to_string(int(kTimeoutSeconds)) + " s");
}

void CWebApiConnection::Fail(const std::string& reason) {
    m_LastStatus = -1;
    VLOG(1, "Connection failed! Error - " << reason << " " << LogText(m_UrlForLog));
    TFailed failed = std::move(m_Failed);
    // Built as a local before the callback runs, which may start a new request and overwrite
    // m_UrlForLog.
    const SError error{"web request to " + m_UrlForLog, reason, 0};
    Clear();
    if (failed) failed(error);
}

}  // namespace velko::web
