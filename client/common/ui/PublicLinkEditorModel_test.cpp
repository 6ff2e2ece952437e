/*
 * Checks the link editor's model, the password generator and the QR image through what they
 * return, without opening the editor window. The model tests share a fixture that sets the time
 * zone to UTC and a helper that builds a model whose clock stands still, so expected dates and
 * durations are exact numbers. A typical test calls setters in the order a user would click, reads
 * the controls back, then calls Apply() and compares the string values of the request. The QR test
 * goes through a real decoder run as a child process.
 */
#include "client/common/ui/PublicLinkEditorModel.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <set>

#include "client/common/ui/LinkPassword.h"
#include "client/common/ui/QrCode.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using namespace velko::ui;
using namespace std::chrono;

namespace {

// 2027-01-31 10:20:33 UTC: a month's end, and seconds that the expiry drops.
const TSystemTime kNow = system_clock::from_time_t(1801390833);

// Calendar arithmetic in UTC, whatever the machine's zone.
class PublicLinkEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // tzset() has to follow the change, since the C library's local-time conversions use the
        // zone it last read. Without UTC the expected time_t values below would be off by the
        // machine's offset.
        m_Tz = std::make_unique<velko::testing::CEnvGuard>("TZ", "UTC");
        tzset();
    }
    void TearDown() override {
        // The guard is destroyed before tzset(), so that the C library rereads TZ as it stands
        // without the guard and later tests do not inherit UTC.
        m_Tz.reset();
        tzset();
    }
    std::unique_ptr<velko::testing::CEnvGuard> m_Tz;

    // Builds a model for item "f42" with link path "/filelink/abc". The default account allows
    // everything, converts doc, docx and xls, and has no cell id. The clock is fixed at kNow, so
    // two reads within a test give the same time.
    static CPublicLinkEditorModel Make(int perms, const std::string& path, bool folder,
                                       SPublicLinkAccount account = {true, true, true, "doc,docx,xls", ""},
                                       std::optional<SPublicLink> existing = std::nullopt) {
        return CPublicLinkEditorModel({path, "f42", perms, folder, "/filelink/abc"}, account, existing,
                                      [] { return kNow; });
    }
};

// Each row is a new link, and the expectations are read straight after construction, before any
// setter. Two rows use upper or mixed case extensions, and the last has a dot in the folder name
// that must not count as an extension. A folder is offered PDF although it has no extension
// itself.
TEST_F(PublicLinkEditorTest, PermissionsAndKindsDecideTheChoices) {
    struct {
        const char* name;
        int perms;
        const char* path;
        bool folder;
        bool uploadAllowed;
        bool directEnabled, downloadEnabled, uploadEnabled, pdfOffered;
    } cases[] = {
        {"read only", 1054, "/p/a.doc", false, true, false, false, false, true},
        {"update", 1064, "/p/a.doc", false, true, true, true, false, true},
        {"folder below create", 1064, "/p/dir", true, true, true, true, false, true},
        {"folder with create", 1074, "/p/dir", true, true, true, true, true, true},
        {"folder, account refuses uploads", 1074, "/p/dir", true, false, true, true, false, true},
        {"file never uploads", 1074, "/p/a.doc", false, true, true, true, false, true},
        {"pdf", 1074, "/p/a.PDF", false, true, true, true, false, false},
        {"image", 1074, "/p/photo.JPeg", false, true, true, true, false, false},
        {"not convertible", 1074, "/p/a.zip", false, true, true, true, false, false},
        {"no extension", 1074, "/p.d/README", false, true, true, true, false, false},
    };
    for (const auto& c : cases) {
        auto model = Make(c.perms, c.path, c.folder, {c.uploadAllowed, true, true, "doc,docx,xls", ""});
        // A reference into the model, so it stays valid only while this round's model lives.
        const auto& ctl = model.Controls();
        EXPECT_EQ(c.directEnabled, ctl.directLinkEnabled) << c.name;
        EXPECT_EQ(c.downloadEnabled, ctl.downloadEnabled) << c.name;
        EXPECT_EQ(c.uploadEnabled, ctl.uploadEnabled) << c.name;
        EXPECT_EQ(c.pdfOffered, ctl.pdfTypeEnabled) << c.name;
        EXPECT_TRUE(ctl.isNew && !ctl.deleteVisible && !ctl.urlVisible) << c.name;
    }
}

