#pragma once
// The services module: the service's offer to buy more storage. The service says through
// srv_notify_service whether the desktop programs show a buy-storage button and with which text,
// and when the account is over its quota; the module passes that on as agent events
// ("payment_enabled", "show_message"). When the user follows the offer (the agent event
// "buy_storage"), the module asks the service (cl_req_service) and opens the page its answer
// (srv_resp_service) names in the browser: https pages only, through the desktop opener, which
// never makes the main loop wait. The offer works only while the account property
// "account.payment_enabled" is "y" and the setting "premium_service" is true.
//
// Threads: everything on the agent's main loop (session dispatch, session and bus callbacks).
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/Session.h"
#include "Agent/shell/transport/Message.h"
#include "common/base/RefCounted.h"
#include "common/config/ConfigurationNotifications.h"

namespace velko {

class CServicesModule : public CProtocolModule,
                        public CBasicProtocolClient,
                        public CNotificationClient,
                        public CTarget,
                        private CNoncopyable {
public:
    CServicesModule() : CProtocolModule("Services") {}
    ~CServicesModule() { Halt(); }

    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump& dump) override;
    void OnAuthenticated() override;
    void OnDisconnected() override;
    void OnPropertiesChanged(const TStringMap& properties) override;
    void OnReportStatus() override;
    void OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) override;

    void HandleNotifyService(CMessage& message);
    void HandleRespService(CMessage& message);

    // Who takes the page of an answer: OpenWebUrl of the desktop opener unless replaced (the fuzz
    // target records instead of starting programs).
    void SetUrlOpener(std::function<bool(const std::string&)> opener) { m_OpenUrl = std::move(opener); }

    // The cl_req_service body; total 0 or less leaves "data" out.
    static std::string ServiceRequestXml(long long total);

private:
    void SendPaymentEnabled(bool enabled, bool withText);
    void RemoveHandlers();
    bool OfferActive() const;

    CConfiguration* m_Configuration = nullptr;
    ISession* m_Session = nullptr;
    bool m_PaymentEnabled = false;
    bool m_ShowButtonReceived = false;
    std::string m_PremiumServiceText;
    uint32_t m_BuyStorageReqId = 0;
    bool m_HandlersInstalled = false;
    std::function<bool(const std::string&)> m_OpenUrl;
};

}  // namespace velko
