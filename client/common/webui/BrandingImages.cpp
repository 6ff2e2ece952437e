/*
 * Fetches partner images over https and hands the bytes, or nothing on any failure, to the
 * caller's callback. A request that cannot start is answered through a timer of the event loop,
 * one that runs is answered by the HTTP client's completion.
 */
#include "client/common/webui/BrandingImages.h"

#include "common/http/HttpClient.h"
#include "client/common/web/WebApiConnection.h"
#include "common/base/Logger.h"
#include "common/text/HostName.h"

namespace velko::ui {

CHttpsBrandingImageSource::CHttpsBrandingImageSource(platform::CEventLoop& loop, const std::string& caFile)
    : m_Loop(loop), m_Http(std::make_unique<CCurlHttpClient>()) {
    if (!caFile.empty()) m_Http->SetCaFile(caFile);
    CRunLoop runLoop(&m_Loop);
    m_Ready = m_Http->Initialize(runLoop);
    if (!m_Ready) VLOG(1, "ERROR: the branding's web client cannot start");
}

CHttpsBrandingImageSource::~CHttpsBrandingImageSource() {
    *m_Alive = false;
    web::HaltHttpClient(*m_Http, m_Loop);
}

void CHttpsBrandingImageSource::Later(std::function<void()> call) {
    // A weak pointer, so that the waiting timer does not keep the token alive: once the source is
    // destroyed the token expires and the call is dropped.
    std::weak_ptr<bool> alive = m_Alive;
    // A delay of 0 runs the call on a later pass of the loop, never inside Fetch, so a caller need
    // not expect its callback before Fetch returns.
    m_Loop.AddTimer(m_Loop.Now(), 0, [alive, call = std::move(call)] {
        if (!alive.expired()) call();
    });
}

void CHttpsBrandingImageSource::Fetch(const std::string& url, qsizetype maxBytes,
                                      std::function<void(std::optional<QByteArray>)> done) {
    // Shared because both the completion and the failure path at the end need the same callback.
    auto shared = std::make_shared<std::function<void(std::optional<QByteArray>)>>(std::move(done));
    if (!m_Ready || url.rfind("https://", 0) != 0 || maxBytes <= 0) {
        VLOG(2, "Branding: image not fetched: " << ShortTextForLog(url));
        Later([shared] { (*shared)(std::nullopt); });
        return;
    }
    // The limit is a setting of the client and not of the request, so it has to be set before
    // Perform.
    m_Http->SetMaxResponseBody(size_t(maxBytes));
    SHttpRequest request;
    request.url = url;
    std::weak_ptr<bool> alive = m_Alive;
    request.completion = [alive, shared, maxBytes](THttpRequestId, const SHttpResponse& response) {
        if (alive.expired()) return;
        if (response.statusCode != 200 || response.body.size() > size_t(maxBytes)) {
            VLOG(2, "Branding: image answer " << response.statusCode << ", " << response.body.size() << " bytes");
            (*shared)(std::nullopt);
            return;
        }
        (*shared)(QByteArray(response.body.data(), qsizetype(response.body.size())));
    };
    if (m_Http->Perform(request) < 0) Later([shared] { (*shared)(std::nullopt); });
}

}  // namespace velko::ui
