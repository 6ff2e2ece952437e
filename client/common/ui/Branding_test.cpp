/*
 * Checks the shared branding on real Qt widgets, from the file on disk to the texts, colours and
 * pictures the widgets show. The fixture points the process-wide hooks at a temporary file, a fake
 * image source and a list of stored web addresses, and drops the shared branding so that each test
 * loads its own. Tests write the file first, then register a window or ask for the instance, which
 * triggers the load. Fetches stay open until a test answers them, which makes late and stale
 * images repeatable. The last test needs a session bus and sends real notifications.
 */
#include "client/common/ui/Branding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <memory>

#include "client/common/ui/testing/UiTestApp.h"
#include "common/config/Configuration.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

using namespace velko;
using namespace velko::ui;

namespace {

QByteArray Png(int width, int height, QColor colour = Qt::red, QImage::Format format = QImage::Format_ARGB32) {
    QImage image(width, height, format);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A PNG that announces a picture of width × height but holds no pixel data.
QByteArray PngHeaderOnly(uint32_t width, uint32_t height) {
    // PNG stores its numbers with the highest byte first: 60000 (0xEA60) becomes 00 00 EA 60.
    auto be32 = [](QByteArray& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((v >> shift) & 0xff));
    };
    auto chunk = [&](QByteArray& out, const char* type, const QByteArray& data) {
        be32(out, static_cast<uint32_t>(data.size()));
        QByteArray typed = QByteArray(type) + data;
        out.append(typed);
        // The checksum covers the type and the data but not the length, as PNG requires; with a
        // wrong one a decoder could refuse the file before its size matters.
        be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()),
                                              static_cast<uInt>(typed.size()))));
    };
    QByteArray png("\x89PNG\r\n\x1a\n", 8), header;
    be32(header, width);
    be32(header, height);
    // The length is given because the bytes include zeros, at which a plain string would end. With
    // the two sizes the header reaches the 13 bytes PNG prescribes.
    header.append("\x08\x06\x00\x00\x00", 5);
    chunk(png, "IHDR", header);
    chunk(png, "IEND", {});
    return png;
}

// Answers fetches when the test says so.
class CFakeImageSource : public IBrandingImageSource {
public:
    struct SRequest {
        std::string url;
        qsizetype maxBytes;
        std::function<void(std::optional<QByteArray>)> done;
    };
    void Fetch(const std::string& url, qsizetype maxBytes,
               std::function<void(std::optional<QByteArray>)> done) override {
        // The callback is kept rather than run, so a test can answer late, or after the branding
        // that asked was dropped.
        requests.push_back({url, maxBytes, std::move(done)});
    }
    std::vector<SRequest> requests;
};

class BrandingTest : public ::testing::Test {
protected:
    // Qt needs its application object before the first widget. The final Reset makes the next
    // Instance() load this test's file with these hooks.
    void SetUp() override {
        velko::ui::testing::UiTestApp();
        path = folder / "branding.plist";
        CBranding::SetBrandingFile(path);
        CBranding::SetImageSource(&images);
        CBranding::SetWebServerWriter([this](const std::string& url) { webServers.push_back(url); });
        CBranding::Reset();
    }
    void TearDown() override {
        // The branding goes first, while the image source and the list the writer fills still
        // exist. The hooks are then restored because they point into this fixture, which is
        // destroyed after the test.
        CBranding::Reset();
        CBranding::SetImageSource(nullptr);
        CBranding::SetWebServerWriter(nullptr);
        CBranding::SetBrandingFile(std::string());
    }
    void Write(const TBrandingEntries& entries) {
        velko::testing::WriteFile(path, "");  // whole file replaced, not merged
        ASSERT_TRUE(StoreBrandingInfo(path, entries).Ok());
    }

    velko::testing::CTempFolder folder;
    std::string path;
    CFakeImageSource images;
    std::vector<std::string> webServers;
};

