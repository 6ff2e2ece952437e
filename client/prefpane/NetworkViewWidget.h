#pragma once
// The network view's widget over CNetworkViewModel: the connection list with type pictures and
// the routing mark, the mode choice, roaming, the upload slider with the live speed, and the
// full-speed hours. It watches the kernel's link and address changes (rtnetlink) and lists the
// connections again on each. A QWidget the settings window hosts as a tab.
//
// GUI thread. The notifier outlives the widget.
#include <QWidget>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/prefpane/NetworkViewModel.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QRadioButton;
class QSlider;
class QSocketNotifier;
class QTimeEdit;

namespace velko::prefpane {

class CNetworkViewWidget : public QWidget, private INetworkViewHost {
    Q_OBJECT
public:
    // watchNetwork: follow the kernel's changes (off in tests).
    CNetworkViewWidget(std::string settingsPath, CNetworkViewModel::TAdapterSource adapters,
                       CNetworkViewModel::TAccountSource account, IAgentNotifier& notifier, bool watchNetwork,
                       QWidget* parent = nullptr);
    ~CNetworkViewWidget() override;

    CNetworkViewModel& model() { return *m_Model; }
    void onAgentEvent(const std::string& eventName, const std::vector<std::pair<std::string, std::string>>& values);
    void onConnectionStatus(int status);
    void onSettingsChanged(const std::string& agentId, unsigned hint);

private:
    void AskCellularWarning(std::function<void(bool)> done) override;
    void ModelChanged() override;
    void WatchNetwork();
    void ShowRows();

    std::unique_ptr<CNetworkViewModel> m_Model;
    bool m_Showing = false;
    QListWidget* m_List = nullptr;
    QButtonGroup* m_Modes = nullptr;
    std::vector<QRadioButton*> m_ModeButtons;
    QCheckBox* m_Roaming = nullptr;
    QSlider* m_Speed = nullptr;
    QLabel* m_SpeedText = nullptr;
    QLabel* m_LowSpeed = nullptr;
    QLabel* m_HighSpeed = nullptr;
    QProgressBar* m_Indicator = nullptr;
    QCheckBox* m_Fastest = nullptr;
    QTimeEdit* m_From = nullptr;
    QTimeEdit* m_To = nullptr;
    int m_WatchSocket = -1;
    QSocketNotifier* m_Watch = nullptr;
};

}  // namespace velko::prefpane
