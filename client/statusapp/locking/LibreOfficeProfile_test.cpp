/*
 * Runs the profile editor on literal XML and on real files in a temporary folder, using
 * GoogleTest. The first two tests stay with text in and text out; the last two check what happens
 * on disk: modes, links, foreign content and the token file. Expected results are compared byte
 * for byte where the layout is known, so the constants below must match the way libxml2 writes a
 * document.
 */
#include "client/statusapp/locking/LibreOfficeProfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using testing::CTempFolder;
using testing::ModeOf;
using testing::ReadFile;
using testing::WriteFile;

// Head, items and tail are joined into whole profiles. The line breaks and double quotes matter,
// since an edited document is serialised anew and then compared with such a join.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
const std::string kTail = "</oor:items>\n";
const std::string kOther =
    "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"FirstRun\" oor:op=\"fuse\">"
    "<value>false</value></prop></item>\n";
const std::string kSetting = "pipe,name=quillfen_office_0123456789abcdef0123456789abcdef;urp;";

// The value goes in unescaped, so it must not contain markup characters.
std::string Item(const std::string& value) {
    return "<item oor:path=\"/org.openoffice.Setup/Office\"><prop oor:name=\"ooSetupConnectionURL\" oor:op=\"fuse\">"
           "<value>" +
           value + "</value></prop></item>\n";
}

