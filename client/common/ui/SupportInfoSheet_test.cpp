/*
 * Opens the real support sheet and checks its visible lines, texts, icon names and what it hands
 * to the mail and web openers. The fixture owns the parent window and gives each sheet a context
 * whose two openers only record the URL, so no mail program or browser starts. Since one sheet at
 * a time is allowed, a sheet has to be gone before the next can open: the first test closes its
 * own in every round, and the fixture deletes what a test leaves open.
 */
#include "client/common/ui/SupportInfoSheet.h"
#include "client/common/ui/SupportImages.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QWidget>

#include <string>
#include <vector>

#include "client/common/ui/testing/UiTestApp.h"

namespace velko::ui {
namespace {

using EIcon = CSupportInfoSheet::EIcon;

reports::SSupportInfo Acme() {
    reports::SSupportInfo info;
    info.partnerManaged = "Y";
    // The tags are here to be seen: the partner line must show them literally, not as bold text.
    info.partnerName = "<b>Acme</b> IT";
    info.partnerEmail = "help@acme.test";
    info.partnerPhone = "+1 555 0100";
    info.partnerWebsite = "https://acme.test/help";
    info.velkoWebsite = "https://support.example.test/";
    return info;
}

class SupportInfoSheetTest : public ::testing::Test {
protected:
    SupportInfoSheetTest() : m_App(testing::UiTestApp()) { m_Parent.show(); }
    // This body runs before the members are destroyed, so the sheet goes while its parent and the
    // vectors its openers write to still exist.
    ~SupportInfoSheetTest() override {
        if (CSupportInfoSheet* sheet = CSupportInfoSheet::Shown()) delete sheet;
    }
    CSupportInfoSheet::SContext Context() {
        CSupportInfoSheet::SContext context;
        context.userId = "42";
        context.rcid = "R1";
        // The opener captures the fixture, so the sheet must not outlive it. Returning true tells
        // the sheet that the message was opened.
        context.openMail = [this](const std::string& url) {
            mails.push_back(url);
            return true;
        };
        context.openWeb = [this](const std::string& url) {
            pages.push_back(url);
            return true;
        };
        return context;
    }

