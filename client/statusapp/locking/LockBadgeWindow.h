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
// GUI thread; the loop outlives the badge.
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/collaboration/SmartLockBadge.h"
#include "client/statusapp/locking/BadgeContent.h"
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

    explicit CLockBadgeWindow(SBadgeEnvironment environment);
    ~CLockBadgeWindow() override;

    // --- ISmartLockBadge
    void attachSmartLock(collab::SmartLock* lock) override { m_SmartLock = lock; }
    void show() override;
    bool hide() override;
    bool isVisible() const override { return QWidget::isVisible(); }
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
