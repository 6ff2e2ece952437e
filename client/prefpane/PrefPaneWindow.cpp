/*
 * Builds the settings window and connects the controller, which holds the state, with the tab
 * pages that show it. The constructor loads the controller, makes the pages and then starts to
 * observe the agent's bus. Settings changes, connection states and events go first to the
 * controller and then to the pages with a model of their own, while ModelChanged and BackupChanged
 * read the controller's texts and flags back into the labels. m_Loaded stays false after a failed
 * load and keeps the handlers away from pages that were not made. m_Updating marks changes the
 * window makes to its own widgets, so that they are not taken for the user's.
 */
#include "client/prefpane/PrefPaneWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include "client/collaboration/BusAgentChannel.h"
#include "client/collaboration/LockedFilesList.h"
#include "client/common/ProgramConfig.h"
#include "client/common/ui/Branding.h"
#include "client/common/ui/MessageBox.h"
#include "client/prefpane/AdvancedSettingsWindow.h"
#include "client/prefpane/BackupTabWidget.h"
#include "client/prefpane/DebugTabWidget.h"
#include "client/prefpane/NetworkViewWidget.h"
#include "client/prefpane/PaneViolations.h"
#include "client/prefpane/VolumeEligibility.h"
#include "client/prefpane/projects/ProjectsTabWidget.h"
#include "client/common/projects/ProjectsList.h"
#include "common/system/NetworkAdapters.h"

namespace velko::prefpane {

namespace {

QString QText(const std::string& text) { return QString::fromStdString(text); }

// The locked-files list's view of the edited account.
class CLockAccount : public collab::IAccountView {
public:
    // Both references are kept, so the account list and the controller must outlive this object.
    // Settings() is asked again in each call, so the answers follow whatever settings the
    // controller holds at that moment.
    CLockAccount(client::AccountList& accounts, CPrefPaneController& controller)
        : m_Accounts(accounts), m_Controller(controller) {}
    std::string Rcid() const override { return m_Controller.Settings().rcid(); }
    // Settings without a user ID give an empty string here, so a caller can't tell a missing ID
    // from an empty one.
    std::string UserId() const override { return m_Controller.Settings().userId().value_or(std::string()); }
    bool SmartLocking() const override { return m_Controller.Settings().smartLockingEnabled(); }
    bool SmartBadge() const override { return m_Controller.Settings().smartBadgeEnabled(); }
    int BadgeIntroduction() const override { return m_Controller.Settings().badgeIntroductionShown(); }
    void SetBadgeIntroduction(int) override {}  // the badge belongs to the tray application
    // Looks in the whole account list and not just in the edited account, because a lock may come
    // from another agent. An agent without a team gives an empty string.
    std::string TeamNameForAgent(const std::string& agentId) const override {
        return m_Accounts.teamForAgentID(agentId).value_or(std::string());
    }

private:
    client::AccountList& m_Accounts;
    CPrefPaneController& m_Controller;
};

// Flattens a typed notification into text pairs, the form the event handlers take. Strings are
// copied and 32-bit and 64-bit integers are written in decimal, so an int32_t 5 becomes "5". A
// value of another type is left out together with its key, so a handler sees such a key as absent.
std::vector<std::pair<std::string, std::string>> EventPairs(const NotificationDictionary& dictionary) {
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& [key, value] : dictionary.Values()) {
        if (const auto* text = std::get_if<std::string>(&value)) values.emplace_back(key, *text);
        else if (const auto* small = std::get_if<int32_t>(&value)) values.emplace_back(key, std::to_string(*small));
        else if (const auto* large = std::get_if<int64_t>(&value)) values.emplace_back(key, std::to_string(*large));
    }
    return values;
}

}  // namespace