// A window with one of each kind of text the branding visits.
struct SWindow {
    // The window owns everything built here through Qt parents, so the raw pointers are valid only
    // as long as it lives. The label in the tab starts without a parent and gets one from addTab.
    SWindow() {
        window = std::make_unique<QWidget>();
        window->setWindowTitle("$(BRAND_LONG_NAME) Preferences");
        auto* layout = new QVBoxLayout(window.get());
        label = new QLabel("$(BRAND_SHORT_NAME) keeps $(BRAND_SHORT_NAME) files", window.get());
        header = new QLabel("header", window.get());
        header->setProperty(kBrandingTagProperty, kHeaderTextTag);
        logo = new QLabel(window.get());
        logo->setProperty(kBrandingTagProperty, kLogoTag);
        banner = new QLabel(window.get());
        banner->setProperty(kBrandingImageProperty, "banner-background");
        untagged = new QLabel(window.get());
        button = new QPushButton("Open $(BRAND_SHORT_SERVICE)", window.get());
        line = new QLineEdit("$(BRAND_COMPANY_NAME)", window.get());
        line->setPlaceholderText("$(BRAND_LONG_SERVICE) address");
        tabs = new QTabWidget(window.get());
        inner = new QLabel("in a tab: $(BRAND_SHORT_NAME)");
        tabs->addTab(inner, "About $(BRAND_SHORT_NAME)");
        edit = new QTextEdit(window.get());
        // Only the placeholder is bold, which lets a test see whether the replacement took over
        // its format.
        edit->setHtml("<p>Plain <b>$(BRAND_SHORT_NAME)</b> end</p>");
        menu = new QMenu("$(BRAND_SHORT_NAME)", window.get());
        action = menu->addAction("Quit $(BRAND_SHORT_NAME)");
        for (QWidget* w : std::initializer_list<QWidget*>{label, header, logo, banner, untagged, button, line, tabs, edit})
            layout->addWidget(w);
    }
    std::unique_ptr<QWidget> window;
    QLabel *label, *header, *logo, *banner, *untagged, *inner;
    QPushButton* button;
    QLineEdit* line;
    QTabWidget* tabs;
    QTextEdit* edit;
    QMenu* menu;
    QAction* action;
};

TEST_F(BrandingTest, WidgetTreeIsBranded) {
    Write({{"short_agent_name", "Acme"}, {"long_agent_name", "Acme Backup"}, {"web_app_name", "Acme Web"},
           {"company", "Acme Inc"}, {"header_text_color", "#0A0B0C"}, {"header_text_bgcolor", "#102030"},
           {"logo_bitmap_url", "https://partner.example/logo.png"}});
    SWindow w;
    // Registering brands the window at once. It is also the first use of the shared branding in
    // this test, so the file is loaded within this call.
    RegisterBrandedWindow(w.window.get());

    EXPECT_EQ("Acme Backup Preferences", w.window->windowTitle());
    EXPECT_EQ("Acme keeps Acme files", w.label->text());
    EXPECT_EQ("Open Acme Web", w.button->text());
    EXPECT_EQ("Acme Inc", w.line->text());
    EXPECT_EQ("Acme Web address", w.line->placeholderText());
    EXPECT_EQ("About Acme", w.tabs->tabText(0));
    EXPECT_EQ("in a tab: Acme", w.inner->text());
    EXPECT_EQ("Acme", w.menu->title());
    EXPECT_EQ("Quit Acme", w.action->text());
    EXPECT_EQ("Plain Acme end", w.edit->toPlainText());
    // The replaced text keeps the formatting of the placeholder it replaced.
    QTextCursor cursor(w.edit->document());
    // charFormat describes the character before the cursor: the word starts at 6, behind "Plain ",
    // so position 7 looks at its first letter.
    cursor.setPosition(static_cast<int>(w.edit->toPlainText().indexOf("Acme")) + 1);
    EXPECT_EQ(QFont::Bold, cursor.charFormat().fontWeight());
    EXPECT_EQ(QColor(10, 11, 12), w.header->palette().color(QPalette::WindowText));
    EXPECT_EQ("Acme Backup", ApplicationLongName());
    EXPECT_EQ("Acme", ApplicationShortName());

    // The banner at once; the logo when its fetch answers.
    ASSERT_FALSE(w.banner->pixmap().isNull());
    EXPECT_EQ(QSize(kBannerWidth, kBannerHeight), w.banner->pixmap().size());
    EXPECT_EQ(QColor(0x10, 0x20, 0x30), w.banner->pixmap().toImage().pixelColor(5, 5));
    EXPECT_TRUE(w.logo->pixmap().isNull());
    ASSERT_EQ(1u, images.requests.size());
    EXPECT_EQ("https://partner.example/logo.png", images.requests[0].url);
    EXPECT_EQ(kMaxBrandingImageBytes, images.requests[0].maxBytes);
    // The answer makes the registered windows be processed again, which is how the label gets its
    // picture without a further call from the test.
    images.requests[0].done(Png(24, 12));
    ASSERT_FALSE(w.logo->pixmap().isNull());
    EXPECT_EQ(QSize(24, 12), w.logo->pixmap().size());
    EXPECT_TRUE(w.untagged->pixmap().isNull());
}

