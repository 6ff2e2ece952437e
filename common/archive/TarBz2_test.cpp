#include "common/archive/TarBz2.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using testing::CTempFolder;

// What Debian's tar lists for the archive ("tar tvjf"), one line per member.
std::string Listing(const CTempFolder& temp, const std::string& archive) {
    const std::string out = temp / "listing.txt";
    EXPECT_EQ(testing::RunProgram({"tar", "tvjf", archive}, "", out), 0);
    return testing::ReadFile(out);
}

TEST(TarBz2, MembersListWithDebianTarAndLinksStayLinks) {
    CTempFolder temp;
    const std::string log = temp.Write("logs/BrimoQuillfen.log", "line one\nline two\n");
    const std::string secret = temp.Write("outside/secret.txt", "not for the archive");
    temp.Link("logs/escape", temp / "outside/secret.txt");
    temp.MakeFolder("logs/folder");
    const std::string archive = temp / "report.tar.bz2";

    struct {
        STarMember member;
        bool added;
    } cases[] = {
        {{log, "BrimoQuillfen.log"}, true},
        {{temp / "logs/escape", "escape"}, true},          // stored as the link itself
        {{temp / "logs/folder", "folder"}, false},         // not a file
        {{temp / "logs/missing", "missing"}, false},
        {{log, "../BrimoQuillfen.log"}, false},            // a name that would leave the folder
        {{log, "/etc/BrimoQuillfen.log"}, false},
    };
    std::vector<STarMember> members;
    for (const auto& c : cases) members.push_back(c.member);
    CResult<STarResult> written = WriteTarBz2(archive, members);
    ASSERT_TRUE(written) << written.Error().Text();
    EXPECT_EQ(written->added, 2);
    EXPECT_EQ(written->skipped.size(), 4u);

    const std::string listing = Listing(temp, archive);
    EXPECT_NE(listing.find("BrimoQuillfen.log"), std::string::npos) << listing;
    EXPECT_NE(listing.find("escape -> " + secret), std::string::npos) << listing;
    EXPECT_EQ(listing.find("folder"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(".."), std::string::npos) << listing;

    // The content comes back whole, and the link's target's content is nowhere in the archive.
    const std::string extracted = temp.MakeFolder("x");
    ASSERT_EQ(testing::RunProgram({"tar", "xjf", archive, "-C", extracted}), 0);
    EXPECT_EQ(testing::ReadFile(extracted + "/BrimoQuillfen.log"), "line one\nline two\n");
    EXPECT_EQ(testing::ModeOf(extracted + "/escape") & S_IFMT, mode_t(S_IFLNK));
}

TEST(TarBz2, UnwritableArchiveFailsAndLeavesNothing) {
    CTempFolder temp;
    const std::string log = temp.Write("a.log", "x");
    CResult<STarResult> written = WriteTarBz2(temp / "no/such/folder/r.tar.bz2", {{log, "a.log"}});
    EXPECT_FALSE(written);
    // A final link at the archive's name is not followed.
    temp.Link("r.tar.bz2", temp / "target.txt");
    EXPECT_FALSE(WriteTarBz2(temp / "r.tar.bz2", {{log, "a.log"}}));
    EXPECT_FALSE(testing::Exists(temp / "target.txt"));
}

}  // namespace
}  // namespace velko
