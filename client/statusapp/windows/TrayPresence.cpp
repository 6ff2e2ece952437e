/*
 * Builds the tray's desktop parts in the constructor, joins them through callbacks and then passes
 * calls on to them. Agent events arrive through the dispatcher and end in the icon model or in a
 * popup; a popup's button leads back out through the host, as an agent event or as a link to one
 * of the tray's own windows. Popup icons and licence documents share one fetcher, the licence
 * links come over the web API connection, and both use the same HTTP client. Several callbacks
 * test a weak pointer to m_Alive, which the destructor clears before it takes the parts down.
 * Agent events reach the object only after RegisterAgentEvents.
 */
#include "client/statusapp/windows/TrayPresence.h"

#include <QDBusConnection>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QTimer>

#include "client/common/agents/ProgramLog.h"
#include "client/common/web/WebApiConnection.h"
#include "client/statusapp/ui/DarkAppearance.h"
#include "client/statusapp/ui/DesktopNotifications.h"
#include "client/statusapp/ui/MessageContent.h"
#include "client/statusapp/ui/PopupFactory.h"
#include "client/statusapp/ui/PopupPlacement.h"
#include "client/statusapp/ui/StatusIconModel.h"
#include "client/statusapp/ui/StatusMenu.h"
#include "client/statusapp/ui/UserNotifications.h"
#include "client/statusapp/windows/Announcement.h"
#include "client/statusapp/windows/DocumentFetch.h"
#include "client/statusapp/windows/EulaOffer.h"
#include "client/statusapp/windows/EulaWindow.h"
#include "client/statusapp/windows/HardwareChanged.h"
#include "client/statusapp/windows/TrayHost.h"
#include "client/statusapp/windows/UnreadableFolder.h"
#include "common/contract/AgentEvents.h"

namespace velko::statusapp::windows {

namespace ev = contract::events;
using client::LogLine;

namespace {

// Gives an entry as text whichever type it was posted with, so the handlers compare and parse
// strings only; none when the key is missing. The last line relies on int64_t being the one type
// left: std::get throws on another.
std::optional<std::string> Value(const NotificationDictionary& info, const std::string& key) {
    const NotificationDictionary::Value* v = info.Find(key);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* i = std::get_if<int32_t>(v)) return std::to_string(*i);
    return std::to_string(std::get<int64_t>(*v));
}

// Goes through the text form, so a count may arrive as a number or as a string. A missing key,
// text with no leading number and a value beyond 64 bits all give 0; "12 files" gives 12, since
// std::stoll stops at the first character that is no digit.
int64_t Int64Value(const NotificationDictionary& info, const std::string& key) {
    const std::optional<std::string> text = Value(info, key);
    if (!text) return 0;
    try {
        return std::stoll(*text);
    } catch (...) {
        return 0;
    }
}

}  // namespace

