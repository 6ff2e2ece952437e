#pragma once
// The update feed's fetch through libcurl: HTTPS verified against the system's certificate
// authorities (a CA file can be given, for tests), or a local file for the upgrade test
// ("file://"); no other scheme, no redirection to another, and a bounded answer. Each fetch
// runs on a thread of the source's own; `done` is called on the source's loop.
//
// Threads: Fetch and destruction on the loop's thread. Destroying the source stops a fetch in
// flight (its `done` is not called).
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/common/reports/Updater.h"
#include "platform/runloop/EventLoop.h"

namespace velko::reports {

class CCurlFeedSource final : public IFeedSource {
public:
    static constexpr size_t kMaxFeedSize = 1 << 20;

    explicit CCurlFeedSource(platform::CEventLoop& loop, std::string caFile = {});
    ~CCurlFeedSource() override;
    CCurlFeedSource(const CCurlFeedSource&) = delete;
    CCurlFeedSource& operator=(const CCurlFeedSource&) = delete;

    // One fetch at a time: a Fetch while one runs fails at once.
    void Fetch(const std::string& url, std::function<void(CResult<std::string>)> done) override;

private:
    void Finished();

    platform::CEventLoop& m_Loop;
    const std::string m_CaFile;
    platform::CEventLoop::Id m_Source = 0;
    std::thread m_Thread;
    std::function<void(CResult<std::string>)> m_Done;  // loop thread only
    std::atomic<bool> m_Cancelled{false};
    std::mutex m_Lock;
    std::optional<CResult<std::string>> m_Result;  // guarded by m_Lock
};

}  // namespace velko::reports
