#pragma once
// The smart-lock popups of the tray's popup queue ("SMARTLOCK:" + path): a document closed while
// its changes still sync (6), the reminder of a locked document left alone (7), the assisted
// unlock (8), a lock taken (9) or released (10) while no badge shows the file. The buttons act
// inside the program: they call the popup-action hook with the path, the type and "UNLOCK" or
// "NOTNOW", then close the popup; nothing goes over the bus.
//
// GUI thread. The queue owns each popup; its window outlives the handle until it slid out.
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/statusapp/ui/PopupWindow.h"
#include "client/statusapp/ui/UserNotifications.h"

namespace velko::statusapp {

namespace ui {
class CSmartBadgeButton;
}

inline constexpr int kSmartLockPopupUnlockAfterSync = 6;
inline constexpr int kSmartLockPopupReminder = 7;
inline constexpr int kSmartLockPopupAssistedUnlock = 8;
inline constexpr int kSmartLockPopupFileLocked = 9;
inline constexpr int kSmartLockPopupFileUnlocked = 10;

// What a popup type shows. The pictures after the file name are named "syncing", "locked",
// "in-sync".
struct SSmartLockPopupContent {
    std::string detail;
    std::vector<std::string> pictures;
    bool buttons = true;  // both buttons and their separator lines
    std::string lockButton;
    std::string otherButton;
};

// The type's texts; secondsSinceLookedAt fills the reminder (type 7).
SSmartLockPopupContent SmartLockPopupContent(int type, double secondsSinceLookedAt = 0);

// Path, popup type, "UNLOCK" or "NOTNOW".
using TPopupAction = std::function<void(const std::string& path, int type, const std::string& action)>;

class CSmartLockPopupWindow : public ui::CSlidingPopupWindow {
    Q_OBJECT
public:
    static constexpr int kWidth = 360;

    CSmartLockPopupWindow();
    void SetContent(const std::string& path, const SSmartLockPopupContent& content);

    QLabel* FileName() const { return m_FileName; }
    QLabel* Detail() const { return m_Detail; }
    ui::CSmartBadgeButton* LockButton() const { return m_LockButton; }
    ui::CSmartBadgeButton* OtherButton() const { return m_OtherButton; }
    // The pictures shown after the file name, by name.
    const std::vector<std::string>& Pictures() const { return m_PictureNames; }

signals:
    void LockPressed();
    void OtherPressed();

private:
    QLabel* m_FilePicture = nullptr;
    QLabel* m_FileName = nullptr;
    QWidget* m_PictureRow = nullptr;
    QLabel* m_Detail = nullptr;
    QWidget* m_HorizontalLine = nullptr;
    QWidget* m_VerticalLine = nullptr;
    ui::CSmartBadgeButton* m_LockButton = nullptr;
    ui::CSmartBadgeButton* m_OtherButton = nullptr;
    std::vector<QLabel*> m_Pictures;
    std::vector<std::string> m_PictureNames;
};

class CSmartLockPopup : public ui::IPopup {
public:
    // secondsSinceLookedAt: for type 7, how long ago the user left the document.
    using TLookedAt = std::function<std::optional<double>(const std::string& path)>;

    // Null for a type-7 popup without a time since the user left the document (refused, logged).
    static std::unique_ptr<CSmartLockPopup> Create(int type, const std::string& path, ui::IPopupDelegate& delegate,
                                                   TPopupAction action, std::optional<double> secondsSinceLookedAt);
    ~CSmartLockPopup() override;

    void Show() override;
    void Hide() override;
    bool Hidden() const override { return m_Hidden; }
    void SetYOffset(int offset) override;
    int Height() const override;
    int Type() const override { return m_Type; }
    void SetType(int type) override { m_Type = type; }
    void UpdateData(const std::string& path, int type) override;

    const std::string& path() const { return m_Path; }
    CSmartLockPopupWindow* Window() const { return m_Window.data(); }

private:
    CSmartLockPopup(int type, const std::string& path, ui::IPopupDelegate& delegate, TPopupAction action,
                    double secondsSinceLookedAt);
    void Redraw();
    void Press(const char* action);

    QPointer<CSmartLockPopupWindow> m_Window;
    ui::IPopupDelegate& m_Delegate;
    TPopupAction m_Action;
    std::string m_Path;
    double m_SecondsSinceLookedAt;
    int m_Type;
    int m_YOffset = 0;
    bool m_Hidden = true;
};

}  // namespace velko::statusapp