// The parts are made in the order they use one another: web client, fetcher and API connection,
// then the popups, then the menu and icon, then the windows. Moving one up can leave a constructor
// or callback with a null member.
CTrayPresence::CTrayPresence(platform::CEventLoop& loop, ITrayHost& host, IUserInterface& fallback,
                             STrayPresenceOptions options)
    : m_Loop(loop), m_Host(host), m_Fallback(fallback) {
    CRunLoop runLoop(&loop);
    if (options.http) {
        // A client handed in is used as it stands: the size limit, the certificates and the start
        // below apply to the own client, and Halt() and the destructor release only that one.
        m_Http = options.http;
    } else {
        m_OwnHttp = std::make_unique<CCurlHttpClient>();
        m_OwnHttp->SetMaxResponseBody(kMaxDocumentBytes);
        if (!options.caFile.empty()) m_OwnHttp->SetCaFile(options.caFile);
        // A failed start is logged and construction goes on, so the icon, menu and popups still
        // come up.
        if (!m_OwnHttp->Initialize(runLoop)) LogLine("ERROR: the tray's web client cannot start");
        m_Http = m_OwnHttp.get();
    }
    m_Fetcher = std::make_unique<CHttpsFetcher>(*m_Http);
    m_Api = std::make_unique<web::CWebApiConnection>(*m_Http, runLoop, host.ApiBaseUrl());

    QDBusConnection bus = QDBusConnection::sessionBus();
    m_Appearance = std::make_unique<ui::CDarkAppearance>(bus);
    // Shared by pointer without ownership; the destructor withdraws it before the object goes.
    ui::CDarkAppearance::SetShared(m_Appearance.get());

    // Forcing notifications does not help without a session bus: popups are then windows, whatever
    // the options say.
    const bool notifications =
        bus.isConnected() && ui::UseDesktopNotifications(QGuiApplication::platformName(), options.forceNotifications);
    if (notifications) m_DesktopNotifications = std::make_unique<ui::CDesktopNotifications>(bus, "Brimo Quillfen");
    ui::TIconFetcher iconFetcher = [this, alive = std::weak_ptr<int>(m_Alive)](
                                       const std::string& url, std::function<void(std::optional<std::string>)> done) {
        if (alive.expired()) return;
        // A failed fetch reaches the popup as "no icon"; its error text is dropped here.
        const CResult<void> started = m_Fetcher->Fetch(url, ui::kMaxIconBytes, [done](CResult<std::string> body) {
            done(body ? std::optional<std::string>(body.Value()) : std::nullopt);
        });
        if (!started) LogLine("INFO: popup icon not fetched: " + started.Error().Text());
    };
    m_Factory = std::make_unique<ui::CPopupFactory>(m_DesktopNotifications.get(), notifications, iconFetcher);
    m_Notifications = std::make_unique<ui::CUserNotifications>(
        loop, *m_Factory, [this](const std::string& agentId, const std::string& event, const ui::TPairs& pairs) {
            // A "notification:" link is opened by the host and the return keeps the event from
            // being posted to the agent. Any other button, such as one with an https link, falls
            // through to PostAgentEvent with its pairs unchanged.
            for (const auto& [key, value] : pairs) {
                if (key == "link-url" && value.rfind("notification:", 0) == 0) {
                    m_Host.OpenNotificationLink(value);
                    return;
                }
            }
            m_Host.PostAgentEvent(agentId, event, pairs);
        });
    if (!notifications) ui::WatchScreensForMirroring(*m_Notifications, this);
    // Needs m_Notifications, so it comes after the manager is made; it gives the mirroring choice
    // its first value.
    SettingsChanged();

    m_Menu = std::make_unique<ui::CStatusMenu>(loop, host);
    m_Icon = std::make_unique<ui::CTrayIcon>(m_Menu->Menu(), m_Appearance.get(), options.iconHost);
    m_Icon->SetToolTip(QStringLiteral("Brimo Quillfen"));
    // The model's callback dereferences m_Icon, so the icon must exist before the model gets its
    // first status on the next line.
    m_IconModel = std::make_unique<ui::CStatusIconModel>(loop, [this](const std::string& name) { m_Icon->ShowImage(name); });
    m_IconModel->SetStatusItemIcon(0);

    m_EulaWindow = std::make_unique<CEulaWindow>(
        host, [this, alive = std::weak_ptr<int>(m_Alive)](const std::string& url,
                                                          std::function<void(CResult<std::string>)> done) {
            if (alive.expired()) return;
            const CResult<void> started = m_Fetcher->Fetch(url, kMaxDocumentBytes, done);
            // A request that could not start is answered through done as well, so the window hears
            // of it the same way as of a failed download.
            if (!started) done(started.Error());
        });
    // Window and offer need each other: the offer's callback shows the window, so the window is
    // made first and learns of the offer by SetOffer afterwards. The first callback fetches the
    // links, the second shows the agreement with them.
    m_EulaOffer = std::make_unique<CEulaOffer>(
        loop, host, [this](std::function<void(CResult<std::string>)> done) { FetchEulaLinks(std::move(done)); },
        [this](const SEulaLinks& links, bool remind) { m_EulaWindow->ShowAgreement(links, remind); },
        kEulaRetrySeconds * options.timeScale);
    m_EulaWindow->SetOffer(m_EulaOffer.get());
    m_HardwareWindow = std::make_unique<CHardwareChangedWindow>(host, options.loginItem ? *options.loginItem
                                                                                        : DesktopLoginItem());
    m_UnreadableWindow = std::make_unique<CUnreadableFolderWindow>(loop, host);
}

