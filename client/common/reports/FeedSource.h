#pragma once
// The update feed's fetch: HTTPS through the programs' web client (TLS verified against the
// system's certificate authorities, or a CA file given for tests; no redirect followed; the answer
// capped at 1 MiB, a longer one failing the fetch), or a local file for the upgrade test
// ("file://", read with the same cap). No other scheme. `done` is called on the source's loop.
//
// Threads: Fetch and destruction on the loop's thread. Destroying the source stops a fetch in
// flight (its `done` is not called).
#include <functional>
#include <memory>
#include <string>

#include "client/common/reports/Updater.h"
#include "common/http/HttpClient.h"
#include "platform/runloop/EventLoop.h"

namespace velko::reports {

class CWebFeedSource final : public IFeedSource {
public:
    static constexpr size_t kMaxFeedSize = 1 << 20;
    // A fetch still open after this long (on the loop's clock) is given up.
    static constexpr double kFetchTimeout = 120.0;

    explicit CWebFeedSource(platform::CEventLoop& loop, std::string caFile = {});
    ~CWebFeedSource() override;
    CWebFeedSource(const CWebFeedSource&) = delete;
    CWebFeedSource& operator=(const CWebFeedSource&) = delete;

    // One fetch at a time: a Fetch while one runs fails at once.
    void Fetch(const std::string& url, std::function<void(CResult<std::string>)> done) override;

private:
    void Finish(CResult<std::string> result);

    platform::CEventLoop& m_Loop;
    std::unique_ptr<CCurlHttpClient> m_Http;
    bool m_HttpReady = false;
    THttpRequestId m_Request = 0;
    platform::CEventLoop::Id m_Timeout = 0;
    std::function<void(CResult<std::string>)> m_Done;
};

// A local feed file, at most maxBytes long.
CResult<std::string> ReadFeedFile(const std::string& path, size_t maxBytes);

}  // namespace velko::reports