// m_Ports is copied from the ports as the caller gave them. The callbacks filled in below change
// just the local copy, which is then moved into the controller, so m_Ports does not contain them.
// Use m_Ports afterwards, because the local one has been moved from.
CPrefPaneWindow::CPrefPaneWindow(client::AccountList& accounts, platform::CEventLoop& loop, SPrefPanePorts ports,
                                 SPrefPaneWindowOptions options, QWidget* parent)
    : QWidget(parent), m_Accounts(accounts), m_Loop(loop), m_Ports(ports), m_Options(std::move(options)) {
    // The projects line counts this user's locks from the locked-files tab's list.
    if (!ports.backup.myLocks)
        ports.backup.myLocks = [this] { return m_Locks ? static_cast<int>(m_Locks->myLocks().size()) : 0; };
    // ... and the sync violations from its own copy of the violations list.
    if (!ports.backup.violations) ports.backup.violations = [this] { return m_Violations ? m_Violations->Count() : 0; };
    // Asked by the controller whenever it needs the extra tabs, so the answer follows the pages'
    // present state. Before the projects pages are made, or when there is no agent port for them,
    // the list is empty.
    ports.extraTabs = [this] {
        std::vector<std::string> ids;
        if (m_ProjectsPages && m_ProjectsPages->projectsShown()) ids.push_back(kProjectsTab);
        if (m_ProjectsPages && m_ProjectsPages->folderShown()) ids.push_back(kFolderProjectsTab);
        return ids;
    };
    // m_Controller is still null while this constructor runs, and m_Loaded is not yet set while
    // Load() runs. ModelChanged and BackupChanged check both, so a call through the host interface
    // at that time returns before it touches a label that does not exist.
    m_Controller = std::make_unique<CPrefPaneController>(accounts, loop, std::move(ports), static_cast<IPrefPaneHost&>(*this));
    setWindowTitle(QText(client::FormatLocalized("PrefPane.Settings", "%s Settings", "Brimo Quillfen")));
    setAccessibleName(windowTitle());
    auto* layout = new QVBoxLayout(this);
    m_Tabs = new QTabWidget(this);
    m_Tabs->setAccessibleName(tr("Settings tabs"));
    layout->addWidget(m_Tabs);
    // When loading fails the window keeps an empty tab widget. No page is made and no observer is
    // registered, and the handlers for events, settings and connection status return at once
    // because m_Loaded is false.
    m_Loaded = m_Controller->Load();
    if (!m_Loaded) return;

    // The folder that holds the settings file: "/a/b/x.plist" gives "/a/b". The bandwidth and
    // debug tabs work in the same folder.
    const std::string folder = m_Controller->Settings().path().substr(0, m_Controller->Settings().path().rfind('/'));
    // The order of m_Pages is the order of the tabs, since RebuildTabs walks it from front to
    // back. A page stays in this list while its tab is hidden, so a new page must be added here at
    // the place where its tab should appear.
    m_Pages.emplace_back(kGeneralTab, MakeGeneralTab());
    m_BackupTab = new CBackupTabWidget(*m_Controller->Backup(), m_Options.openFolder, this);
    m_Pages.emplace_back(kFoldersTab, m_BackupTab);
    // A port from the options wins. Without one, a bus port is made only if the bus is to be
    // observed. With neither, there are no projects pages and no violations list, which is why
    // later code checks m_ProjectsPages and m_Violations for null.
    projects::IAgentPort* projectsPort = m_Options.projectsPort;
    if (!projectsPort && m_Options.observeBus) {
        m_ProjectsBusPort = std::make_unique<projects::CBusAgentPort>();
        projectsPort = m_ProjectsBusPort.get();
    }
    if (projectsPort) {
        SProjectsPagesOptions pages;
        // A function rather than a pointer, so that the pages get the controller's current
        // settings at each call, and null once the controller is gone.
        pages.settings = [this] { return m_Controller ? &m_Controller->Settings() : nullptr; };
        pages.settingsChanged = [this](const std::string& agentId, unsigned hint) {
            m_Ports.notifier->SettingsChanged(agentId, hint);
        };
        pages.openFolder = m_Options.openFolder;
        pages.selectiveSync = m_Options.selectiveSync;
        pages.openSubscribeDialog = m_Options.openSubscribeDialog;
        pages.volumeExcluded = [](unsigned mask, const std::string& path) { return IsVolumeExcluded(mask, path); };
        pages.branding = [](const std::string& text) {
            return ui::CBranding::Instance().ProcessString(QText(text)).toStdString();
        };
        pages.cachePath = m_Options.projectsCachePath;
        pages.agentId = m_Controller->AgentId();
        m_ProjectsPages = new CProjectsPages(*projectsPort, loop, std::move(pages), this);
        m_Pages.emplace_back(kProjectsTab, m_ProjectsPages->projectsPage());
        m_Pages.emplace_back(kFolderProjectsTab, m_ProjectsPages->folderPage());
        // Connected before start(), so that a change of the shown pages during the start is not
        // missed. The tabs that are made further down are added by the RebuildTabs call after the
        // last page.
        connect(m_ProjectsPages, &CProjectsPages::pagesChanged, this, [this] { RebuildTabs(); });
        m_ProjectsPages->start();
        // The general tab's projects lines: the subscribed projects' summary and the violations.
        m_ProjectsPages->list().AddClient(this, [this](const projects::SProjectsChange&) { ShowProjectsSummary(); });
        // Shares the agent port with the projects pages. Its second callback has the backup model
        // work out the projects status again, which in turn asks for Count() through the callback
        // set at the top.
        m_Violations = std::make_unique<CPaneViolations>(
            *projectsPort, loop, [this] { return m_Controller ? &m_Controller->Settings() : nullptr; },
            [this] {
                if (m_Controller && m_Controller->Backup()) m_Controller->Backup()->ShowProjectsStatus();
            });
        // The client above runs on changes alone, so the summary is also set once here from what
        // the list holds after start().
        ShowProjectsSummary();
    }

    CNetworkViewModel::TAdapterSource adapters = m_Options.adapters;
    if (!adapters) {
        // Read on the GUI thread: NetworkManager gets a short time-out, and the interfaces are
        // described without it when it is slow.
        adapters = [] {
            system::CNetworkAdapter::SSources sources;
            sources.busTimeout = 0.25;
            return system::CNetworkAdapter::GetAllNetworkAdapters(sources);
        };
    }
    // The facts are read from the account list at each call, so the network view does not work
    // with values from the time the window was made.
    auto accountFacts = [this] {
        SAccountFacts facts;
        facts.backupEnabled = m_Accounts.backupEnabled();
        facts.hasBackupPaths = m_Accounts.hasBackupPaths();
        facts.syncEnabled = m_Accounts.syncEnabled();
        return facts;
    };
    m_NetworkView = new CNetworkViewWidget(folder + "/network_adapters.plist", adapters, accountFacts,
                                           *m_Ports.notifier, m_Options.watchNetwork, this);
    m_Pages.emplace_back(kBandwidthTab, m_NetworkView);
    m_Pages.emplace_back(kLockedFilesTab, MakeLockedFilesTab());
    m_DebugTab = new CDebugTabWidget({folder, m_Controller->AgentId(), "", ""}, *m_Ports.notifier, this);
    m_Pages.emplace_back(kDebugTab, m_DebugTab);
    m_Pages.emplace_back(kAboutTab, MakeAboutTab());
    // The identifier travels with the page as a property, because the visible title is translated
    // and the index shifts when tabs come and go. currentTab and SelectTab both read it, so it has
    // to be set before the RebuildTabs call below.
    for (auto& [id, page] : m_Pages) page->setProperty("tabIdentifier", QText(id));

    RebuildTabs();
    // Connected after the first RebuildTabs, so filling the tab widget is not reported as a
    // selection. Later rebuilds also change the current tab, and m_Updating holds those back.
    connect(m_Tabs, &QTabWidget::currentChanged, this, [this] {
        if (m_Updating) return;
        m_Controller->TabSelected(currentTab());
        if (currentTab() == kDebugTab) m_DebugTab->refresh();
    });
    // The widgets were made without their texts. These two calls fill them from the controller,
    // and may rebuild the tabs if the number of shown pages has changed since.
    ModelChanged();
    BackupChanged();
    // Branded now, and again when the agent rewrites the branding.
    ui::RegisterBrandedWindow(this);
    // Comes last because onAgentEvent and onSettingsChanged use m_DebugTab and m_NetworkView
    // without a null check. A notification must not arrive before those pages exist.
    if (m_Options.observeBus) ObserveBus();
    resize(720, 560);
}