CTrayPresence::~CTrayPresence() {
    // First of all, so that no agent event reaches a handler whose parts are already gone.
    if (m_Dispatcher) m_Dispatcher->UnregisterTarget(this);
    // From here the callbacks holding a weak pointer find it expired and return. That includes a
    // release Halt() left waiting on the loop, which could otherwise run during the loop pass
    // below.
    m_Alive.reset();
    // Windows first: their callbacks reach the offer, the fetcher and the host.
    m_UnreadableWindow.reset();
    m_HardwareWindow.reset();
    m_EulaWindow.reset();
    m_EulaOffer.reset();
    m_IconModel.reset();
    m_Icon.reset();
    m_Menu.reset();
    m_Notifications.reset();
    m_Factory.reset();
    m_DesktopNotifications.reset();
    // Withdrawn only while it is still this object's: another presence may have set its own since.
    if (ui::CDarkAppearance::Shared() == m_Appearance.get()) ui::CDarkAppearance::SetShared(nullptr);
    m_Appearance.reset();
    // The connection and the fetcher refer to the HTTP client, so they go before it is halted.
    m_Api.reset();
    m_Fetcher.reset();
    if (m_OwnHttp && !m_Halted) {
        m_Halted = true;
        CCurlHttpClient* http = m_OwnHttp.get();
        if (m_Loop.BelongsToCurrentThread()) {
            http->Halt();
        } else {
            // Outside a run of the loop the release would wait for a run that never comes: one
            // pass of the loop releases it.
            const platform::CEventLoop::Id timer = m_Loop.AddTimer(m_Loop.Now(), 0, [http] { http->Halt(); });
            m_Loop.RunInMode(0, false);
            // Removed whether or not the pass fired it: the timer holds a raw pointer to a client
            // that is destroyed with the members right after this body.
            m_Loop.RemoveTimer(timer);
        }
    }
}

// May be called more than once: requests are cancelled each time, the own client is released once,
// guarded by m_Halted.
void CTrayPresence::Halt() {
    if (m_Api) m_Api->Cancel();
    if (m_Fetcher) m_Fetcher->CancelAll();
    if (m_Halted || !m_OwnHttp) return;
    // The client is released on a running loop only; the program's end may come outside a run
    // (a quit during the launch): then at the loop's next pass, or at the latest by the destructor.
    if (m_Loop.BelongsToCurrentThread()) {
        m_Halted = true;
        m_OwnHttp->Halt();
        return;
    }
    std::weak_ptr<int> alive = m_Alive;
    m_Loop.AddTimer(m_Loop.Now(), 0, [this, alive] {
        // Both tests are needed. The presence may be destroyed before the pass comes, and two
        // calls outside a run queue two timers, of which the second must find the work done.
        if (alive.expired() || m_Halted) return;
        m_Halted = true;
        m_OwnHttp->Halt();
    });
}

bool CTrayPresence::UsesDesktopNotifications() const { return m_DesktopNotifications != nullptr; }

void CTrayPresence::Show() { m_Icon->Show(); }

void CTrayPresence::RegisterAgentEvents(client::CAgentEventDispatcher& dispatcher) {
    // The first dispatcher stays for good; a later call is ignored, even with another one. It must
    // outlive the presence, whose destructor unregisters from it.
    if (m_Dispatcher) return;
    m_Dispatcher = &dispatcher;
    dispatcher.RegisterEventName(ev::kSyncProgress, this, &CTrayPresence::HandleSyncProgress);
    dispatcher.RegisterEventName(ev::kSyncCacheStatus, this, &CTrayPresence::HandleSyncCacheStatus);
    dispatcher.RegisterEventName(ev::kAnnouncement, this, &CTrayPresence::HandleAnnouncement);
}

void CTrayPresence::SettingsChanged() {
    // Exactly "1" turns it on; a missing setting or other text means off. The host's loaded value
    // is read, without reloading the file.
    m_Notifications->SetShowNotificationsWhenMirroring(m_Host.SettingValue("notifications_when_mirroring")
                                                           .value_or("") == "1");
}

