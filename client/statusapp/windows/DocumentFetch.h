#pragma once
// Fetching what the service names by address (the agreement's documents, an announcement's page,
// a popup's icon): https only, and never more than the caller's bound, so a wrong or hostile
// address can neither reach a plain-text server nor fill the memory. The HTTP client verifies
// TLS; its own answer limit should be at least the largest bound asked for here.
//
// Thread: the HTTP client's loop (the GUI thread). Answers come later, never inside Fetch, and
// never after the fetcher is gone.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/http/HttpClient.h"
#include "common/base/Result.h"

namespace velko::statusapp::windows {

inline constexpr size_t kMaxDocumentBytes = 1024 * 1024;  // an agreement or an announcement
inline constexpr size_t kMaxAddressLength = 2048;

// An https address with a host, without spaces or control characters, of a sane length.
bool IsHttpsAddress(const std::string& url);

class CHttpsFetcher {
public:
    using TDone = std::function<void(CResult<std::string> body)>;

    explicit CHttpsFetcher(CHttpClientInterface& http) : m_Http(http) {}
    ~CHttpsFetcher();
    CHttpsFetcher(const CHttpsFetcher&) = delete;
    CHttpsFetcher& operator=(const CHttpsFetcher&) = delete;

    // done gets the body of a 2xx answer of at most maxBytes, or why there is none. A refused
    // address answers at once with its error (still never inside this call: it returns it).
    CResult<void> Fetch(const std::string& url, size_t maxBytes, TDone done);
    void CancelAll();
    size_t Pending() const { return m_Pending.size(); }

private:
    CHttpClientInterface& m_Http;
    std::map<THttpRequestId, bool> m_Pending;
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);
};

}  // namespace velko::statusapp::windows
