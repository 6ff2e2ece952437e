#pragma once
// The popup of one edit session: its file's name with the status pictures, a detail line and
// the buttons its type and state offer (Cancel, Finish, Discard, Save As, Retry). A button sends
// the link "notification:local-edit-sessions:<path>:<ACTION>" to the program's own link handler;
// Discard, Save As and Retry close the popup first, Cancel and Finish leave it to be updated by
// the session's next state. A click elsewhere on it tells the popup queue it was clicked away.
//
// Thread: the GUI thread. The window outlives its handle only until it is hidden.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "client/statusapp/editsessions/LocalEditSessionsController.h"
#include "client/statusapp/ui/UserNotifications.h"

class QLabel;
class QPushButton;
class QFrame;

namespace velko::statusapp {

using TSessionLookup = std::function<std::optional<SEditSession>(const std::string& path)>;
using TLinkSender = std::function<void(const std::string& link)>;

class CSessionPopupWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 360;
    CSessionPopupWindow();
    void Fill(const SSessionPopupContent& content);
    void PlaceAt(int yOffset);

    QLabel* Name() const { return m_Name; }
    QLabel* Detail() const { return m_Detail; }
    QPushButton* CancelButton() const { return m_Cancel; }
    QPushButton* FinishButton() const { return m_Finish; }
    QPushButton* DiscardButton() const { return m_Discard; }
    QPushButton* SaveAsButton() const { return m_SaveAs; }
    QPushButton* RetryButton() const { return m_Retry; }

signals:
    void Clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QLabel* m_Name = nullptr;
    QLabel* m_Detail = nullptr;
    QPushButton* m_Cancel = nullptr;
    QPushButton* m_Finish = nullptr;
    QPushButton* m_Discard = nullptr;
    QPushButton* m_SaveAs = nullptr;
    QPushButton* m_Retry = nullptr;
    QFrame* m_Line = nullptr;
};

class CSessionPopup : public ui::IPopup {
public:
    CSessionPopup(int type, std::string path, ui::IPopupDelegate& delegate, TSessionLookup lookup, TLinkSender links);
    ~CSessionPopup() override;

    void Show() override;
    void Hide() override;
    bool Hidden() const override { return m_Hidden; }
    void SetYOffset(int offset) override;
    int Height() const override;
    int Type() const override { return m_Type; }
    void SetType(int type) override { m_Type = type; }
    void UpdateData(const std::string& path, int type) override;

    CSessionPopupWindow* Window() const { return m_Window; }
    const std::string& Path() const { return m_Path; }

private:
    void Redraw();
    void Send(const char* action, bool hideFirst);

    int m_Type;
    std::string m_Path;
    ui::IPopupDelegate& m_Delegate;
    TSessionLookup m_Lookup;
    TLinkSender m_Links;
    std::optional<SEditSession> m_Last;  // what was shown, for a session already gone
    QPointer<CSessionPopupWindow> m_Window;
    bool m_Hidden = true;
    int m_Offset = 0;
};

}  // namespace velko::statusapp
