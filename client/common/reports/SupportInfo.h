#pragma once
// Support contacts of the account (a partner's, for partner-managed accounts): asked from the
// web API ("getSupportInfo") at each start and kept in the configuration folder's
// "support_info.plist", which only a good, non-empty answer replaces (atomically), so the
// support window keeps showing the last good contacts when the service cannot be reached.
//
// Threads: the loop the web call answers on (the GUI thread's); CSupportInfoLoader's callbacks
// run there. Nothing blocks.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/base/Result.h"

namespace velko::reports {

struct SSupportInfo {
    std::string partnerManaged;  // "support_partner_managed"
    std::string partnerName;     // "support_partner_name"
    std::string partnerEmail;    // "support_partner_email"
    std::string partnerPhone;    // "support_partner_phone"
    std::string partnerWebsite;  // "support_partner_website"
    std::string velkoWebsite;    // "support_velko_website"

    // Each field from its key, "" when missing.
    static SSupportInfo FromDictionary(const std::map<std::string, std::string>& values);
    // The usual boolean reading of a text: true when, after leading blanks and zeros, it begins
    // with Y, y, T, t or a digit 1-9.
    bool IsPartnerManaged() const;
};

// "support_info.plist" of the active configuration folder.
std::string SupportInfoPath();
// The stored contacts; an error when the file cannot be read.
CResult<SSupportInfo> LoadSupportInfo(const std::string& path);
// Writes the six keys (missing values as "") atomically.
CResult<void> StoreSupportInfo(const std::string& path, const SSupportInfo& info);

// The one web call this needs, so that the loader depends on no particular web-API client:
// "getSupportInfo" with the parameter "userid", answered with the response body (the web API's
// XML) or an error, on the caller's loop, once.
class ISupportInfoWebApi {
public:
    virtual ~ISupportInfoWebApi() = default;
    virtual void GetSupportInfo(const std::string& userId, std::function<void(CResult<std::string>)> done) = 0;
};

// "mailto:<partner e-mail>?body=UserID:<user id>\nDeviceID:<rcid>", percent-encoded, for the
// desktop's mail handler (opened through xdg-open with argv, never a shell).
std::string SupportMailtoUrl(const SSupportInfo& info, const std::string& userId, const std::string& rcid);

// One request (tried at most four times in a row) and the handling of its answer. Owned by the
// caller; destroying it drops the answer of a request in flight.
class CSupportInfoLoader {
public:
    // api must outlive the loader.
    CSupportInfoLoader(ISupportInfoWebApi& api, std::string storePath);
    ~CSupportInfoLoader();

    // userId: the default account's; empty sends "0".
    void Start(const std::string& userId);
    bool Running() const { return m_Running; }
    int RetryCount() const { return m_RetryCount; }

private:
    void Send();
    void Answered(CResult<std::string> answer);
    void HandleResponse(const std::string& body);

    ISupportInfoWebApi& m_Api;
    const std::string m_StorePath;
    std::string m_UserId;
    int m_RetryCount = 0;
    bool m_Running = false;
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);
};

}  // namespace velko::reports
