/*
 * Builds a chain of HTTP client, web API and loader on the GUI loop, each holding on to the one
 * before it, and passes the caller's start and status calls to the loader.
 */
#include "client/statusapp/reports/TraySupportInfo.h"

#include "common/http/HttpClient.h"
#include "client/common/reports/SupportInfo.h"
#include "client/common/web/SupportInfoWebApi.h"
#include "common/base/Logger.h"

namespace velko::statusapp {

CTraySupportInfo::CTraySupportInfo(platform::CEventLoop& loop, std::function<std::string()> apiBaseUrl,
                                   std::string storePath, const std::string& caFile)
    : m_Loop(loop), m_Http(std::make_unique<CCurlHttpClient>()) {
    if (!caFile.empty()) m_Http->SetCaFile(caFile);
    CRunLoop runLoop(&m_Loop);
    // A failed start is only logged: the API and loader are still made, so Start and Running have
    // a loader to call.
    if (!m_Http->Initialize(runLoop)) VLOG(1, "ERROR: the web client cannot start");
    m_Api = std::make_unique<web::CSupportInfoWebApi>(*m_Http, runLoop, std::move(apiBaseUrl));
    m_Loader = std::make_unique<reports::CSupportInfoLoader>(*m_Api, std::move(storePath));
}

CTraySupportInfo::~CTraySupportInfo() {
    // Users go before what they use, and the client is halted last.
    m_Loader.reset();
    m_Api.reset();
    web::HaltHttpClient(*m_Http, m_Loop);
}

void CTraySupportInfo::Start(const std::string& userId) {
    if (m_Loader->Running()) return;
    m_Loader->Start(userId);
}

bool CTraySupportInfo::Running() const { return m_Loader->Running(); }

}  // namespace velko::statusapp