// The order matters. The bus observers go first, so that no notification reaches a window that is
// half taken down. The locked-files list goes before the controller because its account view holds
// a reference to it, and the violations list before the bus port it was given.
CPrefPaneWindow::~CPrefPaneWindow() {
    if (m_Observing) RemoveAgentObserver(&m_Observer);
    // The controller's timers and the list's observers go before the widgets they update.
    m_Locks.reset();
    m_Violations.reset();
    // The pages leave the agent port before it goes.
    delete m_ProjectsPages;
    // Qt would delete the pages as children of the window, but only in the base class destructor,
    // after the members and with them m_ProjectsBusPort are gone. Hence the explicit delete, and
    // the null for the callbacks that test this pointer.
    m_ProjectsPages = nullptr;
    m_Controller.reset();
}

// The four registrations share the address of m_Observer as their token, and the destructor
// removes them by that token. The window travels as the context pointer instead of a capture, so
// the callbacks must not run after the window is gone.
void CPrefPaneWindow::ObserveBus() {
    m_Observing = true;
    RegisterAgentSettingsObserver(&m_Observer, this, [](void* context, const std::optional<std::string>& agentId,
                                                        unsigned hint) {
        auto* self = static_cast<CPrefPaneWindow*>(context);
        // A notification without an agent ID is taken to be for agent "1".
        const std::string id = agentId.value_or("1");
        // The account list hears of the change before the window passes it on, so the pages that
        // ask the list in onSettingsChanged do so after it was told.
        self->m_Accounts.notifyAgentSettings(hint, id);
        self->onSettingsChanged(id, hint);
    });
    RegisterConnectionStatusObserver(&m_Observer, this, [](void* context, const std::optional<std::string>&,
                                                           int status, long timestamp) {
        static_cast<CPrefPaneWindow*>(context)->onConnectionStatus(status, timestamp);
    });
    // Only the message text is passed on. There is no m_Loaded check here, because the observers
    // are registered after a successful load and m_Controller then lives until the destructor has
    // removed them.
    RegisterAgentErrorObserver(&m_Observer, this, [](void* context, const std::optional<std::string>&,
                                                     const std::string&, const std::string& message, int, int) {
        static_cast<CPrefPaneWindow*>(context)->m_Controller->OnAgentError(message);
    });
    // An event without a name is dropped, since the handlers tell events apart by name. The
    // dictionary becomes text pairs before it is passed on.
    RegisterAgentEventObserver(&m_Observer, this, [](void* context, const std::optional<std::string>&,
                                                     const std::optional<std::string>& eventName,
                                                     const NotificationDictionary& dictionary) {
        if (!eventName) return;
        static_cast<CPrefPaneWindow*>(context)->onAgentEvent(*eventName, EventPairs(dictionary));
    });
}

// Copies count, files and bytes of the subscribed projects into the backup model. It sets no label
// itself: BackupChanged reads the projects lines from that same model. Without the pages, the
// controller or the backup model it does nothing.
void CPrefPaneWindow::ShowProjectsSummary() {
    if (!m_ProjectsPages || !m_Controller || !m_Controller->Backup()) return;
    const projects::CProjectsList& list = m_ProjectsPages->list();
    m_Controller->Backup()->SetProjectsSummary(static_cast<int64_t>(list.subscribedProjectsCount()),
                                               list.subscribedProjectsFiles(), list.subscribedProjectsBytes());
}

// Gives an empty string when there is no tab at all, as after a failed load or during a rebuild.
std::string CPrefPaneWindow::currentTab() const {
    QWidget* page = m_Tabs->currentWidget();
    return page ? page->property("tabIdentifier").toString().toStdString() : std::string();
}

