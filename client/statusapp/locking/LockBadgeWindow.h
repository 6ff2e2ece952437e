#pragma once
// The lock badge: a 45 x 45 frameless tool window glued to the edge of an office document's
// window, showing the document's lock state, with its popovers (interaction, information,
// information with a button, force unlock). Placement follows BadgePlacement.h, pictures and
// texts BadgeContent.h. Only where other programs' windows can be placed (X11); elsewhere the
// tray keeps the headless badge and shows popups instead.
//
// The save-state check runs off the GUI thread (CSavedStateCheck) when the environment gives a
// question for the document; its answers go to the smart lock unless a lock triggered by an edit
// is pending. Popover timeouts and the progress animation run on the loop's clock.
//
// Where the desktop can be looked at (SBadgeEnvironment::desk), the badge also keeps to its
// office window between the smart lock's updates (BadgeFollower.h): it looks every
// kFollowSeconds while its smart lock wants it shown, stays hidden while the window is
// minimised, on another desktop, dragged or resized, and is put back just above the office window
// when that window was raised over it. Then it is an ordinary tool window rather than one kept
// above every other, so that a window raised over the document covers the badge too.
//
// GUI thread; the loop outlives the badge.
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/collaboration/SmartLockBadge.h"
#include "client/statusapp/locking/BadgeContent.h"
#include "client/statusapp/locking/BadgeFollower.h"
#include "client/statusapp/locking/BadgePlacement.h"
#include "client/statusapp/locking/SavedStateCheck.h"
#include "platform/runloop/EventLoop.h"

class QLabel;

namespace velko::statusapp {

namespace ui {
class CSmartBadgeButton;
}

struct SBadgeEnvironment {
    platform::CEventLoop* loop = nullptr;
    // The screens in the window system's top-left coordinates, the primary one first; null: Qt's.
    std::function<std::vector<collab::SRect>()> screens;
    // Whether smart locking is on; null: on.
    std::function<bool()> smartLockingEnabled;
    // The saved-state question for a document (runs on a worker); null: the badge asks nothing.
    std::function<CSavedStateCheck::TQuestion(const std::string& path)> savedQuestion;
    CSavedStateCheck::TRunner runner;  // tests; null: a thread per question
    // The desktop the badge keeps to its office window on; null: only the smart lock places it.
    std::shared_ptr<badge::IBadgeDesk> desk;
    // Whether the desktop is dark (the offline notice's picture, the popovers' frame); null: Qt's
    // shared appearance when there is one, else light.
    std::function<bool()> darkAppearance;
};

// One popover: a frameless window beside the badge with a title, a detail and buttons.
class CBadgePopover : public QWidget {
    Q_OBJECT
public:
    CBadgePopover(const QString& accessibleName, QWidget* parent = nullptr);
    // The title with its last boldTail characters in bold; shown as text, never markup.
    void SetTitle(const std::string& title, const std::string& boldTail = std::string());
    void SetDetail(const std::string& detail);
    QString Title() const;
    QString Detail() const;
    QLabel* TitleLabel() { return m_Title; }
    QLabel* DetailLabel() { return m_Detail; }
    ui::CSmartBadgeButton* AddButton(const QString& title, const QString& accessibleName);

private:
    QLabel* m_Title;
    QLabel* m_Detail;
    QWidget* m_Buttons;
};

class CLockBadgeWindow : public QWidget, public collab::ISmartLockBadge {
    Q_OBJECT
public:
    static constexpr double kInformationSeconds = 7.0;
    static constexpr double kNewVersionSeconds = 4.0;
    static constexpr double kIntroductionSeconds = 15.0;
    static constexpr double kProgressFrameSeconds = 0.0625;
    static constexpr int kProgressFrames = 16;
    static constexpr double kFollowSeconds = 0.25;
    // The closing badge's slide to the screen's corner.
    static constexpr double kSlideSeconds = 0.3;
    static constexpr int kSlideSteps = 12;
    // A dropped badge's glide back onto the office window's edge.
    static constexpr double kGlideSeconds = 0.15;
    static constexpr int kGlideSteps = 6;

    explicit CLockBadgeWindow(SBadgeEnvironment environment);
    ~CLockBadgeWindow() override;

    // --- ISmartLockBadge
    void attachSmartLock(collab::SmartLock* lock) override { m_SmartLock = lock; }
    void show() override;
    bool hide() override;
    bool isVisible() const override { return QWidget::isVisible() && !m_Sliding; }
    void initWindowRect(const collab::SRect& rect) override;
    void setOfficeWindowRect(const collab::SRect& rect) override;
    void setLockStatus(int status) override;
    void animateForUnlocking() override;
    void startCircleAnimation() override;
    void stopCircleAnimation() override;
    void hidePopOvers() override;
    bool editTriggeredLock() const override { return m_EditTriggeredLock; }
    void setEditTriggeredLock(bool value) override { m_EditTriggeredLock = value; }
    bool isSaved() const override { return m_IsSaved; }
    void setIsSaved(bool value) override { m_IsSaved = value; }
    void startIsSavedCheckWithInterval(double seconds) override;
    void stopIsSavedCheck() override;
    // Only when the smart lock's owner is to ask the office program itself (no question here).
    bool isSavedCheckRunning() const override { return m_SavedCheckWanted && !m_SavedQuestionHere; }
    void updateButtonsAndUI() override;
    void showIntroductionMessage() override;
    bool showInformationWBPopUp() const override { return m_InformationWBInUse; }
    void setShowInformationWBPopUp(bool value) override { m_InformationWBInUse = value; }
    void showState(collab::EBadgeState state, const std::string& arg = std::string()) override;

