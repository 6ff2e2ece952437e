/*
 * Sends the "getSupportInfo" command and hands its body or error to the caller's callback. When
 * the connection refuses the command outright, a zero-delay timer delivers the error instead, so
 * the callback doesn't run inside the call.
 */
#include "client/common/web/SupportInfoWebApi.h"

#include <memory>

#include "client/common/web/WebApiRequest.h"

namespace velko::web {

CSupportInfoWebApi::CSupportInfoWebApi(CHttpClientInterface& http, CRunLoop loop, std::function<std::string()> apiBaseUrl)
    : m_Loop(loop), m_Connection(http, loop, std::string()), m_BaseUrl(std::move(apiBaseUrl)) {}

CSupportInfoWebApi::~CSupportInfoWebApi() {
    if (m_Refusal) m_Loop->RemoveTimer(m_Refusal);
}

void CSupportInfoWebApi::GetSupportInfo(const std::string& userId, std::function<void(CResult<std::string>)> done) {
    m_Connection.SetBaseUrl(m_BaseUrl ? m_BaseUrl() : std::string());
    // Both the success and the failure callback need the one function, and so does the refusal
    // path after them, hence shared ownership.
    auto shared = std::make_shared<std::function<void(CResult<std::string>)>>(std::move(done));
    const CResult<void> sent = m_Connection.SendCommand(
        GetSupportInfoCommand(userId), [shared](const std::string& body) { (*shared)(body); },
        [shared](const SError& error) { (*shared)(error); });
    if (sent) return;
    if (m_Refusal) m_Loop->RemoveTimer(m_Refusal);
    m_RefusalDone = [shared](CResult<std::string> answer) { (*shared)(std::move(answer)); };
    m_RefusalError = sent.Error();
    m_Refusal = m_Loop->AddTimer(m_Loop.Now(), 0, [this] {
        // Cleared before the callback runs, since that may call GetSupportInfo again and set a new
        // timer and callback.
        m_Refusal = 0;
        auto done = std::move(m_RefusalDone);
        m_RefusalDone = nullptr;
        if (done) done(m_RefusalError);
    });
}

}  // namespace velko::web