// Unlike SelectTab, which moves the tab widget directly, this hands the request to the controller.
// Callers from outside and the agent's events come this way, and the call is ignored when the
// settings were not loaded.
void CPrefPaneWindow::selectTab(const std::string& identifier) {
    if (m_Loaded) m_Controller->SelectTabWithIdentifier(identifier);
}

// Goes through the tabs now in the widget, not through m_Pages, so an identifier that is unknown
// or whose tab is hidden leaves the current tab as it is.
void CPrefPaneWindow::SelectTab(const std::string& identifier) {
    for (int i = 0; i < m_Tabs->count(); ++i) {
        if (m_Tabs->widget(i)->property("tabIdentifier").toString().toStdString() == identifier) {
            m_Tabs->setCurrentIndex(i);
            return;
        }
    }
}

void CPrefPaneWindow::ShowAdvancedSettings() {
    // One at a time: a new one replaces an open one, which saves as it closes.
    if (m_Advanced) m_Advanced->close();
    // An unknown program folder gives an empty path rather than "/quillfen-uninstall" at the root
    // of the file system.
    const std::string uninstaller =
        m_Ports.programFolder.empty() ? std::string() : m_Ports.programFolder + "/quillfen-uninstall";
    m_Advanced = new CAdvancedSettingsWindow([this] { return &m_Controller->Settings(); }, *m_Ports.notifier,
                                             m_Ports.startProgram, uninstaller, this);
    // The window deletes itself when it is closed, so nothing here may keep using it after that.
    m_Advanced->setAttribute(Qt::WA_DeleteOnClose);
    m_Advanced->open();
}

// Takes out the tabs and adds the shown pages again in the order of m_Pages. removeTab does not
// delete the page, so the widgets keep their contents. The current tab is remembered by its
// identifier because its index may change. If that tab is no longer shown, SelectTab finds nothing
// and the first tab added stays current.
void CPrefPaneWindow::RebuildTabs() {
    const auto ids = m_Controller->TabIds();
    const std::string current = currentTab();
    // Removing and adding tabs emits currentChanged several times. The flag keeps the controller
    // from hearing of these passing selections.
    m_Updating = true;
    while (m_Tabs->count() > 0) m_Tabs->removeTab(0);
    for (const auto& [id, page] : m_Pages) {
        const bool shown = std::find(ids.begin(), ids.end(), id) != ids.end();
        // A page without a tab must be hidden explicitly. It is still a child widget and would
        // otherwise be drawn over the window's contents.
        page->setVisible(shown);
        if (!shown) continue;
        // The identifier serves as the title for a page that has no translated title in the list
        // below.
        QString title = QText(id);
        if (id == kGeneralTab) title = tr("General");
        else if (id == kFoldersTab) title = tr("Backup");
        else if (id == kProjectsTab) title = tr("Projects");
        else if (id == kFolderProjectsTab) title = tr("Folder Projects");
        else if (id == kBandwidthTab) title = tr("Bandwidth");
        else if (id == kLockedFilesTab) title = tr("Locked Files");
        else if (id == kDebugTab) title = tr("Debug");
        else if (id == kAboutTab) title = tr("About");
        m_Tabs->addTab(page, title);
    }
    SelectTab(current);
    // The flag is a plain bool and not a counter, so it is false after this call even if the
    // caller had set it. ModelChanged therefore finishes its own updates before it calls this
    // method.
    m_Updating = false;
}

