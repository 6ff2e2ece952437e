/*
 * Checks the branding table without any widget: replacing placeholders, falling back to built-in
 * values, reading colours, accepting addresses and storing the file. Several tests run rows of
 * input and expected result through a table or a single function, and print the row's input or
 * name when it fails. Only the last test touches the disk, in a temporary folder.
 */
#include "client/common/ui/BrandingTable.h"

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

using namespace velko;
using namespace velko::ui;

namespace {

TEST(BrandingTableTest, ProcessStringReplacesEveryOccurrenceOnce) {
    CBrandingTable table;
    // The company value holds the key of an earlier row, and web_app_name feeds both service
    // placeholders.
    table.Load({{"short_agent_name", "Acme"}, {"company", "$(BRAND_SHORT_NAME) Corp"}, {"web_app_name", "AcmeWeb"}});
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"no placeholders here", "no placeholders here"},
        {"$(BRAND_SHORT_NAME) and $(BRAND_SHORT_NAME)", "Acme and Acme"},
        {"$(BRAND_SHORT_NAME)$(BRAND_SHORT_NAME)", "AcmeAcme"},
        // A partner value that holds a placeholder is shown as written, never expanded again.
        {"by $(BRAND_COMPANY_NAME)", "by $(BRAND_SHORT_NAME) Corp"},
        {"$(UNKNOWN) $(BRAND_LONG_SERVICE)", "$(UNKNOWN) AcmeWeb"},
        {"$( $(BRAND_SHORT_NAME", "$( $(BRAND_SHORT_NAME"},
        {"v$(VERSION)$(BUILD_TYPE:-%s)", "v8.4.2.3"},
        {"$(VENDOR_BRAND)/$(orsetta.default.shares)/$(orsetta.default.filter)", "zmr/Documents/all"},
        {"$(brand_short_name)", "$(brand_short_name)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, table.ProcessString(c.in)) << c.in;

    // Neither does a value that holds a placeholder of a later row.
    table.Load({{"short_agent_name", "X$(BRAND_COMPANY_NAME)"}, {"company", "Y"}});
    // A replacement made row by row would find the inserted key again and give "XY by Y"; the
    // single scan resumes behind the inserted value.
    EXPECT_EQ("X$(BRAND_COMPANY_NAME) by Y", table.ProcessString("$(BRAND_SHORT_NAME) by $(BRAND_COMPANY_NAME)"));
}

// An empty text counts as missing, and web_app_name moves both service names while the agent's own
// names stay.
TEST(BrandingTableTest, MissingOrEmptyEntriesKeepTheBuiltInValues) {
    struct {
        const char* name;
        TBrandingEntries entries;
        const char *shortName, *longName, *shortService, *longService, *company;
    } cases[] = {
        {"none", {}, "Quillfen", "Brimo Quillfen", "Quillfen", "Brimo Quillfen", "Brimo"},
        {"web app name only",
         {{"web_app_name", "Partner Cloud"}, {"short_agent_name", ""}},
         "Quillfen", "Brimo Quillfen", "Partner Cloud", "Partner Cloud", "Brimo"},
        {"all",
         {{"short_agent_name", "P"}, {"long_agent_name", "Partner P"}, {"web_app_name", "W"}, {"company", "C"}},
         "P", "Partner P", "W", "W", "C"},
        {"empty texts", {{"long_agent_name", ""}, {"company", ""}}, "Quillfen", "Brimo Quillfen", "Quillfen",
         "Brimo Quillfen", "Brimo"},
    };
    for (const auto& c : cases) {
        CBrandingTable table;
        table.Load(c.entries);
        EXPECT_EQ(c.shortName, table.Value("$(BRAND_SHORT_NAME)")) << c.name;
        EXPECT_EQ(c.shortName, table.ShortName()) << c.name;
        EXPECT_EQ(c.longName, table.Value("$(BRAND_LONG_NAME)")) << c.name;
        EXPECT_EQ(c.longName, table.LongName()) << c.name;
        EXPECT_EQ(c.shortService, table.Value("$(BRAND_SHORT_SERVICE)")) << c.name;
        EXPECT_EQ(c.longService, table.Value("$(BRAND_LONG_SERVICE)")) << c.name;
        EXPECT_EQ(c.company, table.Value("$(BRAND_COMPANY_NAME)")) << c.name;
        // The table keeps its 14 rows whatever the entries hold; a missing text falls back rather
        // than dropping its row.
        EXPECT_EQ(14u, table.Placeholders().size());
    }
}

// The refused rows include a missing hash, five and seven digits, a letter beyond F, and a blank
// where a digit belongs, which a number parser that skips blanks would let through.
TEST(BrandingTableTest, ColoursAreReadOnlyFromHashAndSixHexDigits) {
    struct {
        const char* text;
        std::optional<SRgb> colour;
    } cases[] = {
        {"#0A0B0C", SRgb{10, 11, 12}}, {"#ff8000", SRgb{255, 128, 0}}, {"0A0B0C", std::nullopt},
        {"#0A0B0", std::nullopt},      {"#0A0B0C0", std::nullopt},     {"#0G0B0C", std::nullopt},
        {"# A0B0C", std::nullopt},     {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.colour, ParseBrandingColor(c.text)) << c.text;
}

TEST(BrandingTableTest, HeaderBackgroundFallsBackOnlyWhenMissing) {
    CBrandingTable table;
    table.Load({});
    EXPECT_EQ((SRgb{0x19, 0x9E, 0xD9}), table.HeaderBackgroundColor());
    EXPECT_FALSE(table.HeaderTextColor());
    // Here the background lacks its hash. It is present, so the default does not step in and there
    // is no colour; the text colour beside it is still read.
    table.Load({{"header_text_bgcolor", "0A0B0C"}, {"header_text_color", "#0A0B0C"}});
    EXPECT_FALSE(table.HeaderBackgroundColor());
    EXPECT_EQ((SRgb{10, 11, 12}), table.HeaderTextColor());
}

TEST(BrandingTableTest, OnlyHttpsWebServersWithValidHostsAreTaken) {
    struct {
        const char* text;
        bool taken;
    } cases[] = {
        {"https://partner.example", true},
        {"https://partner.example:8443/web/", true},
        {"HTTPS://partner.example/x?y=1", true},
        {"https://[::1]:444/", true},
        {"http://partner.example", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://user:pw@partner.example/", false},
        {"https://evil example/", false},
        {"https://partner.example/a b", false},
        {"https://partner.example/\n", false},
        {"https://-bad.example", false},
        {"https://", false},
        {"partner.example", false},
    };
    for (const auto& c : cases) {
        // An accepted address comes back unchanged, with its port, path and query and the case of
        // its scheme; a refused one comes back empty. The same row then goes through Load as
        // general_url, which must give the same answer.
        EXPECT_EQ(c.taken ? c.text : "", AcceptableWebServerUrl(c.text)) << c.text;
        CBrandingTable table;
        table.Load({{"general_url", c.text}});
        EXPECT_EQ(c.taken ? c.text : "", table.WebServerUrl()) << c.text;
    }
    EXPECT_FALSE(IsAcceptableImageUrl("http://partner.example/logo.png"));
    EXPECT_FALSE(IsAcceptableImageUrl("file:///tmp/logo.png"));
    EXPECT_TRUE(IsAcceptableImageUrl("https://partner.example/logo.png"));
}

TEST(BrandingTableTest, BrandingFileRoundTripsAndMerges) {
    velko::testing::CTempFolder folder;
    const std::string path = folder / "branding.plist";
    // A file that does not exist is an error, not an empty set of entries.
    EXPECT_FALSE(LoadBrandingInfo(path).Ok());
    ASSERT_TRUE(StoreBrandingInfo(path, {{"company", "A & B <x>"}, {"web_app_name", "W"}}).Ok());
    // This store names only company, so web_app_name must survive from the first one.
    ASSERT_TRUE(StoreBrandingInfo(path, {{"company", "C"}}).Ok());
    CResult<TBrandingEntries> loaded = LoadBrandingInfo(path);
    // A fatal check, since the next line dereferences the result.
    ASSERT_TRUE(loaded.Ok()) << loaded.Error().Text();
    EXPECT_EQ((TBrandingEntries{{"company", "C"}, {"web_app_name", "W"}}), *loaded);
}

}  // namespace
