/*
 * Checks the property-list readers against literal XML values, including wrong roots, plain text
 * and an empty value. One table feeds both path readers, so each row shows where their results
 * differ.
 */
#include "common/config/ConfigurationLists.h"

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace velko {
namespace {

TEST(ConfigLists, PathLists) {
    // The expected paths lie below /home/ada, so HOME is pinned. A bare "~" expands, while
    // "~bob/x" does not and only gains a leading slash from normalising.
    velko::testing::CEnvGuard home("HOME", "/home/ada");
    const struct {
        const char* value;
        std::vector<std::string> paths;
        std::vector<std::string> asSent;  // the company's folder list: unescaped only
    } cases[] = {
        {"<propertylist><item>~/Documents</item><x>/no</x><item>/srv/my%20;files/</item></propertylist>",
         {"/home/ada/Documents", "/srv/my files"},
         {"~/Documents", "/srv/my files/"}},
        {"<propertylist><item>Projects</item><item>~bob/x</item></propertylist>",
         {"/Projects", "/~bob/x"},
         {"Projects", "~bob/x"}},
        {"<propertylist>\n  <item>/a</item>\n  <item>/a</item>\n  <item></item>\n</propertylist>",
         {"/a", "/a", ""},
         {"/a", "/a", ""}},
        {"<other><item>/a</item></other>", {}, {}},
        {"not xml", {}, {}},
        {"", {}, {}},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(ParseBackupPaths(k.value), k.paths) << k.value;
        EXPECT_EQ(ParseLorvaneFolderPaths(k.value), k.asSent) << k.value;
    }
}

TEST(ConfigLists, ProjectPolicies) {
    CSyncProjectsParser parser(
        "<propertylist><project id=\"7\"><a>1</a></project><project>none</project>"
        "<project id=\"7\" mode=\"r\">second</project><item>x</item></propertylist>");
    // Three project elements leave two entries: the second id 7 replaces the first, and the one
    // without an id sits under the empty key.
    EXPECT_EQ(parser.m_Projects.size(), 2u);
    EXPECT_EQ(parser.m_Projects["7"], "<project id=\"7\" mode=\"r\">second</project>");
    EXPECT_EQ(parser.m_Projects[""], "<project>none</project>");
    EXPECT_TRUE(CSyncProjectsParser("<list><project id=\"1\"/></list>").m_Projects.empty());
}

}  // namespace
}  // namespace velko
