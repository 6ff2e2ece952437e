// The service's remote debug settings and actions (srv_notify_configuration). Only failures are
// answered; a change is written with one locked read-modify-write of "user_info.plist" and
// announced with the settings-changed hint, so the agent and the desktop programs reload it and
// a change they make at the same time is never lost.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "Agent/modules/DiagnosticsModule.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/contract/AgentEvents.h"
#include "common/data/RequestParameters.h"

namespace velko {
namespace {

// Lets a unique_ptr<void> own a property list, so that each way out of the setters below frees it,
// refusals included.
struct SPlistDeleter {
    void operator()(void* p) const { DestroyProperties(plist_t(p)); }
};

// A whole decimal number without sign noise; nullopt for anything else. Texts that are not
// numbers are 0 (the service sends "abc" meaning "off"); numbers out of range are refused.
enum class ENumber { kOk, kNegative, kOutOfRange };

// out is written only with kOk. Digits are read up to the first other character, so "12 kB" gives
// 12, while "abc" and the empty text give 0.
ENumber ParseInteger(const std::string& text, int32_t& out) {
    const char* first = text.data();
    const char* last = first + text.size();
    while (first < last && (*first == ' ' || *first == '\t')) ++first;
    // from_chars takes a minus sign but no plus sign, so a leading plus is skipped by hand.
    if (first < last && *first == '+') ++first;
    long long value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
    // from_chars leaves value at 0 when the number does not fit, so the sign has to come from the
    // text: twenty nines are kOutOfRange, and with a minus in front kNegative.
    if (ec == std::errc::result_out_of_range) return first < last && *first == '-' ? ENumber::kNegative : ENumber::kOutOfRange;
    if (ec != std::errc()) value = 0;  // not a number: 0, as the service expects
    (void)end;
    if (value < 0) return ENumber::kNegative;
    // 2147483647 is the largest value that passes; 2147483648 fits a long long and must be refused
    // before the cast.
    if (value > std::numeric_limits<int32_t>::max()) return ENumber::kOutOfRange;
    out = int32_t(value);
    return ENumber::kOk;
}

ENumber ParseReal(const std::string& text, double& out) {
    // strtod does not clear errno, so an ERANGE left by an earlier call would refuse a good
    // number.
    errno = 0;
    char* end = nullptr;
    double value = strtod(text.c_str(), &end);
    if (end == text.c_str()) value = 0;
    // This comes before the sign test, so "-1e400" is out of range, not negative. strtod also
    // reads "inf" and "nan" as numbers, which end here.
    if (std::isnan(value) || std::isinf(value) || errno == ERANGE) return ENumber::kOutOfRange;
    if (value < 0) return ENumber::kNegative;
    out = value;
    return ENumber::kOk;
}

}  // namespace

// These are the keys SetParameter can store, spelled as it spells them, "full_rescan_iterval"
// included. A setting added there has to be added here too, or a reset leaves it in the file.
const std::vector<const char*>& CDiagnosticsModule::ParametersToReset() {
    static const std::vector<const char*> keys{
        "trace_level",          "printing_enabled", "share_info_debug",       "inbound_traffic",
        "outbound_traffic",     "debug_tab_enabled", "max_bandwidth_upload",  "max_bandwidth_download",
        "tcp_chunk_size",       "file_chunk_size",  "full_rescan_iterval",    "auto_upgrade",
        "premium_service"};
    return keys;
}

// The comparison is exact: "True" is neither positive nor negative, and SetBoolSetting refuses it.
bool CDiagnosticsModule::IsPositiveValue(const std::string& value) {
    return value == "true" || value == "yes" || value == "1";
}

bool CDiagnosticsModule::IsNegativeValue(const std::string& value) {
    return value == "false" || value == "no" || value == "0";
}

// The row is the level and matches by word or digit: "warning" and "2" both give 2. Anything else
// gives -1, which the caller must test before storing.
int CDiagnosticsModule::TraceLevelOf(const std::string& value) {
    static const char* const names[][2] = {{"none", "0"}, {"error", "1"}, {"warning", "2"}, {"info", "3"}, {"trace", "4"}};
    for (int level = 0; level < 5; ++level)
        if (value == names[level][0] || value == names[level][1]) return level;
    return -1;
}

void CDiagnosticsModule::HandleNotifyConfiguration(CMessage& message) {
    std::map<std::string, std::string> parameters;
    if (!ParseRequestParameters(message.PayloadString(), parameters)) {
        m_Session->SendErrorReply(message.Id(), "Cannot parse system file request", 0);
        return;
    }
    // A missing element reads as an empty text. Without a name the request ends as "Unrecognized
    // parameter"; a number setting without a value becomes 0.
    SetParameter(message, parameters["name"], parameters["value"]);
}

void CDiagnosticsModule::ReplyError(const std::string& text) {
    VLOG(2, "Remote setting refused: " << text);
    m_Session->SendErrorReply(m_ConfigurationMessageId, text, 0);
}

void CDiagnosticsModule::SetParameter(const CMessage& message, const std::string& name, const std::string& value) {
    // Kept first because ReplyError answers this id, and the setters that call it do not get the
    // message.
    m_ConfigurationMessageId = message.Id();
    VLOG(3, "Remote setting " << name);
    // The actions need a positive value: "$restart" with "no" passes this block, matches no
    // setting and is answered with "Unrecognized parameter".
    if (IsPositiveValue(value)) {
        if (name == "$reconnect") return m_Session->Reconnect();
        if (name == "$disconnect") return m_Session->Disconnect();
        if (name == "$restart") return NotificationManager().NotifyAgentEvent(contract::events::kRequestRestart, {});
        if (name == "$reinit_share_info") return NotificationManager().NotifyAgentEvent(contract::events::kReinitShareInfo, {});
        if (name == "$reset_all_settings") return ResetAllDebugSettings();
        if (name == "$restartsync" || name == "$restartsyncdb") {
            return m_Session->FireNotification(name.c_str(), value.c_str(), nullptr);
        }
    }
    if (name == "trace_level") return SetTraceLevel(value);
    if (name == "share_info_debug") {
        // Unlike SetBoolSetting, this stores 1 or 0 and refuses nothing: a value that is not
        // positive, such as "abc", stores 0.
        std::unique_ptr<void, SPlistDeleter> properties(CreateEmptyProperties());
        SetIntProperty(plist_t(properties.get()), "share_info_debug", IsPositiveValue(value) ? 1 : 0);
        return ChangeSettings(properties.get(), {}, kHintUserInfo | kHintSharedFolders, true);
    }
    for (const char* key : {"printing_enabled", "inbound_traffic", "outbound_traffic", "debug_tab_enabled",
                            "auto_upgrade", "premium_service"}) {
        if (name == key) return SetBoolSetting(key, value, kHintUserInfo);
    }
    for (const char* key : {"max_bandwidth_upload", "max_bandwidth_download"}) {
        if (name == key) return SetNumberSetting(key, value, kHintUserInfo | kHintAdapterConfiguration, false);
    }
    for (const char* key : {"tcp_chunk_size", "file_chunk_size"}) {
        if (name == key) return SetNumberSetting(key, value, kHintUserInfo, false);
    }
    if (name == "full_rescan_iterval") return SetNumberSetting("full_rescan_iterval", value, kHintUserInfo, true);
    ReplyError("Unrecognized parameter");
}

void CDiagnosticsModule::SetTraceLevel(const std::string& value) {
    const int level = TraceLevelOf(value);
    if (level < 0) return ReplyError("Wrong trace level value");
    std::unique_ptr<void, SPlistDeleter> properties(CreateEmptyProperties());
    SetIntProperty(plist_t(properties.get()), "trace_level", level);
    ChangeSettings(properties.get(), {}, kHintDebugInfo, true);
}

void CDiagnosticsModule::SetBoolSetting(const char* key, const std::string& value, unsigned hint) {
    if (!IsPositiveValue(value) && !IsNegativeValue(value)) return ReplyError("Wrong value of parameter");
    std::unique_ptr<void, SPlistDeleter> properties(CreateEmptyProperties());
    SetBoolProperty(plist_t(properties.get()), key, IsPositiveValue(value));
    ChangeSettings(properties.get(), {}, hint, true);
}

void CDiagnosticsModule::SetNumberSetting(const char* key, const std::string& value, unsigned hint, bool real) {
    std::unique_ptr<void, SPlistDeleter> properties(CreateEmptyProperties());
    ENumber parsed;
    if (real) {
        double number = 0;
        parsed = ParseReal(value, number);
        if (parsed == ENumber::kOk) SetFloatProperty(plist_t(properties.get()), key, number);
    } else {
        int32_t number = 0;
        parsed = ParseInteger(value, number);
        if (parsed == ENumber::kOk) SetIntProperty(plist_t(properties.get()), key, number);
    }
    // After a failed parse the property list is still empty; returning here leaves the file
    // unwritten and nothing announced.
    if (parsed == ENumber::kNegative) return ReplyError("The value of the parameter must be greater or equal to zero");
    if (parsed == ENumber::kOutOfRange) return ReplyError("Wrong value of parameter");
    ChangeSettings(properties.get(), {}, hint, true);
}

void CDiagnosticsModule::ResetAllDebugSettings() {
    // Nothing is set, so the property list is null and the keys to remove do the work. The last
    // argument leaves a failed write unanswered.
    std::vector<std::string> keys(ParametersToReset().begin(), ParametersToReset().end());
    ChangeSettings(nullptr, keys, kHintUserInfo | kHintDebugInfo | kHintAdapterConfiguration, false);
}

void CDiagnosticsModule::ChangeSettings(void* properties, const std::vector<std::string>& removed, unsigned hint,
                                        bool replyOnFailure) {
    const std::string path = ConfigurationFolder() + "/user_info.plist";
    // The write stands first in the condition so that it also takes place for a reset, where
    // replyOnFailure is false. It has to come before the hint, because those who get the hint read
    // the file again.
    if (!ChangePropertiesInFile(path, plist_t(properties), removed) && replyOnFailure) {
        ReplyError("Cannot store user properties");
    }
    NotificationManager().NotifyAgentSettingsChanged(hint);
}

}  // namespace velko
