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
    EXPECT_EQ(LoggableParams(params), R"({"Ticket":"***","filekey":"***","fn":"Report \\"1\\".txt","size":"12"})");
    EXPECT_EQ(LoggableParams({}), "{}");
}

TEST(Loggable, AnswersKeepNoSecretInAnyOfTheirForms) {
    struct SCase {
        const char* form;
        std::string text;
        std::string logged;
    };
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

TEST(Loggable, AnOverLongDocumentIsCutWithItsSize) {
    const std::string value(3 * kLogTextLimit, 'x');
    const std::string text = R"({"key":")" + value + R"(","fn":")" + value + R"("})";
    const std::string logged = LoggableJsonText(text);
    EXPECT_LT(logged.size(), kLogTextLimit + 64);
    EXPECT_EQ(logged.rfind(R"({"key":"***","fn":"xxx)", 0), 0u) << logged.substr(0, 40);
    const size_t redacted = std::string(R"({"key":"***","fn":")").size() + value.size() + 2;
    EXPECT_NE(logged.find("(" + std::to_string(redacted) + " bytes)"), std::string::npos)
        << logged.substr(logged.size() - 40);
}

}  // namespace
}  // namespace velko
