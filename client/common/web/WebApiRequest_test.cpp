/*
 * Checks the request side without any network: the encoding of values, the exact URL of the
 * commands, the passhash, and the links to service pages. Most tests run a table of inputs with
 * their expected text and print the failing input. The URLs are compared as whole strings, so a
 * change in parameter order, key spelling or encoding shows up.
 */
#include "client/common/web/WebApiRequest.h"

#include <gtest/gtest.h>

#include "common/config/Configuration.h"

namespace velko::web {
namespace {

TEST(WebApiRequest, EncodingKeepsOnlyAsciiLettersAndDigits) {
    struct SCase {
        std::string text, encoded;
    };
    // The cases cover bytes that are easy to get wrong: an embedded NUL, which needs the explicit
    // length 3 to get into the string, a lone FF that is not valid UTF-8, and '_' and '-', which
    // many URL encoders leave alone.
    const SCase cases[] = {
        {"", ""},
        {"\xC3\xA9", "%C3%A9"},  // é
        {"_", "%5F"},
        {"a b-c", "a%20b%2Dc"},
        {"Az09", "Az09"},
        {"p&w=1#x?y+z%", "p%26w%3D1%23x%3Fy%2Bz%25"},
        {std::string("a\0b", 3), "a%00b"},
        {"\xFF", "%FF"},
    };
    for (const SCase& c : cases) EXPECT_EQ(EncodeHttpParameter(c.text), c.encoded) << c.text;
}

TEST(WebApiRequest, GoldenUrlsOfTheProgramsCommands) {
    const std::string base = ApiBaseUrl("api.test:8443");
    const std::string head = "https://api.test:8443/VelkoWebApi?clientId=" + std::string(kWebApiClientId);
    // The URLs below are built from the same constant, so they would still match if it changed;
    // this length check is what would notice a shortened or extended id.
    ASSERT_EQ(std::string(kWebApiClientId).size(), 28u);
    struct SCase {
        TWebApiParameters parameters;
        std::string tail;
    };
    // Several values carry '&' or '=': "1001&x=1" must stay one userid and not add a parameter x.
    // Values() of the ticket command can be taken directly because each call gives exactly one
    // secret.
    const SCase cases[] = {
        {{{"command", "verifyAccount"}}, "&command=verifyAccount"},
        {VerifyAccountCommand("ada@example.com", "p&ss=1"),
         "&command=verifyAccount&username=ada%40example%2Ecom&password=p%26ss%3D1"},
        {BeginSsoForRcidCommand("R-1"), "&command=beginSsoForRCID&rcId=R%2D1"},
        {CreateOnetimeTokenCommand("R1"), "&command=createOnetimeToken&rcId=R1"},
        {GenerateLoginTicketCommand("R1", "", "sso+tok/=").Value(),
         "&command=generateLoginTicketFromSecret&rcId=R1&ssoAuthToken=sso%2Btok%2F%3D"},
        {GenerateLoginTicketCommand("R1", "0a1b", "").Value(),
         "&command=generateLoginTicketFromSecret&rcId=R1&passhash=0a1b"},
        {GetAgentStateCommand("R 1", "ff00"), "&command=getAgentState&rcid=R%201&secret=ff00"},
        {GetEulaLinksCommand("u&1"), "&command=getEulaLinks&partnerid=zmr&userId=u%261"},
        {GetSupportInfoCommand(""), "&command=getSupportInfo&userid=0"},
        {GetSupportInfoCommand("1001&x=1"), "&command=getSupportInfo&userid=1001%26x%3D1"},
    };
    for (const SCase& c : cases) EXPECT_EQ(WebApiCommandUrl(base, c.parameters), head + c.tail) << c.tail;
}

TEST(WebApiRequest, BaseUrlAndLoginTicketArguments) {
    EXPECT_EQ(ApiBaseUrl("api.test"), "https://api.test");
    EXPECT_EQ(ApiBaseUrl("https://api.test:1"), "https://api.test:1");
    // Neither secret, then both: the two combinations that must give an error instead of
    // parameters.
    EXPECT_FALSE(GenerateLoginTicketCommand("R1", "", "").Ok());
    EXPECT_FALSE(GenerateLoginTicketCommand("R1", "hash", "token").Ok());
}

TEST(WebApiRequest, PassHashIsSha1HexOfKeyThenToken) {
    // Python: hashlib.sha1(b"kt").hexdigest(); the same digest whichever way the text is split.
    EXPECT_EQ(PassHashFromToken("k", "t"), "3553b226127e0cccd2bec8c74a70f7d1603f41f9");
    EXPECT_EQ(PassHashFromToken("kt", ""), PassHashFromToken("k", "t"));
    // SHA-1 gives 20 bytes and each takes two hexadecimal digits, so even empty input yields 40
    // characters.
    EXPECT_EQ(PassHashFromToken("", "").size(), 40u);
}

TEST(WebApiRequest, SourceRcidIsAddedOnlyWhenTheUrlNamesNone) {
    struct SCase {
        std::string url, opened;
    };
    // The last two cases pin the search as blind to letter case and satisfied by "rcid" inside a
    // longer name. The first two differ only in whether '?' or '&' must join the addition.
    const SCase cases[] = {
        {"https://web.test/page", "https://web.test/page?sourcercid=R%201"},
        {"https://web.test/page?a=1", "https://web.test/page?a=1&sourcercid=R%201"},
        {"https://web.test/page?RCID=7", "https://web.test/page?RCID=7"},
        {"https://web.test/page?sourceRcId=7", "https://web.test/page?sourceRcId=7"},
    };
    for (const SCase& c : cases) EXPECT_EQ(WithSourceRcid(c.url, "R 1"), c.opened) << c.url;
}

}  // namespace
}  // namespace velko::web
