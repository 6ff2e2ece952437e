/*
 * Builds the page's controls once in the constructor and afterwards mirrors the model into them. A
 * user's edit goes from a Qt signal through a lambda to CNetworkViewModel, and the model calls
 * back through ModelChanged, which rewrites the controls from Rows() and View(). Those writes emit
 * the same signals, so m_Showing is raised meanwhile to keep them from returning to the model as
 * edits. Agent events, connection status and settings changes pass straight to the model, and a
 * netlink socket makes it list the adapters again.
 */
#include "client/prefpane/NetworkViewWidget.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QRadioButton>
#include <QSlider>
#include <QSocketNotifier>
#include <QTime>
#include <QTimeEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>
#include <cstring>

#include "client/common/ui/MessageBox.h"
#include "common/base/Logger.h"

namespace velko::prefpane {

namespace {

QString NetText(const std::string& text) { return QString::fromStdString(text); }

// The desktop theme's picture for each of the design's type pictures.
QIcon TypeIcon(const char* image) {
    // Pairs are searched in order by exact text. A picture absent from the table gets the wired
    // icon, and so does a listed one whose theme name the desktop theme lacks.
    struct SPair {
        const char* image;
        const char* themeName;
    };
    static const SPair kIcons[] = {{"airport", "network-wireless"}, {"irda", "network-wireless"},
                                   {"firewire", "network-wired"},   {"blue-tooth", "bluetooth"},
                                   {"modem", "modem"},              {"wwan5", "network-cellular"},
                                   {"ipsec", "network-vpn"},        {"pppoe", "network-wired"}};
    for (const SPair& pair : kIcons)
        if (std::strcmp(pair.image, image) == 0) return QIcon::fromTheme(pair.themeName, QIcon::fromTheme("network-wired"));
    return QIcon::fromTheme("network-wired");
}

// Counts from midnight, so 5400 gives 01:30. QTime wraps at the end of a day, which makes 86400
// show as 00:00.
QTime TimeOfDay(int seconds) { return QTime(0, 0).addSecs(seconds); }

}  // namespace

CNetworkViewWidget::CNetworkViewWidget(std::string settingsPath, CNetworkViewModel::TAdapterSource adapters,
                                       CNetworkViewModel::TAccountSource account, IAgentNotifier& notifier,
                                       bool watchNetwork, QWidget* parent)
    : QWidget(parent) {
    setAccessibleName(tr("Network"));
    auto* layout = new QHBoxLayout(this);
    m_List = new QListWidget(this);
    m_List->setAccessibleName(tr("Network connections"));
    m_List->setIconSize(QSize(32, 32));
    layout->addWidget(m_List, 1);

    auto* details = new QVBoxLayout;
    m_Modes = new QButtonGroup(this);
    // The button id, the index in m_ModeButtons and the row given to ChooseModeRow are the same
    // number. The buttons have no text until ModelChanged writes the mode titles, and those beyond
    // the number of titles are hidden.
    for (int row = 0; row < 3; ++row) {
        auto* button = new QRadioButton(this);
        m_Modes->addButton(button, row);
        m_ModeButtons.push_back(button);
        details->addWidget(button);
    }
    m_Roaming = new QCheckBox(tr("Do not use while roaming"), this);
    m_Roaming->setAccessibleName(m_Roaming->text());
    details->addWidget(m_Roaming);
    auto* form = new QFormLayout;
    m_Speed = new QSlider(Qt::Horizontal, this);
    m_Speed->setAccessibleName(tr("Upload speed"));
    m_SpeedText = new QLabel(this);
    m_LowSpeed = new QLabel(this);
    m_HighSpeed = new QLabel(this);
    auto* sliderRow = new QHBoxLayout;
    sliderRow->addWidget(m_LowSpeed);
    sliderRow->addWidget(m_Speed, 1);
    sliderRow->addWidget(m_HighSpeed);
    form->addRow(tr("Upload speed:"), sliderRow);
    form->addRow(QString(), m_SpeedText);
    m_Indicator = new QProgressBar(this);
    m_Indicator->setAccessibleName(tr("Current upload speed"));
    m_Indicator->setTextVisible(false);
    form->addRow(tr("Current:"), m_Indicator);
    details->addLayout(form);
    m_Fastest = new QCheckBox(tr("Use the fastest speed between"), this);
    m_Fastest->setAccessibleName(m_Fastest->text());
    m_From = new QTimeEdit(this);
    m_To = new QTimeEdit(this);
    m_From->setAccessibleName(tr("Full speed from"));
    m_To->setAccessibleName(tr("Full speed until"));
    for (QTimeEdit* edit : {m_From, m_To}) edit->setDisplayFormat("HH:mm");
    auto* times = new QHBoxLayout;
    times->addWidget(m_Fastest);
    times->addWidget(m_From);
    times->addWidget(new QLabel(tr("and"), this));
    times->addWidget(m_To);
    details->addLayout(times);
    details->addStretch(1);
    layout->addLayout(details, 1);

    // The host base is private, so this conversion works only inside the class. The model keeps
    // calling the widget through it.
    m_Model = std::make_unique<CNetworkViewModel>(std::move(settingsPath), std::move(adapters), std::move(account),
                                                  notifier, static_cast<INetworkViewHost&>(*this));

    // Clearing and refilling the list moves the current row as well. Without the m_Showing test
    // each redisplay would look like a new choice by the user.
    connect(m_List, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!m_Showing) m_Model->Select(row);
    });
    // No m_Showing test is needed here: idClicked is emitted for a user's click, not for the
    // setChecked call in ModelChanged.
    connect(m_Modes, &QButtonGroup::idClicked, this, [this](int row) { m_Model->ChooseModeRow(row); });
    connect(m_Roaming, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_Showing) m_Model->RoamingBoxChanged(on);
    });
    connect(m_Speed, &QSlider::valueChanged, this, [this](int value) {
        if (!m_Showing) m_Model->SpeedChanged(value);
    });
    connect(m_Fastest, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_Showing) m_Model->FastestChanged(on);
    });
    connect(m_From, &QTimeEdit::timeChanged, this, [this](QTime time) {
        if (!m_Showing) m_Model->FromTimeChanged(time.hour(), time.minute());
    });
    connect(m_To, &QTimeEdit::timeChanged, this, [this](QTime time) {
        if (!m_Showing) m_Model->ToTimeChanged(time.hour(), time.minute());
    });
    // Opened last, because the model may call ModelChanged at once and that writes to the controls
    // made above.
    m_Model->Open();
    if (watchNetwork) WatchNetwork();
}

