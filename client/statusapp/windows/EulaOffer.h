#pragma once
// The licence agreement's offer: asked for by the agent ("eula_accept", with "remind") and by a
// refused login (EULA_NOT_ACCEPTED). One offer at a time: the two documents' addresses and the
// version come from the web API ("getEulaLinks"), the window shows them, and the user accepts
// (the version is stored, the agent told) or postpones (the agent asks again later).
//
// A failed link request ends the offer, so that the next request of the agent offers again;
// after a failure a new request is made at most once a minute, however often the agent asks.
// The service's addresses are trusted only as https addresses.
//
// Thread: the loop's (the GUI thread). The minute is measured on the loop's clock.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base/Result.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp::windows {

class ITrayHost;

inline constexpr double kEulaRetrySeconds = 60.0;
inline constexpr unsigned kHintAccountAndPolicy = 0x4000;

struct SEulaLinks {
    std::string version;
    std::vector<std::string> links;  // two https addresses, in the pages' order
    bool operator==(const SEulaLinks&) const = default;
};

// The links and version of a "getEulaLinks" answer; the error names what was wrong, in the
// words the log uses.
CResult<SEulaLinks> ParseEulaLinks(const std::string& body);

class CEulaOffer {
public:
    // Sends "getEulaLinks" and answers with the body or the transport failure, later.
    using TFetch = std::function<void(std::function<void(CResult<std::string> body)> done)>;
    // Shows the window on its first page.
    using TShow = std::function<void(const SEulaLinks& links, bool remind)>;

    // retrySeconds: the pause after a failure (the minute; builds made for tests shorten it).
    CEulaOffer(platform::CEventLoop& loop, ITrayHost& host, TFetch fetch, TShow show,
               double retrySeconds = kEulaRetrySeconds);
    ~CEulaOffer();
    CEulaOffer(const CEulaOffer&) = delete;
    CEulaOffer& operator=(const CEulaOffer&) = delete;

    // showEulaAcceptance: nothing while an offer runs or within a minute of a failed one.
    void Offer(bool remind);
    // The window's Accept: the version stored, the agent told; the offer ends.
    void Accept();
    // The window's Remind me later (or its closing): the offer ends, the agent asks again.
    void RemindLater();

    bool Showing() const { return m_Showing; }
    const std::string& Version() const { return m_Version; }

private:
    void Answered(const CResult<std::string>& body, bool remind);
    void Failed();

    platform::CEventLoop& m_Loop;
    ITrayHost& m_Host;
    TFetch m_Fetch;
    TShow m_Show;
    double m_RetrySeconds;
    bool m_Showing = false;
    std::optional<double> m_FailedAt;
    std::string m_Version;
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);
};

}  // namespace velko::statusapp::windows
