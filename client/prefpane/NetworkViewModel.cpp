/*
 * Combines the computer's connections, the stored per-connection settings and the account's limits
 * into one view struct that the host draws. Control input is written to the settings under the
 * connection's id, saved at once and announced through the host's change call. Agent events,
 * connection status and settings changes update the live state: the routing row, the upload speed
 * and the account facts. The selection is a row index, so code that reorders or rebuilds the rows
 * finds it again by id. Open comes first, since the constructor reads neither settings nor
 * adapters.
 */
#include "client/prefpane/NetworkViewModel.h"

#include <algorithm>
#include <charconv>

#include "client/common/DeviceSettings.h"
#include "common/base/Logger.h"
#include "common/config/Configuration.h"

namespace velko::prefpane {

namespace {

// Lower bound for the slider's maximum, in KB/s; it equals the slider minimum the view starts
// with.
constexpr int kMinimumSpeed = 10;
constexpr int kCellularMaximum = 100;

std::string Kilobytes(int value) { return std::to_string(value) + " KB/s"; }

// Returns the first pair with this key, or null when there is none. The pointer reaches into the
// caller's vector, so it is good only while that vector lives.
const std::string* Value(const std::vector<std::pair<std::string, std::string>>& values, const char* key) {
    for (const auto& [k, v] : values)
        if (k == key) return &v;
    return nullptr;
}

}  // namespace

// The cellular flag is tested before the type, so a cellular link of type kWireless gives "modem",
// not "airport". Types without a case, wired Ethernet among them, get the default picture.
const char* AdapterTypeImage(int type, bool cellular) {
    if (cellular) return "modem";
    switch (type) {
        case system::CNetworkAdapter::kWireless: return "airport";
        case system::CNetworkAdapter::kIrDA: return "irda";
        case system::CNetworkAdapter::kFireWire: return "firewire";
        case system::CNetworkAdapter::kBluetooth: return "blue-tooth";
        case system::CNetworkAdapter::kModem: return "modem";
        case system::CNetworkAdapter::kWwan: return "wwan5";
        case system::CNetworkAdapter::kVpn: return "ipsec";
        default: return "pppoe";
    }
}

CNetworkViewModel::CNetworkViewModel(std::string settingsPath, TAdapterSource adapters, TAccountSource account,
                                     IAgentNotifier& notifier, INetworkViewHost& host)
    : m_Adapters(std::move(adapters)),
      m_Account(std::move(account)),
      m_Notifier(notifier),
      m_Host(host),
      m_Settings(std::make_unique<client::zmr_RoutingAdapterSettings>(std::move(settingsPath))),
      m_ModeTitles({"Back up and sync", "Sync only, suspend backup", "Do not use this connection"}) {}

// The model holds the lasting reference to this flag, so once it is gone the weak pointer in a
// pending warning's answer has expired.
CNetworkViewModel::~CNetworkViewModel() { *m_Alive = false; }

// The settings must be loaded before RefreshAdapters renames entries and shows a row, and the
// facts read before RemoveMiddleMode judges them.
void CNetworkViewModel::Open() {
    m_Settings->load();
    m_Facts = m_Account();
    RefreshAdapters();
    RemoveMiddleMode(true);
}

// Both ids are copied out first because clearing the rows destroys the strings they come from. The
// routing mark lives only in the rows, so it is carried over by id; if that connection has gone,
// no row is marked.
void CNetworkViewModel::RefreshAdapters() {
    std::string selectedId, routingId;
    if (const SAdapterRow* row = Selected()) selectedId = row->id;
    for (const SAdapterRow& row : m_Rows)
        if (row.active) routingId = row.id;
    m_Rows.clear();
    for (const system::SNetworkAdapterInfo& info : m_Adapters()) {
        // Entries of older versions were kept under the interface name.
        if (!info.iface.empty() && info.iface != info.uniqueId) m_Settings->changeIdentifier(info.iface, info.uniqueId);
        SAdapterRow row;
        row.id = info.uniqueId;
        row.iface = info.iface;
        row.description = info.description;
        row.connected = info.active;
        row.type = info.type;
        row.cellular = info.cellular;
        row.active = !routingId.empty() && info.uniqueId == routingId;
        row.order = info.orderNo == UINT32_MAX ? -1 : static_cast<int>(info.orderNo);
        // Without a stored mode a cellular connection counts as mode 1, because mode 0 on it is
        // stored only after the warning is accepted.
        row.defaultMode = info.cellular ? 1 : 0;
        row.detectsRoaming = info.detectsRoaming;
        m_Rows.push_back(std::move(row));
    }
    Sort();
    // The first row stands in when the earlier selection has disappeared; an empty table has no
    // selection.
    m_Selected = m_Rows.empty() ? -1 : 0;
    for (size_t i = 0; i < m_Rows.size(); ++i)
        if (!selectedId.empty() && m_Rows[i].id == selectedId) m_Selected = static_cast<int>(i);
    ShowSelection();
}

// Connected rows come first, then lower order numbers, and ties keep the source's order. An index
// taken before the sort may name another row afterwards.
void CNetworkViewModel::Sort() {
    std::stable_sort(m_Rows.begin(), m_Rows.end(), [](const SAdapterRow& a, const SAdapterRow& b) {
        if (a.connected != b.connected) return a.connected;
        return a.order < b.order;
    });
}

const SAdapterRow* CNetworkViewModel::Selected() const {
    if (m_Selected < 0 || m_Selected >= static_cast<int>(m_Rows.size())) return nullptr;
    return &m_Rows[static_cast<size_t>(m_Selected)];
}

// An index outside the table clears the selection; it is not clamped to the nearest row.
void CNetworkViewModel::Select(int row) {
    m_Selected = (row >= 0 && row < static_cast<int>(m_Rows.size())) ? row : -1;
    ShowSelection();
}

// An account limit of 1000 gives 1000, or 100 on a cellular row. A limit of 5 is raised to 10 on
// either, so the slider's maximum does not drop below its minimum.
int CNetworkViewModel::MaximumFor(const SAdapterRow& row) const {
    const int maximum = std::max(kMinimumSpeed, static_cast<int>(m_Facts.maxAllowedUploadSpeed));
    return row.cellular ? std::min(maximum, kCellularMaximum) : maximum;
}

// Builds the view afresh from the settings and the selected row, so a handler only has to store
// its value and call this. It also sets m_Active, which decides whether a speed report reaches the
// indicator.
void CNetworkViewModel::ShowSelection() {
    SSelectionView view;
    const SAdapterRow* row = Selected();
    if (!row) {
        m_Active = false;
        m_View = view;
        m_Host.ModelChanged();
        return;
    }
    view.hasSelection = true;
    view.modesEnabled = true;
    int mode = m_Settings->modeForId(row->id);
    // A negative mode means nothing is stored for this id.
    if (mode < 0) mode = row->defaultMode;
    const auto found = std::find(m_ModeRows.begin(), m_ModeRows.end(), mode);
    // With the middle mode left out, a stored middle mode shows as the first row.
    view.modeRow = found == m_ModeRows.end() ? 0 : static_cast<int>(found - m_ModeRows.begin());
    view.roamingVisible = row->detectsRoaming;
    // The box says "don't use when roaming" while the setting says "back up when roaming", hence
    // the negation here and in RoamingBoxChanged.
    view.roamingChecked = !m_Settings->backupWhenRoamingForId(row->id);
    const int maximum = MaximumFor(*row);
    const int stored = m_Settings->uploadSpeedForId(row->id);
    view.sliderEnabled = true;
    view.sliderMaximum = maximum;
    view.sliderValue = stored < 1 ? maximum : stored;
    view.speedTextVisible = true;
    view.speedText = Kilobytes(view.sliderValue);
    view.highSpeedText = Kilobytes(maximum);
    m_Active = m_Connected && row->active;
    // The limit is in KB/s and is scaled to the live speed's unit: 1000 becomes 1024000.
    view.indicatorMaximum = int64_t(maximum) * 1024;
    view.indicatorValue = m_Active ? m_UploadSpeed : 0;
    view.fastestChecked = m_Settings->useFastestSpeedForId(row->id) && !row->cellular;
    view.fastestEnabled = !row->cellular;
    view.timesEnabled = !row->cellular;
    view.fromSeconds = m_Settings->fastFromTimeForId(row->id);
    view.toSeconds = m_Settings->fastToTimeForId(row->id);
    m_View = view;
    m_Host.ModelChanged();
}

void CNetworkViewModel::Store() {
    if (!m_Settings->store()) VLOG(1, "Network settings: cannot store " << client::zmr_RoutingAdapterSettings::defaultFilename());
}

void CNetworkViewModel::StoreMode(const std::string& id, int mode) {
    m_Settings->setModeForId(id, mode);
    Store();
}

// Translates the visible row into a mode through m_ModeRows: with {0, 2}, row 1 means mode 2. Only
// mode 0 on a cellular connection waits for an answer; other choices are stored at once.
void CNetworkViewModel::ChooseModeRow(int modeRow) {
    const SAdapterRow* row = Selected();
    if (!row || modeRow < 0 || modeRow >= static_cast<int>(m_ModeRows.size())) return;
    const int mode = m_ModeRows[static_cast<size_t>(modeRow)];
    if (mode != 0 || !row->cellular) {
        StoreMode(row->id, mode);
        ShowSelection();
        return;
    }
    if (m_Asking) return;
    // Set before the host is called, so that an answer given from inside that call still ends with
    // the flag cleared.
    m_Asking = true;
    // The answer works with a copy of the id, because the rows may be rebuilt or another one
    // selected while the warning is open.
    const std::string id = row->id;
    std::weak_ptr<bool> alive = m_Alive;
    m_Host.AskCellularWarning([this, alive, id](bool allowBackup) {
        if (alive.expired()) return;
        m_Asking = false;
        if (allowBackup) {
            m_Notifier.PostEvent("1", "routing_backup_allowed", {{"allow", "1"}});
            StoreMode(id, 0);
        } else {
            StoreMode(id, 1);
        }
        ShowSelection();
    });
}

// Updates the speed fields of the view directly and leaves the host call to the caller. Without a
// selection nothing is stored.
void CNetworkViewModel::StoreSpeed(int value) {
    const SAdapterRow* row = Selected();
    if (!row) return;
    m_View.sliderValue = value;
    m_View.speedText = Kilobytes(value);
    m_Settings->setUploadSpeed(value, row->id);
    Store();
}

void CNetworkViewModel::SpeedChanged(int kilobytesPerSecond) {
    StoreSpeed(kilobytesPerSecond);
    m_Host.ModelChanged();
}

void CNetworkViewModel::RoamingBoxChanged(bool dontUseWhenRoaming) {
    const SAdapterRow* row = Selected();
    if (!row) return;
    m_Settings->setBackupWhenRoaming(!dontUseWhenRoaming, row->id);
    Store();
    ShowSelection();
}

void CNetworkViewModel::FastestChanged(bool on) {
    const SAdapterRow* row = Selected();
    if (!row) return;
    m_Settings->setUseFastestSpeed(on, row->id);
    Store();
    ShowSelection();
}

void CNetworkViewModel::FromTimeChanged(int hour, int minute) {
    const SAdapterRow* row = Selected();
    if (!row) return;
    // Kept as seconds after midnight: 22:30 gives 79200 + 1800 = 81000.
    m_Settings->setFastFromTime(hour * 3600 + minute * 60, row->id);
    Store();
    ShowSelection();
}

void CNetworkViewModel::ToTimeChanged(int hour, int minute) {
    const SAdapterRow* row = Selected();
    if (!row) return;
    m_Settings->setFastToTime(hour * 3600 + minute * 60, row->id);
    Store();
    ShowSelection();
}

void CNetworkViewModel::ReloadBandwidth() {
    m_Facts = m_Account();
    const SAdapterRow* row = Selected();
    if (!row) return;
    // The cellular cap holds here too: the reload follows every store of the view itself.
    const int maximum = MaximumFor(*row);
    const int stored = m_Settings->uploadSpeedForId(row->id);
    m_View.sliderMaximum = maximum;
    m_View.highSpeedText = Kilobytes(maximum);
    m_View.sliderValue = stored < 1 ? maximum : stored;
    m_View.speedText = Kilobytes(m_View.sliderValue);
    m_Host.ModelChanged();
}

void CNetworkViewModel::OnAgentEvent(const std::string& eventName,
                                     const std::vector<std::pair<std::string, std::string>>& values) {
    if (eventName == "routing_network_adapter") {
        const std::string* id = Value(values, "unique-id");
        if (!id) return;
        std::string selectedId;
        if (const SAdapterRow* row = Selected()) selectedId = row->id;
        // Marks the matching row and unmarks the others; an id not in the table leaves no row
        // marked.
        for (SAdapterRow& row : m_Rows) row.active = row.id == *id;
        Sort();
        for (size_t i = 0; i < m_Rows.size(); ++i)
            if (m_Rows[i].id == selectedId) m_Selected = static_cast<int>(i);
        ShowSelection();
    } else if (eventName == "reload_bandwidth") {
        ReloadBandwidth();
    } else if (eventName == "speed_status") {
        const std::string* output = Value(values, "output");
        if (!output) return;
        int64_t speed = 0;
        // Empty, non-numeric or overflowing text is dropped and the last good speed stays.
        if (std::from_chars(output->data(), output->data() + output->size(), speed).ec != std::errc()) return;
        // Remembered even while the indicator is idle, so ShowSelection can show it once the row
        // becomes active.
        m_UploadSpeed = speed;
        if (!m_Active) return;
        m_View.indicatorValue = speed;
        // The slider's value is stored again only when it differs from the file: a store tells
        // the agent, which reports its speed every few seconds.
        const SAdapterRow* row = Selected();
        // While the stored speed is below 1 the slider holds the maximum, so a report on the
        // active row writes that maximum to the file.
        if (row && m_Settings->uploadSpeedForId(row->id) != m_View.sliderValue) StoreSpeed(m_View.sliderValue);
        m_Host.ModelChanged();
    }
}

void CNetworkViewModel::OnConnectionStatus(int status) {
    m_Connected = status == 3 || status == 4;
    ShowSelection();
}

// One notification may carry both kinds of hint, so the two tests are independent.
void CNetworkViewModel::OnSettingsChanged(const std::string& agentId, unsigned hint) {
    if (agentId != "1") return;
    if (hint & (kHintUserInfo | kHintUpdateUserInfo)) {
        m_Facts = m_Account();
        RefreshAdapters();
        RemoveMiddleMode(false);
    }
    if (hint & kHintAdapterConfiguration) ReloadBandwidth();
}

// Runs its change at most once, and the middle mode does not come back if the account changes
// later. Missing sync counts only at opening; missing backup also counts on later account changes.
void CNetworkViewModel::RemoveMiddleMode(bool onOpening) {
    if (m_MiddleRemoved) return;
    if (!m_Facts.backupEnabled && !m_Facts.hasBackupPaths) {
        // The list copies the third title before the assignment replaces the vector. Titles and
        // m_ModeRows must stay the same length, as both are indexed by the visible row.
        m_ModeTitles = {"Sync", m_ModeTitles[2]};
    } else if (onOpening && !m_Facts.syncEnabled) {
        m_ModeTitles = {"Backup", m_ModeTitles[2]};
    } else {
        return;
    }
    m_MiddleRemoved = true;
    m_ModeRows = {0, 2};
    ShowSelection();
}

}  // namespace velko::prefpane
