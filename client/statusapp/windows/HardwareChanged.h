#pragma once
// The hardware-change window: the service no longer recognises this computer's hardware and
// the agent stopped. Keep sends "request_connect" with "hwid-approved" "1" to agent "1" (the
// tray then starts the agent with "--hw-approved") and makes sure the tray starts at login;
// Refuse removes the login item and ends the tray with its agents. One shared window, kept for
// the next change; it stays above the others but never runs a nested loop.
//
// Thread: the GUI thread.
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>

namespace velko::statusapp::windows {

class ITrayHost;

// The autostart entry (the login item); tests give their own.
struct SLoginItemPort {
    std::function<bool()> isInstalled;
    std::function<void()> add;
    std::function<void()> remove;
};
SLoginItemPort DesktopLoginItem();

class CHardwareChangedWindow : public QWidget {
    Q_OBJECT
public:
    CHardwareChangedWindow(ITrayHost& host, SLoginItemPort loginItem);
    ~CHardwareChangedWindow() override;

    void ShowWindow();
    void KeepAgent();
    void DisableAgent();

    QPushButton* KeepButton() const { return m_Keep; }
    QPushButton* RefuseButton() const { return m_Refuse; }

private:
    ITrayHost& m_Host;
    SLoginItemPort m_LoginItem;
    QPushButton* m_Keep = nullptr;
    QPushButton* m_Refuse = nullptr;
};

}  // namespace velko::statusapp::windows
