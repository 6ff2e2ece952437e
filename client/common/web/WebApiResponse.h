#pragma once
// The web API's answer: XML rooted at "velkoApiResponse" with "responseCode" (0 success),
// "returnCode", "defaultMessage" and the command's fields below "commandResponse"; the error
// texts of the codes and how the programs report an error. Parsing has no shared state (any
// thread); alerts go through IWebApiAlerts, which the GUI implements on its main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/data/Xml.h"

namespace velko::web {

// The alert sheets the answer parser and the error report show (on the application's main
// window). Texts arrive in English; the localisation key comes along for the translator.
class IWebApiAlerts {
public:
    enum class EStyle { kWarning, kCritical };
    virtual ~IWebApiAlerts() = default;
    virtual void ShowAlert(EStyle style, const std::string& title, const std::string& message,
                           const std::string& button) = 0;
};

// An answer body's log form: its secrets ("onetimetoken", "ticket", "ssoAuthToken", ...)
// replaced, control bytes escaped, at most kLogTextLimit (4 KiB) of it.
std::string AnswerForLog(std::string_view body);

class CWebApiResponse {
public:
    // The parsed answer, or none when the body is not XML or lacks "responseCode"; then
    // "Invalid response: <body>" is logged (AnswerForLog) and, with alerts, the "Fatal error"
    // sheet shown.
    static std::optional<CWebApiResponse> Parse(std::string_view body, IWebApiAlerts* alerts);
    // The log line and sheet of an unusable answer.
    static void InvalidServerResponse(std::string_view body, IWebApiAlerts* alerts);

    int32_t ResponseCode() const { return m_ResponseCode; }
    // The "returnCode" text; "DEFAULT_UNKNOWN_VALUE" when the answer has none.
    const std::string& ReturnMessage() const { return m_ReturnCode; }
    // The document serialised (for error logs, which take it through AnswerForLog).
    std::string Xml() const;

    // The elements at "velkoApiResponse/<path>" (path: element names joined by "/").
    std::vector<CXmlTree> Parameter(const std::string& path) const;
    // The first of them's decoded text; none when there is none.
    std::optional<std::string> ParameterValue(const std::string& path) const;
    int32_t IntParameterValue(const std::string& path, int32_t defaultValue) const;
    int64_t LongLongParameterValue(const std::string& path, int64_t defaultValue) const;
    std::string StringParameterValue(const std::string& path, const std::string& defaultValue) const;
    // True only for the text "Y" in any letter case.
    bool BoolParameterValue(const std::string& path, bool defaultValue) const;

    // The English text of a code (empty for 0); defaultMessage for a code without one.
    static std::string ErrorMessageForCode(int32_t code, const std::string& defaultMessage);
    // The localisation key of a code's text; empty when it has none.
    static std::string ErrorKeyForCode(int32_t code);
    static std::string ErrorTitleForCode(int32_t code, const std::string& defaultTitle);

    // True for code 0. Otherwise shows the error (title, the code's text or defaultMessage; for
    // code 30 followed by " (<defaultMessage of the answer>)"), writes it to the log and answers
    // false.
    bool CheckErrorTitle(const std::string& title, const std::string& defaultMessage, IWebApiAlerts& alerts) const;
    // True for code 0; otherwise logs "ERROR: Error response from server: <text> \nXML: <answer>"
    // (the answer through AnswerForLog) and answers false.
    bool WriteErrorToLog() const;

private:
    CXmlTree m_Root;
    int32_t m_ResponseCode = -1;
    std::string m_ReturnCode = "DEFAULT_UNKNOWN_VALUE";
};

}  // namespace velko::web
