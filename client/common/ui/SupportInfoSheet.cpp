/*
 * Shows a partner's support contacts in a modal dialog, with buttons to learn more, write a mail
 * or close. ShowAsSheet lets one sheet up at a time and returns without waiting for it. The
 * constructor builds the rows, LoadInfo fills them and hides the contacts that are empty, and
 * AppearanceChanged picks the icons for a light or dark palette, then runs again whenever the
 * palette or theme changes. Addresses go to the context's functions where these are set, otherwise
 * to the desktop's opener.
 */
#include "client/common/ui/SupportInfoSheet.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "client/common/ProgramConfig.h"
#include "client/common/ui/AutomationNames.h"
#include "client/common/ui/Branding.h"
#include "client/common/ui/SupportImages.h"
#include "common/system/DesktopOpen.h"

namespace velko::ui {
namespace {

QString Text(const char* key, const char* english) { return QString::fromStdString(client::LocalizedText(key, english)); }

// Turns <, >, & and double quotes into entities, so the text can stand both inside a quoted
// attribute and between tags without ending either.
QString Escaped(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

// Where neither the branding nor the program's drawn pictures have one of that name: the desktop
// theme's nearest one, else the style's.
QStyle::StandardPixmap StyleIcon(CSupportInfoSheet::EIcon icon) {
    switch (icon) {
        case CSupportInfoSheet::EIcon::kPhone: return QStyle::SP_ComputerIcon;
        case CSupportInfoSheet::EIcon::kEmail: return QStyle::SP_FileIcon;
        case CSupportInfoSheet::EIcon::kWeb: return QStyle::SP_DriveNetIcon;
        case CSupportInfoSheet::EIcon::kHeading: return QStyle::SP_MessageBoxInformation;
        case CSupportInfoSheet::EIcon::kPartner: return QStyle::SP_MessageBoxQuestion;
    }
    return QStyle::SP_MessageBoxInformation;
}

// A theme without an icon of this name gives a null pixmap, and AppearanceChanged then falls back
// to StyleIcon.
const char* ThemeIcon(CSupportInfoSheet::EIcon icon) {
    switch (icon) {
        case CSupportInfoSheet::EIcon::kPhone: return "call-start";
        case CSupportInfoSheet::EIcon::kEmail: return "mail-message";
        case CSupportInfoSheet::EIcon::kWeb: return "internet-web-browser";
        case CSupportInfoSheet::EIcon::kHeading: return "dialog-information";
        case CSupportInfoSheet::EIcon::kPartner: return "help-about";
    }
    return "dialog-information";
}

}  // namespace

// A QPointer becomes null when its sheet is destroyed, so Shown cannot return a dangling pointer.
QPointer<CSupportInfoSheet> CSupportInfoSheet::s_Shown;

QString CSupportInfoSheet::IconName(EIcon icon, bool dark) {
    switch (icon) {
        case EIcon::kPhone: return dark ? "3048_phone_w" : "3048_phone_b";
        case EIcon::kEmail: return dark ? "3044_letter_w" : "3044_letter_b";
        case EIcon::kWeb: return dark ? "3045_globe_w" : "3045_globe_b";
        case EIcon::kHeading: return dark ? "3046_lightbulb_w" : "3046_lightbulb_b";
        // The light appearance's partner line shows the light bulb, as the heading does.
        case EIcon::kPartner: return dark ? "3047_question_w" : "3046_lightbulb_b";
    }
    return QString();
}

CSupportInfoSheet* CSupportInfoSheet::Shown() { return s_Shown.data(); }

CSupportInfoSheet* CSupportInfoSheet::ShowAsSheet(QWidget* parent, const reports::SSupportInfo& info, SContext context) {
    // Null tells the caller that a sheet is already up; the new info and context are dropped and
    // the open sheet keeps its contents.
    if (s_Shown) return nullptr;
    auto* sheet = new CSupportInfoSheet(parent, info, std::move(context));
    s_Shown = sheet;
    // open() returns at once, so the sheet lives on the heap and outlasts this call.
    sheet->open();
    return sheet;
}

CSupportInfoSheet::CSupportInfoSheet(QWidget* parent, const reports::SSupportInfo& info, SContext context)
    : QDialog(parent), m_Info(info), m_Context(std::move(context)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    setObjectName(QStringLiteral("supportInfoSheet"));
    setWindowTitle(Text("SupportInfo.Title", "Support"));

    auto* grid = new QGridLayout();
    // `field` is a reference to the member pointer, so the call sets the member itself. Icons are
    // stored by enum value, not by row: the two orders may differ, but each EIcon value must be a
    // valid index into m_Icons.
    auto addLine = [&](int row, EIcon icon, QLabel*& field, const char* name) {
        m_Icons[int(icon)] = new QLabel(this);
        m_Icons[int(icon)]->setFixedSize(24, 24);
        field = new QLabel(this);
        field->setObjectName(QString::fromLatin1(name));
        field->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        grid->addWidget(m_Icons[int(icon)], row, 0);
        grid->addWidget(field, row, 1);
    };
    addLine(0, EIcon::kHeading, m_Heading, "supportHeading");
    addLine(1, EIcon::kPartner, m_Partner, "supportPartner");
    addLine(2, EIcon::kPhone, m_Phone, "supportPhone");
    addLine(3, EIcon::kEmail, m_Email, "supportEmail");
    addLine(4, EIcon::kWeb, m_Web, "supportWeb");
    QFont bold = m_Heading->font();
    bold.setBold(true);
    m_Heading->setFont(bold);
    // Keeps QLabel from opening the address itself; the click arrives through linkActivated below,
    // where the context's openWeb can take it.
    m_Web->setOpenExternalLinks(false);
    // Replaces the flags set by addLine, which allow selection only: without link interaction
    // linkActivated would not fire.
    m_Web->setTextInteractionFlags(Qt::TextBrowserInteraction);
    connect(m_Web, &QLabel::linkActivated, this, [this](const QString& link) {
        const std::string url = link.toStdString();
        if (m_Context.openWeb) (void)m_Context.openWeb(url);
        else (void)OpenWebUrl(url);
    });

    auto* buttons = new QHBoxLayout();
    auto* learnMore = new QPushButton(Text("SupportInfo.LearnMore", "Learn more"), this);
    learnMore->setObjectName(QStringLiteral("supportLearnMore"));
    // This button leads to velkoWebsite, while the web row shows partnerWebsite; either can be
    // empty without the other.
    learnMore->setEnabled(!m_Info.velkoWebsite.empty());
    auto* contact = new QPushButton(Text("SupportInfo.Contact", "Contact"), this);
    contact->setObjectName(QStringLiteral("supportContact"));
    contact->setEnabled(!m_Info.partnerEmail.empty());
    auto* close = new QPushButton(Text("SupportInfo.Close", "Close"), this);
    close->setObjectName(QStringLiteral("supportClose"));
    close->setDefault(true);
    connect(learnMore, &QPushButton::clicked, this, [this] { LearnMore(); });
    connect(contact, &QPushButton::clicked, this, [this] { ContactUs(); });
    // reject() ends in QDialog::done, which honours WA_DeleteOnClose, so this button frees the
    // sheet as well.
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(learnMore);
    buttons->addStretch(1);
    buttons->addWidget(contact);
    buttons->addWidget(close);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addSpacing(8);
    layout->addLayout(buttons);

    // Both calls write to the labels and icons made by addLine, so they have to follow it. The
    // automation names come last, once AppearanceChanged has given the icon labels their object
    // names.
    LoadInfo();
    AppearanceChanged();
    AssignAutomationNames(this);
}

CSupportInfoSheet::~CSupportInfoSheet() {
    // A sheet constructed directly is not registered in s_Shown, and its end must not clear the
    // entry of the one that is.
    if (s_Shown == this) s_Shown = nullptr;
}

QLabel* CSupportInfoSheet::Icon(EIcon icon) const { return m_Icons[int(icon)]; }

QString CSupportInfoSheet::IconNameShown(EIcon icon) const { return IconName(icon, m_Dark); }

void CSupportInfoSheet::LoadInfo() {
    QString heading = Text("SupportInfo.VelkoAccount", "%@ Help");
    // The placeholder becomes a branding variable, which ProcessString then receives: "%@ Help"
    // turns into "$(BRAND_LONG_SERVICE) Help".
    heading.replace(QStringLiteral("%@"), QStringLiteral("$(BRAND_LONG_SERVICE)"));
    m_Heading->setText(CBranding::Instance().ProcessString(heading));
    QString partner = Text("SupportInfo.ResselerName", "Contact %@:");
    // The partner's name goes in as it is and does not pass through ProcessString, so a "$(...)"
    // inside it stays text.
    partner.replace(QStringLiteral("%@"), QString::fromStdString(m_Info.partnerName));
    m_Partner->setText(partner);
    m_Phone->setText(QString::fromStdString(m_Info.partnerPhone));
    m_Email->setText(QString::fromStdString(m_Info.partnerEmail));
    // Contacts come from the service: shown as plain text, and the web site as a link only.
    m_Heading->setTextFormat(Qt::PlainText);
    m_Partner->setTextFormat(Qt::PlainText);
    m_Phone->setTextFormat(Qt::PlainText);
    m_Email->setTextFormat(Qt::PlainText);
    if (!m_Info.partnerWebsite.empty()) {
        m_Web->setTextFormat(Qt::RichText);
        // The two-argument arg() fills both places in one pass. Chained calls would search the
        // inserted address again and could take the "%2" of a "%2F" in it for the second
        // placeholder.
        m_Web->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                           .arg(Escaped(m_Info.partnerWebsite), Escaped(m_Info.partnerWebsite)));
    }
    // Icon and text of a contact are hidden together, so no lone icon remains; the heading and
    // partner rows stay in any case.
    m_Icons[int(EIcon::kPhone)]->setVisible(!m_Info.partnerPhone.empty());
    m_Icons[int(EIcon::kEmail)]->setVisible(!m_Info.partnerEmail.empty());
    m_Icons[int(EIcon::kWeb)]->setVisible(!m_Info.partnerWebsite.empty());
    m_Phone->setVisible(!m_Info.partnerPhone.empty());
    m_Email->setVisible(!m_Info.partnerEmail.empty());
    m_Web->setVisible(!m_Info.partnerWebsite.empty());
}

void CSupportInfoSheet::AppearanceChanged() {
    // Lightness runs from 0 to 255: a window colour of #303030 gives 48 and counts as dark, white
    // gives 255 and counts as light.
    m_Dark = palette().color(QPalette::Window).lightness() < 128;
    for (EIcon icon : {EIcon::kPhone, EIcon::kEmail, EIcon::kWeb, EIcon::kHeading, EIcon::kPartner}) {
        QLabel* label = m_Icons[int(icon)];
        const QString name = IconName(icon, m_Dark);
        // The object name changes with the appearance, from supportIcon_3048_phone_b to
        // supportIcon_3048_phone_w for instance, so a lookup by name has to follow the current
        // one.
        label->setObjectName(QStringLiteral("supportIcon_") + name);
        label->setAccessibleName(name);
        QPixmap picture = CBranding::Instance().ImageNamed(name);
        // Drawn at the widget's pixel ratio, so the strokes stay sharp on a high-density screen.
        if (picture.isNull()) picture = SupportImage(name, 20, devicePixelRatioF());
        if (picture.isNull()) picture = QIcon::fromTheme(QString::fromLatin1(ThemeIcon(icon))).pixmap(20, 20);
        if (picture.isNull()) picture = style()->standardIcon(StyleIcon(icon), nullptr, this).pixmap(20, 20);
        label->setPixmap(picture);
    }
}

void CSupportInfoSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Without this the icons would keep the ink of the old appearance, such as white on a window
    // that has turned light.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ThemeChange) AppearanceChanged();
}

void CSupportInfoSheet::ContactUs() {
    // Built at the time of the click from the partner's data and the context's two ids; whatever
    // the opener returns, the sheet stays open.
    const std::string url = reports::SupportMailtoUrl(m_Info, m_Context.userId, m_Context.rcid);
    if (m_Context.openMail) (void)m_Context.openMail(url);
    else (void)OpenMailUrl(url);
}

void CSupportInfoSheet::LearnMore() {
    // The same condition disables the button; it is repeated here for calls that do not come from
    // a click.
    if (m_Info.velkoWebsite.empty()) return;
    if (m_Context.openWeb) (void)m_Context.openWeb(m_Info.velkoWebsite);
    else (void)OpenWebUrl(m_Info.velkoWebsite);
}

}  // namespace velko::ui
