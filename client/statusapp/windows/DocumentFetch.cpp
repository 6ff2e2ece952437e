/*
 * Checks addresses and fetches bodies over an HTTP client that this code borrows. Each started
 * request has an entry in m_Pending until it is answered or cancelled, and a completion without an
 * entry is dropped. Once a request has started, done runs at most once; when Fetch itself returns
 * an error, done never runs.
 */
#include "client/statusapp/windows/DocumentFetch.h"

#include <algorithm>
#include <cctype>

namespace velko::statusapp::windows {

bool IsHttpsAddress(const std::string& url) {
    static const std::string kScheme = "https://";
    // The length must be 9 to 2048: the 8 characters of the scheme and at least one more.
    if (url.size() <= kScheme.size() || url.size() > kMaxAddressLength) return false;
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    if (std::any_of(url.begin(), url.end(), [](char c) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // would be refused as control characters.
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f;
        }))
        return false;
    // A host must follow: not "https:///path" nor "https://?x".
    const char first = url[kScheme.size()];
    return first != '/' && first != '?' && first != '#';
}

CHttpsFetcher::~CHttpsFetcher() { CancelAll(); }

void CHttpsFetcher::CancelAll() {
    for (const auto& [id, unused] : m_Pending) (void)m_Http.Cancel(id);
    m_Pending.clear();
}

CResult<void> CHttpsFetcher::Fetch(const std::string& url, size_t maxBytes, TDone done) {
    if (!IsHttpsAddress(url)) return SError{"fetch " + UrlForLog(url), "only https addresses are fetched", 0};
    SHttpRequest request;
    request.url = url;
    std::weak_ptr<int> alive = m_Alive;
    request.completion = [this, alive, maxBytes, url, done = std::move(done)](THttpRequestId id,
                                                                              const SHttpResponse& response) {
        // Tested before m_Pending is touched, because this may dangle once the fetcher is gone.
        if (alive.expired()) return;
        if (m_Pending.erase(id) == 0) return;  // cancelled
        const std::string what = "fetch " + UrlForLog(url);
        if (response.statusCode < 200 || response.statusCode > 299) {
            done(SError{what, response.statusCode < 0 ? "no answer" : "HTTP status " + std::to_string(response.statusCode),
                        0});
            return;
        }
        // The bound is inclusive, and an empty 2xx body counts as a success.
        if (response.body.size() > maxBytes) {
            done(SError{what, "larger than " + std::to_string(maxBytes) + " bytes", 0});
            return;
        }
        done(response.body);
    };
    const THttpRequestId id = m_Http.Perform(request);
    if (id < 0) return SError{"fetch " + UrlForLog(url), "the request could not start", 0};
    // The id is known only after Perform returns, so a completion run inside Perform would find no
    // entry and be dropped.
    m_Pending.emplace(id, true);
    return Success();
}

}  // namespace velko::statusapp::windows
