// The team link's parts as the tray reads them: the signed path under the server settings' key,
// the account's cell id and the web front end.
#include <gtest/gtest.h>

#include "client/common/web/PublicLinks.h"
#include "client/statusapp/locking/LockingPorts.h"
#include "common/base/Logger.h"
#include "common/text/Encoding.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

std::string Plist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
}

// Key and value go in unescaped, so the test values must hold no XML special characters such as
// "&" or "<".
std::string Entry(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + value + "</string>";
}

TEST(TeamLink, PathAndCellComeFromTheSettingsAndNoKeyMeansNoLink) {
    const std::string keyHex = "a0112233445566778899";
    // The expected path comes from the signing function itself, with the key decoded from hex to
    // raw bytes.
    const std::string signedPath = web::DirectLinkPath("10", "255", CHexEncoding::Decode(keyHex)).Value();
    // Pins the ids' form independently of that function: they are written in lower-case hex, 10 as
    // "a" and 255 as "ff". The search from position 0 accepts the text only as a prefix.
    ASSERT_EQ(signedPath.rfind("/filelink/a-ff-", 0), 0u);
    struct SCase {
        const char* name;
        std::string serverInfo;  // empty: no file
        std::string cell;        // empty: no "cell_id"
        std::string userId;
        std::string path;
    };
    // A missing cell id must not cost the link its path. Each of the other faults must give an
    // empty path: no file, no key, a key of two bytes where the good one has ten, and a user id
    // that is not a number.
    const SCase cases[] = {
        {"key and cell", Plist(Entry("direct_link_key", keyHex)), "c3", "10", signedPath},
        {"key, no cell", Plist(Entry("direct_link_key", keyHex)), "", "10", signedPath},
        {"no server settings", "", "c3", "10", ""},
        {"no key in them", Plist(Entry("web_server", "web.example.invalid")), "c3", "10", ""},
        {"a key of the wrong size", Plist(Entry("direct_link_key", "a011")), "c3", "10", ""},
        {"a user id that is no number", Plist(Entry("direct_link_key", keyHex)), "c3", "u-1", ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Folder and logger are new for each case, so no settings file or log line carries over
        // from the one before.
        velko::testing::CTempFolder folder;
        CMemoryLogger log(6);
        // An empty serverInfo leaves the file out altogether, which is a different case from a
        // file without the key.
        if (!c.serverInfo.empty()) folder.Write("server_info.plist", c.serverInfo);
        folder.Write("user_info.plist", Plist(Entry("rcid", "R1") + Entry("user_id", c.userId) +
                                              (c.cell.empty() ? std::string() : Entry("cell_id", c.cell))));
        CSettingsAccountView account([&folder](const std::string&) { return folder.Path(); });
        std::unique_ptr<CLockingDesktop> desktop =
            MakeTeamLinkDesktop(account, [] { return std::string("https://web.example.invalid"); });
        EXPECT_EQ(desktop->WebBaseUrl(), "https://web.example.invalid");
        EXPECT_EQ(desktop->CellId(), c.cell);
        EXPECT_EQ(desktop->DirectLinkPath(account.UserId(), "255"), c.path);
        // Searches for a stretch from the middle of the hex key, so a log line with a shortened
        // key would be caught as well.
        EXPECT_FALSE(log.Contains("112233445566")) << "the key reached the log";
    }
}

}  // namespace
}  // namespace velko::statusapp
