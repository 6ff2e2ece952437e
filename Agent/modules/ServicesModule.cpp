/*
 * Carries the offer of more storage between the service and the local notification bus. The
 * account property and the service's notices set a flag and a text, which go out as payment
 * events. A buy_storage event coming back becomes one request, and the answer with the same id
 * opens a page. Both message handlers sit on the session's dispatcher from authentication until
 * disconnection or halt, so Initialize must come first and OnAuthenticated before messages can
 * arrive.
 */
#include "Agent/modules/ServicesModule.h"

#include <sstream>

#include "Agent/shell/services/ShareInfoStatus.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/system/DesktopOpen.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/contract/AgentEvents.h"
#include "common/data/InternalDump.h"
#include "common/data/RequestParameters.h"
#include "common/data/Xml.h"
#include "common/system/SystemInfo.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko {

namespace events = contract::events;

bool CServicesModule::Initialize(CConfiguration* configuration, ISession* session) {
    m_Configuration = configuration;
    m_Session = session;
    if (m_Session) m_Session->AddClient(this);
    NotificationManager().AddClient(this);
    return true;
}

// The handlers go first, because RemoveHandlers still needs m_Session. Clearing that pointer at
// the end makes a second call return at once, so the destructor can follow an explicit Halt.
void CServicesModule::Halt() {
    if (!m_Session) return;
    RemoveHandlers();
    m_Session->RemoveClient(this);
    NotificationManager().RemoveClient(this);
    m_Session = nullptr;
    m_Configuration = nullptr;
}

void CServicesModule::OnAuthenticated() {
    if (!m_Session) return;
    CMessageDispatcher& d = m_Session->Dispatcher();
    d.RegisterHandler(msgtype::srv_notify_service, this, &CServicesModule::HandleNotifyService);
    d.RegisterHandler(msgtype::srv_resp_service, this, &CServicesModule::HandleRespService);
    m_HandlersInstalled = true;
}

// Forgets what the ended session said, so the payment property must arrive again before the offer
// works. No event goes out from here; a later OnReportStatus sends 0 with an empty text.
void CServicesModule::OnDisconnected() {
    m_PremiumServiceText.clear();
    m_PaymentEnabled = false;
    m_ShowButtonReceived = false;
    RemoveHandlers();
}

// Disconnection and Halt both come through here. The flag keeps the second of them, or a Halt
// before any login, from unregistering handlers that are not there.
void CServicesModule::RemoveHandlers() {
    if (!m_Session || !m_HandlersInstalled) return;
    CMessageDispatcher& d = m_Session->Dispatcher();
    d.UnregisterHandler(msgtype::srv_notify_service);
    d.UnregisterHandler(msgtype::srv_resp_service);
    m_HandlersInstalled = false;
}

// A null configuration counts as no offer, so a caller may read m_Configuration without its own
// check once this has returned true.
bool CServicesModule::OfferActive() const {
    return m_Configuration && m_Configuration->premium_service && m_PaymentEnabled;
}

void CServicesModule::OnPropertiesChanged(const TStringMap& properties) {
    auto it = properties.find("account.payment_enabled");
    if (it == properties.end()) return;
    m_PaymentEnabled = it->second == "y";
    // The default fills only an empty text, so the wording of an earlier show_button survives when
    // the property is sent again.
    if (m_PaymentEnabled && m_PremiumServiceText.empty())
        m_PremiumServiceText = GetLocalizedString("Services.NeedMoreSpace", "Need more storage? Get it here!");
    OnReportStatus();
}

void CServicesModule::OnReportStatus() { SendPaymentEnabled(m_PaymentEnabled, true); }

// Without withText the event has no "text" entry at all, which differs from an empty one: a status
// report sends the text even when it is blank.
void CServicesModule::SendPaymentEnabled(bool enabled, bool withText) {
    std::vector<std::pair<std::string, std::string>> values{{"enabled", enabled ? "1" : "0"}};
    if (withText) values.emplace_back("text", m_PremiumServiceText);
    NotificationManager().NotifyAgentEvent(events::kPaymentEnabled, values);
}

