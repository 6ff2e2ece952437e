/*
 * Shows a round badge beside an office window and runs its popovers, its movements and the timers
 * behind them. Status changes arrive through setLockStatus and showState, badge::Face and
 * badge::Notice turn them into texts and pictures, and button presses go back to m_SmartLock.
 * Positions are stored bottom-up and converted only when a window is really moved. m_Wanted
 * records whether the badge should be on screen, apart from whether it is, since following may
 * hide it for a while. The timers run on m_Loop and capture this, so they must be gone before the
 * object is.
 */
#include "client/statusapp/locking/LockBadgeWindow.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>
#include <cmath>

#include "client/collaboration/SmartLock.h"
#include "client/common/agents/ProgramLog.h"
#include "client/common/ui/Widgets.h"
#include "client/statusapp/ui/Controls.h"
#include "client/statusapp/ui/DarkAppearance.h"

namespace velko::statusapp {

namespace {

constexpr int kSide = static_cast<int>(badge::kBadgeSize);

collab::SRect FromQRect(const QRect& r) { return {double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

// Zero or less stands for no known time. The empty text then makes updateButtonsAndUI hide the
// time label.
std::string TimeText(long secondsSince1970) {
    if (secondsSince1970 <= 0) return std::string();
    return QDateTime::fromSecsSinceEpoch(secondsSince1970).toString(QStringLiteral("d MMM, HH:mm")).toStdString();
}

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Exact names are tested first, then the "300" prefix, so "3007_Offline_lock" is grey although it
// shows a padlock. An unknown name gets the dark grey of the last line.
QColor BadgeColor(const std::string& picture) {
    if (picture == "locked") return QColor("#0080C6");
    if (picture == "locked_red") return QColor("#D0342C");
    if (picture == "in-sync") return QColor("#2E9E4F");
    if (picture == "read_only") return QColor("#7A7A7A");
    if (picture == "download_new_version") return QColor("#E08A00");
    if (picture == "permissionViolation") return QColor("#D0342C");
    if (picture.rfind("300", 0) == 0) return QColor("#9A9A9A");  // offline pictures
    return QColor("#5A5A5A");
}

// --- popover --------------------------------------------------------------------------------------

CBadgePopover::CBadgePopover(const QString& accessibleName, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    // Showing the popover must not take the keyboard focus away from the document being edited.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAccessibleName(accessibleName);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* view = new ui::CPopupFirstClickView(this);
    view->setObjectName("badgePopoverView");
    // Without this attribute a custom widget may not paint the background and border that its
    // style sheet asks for.
    view->setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps the border off the labels inside. setDarkAppearance finds the view by
    // the same object name, so the two must change together.
    view->setStyleSheet("#badgePopoverView { border: 1px solid #A8A8A8; border-radius: 6px; }");
    outer->addWidget(view);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(12, 10, 12, 10);
    m_Title = new QLabel(view);
    m_Title->setTextFormat(Qt::PlainText);
    m_Title->setWordWrap(true);
    m_Title->setAccessibleName("Title");
    m_Detail = new QLabel(view);
    m_Detail->setTextFormat(Qt::PlainText);
    m_Detail->setWordWrap(true);
    m_Detail->setAccessibleName("Detail");
    m_Detail->hide();
    column->addWidget(m_Title);
    column->addWidget(m_Detail);
    m_Buttons = new QWidget(view);
    auto* buttons = new QVBoxLayout(m_Buttons);
    buttons->setContentsMargins(0, 4, 0, 0);
    buttons->setSpacing(2);
    column->addWidget(m_Buttons);
    setFixedWidth(260);
}

// Makes the end of the title bold, but only if the title really ends with boldTail; otherwise it
// is shown as plain text. The comparison works on UTF-8 bytes, while the cut needs QString units:
// "Zoë" has 4 bytes but 3 units, so the tail is measured after conversion.
void CBadgePopover::SetTitle(const std::string& title, const std::string& boldTail) {
    // Names come from the service: escaped, only the inserted tail made bold.
    const QString text = QString::fromStdString(title);
    const int tail = boldTail.empty() || title.size() < boldTail.size() ||
                             title.compare(title.size() - boldTail.size(), boldTail.size(), boldTail) != 0
                         ? 0
                         : int(QString::fromStdString(boldTail).size());
    if (tail == 0) {
        // An earlier call may have left the label in rich text mode, where a "<" in a name would
        // be read as markup.
        m_Title->setTextFormat(Qt::PlainText);
        m_Title->setText(text);
    } else {
        m_Title->setTextFormat(Qt::RichText);
        m_Title->setText(text.left(text.size() - tail).toHtmlEscaped() + "<b>" + text.right(tail).toHtmlEscaped() + "</b>");
    }
    // The label may hold HTML, so the unformatted title is kept beside it for Title().
    m_Title->setProperty("plainTitle", text);
}

void CBadgePopover::SetDetail(const std::string& detail) {
    m_Detail->setText(QString::fromStdString(detail));
    m_Detail->setVisible(!detail.empty());
}

QString CBadgePopover::Title() const { return m_Title->property("plainTitle").toString(); }
QString CBadgePopover::Detail() const { return m_Detail->text(); }

// Buttons appear from top to bottom in the order of the calls. The button is a child of m_Buttons,
// so the popover deletes it and a caller must not.
ui::CSmartBadgeButton* CBadgePopover::AddButton(const QString& title, const QString& accessibleName) {
    auto* button = new ui::CSmartBadgeButton(title, m_Buttons);
    button->setAccessibleName(accessibleName);
    m_Buttons->layout()->addWidget(button);
    return button;
}

// --- badge ----------------------------------------------------------------------------------------

CLockBadgeWindow::CLockBadgeWindow(SBadgeEnvironment environment)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_Env(std::move(environment)),
      m_Loop(*m_Env.loop),
      m_SavedCheck(*m_Env.loop, m_Env.runner) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAccessibleName("Lock badge");
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(kSide, kSide);
    // The mask cuts the corners off the square window, so clicks there reach whatever lies
    // beneath.
    setMask(QRegion(0, 0, kSide, kSide, QRegion::Ellipse));
    // Kept just above the office window by restacking instead: a window above every other would
    // stay in front of windows raised over the document.
    if (m_Env.desk) setWindowFlag(Qt::WindowStaysOnTopHint, false);

    // The popovers are windows of their own without a parent, so the destructor has to delete
    // them.
    m_Interaction = new CBadgePopover("Lock status");
    m_HolderLabel = new QLabel(m_Interaction);
    m_HolderLabel->setTextFormat(Qt::PlainText);
    m_HolderLabel->setAccessibleName("Lock holder");
    m_TimeLabel = new QLabel(m_Interaction);
    m_TimeLabel->setTextFormat(Qt::PlainText);
    m_TimeLabel->setAccessibleName("Time");
    if (auto* column = m_Interaction->TitleLabel()->parentWidget()->layout()) {
        // The title is at index 0, so holder and time go between it and the detail label.
        static_cast<QVBoxLayout*>(column)->insertWidget(1, m_HolderLabel);
        static_cast<QVBoxLayout*>(column)->insertWidget(2, m_TimeLabel);
    }
    m_LockButton = m_Interaction->AddButton("Lock for me", "Lock or unlock");
    m_LockButton->SetShouldChangeColorOnMouseDown(false);
    m_AnotherVersionButton = m_Interaction->AddButton("Show Conflict Version", "Another version");
    m_AnotherVersionButton->SetShouldChangeColorOnMouseDown(false);
    auto* copyLink = m_Interaction->AddButton("Copy team link", "Copy team link");
    copyLink->SetShouldChangeColorOnMouseDown(false);
    auto* help = m_Interaction->AddButton("Help", "Help");
    auto* preferences = m_Interaction->AddButton("Preferences", "Preferences");
    for (auto* fixed : {help, preferences}) {
        fixed->SetTitleColor(QColor(ui::CSmartBadgeButton::kPressedColor));
        fixed->SetShouldChangeColorOnMouseDown(false);
    }
    connect(m_LockButton, &ui::CSmartBadgeButton::Activated, this, [this] { LockButtonPressed(); });
    connect(m_AnotherVersionButton, &ui::CSmartBadgeButton::Activated, this, [this] {
        if (m_SmartLock) m_SmartLock->showAnotherVersion();
    });
    connect(copyLink, &ui::CSmartBadgeButton::Activated, this, [this] {
        client::LogLine("copy team link pressed");
        if (m_SmartLock) m_SmartLock->copyTeamLinkToClipboard();
        ClosePopover(m_Interaction);
    });
    connect(help, &ui::CSmartBadgeButton::Activated, this, [this] {
        if (m_SmartLock) m_SmartLock->openHelpPage();
        ClosePopover(m_Interaction);
    });
    connect(preferences, &ui::CSmartBadgeButton::Activated, this, [this] {
        if (m_SmartLock) m_SmartLock->openPreferencePane();
        ClosePopover(m_Interaction);
    });

    m_Information = new CBadgePopover("Information");
    m_InformationWB = new CBadgePopover("Information with a button");
    m_InformationWBButton = m_InformationWB->AddButton("Show my new version", "Show new version");
    connect(m_InformationWBButton, &ui::CSmartBadgeButton::Activated, this, [this] {
        // The flag is cleared before the popover closes, because ClosePopover calls
        // ShowNextPopOver, which would show this popover again while the flag is set.
        m_InformationWBInUse = false;
        ClosePopover(m_InformationWB);
        stopIsSavedCheck();
        hide();
        if (!m_SmartLock) return;
        const std::string& command = m_SmartLock->confirmCommand();
        // Only these two commands lead on to a new version; with any other the popover and the
        // badge are already gone and just a log line follows.
        if (command == "DownloadFile" || command == "UploadFileCommand")
            m_SmartLock->showNewVersion(0);
        else
            client::LogLine("ERROR: Unexpected command in showNewVersion");
    });
    m_ForceUnlock = new CBadgePopover("Force unlock");
    auto* force = m_ForceUnlock->AddButton("Unlock", "Force unlock");
    auto* dont = m_ForceUnlock->AddButton("Cancel", "Do not force unlock");
    connect(force, &ui::CSmartBadgeButton::Activated, this, [this] {
        // The label changes whatever requestUnlock answers. The next updateButtonsAndUI sets both
        // title and enabled state afresh.
        m_LockButton->SetTitle("Forcing unlock now...");
        m_LockButton->setEnabled(false);
        if (m_SmartLock) m_SmartLock->requestUnlock();
        ClosePopover(m_ForceUnlock);
    });
    connect(dont, &ui::CSmartBadgeButton::Activated, this, [this] { ClosePopover(m_ForceUnlock); });
    // A function supplied by the environment wins. Otherwise the shared appearance object is
    // watched, and the QPointer makes the answer false once that object is gone.
    if (!m_Env.darkAppearance) {
        if (auto* appearance = ui::CDarkAppearance::Shared()) {
            connect(appearance, &ui::CDarkAppearance::DarkModeChanged, this, &CLockBadgeWindow::setDarkAppearance);
            m_Env.darkAppearance = [appearance = QPointer<ui::CDarkAppearance>(appearance)] {
                return appearance && appearance->DarkModeForStatusItem();
            };
        }
    }
    // Both calls need the labels and buttons made above, so they come last.
    setDarkAppearance(m_Env.darkAppearance && m_Env.darkAppearance());
    updateButtonsAndUI();
}

// The palette starts from the application's own each time, so going back to light needs no stored
// copy of the earlier colours.
void CLockBadgeWindow::setDarkAppearance(bool dark) {
    // The popovers' fill and texts come from their palette (the content view fills itself in the
    // window colour); the frame from the style sheet.
    QPalette palette = QGuiApplication::palette();
    if (dark) {
        palette.setColor(QPalette::Window, QColor("#2B2B2B"));
        palette.setColor(QPalette::WindowText, QColor("#F0F0F0"));
    }
    const QString frame = dark ? "#badgePopoverView { border: 1px solid #5A5A5A; border-radius: 6px; }"
                               : "#badgePopoverView { border: 1px solid #A8A8A8; border-radius: 6px; }";
    for (auto* popover : {m_Interaction, m_Information, m_InformationWB, m_ForceUnlock}) {
        popover->setPalette(palette);
        if (auto* view = popover->findChild<QWidget*>("badgePopoverView")) view->setStyleSheet(frame);
        // Widgets under a style sheet keep the palette they had when it was applied.
        for (auto* label : popover->findChildren<QLabel*>()) label->setPalette(palette);
    }
}

CLockBadgeWindow::~CLockBadgeWindow() {
    // Cleared first so that nothing run during the teardown can call into it.
    m_SmartLock = nullptr;
    m_SavedCheck.Stop();
    stopCircleAnimation();
    if (m_FollowTimer) m_Loop.RemoveTimer(m_FollowTimer);
    if (m_SlideTimer) m_Loop.RemoveTimer(m_SlideTimer);
    StopGlide();
    for (auto& [popover, timer] : m_CloseTimers) m_Loop.RemoveTimer(timer);
    delete m_Interaction;
    delete m_Information;
    delete m_InformationWB;
    delete m_ForceUnlock;
}

// The primary screen must come first: every conversion between top-down and bottom-up takes
// Screens().front() as its reference. The list must never be empty, hence the fallback size when
// Qt reports no screen; a supplied m_Env.screens has to keep the same two rules.
std::vector<collab::SRect> CLockBadgeWindow::Screens() const {
    if (m_Env.screens) return m_Env.screens();
    std::vector<collab::SRect> screens;
    if (QScreen* primary = QGuiApplication::primaryScreen()) screens.push_back(FromQRect(primary->geometry()));
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != QGuiApplication::primaryScreen()) screens.push_back(FromQRect(screen->geometry()));
    if (screens.empty()) screens.push_back({0, 0, 1920, 1080});
    return screens;
}

collab::SRect CLockBadgeWindow::ActiveScreenBottomUp() const {
    const auto screens = Screens();
    // The screen holding the office window's centre, else the primary one.
    const collab::SRect office = badge::ToTopDown(m_OfficeRect, screens.front());
    const double cx = office.x + office.width / 2, cy = office.y + office.height / 2;
    collab::SRect active = screens.front();
    // The right and bottom borders are exclusive, so a centre on a shared border belongs to one
    // screen only: with two screens 1920 wide side by side, x = 1920 lies on the second.
    for (const auto& s : screens)
        if (cx >= s.x && cx < s.x + s.width && cy >= s.y && cy < s.y + s.height) active = s;
    return badge::ToBottomUp(active, screens.front());
}

// m_OfficeRect has to be stored before the rest runs: ActiveScreenBottomUp picks the screen from
// it, and MoveTo measures the badge's offset against it.
void CLockBadgeWindow::Place(badge::SPoint proposed, const collab::SRect& officeBottomUp) {
    const collab::SRect previous = m_OfficeRect;
    m_OfficeRect = officeBottomUp;
    const badge::SPlacement placement = badge::CalculateNewPosition(proposed, officeBottomUp, ActiveScreenBottomUp());
    m_AttachedEdge = placement.edge;
    (void)previous;
    MoveTo(placement.origin);
}

void CLockBadgeWindow::MoveTo(badge::SPoint origin) {
    // During a drag the pointer decides the position, so placements that arrive meanwhile are
    // dropped. mouseReleaseEvent clears both flags before it places the badge again.
    if (m_Pressed && m_Dragged) return;
    if (std::isnan(origin.x) || std::isnan(origin.y)) {
        client::LogLine("ERROR: NAN in updatePosition");
        return;
    }
    // The offset from the office window is what survives a move: office x 100 and badge x 880 give
    // 780, which initWindowRect adds to a later rectangle.
    m_PositionInWindow = {origin.x - m_OfficeRect.x, origin.y - m_OfficeRect.y};
    m_OriginBottomUp = origin;
    // A glide under way reads the new origin at its next step.
    if (!m_GlideTimer) MoveWindow(origin);
}

// The standard first position applies only while no office rectangle is known. A later call keeps
// the offset the badge already has, for instance after the user dragged it.
void CLockBadgeWindow::initWindowRect(const collab::SRect& rect) {
    StopSlide();
    const collab::SRect office = badge::ToBottomUp(rect, Screens().front());
    if (m_OfficeRect.IsZero()) m_PositionInWindow = badge::FirstPositionInWindow(office);
    Place({office.x + m_PositionInWindow.x, office.y + m_PositionInWindow.y}, office);
}

void CLockBadgeWindow::setOfficeWindowRect(const collab::SRect& rect) {
    StopSlide();
    // While the office window is dragged or resized the badge stays away; it is placed from the
    // window's own rectangle when that ends.
    if (m_Follower.Motion() != badge::EMotion::None) return;
    PlaceAgainst(rect);
}

void CLockBadgeWindow::PlaceAgainst(const collab::SRect& rect) {
    if (m_OfficeRect.IsZero()) {
        initWindowRect(rect);
        return;
    }
    const collab::SRect now = badge::ToBottomUp(rect, Screens().front());
    // m_OfficeRect still holds the previous rectangle here, and the proposal needs both old and
    // new. Place overwrites it afterwards.
    Place(badge::ProposedAfterMove(m_AttachedEdge, m_PositionInWindow, now, m_OfficeRect), now);
}

// Records the wish first, since StopSlide would hide the badge if it were still unwanted. With a
// desk and an office window, the first call starts following and lets that step decide whether to
// reveal the badge; later calls show it only if the last step found it should be visible.
void CLockBadgeWindow::show() {
    m_Wanted = true;
    // A document window opened again while the badge slid away: it stays.
    StopSlide();
    if (m_Env.desk && OfficeWindow() != 0) {
        if (!m_FollowTimer) {
            StartFollowing();
            followOfficeWindow();
            return;
        }
        if (!m_FollowVisible) return;
    }
    Reveal();
}

// Returns true only if a visible badge was hidden by this very call. During the unlock slide it
// returns false, and StopSlide hides the badge later because m_Wanted is now false.
bool CLockBadgeWindow::hide() {
    m_Wanted = false;
    StopFollowing();
    // The unlock slide ends hidden by itself.
    if (m_Sliding) return false;
    return Conceal();
}

void CLockBadgeWindow::Reveal() {
    if (isVisible()) return;
    QWidget::show();
    // winId() creates the native window if needed, so the desk gets a real id to restack. Without
    // a desk or an office window a plain raise() has to do.
    if (m_Env.desk && OfficeWindow() != 0)
        m_Env.desk->RaiseAbove(uint32_t(winId()), OfficeWindow());
    else
        raise();
    // Both calls depend on the badge being visible, so they have to follow QWidget::show().
    // Notices that were held back while it was hidden come up here.
    ShowNextPopOver();
    startIsSavedCheckWithInterval(1.0);
}

bool CLockBadgeWindow::Conceal() {
    if (!QWidget::isVisible()) return false;
    stopIsSavedCheck();
    hidePopOvers();
    QWidget::hide();
    return true;
}

// The window named by m_SmartLock takes precedence; m_FollowedWindow counts only without one. 0
// means that there is no window to follow.
uint32_t CLockBadgeWindow::OfficeWindow() const {
    return m_SmartLock ? m_SmartLock->windowId() : m_FollowedWindow;
}

void CLockBadgeWindow::StartFollowing() {
    if (m_FollowTimer) return;
    // The follower is reset so that it does not compare the first look with what it saw during an
    // earlier run.
    m_Follower.Reset();
    m_FollowVisible = true;
    m_FollowTimer = m_Loop.AddTimer(m_Loop.Now() + kFollowSeconds, kFollowSeconds, [this] { followOfficeWindow(); });
}

void CLockBadgeWindow::StopFollowing() {
    if (m_FollowTimer) m_Loop.RemoveTimer(m_FollowTimer);
    m_FollowTimer = 0;
    m_Follower.Reset();
    m_FollowVisible = true;
}

// One step of following, run by the timer and once directly from show(). It looks at the desk,
// takes over position and visibility, and then brings the badge in line with them.
void CLockBadgeWindow::followOfficeWindow() {
    const uint32_t office = OfficeWindow();
    if (!m_Env.desk || office == 0) return;
    std::vector<uint32_t> ours;
    // internalWinId() does not create a native window, so a popover that was never shown yields 0
    // and is left out.
    for (auto* popover : {m_Interaction, m_Information, m_InformationWB, m_ForceUnlock})
        if (const WId id = popover->internalWinId()) ours.push_back(uint32_t(id));
    const uint32_t own = uint32_t(internalWinId());
    const badge::SFollowStep step = m_Follower.Observe(m_Env.desk->Look(office, own, ours), m_Loop.Now());
    // Placed before it is revealed, so the badge does not appear at its old position first.
    if (step.place) PlaceAgainst(*step.place);
    m_FollowVisible = step.visible;
    // An unwanted badge must not be shown by following, and a sliding one belongs to the slide
    // until that ends.
    if (!m_Wanted || m_Sliding) return;
    if (!step.visible) {
        Conceal();
        return;
    }
    if (!isVisible()) {
        Reveal();
        return;
    }
    // Needed only for a badge that was visible already, since Reveal raises it itself.
    if (step.restack && own) m_Env.desk->RaiseAbove(own, office);
}

void CLockBadgeWindow::hidePopOvers() {
    for (auto* popover : {m_ForceUnlock, m_Information, m_Interaction, m_InformationWB}) ClosePopover(popover);
}

// Only a real change ends the progress ring and the force unlock question, as both belong to the
// former status. The save check is stopped and started again because it depends on the status. The
// texts are refreshed every time, since holder or times may differ under the same status.
void CLockBadgeWindow::setLockStatus(int status) {
    if (status != m_LockStatus) {
        stopCircleAnimation();
        ClosePopover(m_ForceUnlock);
        m_LockStatus = status;
        stopIsSavedCheck();
        if (ShouldStartSaveCheck()) startIsSavedCheckWithInterval(1.0);
    }
    updateButtonsAndUI();
}

// The description is built from m_Face, so a caller with a new face must store it before calling
// this.
void CLockBadgeWindow::SetPicture(const std::string& picture) {
    m_Picture = picture;
    setAccessibleDescription(QString::fromStdString(m_Face.statusText + " " + m_Face.holderText));
    update();
}

void CLockBadgeWindow::updateButtonsAndUI() {
    badge::SFaceInputs in;
    in.lockStatus = m_LockStatus;
    if (m_SmartLock) {
        in.lockHolder = m_SmartLock->lockHolder();
        in.lockTime = TimeText(m_SmartLock->lockTime());
        in.lastModified = m_SmartLock->lastModified();
        in.lastModifiedTime = TimeText(m_SmartLock->changedAt());
        in.conflictFilePath = m_SmartLock->conflictFilePath();
        in.originalFilePath = m_SmartLock->originalFilePath();
        in.agentDirty = m_SmartLock->agentDirty();
        in.hasFileId = !m_SmartLock->fileId().empty();
        in.restrictedAccess = m_SmartLock->isRestrictedAccess();
        in.connected = m_SmartLock->connected();
    }
    in.infoWithButtonInUse = m_InformationWBInUse;
    badge::SFace previous = m_Face;
    // showState may have set a picture that the last face did not contain, so the one really shown
    // is passed on as the previous picture.
    previous.picture = m_Picture;
    m_Face = badge::Face(in, previous);
    m_Interaction->SetTitle(m_Face.statusText);
    m_HolderLabel->setText(QString::fromStdString(m_Face.holderText));
    m_TimeLabel->setText(QString::fromStdString(m_Face.timeText));
    m_TimeLabel->setVisible(!m_Face.timeText.empty());
    m_LockButton->SetTitle(QString::fromStdString(m_Face.lockButtonTitle));
    m_LockButton->setEnabled(m_Face.lockButtonEnabled);
    m_AnotherVersionButton->setVisible(!m_Face.anotherVersionTitle.empty());
    m_AnotherVersionButton->setEnabled(!m_Face.anotherVersionTitle.empty());
    m_AnotherVersionButton->SetTitle(QString::fromStdString(m_Face.anotherVersionTitle));
    m_InformationWBButton->setEnabled(m_Face.infoWithButtonEnabled);
    // Comes after m_Face is assigned, because SetPicture also builds the spoken description from
    // it.
    SetPicture(m_Face.picture);
}

// The status picks the action: 2 asks to unlock, 1 opens the force unlock question, 0 asks for the
// lock, and any other value just closes the popover. For 2 and 0 the button shows progress only if
// the request was accepted.
void CLockBadgeWindow::LockButtonPressed() {
    switch (m_LockStatus) {
        case 2:
            if (m_SmartLock && m_SmartLock->requestUnlock()) {
                m_LockButton->SetTitle("Unlocking now...");
                m_LockButton->setEnabled(false);
            }
            break;
        case 1: {
            const std::string holder = m_SmartLock ? m_SmartLock->lockHolder() : std::string();
            // The holder is passed again as the bold tail, so "File Locked by Ann Lee" shows "Ann
            // Lee" in bold.
            m_ForceUnlock->SetTitle("File Locked by " + holder, holder);
            m_ForceUnlock->SetDetail(badge::FirstName(holder) + " may have unsaved changes.\nAre you sure you want to unlock?");
            ClosePopover(m_Interaction);
            ShowPopover(m_ForceUnlock);
            return;
        }
        case 0:
            if (m_SmartLock && m_SmartLock->requestLock()) {
                m_LockButton->SetTitle("Locking now...");
                m_LockButton->setEnabled(false);
            }
            break;
        default: break;
    }
    ClosePopover(m_Interaction);
}

// The checks go by priority: an open force unlock question comes first, then a new version notice,
// then the notice with a button. Only when none of these applies does the status popover open, and
// a plain notice gives way to it.
void CLockBadgeWindow::togglePopOver() {
    if (m_ForceUnlock->isVisible()) return ClosePopover(m_ForceUnlock);
    if (m_Information->isVisible() && m_Information->property("newVersion").toBool()) return ClosePopover(m_Information);
    if (m_InformationWBInUse) {
        if (m_InformationWB->isVisible())
            ClosePopover(m_InformationWB);
        else
            ShowPopover(m_InformationWB);
        return;
    }
    if (m_Interaction->isVisible()) return ClosePopover(m_Interaction);
    ClosePopover(m_Information);
    // Refreshed before showing, because ShowPopover measures the popover and the texts decide its
    // height.
    updateButtonsAndUI();
    ShowPopover(m_Interaction);
}

void CLockBadgeWindow::ShowPopover(CBadgePopover* popover) {
    popover->adjustSize();
    const QRect g = frameGeometry();
    // The fixed width of 260 is part of the minimum size, so expanding to it brings the width into
    // the calculation.
    const QSize size = popover->sizeHint().expandedTo(popover->minimumSize());
    QPoint at;
    switch (badge::PopoverEdge(m_AttachedEdge)) {
        // QRect::right() is the last column inside: a frame at x 100 with width 40 ends at 139, so
        // adding 1 puts the popover directly beside it. The same holds for bottom().
        case badge::kEdgeRight: at = {g.right() + 1, g.center().y() - size.height() / 2}; break;
        case badge::kEdgeLeft: at = {g.left() - size.width(), g.center().y() - size.height() / 2}; break;
        case badge::kEdgeTop: at = {g.center().x() - size.width() / 2, g.top() - size.height()}; break;
        default: at = {g.center().x() - size.width() / 2, g.bottom() + 1}; break;
    }
    popover->move(at);
    popover->show();
}

void CLockBadgeWindow::ClosePopover(CBadgePopover* popover) {
    // The timer goes even if the popover is already hidden; otherwise it could close a later
    // showing too early.
    if (auto it = m_CloseTimers.find(popover); it != m_CloseTimers.end()) {
        m_Loop.RemoveTimer(it->second);
        m_CloseTimers.erase(it);
    }
    if (!popover->isVisible()) return;
    popover->hide();
    if (popover == m_Information) m_ShowingIntroduction = false;
    if (popover == m_InformationWB) stopIsSavedCheck();
    // ShowNextPopOver closes the interaction popover itself before it shows another one, so
    // closing that one must not call back into it.
    if (popover != m_Interaction) ShowNextPopOver();
}

// Each popover has at most one closing timer, and a new deadline replaces the old. When it fires,
// it erases its own entry first, so ClosePopover finds no timer left to remove.
void CLockBadgeWindow::ScheduleClose(CBadgePopover* popover, double seconds) {
    if (auto it = m_CloseTimers.find(popover); it != m_CloseTimers.end()) m_Loop.RemoveTimer(it->second);
    m_CloseTimers[popover] = m_Loop.AddTimer(m_Loop.Now() + seconds, 0, [this, popover] {
        m_CloseTimers.erase(popover);
        ClosePopover(popover);
    });
}

// Does nothing while the badge is hidden. The pending flags stay set, and Reveal calls this again
// once the badge is on screen.
void CLockBadgeWindow::ShowNextPopOver() {
    if (!isVisible()) return;
    if (m_InformationPending) ShowInformation();
    if (m_InformationWBInUse && !m_InformationWB->isVisible()) {
        ClosePopover(m_Interaction);
        ShowPopover(m_InformationWB);
        startIsSavedCheckWithInterval(1.0);
    }
}

void CLockBadgeWindow::ShowInformation() {
    if (!isVisible()) {
        // Text and properties are already in the popover, so this flag is all that has to be
        // remembered until the badge is visible.
        m_InformationPending = true;
        return;
    }
    m_InformationPending = false;
    ClosePopover(m_Interaction);
    ShowPopover(m_Information);
    const bool newVersion = m_Information->property("newVersion").toBool();
    // The introduction shares the new version property, so its own flag is needed to choose its
    // time.
    ScheduleClose(m_Information, newVersion ? (m_ShowingIntroduction ? kIntroductionSeconds : kNewVersionSeconds)
                                            : kInformationSeconds);
}

void CLockBadgeWindow::showIntroductionMessage() {
    m_Information->SetTitle("Brimo Quillfen introduces Smart Badge", "Brimo Quillfen");
    m_Information->SetDetail(
        "Smart Badge keeps you informed and aids your workflow. It will automatically lock, unlock and keep you notified "
        "about changes to files.");
    // This property makes a click on the badge close the message, where a plain notice would be
    // replaced by the status popover.
    m_Information->setProperty("newVersion", true);
    m_ShowingIntroduction = true;
    ShowInformation();
}

// A notice with a button stays marked as in use, so it can come up later if the badge is hidden
// now. Any other notice goes through m_Information and closes by itself after a time.
void CLockBadgeWindow::showState(collab::EBadgeState state, const std::string& arg) {
    badge::SNoticeInputs in;
    if (m_SmartLock) {
        in.lockHolder = m_SmartLock->lockHolder();
        in.lastModified = m_SmartLock->lastModified();
        in.originalFileName = FileNameOf(m_SmartLock->originalFilePath());
        in.conflictFileName = FileNameOf(m_SmartLock->conflictFilePath());
    }
    in.darkMenuBar = m_Env.darkAppearance && m_Env.darkAppearance();
    const badge::SNotice notice = badge::Notice(state, arg, in);
    if (notice.popover == badge::EPopover::InformationWithButton) {
        m_InformationWB->SetTitle(notice.title, notice.boldTail);
        m_InformationWB->SetDetail(notice.detail);
        m_InformationWBButton->SetTitle(QString::fromStdString(notice.buttonTitle));
        m_InformationWBButton->setVisible(!notice.buttonTitle.empty());
        m_InformationWBInUse = true;
        if (!notice.badgePicture.empty()) SetPicture(notice.badgePicture);
        // If this popover is already open, its texts were just changed in place and
        // ShowNextPopOver leaves it where it is.
        ShowNextPopOver();
        return;
    }
    m_Information->SetTitle(notice.title, notice.boldTail);
    m_Information->SetDetail(notice.detail);
    m_Information->setProperty("newVersion", notice.popover == badge::EPopover::NewVersion);
    // Closing first drops the old timer and clears the introduction flag, so the new notice gets
    // its own display time.
    if (m_Information->isVisible()) ClosePopover(m_Information);
    ShowInformation();
}

// The check runs for a visible badge with status 0 or 1, unless access is restricted, locking is
// switched off or an edit triggered the lock. A visible notice with a button is enough by itself.
// A missing smartLockingEnabled function counts as enabled.
bool CLockBadgeWindow::ShouldStartSaveCheck() const {
    const bool enabled = !m_Env.smartLockingEnabled || m_Env.smartLockingEnabled();
    const bool restricted = m_SmartLock && m_SmartLock->isRestrictedAccess();
    return (enabled && !m_EditTriggeredLock && isVisible() && (m_LockStatus == 0 || m_LockStatus == 1) && !restricted) ||
           m_InformationWB->isVisible();
}

void CLockBadgeWindow::startIsSavedCheckWithInterval(double seconds) {
    // While a check is wanted, another call changes nothing, so a new interval takes effect only
    // after stopIsSavedCheck().
    if (m_SavedCheckWanted || !ShouldStartSaveCheck()) return;
    // Stays set even if no question can be found for the document; m_SavedQuestionHere tells
    // whether one was.
    m_SavedCheckWanted = true;
    m_SavedQuestionHere = false;
    if (!m_Env.savedQuestion || !m_SmartLock) return;
    CSavedStateCheck::TQuestion question = m_Env.savedQuestion(m_SmartLock->path());
    if (!question) return;
    m_SavedQuestionHere = true;
    m_SavedCheck.Start(seconds, std::move(question), [this](bool saved) {
        m_IsSaved = saved;
        // m_EditTriggeredLock is read at each answer, so a lock set meanwhile keeps the result
        // from being passed on, while m_IsSaved is still updated.
        if (m_SmartLock && !m_EditTriggeredLock) m_SmartLock->isSavedUpdate(saved);
    });
}

void CLockBadgeWindow::stopIsSavedCheck() {
    m_SavedCheckWanted = false;
    m_SavedQuestionHere = false;
    m_SavedCheck.Stop();
}

// Frames run from 1 to kProgressFrames, and 0 means that no ring is drawn. With 12 frames, 12 % 12
// + 1 leads back to 1.
void CLockBadgeWindow::startCircleAnimation() {
    if (m_ProgressTimer) return;
    m_ProgressFrame = 1;
    update();
    m_ProgressTimer = m_Loop.AddTimer(m_Loop.Now() + kProgressFrameSeconds, kProgressFrameSeconds, [this] {
        m_ProgressFrame = m_ProgressFrame % kProgressFrames + 1;
        update();
    });
}

void CLockBadgeWindow::stopCircleAnimation() {
    if (!m_ProgressTimer) return;
    m_Loop.RemoveTimer(m_ProgressTimer);
    m_ProgressTimer = 0;
    m_ProgressFrame = 0;
    update();
}

void CLockBadgeWindow::animateForUnlocking() {
    if (!isVisible()) return;
    hidePopOvers();
    // Following and gliding would move or hide the same window while it slides, so both end before
    // the slide starts.
    StopFollowing();
    StopGlide();
    // Slides to the primary screen's top right corner in steps on the loop's clock, then hides.
    const auto screens = Screens();
    const badge::SPoint target = badge::UnlockAnimationTarget(badge::ToBottomUp(screens.front(), screens.front()));
    // Only logged: MoveWindow ignores such coordinates, so the badge stays where it is, while the
    // steps still run out and hide it.
    if (std::isnan(target.x) || std::isnan(target.y) || std::isnan(m_OriginBottomUp.x) || std::isnan(m_OriginBottomUp.y))
        client::LogLine("ERROR: nan in animateForUnlocking");
    m_SlideFrom = m_OriginBottomUp;
    m_SlideTo = target;
    m_SlideStep = 0;
    m_Sliding = true;
    constexpr double kStep = kSlideSeconds / kSlideSteps;
    m_SlideTimer = m_Loop.AddTimer(m_Loop.Now() + kStep, kStep, [this] { SlideStep(); });
}

void CLockBadgeWindow::SlideStep() {
    ++m_SlideStep;
    // The fraction is taken from the step count and not summed up, so the last step gives exactly
    // 1 and lands on the target.
    const double f = double(m_SlideStep) / kSlideSteps;
    const badge::SPoint at{m_SlideFrom.x + (m_SlideTo.x - m_SlideFrom.x) * f,
                           m_SlideFrom.y + (m_SlideTo.y - m_SlideFrom.y) * f};
    // Only the window moves: the badge's place beside the office window is kept.
    MoveWindow(at);
    if (m_SlideStep < kSlideSteps) return;
    // With the wish cleared, StopSlide hides the badge and then moves the hidden window back to
    // its place beside the office window.
    m_Wanted = false;
    StopSlide();
}

// The only step from stored to screen coordinates for programmed moves. The badge's size goes
// along because turning the axis over makes another edge the top one.
void CLockBadgeWindow::MoveWindow(badge::SPoint at) {
    if (std::isnan(at.x) || std::isnan(at.y)) return;
    const collab::SRect topDown = badge::ToTopDown({at.x, at.y, badge::kBadgeSize, badge::kBadgeSize}, Screens().front());
    move(int(std::lround(topDown.x)), int(std::lround(topDown.y)));
}

// Place must have set m_OriginBottomUp before this, as it is the goal. Every step reads it again,
// so the glide still ends at the right spot if the office window moves meanwhile. While
// m_GlideTimer is set, MoveTo only stores the origin and leaves the window to the glide.
void CLockBadgeWindow::GlideFrom(badge::SPoint from) {
    StopGlide();
    m_GlideFrom = from;
    m_GlideStep = 0;
    MoveWindow(from);
    constexpr double kStep = kGlideSeconds / kGlideSteps;
    m_GlideTimer = m_Loop.AddTimer(m_Loop.Now() + kStep, kStep, [this] {
        ++m_GlideStep;
        const double f = double(m_GlideStep) / kGlideSteps;
        MoveWindow({m_GlideFrom.x + (m_OriginBottomUp.x - m_GlideFrom.x) * f,
                    m_GlideFrom.y + (m_OriginBottomUp.y - m_GlideFrom.y) * f});
        if (m_GlideStep >= kGlideSteps) StopGlide();
    });
}

void CLockBadgeWindow::StopGlide() {
    if (m_GlideTimer) m_Loop.RemoveTimer(m_GlideTimer);
    m_GlideTimer = 0;
}

void CLockBadgeWindow::StopSlide() {
    if (!m_Sliding) return;
    if (m_SlideTimer) m_Loop.RemoveTimer(m_SlideTimer);
    m_SlideTimer = 0;
    m_Sliding = false;
    // Hidden before it is moved back, so the jump from the corner is not seen. If show() was
    // called during the slide, m_Wanted is true and the badge just returns.
    if (!m_Wanted) Conceal();
    MoveTo(m_OriginBottomUp);
}

void CLockBadgeWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is 2 wide and half of it falls outside the circle, so the inset of 1.5 keeps the
    // whole ring within the window.
    const QRectF circle(1.5, 1.5, kSide - 3, kSide - 3);
    painter.setPen(QPen(QColor(255, 255, 255), 2));
    painter.setBrush(BadgeColor(m_Picture));
    painter.drawEllipse(circle);
    // The glyph: a padlock for the locked pictures, a tick for a free document.
    painter.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const bool lockGlyph = m_Picture == "locked" || m_Picture == "locked_red" || m_Picture == "3007_Offline_lock" ||
                           m_Picture == "read_only";
    if (lockGlyph) {
        // Qt counts arc angles in sixteenths of a degree from three o'clock, so this is the upper
        // half circle: the shackle above the body drawn next.
        painter.drawArc(QRectF(16, 10, 13, 14), 0, 180 * 16);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(13, 19, 19, 15), 2, 2);
    } else if (m_Picture == "in-sync" || m_Picture == "3006_Offline_checkmark") {
        QPainterPath tick;
        tick.moveTo(13, 23);
        tick.lineTo(20, 30);
        tick.lineTo(32, 16);
        painter.drawPath(tick);
    } else {
        painter.drawLine(QPointF(22.5, 12), QPointF(22.5, 26));
        painter.drawPoint(QPointF(22.5, 32));
    }
    if (m_ProgressFrame > 0) {
        painter.setPen(QPen(QColor(255, 255, 255, 220), 3));
        painter.setBrush(Qt::NoBrush);
        // A quarter circle that starts at the top and moves clockwise with each frame. With 12
        // frames, frame 4 starts at 90 - 3 * 360 / 12 = 0 degrees, which is three o'clock.
        painter.drawArc(circle.adjusted(2, 2, -2, -2), (90 - (m_ProgressFrame - 1) * 360 / kProgressFrames) * 16, -90 * 16);
    }
}

