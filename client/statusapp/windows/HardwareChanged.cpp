/*
 * Asks the user whether a computer with changed hardware stays connected and carries out the
 * answer. Both buttons close the window; Keep first posts the approval to the agent and sees to
 * the login item, while Disable removes that item and then terminates the host. Closing the window
 * in another way does neither. The login item is reached only through the three functions handed
 * to the constructor, and each is tested before it is called.
 */
#include "client/statusapp/windows/HardwareChanged.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

#include "client/statusapp/windows/WindowTexts.h"
#include "client/common/agents/LoginItems.h"
#include "client/common/agents/ProgramLog.h"
#include "client/statusapp/windows/TrayHost.h"

namespace velko::statusapp::windows {

SLoginItemPort DesktopLoginItem() {
    return {[] { return client::CLoginItems::IsInLoginItems(); }, [] { client::CLoginItems::AddToLoginItems(); },
            [] { client::CLoginItems::RemoveFromLoginItems(); }};
}

CHardwareChangedWindow::CHardwareChangedWindow(ITrayHost& host, SLoginItemPort loginItem)
    : QWidget(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint), m_Host(host), m_LoginItem(std::move(loginItem)) {
    setWindowTitle(Localized("HardwareChanged.Title", "Hardware change detected"));
    setAccessibleName(windowTitle());
    // Modality set this way blocks input to the program's other windows while show() still returns
    // at once.
    setWindowModality(Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(Localized("HardwareChanged.Text",
                                      "The hardware of this computer has changed since it was registered, so "
                                      "backup and sync have stopped.\n\nIf this is still the same computer, keep "
                                      "it connected to your account. If it is not, disable it here."),
                            this);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_Refuse = new QPushButton(Localized("HardwareChanged.Disable", "Disable on This Computer"), this);
    m_Keep = new QPushButton(Localized("HardwareChanged.Keep", "Keep This Computer"), this);
    m_Keep->setDefault(true);
    m_Keep->setObjectName("hardwareKeep");
    m_Refuse->setObjectName("hardwareRefuse");
    buttons->addWidget(m_Refuse);
    buttons->addWidget(m_Keep);
    layout->addLayout(buttons);
    connect(m_Keep, &QPushButton::clicked, this, &CHardwareChangedWindow::KeepAgent);
    connect(m_Refuse, &QPushButton::clicked, this, &CHardwareChangedWindow::DisableAgent);
    // Sets a minimum width only: a hint of 300x180 becomes 440x180, while 500x180 stays as it is.
    resize(sizeHint().expandedTo(QSize(440, 0)));
}

CHardwareChangedWindow::~CHardwareChangedWindow() = default;

void CHardwareChangedWindow::ShowWindow() {
    // Centres on the area that panels leave free. With 1920x1040 available from (0, 0), a 440x200
    // window goes to (740, 420). Without a primary screen the position is left as it is.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = rect();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
}

void CHardwareChangedWindow::KeepAgent() {
    client::LogLine("INFO: hardware change approved by the user");
    m_Host.PostAgentEvent("1", "request_connect", {{"hwid-approved", "1"}});
    // Adds the item only when it is known to be absent; without an isInstalled function nothing is
    // added.
    if (m_LoginItem.isInstalled && !m_LoginItem.isInstalled() && m_LoginItem.add) m_LoginItem.add();
    close();
}

void CHardwareChangedWindow::DisableAgent() {
    client::LogLine("INFO: hardware change refused by the user: the tray ends");
    // The login item goes first, so the tray doesn't start again at the next login. Terminate
    // comes last, when nothing here is left to do.
    if (m_LoginItem.remove) m_LoginItem.remove();
    close();
    m_Host.Terminate();
}

}  // namespace velko::statusapp::windows
