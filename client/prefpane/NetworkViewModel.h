#pragma once
// The network view's logic: the computer's network connections, and per connection whether the
// agent may back up and sync over it (the mode), how fast it may upload, whether it may run
// while roaming and during which hours it may use full speed. It shows which connection the
// agent routes through and the agent's live upload speed, and warns before backup is allowed on
// a cellular connection.
//
// The settings are the first account's "network_adapters.plist" (zmr_RoutingAdapterSettings,
// which tells agent "1" with 0x400 on every store). Connections come from a source function
// (GetAllNetworkAdapters in the program, a fixture in tests), called on the main thread at
// opening and on each network change: give it a short NetworkManager time-out.
//
// Main thread of the settings program; the notifier and the host outlive the model.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/prefpane/AgentNotifier.h"
#include "common/system/NetworkAdapters.h"

namespace velko::client {
class zmr_RoutingAdapterSettings;
}

namespace velko::prefpane {

// One row of the connection table.
struct SAdapterRow {
    std::string id;
    std::string iface;
    std::string description;
    bool connected = false;  // the interface holds an IPv4 address
    int type = 0;            // system::CNetworkAdapter::EType
    bool cellular = false;
    bool active = false;     // the connection the agent routes through
    int order = -1;
    int defaultMode = 0;
    bool detectsRoaming = false;
};

// What the view needs of the account.
struct SAccountFacts {
    int32_t maxAllowedUploadSpeed = 1000;  // KB/s
    bool backupEnabled = true;
    bool hasBackupPaths = true;
    bool syncEnabled = true;
};

// Everything the controls show for the selected row.
struct SSelectionView {
    bool hasSelection = false;
    bool modesEnabled = false;
    int modeRow = -1;
    bool roamingVisible = false;
    bool roamingChecked = false;
    bool sliderEnabled = false;
    int sliderMinimum = 10;
    int sliderMaximum = 10;
    int sliderValue = 10;
    bool speedTextVisible = false;
    std::string speedText;
    std::string lowSpeedText = "50 KB/s";
    std::string highSpeedText;
    int64_t indicatorMinimum = 10;
    int64_t indicatorMaximum = 10;
    int64_t indicatorValue = 0;
    bool fastestEnabled = false;
    bool fastestChecked = false;
    bool timesEnabled = false;
    int fromSeconds = 0;
    int toSeconds = 28800;
};

// What the model asks of its window.
class INetworkViewHost {
public:
    virtual ~INetworkViewHost() = default;
    // The cellular warning, as a sheet; done(allowBackup) runs once when it is answered.
    virtual void AskCellularWarning(std::function<void(bool allowBackup)> done) = 0;
    virtual void ModelChanged() = 0;
};

// The picture of a connection type; a cellular connection always shows the modem.
const char* AdapterTypeImage(int type, bool cellular);

class CNetworkViewModel {
public:
    using TAdapterSource = std::function<std::vector<system::SNetworkAdapterInfo>()>;
    using TAccountSource = std::function<SAccountFacts()>;

    static constexpr const char* kWarningText =
        "WARNING: You may incur additional data usage and charges from your wireless provider if you enable backup "
        "on this wireless connection. Enabling backup on this connection may also reduce your connection "
        "speed.\n\nAre you sure you want to enable backup on this connection?";

    // settingsPath: network_adapters.plist; empty for the configuration's.
    CNetworkViewModel(std::string settingsPath, TAdapterSource adapters, TAccountSource account,
                      IAgentNotifier& notifier, INetworkViewHost& host);
    ~CNetworkViewModel();

    // Loads the settings, fills the table, and leaves out the middle mode where backup or sync
    // is unavailable.
    void Open();
    // Rebuilds the table (on a network change), keeping the selection by id.
    void RefreshAdapters();

    const std::vector<SAdapterRow>& Rows() const { return m_Rows; }
    int SelectedRow() const { return m_Selected; }
    void Select(int row);
    const SSelectionView& View() const { return m_View; }
    // The modes the rows of the choice stand for, and their titles.
    const std::vector<int>& ModeRows() const { return m_ModeRows; }
    const std::vector<std::string>& ModeTitles() const { return m_ModeTitles; }

    // --- The controls
    void ChooseModeRow(int row);
    void SpeedChanged(int kilobytesPerSecond);
    void RoamingBoxChanged(bool dontUseWhenRoaming);
    void FastestChanged(bool on);
    void FromTimeChanged(int hour, int minute);
    void ToTimeChanged(int hour, int minute);

    // --- What arrives
    void OnAgentEvent(const std::string& eventName, const std::vector<std::pair<std::string, std::string>>& values);
    void OnConnectionStatus(int status);
    void OnSettingsChanged(const std::string& agentId, unsigned hint);

    // The stored settings (tests and the widget's row drawing read them).
    const client::zmr_RoutingAdapterSettings& Settings() const { return *m_Settings; }

private:
    const SAdapterRow* Selected() const;
    void Sort();
    void ShowSelection();
    void ReloadBandwidth();
    void RemoveMiddleMode(bool onOpening);
    int MaximumFor(const SAdapterRow& row) const;
    void StoreSpeed(int value);
    void StoreMode(const std::string& id, int mode);
    void Store();

    TAdapterSource m_Adapters;
    TAccountSource m_Account;
    IAgentNotifier& m_Notifier;
    INetworkViewHost& m_Host;
    std::unique_ptr<client::zmr_RoutingAdapterSettings> m_Settings;
    SAccountFacts m_Facts;
    std::vector<SAdapterRow> m_Rows;
    int m_Selected = -1;
    SSelectionView m_View;
    std::vector<int> m_ModeRows = {0, 1, 2};
    std::vector<std::string> m_ModeTitles;
    bool m_Active = false;
    int64_t m_UploadSpeed = 0;
    bool m_Connected = false;
    bool m_MiddleRemoved = false;
    // A warning is on screen: a second choice waits for it rather than asking again.
    bool m_Asking = false;
    // Outlives the model only inside a pending warning's answer, which then does nothing.
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);
};

}  // namespace velko::prefpane