// Makes the widgets and connects them, but leaves the changing texts, ticks and visibility to
// ModelChanged and BackupChanged. The members set here must exist before either of those gets past
// its checks.
QWidget* CPrefPaneWindow::MakeGeneralTab() {
    auto* page = new QWidget(this);
    page->setAccessibleName(tr("General"));
    auto* layout = new QVBoxLayout(page);

    auto* account = new QGroupBox(tr("Account"), page);
    auto* form = new QFormLayout(account);
    m_UserLine = new QLabel(account);
    m_UserLine->setAccessibleName(tr("User"));
    m_DesktopName = new QLabel(account);
    m_DesktopName->setAccessibleName(tr("Computer name"));
    // Names come from settings and the network: shown as they are, never read as markup.
    m_UserLine->setTextFormat(Qt::PlainText);
    m_DesktopName->setTextFormat(Qt::PlainText);
    form->addRow(tr("User:"), m_UserLine);
    form->addRow(tr("Computer:"), m_DesktopName);
    layout->addWidget(account);

    auto* connection = new QGroupBox(tr("Connection"), page);
    auto* lines = new QVBoxLayout(connection);
    m_StatusLine = new QLabel(connection);
    m_StatusLine->setAccessibleName(tr("Connection status"));
    m_DetailLine = new QLabel(connection);
    m_DetailLine->setAccessibleName(tr("Connection details"));
    m_DetailLine->setWordWrap(true);
    // Rich text, unlike the lines around it, because ModelChanged fills this label with the HTML
    // from LinkedTextHtml. An activated link goes to the controller and is not opened by Qt.
    m_DetailLine->setTextFormat(Qt::RichText);
    m_DetailLine->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(m_DetailLine, &QLabel::linkActivated, this,
            [this](const QString& url) { m_Controller->OpenLink(url.toStdString()); });
    m_LanPeerLine = new QLabel(connection);
    m_LanPeerLine->setAccessibleName(tr("LAN server in use"));
    m_StatusLine->setTextFormat(Qt::PlainText);
    m_LanPeerLine->setTextFormat(Qt::PlainText);
    auto* row = new QHBoxLayout();
    row->addWidget(m_StatusLine, 1);
    m_ConnectButton = new QPushButton(connection);
    m_ConnectButton->setAccessibleName(tr("Pause or resume"));
    connect(m_ConnectButton, &QPushButton::clicked, this, [this] { m_Controller->ConnectButtonClicked(); });
    row->addWidget(m_ConnectButton);
    lines->addLayout(row);
    lines->addWidget(m_DetailLine);
    lines->addWidget(m_LanPeerLine);
    auto* progress = new QHBoxLayout();
    auto* showProgress = new QPushButton(tr("Show Progress"), connection);
    connect(showProgress, &QPushButton::clicked, this, [this] { m_Controller->ShowProgress(); });
    m_RestoreProgress = new QPushButton(tr("Restore Progress"), connection);
    connect(m_RestoreProgress, &QPushButton::clicked, this, [this] { m_Controller->ShowRestoreProgress(); });
    progress->addWidget(showProgress);
    progress->addWidget(m_RestoreProgress);
    progress->addStretch(1);
    lines->addLayout(progress);
    layout->addWidget(connection);

    // The backup and projects blocks: an icon and two lines each; the lines' links are the tray
    // application's commands.
    auto statusLabel = [this](QWidget* parent, const QString& name) {
        auto* label = new QLabel(parent);
        label->setAccessibleName(name);
        label->setTextFormat(Qt::RichText);
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        // With external links on, Qt would open the address itself and not emit linkActivated, and
        // the controller would not get the link.
        label->setOpenExternalLinks(false);
        label->setWordWrap(true);
        connect(label, &QLabel::linkActivated, this,
                [this](const QString& url) { m_Controller->OpenLink(url.toStdString()); });
        return label;
    };
    // The three labels are passed as references to pointers, so one call makes the widgets and
    // also sets the members that BackupChanged fills later. The returned box is kept to hide or
    // show the block as a whole.
    auto block = [&](const QString& title, QLabel*& image, QLabel*& first, QLabel*& second) {
        auto* box = new QGroupBox(title, page);
        auto* row = new QHBoxLayout(box);
        image = new QLabel(box);
        // The fixed size keeps the texts in place when the status has no icon and the pixmap is
        // empty. BackupChanged draws the icons at 20 by 20, which fits inside.
        image->setFixedSize(24, 24);
        auto* texts = new QVBoxLayout();
        first = statusLabel(box, title + tr(" summary"));
        second = statusLabel(box, title + tr(" status"));
        texts->addWidget(first);
        texts->addWidget(second);
        row->addWidget(image, 0, Qt::AlignTop);
        row->addLayout(texts, 1);
        layout->addWidget(box);
        return box;
    };
    m_BackupBox = block(tr("Backup"), m_BackupImage, m_Backup1, m_Backup2);
    m_ProjectsBox = block(tr("Projects"), m_ProjectsImage, m_Projects1, m_Projects2);

    m_StartOnLogin = new QCheckBox(tr("Start Brimo Quillfen on login"), page);
    // toggled is also emitted when ModelChanged calls setChecked. Without the m_Updating test, a
    // mere refresh would be written back as if the user had clicked.
    connect(m_StartOnLogin, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_Updating) m_Controller->SetStartOnLogin(on);
    });
    layout->addWidget(m_StartOnLogin);
    m_AskForPassword = new QCheckBox(tr("Ask for the online password before the settings open"), page);
    // The same guard as above. The authenticate callback goes along to the controller, and
    // ModelChanged disables this box when there is none.
    connect(m_AskForPassword, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_Updating) m_Controller->SetAskForPassword(on, m_Options.authenticate);
    });
    layout->addWidget(m_AskForPassword);

    auto* accounts = new QHBoxLayout();
    m_AccountChooser = new QComboBox(page);
    m_AccountChooser->setAccessibleName(tr("Accounts"));
    m_DeleteAccount = new QPushButton(tr("Delete Account..."), page);
    // The agent ID is the item's data and not its visible text. An empty chooser has index -1, and
    // then nothing is deleted.
    connect(m_DeleteAccount, &QPushButton::clicked, this, [this] {
        if (m_AccountChooser->currentIndex() >= 0)
            m_Controller->DeleteAccount(m_AccountChooser->currentData().toString().toStdString());
    });
    auto* newAccount = new QPushButton(tr("New Account..."), page);
    connect(newAccount, &QPushButton::clicked, this, [this] { m_Controller->NewAccount(); });
    accounts->addWidget(m_AccountChooser, 1);
    accounts->addWidget(m_DeleteAccount);
    accounts->addWidget(newAccount);
    layout->addLayout(accounts);

    auto* support = new QHBoxLayout();
    auto* deviceInfo = new QPushButton(tr("Copy Device Info"), page);
    connect(deviceInfo, &QPushButton::clicked, this, [this] { m_Controller->CopyDeviceInfo(); });
    auto* copyLogs = new QPushButton(tr("Copy Logs"), page);
    connect(copyLogs, &QPushButton::clicked, this, [this] { m_Controller->CopyLogs(); });
    auto* contact = new QPushButton(tr("Contact Support"), page);
    connect(contact, &QPushButton::clicked, this, [this] { m_Controller->ContactSupport(); });
    support->addWidget(deviceInfo);
    support->addWidget(copyLogs);
    support->addWidget(contact);
    support->addStretch(1);
    auto* advanced = new QPushButton(tr("Advanced..."), page);
    advanced->setAccessibleName(tr("Advanced settings"));
    connect(advanced, &QPushButton::clicked, this, [this] { ShowAdvancedSettings(); });
    support->addWidget(advanced);
    layout->addLayout(support);

    auto* eula = new QPushButton(
        QText(client::LocalizedText("PrefPane.ReadEULA", "Read terms of End User License and Privacy Agreement")), page);
    eula->setFlat(true);
    eula->setStyleSheet(QStringLiteral("color: #0080C6; text-align: left;"));
    eula->setCursor(Qt::PointingHandCursor);
    connect(eula, &QPushButton::clicked, this, [this] { m_Controller->OpenEula(); });
    layout->addWidget(eula);
    layout->addStretch(1);
    return page;
}

