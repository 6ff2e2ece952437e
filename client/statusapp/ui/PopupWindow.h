#pragma once
// The popup as a window of its own: frameless, a tool window that stays on top, shown without
// activation and never taking the focus, in the top-right corner of the available area; it
// slides in from above and out past the corner. CPopupMessageWindow is the message popup's
// content (icon, text, separator line, link button); CWindowPopup is the manager's handle on
// it. The window outlives its handle until its slide-out ends.
//
// Thread: the GUI thread.
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "client/statusapp/ui/UserNotifications.h"

class QFrame;

namespace velko::statusapp::ui {

class CSmartBadgeButton;

// Fetches an https image for a popup and answers with its bytes, or none, later, on the GUI
// thread. The fetcher bounds the size (kMaxIconBytes); the answer is checked again here.
using TIconFetcher =
    std::function<void(const std::string& url, std::function<void(std::optional<std::string> bytes)> done)>;

// A frameless window that never takes the focus and slides in from the edge of the screen's work
// area into its slot among the others, and out again: every popup window of the tray is one.
class CSlidingPopupWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSlideMilliseconds = 250;

    CSlidingPopupWindow();
    // Slides into the slot yOffset points below the first one; shows the window when hidden.
    void SlideIn(int yOffset);
    void MoveToSlot(int yOffset);
    // Slides out and hides; then deletes itself when asked to (DeleteWhenHidden).
    void SlideOut();
    void DeleteWhenHidden();
    bool SlidOut() const { return m_Out; }

signals:
    void Clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QRect Area() const;
    void AnimateTo(const QPoint& origin, bool hideAtEnd);

    QPropertyAnimation* m_Animation = nullptr;
    bool m_Out = true;
    bool m_DeleteWhenHidden = false;
};

class CPopupMessageWindow : public CSlidingPopupWindow {
    Q_OBJECT
public:
    static constexpr int kWidth = 340;

    CPopupMessageWindow();
    void SetContent(const SMessageContent& content, const TIconFetcher& fetcher);

    QLabel* TextLabel() const { return m_Text; }
    QLabel* IconLabel() const { return m_Icon; }
    CSmartBadgeButton* Button() const { return m_Button; }

signals:
    void ButtonPressed();

private:
    QLabel* m_Icon = nullptr;
    QLabel* m_Text = nullptr;
    QFrame* m_Line = nullptr;
    CSmartBadgeButton* m_Button = nullptr;
};

class CWindowPopup : public IPopup {
public:
    CWindowPopup(int type, IPopupDelegate& delegate, TIconFetcher fetcher);
    ~CWindowPopup() override;

    void Show() override;
    void Hide() override;
    bool Hidden() const override { return m_Hidden; }
    void SetYOffset(int offset) override;
    int Height() const override;
    int Type() const override { return m_Type; }
    void SetType(int type) override { m_Type = type; }
    void SetMessageContent(const SMessageContent& content) override;
    const SMessageContent* MessageContent() const override { return &m_Content; }

    CPopupMessageWindow* Window() const { return m_Window.data(); }

private:
    QPointer<CPopupMessageWindow> m_Window;
    TIconFetcher m_Fetcher;
    SMessageContent m_Content;
    int m_Type;
    int m_YOffset = 0;
    bool m_Hidden = true;
};

}  // namespace velko::statusapp::ui
