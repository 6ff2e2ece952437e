/*
 * Pins down how patterns are classified and matched, which filter of a list wins, what the
 * category tables contain, and how settings become lists. The settings tests work on real files:
 * each takes its own temporary folder as the account folder and writes the property list or the
 * exceptions XML there when it needs one. Many checks preset the type variable to a value the call
 * should not report, so that a written type can be told from an untouched one.
 */
#include "client/common/FilterSettings.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/base/Logger.h"
#include "common/config/FilterConfiguration.h"
#include "tests/support/TempFolder.h"

namespace velko::client {
namespace {

using velko::testing::CTempFolder;

TEST(FilenameFilter, KindsOfPatterns) {
    using F = zmr_FilenameFilter;
    // Covers the borders between kinds: a second star, a question mark or a backslash moves a
    // pattern to kPattern, while a bracket does not. "name" has no star at all and so also needs
    // the matcher.
    const std::pair<const char*, F::EKind> cases[] = {
        {"", F::kAll},           {"*", F::kAll},           {"*.doc", F::kSuffix},  {"*crw", F::kSuffix},
        {"*.d?c", F::kPattern},  {"*.do*", F::kPattern},   {"*\\*", F::kPattern},  {"abc*", F::kPrefix},
        {"a?c*", F::kPattern},   {"a\\c*", F::kPattern},   {"a*c*", F::kPattern},  {"name", F::kPattern},
        {"*.[ch]", F::kSuffix},  {"**", F::kPattern},
    };
    for (const auto& [pattern, kind] : cases) EXPECT_EQ(F::KindOf(pattern), kind) << pattern;
}

TEST(FilenameFilter, Matches) {
    struct SCase {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // "doc" and "abc" are shorter than the fixed text they are compared with and so exercise the
    // length tests. "*.[ch]" is a plain suffix, whereas in "[ab]*x" the star is in the middle, so
    // the wildcard matcher reads the bracket as a set: b, then z for the star, then x.
    const SCase cases[] = {
        {"*.DOC", "report.doc", true},   {"*.doc", "REPORT.DOC", true},  {"*.doc", "doc", false},
        {"*.doc", "a.docx", false},      {"*.d?c", "a.dxc", true},       {"*.d?c", "a.dc", false},
        {"abc*", "ABCdef", true},        {"abcdef*", "abc", false},      {"a?c*", "axcz", true},
        {"a?c*", "ac", false},           {"*", "", true},                {"", "", true},
        {"", "anything", true},          {"name", "NAME", true},         {"name", "name2", false},
        {"*.[ch]", "x.c", false},        {"*.[ch]", "x.[ch]", true},     {"[ab]*x", "bzx", true},
    };
    // The type 1 is arbitrary, since a single filter's answer does not depend on it.
    for (const SCase& c : cases)
        EXPECT_EQ(zmr_FilenameFilter(c.pattern, 1).isIncluded(c.name), c.matches) << c.pattern << " / " << c.name;
}

TEST(FilterList, EmptyListsAnswerTheirMatchEmptyValue) {
    // 42 is no category number, so the 0 expected below proves that an empty list writes the type
    // even when it answers false.
    int type = 42;
    EXPECT_TRUE(zmr_FilterList(true).isIncluded("x", &type));
    EXPECT_EQ(type, 0);
    type = 42;
    EXPECT_FALSE(zmr_FilterList(false).isIncluded("x", &type));
    EXPECT_EQ(type, 0);
    zmr_FilterList list(false);
    list.addFilters(3, {"*.jpg", "*.png"});
    type = 42;
    // Unlike the empty lists above, this one has filters, so a failed match must not touch the
    // type.
    EXPECT_FALSE(list.isIncluded("a.gif", &type));
    EXPECT_EQ(type, 42) << "no match leaves the type";
    EXPECT_TRUE(list.isIncluded("a.PNG", &type));
    EXPECT_EQ(type, 3);
}

// The first filter in order of addition decides, whatever shape each pattern has.
TEST(FilterList, FirstMatchInOrderOfAdditionDecides) {
    zmr_FilterList list(false);
    // Types are the position plus one, so the reported number tells which filter won.
    list.addFilter("a*", 1);
    list.addFilter("*.doc", 2);
    // Folds to the same extension as the filter before it and can never win, so no case expects 3.
    list.addFilter("*.DOC", 3);
    // For "x1.doc" the map already gives position 1, so this filter at position 3 is not tried and
    // 2 is reported.
    list.addFilter("x*.doc", 4);
    // For "t.dot" the map gives position 5, but this pattern at position 4 also matches and comes
    // earlier, hence 5.
    list.addFilter("*.d?t", 5);
    list.addFilter("*.dot", 6);
    // 70 characters exceed the limit of 64, so this filter is kept out of the map and compared as
    // a suffix.
    list.addFilter("*." + std::string(70, 'e'), 7);
    // "b.tar.gz" finds "*.gz" through the map at position 8, then this one at position 7 beats it.
    // "arc.tar.gz" goes to "a*" at position 0.
    list.addFilter("*.tar.gz", 8);
    list.addFilter("*.gz", 9);
    const std::pair<const char*, int> cases[] = {{"a.doc", 1},  {"b.DoC", 2}, {"x1.doc", 2}, {"t.dot", 5},
                                                 {"arc.tar.gz", 1}, {"b.tar.gz", 8}, {"b.gz", 9}};
    for (const auto& [name, expected] : cases) {
        int type = -1;
        EXPECT_TRUE(list.isIncluded(name, &type)) << name;
        EXPECT_EQ(type, expected) << name;
    }
    int type = -1;
    // The name's extension is too long for a lookup, so the ordered filters alone must find the
    // match, still ignoring case.
    EXPECT_TRUE(list.isIncluded("z." + std::string(70, 'E'), &type));
    EXPECT_EQ(type, 7);
    // Three ways to miss: an extension that only begins like a known one, no dot at all, and a dot
    // with nothing after it.
    EXPECT_FALSE(list.isIncluded("b.docx", &type));
    EXPECT_FALSE(list.isIncluded("doc", &type));
    EXPECT_FALSE(list.isIncluded("b.", &type));
}

// Builds "*.ext" patterns from words separated by blanks, then appends the whole patterns
// unchanged. The order is kept because the vectors are compared element by element.
std::vector<std::string> Expand(const std::string& extensions, const std::vector<std::string>& whole = {}) {
    std::vector<std::string> out;
    std::istringstream words(extensions);
    for (std::string w; words >> w;) out.push_back("*." + w);
    out.insert(out.end(), whole.begin(), whole.end());
    return out;
}

// The category lists as the settings window promises them; the agent's lists must be the same.
TEST(FilterSettings, CategoryPatternsAreTheAgents) {
    const std::vector<std::string> expected[] = {
        Expand("pmd pdf indd indt inds eps ai cdt qpw shw wcm mbf htm css html numbers pages keynote wps key "
               "nmbtemplate template kth doc docx dot dotx dotm docm xls xlsx xlt xltx xlsb xlr xltm xlsm xlam xla "
               "csv vsd vsx ppt pot pps ppa sxi odp pptx pptm ppsx potx ppam ppsm potm thmx sxd sxw smf sxc sdc qxd "
               "qxt rtf txt wks ods wpd odt pub xml"),
        Expand("acc q00 q01 q02 q03 q04 q05 q98 qba qbb qbi qbw qbx qdb qdf qdt qel qph qif qmd qsd tax ta0 ta1 ta2 "
               "ta3 ta4 ta5 ta6 ta7 ta8 ta9 t03 t04 t05 t06 t07 t08 ofc mny tdb npc adb eml hcx"),
        Expand("qts photolibrary aplibrary cmt cr2 dng fpx gif img jgi jfif jpg jpeg jpg2 jp2 j62 psd bmp tiff tif "
               "svg k25 kdc kqp nef mrw pcd pef png raf raw xcf ico",
               {"*crw"}),
        Expand("zip rar tar gz"),
        Expand("mdb mde mda wdb odb"),
        Expand("aac m4p band logic aifc aiff aif midi miz rmi mp3 mpa m3u mp1 mp2 m4a m4b mpga ogg ulw rt ra smil "
               "wav wpl wmx wma wax 669 acp amf apl asx atrac au bwf cda far flac it itz kar mdz mid mod mtm nsa nst "
               "okt pls rpl rp s3m s3z sd2 shn snd ssm stz voc ult xpl",
               {"*m3url"}),
        Expand("amc asf swf fla flv mswmm wm wmd wmv wmz wvx 3g2 3gp2 3gpp mov m75 m4v qt qtl rts rtsp dv m1v m2v "
               "m4e mp2v mpv2 mp4 mpa mpe mpg mpeg avi ram rm rv rmvb imovielibrary rcproject theater.fcpbundle aam "
               "cdaa fli flc ivf mlv nsv sdv vfw"),
    };
    for (int c = 0; c < kCategoryCount; ++c) {
        // Exact equality: a pattern that moved, was added or was repeated fails too. Order matters
        // for extensions found in two categories, such as "mpa" in music and video.
        EXPECT_EQ(FileCategoryPatterns(static_cast<EFileCategory>(c)), expected[c]) << kFilterCategoryNames[c];
        // Ties the enumeration to the name at the same position, on which includeFilterList
        // relies.
        EXPECT_STREQ(FileCategoryKey(static_cast<EFileCategory>(c)), kFilterCategoryNames[c]);
    }
}

TEST(FilterSettings, DefaultsWithoutAFile) {
    CTempFolder temp;
    zmr_FilterSettings s(temp.Path());
    EXPECT_TRUE(s.load());
    EXPECT_TRUE(s.includeAllFiles());
    EXPECT_FALSE(s.predefIncludeFilterValue("documents"));
    // False because the name is no category, whereas "documents" above is false because it is not
    // set.
    EXPECT_FALSE(s.predefIncludeFilterValue("other"));
    EXPECT_TRUE(s.excludeFilters().empty());
    EXPECT_EQ(s.maxFileSize(), 0);
    EXPECT_EQ(s.minFileSize(), 50);
    EXPECT_TRUE(s.fileSizeFiltering());
    // Starts at a real category number, so the 0 below shows that the list reset it.
    int type = 5;
    EXPECT_TRUE(s.includeFilterList().isIncluded("x.exe", &type));
    EXPECT_EQ(type, 0);
    EXPECT_FALSE(s.excludeFilterList().isIncluded("x.exe", &type));
}

TEST(FilterSettings, IncludeListOfChosenCategories) {
    CTempFolder temp;
    zmr_FilterSettings s(temp.Path());
    // While "all" is on, which is the default, chosen categories would have no effect on the list.
    s.setIncludeAllFiles(false);
    int type = -1;
    EXPECT_TRUE(s.includeFilterList().isIncluded("x.exe", &type)) << "nothing chosen includes everything";
    EXPECT_EQ(type, 0);
    s.setPredefIncludeFilter("documents", true);
    s.setPredefIncludeFilter("music", true);
    s.setPredefIncludeFilter("video", true);
    const zmr_FilterList list = s.includeFilterList();
    // "mpa" is in both the music and the video list; music is added first, hence 6. "x.m3url" is
    // matched by "*m3url", since its extension is not "m3u".
    const std::pair<const char*, int> cases[] = {{"a.doc", 1}, {"song.mpa", 6}, {"clip.MOV", 7}, {"x.m3url", 6}};
    for (const auto& [name, expected] : cases) {
        type = -1;
        EXPECT_TRUE(list.isIncluded(name, &type)) << name;
        EXPECT_EQ(type, expected) << name;
    }
    // Once the list has patterns, a name that none of them matches is no longer included.
    EXPECT_FALSE(list.isIncluded("setup.exe", &type));
}

TEST(FilterSettings, ExcludeListAndServiceExceptions) {
    CTempFolder temp;
    zmr_FilterSettings s(temp.Path());
    int type = -1;
    EXPECT_FALSE(s.excludeFilterList().isIncluded("a.tmp", &type));
    s.addExcludeFilter("*.tmp");
    s.addExcludeFilter("cache*");
    // The second copy stands on the other side of "cache*", so the removal must take out both and
    // keep the one between.
    s.addExcludeFilter("*.tmp");
    s.removeExcludeFilter("*.tmp");
    EXPECT_EQ(s.excludeFilters(), std::vector<std::string>{"cache*"});
    // Written after the object was made: the next excludeFilterList call must pick it up, because
    // the file is read on each call.
    temp.Write("storage_exceptions.xml",
               "<backup-exclusions><patterns><p>Caches</p><p>node_modules</p></patterns>"
               "<types><t>*.iso</t><t>*.vmdk</t></types></backup-exclusions>");
    const zmr_FilterList list = s.excludeFilterList();
    EXPECT_TRUE(list.isIncluded("CACHE.db", &type));
    EXPECT_EQ(type, 9);
    // This match comes from the service's types and the one above from the user's patterns; both
    // report 9.
    EXPECT_TRUE(list.isIncluded("disk.ISO", &type));
    EXPECT_FALSE(list.isIncluded("a.tmp", &type));
    EXPECT_EQ(zmr_FilterSettings::ExceptionsOf(temp.Path() + "/storage_exceptions.xml", "patterns"),
              (std::vector<std::string>{"Caches", "node_modules"}));
}

TEST(FilterSettings, BrokenServiceExceptionsAreLoggedAndEmpty) {
    CTempFolder temp;
    CMemoryLogger log(1);
    EXPECT_TRUE(zmr_FilterSettings::ExceptionsOf(temp.Path() + "/missing.xml", "types").empty());
    // The absent file must leave no message, unlike the two files below.
    EXPECT_FALSE(log.Contains("storage_exceptions.xml"));
    const std::string broken = temp.Write("broken.xml", "<backup-exclusions><types>");
    EXPECT_TRUE(zmr_FilterSettings::ExceptionsOf(broken, "types").empty());
    EXPECT_TRUE(log.Contains("ERROR: Cannot load storage_exceptions.xml info: "));
    // Without this, the message from the broken file could satisfy part of the next check.
    log.Clear();
    const std::string partial = temp.Write("partial.xml", "<backup-exclusions><patterns/></backup-exclusions>");
    EXPECT_TRUE(zmr_FilterSettings::ExceptionsOf(partial, "types").empty());
    // The full text tells a well-formed file without "types" from one that cannot be parsed.
    EXPECT_TRUE(log.Contains("ERROR: Cannot load storage_exceptions.xml info: (null)"));
}

TEST(FilterSettings, StoreWritesTheObjectsKeysOnly) {
    CTempFolder temp;
    temp.Write("filter_info.plist",
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>all</key><false/>"
               "<key>include</key><array><string>*.abc</string></array></dict></plist>");
    zmr_FilterSettings s(temp.Path());
    ASSERT_TRUE(s.load());
    EXPECT_FALSE(s.includeAllFiles());
    int type = -1;
    EXPECT_TRUE(s.includeFilterList().isIncluded("x.ABC", &type));
    // No category is chosen, so the match can only come from the user's own pattern.
    EXPECT_EQ(type, 8);
    s.setMaxFileSize(100);
    ASSERT_TRUE(s.store());
    // A second object reads the values back from disk: one was set after loading, the other came
    // from the original file.
    zmr_FilterSettings again(temp.Path());
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.maxFileSize(), 100);
    EXPECT_FALSE(again.includeAllFiles());
}

}  // namespace
}  // namespace velko::client