// The notifier has no parent, so it is deleted by hand, and before the close: it must not go on
// watching a descriptor that is closed or already reused.
CNetworkViewWidget::~CNetworkViewWidget() {
    delete m_Watch;
    if (m_WatchSocket >= 0) ::close(m_WatchSocket);
}

void CNetworkViewWidget::WatchNetwork() {
    // Non-blocking mode is what lets the read loop below end. With a blocking socket the last recv
    // would stop the GUI thread until the next network change.
    m_WatchSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Subscribes to link changes and IPv4 address changes. A change of an IPv6 address alone wakes
    // nothing here.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (m_WatchSocket < 0 || bind(m_WatchSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // Logged before the close, which could overwrite errno. The page still works after this
        // failure, but without following network changes by itself.
        VLOG(1, "RoutingAdapterController: Cannot set changes watcher:  " << std::strerror(errno));
        if (m_WatchSocket >= 0) ::close(m_WatchSocket);
        // Back to -1 so that the destructor does not close the descriptor a second time.
        m_WatchSocket = -1;
        return;
    }
    m_Watch = new QSocketNotifier(m_WatchSocket, QSocketNotifier::Read);
    connect(m_Watch, &QSocketNotifier::activated, this, [this] {
        // A burst of changes (an interface coming up) is one refresh.
        char buffer[8192];
        // The messages' contents are dropped, since the model lists all adapters afresh. The queue
        // must be emptied, or the notifier would fire again at once for the data left in it.
        while (recv(m_WatchSocket, buffer, sizeof buffer, 0) > 0) {
        }
        // The wait gives the interface time to settle. With the widget as context object, the
        // pending call is dropped if the widget is destroyed first.
        QTimer::singleShot(200, this, [this] { m_Model->RefreshAdapters(); });
    });
}

void CNetworkViewWidget::onAgentEvent(const std::string& eventName,
                                      const std::vector<std::pair<std::string, std::string>>& values) {
    m_Model->OnAgentEvent(eventName, values);
}

void CNetworkViewWidget::onConnectionStatus(int status) { m_Model->OnConnectionStatus(status); }

void CNetworkViewWidget::onSettingsChanged(const std::string& agentId, unsigned hint) {
    m_Model->OnSettingsChanged(agentId, hint);
}

