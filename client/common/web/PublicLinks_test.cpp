/*
 * Checks the public-links list, the direct-link key setting and the signed path made with such a
 * key. The list tests deliver events through a recording port, then read the map and the log. The
 * path tests compare against two independent references: a Python script that builds the same path
 * with its own hmac module, and the service emulator's check. The key tests write a settings file
 * into a temporary folder and look for the key's digits in error texts and the log as well as at
 * the result.
 */
#include "client/common/web/PublicLinks.h"

#include <gtest/gtest.h>

#include "client/common/web/WebTestSupport.h"
#include "common/base/Logger.h"
#include "common/text/Encoding.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempFolder.h"

namespace velko::web {
namespace {

using fakes::CRecordingPort;

// Four entries of which two survive: "7" has no "linkdetails" and the third has an empty file id,
// so only "255" and "8" end up in the map.
const char kItems[] = R"([
 {"fid": "255", "linkdetails": {"url": "/l/abc", "expireAt": 1500, "expireAccessCount": 3, "directLink": true,
   "pwd": "s3cret", "downloadMode": "P", "upload": "N", "accessCount": 2}},
 {"fid": "7"},
 {"fid": "", "linkdetails": {"url": "/l/none"}},
 {"fid": "8", "linkdetails": {"url": "/l/never", "expireAt": -2, "expireAccessCount": -1}}
])";

TEST(PublicLinks, TheListIsReplacedByEachPublicLinksEvent) {
    CRecordingPort port;
    CMemoryLogger log(6);
    CPublicLinksList list(port);
    port.Deliver("sync_response", {{"command", "sync-lists"}, {"lid", "publicLinks"}, {"items", kItems}});
    ASSERT_EQ(list.Links().size(), 2u);
    const SPublicLink* link = list.PublicLinkForFileId("255");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->url, "/l/abc");
    EXPECT_EQ(link->expireAt, 1);  // 1.5 s, truncated
    EXPECT_EQ(link->expireCount, 3);
    EXPECT_TRUE(link->directLink);
    EXPECT_EQ(link->password, "s3cret");
    EXPECT_EQ(link->downloadMode, "P");
    EXPECT_EQ(link->upload, "N");
    EXPECT_EQ(link->accessCount, 2);
    ASSERT_TRUE(list.PublicLinkForFileId("8"));
    EXPECT_FALSE(list.PublicLinkForFileId("8")->expireAt);
    EXPECT_EQ(list.PublicLinkForFileId("8")->expireCount, -1);
    EXPECT_FALSE(list.PublicLinkForFileId("7"));
    EXPECT_TRUE(log.Contains("ERROR: Not valid link details for public link: "));
    // The password stands in the same "items" text as the entry that is logged as invalid, so this
    // catches a log line that prints the whole list.
    EXPECT_FALSE(log.Contains("s3cret"));

    // Events that are not this list's leave it as it is; so does broken JSON (logged).
    const TAgentEvent ignored[] = {
        {{"command", "sync-lists"}, {"lid", "favorites"}, {"items", "[]"}},
        {{"command", "other"}, {"lid", "publicLinks"}, {"items", "[]"}},
        {{"command", "sync-lists"}, {"items", "[]"}},
        {{"command", "sync-lists"}, {"lid", "publicLinks"}},
        {{"command", "sync-lists"}, {"lid", "publicLinks"}, {"items", "[{"}},
    };
    // All five run against the filled list, so a wrongly accepted event would show as a size other
    // than 2. The third lacks "lid", the fourth lacks "items".
    for (const TAgentEvent& event : ignored) port.Deliver("sync_response", event);
    EXPECT_EQ(list.Links().size(), 2u);
    EXPECT_TRUE(log.Contains("ERROR: Error parsing JSON: "));
    // An empty array is valid JSON and therefore a real replacement, unlike the event without
    // "items" above: the two links go.
    port.Deliver("sync_response", {{"command", "sync-lists"}, {"lid", "publicLinks"}, {"items", "[]"}});
    EXPECT_TRUE(list.Links().empty());
}