// Upload is first switched on and downloads off, the opposite of what a direct link needs, so the
// test sees both being overridden and not just left at their defaults.
TEST_F(PublicLinkEditorTest, DirectLinkForcesDownloadsOnAndUploadOff) {
    auto model = Make(1074, "/p/dir", true);
    model.SetUpload(true);
    model.SetDownloads(false);
    ASSERT_TRUE(model.Controls().uploadChecked);
    ASSERT_FALSE(model.Controls().downloadChecked);
    model.SetDirectLink(true);
    EXPECT_TRUE(model.Controls().downloadChecked);
    EXPECT_FALSE(model.Controls().downloadEnabled);
    EXPECT_FALSE(model.Controls().uploadChecked);
    EXPECT_FALSE(model.Controls().uploadEnabled);
    // With a direct link set, switching downloads off must have no effect, even if the setter is
    // called while the control is disabled.
    model.SetDownloads(false);
    EXPECT_TRUE(model.Controls().downloadChecked);
    auto request = model.Apply();
    ASSERT_TRUE(request.Ok());
    EXPECT_EQ("1", request->Value("directlink"));
    EXPECT_EQ("Y", request->Value("downloadmode"));
    EXPECT_EQ("N", request->Value("upload"));
    // Read-only items cannot be made direct at all.
    auto readOnly = Make(1054, "/p/a.doc", false);
    readOnly.SetDirectLink(true);
    EXPECT_FALSE(readOnly.Link().directLink);
}

TEST_F(PublicLinkEditorTest, DurationsAreCalendarStepsToTheMinute) {
    // kNow without its 33 seconds. Expiries are cut to the minute, so they count from 10:20:00.
    const TSystemTime minute = kNow - seconds(33);
    struct {
        int index;
        TSystemTime expected;
    } cases[] = {
        {kOneDay, minute + hours(24)},
        {kSevenDays, minute + hours(24 * 7)},
        {kOneMonth, system_clock::from_time_t(1803810000)},   // 2027-02-28 10:20 (clamped)
        {kTwoMonths, system_clock::from_time_t(1806488400)},  // 2027-03-31 10:20
        {kSixMonths, system_clock::from_time_t(1817029200)},  // 2027-07-31 10:20
        {kOneYear, system_clock::from_time_t(1832926800)},    // 2028-01-31 10:20
    };
    for (const auto& c : cases) {
        auto model = Make(1074, "/p/a.doc", false);
        // Ticking the box already sets one month, and SelectDuration() then replaces it. For the
        // one-month row both steps lead to the same date.
        model.SetAutoExpire(true);
        model.SelectDuration(c.index);
        ASSERT_TRUE(model.ExpireAt()) << c.index;
        EXPECT_EQ(system_clock::to_time_t(c.expected), system_clock::to_time_t(*model.ExpireAt())) << c.index;
        auto request = model.Apply();
        ASSERT_TRUE(request.Ok()) << c.index;
        // The request carries milliseconds from the clock's now, not from the cut minute. One day
        // is 86,400 - 33 = 86,367 seconds, so "86367000" is sent.
        EXPECT_EQ(std::to_string(duration_cast<milliseconds>(c.expected - kNow).count()), request->Value("duration"))
            << c.index;
    }
    auto model = Make(1074, "/p/a.doc", false);
    model.SetAutoExpire(true);
    // Choosing no expiry from the list unticks the box, and the request then says "-2" in place of
    // a duration.
    model.SelectDuration(kNoExpiry);
    EXPECT_FALSE(model.Controls().autoExpireChecked);
    auto request = model.Apply();
    ASSERT_TRUE(request.Ok());
    EXPECT_EQ("-2", request->Value("duration"));
}