TEST_F(BrandingTest, ShortNameStaysWhenOnlyTheWebAppNameIsSet) {
    Write({{"web_app_name", "Partner Cloud"}, {"short_agent_name", ""}});
    QLabel label("$(BRAND_SHORT_NAME) | $(BRAND_SHORT_SERVICE) | $(BRAND_LONG_SERVICE)");
    CBranding::Instance().Process(&label);
    EXPECT_EQ("Quillfen | Partner Cloud | Partner Cloud", label.text());
    EXPECT_EQ("Partner Cloud", CBranding::CreateLorvaneFolderString());
    EXPECT_EQ("Quillfen", ApplicationShortName());
}

TEST_F(BrandingTest, UnsafeImageAddressesAreNeverFetched) {
    for (const char* url : {"http://partner.example/logo.png", "file:///etc/passwd", "ftp://partner.example/l.png",
                            "https://user@partner.example/l.png"}) {
        Write({{"logo_bitmap_url", url}, {"lorvane_folder_icon_url", url}});
        // Without this the next Instance() would still be the branding loaded for the previous
        // address.
        CBranding::Reset();
        CBranding::Instance();
        EXPECT_TRUE(images.requests.empty()) << url;
        images.requests.clear();
    }
}

TEST_F(BrandingTest, OversizedOrBombImagesAreRefused) {
    EXPECT_FALSE(DecodeBrandingImage(Png(4, 4)).isNull());
    // That is 3.6 billion announced pixels against a limit of about 4.2 million, with no pixel
    // data to decode.
    EXPECT_TRUE(DecodeBrandingImage(PngHeaderOnly(60000, 60000)).isNull());
    // A small file of a huge picture: 25 MB decoded from a few kilobytes.
    QByteArray huge = Png(5000, 5000, Qt::white, QImage::Format_Grayscale8);
    // Makes sure that the refusal below comes from the 25 million pixels and not from the byte
    // limit; the picture of one million pixels after it passes.
    ASSERT_LT(huge.size(), kMaxBrandingImageBytes);
    EXPECT_TRUE(DecodeBrandingImage(huge).isNull());
    EXPECT_FALSE(DecodeBrandingImage(Png(1000, 1000, Qt::white, QImage::Format_Grayscale8)).isNull());
    QByteArray big = Png(4, 4);
    // The padding alone is as long as the limit, so together with the small picture in front the
    // total is over it, although that picture decodes when it stands alone.
    big.append(QByteArray(kMaxBrandingImageBytes, '\0'));
    EXPECT_TRUE(DecodeBrandingImage(big).isNull());
    EXPECT_TRUE(DecodeBrandingImage("not an image").isNull());

    Write({{"logo_bitmap_url", "https://partner.example/logo.png"}});
    QLabel logo;
    logo.setProperty(kBrandingTagProperty, kLogoTag);
    RegisterBrandedWindow(&logo);
    ASSERT_EQ(1u, images.requests.size());
    images.requests[0].done(PngHeaderOnly(60000, 60000));
    EXPECT_TRUE(logo.pixmap().isNull());
}

TEST_F(BrandingTest, LateImageOfAnEarlierLoadIsDropped) {
    Write({{"logo_bitmap_url", "https://partner.example/old.png"}});
    QLabel logo;
    logo.setProperty(kBrandingTagProperty, kLogoTag);
    RegisterBrandedWindow(&logo);
    Write({{"logo_bitmap_url", "https://partner.example/new.png"}});
    OnBrandingSettingsChanged(kHintBranding);
    ASSERT_EQ(2u, images.requests.size());
    // Request 0 belongs to the first load and request 1 to the reload; the different sizes, 7 and
    // 9, tell which of them reached the label.
    images.requests[0].done(Png(7, 7));
    EXPECT_TRUE(logo.pixmap().isNull());
    images.requests[1].done(Png(9, 9));
    EXPECT_EQ(QSize(9, 9), logo.pixmap().size());
    // And one that answers after the branding was dropped changes nothing and does not crash.
    Write({{"logo_bitmap_url", "https://partner.example/third.png"}});
    OnBrandingSettingsChanged(kHintBranding);
    CBranding::Reset();
    images.requests[2].done(Png(3, 3));
    EXPECT_EQ(QSize(9, 9), logo.pixmap().size());
}