TEST(PublicLinks, ExpiryInMilliseconds) {
    EXPECT_FALSE(PublicLinkExpiry(-2));
    EXPECT_EQ(PublicLinkExpiry(1500), 1);
    // Division truncates toward zero, so -1500 ms gives -1 and not -2. Only the exact input -2
    // means never.
    EXPECT_EQ(PublicLinkExpiry(-1500), -1);
    EXPECT_EQ(PublicLinkExpiry(1700000000123), 1700000000);
}

// The digest as Python's hmac module computes it, then the same selection of bytes.
std::string PythonDirectLink(const std::string& keyHex, int32_t user, int64_t file) {
    velko::testing::CTempFolder dir;
    // '>iq' packs the user id in 4 bytes and the file id in 8, big-endian without padding, 12
    // bytes in all. The signature takes five digest bytes but stops at the first zero one, so it
    // can be shorter than ten hex digits. The masks print negative ids as 32-bit values: -1
    // becomes ffffffff.
    const std::string script =
        "import hmac, hashlib, struct\n"
        "key = bytes.fromhex('" + keyHex + "')\n"
        "d = hmac.new(key, struct.pack('>iq', " + std::to_string(user) + ", " + std::to_string(file) +
        "), hashlib.sha1).digest()\n"
        "sig = b''\n"
        "for i in (2, 6, 11, 15, 19):\n"
        "    if d[i] == 0: break\n"
        "    sig += bytes([d[i]])\n"
        "print('/filelink/%x-%x-%s-2' % (" + std::to_string(user) + " & 0xffffffff, " + std::to_string(file) +
        " & 0xffffffff, sig.hex()), end='')\n";
    dir.Write("direct_link.py", script);
    // A failed run returns a text that can't equal a path, so it surfaces as a mismatch in the
    // caller's comparison.
    if (velko::testing::RunProgram({"python3", dir.File("direct_link.py")}, "", dir.File("out")) != 0) return "python failed";
    return velko::testing::ReadFile(dir.File("out"));
}

TEST(PublicLinks, DirectLinkPathEqualsPythonsHmac) {
    const std::string keyHex = "00112233445566778899";
    const std::string key = CHexEncoding::Decode(keyHex);
    struct SCase {
        int32_t user;
        int64_t file;
    };
    // The third file id needs more than 32 bits: the HMAC covers all 64, while the path shows only
    // the low half, 8fd9828b. The negative ids check sign extension in the packed form and the
    // masked form in the path, where -5 reads fffffffb.
    for (const SCase& c : {SCase{10, 255}, SCase{-1, 1}, SCase{123456, 9876543210123}, SCase{0, -5}}) {
        CResult<std::string> path = DirectLinkPath(std::to_string(c.user), std::to_string(c.file), key);
        ASSERT_TRUE(path.Ok()) << path.Error().Text();
        EXPECT_EQ(*path, PythonDirectLink(keyHex, c.user, c.file)) << c.user << " " << c.file;
    }
    CResult<std::string> path = DirectLinkPath("10", "255", key);
    ASSERT_TRUE(path.Ok());
    // 10 is "a" and 255 is "ff": lower case, without leading zeros. This pins the form of the path
    // without needing Python.
    EXPECT_EQ(path->rfind("/filelink/a-ff-", 0), 0u) << *path;
}

