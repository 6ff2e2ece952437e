#pragma once
// The support contacts' web call ("getSupportInfo") over the programs' web-API connection. It
// has a connection of its own, so the call never meets another command of the program in
// flight ("Overlapped commands"); the API base address is read at each call, so a changed
// server setting applies to the next one.
//
// Thread: the loop's thread (the programs' GUI thread), where the answer arrives too; never
// inside GetSupportInfo, never after the object is gone. The HTTP client outlives it.
#include <functional>
#include <string>

#include "client/common/reports/SupportInfo.h"
#include "client/common/web/WebApiConnection.h"

namespace velko::web {

class CSupportInfoWebApi final : public reports::ISupportInfoWebApi {
public:
    CSupportInfoWebApi(CHttpClientInterface& http, CRunLoop loop, std::function<std::string()> apiBaseUrl);
    ~CSupportInfoWebApi() override;
    CSupportInfoWebApi(const CSupportInfoWebApi&) = delete;
    CSupportInfoWebApi& operator=(const CSupportInfoWebApi&) = delete;

    void GetSupportInfo(const std::string& userId, std::function<void(CResult<std::string>)> done) override;

private:
    CRunLoop m_Loop;
    CWebApiConnection m_Connection;
    std::function<std::string()> m_BaseUrl;
    // A request the connection refused answers on the loop's next pass, as a failed one would.
    platform::CEventLoop::Id m_Refusal = 0;
    std::function<void(CResult<std::string>)> m_RefusalDone;
    SError m_RefusalError;
};

}  // namespace velko::web