void CLockBadgeWindow::mousePressEvent(QMouseEvent* event) {
    m_Pressed = true;
    m_Dragged = false;
    m_PressLocal = event->position().toPoint();
    // Kept so that the release can tell how far the badge has moved from here.
    m_OriginAtPress = m_OriginBottomUp;
}

void CLockBadgeWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!m_Pressed) return;
    // The popovers were placed against the badge's old position and would not move along with it.
    hidePopOvers();
    m_Dragged = true;
    const QPoint topLeft = event->globalPosition().toPoint() - m_PressLocal;
    move(topLeft);
    const collab::SRect bottomUp =
        badge::ToBottomUp({double(topLeft.x()), double(topLeft.y()), badge::kBadgeSize, badge::kBadgeSize}, Screens().front());
    // The stored origin follows the pointer, so the release knows where the badge was dropped. The
    // offset to the office window stays untouched until Place runs.
    m_OriginBottomUp = {bottomUp.x, bottomUp.y};
}

void CLockBadgeWindow::mouseReleaseEvent(QMouseEvent*) {
    if (!m_Pressed) return;
    // Decided before Place runs, since that changes m_OriginBottomUp and would spoil the
    // comparison with the origin at the press.
    const bool click = badge::IsClick(m_Dragged, m_OriginBottomUp, m_OriginAtPress);
    const bool dragged = m_Dragged;
    // Must be cleared before Place, because MoveTo ignores every placement while both flags are
    // set.
    m_Pressed = false;
    m_Dragged = false;
    // A dropped badge glides back onto the nearest edge.
    if (dragged) {
        const badge::SPoint dropped = m_OriginBottomUp;
        // Place computes the final spot and moves the window there; GlideFrom then puts it back to
        // where it was dropped and moves it over in steps.
        Place(dropped, m_OfficeRect);
        GlideFrom(dropped);
    }
    if (click) togglePopOver();
}

// Gives the keyboard the same toggle as a click. Keys not handled here go to the base class, so Qt
// can treat them as usual.
void CLockBadgeWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        togglePopOver();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        hidePopOvers();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace velko::statusapp