TEST_F(PublicLinkEditorTest, ExpiryMustLieInTheFuture) {
    auto model = Make(1074, "/p/a.doc", false);
    model.SetAutoExpire(true);
    // The first value is the boundary: an expiry equal to now is refused just like a past one. A
    // refused Apply() must leave the link new, so the user can correct the date and try again.
    for (TSystemTime when : {kNow, kNow - minutes(1)}) {
        model.SetExpireAt(when);
        auto request = model.Apply();
        ASSERT_FALSE(request.Ok());
        EXPECT_EQ("Expiration time must be in future", request.Error().context);
        EXPECT_TRUE(model.IsNew());
    }
    // One minute ahead is enough. The same model is used again, which shows that the earlier
    // failures left nothing behind.
    model.SetExpireAt(kNow + minutes(1));
    EXPECT_TRUE(model.Apply().Ok());
    EXPECT_FALSE(model.IsNew());
    EXPECT_TRUE(model.Controls().deleteVisible);
}

TEST_F(PublicLinkEditorTest, RequestCarriesTheChoices) {
    struct {
        const char* name;
        bool countOn;
        int count;
        const char* sentCount;
    } cases[] = {{"zero is no limit", true, 0, "-1"},
                 {"limit", true, 5, "5"},
                 {"box off", false, 5, "-1"},
                 {"negative", true, -3, "-1"}};
    for (const auto& c : cases) {
        auto model = Make(1074, "/p/a.doc", false, {true, true, true, "doc", "cell7"});
        model.SetAccessCountLimit(c.countOn, c.count);
        // The order matters: SetPasswordProtection() clears the password, so calling it after
        // SetPassword() would send an empty one.
        model.SetPasswordProtection(true);
        model.SetPassword("s3cret");
        model.SetPdfDownloads(true);
        auto request = model.Apply();
        ASSERT_TRUE(request.Ok()) << c.name;
        EXPECT_EQ("1", request->agentId);
        EXPECT_EQ("sync_request", request->eventName);
        EXPECT_EQ("create-public-link", request->Value("command"));
        EXPECT_EQ("f42", request->Value("fileid"));
        EXPECT_EQ("s3cret", request->Value("password"));
        EXPECT_EQ("P", request->Value("downloadmode"));
        EXPECT_EQ("0", request->Value("directlink"));
        EXPECT_EQ("N", request->Value("upload"));
        EXPECT_EQ("-2", request->Value("duration"));
        EXPECT_EQ(c.sentCount, request->Value("expireAccessCount")) << c.name;
        // Apply() also stores the path it generated in the link: "/" and the cell id "cell7", then
        // "/filelink/abc".
        EXPECT_EQ("/cell7/filelink/abc", model.Link().url);
    }
    // The opposite choices: downloads off gives mode "N" and disables the originals or PDF choice,
    // and an unprotected link sends an empty password.
    auto model = Make(1074, "/p/a.doc", false);
    model.SetDownloads(false);
    EXPECT_FALSE(model.Controls().downloadTypeEnabled);
    auto request = model.Apply();
    ASSERT_TRUE(request.Ok());
    EXPECT_EQ("N", request->Value("downloadmode"));
    EXPECT_EQ("", request->Value("password"));
    SAgentRequest remove = model.RemoveRequest();
    EXPECT_EQ("remove-public-link", remove.Value("command"));
    EXPECT_EQ("f42", remove.Value("fileid"));
}

