#pragma once
// How the backup tab opens the backup selection window (the folder picker with its size scanner)
// without linking it: the tab asks through this port, and the window answers once it closes.
// The default opener only logs, so the tab works while no window is connected.
//
// GUI thread. `done` runs at most once, later, on the GUI thread; the opener drops it when it is
// destroyed first.
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace velko::client {
class AccountList;
}

namespace velko::prefpane {

class IBackupSelectionOpener {
public:
    // finished: the window stored a selection (OK); false when it was cancelled.
    using TDone = std::function<void(bool finished)>;
    virtual ~IBackupSelectionOpener() = default;
    // Whether a window is open now (a second one is never opened).
    virtual bool IsOpen() const = 0;
    // Opens the window for the account of agentId.
    virtual void Open(const std::string& agentId, TDone done) = 0;
};

// Logs the request and answers nothing: the window stays "closed".
class CLogOnlyBackupSelectionOpener : public IBackupSelectionOpener {
public:
    bool IsOpen() const override { return false; }
    void Open(const std::string& agentId, TDone done) override;
};

// The backup selection window itself, for the account of the agent id: the volumes the account
// may back up, the master project folder hidden while sync is on, the account's quota record
// and the folders the service holds. `parent` gives the window the selection is modal to.
class CBackupSelectionWindowOpener : public IBackupSelectionOpener {
public:
    CBackupSelectionWindowOpener(client::AccountList& accounts, std::function<QWidget*()> parent);
    ~CBackupSelectionWindowOpener() override;
    bool IsOpen() const override { return *m_Open; }
    void Open(const std::string& agentId, TDone done) override;

private:
    client::AccountList& m_Accounts;
    std::function<QWidget*()> m_Parent;
    // Shared with the window's completion, which may come after the opener is gone.
    std::shared_ptr<bool> m_Open = std::make_shared<bool>(false);
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);
};

}  // namespace velko::prefpane
