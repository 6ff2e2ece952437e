/*
 * Compares whole log texts for each accepted form: JSON, parameter maps, separated entries and
 * XML. The tables pair an input with its exact output, so they check what must survive as well as
 * what must go. Expected texts include the escaping that LogText adds after redaction, which is
 * why a JSON backslash appears doubled. The last test covers the order of redaction and cutting.
 */
#include "common/data/Loggable.h"
#include "common/text/LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace velko {
namespace {

TEST(Loggable, SecretsAreReplacedAtAnyDepthAndTheRestIsKept) {
    struct SCase {
        std::string text;
        std::string logged;
    };
    // "PASSWD" holds an object and "ticket" a number, and both become the plain string "***". The
    // array element "password" stays, since it is a value and not a member name. The text that is
    // not JSON keeps its password: LoggableJsonText does not search such text for names.
    const SCase cases[] = {
        {R"({"command":"addlink","fileid":5,"password":"hunter2"})", R"({"command":"addlink","fileid":5,"password":"***"})"},
        {R"({"attrs":{"fid":5},"payload":{"Password":"s","linkdetails":{"pwd":"t","accessCount":0}},"reqId":3})",
         R"({"attrs":{"fid":5},"payload":{"Password":"***","linkdetails":{"pwd":"***","accessCount":0}},"reqId":3})"},
        {R"([{"PASSWD":{"deep":"x"}},"password"])", R"([{"PASSWD":"***"},"password"])"},
        {R"({"FileKey":"0123abcd","KEY":"k","Token":"t","secret":{"a":1},"ticket":7,"fn":"a.txt"})",
         R"({"FileKey":"***","KEY":"***","Token":"***","secret":"***","ticket":"***","fn":"a.txt"})"},
        {R"({"passwords":"kept","pw":"kept","keyword":"kept","filekeys":"kept"})",
         R"({"passwords":"kept","pw":"kept","keyword":"kept","filekeys":"kept"})"},
        // JSON's own escapes get the log text's escaping on top; a bare line feed outside JSON is escaped once.
        {"{\"fn\":\"a\\nb\",\"token\":\"x\\ny\"}", R"({"fn":"a\\nb","token":"***"})"},
        {"not json; password=x\nforged line", "not json; password=x\\nforged line"},
        {"12", "12"},
    };
    for (const SCase& c : cases) EXPECT_EQ(LoggableJsonText(c.text), c.logged) << c.text;
}

TEST(Loggable, ParameterMapsAreLoggedAsJsonWithoutTheirSecrets) {
    const std::map<std::string, std::string> params{
        {"fn", "Report \"1\".txt"}, {"filekey", "k1"}, {"Ticket", "t"}, {"size", "12"}};
    // "Ticket" comes first because "T" sorts before lowercase letters in the map. Each quote in
    // the file name is escaped by the JSON writer, and LogText then doubles that backslash.
    EXPECT_EQ(LoggableParams(params), R"({"Ticket":"***","filekey":"***","fn":"Report \\"1\\".txt","size":"12"})");
    EXPECT_EQ(LoggableParams({}), "{}");
}

TEST(Loggable, AnswersKeepNoSecretInAnyOfTheirForms) {
    struct SCase {
        const char* form;
        std::string text;
        std::string logged;
    };
    // In "over quota: 5 GB" the colon does split the entry, but "over quota" is no secret name, so
    // all of it stays. The empty text still makes one pass through the entry loop and must come
    // out empty.
    const SCase cases[] = {
        {"JSON", R"({"fileid":"12","lut":"7","filekey":"K9x"})", R"({"fileid":"12","lut":"7","filekey":"***"})"},
        {"key:value pairs", "fileid:12,filekey:K9x,lut:7", "fileid:12,filekey:***,lut:7"},
        {"blanks around the name", "fileid:12, FileKey : K9x", "fileid:12, FileKey :***"},
        {"code and text", "EXISTS;filekey=K9x&lut=7", "EXISTS;filekey=***&lut=7"},
        {"a value holding the separator", "filekey:a:b,x:1", "filekey:***,x:1"},
        {"line breaks end an entry", "token=abc\nforged", "token=***\\nforged"},
        {"no secret", "QUOTA_EXCEEDED;over quota: 5 GB", "QUOTA_EXCEEDED;over quota: 5 GB"},
        {"names that merely contain one", "keyword:k,filekeys:f", "keyword:k,filekeys:f"},
        {"a separator first", ":filekey,;", ":filekey,;"},
        {"empty", "", ""},
    };
    for (const SCase& c : cases) EXPECT_EQ(LoggableAnswer(c.text), c.logged) << c.form;
}

TEST(Loggable, XmlAnswersLoseTheContentOfSecretElementsAndAttributes) {
    struct SCase {
        const char* form;
        std::string text;
        std::string logged;
    };
    // The ">" inside 'r>t' must not end the tag, and the bare value stops at "/" so that the tag
    // stays closed. The "<token>" in the comment must not open an element: it never ends, so the
    // rest of the answer would be lost. The secret's CDATA and children go unparsed, because only
    // the end tag is searched for.
    const SCase cases[] = {
        {"web answer",
         "<velkoApiResponse><responseCode>0</responseCode><commandResponse><onetimetoken>T0k3n</onetimetoken>"
         "</commandResponse></velkoApiResponse>",
         "<velkoApiResponse><responseCode>0</responseCode><commandResponse><onetimetoken>***</onetimetoken>"
         "</commandResponse></velkoApiResponse>"},
        {"declaration, blanks and the SSO names",
         "  <?xml version=\"1.0\"?>\n<r><ssoLoginStartUrl>https://sso/x</ssoLoginStartUrl><SSOAUTHTOKEN>s</SSOAUTHTOKEN></r>",
         "  <?xml version=\"1.0\"?>\\n<r><ssoLoginStartUrl>https://sso/x</ssoLoginStartUrl><SSOAUTHTOKEN>***</SSOAUTHTOKEN></r>"},
        {"CDATA and children", "<r><ticket><![CDATA[a<b]]><x>y</x></ticket><n>1</n></r>",
         "<r><ticket>***</ticket><n>1</n></r>"},
        {"attributes", "<r handle=\"h1\" id='7' rctoken = 'r>t' key=bare/>", "<r handle=\"***\" id='7' rctoken = '***' key=***/>"},
        {"namespace prefixes", "<a:r><a:password>p</a:password><b:x b:secret=\"s\"/></a:r>",
         "<a:r><a:password>***</a:password><b:x b:secret=\"***\"/></a:r>"},
        {"an empty secret element", "<r><token/><n>1</n></r>", "<r><token/><n>1</n></r>"},
        {"an element that never ends", "<r><handle>abc<more>def", "<r><handle>***"},
        {"comments pass", "<r><!-- <token> --><id>3</id></r>", "<r><!-- <token> --><id>3</id></r>"},
        {"no secret", "<velkoApiResponse><responseCode>30</responseCode></velkoApiResponse>",
         "<velkoApiResponse><responseCode>30</responseCode></velkoApiResponse>"},
        {"a lone angle bracket", "<", "<"},
    };
    for (const SCase& c : cases) EXPECT_EQ(LoggableAnswer(c.text), c.logged) << c.form;
}

TEST(Loggable, TheWebApiSecretNamesAreSecret) {
    for (const char* name : {"onetimetoken", "OneTimeToken", "ssoAuthToken", "handle", "rctoken"})
        EXPECT_TRUE(IsSecretName(name)) << name;
    // "handles" begins with a secret name but is longer, so only a comparison of the full length
    // tells them apart.
    for (const char* name : {"handles", "ssoLoginStartUrl", "responseCode"}) EXPECT_FALSE(IsSecretName(name)) << name;
}

TEST(Loggable, AnOverLongDocumentIsCutWithItsSize) {
    // Three times the limit for each value: even with the secret reduced to "***", the other
    // member alone forces a cut.
    const std::string value(3 * kLogTextLimit, 'x');
    const std::string text = R"({"key":")" + value + R"(","fn":")" + value + R"("})";
    const std::string logged = LoggableJsonText(text);
    // The extra 64 bytes leave room for the size note that follows the cut text.
    EXPECT_LT(logged.size(), kLogTextLimit + 64);
    EXPECT_EQ(logged.rfind(R"({"key":"***","fn":"xxx)", 0), 0u) << logged.substr(0, 40);
    // The reported size is that of the redacted text: 19 bytes up to the open quote of "fn", the
    // value, and 2 for the closing quote and brace. The secret's own length therefore does not
    // show in the log.
    const size_t redacted = std::string(R"({"key":"***","fn":")").size() + value.size() + 2;
    EXPECT_NE(logged.find("(" + std::to_string(redacted) + " bytes)"), std::string::npos)
        << logged.substr(logged.size() - 40);
}

}  // namespace
}  // namespace velko