TEST_F(PublicLinkEditorTest, ExistingLinkIsShownAsStored) {
    // Filled by position: password "pw", PDF downloads, uploads on, not direct, three accesses,
    // expiry in 48 hours. Each of the optional boxes should therefore come up ticked.
    SPublicLink link{"f42", "/filelink/old", "pw", "P", "Y", false, 3, kNow + hours(48)};
    auto model = Make(1074, "/p/dir", true, {true, true, true, "", ""}, link);
    const auto& ctl = model.Controls();
    EXPECT_FALSE(ctl.isNew);
    EXPECT_TRUE(ctl.deleteVisible && ctl.urlVisible && ctl.shareEnabled);
    EXPECT_TRUE(ctl.uploadChecked);
    EXPECT_TRUE(ctl.protectChecked && ctl.passwordVisible);
    EXPECT_TRUE(ctl.autoExpireChecked && ctl.durationVisible);
    EXPECT_TRUE(ctl.accessCountChecked && ctl.accessCountVisible);
    // Beyond 99 years counts as no expiry.
    link.expireAt = kNow + hours(24 * 366 * 100);
    // 36,600 days from kNow falls in the year 2127, which a 64-bit count of nanoseconds since 1970
    // can still hold.
    EXPECT_FALSE(Make(1074, "/p/dir", true, {}, link).Controls().autoExpireChecked);
    // Account switches off: the choices are not offered.
    auto locked = Make(1074, "/p/dir", true, {false, false, false, "", ""}, link);
    EXPECT_FALSE(locked.Controls().protectEnabled);
    EXPECT_FALSE(locked.Controls().autoExpireEnabled);
    EXPECT_FALSE(locked.Controls().uploadEnabled);
    // The stored link has upload "Y", yet the box must show unticked when the account refuses
    // uploads.
    EXPECT_FALSE(locked.Controls().uploadChecked);
}

TEST(LinkPasswordTest, TwelveCharactersFromTheAlphabetWithoutRepeats) {
    const std::string alphabet = kLinkPasswordAlphabet;
    std::set<std::string> seen;
    std::set<char> used;
    for (int i = 0; i < 10000; ++i) {
        CResult<std::string> password = GenerateLinkPassword();
        ASSERT_TRUE(password.Ok()) << password.Error().Text();
        ASSERT_EQ(12u, password->size());
        for (char c : *password) {
            ASSERT_NE(std::string::npos, alphabet.find(c)) << *password;
            used.insert(c);
        }
        // insert() reports false for a password that was already there, so one repeat among the
        // 10,000 fails the test.
        ASSERT_TRUE(seen.insert(*password).second) << "repeated: " << *password;
    }
    // 120,000 draws reach every character of the alphabet.
    EXPECT_EQ(alphabet.size(), used.size());
}

TEST(QrCodeTest, ImageDecodesBackToTheUrl) {
    velko::ui::testing::UiTestApp();
    velko::testing::CTempFolder folder;
    // One address has characters that matter in a query, "?", "&", "=" and "%", and the other is
    // 620 characters long, which needs a much larger symbol.
    for (std::string url : {std::string("https://web.example/filelink/abc?x=1&y=%20"),
                            "https://web.example/" + std::string(600, 'a')}) {
        QImage image = MakeQrCode(url);
        ASSERT_FALSE(image.isNull());
        const std::string file = folder / "qr.png";
        ASSERT_TRUE(image.save(QString::fromStdString(file), "PNG"));
        velko::testing::CChildProcess zbar;
        ASSERT_TRUE(zbar.Start({"zbarimg", "--raw", "-q", file}));
        // The predicate accepts nothing, so no particular output ends the read early and the whole
        // decoded text is collected.
        zbar.ReadUntil([](const std::string&) { return false; }, 20);
        EXPECT_EQ(0, zbar.WaitExit(20));
        // zbarimg ends each decoded symbol with a newline, hence the one added to the expected
        // text.
        EXPECT_EQ(url + "\n", zbar.Output());
    }
    EXPECT_TRUE(MakeQrCode("").isNull());
    // A QR code holds at most 2,953 bytes, so 8,000 cannot fit. The result must be a null image
    // and not a code for a shortened address.
    EXPECT_TRUE(MakeQrCode(std::string(8000, 'x')).isNull());
}

}  // namespace