// Each failed check answers with its own error and returns, so one notice gets one reply. The
// cl_ok goes out before msg is looked at, so an unknown msg is acknowledged too and then merely
// logged.
void CServicesModule::HandleNotifyService(CMessage& message) {
    VLOG(4, "notify service: " << LogText(message.PayloadString()));
    std::map<std::string, std::string> parameters;
    if (!ParseRequestParameters(message.PayloadString(), parameters)) {
        m_Session->SendErrorReply(message.Id(), "Invalid payload", 0);
        return;
    }
    // An absent field reads as an empty string, so a payload without serviceName ends here as
    // well.
    if (parameters["serviceName"] != "premium") {
        m_Session->SendErrorReply(message.Id(), "Unknown service", 0);
        return;
    }
    if (!m_Configuration || !m_Configuration->premium_service) {
        m_Session->SendErrorReply(message.Id(), "Service disabled", 0);
        return;
    }
    if (!m_PaymentEnabled) {
        m_Session->SendErrorReply(message.Id(), "Service not configured", 0);
        return;
    }
    m_Session->SendMessage(CMessage(msgtype::cl_ok, message.Id(), 0));
    // The reference stays valid when looking up "data" below adds a missing key, because std::map
    // does not move its entries.
    const std::string& msg = parameters["msg"];
    if (msg == "show_button") {
        m_ShowButtonReceived = true;
        m_PremiumServiceText = parameters["data"];
        SendPaymentEnabled(true, true);
    } else if (msg == "hide_button") {
        m_ShowButtonReceived = false;
        m_PremiumServiceText.clear();
        SendPaymentEnabled(false, false);
    } else if (msg == "over_quota" && m_ShowButtonReceived) {
        // Reached only between show_button and hide_button; at other times over_quota falls
        // through to the log line. The link ends in the same name that OnAgentEvent accepts.
        NotificationManager().NotifyAgentEvent(
            events::kShowMessage,
            {{events::kTitle, "Brimo Quillfen"},
             {events::kText, GetLocalizedString("Services.OverQuota", "You're over storage, want some more?")},
             {events::kUrlText, GetLocalizedString("Services.ClickHere", "Get More Storage")},
             {events::kUrlLink, "notification:buy_storage"},
             {events::kTimeout, "60"}});
    } else {
        VLOG(2, "Unknown premium service message: " << LogText(msg));
    }
}

std::string CServicesModule::ServiceRequestXml(long long total) {
    std::ostringstream out;
    XmlWriter writer(out, XmlWriter::Utf8);
    writer.WriteStartElement("request", false);
    // The false above leaves the start tag open for this attribute. WriteCloseElement then ends
    // the tag, not the element, which the last WriteEndElement closes.
    writer.WriteAttribute("id", "cl_req_service");
    writer.WriteCloseElement();
    writer.WriteStartElement("parameters", true);
    writer.WriteElementWithText("serviceName", "premium");
    writer.WriteElementWithText("msg", "over_quota");
    if (total > 0) writer.WriteElementWithText("data", total);
    writer.WriteEndElement();
    writer.WriteEndElement();
    return out.str();
}

void CServicesModule::OnAgentEvent(const std::string& name, const std::map<std::string, std::string>&) {
    if (name != "buy_storage" || !OfferActive() || !m_Session) return;
    if (m_Configuration->ask_for_password) {
        // Authorisation comes before a new id is taken, so a refusal sends nothing and the
        // previous request remains the one whose answer counts.
        const int status = AuthorizeWebAccess();
        if (status != kAuthorizationSuccess) {
            VLOG(2, "Buy storage: web access not authorised (" << status << ")");
            return;
        }
    }
    VLOG(4, "premium-service-buy-storage");
    const long long total = BackupTotalSize();
    // Each request replaces the stored id: after requests 7 and 8, an answer to 7 is dropped by
    // HandleRespService.
    m_BuyStorageReqId = m_Session->NextMessageId();
    m_Session->SendMessage(CMessage(msgtype::cl_req_service, m_BuyStorageReqId, 0, ServiceRequestXml(total)));
}

// Stops at the first check that fails, without a reply: the offer withdrawn since the request,
// another id, an unreadable payload, another service or msg. The id stays set after a match, so
// several answers to one request are each handled.
void CServicesModule::HandleRespService(CMessage& message) {
    if (!OfferActive() || message.Id() != m_BuyStorageReqId) return;
    std::map<std::string, std::string> parameters;
    if (!ParseRequestParameters(message.PayloadString(), parameters)) {
        VLOG(1, "Cannot parse service response: " << LogText(message.PayloadString()));
        return;
    }
    const std::string& service = parameters["serviceName"];
    const std::string& msg = parameters["msg"];
    const std::string& data = parameters["data"];
    VLOG(4, "service response: name [" << LogText(service) << "] msg [" << LogText(msg) << "] data [" << LogText(data)
                                       << "]");
    if (service != "premium") return;
    if (msg != "over_quota") {
        VLOG(2, "Unknown premium service response: " << LogText(msg));
        return;
    }
    // The service names the page; only a web page goes to the browser (OpenWebUrl logs others).
    if (m_OpenUrl) m_OpenUrl(data);
    else OpenWebUrl(data);
}

void CServicesModule::InternalDump(CInternalDump& dump) {
    dump.Dump("m_PaymentEnabled", m_PaymentEnabled);
    dump.Dump("m_ShowButtonReceived", m_ShowButtonReceived);
    dump.Dump("m_PremiumServiceText", m_PremiumServiceText);
    dump.Dump("m_BuyStorageReqId", m_BuyStorageReqId);
}

}  // namespace velko
