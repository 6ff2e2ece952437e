/*
 * Reads the XML answers of the web API and turns their error codes into messages. Parse is the
 * gate: it yields a response only for a document with the expected root and a usable response
 * code, and otherwise logs the body and may show an alert. A response that came through can still
 * carry a server error, which CheckErrorTitle and WriteErrorToLog report. The typed readers share
 * one route, from Parameter, which finds the elements of a path, through ParameterValue, which
 * takes the first.
 */
#include "client/common/web/WebApiResponse.h"

#include <cctype>
#include <climits>

#include "common/base/Logger.h"
#include "common/data/Loggable.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko::web {

namespace {

struct SErrorText {
    int32_t code;
    const char* key;
    const char* text;
};

// Searched from the top, so the first entry would win if a code were listed twice. Codes have
// gaps, and several may share a key, as 2, 7 and 8 do. Code 0 must stay out: it means success.
const SErrorText kErrorTexts[] = {
    {1, "WebApiResponse.UnknownCommand", "Unknown command."},
    {2, "WebApiResponse.InvalidCredentials", "Invalid credentials."},
    {3, "WebApiResponse.ParameterMissing", "Parameter missing."},
    {4, "WebApiResponse.AccountExists", "Account exists."},
    {5, "WebApiResponse.UnableToCreateAccount", "Unable to create account."},
    {6, "WebApiResponse.PhoneNumberInvalid", "Phone number format invalid."},
    {7, "WebApiResponse.InvalidCredentials", "Invalid credentials."},
    {8, "WebApiResponse.InvalidCredentials", "Invalid credentials."},
    {9, "WebApiResponse.InvalidFormat", "Invalid format for signup ID"},
    {10, "WebApiResponse.FailedToCreate", "Failed to create new account."},
    {11, "WebApiResponse.InvalidSignupID", "Invalid signup ID"},
    {12, "WebApiResponse.InvalidTimeZone", "Invalid timezone entered"},
    {13, "WebApiResponse.NoSkypeAccount", "No Skype account name was entered."},
    {14, "WebApiResponse.TheSignUpIDdoesntMatch", "The signup ID doesn't match the username."},
    {20, "WebApiResponse.ErrorOccuredSMS", "Error occurred while sending SMS message."},
    {30, "WebApiResponse.UnknownError", "An unknown error has occurred."},
    {37, "WebApiResponse.LockedAccount",
     "Your account has been locked for several minutes because of too many failed login attempts."},
    {44, "WebApiResponse.CaptchaError", "Server CAPTCHA error."},
    {45, "WebApiResponse.IncorrectCode", "Code entered incorrectly, please try again."},
    {75, "WebApiResponse.TeamKeyNotFound", "Team key not found"},
    {96, "WebApiResponse.EULAnotdefined", "EULA is not defined"},
    {116, "WebApiResponse.AccountPasswordLocked", "Account is password locked. Contact your administrator."},
};

// The result points into the static table and stays valid for the whole run; null means the code
// is not listed.
const SErrorText* FindErrorText(int32_t code) {
    for (const SErrorText& entry : kErrorTexts)
        if (entry.code == code) return &entry;
    return nullptr;
}

std::string Trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    // For text of nothing but spaces begin has reached end, and the result is empty. The casts
    // above are needed because isspace is undefined for negative char values.
    return text.substr(begin, end - begin);
}

// A whole decimal number within [low, high], or none.
std::optional<int64_t> WholeNumber(const std::string& raw, int64_t low, int64_t high) {
    const std::string text = Trimmed(raw);
    size_t p = 0;
    bool negative = false;
    if (p < text.size() && (text[p] == '-' || text[p] == '+')) negative = text[p++] == '-';
    // Refuses an empty text or a lone sign. At most 19 digits are let through, leading zeros
    // included, and the largest such number, just under 10^19, still fits in uint64_t, so the loop
    // below cannot overflow.
    if (p == text.size() || text.size() - p > 19) return std::nullopt;
    uint64_t value = 0;
    for (; p < text.size(); ++p) {
        if (text[p] < '0' || text[p] > '9') return std::nullopt;
        value = value * 10 + uint64_t(text[p] - '0');
    }
    // Must come before the conversion to a signed type. With the value at most INT64_MAX, the
    // negation below cannot overflow either; the price is that INT64_MIN itself is refused. For
    // example "-42" gives value 42, then -42, while "12a" gives none.
    if (value > uint64_t(INT64_MAX)) return std::nullopt;
    const int64_t signedValue = negative ? -int64_t(value) : int64_t(value);
    if (signedValue < low || signedValue > high) return std::nullopt;
    return signedValue;
}

}  // namespace

std::string AnswerForLog(std::string_view body) { return LoggableAnswer(body); }

void CWebApiResponse::InvalidServerResponse(std::string_view body, IWebApiAlerts* alerts) {
    VLOG(1, "Invalid response: " << AnswerForLog(body));
    // Without alerts the rejected answer is only logged.
    if (alerts)
        alerts->ShowAlert(IWebApiAlerts::EStyle::kCritical, "Fatal error", "Invalid response from server.", "OK");
}