// Calls done with true only for the second button, "Allow Backup"; the other answers count as
// keeping backup suspended. The box is window-modal and the answer arrives in the callback.
void CNetworkViewWidget::AskCellularWarning(std::function<void(bool)> done) {
    ui::SMessageBox box;
    box.title = tr("%1 Settings").arg(QStringLiteral("Brimo Quillfen"));
    box.text = NetText(CNetworkViewModel::kWarningText);
    box.icon = QMessageBox::Critical;
    box.buttons = {tr("Suspend Backup"), tr("Allow Backup")};
    // Escape and closing keep backup suspended: allowing it may cost the user money.
    box.escapeButton = 0;
    ui::ShowWindowModalMessageBox(this, box, [done](int answer) { done(answer == ui::kSecondButtonReturn); });
}

// Rebuilds the whole list, which loses the current row; ModelChanged sets it again straight after.
// Call it with m_Showing raised.
void CNetworkViewWidget::ShowRows() {
    m_List->clear();
    for (const SAdapterRow& row : m_Model->Rows()) {
        const QString name = row.description.empty() ? tr("N/A") : NetText(row.description);
        const QString status = row.connected ? tr("Connected") : tr("Not Connected");
        auto* item = new QListWidgetItem(TypeIcon(AdapterTypeImage(row.type, row.cellular)),
                                         (row.active ? QStringLiteral("● ") : QString()) + name + "\n" + status);
        // Screen readers get words in place of the dot and the line break, for example "eth0,
        // Connected, in use".
        item->setData(Qt::AccessibleTextRole, name + ", " + status + (row.active ? tr(", in use") : QString()));
        m_List->addItem(item);
    }
}

// From here until m_Showing is lowered at the end, signals from the controls are ignored. An early
// return added in between would leave the page deaf to the user's edits.
void CNetworkViewWidget::ModelChanged() {
    if (!m_List) return;
    m_Showing = true;
    ShowRows();
    m_List->setCurrentRow(m_Model->SelectedRow());
    const SSelectionView& view = m_Model->View();
    const auto& titles = m_Model->ModeTitles();
    for (size_t i = 0; i < m_ModeButtons.size(); ++i) {
        QRadioButton* button = m_ModeButtons[i];
        button->setVisible(i < titles.size());
        if (i < titles.size()) {
            button->setText(NetText(titles[i]));
            button->setAccessibleName(button->text());
        }
        button->setEnabled(view.modesEnabled);
    }
    // A modeRow outside the buttons, such as -1, leaves the checked button as it was.
    if (view.modeRow >= 0 && view.modeRow < static_cast<int>(m_ModeButtons.size()))
        m_ModeButtons[static_cast<size_t>(view.modeRow)]->setChecked(true);
    m_Roaming->setVisible(view.roamingVisible);
    m_Roaming->setChecked(view.roamingChecked);
    m_Speed->setEnabled(view.sliderEnabled);
    // The range goes in before the value, because the slider clamps a new value to the range it
    // has at that moment.
    m_Speed->setRange(view.sliderMinimum, view.sliderMaximum);
    m_Speed->setValue(view.sliderValue);
    m_SpeedText->setVisible(view.speedTextVisible);
    m_SpeedText->setText(NetText(view.speedText));
    m_LowSpeed->setText(NetText(view.lowSpeedText));
    m_HighSpeed->setText(NetText(view.highSpeedText));
    // The bar counts in KB/s: the agent's bytes would overflow its int range on fast links.
    m_Indicator->setRange(static_cast<int>(view.indicatorMinimum / 1024),
                          static_cast<int>(view.indicatorMaximum / 1024));
    // Capped at the maximum because QProgressBar ignores a value outside its range, and the bar
    // would stay at an old reading. For example, 2147483648 bytes no longer fit an int but become
    // 2097152 here.
    m_Indicator->setValue(static_cast<int>(std::min<int64_t>(view.indicatorValue / 1024, view.indicatorMaximum / 1024)));
    m_Fastest->setEnabled(view.fastestEnabled);
    m_Fastest->setChecked(view.fastestChecked);
    m_From->setEnabled(view.timesEnabled);
    m_To->setEnabled(view.timesEnabled);
    m_From->setTime(TimeOfDay(view.fromSeconds));
    m_To->setTime(TimeOfDay(view.toSeconds));
    m_Showing = false;
}

}  // namespace velko::prefpane
