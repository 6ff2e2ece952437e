/*
 * Drives the public-link editor through its own widgets, found by object name, and checks what
 * leaves it: agent events, mail addresses and the clipboard. The fixture puts recorders in place
 * of the setup's callbacks and supplies a clock the tests can move, so no mail program starts and
 * two days can pass in one statement. A test opens or builds an editor from EditorSetup, clicks or
 * calls Share, then reads the recorded lists. The last test needs no window: it covers the address
 * check for mail links.
 */
#include "client/common/ui/PublicLinkEditorWindow.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <chrono>
#include <vector>

#include "client/common/ui/testing/UiTestApp.h"
#include "common/system/DesktopOpen.h"

namespace velko::ui {
namespace {

// Has no trailing "/": the expected addresses are this text followed directly by a link path that
// starts with one.
constexpr char kBase[] = "https://www.example.test";

template <class T>
T* Child(QWidget& window, const char* name) {
    T* child = window.findChild<T*>(name);
    // ASSERT_NE cannot stand in a function that returns a value, so a missing child is reported
    // with the name that was searched for and the function goes on.
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// The callbacks in EditorSetup capture this object, so an editor opened through Open has to be
// gone before the fixture is.
class PublicLinkEditorWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is made, so this precedes any
        // window.
        testing::UiTestApp();
        now = std::chrono::system_clock::now();
    }
    void TearDown() override {
        // A test may leave its editor open. Left alive, it would be returned by the next test's
        // Open in place of a new one, and its callbacks would point at a destroyed fixture.
        if (CPublicLinkEditorWindow* open = CPublicLinkEditorWindow::Current()) delete open;
    }

    // Every account feature is switched on here, so a control that is disabled in a test is so
    // because of the item's permissions, its kind or the chosen link type. An empty relativePath
    // stands for the project itself.
    SPublicLinkEditorSetup EditorSetup(const std::string& relativePath, int permissions, bool folder = false) {
        SPublicLinkEditorSetup setup;
        setup.item.path = "/home/ada/Projects/Plans/" + relativePath;
        setup.item.fileId = "255";
        setup.item.permissions = permissions;
        setup.item.isFolder = folder;
        setup.item.linkPath = "/filelink/10/255/abc";
        setup.account.publicPasswordEnabled = true;
        setup.account.publicExpirationEnabled = true;
        setup.account.publicUploadEnabled = true;
        setup.webBaseUrl = kBase;
        setup.projectName = "Plans";
        setup.relativePath = relativePath;
        setup.send = [this](const SAgentRequest& request) { sent.push_back(request); };
        setup.openMail = [this](const std::string& url) {
            mails.push_back(url);
            return true;
        };
        // Reads `now` at each call rather than copying it, so a test that changes `now` moves the
        // time of an editor already open.
        setup.clock = [this] { return now; };
        return setup;
    }

    std::vector<SAgentRequest> sent;
    std::vector<std::string> mails;
    TSystemTime now;
};

TEST_F(PublicLinkEditorWindowTest, CreatingALinkSendsItCopiesItAndCloses) {
    CPublicLinkEditorWindow* window = CPublicLinkEditorWindow::Open(EditorSetup("notes/report.docx", kPermUpdate));
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "New Public Link");
    EXPECT_EQ(Child<QPushButton>(*window, "Apply")->text(), "Create Public Link");
    // A link that does not exist yet has no address, menu, code or delete button to show.
    EXPECT_FALSE(Child<QLineEdit>(*window, "PublicLinkURL")->isVisibleTo(window));
    // isVisibleTo tells whether the widget would show along with its window, so the answer comes
    // from the widget's own hidden state and not from the window's.
    EXPECT_FALSE(Child<QLabel>(*window, "QRCode")->isVisibleTo(window));
    EXPECT_FALSE(Child<QPushButton>(*window, "DeleteLink")->isVisibleTo(window));

    Child<QPushButton>(*window, "Apply")->click();
    // One click gives two events in a fixed order: the request for agent "1", then the clipboard
    // notice for agent "0".
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].agentId, "1");
    EXPECT_EQ(sent[0].Value("command"), "create-public-link");
    EXPECT_EQ(sent[0].Value("fileid"), "255");
    EXPECT_EQ(sent[0].Value("duration"), "-2");
    EXPECT_EQ(sent[1].agentId, "0");
    EXPECT_EQ(sent[1].eventName, "show_message");
    EXPECT_EQ(sent[1].Value("text"), "A link to 'report.docx' has been copied to your clipboard");
    // The item has no link yet, so the copied address is the web base followed by the item's own
    // linkPath.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), std::string(kBase) + "/filelink/10/255/abc");
    // The window's deletion is left to the event loop, so one round of events runs before the
    // check.
    QCoreApplication::processEvents();
    EXPECT_EQ(CPublicLinkEditorWindow::Current(), nullptr) << "closed and deleted";
}