// Needs m_Controller, as the account view refers to it. The channel and the account view are
// members made before the list because the list works with them, and the destructor takes the list
// down first.
QWidget* CPrefPaneWindow::MakeLockedFilesTab() {
    auto* page = new QWidget(this);
    page->setAccessibleName(tr("Locked Files"));
    auto* layout = new QVBoxLayout(page);
    m_LockList = new QListWidget(page);
    m_LockList->setAccessibleName(tr("Locked files"));
    layout->addWidget(m_LockList);
    m_LockChannel = std::make_unique<collab::CBusAgentChannel>();
    m_LockAccount = std::make_unique<CLockAccount>(m_Accounts, *m_Controller);
    // No popups: the settings program's list ignores the answers to lock requests.
    m_Locks = std::make_unique<collab::LockedFilesList>(*m_LockChannel, *m_LockAccount, nullptr);
    // The lock that changed is ignored and the whole list is shown again. The projects status is
    // worked out anew as well, since it counts this user's locks from the same list.
    m_Locks->AddObserver([this](const collab::Lock&) {
        ShowLocks();
        if (m_Controller && m_Controller->Backup()) m_Controller->Backup()->ShowProjectsStatus();
    });
    ShowLocks();
    return page;
}

// Entries that are no longer locked can still be in the list and are skipped. The holder is added
// when known: path "/a/b" with holder "h" shows as "/a/b  (h)", and without a holder just as
// "/a/b".
void CPrefPaneWindow::ShowLocks() {
    m_LockList->clear();
    for (const auto& lock : m_Locks->Locks()) {
        if (!lock.locked) continue;
        QString text = QText(lock.path);
        if (!lock.lockHolder.empty()) text += QStringLiteral("  (") + QText(lock.lockHolder) + QStringLiteral(")");
        m_LockList->addItem(text);
    }
}

QWidget* CPrefPaneWindow::MakeAboutTab() {
    auto* page = new QWidget(this);
    page->setAccessibleName(tr("About"));
    auto* layout = new QVBoxLayout(page);
    auto* logo = new QLabel(page);
    // The logo label gets no picture here. The property marks it for the branding code, which
    // finds its labels by this tag.
    logo->setProperty(ui::kBrandingTagProperty, ui::kLogoTag);
    layout->addWidget(logo);
    // The branding replaces the placeholder; the template is kept to brand it again.
    const QString brandedTitle =
        QStringLiteral("$(BRAND_LONG_NAME) %1").arg(QString::fromLatin1(CPrefPaneController::kVersion));
    m_AboutTitle = new QLabel(brandedTitle, page);
    // ApplyBranding looks for this property name on the window's labels. Another label with the
    // brand in its text needs the same property, or its placeholder is gone after the first
    // branding and can't be replaced again.
    m_AboutTitle->setProperty("brandingTemplate", brandedTitle);
    m_AboutTitle->setAccessibleName(tr("Program and version"));
    m_AboutTitle->setTextFormat(Qt::PlainText);
    QFont font = m_AboutTitle->font();
    font.setBold(true);
    m_AboutTitle->setFont(font);
    layout->addWidget(m_AboutTitle);
    m_DeviceInfo = new QLabel(page);
    m_DeviceInfo->setAccessibleName(tr("Device information"));
    m_DeviceInfo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(m_DeviceInfo);
    auto* copyId = new QPushButton(tr("Copy Device ID"), page);
    connect(copyId, &QPushButton::clicked, this, [this] { m_Controller->CopyDeviceId(); });
    layout->addWidget(copyId, 0, Qt::AlignLeft);
    layout->addStretch(1);
    return page;
}

