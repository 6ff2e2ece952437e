#pragma once
// The branding's partner images as the service names them in "branding.plist": fetched over
// https with the programs' HTTP client, at most the size the branding allows (a larger answer
// fails the fetch), status 200 only. Any other scheme is refused without a request.
//
// GUI thread: the loop is the one the GUI thread runs, and every answer comes on a later pass of
// it. An answer due after the source is gone is dropped.
#include <memory>
#include <string>

#include "client/common/ui/Branding.h"
#include "platform/runloop/EventLoop.h"

namespace velko {
class CCurlHttpClient;
}

namespace velko::ui {

class CHttpsBrandingImageSource final : public IBrandingImageSource {
public:
    // caFile: the certificates trusted (tests); empty: the system's.
    explicit CHttpsBrandingImageSource(platform::CEventLoop& loop, const std::string& caFile = std::string());
    ~CHttpsBrandingImageSource() override;
    CHttpsBrandingImageSource(const CHttpsBrandingImageSource&) = delete;
    CHttpsBrandingImageSource& operator=(const CHttpsBrandingImageSource&) = delete;

    void Fetch(const std::string& url, qsizetype maxBytes, std::function<void(std::optional<QByteArray>)> done) override;

private:
    void Later(std::function<void()> call);

    platform::CEventLoop& m_Loop;
    std::unique_ptr<CCurlHttpClient> m_Http;
    bool m_Ready = false;
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);
};

}  // namespace velko::ui