TEST_F(PublicLinkEditorWindowTest, ASecondRequestWhileOpenShowsTheFirstEditor) {
    CPublicLinkEditorWindow* first = CPublicLinkEditorWindow::Open(EditorSetup("a.txt", kPermUpdate));
    CPublicLinkEditorWindow* second = CPublicLinkEditorWindow::Open(EditorSetup("b.txt", kPermUpdate));
    EXPECT_EQ(first, second);
    bool showsFirst = false;
    // Searches every label, so the test does not depend on which one carries the name; |= keeps a
    // match found before the last label.
    for (QLabel* label : first->findChildren<QLabel*>()) showsFirst |= label->text() == "a.txt";
    EXPECT_TRUE(showsFirst);
}

TEST_F(PublicLinkEditorWindowTest, PermissionsAndTheDirectLinkDecideTheRights) {
    // The first three columns are the input, the last four the expected state. The last two rows
    // differ only in the direct link: it turns upload from enabled to disabled and locks the
    // download box while leaving it checked.
    struct {
        int permissions;
        bool folder;
        bool direct;
        bool directEnabled, downloadEnabled, downloadChecked, uploadEnabled;
    } cases[] = {
        {kPermAccess, false, false, false, false, true, false},  // read only: no direct link
        {kPermUpdate, false, false, true, true, true, false},
        {kPermUpdate, true, false, true, true, true, false},    // upload into a folder needs create
        {kPermCreate, true, false, true, true, true, true},
        {kPermCreate, true, true, true, false, true, false},    // direct: downloads forced on, no upload
    };
    for (const auto& c : cases) {
        // Built directly and not through Open, so each row gets an editor of its own that ends
        // with the iteration.
        CPublicLinkEditorWindow window(EditorSetup(c.folder ? "docs" : "a.odt", c.permissions, c.folder));
        if (c.direct) Child<QRadioButton>(window, "DirectLink")->click();
        SCOPED_TRACE(::testing::Message() << c.permissions << (c.folder ? " folder" : " file")
                                          << (c.direct ? " direct" : ""));
        EXPECT_EQ(Child<QRadioButton>(window, "DirectLink")->isEnabled(), c.directEnabled);
        EXPECT_EQ(Child<QCheckBox>(window, "EnableDownload")->isEnabled(), c.downloadEnabled);
        EXPECT_EQ(Child<QCheckBox>(window, "EnableDownload")->isChecked(), c.downloadChecked);
        EXPECT_EQ(Child<QCheckBox>(window, "UploadEnabled")->isEnabled(), c.uploadEnabled);
    }
}

TEST_F(PublicLinkEditorWindowTest, AnExpiryThatHasPassedIsRefusedWithNothingSent) {
    CPublicLinkEditorWindow* window = CPublicLinkEditorWindow::Open(EditorSetup("a.txt", kPermUpdate));
    Child<QCheckBox>(*window, "AutoExpire")->click();
    QComboBox* duration = Child<QComboBox>(*window, "Duration");
    ASSERT_TRUE(duration->isVisibleTo(window));
    duration->setCurrentIndex(kOneDay);
    // QComboBox emits activated only for a user's choice, not for setCurrentIndex, so the test
    // emits it. The enum value serves as the row index, which ties the order of the rows to the
    // enum.
    emit duration->activated(kOneDay);
    EXPECT_TRUE(Child<QLabel>(*window, "ExpiryText")->text().startsWith("Auto-expires on: "));
    // The expiry was chosen one day ahead; after 48 hours it lies about a day in the past when
    // Apply checks it.
    now += std::chrono::hours(48);
    Child<QPushButton>(*window, "Apply")->click();
    EXPECT_TRUE(sent.empty());
    // The alert can be looked up here because click() has returned: it is shown without blocking.
    QMessageBox* alert = window->findChild<QMessageBox*>();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Expiration date and time of public link must be set in future.");
    EXPECT_EQ(CPublicLinkEditorWindow::Current(), window) << "the editor stays open";
}