// Writes the controller's present state into the general and about tabs. It can be called at any
// time: before the load has succeeded it returns, and m_Updating keeps the checkboxes from
// reporting the values set here as clicks.
void CPrefPaneWindow::ModelChanged() {
    if (!m_Loaded || !m_Controller) return;
    m_Updating = true;
    m_UserLine->setText(QText(m_Controller->UserLine()));
    m_DesktopName->setText(QText(m_Controller->DesktopName()));
    m_StatusLine->setText(QText(m_Controller->StatusLine()));
    {
        SLinkedText detail;
        detail.text = m_Controller->DetailLine();
        detail.url = m_Controller->DetailLink();
        // The link covers the whole text or nothing: a detail of 12 bytes with an address gets
        // length 12, and one without an address gets 0.
        detail.linkLength = detail.url.empty() ? 0 : detail.text.size();
        detail.color = kAlertColor;
        m_DetailLine->setText(LinkedTextHtml(detail));
    }
    m_LanPeerLine->setText(QText(m_Controller->LanPeerLine()));
    m_LanPeerLine->setVisible(!m_Controller->LanPeerLine().empty());
    m_ConnectButton->setText(QText(m_Controller->ConnectButtonTitle()));
    const bool locked = m_Controller->ConfigLocked();
    // A locked configuration greys out the pause button and both checkboxes, but their values are
    // still shown.
    m_ConnectButton->setEnabled(!locked);
    m_StartOnLogin->setEnabled(!locked);
    m_StartOnLogin->setChecked(m_Controller->StartOnLogin());
    m_AskForPassword->setEnabled(!locked && m_Options.authenticate != nullptr);
    m_AskForPassword->setChecked(m_Controller->AskForPassword());
    // clear() loses the selection, so the chosen agent ID is kept and looked up again after the
    // refill. If that account is gone, the first entry stays selected.
    const QString chosen = m_AccountChooser->currentData().toString();
    m_AccountChooser->clear();
    // Every account, the edited one first: a chooser of the other accounts alone was empty on
    // the usual one-account computer. Deleting the first one is refused with a message.
    for (const auto& id : m_Controller->AccountChoices()) {
        auto account = m_Accounts.accountForAgentID(id);
        // An account that can't be found or has no name is shown by its ID: agent "2" gives
        // "Account 2", while one with the name "N" gives "N (2)".
        std::string label = account ? account->agentSettings().fullName() : std::string();
        label = label.empty() ? "Account " + id : label + " (" + id + ")";
        m_AccountChooser->addItem(QText(label), QText(id));
    }
    if (int index = m_AccountChooser->findData(chosen); index >= 0) m_AccountChooser->setCurrentIndex(index);
    // With one account there is nothing to choose, so the chooser just shows it.
    m_AccountChooser->setEnabled(m_AccountChooser->count() > 1);
    m_DeleteAccount->setEnabled(!m_Controller->DeletableAccounts().empty());
    m_DeviceInfo->setText(QText(m_Controller->DeviceInfoText()));
    // Cleared before the tab check, as RebuildTabs sets and clears the same flag itself.
    m_Updating = false;
    const auto ids = m_Controller->TabIds();
    // Counts the pages that should have a tab and compares that with the tabs there are. Six
    // wanted and six present leaves the tabs alone, while seven wanted rebuilds them. This spares
    // an ordinary refresh the removal and adding of tabs.
    int shown = 0;
    for (const auto& page : m_Pages)
        if (std::find(ids.begin(), ids.end(), page.first) != ids.end()) ++shown;
    if (shown != m_Tabs->count()) RebuildTabs();
}

// Fills the backup and projects blocks and passes the refresh on to the backup tab. m_Loaded is
// already true while the constructor is still making the pages, so m_Backup1 is tested to find out
// whether the general tab's labels exist.
void CPrefPaneWindow::BackupChanged() {
    if (!m_Loaded || !m_Controller || !m_Controller->Backup() || !m_Backup1) return;
    CBackupTab& tab = *m_Controller->Backup();
    auto image = [this](QLabel* label, EStatusImage kind) {
        // SP_CustomBase stands for "no icon" here. A status without a picture keeps it and sets an
        // empty pixmap, which clears the icon of the previous status.
        QStyle::StandardPixmap icon = QStyle::SP_CustomBase;
        switch (kind) {
            case EStatusImage::kSyncing: icon = QStyle::SP_BrowserReload; break;
            case EStatusImage::kInSync: icon = QStyle::SP_DialogApplyButton; break;
            case EStatusImage::kPermissionViolation: icon = QStyle::SP_MessageBoxWarning; break;
            case EStatusImage::kNone: break;
        }
        label->setPixmap(icon == QStyle::SP_CustomBase ? QPixmap() : style()->standardIcon(icon).pixmap(20, 20));
    };
    m_Backup1->setText(LinkedTextHtml(tab.BackupLine1()));
    m_Backup2->setText(LinkedTextHtml(tab.BackupLine2()));
    image(m_BackupImage, tab.BackupImage());
    m_BackupBox->setVisible(tab.BackupShown());
    m_Projects1->setText(LinkedTextHtml(tab.ProjectsLine1()));
    m_Projects2->setText(LinkedTextHtml(tab.ProjectsLine2()));
    image(m_ProjectsImage, tab.ProjectsImage());
    m_ProjectsBox->setVisible(tab.ProjectsShown());
    m_RestoreProgress->setVisible(tab.RestoreProgressShown());
    // The backup tab is made after the general tab, so it can still be null when this runs during
    // construction.
    if (m_BackupTab) m_BackupTab->refresh();
    const auto ids = m_Controller->TabIds();
    int shown = 0;
    for (const auto& page : m_Pages)
        if (std::find(ids.begin(), ids.end(), page.first) != ids.end()) ++shown;
    if (!m_Pages.empty() && shown != m_Tabs->count()) RebuildTabs();
}