// The service emulator checks "/filelink/" paths as the service does: the links made here pass
// it under its test key, with or without a cell in front, and an altered one does not.
TEST(PublicLinks, TheEmulatorAcceptsTheseDirectLinksAndNoAlteredOne) {
    const std::string keyHex = "a0112233445566778899";  // the emulator's test key
    const std::string key = CHexEncoding::Decode(keyHex);
    std::string script =
        "import sys\n"
        "from zmremu.webapi import WebApi, FILE_LINK\n"
        "class Api(WebApi):\n"
        "    def __init__(self):\n"
        "        WebApi.__init__(self, None)\n"
        "api = Api()\n"
        "for line in sys.stdin.read().split():\n"
        "    ok = FILE_LINK.match(line) is not None and api.file_link(line)[0] == 200\n"
        "    print('%s %s' % ('ok' if ok else 'refused', line))\n";
    std::string input, expected;
    // 3000000000 doesn't fit a signed 32-bit number but does fit an unsigned one, so it must
    // appear as b2d05e00 and be signed as a positive 64-bit value.
    for (const auto& [user, file] : {std::pair<int32_t, int64_t>{10, 255}, {-1, 1}, {123456, 3000000000}, {7, 0}}) {
        const std::string path = DirectLinkPath(std::to_string(user), std::to_string(file), key).Value();
        std::string altered = path;
        // The last hyphen is the one before the closing "2", so the character in front of it is
        // the signature's last digit. Swapping it for '0' or '1' always changes it and leaves a
        // hex digit, so the path keeps its shape.
        const size_t signature = altered.rfind('-') - 1;
        altered[signature] = altered[signature] == '0' ? '1' : '0';
        // Three lines per pair, in the order the script prints its verdicts; input and expected
        // output must grow in step. The script splits on white space, which the paths don't
        // contain.
        input += path + "\n/c3" + path + "\n" + altered + "\n";
        expected += "ok " + path + "\nok /c3" + path + "\nrefused " + altered + "\n";
    }
    std::string output;
    ASSERT_EQ(velko::testing::RunEmulatorPython(script, input, output), 0) << output;
    EXPECT_EQ(output, expected);
}

TEST(PublicLinks, NoKeyOrNoNumberMeansNoDirectLink) {
    const std::string key = CHexEncoding::Decode("00112233445566778899");
    EXPECT_FALSE(DirectLinkPath("10", "255", "").Ok());
    // 2147483648 is one more than the largest signed 32-bit number. "1x" and " 1" show that the
    // whole text must be digits, so a parser that skips blanks or stops at the first odd character
    // won't do.
    for (const char* bad : {"", "x", "1x", "2147483648", " 1"}) EXPECT_FALSE(DirectLinkPath(bad, "255", key).Ok()) << bad;
    // Twenty nines exceed the largest signed 64-bit number, which has 19 digits.
    EXPECT_FALSE(DirectLinkPath("10", "99999999999999999999", key).Ok());
}

TEST(PublicLinks, TheKeyIsAServerSettingWithoutDefault) {
    velko::testing::CTempFolder folder;
    CMemoryLogger log(6);
    EXPECT_FALSE(DirectLinkKeyFromServerSettings(folder.Path()).Ok());
    auto plist = [&](const std::string& value) {
        folder.Write("server_info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>direct_link_key</key>"
                     "<string>" + value + "</string></dict></plist>\n");
    };
    // In turn: empty, too short, 20 characters that aren't all hexadecimal, and 21 digits, one too
    // many.
    for (const char* bad : {"", "0011", "zz112233445566778899", "001122334455667788990"}) {
        plist(bad);
        CResult<std::string> key = DirectLinkKeyFromServerSettings(folder.Path());
        EXPECT_FALSE(key.Ok()) << bad;
        // The empty value is left out because find("") matches at position 0 of every text, which
        // would fail the check below.
        if (!key.Ok() && *bad) {
            EXPECT_EQ(key.Error().Text().find(bad), std::string::npos);
        }
    }
    // The upper-case digit must decode to the same bytes as the lower-case one compared below.
    plist("A0112233445566778899");
    CResult<std::string> key = DirectLinkKeyFromServerSettings(folder.Path());
    ASSERT_TRUE(key.Ok()) << key.Error().Text();
    EXPECT_EQ(*key, CHexEncoding::Decode("a0112233445566778899"));
    // This run of digits occurs in the accepted key and in two of the rejected ones, so one search
    // covers both outcomes.
    EXPECT_FALSE(log.Contains("112233445566"));
}

}  // namespace
}  // namespace velko::web