    // Declared before m_Parent because members are initialised in this order, and a QWidget needs
    // the application to exist first.
    QApplication& m_App;
    QWidget m_Parent;
    std::vector<std::string> mails, pages;
};

// A missing phone, e-mail or web site hides its line and its icon; the service's texts are shown
// as they are (no markup), the web site only as a link.
TEST_F(SupportInfoSheetTest, EmptyContactsHideTheirIcons) {
    struct SCase {
        bool phone, email, web;
    };
    // Nothing missing, only the phone missing, then only the phone present; the trace prints these
    // as 111, 011 and 100.
    for (const SCase& c : {SCase{true, true, true}, SCase{false, true, true}, SCase{true, false, false}}) {
        SCOPED_TRACE(std::to_string(c.phone) + std::to_string(c.email) + std::to_string(c.web));
        reports::SSupportInfo info = Acme();
        if (!c.phone) info.partnerPhone.clear();
        if (!c.email) info.partnerEmail.clear();
        if (!c.web) info.partnerWebsite.clear();
        CSupportInfoSheet* sheet = CSupportInfoSheet::ShowAsSheet(&m_Parent, info, Context());
        ASSERT_TRUE(sheet);
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        EXPECT_EQ(sheet->Icon(EIcon::kPhone)->isVisible(), c.phone);
        EXPECT_EQ(sheet->Icon(EIcon::kEmail)->isVisible(), c.email);
        EXPECT_EQ(sheet->Icon(EIcon::kWeb)->isVisible(), c.web);
        EXPECT_TRUE(sheet->Icon(EIcon::kHeading)->isVisible());
        EXPECT_EQ(sheet->Partner()->text().toStdString(), "Contact <b>Acme</b> IT:");
        EXPECT_EQ(sheet->Partner()->textFormat(), Qt::PlainText);
        EXPECT_TRUE(sheet->Heading()->text().endsWith(" Help")) << sheet->Heading()->text().toStdString();
        EXPECT_FALSE(sheet->Heading()->text().contains("$("));
        sheet->close();
        QCoreApplication::processEvents();
        // Must hold before the next round, or ShowAsSheet would return nullptr there and the
        // assertion on it would end the test.
        EXPECT_EQ(CSupportInfoSheet::Shown(), nullptr);
    }
}

TEST_F(SupportInfoSheetTest, OneSheetAtATime) {
    CSupportInfoSheet* first = CSupportInfoSheet::ShowAsSheet(&m_Parent, Acme(), Context());
    ASSERT_TRUE(first);
    // The refused call must also leave the first sheet in place as the one shown.
    EXPECT_EQ(CSupportInfoSheet::ShowAsSheet(&m_Parent, Acme(), Context()), nullptr);
    EXPECT_EQ(CSupportInfoSheet::Shown(), first);
}

// "Contact" writes to the partner with the account's ids in the body, encoded so that no field
// can add a header; "Learn more" opens the maker's support site.
TEST_F(SupportInfoSheetTest, ContactWritesToThePartnerAndLearnMoreOpensTheSite) {
    CSupportInfoSheet* sheet = CSupportInfoSheet::ShowAsSheet(&m_Parent, Acme(), Context());
    ASSERT_TRUE(sheet);
    sheet->findChild<QPushButton*>("supportContact")->click();
    sheet->findChild<QPushButton*>("supportLearnMore")->click();
    ASSERT_EQ(mails.size(), 1u);
    // The expected URL comes from the same builder, so this proves which partner and ids were
    // passed; the two checks after it look at the URL itself.
    EXPECT_EQ(mails[0], reports::SupportMailtoUrl(Acme(), "42", "R1"));
    EXPECT_EQ(mails[0].rfind("mailto:", 0), 0u);
    EXPECT_EQ(mails[0].find('\n'), std::string::npos);
    EXPECT_EQ(pages, std::vector<std::string>{"https://support.example.test/"});
}

TEST_F(SupportInfoSheetTest, IconsFollowTheAppearance) {
    CSupportInfoSheet* sheet = CSupportInfoSheet::ShowAsSheet(&m_Parent, Acme(), Context());
    ASSERT_TRUE(sheet);
    struct SCase {
        QColor window;
        const char* phone;
        const char* partner;
    };
    // The partner's icon changes its whole picture with the appearance, the phone's only its
    // suffix.
    for (const SCase& c : {SCase{QColor(30, 30, 30), "3048_phone_w", "3047_question_w"},
                           SCase{QColor(240, 240, 240), "3048_phone_b", "3046_lightbulb_b"}}) {
        QPalette palette = sheet->palette();
        palette.setColor(QPalette::Window, c.window);
        // The new palette reaches the sheet as a change event. A window colour of 30, 30, 30 has
        // to count as dark and give the "_w" phone, 240, 240, 240 as light and give the "_b" one.
        sheet->setPalette(palette);
        QCoreApplication::processEvents();
        EXPECT_EQ(sheet->IconNameShown(EIcon::kPhone).toStdString(), c.phone);
        EXPECT_EQ(sheet->IconNameShown(EIcon::kPartner).toStdString(), c.partner);
        EXPECT_EQ(sheet->Icon(EIcon::kPhone)->accessibleName().toStdString(), c.phone);
        // The program's own drawing of that name, not a theme's stand-in.
        const QPixmap shown = sheet->Icon(EIcon::kPhone)->pixmap();
        ASSERT_FALSE(shown.isNull());
        EXPECT_EQ(shown.toImage(), SupportImage(c.phone, 20, sheet->devicePixelRatioF()).toImage()) << c.phone;
    }
}

}  // namespace
}  // namespace velko::ui