    // --- for the tray's tests and screenshots
    void togglePopOver();
    unsigned attachedEdge() const { return m_AttachedEdge; }
    badge::SPoint positionInWindow() const { return m_PositionInWindow; }
    const badge::SFace& face() const { return m_Face; }
    int lockStatus() const { return m_LockStatus; }
    bool savedCheckActive() const { return m_SavedCheck.Running(); }
    int progressFrame() const { return m_ProgressFrame; }
    CBadgePopover* interactionPopover() { return m_Interaction; }
    CBadgePopover* informationPopover() { return m_Information; }
    CBadgePopover* informationWBPopover() { return m_InformationWB; }
    CBadgePopover* forceUnlockPopover() { return m_ForceUnlock; }
    ui::CSmartBadgeButton* lockButton() { return m_LockButton; }
    bool informationPending() const { return m_InformationPending; }
    // The office window to keep to when no smart lock tells it (the probe).
    void followWindow(uint32_t officeWindow) { m_FollowedWindow = officeWindow; }
    // Looks at the desktop now (the follow timer; tests).
    void followOfficeWindow();
    badge::EMotion officeWindowMotion() const { return m_Follower.Motion(); }
    bool sliding() const { return m_Sliding; }
    bool gliding() const { return m_GlideTimer != 0; }
    // The badge window's origin, bottom-up coordinates.
    badge::SPoint origin() const { return m_OriginBottomUp; }
    // The popovers' frame follows the appearance.
    void setDarkAppearance(bool dark);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::vector<collab::SRect> Screens() const;
    collab::SRect ActiveScreenBottomUp() const;
    void Place(badge::SPoint proposed, const collab::SRect& officeBottomUp);
    void MoveTo(badge::SPoint originBottomUp);
    void ShowPopover(CBadgePopover* popover);
    void ClosePopover(CBadgePopover* popover);
    void ShowNextPopOver();
    void ShowInformation();
    void LockButtonPressed();
    bool ShouldStartSaveCheck() const;
    void ScheduleClose(CBadgePopover* popover, double seconds);
    void SetPicture(const std::string& picture);
    // Shows and hides the window itself; show() and hide() tell what the smart lock wants.
    void Reveal();
    bool Conceal();
    uint32_t OfficeWindow() const;
    void StartFollowing();
    void StopFollowing();
    void PlaceAgainst(const collab::SRect& officeTopDown);
    void StopSlide();
    void SlideStep();
    // Moves the window from `from` to the badge's origin in steps (the origin is read at each
    // step, so a placement meanwhile is followed).
    void GlideFrom(badge::SPoint from);
    void StopGlide();
    void MoveWindow(badge::SPoint originBottomUp);

    SBadgeEnvironment m_Env;
    platform::CEventLoop& m_Loop;
    collab::SmartLock* m_SmartLock = nullptr;
    CSavedStateCheck m_SavedCheck;
    int m_LockStatus = -1;
    badge::SFace m_Face;
    std::string m_Picture;
    unsigned m_AttachedEdge = badge::kEdgeRight;
    collab::SRect m_OfficeRect;  // bottom-up; all zero until the first placement
    badge::SPoint m_PositionInWindow;
    badge::SPoint m_OriginBottomUp;
    QPoint m_PressLocal;
    badge::SPoint m_OriginAtPress;
    bool m_Pressed = false;
    bool m_Dragged = false;
    bool m_EditTriggeredLock = false;
    bool m_IsSaved = true;
    bool m_SavedCheckWanted = false;
    bool m_SavedQuestionHere = false;
    bool m_InformationWBInUse = false;
    bool m_InformationPending = false;
    bool m_NewVersionPending = false;
    bool m_ShowingIntroduction = false;
    int m_ProgressFrame = 0;
    platform::CEventLoop::Id m_ProgressTimer = 0;
    bool m_Wanted = false;  // the smart lock wants the badge shown
    bool m_FollowVisible = true;  // the office window's last look lets the badge show
    badge::CWindowFollower m_Follower;
    platform::CEventLoop::Id m_FollowTimer = 0;
    uint32_t m_FollowedWindow = 0;
    bool m_Sliding = false;
    int m_SlideStep = 0;
    badge::SPoint m_SlideFrom, m_SlideTo;
    platform::CEventLoop::Id m_SlideTimer = 0;
    badge::SPoint m_GlideFrom;
    int m_GlideStep = 0;
    platform::CEventLoop::Id m_GlideTimer = 0;
    std::map<CBadgePopover*, platform::CEventLoop::Id> m_CloseTimers;
    CBadgePopover* m_Interaction = nullptr;
    CBadgePopover* m_Information = nullptr;
    CBadgePopover* m_InformationWB = nullptr;
    CBadgePopover* m_ForceUnlock = nullptr;
    QLabel* m_HolderLabel = nullptr;
    QLabel* m_TimeLabel = nullptr;
    ui::CSmartBadgeButton* m_LockButton = nullptr;
    ui::CSmartBadgeButton* m_AnotherVersionButton = nullptr;
    ui::CSmartBadgeButton* m_InformationWBButton = nullptr;
};

// The badge's colour for a picture name.
QColor BadgeColor(const std::string& picture);

}  // namespace velko::statusapp
