/*
 * Builds and runs a notification about one file, whose wording, status pictures and buttons depend
 * on a numeric type. SmartLockPopupContent maps the type to content, CSmartLockPopupWindow lays it
 * out and emits signals, and CSmartLockPopup joins the window to the popup queue. Redraw sends the
 * stored path and type through the mapping into the window; a button press travels back to the
 * action hook and then to the delegate as a request to hide. Once constructed, the handle checks
 * its QPointer before using the window, which may be deleted apart from it.
 */
#include "client/statusapp/locking/SmartLockPopup.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>

#include "client/common/Formatting.h"
#include "client/common/ui/Widgets.h"
#include "client/statusapp/ui/Controls.h"
#include "client/statusapp/ui/PopupPlacement.h"
#include "client/common/agents/ProgramLog.h"

namespace velko::statusapp {

namespace {

constexpr int kFilePictureSide = 40;
constexpr int kStatusPictureSide = 14;

// Without a slash the whole string is the name, and a path ending in a slash gives an empty one:
// "/sync/a.docx" becomes "a.docx".
std::string FileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The small status pictures after the file name, drawn here (no image files at run time).
QPixmap StatusPicture(const std::string& name, qreal ratio) {
    // Allocated in device pixels but drawn in logical ones: at ratio 2 the pixmap is 28 by 28, yet
    // the painter still works in a 14 by 14 space, so the same coordinates give a sharp picture.
    QPixmap pixmap(QSize(kStatusPictureSide, kStatusPictureSide) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // A margin of one unit on each side leaves room for the pen's width; the box is 12 by 12.
    const QRectF box(1, 1, kStatusPictureSide - 2, kStatusPictureSide - 2);
    if (name == "locked") {
        p.setPen(QPen(QColor("#555555"), 1.5));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from the right-hand
        // side, so 0 to 180 * 16 is the upper half: the bow above the lock's body.
        p.drawArc(QRectF(box.x() + 3, box.y(), box.width() - 6, box.height() - 4), 0, 180 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#555555"));
        p.drawRoundedRect(QRectF(box.x() + 1, box.center().y() - 1, box.width() - 2, box.height() / 2 + 1), 1.5, 1.5);
    } else if (name == "syncing") {
        p.setPen(QPen(QColor("#0080C6"), 1.8));
        // Starts at 30 degrees and runs 300 further, to 330, which leaves a gap of 60 degrees on
        // the right.
        p.drawArc(box.adjusted(1, 1, -1, -1), 30 * 16, 300 * 16);
    } else {
        // Every name other than the two above ends here, so a new picture needs its own branch or
        // it shows this tick.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#2E9E44"));
        p.drawEllipse(box);
        p.setPen(QPen(Qt::white, 1.6));
        QPainterPath check;
        check.moveTo(box.x() + 3, box.center().y());
        check.lineTo(box.center().x() - 1, box.bottom() - 3);
        check.lineTo(box.right() - 3, box.y() + 3);
        p.setBrush(Qt::NoBrush);
        p.drawPath(check);
    }
    return pixmap;
}

}  // namespace

// Starts with the texts of a popup with buttons and lets each case change what differs. Types
// without buttons still carry button texts, which the window sets but hides. An unknown type keeps
// the default texts, an empty detail and both buttons.
SSmartLockPopupContent SmartLockPopupContent(int type, double secondsSinceLookedAt) {
    SSmartLockPopupContent c;
    c.lockButton = "Unlock";
    c.otherButton = "Not Now";
    switch (type) {
        case kSmartLockPopupUnlockAfterSync:
            c.detail = "This file will automatically unlock after syncing is complete";
            c.pictures = {"syncing", "locked"};
            c.buttons = false;
            break;
        case kSmartLockPopupReminder: {
            // Zero, negative and NaN input all give 0, since the comparison is false for them.
            // Fractions are dropped: 59.9 counts as 59.
            int64_t left = secondsSinceLookedAt > 0 ? int64_t(std::floor(secondsSinceLookedAt)) : 0;
            client::SDateComponents span;
            // Split by remainders: 7205 seconds give 2 hours, 0 minutes and 5 seconds; 90060 give
            // 1 day, 1 hour and 1 minute.
            span.day = int(left / 86400);
            left %= 86400;
            span.hour = int(left / 3600);
            left %= 3600;
            span.minute = int(left / 60);
            span.second = int(left % 60);
            c.detail = "It has been " + client::DurationString(span, true, false, false) +
                       " since you worked with this file. Are you done editing it?";
            c.pictures = {"in-sync", "locked"};
            c.lockButton = "Close and Unlock";
            c.otherButton = "Show the file";
            break;
        }
        case kSmartLockPopupAssistedUnlock:
            c.detail = "Are you done editing this file?";
            c.pictures = {"in-sync", "locked"};
            c.lockButton = "Unlock Now";
            break;
        case kSmartLockPopupFileLocked:
            c.detail = "File locked";
            c.pictures = {"in-sync", "locked"};
            c.buttons = false;
            break;
        case kSmartLockPopupFileUnlocked:
            c.detail = "File unlocked";
            c.pictures = {"in-sync"};
            c.buttons = false;
            break;
        default:
            c.pictures = {"in-sync"};
            break;
    }
    return c;
}

// --- the window --------------------------------------------------------------------------------

CSmartLockPopupWindow::CSmartLockPopupWindow() {
    setAccessibleName("Smart lock notification");
    // Only the width is fixed. The height depends on how the message wraps, and SetContent adjusts
    // it.
    setFixedWidth(kWidth);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    m_FilePicture = new QLabel(this);
    m_FilePicture->setFixedSize(kFilePictureSide, kFilePictureSide);
    m_FilePicture->setAccessibleName("File icon");
    row->addWidget(m_FilePicture, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    auto* nameRow = new QHBoxLayout;
    m_FileName = new QLabel(this);
    // A file name is shown as text, never as markup.
    m_FileName->setTextFormat(Qt::PlainText);
    m_FileName->setAccessibleName("File name");
    QFont bold = m_FileName->font();
    bold.setBold(true);
    m_FileName->setFont(bold);
    nameRow->addWidget(m_FileName);
    // The pictures sit in a widget of their own, so SetContent can swap them without disturbing
    // the name or the stretch after them.
    m_PictureRow = new QWidget(this);
    auto* pictures = new QHBoxLayout(m_PictureRow);
    pictures->setContentsMargins(0, 0, 0, 0);
    pictures->setSpacing(2);
    nameRow->addWidget(m_PictureRow);
    // Takes up the spare width, so the pictures stay beside the name instead of drifting to the
    // right edge.
    nameRow->addStretch(1);
    texts->addLayout(nameRow);
    m_Detail = new QLabel(this);
    m_Detail->setWordWrap(true);
    m_Detail->setTextFormat(Qt::PlainText);
    m_Detail->setAccessibleName("Message");
    texts->addWidget(m_Detail);
    row->addLayout(texts, 1);

    auto* vertical = new QFrame(this);
    vertical->setFrameShape(QFrame::VLine);
    m_VerticalLine = vertical;
    row->addWidget(m_VerticalLine);
    auto* buttons = new QVBoxLayout;
    m_LockButton = new ui::CSmartBadgeButton(QString(), this);
    m_LockButton->setAccessibleName("Unlock");
    buttons->addWidget(m_LockButton);
    auto* horizontal = new QFrame(this);
    horizontal->setFrameShape(QFrame::HLine);
    m_HorizontalLine = horizontal;
    buttons->addWidget(m_HorizontalLine);
    m_OtherButton = new ui::CSmartBadgeButton(QString(), this);
    m_OtherButton->setAccessibleName("Not now");
    buttons->addWidget(m_OtherButton);
    row->addLayout(buttons);
    connect(m_LockButton, &ui::CSmartBadgeButton::Activated, this, &CSmartLockPopupWindow::LockPressed);
    connect(m_OtherButton, &ui::CSmartBadgeButton::Activated, this, &CSmartLockPopupWindow::OtherPressed);
}

// May be called again on an open popup. Titles and accessible names are replaced together, so a
// screen reader announces the present button text and not the one set in the constructor.
void CSmartLockPopupWindow::SetContent(const std::string& path, const SSmartLockPopupContent& content) {
    const QString qpath = QString::fromStdString(path);
    QPixmap picture = QFileIconProvider().icon(QFileInfo(qpath)).pixmap(kFilePictureSide, kFilePictureSide);
    // Without an icon theme for the file's type: the style's plain file.
    if (picture.isNull()) picture = style()->standardIcon(QStyle::SP_FileIcon).pixmap(kFilePictureSide, kFilePictureSide);
    m_FilePicture->setPixmap(picture);
    m_FileName->setText(QString::fromStdString(FileNameOf(path)));
    m_FileName->setToolTip(qpath);
    // Pictures change only when they differ from those shown.
    if (content.pictures != m_PictureNames) {
        // Deleting a label also takes it out of its parent and layout, so only the list of
        // pointers is left to clear.
        for (QLabel* label : m_Pictures) delete label;
        m_Pictures.clear();
        m_PictureNames = content.pictures;
        for (const std::string& name : m_PictureNames) {
            auto* label = new QLabel(m_PictureRow);
            label->setPixmap(StatusPicture(name, devicePixelRatioF()));
            label->setAccessibleName(QString::fromStdString(name));
            label->setToolTip(QString::fromStdString(name));
            m_PictureRow->layout()->addWidget(label);
            m_Pictures.push_back(label);
        }
    }
    m_Detail->setText(QString::fromStdString(content.detail));
    m_LockButton->SetTitle(QString::fromStdString(content.lockButton));
    m_LockButton->setAccessibleName(QString::fromStdString(content.lockButton));
    m_OtherButton->SetTitle(QString::fromStdString(content.otherButton));
    m_OtherButton->setAccessibleName(QString::fromStdString(content.otherButton));
    // The separator lines go with the buttons. The casts give the braced list one element type,
    // without which the loop would not compile.
    for (QWidget* part : {static_cast<QWidget*>(m_LockButton), static_cast<QWidget*>(m_OtherButton), m_HorizontalLine,
                          m_VerticalLine})
        part->setVisible(content.buttons);
    // Comes last, because the height depends on the wrapped text and on whether the buttons take
    // up room. Height() returns the result.
    adjustSize();
}

// --- the queue's handle ------------------------------------------------------------------------

std::unique_ptr<CSmartLockPopup> CSmartLockPopup::Create(int type, const std::string& path,
                                                         ui::IPopupDelegate& delegate, TPopupAction action,
                                                         std::optional<double> secondsSinceLookedAt) {
    // Only the reminder's text uses the time; for other types a missing value becomes 0 below.
    if (type == kSmartLockPopupReminder && !secondsSinceLookedAt) {
        client::LogLine("ERROR: CSmartLockPopup::Create\nnotification type " + std::to_string(type) +
                        " cannot be initilized by just path");
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<CSmartLockPopup>(
        new CSmartLockPopup(type, path, delegate, std::move(action), secondsSinceLookedAt.value_or(0)));
}

CSmartLockPopup::CSmartLockPopup(int type, const std::string& path, ui::IPopupDelegate& delegate,
                                 TPopupAction action, double secondsSinceLookedAt)
    : m_Window(new CSmartLockPopupWindow),
      m_Delegate(delegate),
      m_Action(std::move(action)),
      m_Path(path),
      m_SecondsSinceLookedAt(secondsSinceLookedAt),
      m_Type(type) {
    // The connections go with the window; the destructor cuts them before the handle is gone.
    QObject::connect(m_Window, &CSmartLockPopupWindow::Clicked, m_Window, [this] { m_Delegate.PopupHideSelf(this); });
    QObject::connect(m_Window, &CSmartLockPopupWindow::LockPressed, m_Window, [this] { Press("UNLOCK"); });
    // The action names the button, not its title: in a reminder this button reads "Show the file"
    // and still sends NOTNOW.
    QObject::connect(m_Window, &CSmartLockPopupWindow::OtherPressed, m_Window, [this] { Press("NOTNOW"); });
    // Fills the window at once, so that Height() reflects the content before the first Show.
    Redraw();
}

CSmartLockPopup::~CSmartLockPopup() {
    if (!m_Window) return;
    // The three lambdas have the window as both sender and context, so this call matches them. The
    // window may still be sliding out, and a click then would otherwise reach a destroyed handle.
    QObject::disconnect(m_Window, nullptr, m_Window, nullptr);
    m_Window->DeleteWhenHidden();
}

void CSmartLockPopup::Press(const char* action) {
    // Copies: the hook may hide this popup, and the queue destroys it later, not here.
    const std::string path = m_Path;
    const int type = m_Type;
    TPopupAction hook = m_Action;
    // An empty hook is allowed; the press then only closes the popup.
    if (hook) hook(path, type, action);
    // Uses this object after the hook has returned, so the hook may hide the popup but must not
    // destroy it.
    m_Delegate.PopupHideSelf(this);
}

// The one way from the stored members to the window. SetType does not come through here, so a type
// set that way shows only after the next redraw.
void CSmartLockPopup::Redraw() {
    if (m_Window) m_Window->SetContent(m_Path, SmartLockPopupContent(m_Type, m_SecondsSinceLookedAt));
}

void CSmartLockPopup::Show() {
    m_Hidden = false;
    if (m_Window) m_Window->SlideIn(m_YOffset);
}

void CSmartLockPopup::Hide() {
    // Follows the last request and not the animation: Hidden() is already true while the window
    // slides out.
    m_Hidden = true;
    if (m_Window) m_Window->SlideOut();
}

void CSmartLockPopup::SetYOffset(int offset) {
    m_YOffset = offset;
    // While hidden, only the offset is stored, and the next Show slides in to it.
    if (!m_Hidden && m_Window) m_Window->MoveToSlot(offset);
}

int CSmartLockPopup::Height() const { return m_Window ? m_Window->height() : 0; }

// Reuses the window for another path or type; the time given to Create is kept.
void CSmartLockPopup::UpdateData(const std::string& path, int type) {
    m_Path = path;
    m_Type = type;
    Redraw();
}

}  // namespace velko::statusapp