void CTrayPresence::SaveScreenshot(const std::string& path, std::function<void(bool)> done) {
    ShootWhenIconPlaced(path, std::move(done), 0);
}

void CTrayPresence::ShootWhenIconPlaced(const std::string& path, std::function<void(bool)> done, int tries) {
    // A panel embeds the icon when it gets round to it, seconds later on a loaded machine: the
    // picture waits for the icon's place (at most 30 s), then gives it a moment to paint.
    constexpr int kMaxTries = 120;
    if (tries < kMaxTries && !m_Icon->ScreenGeometry().isValid()) {
        // With this as context, Qt drops the timer when the presence is destroyed; done is then
        // not called.
        QTimer::singleShot(250, this, [this, path, done, tries] { ShootWhenIconPlaced(path, done, tries + 1); });
        return;
    }
    QTimer::singleShot(1500, this, [this, path, done] {
        const QRect icon = m_Icon->ScreenGeometry();
        QMenu* menu = m_Menu->Menu();
        // The menu opens just under the icon: for an icon at (1800, 0), 24 high, bottomLeft() is
        // (1800, 23) and the menu's corner (1800, 25). Without a place after all the tries it
        // opens at (100, 100).
        menu->popup(icon.isValid() ? icon.bottomLeft() + QPoint(0, 2) : QPoint(100, 100));
        QTimer::singleShot(1000, this, [this, icon, path, done, menu] {
            QScreen* screen = QGuiApplication::primaryScreen();
            const QPixmap shot = screen ? screen->grabWindow(0) : QPixmap();
            // Hidden only after the grab, so that the picture shows the menu open.
            menu->hide();
            const bool saved = !shot.isNull() && shot.save(QString::fromStdString(path), "PNG");
            const QImage image = shot.toImage();
            QSet<QRgb> colours;
            // Clipped to the picture so that pixel() stays within it. An icon wholly outside gives
            // an empty area and 0 colours; a count of 1 means the icon's place is one flat colour.
            const QRect area = icon.intersected(image.rect());
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x) colours.insert(image.pixel(x, y));
            QFile facts(QString::fromStdString(path + ".txt"));
            // Written even when the picture was not saved; done reports on the picture alone.
            if (facts.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                facts.write(QStringLiteral("icon %1 %2 %3 %4\nicon-colours %5\ntray %6\n")
                                .arg(icon.x())
                                .arg(icon.y())
                                .arg(icon.width())
                                .arg(icon.height())
                                .arg(colours.size())
                                .arg(m_Icon->UsesStatusWindow() ? "status-window" : "panel")
                                .toUtf8());
            }
            LogLine(saved ? "INFO: screenshot saved: " + path : "ERROR: screenshot not saved: " + path);
            done(saved);
        });
    });
}

// ---- popups ----

void CTrayPresence::ShowNotification(const TEventPairs& event) {
    m_Notifications->ShowNotificationWithPairs(ui::kPopupTypeMessage, event);
}

void CTrayPresence::ShowMessage(const SPopup& popup) {
    // The list ends at the first missing part, as the tray's own message calls build it.
    const char* linkText = popup.linkText.empty() ? nullptr : popup.linkText.c_str();
    const char* link = linkText && !popup.link.empty() ? popup.link.c_str() : nullptr;
    // Each part depends on the one before: a popup with a link and an icon but no link text has
    // linkText null, which makes link null and then icon null, so only the text and time remain.
    const char* icon = link && !popup.iconUrl.empty() ? popup.iconUrl.c_str() : nullptr;
    // The port's 0 means "until dismissed"; the manager would read it as "hide at once".
    const double seconds = popup.timeout > 0 ? popup.timeout : ui::kMaxTimeoutSeconds;
    // The pointers lead into popup and to the local seconds, so they hold for this call only.
    m_Notifications->ShowMessage(ui::MessagePairs(popup.text.c_str(), &seconds, linkText, link, icon));
}

// ---- the icon ----

void CTrayPresence::TransferProgress() { m_IconModel->TransferProgressEvent(); }
void CTrayPresence::BackupProgress() { m_IconModel->BackupProgressEvent(); }
void CTrayPresence::SetBackupError(bool on) { m_IconModel->SetBackupError(on); }
void CTrayPresence::SetLimitedConnection(bool on) { m_IconModel->SetLimitedConnection(on); }
void CTrayPresence::SetOutOfQuota(bool on) { m_IconModel->SetOutOfQuota(on); }

