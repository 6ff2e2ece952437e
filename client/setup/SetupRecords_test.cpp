/*
 * Checks the set-up program's records, page table and client description against fixed inputs and
 * expected texts. The pure functions are mostly driven by tables of cases, where a null expected
 * text stands for a refusal. The team key tests write real files into a temporary folder and set
 * their modes with chmod, since owner and permission bits decide whether a key is accepted. The
 * test process's own uid takes the place of the system file's owner, so no root is needed.
 */
#include "client/setup/SetupRecords.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/setup/SetupClient.h"
#include "client/setup/SetupPages.h"
#include "common/contract/StatusReport.h"
#include "tests/support/TempFolder.h"

namespace velko::setup {
namespace {

TEST(SetupRecords, TrueLookingTexts) {
    // Covers each step of the scan: white space, sign, leading zeros, and then the deciding
    // character. Words count by their first letter alone, so "yes" and "True" pass while "x" does
    // not.
    const std::pair<const char*, bool> cases[] = {
        {"Y", true},  {"yes", true}, {"t", true},     {"True", true}, {"1", true},   {" +007", true},
        {"-9", true}, {"N", false},  {"false", false}, {"0", false},  {"000", false}, {"", false},
        {"  ", false}, {"+", false}, {"x", false}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(ReadsAsTrue(text), expected) << '"' << text << '"';
}

TEST(SetupRecords, AccountRecordsTakeNamedFieldsInAnswerOrder) {
    const auto answer = web::CWebApiResponse::Parse(
        "<velkoApiResponse><responseCode>0</responseCode><commandResponse>"
        "<account><field name=\"userid\">11</field><field>no name</field><other name=\"x\">y</other>"
        "<field name=\"companyname\">A &amp; B</field></account>"
        "<account><field name=\"userid\">12</field></account></commandResponse></velkoApiResponse>",
        nullptr);
    ASSERT_TRUE(answer);
    const std::vector<TAccountRecord> records = AccountRecords(*answer);
    // The count is asserted first because the next lines index both records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (TAccountRecord{{"userid", "11"}, {"companyname", "A & B"}}));
    EXPECT_EQ(records[1], (TAccountRecord{{"userid", "12"}}));
}

TEST(SetupRecords, StorageQuotaFileBytes) {
    // The quota is 5 * 1024^3, more than 32 bits can hold, so a narrowing on the way to the text
    // would show here.
    EXPECT_EQ(StorageQuotaXml(5368709120),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<request id=\"srv_resp_quota\">\n <parameters>\n"
              "  <total-other-computers>0</total-other-computers>\n  <stored-other-computers>0</stored-other-computers>\n"
              "  <total-this-computer>0</total-this-computer>\n  <total-quota>5368709120</total-quota>\n"
              "  <stored-this-computer>0</stored-this-computer>\n </parameters>\n</request>\n");
}

// The status report names the team key only by its digest.
TEST(SetupRecords, StatusReportCarriesTheKeyDigestNeverTheKey) {
    // These are the first eight bytes of the well-known SHA-256 of "abc".
    EXPECT_EQ(TeamKeyDigest("abc"), "sha256:ba7816bf8f01cfea");
    const std::string with = SetupStatusReport(1700000000, "R1", true, "wait-admin", "abc", std::nullopt);
    const std::optional<contract::SStatusReport> report = contract::ReadStatusReport(with);
    ASSERT_TRUE(report) << with;
    EXPECT_EQ(report->rcid, "R1");
    // Comparing the whole table also proves that no info entry appears when none was given.
    EXPECT_EQ(report->values, (contract::StatusTable{{"setup-active", "1"},
                                                     {"setup-deployment-status", "wait-admin"},
                                                     {"setup-deployment-key", "sha256:ba7816bf8f01cfea"}}));
    // Looks for the key as the full text of an element.
    EXPECT_EQ(with.find(">abc<"), std::string::npos);
    const auto without = contract::ReadStatusReport(SetupStatusReport(1, "", false, "failed", "", std::string("a<b")));
    ASSERT_TRUE(without);
    EXPECT_EQ(without->rcid, "");
    // An empty key must leave the entry out, not write the digest of an empty text.
    EXPECT_EQ(without->values.count("setup-deployment-key"), 0u);
    // The reader gives values back in their written form, so the "<" is still escaped here.
    EXPECT_EQ(without->values.at("setup-deployment-info"), "a&lt;b");
}

TEST(SetupRecords, CountdownTexts) {
    // Covers singular and plural of both units, and whole minutes, where the seconds part and its
    // space must be absent.
    const std::pair<int, const char*> cases[] = {{60, "1 minute"},  {1, "1 second"}, {45, "45 seconds"},
                                                 {121, "2 minutes 1 second"}, {599, "9 minutes 59 seconds"}, {0, ""}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(RetryCountdownText(seconds), text) << seconds;
}

TEST(SetupRecords, OnlyHttpsWebAddressesOfAcceptableHosts) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://web.example.com", "https://web.example.com"},
        {"https://web.example.com:8443/", "https://web.example.com:8443"},
        {"HTTPS://web.example.com/app", "HTTPS://web.example.com/app"},
        {"http://web.example.com", nullptr},
        {"https://user:pw@web.example.com", nullptr},
        {"https://evil.example.com@good.example.com", nullptr},
        {"https://bad host", nullptr},
        {"https://", nullptr},
        {"javascript:alert(1)", nullptr},
        {"https://web.example.com?x=1", nullptr}};
    for (const auto& [url, expected] : cases) {
        const std::optional<std::string> got = AcceptableWebUrl(url);
        // EXPECT_EQ prints the placeholder when a URL is refused unexpectedly, instead of reading
        // an empty optional.
        if (expected)
            EXPECT_EQ(got.value_or("<refused>"), expected) << url;
        else
            EXPECT_FALSE(got) << url << " -> " << *got;
    }
}

TEST(SetupRecords, TeamKeyFilesMustBeTheUsersOwn) {
    velko::testing::CTempFolder folder;
    struct SCase {
        const char* text;
        mode_t mode;
        // 0400 is accepted because only group and other bits are tested; the last case has a
        // proper mode but nothing except white space.
        const char* expected;  // null: refused
    } cases[] = {{" TK-1 \n", 0600, "TK-1"}, {"TK-1", 0640, nullptr}, {"TK-1", 0644, nullptr},
                 {"TK-1", 0400, "TK-1"},     {"\n \n", 0600, nullptr}};
    int n = 0;
    for (const SCase& c : cases) {
        // The running number gives each case a file of its own, and makes the first, acceptable
        // one "key0", which the link below relies on.
        const std::string path = folder.Write("key" + std::to_string(n++), c.text);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const CResult<std::string> key = ReadTeamKeyFile(path);
        if (c.expected)
            EXPECT_EQ(key.ValueOr("<refused>"), c.expected) << path;
        else
            EXPECT_FALSE(key.Ok()) << path;
    }
    const std::string link = folder.File("link");
    // The link's target is a file that was accepted above, so only the link itself can be the
    // reason for the refusal.
    ASSERT_EQ(symlink(folder.File("key0").c_str(), link.c_str()), 0);
    EXPECT_FALSE(ReadTeamKeyFile(link).Ok());
    // A folder can be opened for reading, so it is the regular file check that refuses it.
    EXPECT_FALSE(ReadTeamKeyFile(folder.Path()).Ok());
}

// --team-key-file wins over the system file; a refused one gives no key at all. The system file
// follows the tray's rule: its owner's only, writable by no one else.
TEST(SetupRecords, TeamKeySources) {
    velko::testing::CTempFolder folder;
    const uid_t me = geteuid();
    const std::string system = folder.Write("system", "TK-system\n");
    // 0644 is fine for the system file, which others may read but not write; the same mode on the
    // user's own file is refused below.
    ASSERT_EQ(chmod(system.c_str(), 0644), 0);
    const std::string own = folder.Write("own", "TK-own");
    ASSERT_EQ(chmod(own.c_str(), 0600), 0);
    const std::string open = folder.Write("open", "TK-open");
    ASSERT_EQ(chmod(open.c_str(), 0644), 0);
    EXPECT_EQ(FindTeamKey(own, system, me), "TK-own");
    // The system file holds a valid key at this point, so the empty result shows that there is no
    // fallback to it.
    EXPECT_EQ(FindTeamKey(open, system, me), "");
    EXPECT_EQ(FindTeamKey(std::nullopt, system, me), "TK-system");
    // A missing system file is the ordinary case of no deployment key and gives an empty text.
    EXPECT_EQ(FindTeamKey(std::nullopt, folder.File("none"), me), "");
    // Someone else's system file, or one the group may write, enrols nobody.
    EXPECT_EQ(FindTeamKey(std::nullopt, system, me + 1), "");
    // Must stay after the checks that need the system file accepted, as it changes that file's
    // mode for good.
    ASSERT_EQ(chmod(system.c_str(), 0664), 0);
    EXPECT_EQ(FindTeamKey(std::nullopt, system, me), "");
}

TEST(SetupRecords, IdentityRecordHasSevenMembersEscaped) {
    EXPECT_EQ(IdentityJson("ada", "Ada \"L\"\n"),
              "{\"NameSamCompatible\":\"ada\",\"NameUniqueId\":\"\",\"NameUserPrincipal\":\"\","
              "\"NameDisplay\":\"Ada \\\"L\\\"\\u000a\",\"NameFullyQualifiedDN\":\"\",\"Email\":\"\",\"Phone\":\"\"}");
}

TEST(SetupClient, DescribesThisComputerAndUser) {
    // The full name is what stands before the first comma of the gecos text; with nothing before
    // it the name is empty, and without a comma the whole text counts.
    const std::pair<const char*, const char*> cases[] = {
        {"Ada Lovelace,Room 1,,", "Ada Lovelace"}, {"", ""}, {",x", ""}, {"Solo", "Solo"}};
    for (const auto& [gecos, name] : cases) EXPECT_EQ(FullNameFromGecos(gecos), name) << gecos;
    const CSetupController::SClient client = CurrentClient();
    // The values depend on the machine running the test, so only their presence is checked.
    EXPECT_FALSE(client.loginName.empty());
    EXPECT_FALSE(client.os.empty());
    EXPECT_FALSE(client.remoteName.empty());
}

TEST(SetupPages, TitlesInTableOrder) {
    const std::vector<std::string> titles = {"Setup $(BRAND_SHORT_NAME)", "Choose Your Team",
                                             "Two Factor Authentication Required",
                                             "End User License and Privacy Agreement",
                                             "End User License and Privacy Agreement", "Backup Configuration",
                                             "Calculating Storage Usage", "Setup Complete"};
    // Asserted before the loop, which indexes the page table by the size of the titles list.
    ASSERT_EQ(SetupPagesTable().size(), titles.size());
    for (size_t i = 0; i < titles.size(); ++i) {
        // The right side is a std::string, so the characters are compared and not the pointers.
        EXPECT_EQ(SetupPagesTable()[i].title, titles[i]);
        // PreviousPage does arithmetic on positions and compares tab indexes, so the two must
        // agree for each entry.
        EXPECT_EQ(SetupPagesTable()[i].tabIndex, static_cast<int>(i));
    }
    EXPECT_EQ(PageForTab(7), 7);
    EXPECT_EQ(PageForTab(9), -1);
}

TEST(SetupPages, GoBackRules) {
    struct SCase {
        int from;
        size_t accounts;
        int to;
    } cases[] = {{0, 2, 0}, {2, 1, 1}, {3, 1, 0}, {3, 2, 1}, {3, 5, 1}, {4, 1, 3}, {7, 1, 5}, {6, 1, 5}, {5, 1, 4}};
    for (const SCase& c : cases) EXPECT_EQ(PreviousPage(c.from, c.accounts), c.to) << c.from << " with " << c.accounts;
}

}  // namespace
}  // namespace velko::setup