TEST_F(PublicLinkEditorWindowTest, AnExistingLinkCanBeSharedAndDeleted) {
    SPublicLinkEditorSetup setup = EditorSetup("a.txt", kPermUpdate);
    SPublicLink link;
    link.fileId = "255";
    // Ends in "old" where the item's linkPath ends in "abc", so the address checks below prove
    // that the existing link is the one used.
    link.url = "/filelink/10/255/old";
    link.password = "s3cret-pass1";
    setup.existing = link;
    CPublicLinkEditorWindow* window = CPublicLinkEditorWindow::Open(setup);
    EXPECT_EQ(window->windowTitle(), "Edit Public Link");
    EXPECT_EQ(Child<QLineEdit>(*window, "PublicLinkURL")->text().toStdString(),
              std::string(kBase) + "/filelink/10/255/old");
    EXPECT_TRUE(Child<QCheckBox>(*window, "ProtectWithPassword")->isChecked());
    EXPECT_EQ(Child<QLineEdit>(*window, "Password")->text(), "s3cret-pass1");
    EXPECT_FALSE(Child<QLabel>(*window, "QRCode")->pixmap().isNull());

    window->Share(CPublicLinkEditorWindow::kCopyLink);
    window->Share(CPublicLinkEditorWindow::kSendMail);
    window->Share(CPublicLinkEditorWindow::kCopyQrCode);
    // Three shares give two events, since sending mail posts no notice; the second event is
    // therefore the QR code's.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Value("id"), "link-copy-255");
    EXPECT_EQ(sent[1].Value("id"), "QRcode-copy-255");
    EXPECT_EQ(sent[1].Value("text"), "A QR code to 'a.txt' has been copied to your clipboard");
    // The clipboard holds the last thing copied: the picture has replaced the address.
    EXPECT_FALSE(QGuiApplication::clipboard()->image().isNull());
    // The address goes into the body encoded: nothing in it can add a recipient or a header.
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0], "mailto:?body=https%3A%2F%2Fwww.example.test%2Ffilelink%2F10%2F255%2Fold");
    EXPECT_TRUE(IsOpenableMailUrl(mails[0]));

    Child<QPushButton>(*window, "DeleteLink")->click();
    // Deleting adds the request alone, with no clipboard notice after it as there is on creation.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].agentId, "1");
    EXPECT_EQ(sent[2].Value("command"), "remove-public-link");
    QCoreApplication::processEvents();
    EXPECT_EQ(CPublicLinkEditorWindow::Current(), nullptr);
}

TEST_F(PublicLinkEditorWindowTest, NamesFollowTheItemsPlaceInItsProjectAsPlainText) {
    // The name shown is the last part of the relative path. With an empty path the project is the
    // item: the header changes to "Project:" and the project's name takes the item's place.
    struct {
        std::string relative;
        bool folder;
        const char* header;
        const char* shown;
        bool projectRow;
    } cases[] = {
        {"notes/<font color=red>x.txt", false, "File:", "<font color=red>x.txt", true},
        {"notes/drafts", true, "Folder:", "drafts", true},
        {"", true, "Project:", "Plans", false},
    };
    for (const auto& c : cases) {
        CPublicLinkEditorWindow window(EditorSetup(c.relative, kPermUpdate, c.folder));
        SCOPED_TRACE(c.relative);
        QStringList texts;
        for (QLabel* label : window.findChildren<QLabel*>()) {
            texts << label->text();
            if (label->text() == c.shown) {
                // text() returns the raw string whether or not the label renders markup, so the
                // format is checked as well; with QLabel's default, the font tag could be taken as
                // rich text.
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
            }
        }
        EXPECT_TRUE(texts.contains(c.header)) << texts.join("|").toStdString();
        EXPECT_TRUE(texts.contains(c.shown)) << texts.join("|").toStdString();
        int projectRows = 0;
        for (QLabel* label : window.findChildren<QLabel*>())
            if (label->text() == "Plans" && label->isVisibleTo(&window) && c.projectRow) ++projectRows;
        EXPECT_EQ(projectRows, c.projectRow ? 1 : 0);
    }
}

TEST(DesktopOpenMail, OnlyMailtoAddressesWithoutBlanksOrControlsAreOpened) {
    // The scheme matches in either case, and a blank is accepted when it is written as %20.
    for (const char* url : {"mailto:?body=x", "MAILTO:ada@example.test", "mailto:a@b?subject=Hi%20there"})
        EXPECT_TRUE(IsOpenableMailUrl(url)) << url;
    // Refused here: nothing after the colon, a raw blank, a line break, the control character
    // 0x7f, other schemes, and a scheme that merely ends in "mailto".
    for (const char* url : {"mailto:", "mailto:?body=a b", "mailto:?body=a\nb", "https://x.test/", "file:///etc/passwd",
                            "x-mailto:a", "", "mailto:?body=\x7f"})
        EXPECT_FALSE(IsOpenableMailUrl(url)) << url;
    // The opener reports the refusal through its return value.
    EXPECT_FALSE(OpenMailUrl("file:///etc/passwd"));
}

}  // namespace
}  // namespace velko::ui