TEST_F(BrandingTest, GeneralUrlBecomesTheWebServerOnlyWhenSafe) {
    struct {
        const char* url;
        bool stored;
    } cases[] = {{"https://web.partner.example/", true},
                 {"http://web.partner.example/", false},
                 {"https://web partner/", false},
                 {"", false}};
    for (const auto& c : cases) {
        webServers.clear();
        Write({{"general_url", c.url}});
        CBranding::Reset();
        CBranding::Instance();
        // Compares the whole list, so an accepted address must be written exactly once per load
        // and a refused one not at all.
        EXPECT_EQ(c.stored ? std::vector<std::string>{c.url} : std::vector<std::string>{}, webServers) << c.url;
    }
}

TEST_F(BrandingTest, WindowIsRegisteredOnceAndDropsOutWhenDestroyed) {
    Write({});
    auto window = std::make_unique<QWidget>();
    RegisterBrandedWindow(window.get());
    RegisterBrandedWindow(window.get());
    EXPECT_EQ(1, BrandedWindows().count(window.get()));
    window.reset();
    // Holds only when the windows of earlier tests are gone too, since the list is shared by the
    // process.
    EXPECT_TRUE(BrandedWindows().isEmpty());
    OnBrandingSettingsChanged(kHintBranding);  // nothing left to touch
}

// The agent's branding module rewrites branding.plist and posts the hint on the session bus.
TEST_F(BrandingTest, WindowsAreReprocessedOnTheBrandingHintOnly) {
    if (!getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    platform::CEventLoop* loop = platform::CEventLoop::Current();
    ASSERT_TRUE(AttachNotificationsToLoop(*loop));
    // Bound to an id of this test's own, so that hints for other agents on the same bus do not
    // reload the branding in between.
    CBrandingHintObserver observer(std::string("ui-branding"));
    // Sees every hint for this test's agent id, so the test knows when one has arrived.
    struct SSeen {
        std::vector<unsigned> hints;
    } seen;
    SAgentObserver watcher;
    RegisterAgentSettingsObserver(&watcher, &seen, [](void* context, const std::optional<std::string>& agent,
                                                      unsigned hint) {
        if (agent == std::string("ui-branding")) static_cast<SSeen*>(context)->hints.push_back(hint);
    });

    Write({{"short_agent_name", "First"}, {"header_text_bgcolor", "#010203"}});
    SWindow w;
    RegisterBrandedWindow(w.window.get());
    ASSERT_EQ("First keeps First files", w.label->text());
    // Added after the window was processed, so its placeholder is still there and shows whether
    // another pass has run.
    auto* late = new QLabel("$(BRAND_SHORT_NAME) arrived later", w.window.get());

    // The new file is in place before either hint, so the unchanged values below prove that the
    // first hint does not reload it.
    Write({{"short_agent_name", "Second"}, {"header_text_bgcolor", "#040506"}});
    NotifyAgentSettingsChanged(std::string("ui-branding"), kHintUpdateUserInfo);
    // Without this wait the unchanged window could simply mean that the hint had not come through
    // the loop yet.
    ASSERT_TRUE(velko::testing::Pump(*loop, [&] { return seen.hints.size() == 1; }));
    EXPECT_EQ("$(BRAND_SHORT_NAME) arrived later", late->text());
    EXPECT_EQ(QColor(1, 2, 3), w.banner->pixmap().toImage().pixelColor(0, 0));
    EXPECT_EQ("First", ApplicationShortName());

    NotifyAgentSettingsChanged(std::string("ui-branding"), kHintBranding);
    ASSERT_TRUE(velko::testing::Pump(*loop, [&] { return seen.hints.size() == 2; }));
    EXPECT_EQ("Second arrived later", late->text());
    EXPECT_EQ(QColor(4, 5, 6), w.banner->pixmap().toImage().pixelColor(0, 0));
    EXPECT_EQ("Second", ApplicationShortName());
    // Texts processed before hold no placeholder any more and stay.
    EXPECT_EQ("First keeps First files", w.label->text());
    // The observer record and the list it fills are locals, so the registration must end before
    // they do.
    RemoveAgentObserver(&watcher);
}

}  // namespace
