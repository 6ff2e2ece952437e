/*
 * Feeds the web API answer parser with small XML texts built in memory and checks what it reads,
 * which answers it refuses, which texts the error codes give and what reaches the alerts and the
 * log. Tests without interest in the sheets pass null for the alerts, the others pass a recorder
 * and look at what it collected. Where the log matters, a memory logger is created before the call
 * under test; it is not handed to the parser, so it has to be in place first. No server, window or
 * run loop takes part.
 */
#include "client/common/web/WebApiResponse.h"

#include <gtest/gtest.h>

#include "common/base/Logger.h"

namespace velko::web {
namespace {

struct SAlert {
    IWebApiAlerts::EStyle style;
    std::string title, message, button;
};

// Takes the place of the GUI's sheets: it stores every alert in the order it came, so a test can
// check the number of alerts as well as their texts.
class CRecordingAlerts : public IWebApiAlerts {
public:
    void ShowAlert(EStyle style, const std::string& title, const std::string& message,
                   const std::string& button) override {
        alerts.push_back({style, title, message, button});
    }
    std::vector<SAlert> alerts;
};

// The inner text goes in unescaped, so a caller writes real markup and escapes entities itself, as
// with "&amp;" below.
std::string Answer(const std::string& inner) { return "<velkoApiResponse>" + inner + "</velkoApiResponse>"; }

TEST(WebApiResponse, ParsesCodesAndReturnTexts) {
    auto ok = CWebApiResponse::Parse(Answer("<responseCode>0</responseCode>"), nullptr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->ResponseCode(), 0);
    EXPECT_EQ(ok->ReturnMessage(), "DEFAULT_UNKNOWN_VALUE");
    // Blanks around the number are accepted and entities are decoded: " 37 " reads as 37, and
    // "LOCKED &amp; OUT" comes back with a plain ampersand.
    auto error = CWebApiResponse::Parse(
        Answer("<responseCode> 37 </responseCode><returnCode>LOCKED &amp; OUT</returnCode>"), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ResponseCode(), 37);
    EXPECT_EQ(error->ReturnMessage(), "LOCKED & OUT");
}

TEST(WebApiResponse, UnusableAnswersAreRefusedWithTheFatalErrorSheet) {
    // Each body fails for a reason of its own: no XML, nothing at all, no "responseCode", the
    // value -1 that the class also holds before parsing, a word, a number above the int32_t
    // maximum of 2147483647, and a good code below the wrong root element.
    const std::string bodies[] = {
        "not xml at all",
        "",
        Answer("<returnCode>OK</returnCode>"),
        Answer("<responseCode>-1</responseCode>"),
        Answer("<responseCode>zero</responseCode>"),  // read as 0 it would pass for a success
        Answer("<responseCode>99999999999</responseCode>"),
        "<other><responseCode>0</responseCode></other>",
    };
    for (const std::string& body : bodies) {
        // A fresh recorder for each body makes the expected count of one hold for that body alone.
        CRecordingAlerts alerts;
        EXPECT_FALSE(CWebApiResponse::Parse(body, &alerts)) << body;
        // An assertion instead of an expectation, because the lines below read element 0, which
        // must exist.
        ASSERT_EQ(alerts.alerts.size(), 1u) << body;
        EXPECT_EQ(alerts.alerts[0].style, IWebApiAlerts::EStyle::kCritical);
        EXPECT_EQ(alerts.alerts[0].title, "Fatal error");
        EXPECT_EQ(alerts.alerts[0].message, "Invalid response from server.");
        EXPECT_EQ(alerts.alerts[0].button, "OK");
    }
}

TEST(WebApiResponse, InvalidResponseLogKeepsNoSecretAndIsBounded) {
    CMemoryLogger log(6);
    // The root element is never closed, so parsing fails and the body takes the log path. The
    // secrets stand before the 100000 filler characters, within the first 4 KiB, so cutting the
    // text to its limit would not remove them; only the replacement can.
    const std::string body = "<velkoApiResponse><commandResponse><onetimetoken>TOK-SECRET</onetimetoken>"
                             "<ticket>TICKET-SECRET</ticket><ssoAuthToken>SSO-SECRET</ssoAuthToken>"
                             "<handle>HANDLE-SECRET</handle><rctoken>RC-SECRET</rctoken></commandResponse>" +
                             std::string(100000, 'x');
    EXPECT_FALSE(CWebApiResponse::Parse(body, nullptr));
    bool logged = false;
    for (const std::string& line : log.Lines()) {
        // Every secret value ends in "SECRET", so one search covers all five elements. A failure
        // prints at most 300 characters of the line instead of the whole of it.
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line.substr(0, 300);
        // 4096 is the limit of AnswerForLog; the 512 on top leave room for what the log line holds
        // besides the body.
        EXPECT_LT(line.size(), 4096u + 512u);
        logged = logged || line.find("Invalid response: ") != std::string::npos;
    }
    // Without this check an empty log would pass the loop above and prove nothing.
    EXPECT_TRUE(logged);
}

TEST(WebApiResponse, ParametersByPath) {
    auto r = CWebApiResponse::Parse(
        Answer("<responseCode>0</responseCode><commandResponse><links><link>a</link><link>b</link></links>"
               "<n>-12</n><big>5000000000</big><y>y</y><yes>yes</yes><bad>1x</bad></commandResponse>"),
        nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Parameter("commandResponse/links/link").size(), 2u);
    // With several elements at one path the first in document order wins, here "a" and not "b".
    EXPECT_EQ(r->ParameterValue("commandResponse/links/link"), "a");
    EXPECT_FALSE(r->ParameterValue("commandResponse/none"));
    EXPECT_EQ(r->IntParameterValue("commandResponse/n", 7), -12);
    // 5000000000 does not fit an int32_t, so the default 7 comes back and not a truncated number;
    // the 64-bit getter below reads the same element in full.
    EXPECT_EQ(r->IntParameterValue("commandResponse/big", 7), 7);
    // The whole text must be a number: "1x" gives the default 7, not the leading 1.
    EXPECT_EQ(r->IntParameterValue("commandResponse/bad", 7), 7);
    EXPECT_EQ(r->LongLongParameterValue("commandResponse/big", 0), 5000000000);
    EXPECT_EQ(r->StringParameterValue("commandResponse/none", "dflt"), "dflt");
    EXPECT_TRUE(r->BoolParameterValue("commandResponse/y", false));
    // An element that is there but is not "Y" is false even when the default is true. The default
    // counts for a missing element, as the next line shows.
    EXPECT_FALSE(r->BoolParameterValue("commandResponse/yes", true));
    EXPECT_TRUE(r->BoolParameterValue("commandResponse/none", true));
}

TEST(WebApiResponse, ErrorTextOfEachCode) {
    struct SCase {
        int32_t code;
        const char* text;
    };
    // Codes 2, 7 and 8 share one text. Code 0 gives an empty text and not the caller's default,
    // while 17 and -5 stand for the codes without a text of their own, which do fall back to it.
    const SCase cases[] = {
        {0, ""},
        {1, "Unknown command."},
        {2, "Invalid credentials."},
        {7, "Invalid credentials."},
        {8, "Invalid credentials."},
        {3, "Parameter missing."},
        {4, "Account exists."},
        {5, "Unable to create account."},
        {6, "Phone number format invalid."},
        {9, "Invalid format for signup ID"},
        {10, "Failed to create new account."},
        {11, "Invalid signup ID"},
        {12, "Invalid timezone entered"},
        {13, "No Skype account name was entered."},
        {14, "The signup ID doesn't match the username."},
        {20, "Error occurred while sending SMS message."},
        {30, "An unknown error has occurred."},
        {37, "Your account has been locked for several minutes because of too many failed login attempts."},
        {44, "Server CAPTCHA error."},
        {45, "Code entered incorrectly, please try again."},
        {75, "Team key not found"},
        {96, "EULA is not defined"},
        {116, "Account is password locked. Contact your administrator."},
        {17, "caller's default"},
        {-5, "caller's default"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CWebApiResponse::ErrorMessageForCode(c.code, "caller's default"), c.text) << c.code;
    EXPECT_EQ(CWebApiResponse::ErrorKeyForCode(8), "WebApiResponse.InvalidCredentials");
    // Code 2 has a message text but no title of its own, so the caller's title is kept.
    EXPECT_EQ(CWebApiResponse::ErrorTitleForCode(2, "Title"), "Title");
}

TEST(WebApiResponse, CheckErrorShowsTheCodesTextAndLogsIt) {
    CMemoryLogger log(6);
    struct SCase {
        std::string answer;
        bool ok;
        std::string message;
    };
    // Code 17 has no text, so the caller's "Mine" is shown. Code 30 adds the answer's own
    // "defaultMessage" in brackets, giving "(db down)", or "(no default message)" when the answer
    // carries none. The message of the success case is not compared.
    const SCase cases[] = {
        {Answer("<responseCode>0</responseCode>"), true, ""},
        {Answer("<responseCode>2</responseCode>"), false, "Invalid credentials."},
        {Answer("<responseCode>17</responseCode>"), false, "Mine"},
        {Answer("<responseCode>30</responseCode><defaultMessage>db down</defaultMessage>"), false,
         "An unknown error has occurred. (db down)"},
        {Answer("<responseCode>30</responseCode>"), false, "An unknown error has occurred. (no default message)"},
    };
    for (const SCase& c : cases) {
        auto r = CWebApiResponse::Parse(c.answer, nullptr);
        ASSERT_TRUE(r);
        CRecordingAlerts alerts;
        // Drops what the previous case and this case's Parse may have logged, so the line looked
        // for below comes from the error calls of this case.
        log.Clear();
        EXPECT_EQ(r->CheckErrorTitle("Title", "Mine", alerts), c.ok) << c.answer;
        EXPECT_EQ(r->WriteErrorToLog(), c.ok);
        if (c.ok) {
            EXPECT_TRUE(alerts.alerts.empty());
            continue;
        }
        ASSERT_EQ(alerts.alerts.size(), 1u);
        EXPECT_EQ(alerts.alerts[0].title, "Title");
        EXPECT_EQ(alerts.alerts[0].message, c.message);
        EXPECT_TRUE(log.Contains("ERROR: Error response from server: ")) << c.answer;
    }
}

TEST(WebApiResponse, ErrorLogHidesTheAnswersSecrets) {
    CMemoryLogger log(6);
    auto r = CWebApiResponse::Parse(
        Answer("<responseCode>2</responseCode><commandResponse><ticket>T-SECRET</ticket></commandResponse>"), nullptr);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->WriteErrorToLog());
    // The element's name stays readable and only its content is replaced, so the log still shows
    // that a ticket was present.
    EXPECT_TRUE(log.Contains("<ticket>***</ticket>"));
    EXPECT_FALSE(log.Contains("T-SECRET"));
}

}  // namespace
}  // namespace velko::web