// Turns the message box's answer into the index of the button in question.buttons:
// kFirstButtonReturn gives 0 and the next code gives 1. An answer below the first button's code
// gives -1, so done must be ready for a value that is no index.
void CPrefPaneWindow::Ask(const SQuestion& question, std::function<void(int)> done) {
    ui::SMessageBox box;
    box.title = QText(question.title);
    box.text = QText(question.text);
    box.icon = question.critical ? QMessageBox::Critical : QMessageBox::Question;
    for (const auto& button : question.buttons) box.buttons.push_back(QText(button));
    box.escapeButton = question.escapeButton;
    ui::ShowWindowModalMessageBox(this, box, [done = std::move(done)](int answer) {
        done(answer >= ui::kFirstButtonReturn ? answer - ui::kFirstButtonReturn : -1);
    });
}

void CPrefPaneWindow::SelectFirstTab() {
    if (m_Tabs->count() > 0) m_Tabs->setCurrentIndex(0);
}

// The hint is a set of bits and just one matters here: 0xA contains 0x8 and goes on, while 0x6
// does not and returns.
void CPrefPaneWindow::ApplyBranding(unsigned hint) {
    constexpr unsigned kBrandingHint = 0x8;
    if (!(hint & kBrandingHint)) return;
    // Texts that name the brand are put back to their templates, then branded anew.
    for (QLabel* label : findChildren<QLabel*>()) {
        // A label without the property gives an invalid QVariant and keeps its text, so just the
        // labels that registered a template are reset.
        const QVariant text = label->property("brandingTemplate");
        if (text.isValid()) label->setText(text.toString());
    }
    // Must follow the loop: the branding replaces placeholders, and the labels have them again
    // only once their templates are back.
    ui::OnBrandingSettingsChanged(hint);
}

void CPrefPaneWindow::ShowAlert(const std::string& text) {
    ui::SMessageBox box;
    box.title = QText(client::FormatLocalized("PrefPane.Settings", "%s Settings", "Brimo Quillfen"));
    box.text = QText(text);
    box.icon = QMessageBox::Warning;
    box.buttons = {QText(client::LocalizedText("PrefPane.OK", "OK"))};
    ui::ShowWindowModalMessageBox(this, box, [](int) {});
}

// Passes true to done for the second button alone, which carries confirmTitle. Cancel, the Escape
// key, which is tied to button 0, and other answers give false.
void CPrefPaneWindow::Confirm(const std::string& text, const std::string& confirmTitle,
                              std::function<void(bool)> done) {
    ui::SMessageBox box;
    box.title = QStringLiteral("Brimo Quillfen");
    box.text = QText(text);
    box.icon = QMessageBox::Critical;
    // Cancel first: the default button never deletes.
    box.buttons = {QText(client::LocalizedText("DeleteAccount.Cancel", "Cancel")), QText(confirmTitle)};
    box.escapeButton = 0;
    ui::ShowWindowModalMessageBox(this, box, [done = std::move(done)](int answer) {
        done(answer == ui::kSecondButtonReturn);
    });
}

void CPrefPaneWindow::CopyToClipboard(const std::string& text) {
    QApplication::clipboard()->setText(QText(text));
}

// The controller handles the event before the pages do. A "preferences_select_tab" event also
// switches to the tab named by its "tab" value, and is still passed on to the debug, network and
// locked-files parts like other events.
void CPrefPaneWindow::onAgentEvent(const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& values) {
    if (!m_Loaded) return;
    m_Controller->OnAgentEvent(name, values);
    if (name == "preferences_select_tab") {
        for (const auto& [key, value] : values)
            if (key == "tab") selectTab(value);
    }
    m_DebugTab->onAgentEvent(name, values);
    m_NetworkView->onAgentEvent(name, values);
    if (m_Locks) m_Locks->HandleEvent(name, collab::TEventValues(values.begin(), values.end()));
}

// Branding, projects and violations belong to the edited account, so they react to its agent ID
// alone. The controller, the debug tab and the network view are told about other agents too and
// get the ID to decide for themselves.
void CPrefPaneWindow::onSettingsChanged(const std::string& agentId, unsigned hint) {
    if (!m_Loaded) return;
    if (agentId == m_Controller->AgentId()) ApplyBranding(hint);
    if (m_ProjectsPages && agentId == m_Controller->AgentId()) m_ProjectsPages->onSettingsChanged();
    if (m_Violations && agentId == m_Controller->AgentId()) m_Violations->OnSettingsChanged();
    m_Controller->NotifyAgentSettings(hint, agentId);
    m_DebugTab->onSettingsChanged(agentId, hint);
    m_NetworkView->onSettingsChanged(agentId, hint);
}

void CPrefPaneWindow::onConnectionStatus(int status, long timestamp) {
    if (!m_Loaded) return;
    m_Controller->OnConnectionStatus(status, timestamp);
    m_NetworkView->onConnectionStatus(status);
}

// Qt can send show events repeatedly, for instance when a minimised window comes back. m_Shown
// lets DidSelect run once until the window has been hidden again.
void CPrefPaneWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_Loaded || m_Shown) return;
    m_Shown = true;
    // currentChanged is not emitted when the window is merely shown, so a debug tab that is
    // already in front has to be refreshed here.
    if (currentTab() == kDebugTab) m_DebugTab->refresh();
    m_Controller->DidSelect(currentTab());
}

// The counterpart of showEvent: DidUnselect runs only after a DidSelect, so the two calls to the
// controller stay paired.
void CPrefPaneWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!m_Loaded || !m_Shown) return;
    m_Shown = false;
    m_Controller->DidUnselect();
}

}  // namespace velko::prefpane
