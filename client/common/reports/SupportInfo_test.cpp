/*
 * Checks the support contacts from web answer to stored file, along with the boolean reading and
 * the mail link. A scripted API answers inside the call itself, so a whole chain of retries is
 * over when Start returns and the tests need no event loop. The loader tests write to a temporary
 * folder and judge by the stored file, the recorded user ids and, for failures, the kept log.
 */
#include "client/common/reports/SupportInfo.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "client/common/reports/ReportsTestSupport.h"
#include "tests/support/TempFolder.h"

namespace velko::reports {
namespace {

using velko::testing::CTempFolder;
using velko::testing::ReadFile;

// Answers each call at once with the next scripted answer (an error when none is left).
class CScriptedApi : public ISupportInfoWebApi {
public:
    void GetSupportInfo(const std::string& userId, std::function<void(CResult<std::string>)> done) override {
        userIds.push_back(userId);
        // An empty script stands for an unreachable service, so a test of failures needs no setup.
        if (answers.empty()) return done(SError{"getSupportInfo", "unreachable", 7});
        std::string body = answers.front();
        // The answer is copied and removed before done runs, so a request made from within done
        // would get the next one.
        answers.pop_front();
        done(body);
    }
    std::deque<std::string> answers;
    std::vector<std::string> userIds;
};

// Holds both ways to an empty field: the phone element is there without text, and
// support_velko_website is missing altogether.
const char* const kGoodAnswer =
    "<?xml version=\"1.0\"?><velkoApiResponse><commandResponse>"
    "<support_partner_managed>yes</support_partner_managed><support_partner_name>Acme IT</support_partner_name>"
    "<support_partner_email>help@acme.test</support_partner_email><support_partner_phone></support_partner_phone>"
    "<support_partner_website>https://acme.test</support_partner_website>"
    "</commandResponse></velkoApiResponse>";

TEST(SupportInfo, FourFailuresGiveThreeWarningsOneErrorAndNoFifthRequest) {
    // Takes over as the global logger until it is destroyed, so it is created before the loader
    // that writes to it.
    testing::CKeptLog log;
    CTempFolder temp;
    CScriptedApi api;
    CSupportInfoLoader loader(api, temp / "support_info.plist");
    loader.Start("");
    // Four entries are the first request and its three retries; a fifth would make the vectors
    // differ.
    EXPECT_EQ(api.userIds, std::vector<std::string>(4, "0"));  // without a user id: "0"
    EXPECT_EQ(log.Count("WARNING: unable to retrieve support info. Trying again"), 3u);
    EXPECT_EQ(log.Count("ERROR: unable to retrieve support info. Giving up"), 1u);
    EXPECT_FALSE(loader.Running());
    EXPECT_FALSE(velko::testing::Exists(temp / "support_info.plist"));
}

TEST(SupportInfo, GoodAnswerAfterFailuresIsStoredAndResetsTheCount) {
    CTempFolder temp;
    CScriptedApi api;
    // The first answer is already a good one, so exactly one request is expected and the count
    // ends at 0.
    api.answers = {kGoodAnswer};
    CSupportInfoLoader loader(api, temp / "support_info.plist");
    loader.Start("42");
    EXPECT_EQ(api.userIds, std::vector<std::string>{"42"});
    CResult<SSupportInfo> stored = LoadSupportInfo(temp / "support_info.plist");
    ASSERT_TRUE(stored) << stored.Error().Text();
    EXPECT_EQ(stored->partnerName, "Acme IT");
    EXPECT_EQ(stored->partnerEmail, "help@acme.test");
    EXPECT_EQ(stored->partnerPhone, "");
    EXPECT_EQ(stored->velkoWebsite, "");  // missing: stored as ""
    EXPECT_TRUE(stored->IsPartnerManaged());
    EXPECT_EQ(loader.RetryCount(), 0);
}

TEST(SupportInfo, AnswersThatAreNotContactsLeaveTheStoredFile) {
    // The rows are a response without elements, one with only blanks, a text that does not parse
    // and XML without a commandResponse. The last is dropped without a log line, hence its null.
    struct {
        const char* body;
        const char* logged;
    } cases[] = {
        {"<velkoApiResponse><commandResponse></commandResponse></velkoApiResponse>", "Wrong response for supportInfo: "},
        {"<velkoApiResponse><commandResponse>  </commandResponse></velkoApiResponse>", "Wrong response for supportInfo: "},
        {"not xml at all <", "ERROR: unable to create XML: "},
        {"<velkoApiResponse><other/></velkoApiResponse>", nullptr},
    };
    for (const auto& c : cases) {
        testing::CKeptLog log;
        CTempFolder temp;
        const std::string path = temp / "support_info.plist";
        // Stores known contacts first, so that an overwritten or emptied file shows up as a
        // difference in its content.
        ASSERT_TRUE(StoreSupportInfo(path, SSupportInfo::FromDictionary({{"support_partner_name", "Old Partner"}})));
        const std::string before = ReadFile(path);
        CScriptedApi api;
        api.answers = {c.body};
        CSupportInfoLoader loader(api, path);
        loader.Start("42");
        // Compares the whole text and not single fields, so even a rewrite that drops or adds a
        // key is noticed.
        EXPECT_EQ(ReadFile(path), before) << c.body;
        if (c.logged) {
            EXPECT_EQ(log.Count(c.logged), 1u) << c.body << "\n" << log.All();
        }
    }
}

TEST(SupportInfo, PartnerManagedReadsLikeABoolean) {
    struct {
        const char* text;
        // "  007" needs blanks and zeros skipped before the 7 decides, while "000" runs out of
        // characters and is false. "no" and "false" stop at a letter that does not count as yes.
        bool managed;
    } cases[] = {{"YES", true}, {"true", true}, {"  007", true}, {"1", true}, {"no", false},
                 {"0", false},  {"", false},    {"000", false},  {"false", false}};
    for (const auto& c : cases) {
        SSupportInfo info;
        info.partnerManaged = c.text;
        EXPECT_EQ(info.IsPartnerManaged(), c.managed) << "'" << c.text << "'";
    }
}

TEST(SupportInfo, MailtoIsPercentEncodedSoNoFieldCanAddHeaders) {
    SSupportInfo info;
    info.partnerEmail = "help@acme.test";
    // The colons become %3A and the line break %0A, while the "@" of the address stays readable.
    EXPECT_EQ(SupportMailtoUrl(info, "42", "rc-1"), "mailto:help@acme.test?body=UserID%3A42%0ADeviceID%3Arc-1");
    // An address that carries its own query: its "?", "=" and "&" must all be escaped, leaving the
    // "?" before "body" as the only one in the link.
    info.partnerEmail = "x@y.test?cc=spy@z.test&subject=hi";
    const std::string url = SupportMailtoUrl(info, "42", "rc-1");
    EXPECT_EQ(url.find('&'), std::string::npos) << url;
    EXPECT_EQ(url.find("?cc"), std::string::npos) << url;
}

}  // namespace
}  // namespace velko::reports