TEST(LibreOfficeProfile, TheConnectionItemIsSetAndRemovedAloneAcrossProfiles) {
    const std::string tcp = "socket,host=0.0.0.0,port=2002;urp;";
    const std::string otherOfficeProp =
        "<item oor:path=\"/org.openoffice.Setup/Office\"><prop oor:name=\"ooSetupInstCompleted\" oor:op=\"fuse\">"
        "<value>true</value></prop></item>\n";
    // One item with two props: the connection and a setting that has to outlive it. It checks that
    // the editor removes the prop and not the whole item.
    const std::string sharedItem =
        "<item oor:path=\"/org.openoffice.Setup/Office\"><prop oor:name=\"ooSetupConnectionURL\" oor:op=\"fuse\">"
        "<value>" + tcp + "</value></prop><prop oor:name=\"LastCompatibilityCheckID\" oor:op=\"fuse\">"
        "<value>x</value></prop></item>\n";
    // An empty expectedAfterRemoval means that the exact text is not compared. It is so for the
    // empty file, which ends as an empty registry and not as an empty text, and for the shared
    // item, where only the surviving prop is looked for.
    const struct {
        const char* name;
        std::string before;
        std::string expectedAfterRemoval;  // what the other settings read like once the item is gone
    } cases[] = {
        {"empty file", "", ""},
        {"no item", kHead + kOther + kTail, kHead + kOther + kTail},
        {"another setting of the same path", kHead + otherOfficeProp + kOther + kTail,
         kHead + otherOfficeProp + kOther + kTail},
        {"a TCP accept string already there", kHead + kOther + Item(tcp) + kTail, kHead + kOther + kTail},
        {"two connection items", kHead + Item(tcp) + kOther + Item("pipe,name=old;urp;") + kTail, kHead + kOther + kTail},
        {"the item shares its path entry", kHead + sharedItem + kTail, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto set = EditOfficeConnectionItem(c.before, kSetting);
        ASSERT_TRUE(set.has_value());
        EXPECT_EQ(OfficeConnectionItem(*set), kSetting);
        // The former connection values in the table contain "socket" or "name=old". Finding
        // neither shows that they were replaced, and that the new item was not merely added behind
        // them.
        EXPECT_EQ(set->find("socket"), std::string::npos) << *set;
        EXPECT_EQ(set->find("name=old"), std::string::npos) << *set;
        // Setting it again changes nothing, byte for byte.
        EXPECT_EQ(EditOfficeConnectionItem(*set, kSetting), *set);
        // The other settings survive.
        if (c.before.find("FirstRun") != std::string::npos) {
            EXPECT_NE(set->find("FirstRun"), std::string::npos);
        }
        if (c.before.find("ooSetupInstCompleted") != std::string::npos) {
            EXPECT_NE(set->find("ooSetupInstCompleted"), std::string::npos);
        }

        // Removal starts from the edited text and not from the original, so each row makes the
        // full round trip.
        const auto removed = EditOfficeConnectionItem(*set, std::nullopt);
        ASSERT_TRUE(removed.has_value());
        EXPECT_FALSE(OfficeConnectionItem(*removed).has_value()) << *removed;
        if (!c.expectedAfterRemoval.empty()) {
            EXPECT_EQ(*removed, c.expectedAfterRemoval);
        }
        if (c.before.find("LastCompatibilityCheckID") != std::string::npos) {
            EXPECT_NE(removed->find("LastCompatibilityCheckID"), std::string::npos) << *removed;
        }
    }
}

TEST(LibreOfficeProfile, ValuesAreEscapedAndForeignFilesRefused) {
    // Whatever the setting holds stays text of the one value element.
    const auto set = EditOfficeConnectionItem(kHead + kTail, "pipe,name=a</value><x/>&b;urp;");
    ASSERT_TRUE(set.has_value());
    // Reading the value back unchanged shows that it was escaped exactly once on writing.
    EXPECT_EQ(OfficeConnectionItem(*set), "pipe,name=a</value><x/>&b;urp;");
    EXPECT_NE(set->find("&lt;/value&gt;"), std::string::npos) << *set;

    // Refused in turn for not being XML, for a root without the registry namespace and for a root
    // in another namespace. The last one declares an external entity and leaves its root element
    // open, so it already fails in the parser.
    const std::string foreign[] = {
        "not xml at all",
        "<?xml version=\"1.0\"?><items/>",
        "<?xml version=\"1.0\"?><oor:items xmlns:oor=\"http://example.com/other\"/>",
        std::string("<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>") +
            "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\">&e;",
    };
    for (const std::string& text : foreign) EXPECT_FALSE(EditOfficeConnectionItem(text, kSetting).has_value()) << text;
}

// The steps build on each other: most of them edit the same file in the state that the step before
// left it in.
TEST(LibreOfficeProfile, TheFileIsReplacedNeverFollowedAndKeepsItsMode) {
    CTempFolder dir;
    const std::string file = dir / "user/registrymodifications.xcu";
    // Missing: nothing to remove; setting makes the folders and the file.
    EXPECT_EQ(ApplyOfficeConnectionItem(file, std::nullopt), EProfileEdit::Unchanged);
    EXPECT_EQ(ApplyOfficeConnectionItem(file, kSetting), EProfileEdit::Written);
    EXPECT_EQ(OfficeConnectionItem(ReadFile(file)), kSetting);
    // Unchanged, and not Written, is the point: applying the same setting again must not replace
    // the file.
    EXPECT_EQ(ApplyOfficeConnectionItem(file, kSetting), EProfileEdit::Unchanged);

    dir.Write("user/registrymodifications.xcu", kHead + kOther + kTail);
    // 0644 differs from the 0600 of a newly made profile, so the check below can only pass if the
    // old mode is carried over.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(ApplyOfficeConnectionItem(file, kSetting), EProfileEdit::Written);
    EXPECT_EQ(ModeOf(file) & 07777, 0644u);
    EXPECT_EQ(ApplyOfficeConnectionItem(file, std::nullopt), EProfileEdit::Written);
    EXPECT_EQ(ReadFile(file), kHead + kOther + kTail);

    // A link is neither followed nor replaced; a foreign file stays as it is.
    const std::string target = dir.Write("elsewhere.xcu", kHead + kTail);
    const std::string link = dir / "linked/registrymodifications.xcu";
    dir.MakeFolder("linked");
    dir.Link("linked/registrymodifications.xcu", target);
    EXPECT_EQ(ApplyOfficeConnectionItem(link, kSetting), EProfileEdit::Failed);
    // The result alone would not show that the target was spared, so its text and the link itself
    // are checked as well.
    EXPECT_EQ(ReadFile(target), kHead + kTail);
    EXPECT_TRUE(S_ISLNK(ModeOf(link)));
    const std::string foreign = dir.Write("foreign/registrymodifications.xcu", "<html/>");
    EXPECT_EQ(ApplyOfficeConnectionItem(foreign, kSetting), EProfileEdit::Failed);
    EXPECT_EQ(ReadFile(foreign), "<html/>");

    // Turning the badge off removes our pipe only: a connection the user made stays.
    const std::string users = kHead + Item("socket,host=localhost,port=2002;urp;") + kTail;
    dir.Write("user/registrymodifications.xcu", users);
    // The value begins with "socket" and not with our pipe prefix, so the removal must leave every
    // byte alone.
    EXPECT_EQ(RemoveOwnOfficeConnectionItem(file), EProfileEdit::Unchanged);
    EXPECT_EQ(ReadFile(file), users);
    EXPECT_EQ(ApplyOfficeConnectionItem(file, kSetting), EProfileEdit::Written);
    EXPECT_EQ(RemoveOwnOfficeConnectionItem(file), EProfileEdit::Written);
    // Applying our setting took the place of the socket item, so an empty registry remains once
    // ours is removed.
    EXPECT_EQ(ReadFile(file), kHead + kTail);
    EXPECT_EQ(RemoveOwnOfficeConnectionItem(dir / "missing/registrymodifications.xcu"), EProfileEdit::Unchanged);
}

// The first part makes a token in a folder that the call creates itself and reads it back; the
// second spoils the stored file in three ways and expects a new token each time.
TEST(LibreOfficeProfile, TheTokenIsPrivateRandomAndKept) {
    CTempFolder dir;
    const std::string folder = dir / "config";
    const auto first = LoadOrMakeOfficeToken(folder);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), kOfficeTokenLength);
    const std::string file = folder + "/" + kOfficeTokenFileName;
    EXPECT_EQ(ModeOf(file) & 07777, 0600u);
    // The second call must find the stored token and not make another.
    EXPECT_EQ(LoadOrMakeOfficeToken(folder), first);
    EXPECT_EQ(OfficeConnectionSetting(OfficePipeName(*first)), "pipe,name=quillfen_office_" + *first + ";urp;");

    // A token others could read, a malformed one or a link to somebody's token is replaced.
    const struct {
        // Each plant function spoils the file that the previous round left behind, so the rows run
        // in order on one path.
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"readable by others", [&] { ASSERT_EQ(chmod(file.c_str(), 0644), 0); }},
        {"not a token", [&] { WriteFile(file, "short\n"); chmod(file.c_str(), 0600); }},
        {"a link", [&] {
             // The linked file holds a well formed token with mode 0600. Only its being reached
             // through a link can make the reader refuse it.
             const std::string other = dir.Write("other-token", std::string(32, 'a') + "\n");
             chmod(other.c_str(), 0600);
             unlink(file.c_str());
             dir.Link("config/" + std::string(kOfficeTokenFileName), other);
         }},
    };
    std::string previous = *first;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const auto token = LoadOrMakeOfficeToken(folder);
        ASSERT_TRUE(token.has_value());
        EXPECT_NE(*token, previous);
        // Matters in the link row: the token of the linked file must not be taken over.
        EXPECT_NE(*token, std::string(32, 'a'));
        EXPECT_TRUE(S_ISREG(ModeOf(file)));
        EXPECT_EQ(ModeOf(file) & 07777, 0600u);
        previous = *token;
    }
    // The new token replaced the link itself, so the file behind it keeps its text.
    EXPECT_EQ(ReadFile(dir / "other-token"), std::string(32, 'a') + "\n");
}

}  // namespace
}  // namespace velko::statusapp