std::optional<CWebApiResponse> CWebApiResponse::Parse(std::string_view body, IWebApiAlerts* alerts) {
    CXmlTree root = CXmlTree::CreateFromString(body.data(), body.size());
    if (!root || root.Name() != "velkoApiResponse") {
        VLOG(1, "Error: the web API answer is not a velkoApiResponse document");
        InvalidServerResponse(body, alerts);
        return std::nullopt;
    }
    CWebApiResponse response;
    // Must be set before the first ParameterValue call, which searches from m_Root.
    response.m_Root = root;
    // Optional: an answer without it is still accepted, and the member keeps its initial value.
    if (auto returnCode = response.ParameterValue("returnCode")) response.m_ReturnCode = *returnCode;
    // A code that is not a whole number is no answer: read as 0 it would pass for a success.
    std::optional<int64_t> code;
    if (auto text = response.ParameterValue("responseCode")) code = WholeNumber(*text, INT32_MIN, INT32_MAX);
    // A missing code, text such as "2x", a number beyond 32 bits and an explicit -1 all end here.
    // Other non-zero codes pass: an answer with code 2 is a valid response that reports an error.
    if (!code || *code == -1) {
        InvalidServerResponse(body, alerts);
        return std::nullopt;
    }
    response.m_ResponseCode = int32_t(*code);
    return response;
}

std::string CWebApiResponse::Xml() const { return m_Root.ContentDump(); }

// Walks the path one name at a time and keeps every match on each level. For
// "commandResponse/ticket" the level goes from the root to its commandResponse children, then to
// the ticket children of all of those, in document order. The root's own name is not part of the
// path.
std::vector<CXmlTree> CWebApiResponse::Parameter(const std::string& path) const {
    std::vector<CXmlTree> level{m_Root};
    size_t start = 0;
    while (start <= path.size() && !level.empty()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string name = path.substr(start, slash - start);
        std::vector<CXmlTree> next;
        for (const CXmlTree& node : level)
            for (CXmlTree child = node.FirstChildNode(); child; child = child.NextNode())
                if (child.Name() == name) next.push_back(child);
        level.swap(next);
        // After the last name slash equals path.size(), so start moves past it and the loop ends.
        // An empty path or a trailing slash still takes a pass with an empty name.
        start = slash + 1;
    }
    return level;
}

// None means that no element has this path; if several do, the first in document order counts.
std::optional<std::string> CWebApiResponse::ParameterValue(const std::string& path) const {
    std::vector<CXmlTree> nodes = Parameter(path);
    if (nodes.empty()) return std::nullopt;
    return UnescapeString(nodes.front().Content());
}

// The default stands in for a missing element as well as for text that is not a whole number or
// does not fit 32 bits.
int32_t CWebApiResponse::IntParameterValue(const std::string& path, int32_t defaultValue) const {
    std::optional<std::string> text = ParameterValue(path);
    std::optional<int64_t> value = text ? WholeNumber(*text, INT32_MIN, INT32_MAX) : std::nullopt;
    return value ? int32_t(*value) : defaultValue;
}

int64_t CWebApiResponse::LongLongParameterValue(const std::string& path, int64_t defaultValue) const {
    std::optional<std::string> text = ParameterValue(path);
    // INT64_MIN + 1 is the smallest number WholeNumber can produce, so the range excludes nothing
    // further.
    std::optional<int64_t> value = text ? WholeNumber(*text, INT64_MIN + 1, INT64_MAX) : std::nullopt;
    return value ? *value : defaultValue;
}

// The default applies only when the element is missing; one that is present but empty does not
// bring it in.
std::string CWebApiResponse::StringParameterValue(const std::string& path, const std::string& defaultValue) const {
    return ParameterValue(path).value_or(defaultValue);
}

bool CWebApiResponse::BoolParameterValue(const std::string& path, bool defaultValue) const {
    std::optional<std::string> text = ParameterValue(path);
    if (!text) return defaultValue;
    // Any other text counts as false, not as the default: "yes", "1" and " Y" are all false, since
    // nothing is trimmed here.
    return *text == "Y" || *text == "y";
}

// Code 0 gives an empty text even if a default is passed; the default is for codes missing from
// the table.
std::string CWebApiResponse::ErrorMessageForCode(int32_t code, const std::string& defaultMessage) {
    if (code == 0) return std::string();
    const SErrorText* entry = FindErrorText(code);
    return entry ? entry->text : defaultMessage;
}

std::string CWebApiResponse::ErrorKeyForCode(int32_t code) {
    const SErrorText* entry = FindErrorText(code);
    return entry ? entry->key : std::string();
}

// The code has no influence: the caller's title comes back for every code.
std::string CWebApiResponse::ErrorTitleForCode(int32_t, const std::string& defaultTitle) { return defaultTitle; }

// True means success and that nothing was shown. Otherwise the user sees a warning, the error is
// logged, and false tells the caller to stop.
bool CWebApiResponse::CheckErrorTitle(const std::string& title, const std::string& defaultMessage,
                                      IWebApiAlerts& alerts) const {
    if (m_ResponseCode == 0) return true;
    std::string message = ErrorMessageForCode(m_ResponseCode, defaultMessage);
    // The table text for 30 says only that the error is unknown, so the server's own words are
    // added: "An unknown error has occurred. (no default message)" when it sent none.
    if (m_ResponseCode == 30)
        message += " (" + StringParameterValue("defaultMessage", "no default message") + ")";
    alerts.ShowAlert(IWebApiAlerts::EStyle::kWarning, ErrorTitleForCode(m_ResponseCode, title), message, "OK");
    (void)WriteErrorToLog();
    return false;
}

bool CWebApiResponse::WriteErrorToLog() const {
    if (m_ResponseCode == 0) return true;
    // For an unlisted code the log takes the server's defaultMessage, whereas the alert shows the
    // text passed by the caller. As this message can come from the server, it goes through LogText
    // before it is written.
    const std::string message =
        ErrorMessageForCode(m_ResponseCode, StringParameterValue("defaultMessage", "no default message"));
    VLOG(1, "ERROR: Error response from server: " << LogText(message) << " \nXML: " << AnswerForLog(Xml()));
    return false;
}

}  // namespace velko::web
