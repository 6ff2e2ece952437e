#include "client/statusapp/transfers/TransferWindows.h"

#include <sys/stat.h>

#include <QApplication>

#include <algorithm>

#include "client/statusapp/transfers/RestoreWindow.h"
#include "client/statusapp/transfers/TransfersWindow.h"

namespace velko::statusapp {

CTransferWindows::CTransferWindows(platform::CEventLoop& loop, client::CAgentEventDispatcher& dispatcher,
                                   const STransferWindowsPorts& ports)
    : m_Ports(ports),
      m_Transfers(loop, dispatcher, STransfersPorts{ports.sender, ports.accounts, ports.revealer, ports.lanServers}),
      m_Restore(loop, dispatcher, SRestorePorts{ports.sender, ports.ui, ports.accounts}),
      m_Recent(dispatcher, kRecentlySyncedCapacity) {}

CTransferWindows::~CTransferWindows() {
    // The windows go first: they unhook themselves from the controllers.
    m_TransfersWindow.reset();
    m_RestoreWindow.reset();
}

void CTransferWindows::Start() {
    if (m_Started) return;
    m_Started = true;
    // Without a widget application (a program run without windows, the tray's own suites) the
    // controllers still keep their lists; there is simply nothing to show them in.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        m_TransfersWindow = std::make_unique<CTransfersWindow>(m_Transfers);
        m_RestoreWindow = std::make_unique<CRestoreWindow>(m_Restore);
    }
    m_Transfers.Start();
    m_Restore.Start();
}

void CTransferWindows::ApplicationWillTerminate() { m_Transfers.ApplicationWillTerminate(); }

void CTransferWindows::ShowTransfers() { m_Transfers.Show(); }

void CTransferWindows::ShowRestore() { m_Restore.Show(); }

bool CTransferWindows::RestoreMenuItemVisible() const { return m_Restore.MenuItemVisible(); }

std::vector<std::string> CTransferWindows::RecentlySynced() const { return m_Recent.List(); }

void CTransferWindows::RevealRecentlySynced(const std::string& path) {
    // Only what the list holds, and only while it exists: a menu entry is no way to open any path.
    const auto& list = m_Recent.List();
    if (std::find(list.begin(), list.end(), path) == list.end() || !m_Ports.revealer) return;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) m_Ports.revealer->RevealFile(path);
}

}  // namespace velko::statusapp
