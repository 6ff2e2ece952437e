#pragma once
// The tray's transfers and restore windows together: both controllers, their windows (made at
// start, shown on request) and the status menu's recently-synced list. What the menu calls is
// ITransferWindows; the tray registers the controllers' connection and settings sinks.
//
// GUI thread. The loop, the dispatcher and the ports outlive it.
#include <memory>
#include <string>
#include <vector>

#include "client/statusapp/transfers/ProjectSyncList.h"
#include "client/statusapp/transfers/RestoreController.h"
#include "client/statusapp/transfers/TransferPorts.h"
#include "client/statusapp/transfers/TransfersController.h"

namespace velko::statusapp {

class CTransfersWindow;
class CRestoreWindow;

struct STransferWindowsPorts {
    IEventSender* sender = nullptr;
    IUserInterface* ui = nullptr;
    ITransfersAccounts* accounts = nullptr;
    IFileRevealer* revealer = nullptr;
    web::CLanServerList* lanServers = nullptr;
};

class CTransferWindows : public ITransferWindows {
public:
    static constexpr size_t kRecentlySyncedCapacity = 5;

    CTransferWindows(platform::CEventLoop& loop, client::CAgentEventDispatcher& dispatcher,
                     const STransferWindowsPorts& ports);
    ~CTransferWindows() override;

    // Makes the windows (hidden; none without a QApplication) and starts both controllers.
    void Start();
    // The program ends: the sync journal is saved.
    void ApplicationWillTerminate();

    void ShowTransfers() override;
    void ShowRestore() override;
    bool RestoreMenuItemVisible() const override;
    std::vector<std::string> RecentlySynced() const override;
    void RevealRecentlySynced(const std::string& path) override;

    CTransfersController& Transfers() { return m_Transfers; }
    CRestoreController& Restore() { return m_Restore; }
    CTransfersWindow* TransfersWindow() const { return m_TransfersWindow.get(); }
    CRestoreWindow* RestoreWindow() const { return m_RestoreWindow.get(); }

private:
    STransferWindowsPorts m_Ports;
    CTransfersController m_Transfers;
    CRestoreController m_Restore;
    CRecentlySyncedList m_Recent;
    bool m_Started = false;
    std::unique_ptr<CTransfersWindow> m_TransfersWindow;
    std::unique_ptr<CRestoreWindow> m_RestoreWindow;
};

}  // namespace velko::statusapp