void CTrayPresence::SetStatusIcon(int connectionStatus) {
    LogLine("INFO: status icon: connection status " + std::to_string(connectionStatus));
    // The popups' manager and the icon model each keep their own view of the status, so both are
    // told.
    m_Notifications->SetConnectionStatus(connectionStatus);
    m_IconModel->SetStatusItemIcon(connectionStatus);
}

// Acts on the menu, not the icon: the icon stays in place with its menu disabled.
void CTrayPresence::SetStatusItemEnabled(bool on) { m_Menu->Menu()->setEnabled(on); }

void CTrayPresence::HandleSyncProgress(const NotificationDictionary& info) {
    // Outgoing files come first, incoming second. A missing count passes as 0, that is, nothing
    // pending in that direction.
    m_IconModel->SetSyncPending(Int64Value(info, ev::kOutfiles), Int64Value(info, ev::kInfiles));
}

void CTrayPresence::HandleSyncCacheStatus(const NotificationDictionary& info) {
    // Only the "copy" status counts as a transfer, with the same effect as TransferProgress().
    if (Value(info, ev::kPushStatus).value_or("") == "copy") m_IconModel->TransferProgressEvent();
}

// ---- windows ----

void CTrayPresence::ShowHardwareChanged() { m_HardwareWindow->ShowWindow(); }

// The offer asks FetchEulaLinks for the links and has the licence window show them, by the
// callbacks set in the constructor.
void CTrayPresence::ShowEulaAcceptance(bool remind) { m_EulaOffer->Offer(remind); }

void CTrayPresence::ShowFullDiskAccess(const std::string& scannerPath) {
    (void)m_UnreadableWindow->ShowForPath(scannerPath);
}

void CTrayPresence::FetchEulaLinks(std::function<void(CResult<std::string>)> done) {
    // The address is asked for again on each request, so a change in the host's settings takes
    // effect. Cancelling first leaves a single links request at a time on this connection.
    m_Api->SetBaseUrl(m_Host.ApiBaseUrl());
    m_Api->Cancel();
    const CResult<void> sent = m_Api->SendCommand(
        {{"command", "getEulaLinks"}, {"partnerid", "zmr"}, {"userId", m_Host.UserId()}},
        [done](const std::string& body) { done(body); }, [done](const SError& error) { done(error); });
    if (!sent) {
        // Answered on the loop, like every other answer.
        const SError error = sent.Error();
        // done leads back to the offer, which goes with the presence, so the late answer is
        // dropped if the presence is destroyed first.
        std::weak_ptr<int> alive = m_Alive;
        m_Loop.AddTimer(m_Loop.Now(), 0, [alive, done, error] {
            if (!alive.expired()) done(error);
        });
    }
}

void CTrayPresence::HandleAnnouncement(const NotificationDictionary& info) {
    // Only the first agent's event counts. Value() turns numbers into text, so an id posted as the
    // integer 1 passes too.
    if (Value(info, ev::kAgentIdKey).value_or("") != "1") return;
    const std::string identifier = std::string(ui::kMessagePrefix) + kAnnouncementMessageId;
    // The manager is asked with the prefix and the id, while the popup below is given the bare id.
    // A repeated event therefore leaves the popup on screen alone. An event during set-up is
    // dropped, not kept for later.
    if (m_Notifications->ShownPopup(identifier)) return;
    if (m_Host.SetupRunning()) return;
    const CResult<SAnnouncement> announcement = ParseAnnouncement(Value(info, ev::kJson).value_or(""));
    if (!announcement) {
        LogLine(announcement.Error().reason);
        return;
    }
    m_Notifications->ShowMessage({{"id", kAnnouncementMessageId},
                                  {"text", announcement.Value().title},
                                  {"timeout", std::to_string(ui::kMaxTimeoutSeconds)},
                                  {"url-text", client::LocalizedText("AnnoucementWindow.Open", "Open")},
                                  {"url-link", announcement.Value().url}});
}

}  // namespace velko::statusapp::windows
