#include "client/common/reports/FeedSource.h"

#include <curl/curl.h>

#include "common/base/SwallowedException.h"

namespace velko::reports {
namespace {

struct SFeedBody {
    std::string text;
    const std::atomic<bool>* cancelled = nullptr;
    bool tooLarge = false;
};

size_t CollectFeed(char* data, size_t size, size_t count, void* context) {
    auto* body = static_cast<SFeedBody*>(context);
    if (body->cancelled->load()) return 0;
    if (body->text.size() + size * count > CCurlFeedSource::kMaxFeedSize) {
        body->tooLarge = true;
        return 0;
    }
    body->text.append(data, size * count);
    return size * count;
}

CResult<std::string> Get(const std::string& url, const std::string& caFile, const std::atomic<bool>& cancelled) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    CURL* curl = curl_easy_init();
    if (!curl) return SError{"GET " + url, "no curl handle", 0};
    SFeedBody body;
    body.cancelled = &cancelled;
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,file");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectFeed);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (body.tooLarge) return SError{"GET " + url, "feed larger than 1 MiB", 0};
    if (rc != CURLE_OK) return SError{"GET " + url, errorText[0] ? errorText : curl_easy_strerror(rc), int(rc)};
    return std::move(body.text);
}

}  // namespace

CCurlFeedSource::CCurlFeedSource(platform::CEventLoop& loop, std::string caFile)
    : m_Loop(loop), m_CaFile(std::move(caFile)) {
    m_Source = m_Loop.AddSource([this] { Finished(); });
}

CCurlFeedSource::~CCurlFeedSource() {
    m_Cancelled = true;
    if (m_Thread.joinable()) m_Thread.join();
    m_Loop.RemoveSource(m_Source);
}

void CCurlFeedSource::Fetch(const std::string& url, std::function<void(CResult<std::string>)> done) {
    if (m_Thread.joinable() || m_Done) return done(SError{"GET " + url, "a fetch is in progress", 0});
    m_Done = std::move(done);
    m_Thread = std::thread([this, url] {
        CResult<std::string> result = SError{"GET " + url, "not run", 0};
        try {
            result = Get(url, m_CaFile, m_Cancelled);
        } catch (...) {
            LogCurrentException("update feed fetch");
        }
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Result = std::move(result);
        }
        m_Loop.SignalSource(m_Source);
    });
}

void CCurlFeedSource::Finished() {
    std::optional<CResult<std::string>> result;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        result.swap(m_Result);
    }
    if (!result) return;
    if (m_Thread.joinable()) m_Thread.join();
    auto done = std::move(m_Done);
    m_Done = nullptr;
    if (done) done(std::move(*result));
}

}  // namespace velko::reports
