// The partner images of the branding fetched from the service emulator's web server over https.
#include "client/common/webui/BrandingImages.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "client/common/ui/testing/UiTestApp.h"
#include "common/runtime/RunLoop.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::ui {
namespace {

// Encodes a real PNG of one colour in memory, so the image can be decoded again and its size
// compared.
QByteArray Png(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(10, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Runs the service emulator with its web API and a source that trusts the emulator's certificate,
// both for the length of one test. Serve puts a file on the emulator's web server, Fetch turns the
// callback into a return value by running the loop until the answer is there.
class BrandingImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        velko::ui::testing::UiTestApp();
        // The control socket comes with the session, which needs an account.
        ASSERT_TRUE(m_Emulator.Start({"--web-api", "--account", "rcid=R1", "key=K-one"})) << m_Emulator.Log();
        const std::string state = velko::testing::ReadFile(m_Emulator.Dir() + "/state.json");
        // The port is read from the emulator's state file by searching for the key's text. That
        // text is 16 characters long, hence the 16 below, and atoi stops at the first character
        // after the digits.
        const size_t at = state.find("\"web_api_port\": ");
        ASSERT_NE(at, std::string::npos) << state;
        m_Base = "https://127.0.0.1:" + std::to_string(atoi(state.c_str() + at + 16));
        m_Source = std::make_unique<CHttpsBrandingImageSource>(m_Loop, m_Emulator.cert);
    }
    void TearDown() override {
        // The source goes first, so its client is shut down while the server is still running.
        m_Source.reset();
        m_Emulator.Stop();
    }
    void Serve(const std::string& name, const QByteArray& bytes) {
        // The bytes travel as base64, because the control message is JSON text and cannot hold a
        // PNG as it is.
        const std::string answer = m_Emulator.Control(R"({"op": "web_api_script", "files": {")" + name + R"(": ")" +
                                                      bytes.toBase64().toStdString() + R"("}})");
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer << m_Emulator.Log();
    }
    // The answer of one fetch, once it came.
    std::optional<QByteArray> Fetch(const std::string& url, qsizetype maxBytes) {
        // Counts the calls instead of looking at the bytes, since an empty result is a valid
        // answer too and must end the wait.
        int answers = 0;
        std::optional<QByteArray> got;
        m_Source->Fetch(url, maxBytes, [&](std::optional<QByteArray> bytes) {
            ++answers;
            got = std::move(bytes);
        });
        // Holds the source to its promise that the answer comes on a later pass of the loop, also
        // for addresses it refuses at once.
        EXPECT_EQ(answers, 0) << "answered inside the call";
        EXPECT_TRUE(velko::testing::Pump(m_Loop, [&] { return answers > 0; }, 30));
        return got;
    }

    velko::testing::CEmulator m_Emulator;
    // The order of these members matters: m_Loop binds to the loop that m_RunLoop holds, so
    // m_RunLoop must be initialised before it.
    velko::CRunLoop m_RunLoop = velko::CRunLoop::Current();
    platform::CEventLoop& m_Loop = *m_RunLoop.Get();
    std::string m_Base;
    std::unique_ptr<CHttpsBrandingImageSource> m_Source;
};

TEST_F(BrandingImagesTest, HttpsImagesUpToTheLimitOnly) {
    const QByteArray logo = Png(64, 32);
    Serve("logo.png", logo);
    struct SCase {
        std::string url;
        qsizetype maxBytes;
        std::optional<QByteArray> bytes;
    };
    // One byte less than the image's size is enough to fail the fetch, and no shortened image
    // arrives. In the fourth case substr(5) cuts "https" off the base address, so "http" in front
    // gives the same server and port under the refused scheme.
    const SCase cases[] = {
        {m_Base + "/files/logo.png", kMaxBrandingImageBytes, logo},
        // An answer larger than allowed fails as a whole (the control socket takes no megabyte).
        {m_Base + "/files/logo.png", logo.size() - 1, std::nullopt},
        {m_Base + "/files/missing.png", kMaxBrandingImageBytes, std::nullopt},
        {"http" + m_Base.substr(5) + "/files/logo.png", kMaxBrandingImageBytes, std::nullopt},
        {"file:///etc/passwd", kMaxBrandingImageBytes, std::nullopt},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.url + " " + std::to_string(c.maxBytes));
        EXPECT_EQ(Fetch(c.url, c.maxBytes), c.bytes);
    }
}

// The branding of a "branding.plist" naming the emulator's logo gets it: the real source in place
// of a stand-in.
TEST_F(BrandingImagesTest, TheBrandingsLogoArrivesFromTheService) {
    // A size other than the 64 by 32 of the test above, checked at the end through the decoded
    // image.
    Serve("logo.png", Png(48, 24));
    velko::testing::CTempFolder folder;
    const std::string path = folder.File("branding.plist");
    ASSERT_TRUE(StoreBrandingInfo(path, {{"logo_bitmap_url", m_Base + "/files/logo.png"}}).Ok());
    CBranding::SetBrandingFile(path);
    CBranding::SetImageSource(m_Source.get());
    CBranding::SetWebServerWriter([](const std::string&) {});
    // Comes after the file, the source and the writer are set, so that the branding used below
    // starts from these settings.
    CBranding::Reset();
    EXPECT_TRUE(velko::testing::Pump(m_Loop, [] { return !CBranding::Instance().ImageForTag(kLogoTag).isNull(); }, 30));
    EXPECT_EQ(CBranding::Instance().ImageForTag(kLogoTag).size(), QSize(48, 24));
    // These settings are static and outlive the test. The image source in particular belongs to
    // the fixture and is destroyed in TearDown, so the branding must let go of its pointer before
    // that.
    CBranding::Reset();
    CBranding::SetImageSource(nullptr);
    CBranding::SetWebServerWriter(nullptr);
    CBranding::SetBrandingFile(std::string());
}

}  // namespace
}  // namespace velko::ui
