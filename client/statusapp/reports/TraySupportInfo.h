#pragma once
// The support contacts asked from the web API at each start and kept in the configuration
// folder's support_info.plist (reports::CSupportInfoLoader), over an HTTPS client and web-API
// connection of their own.
//
// Thread: the GUI thread, whose loop completes the request; destroying the object drops a
// request in flight.
#include <functional>
#include <memory>
#include <string>

#include "platform/runloop/EventLoop.h"

namespace velko {
class CCurlHttpClient;
}
namespace velko::reports {
class CSupportInfoLoader;
}
namespace velko::web {
class CSupportInfoWebApi;
}

namespace velko::statusapp {

class CTraySupportInfo {
public:
    // apiBaseUrl is read at each request; caFile: the certificates trusted (tests), empty: the
    // system's. storePath: where the contacts are kept.
    CTraySupportInfo(platform::CEventLoop& loop, std::function<std::string()> apiBaseUrl, std::string storePath,
                     const std::string& caFile = {});
    ~CTraySupportInfo();
    CTraySupportInfo(const CTraySupportInfo&) = delete;
    CTraySupportInfo& operator=(const CTraySupportInfo&) = delete;

    // userId: the default account's (empty: "0" is sent). A request in flight is left alone.
    void Start(const std::string& userId);
    bool Running() const;

private:
    platform::CEventLoop& m_Loop;
    std::unique_ptr<CCurlHttpClient> m_Http;
    std::unique_ptr<web::CSupportInfoWebApi> m_Api;
    std::unique_ptr<reports::CSupportInfoLoader> m_Loader;
};

}  // namespace velko::statusapp
