/*
 * Keeps one entry per notification under a local handle and ties it to the id the server gives.
 * Post sends a Notify or, while one is in flight, parks the newest content; OnNotifyReply stores
 * the id and then closes the notification or sends what was parked. Server signals are mapped from
 * id back to handle and reach the entry's handler as a word. CNotificationPopup sits on top: it
 * holds one handle and turns these words into delegate calls.
 */
#include "client/statusapp/ui/DesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace velko::statusapp::ui {

namespace {
const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";
const char kInterface[] = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 10000;
constexpr uint kClosedExpired = 1;
constexpr uint kClosedDismissed = 2;
}  // namespace

QString EscapedBody(const QString& text) { return text.toHtmlEscaped(); }

CDesktopNotifications::CDesktopNotifications(const QDBusConnection& bus, const QString& appName, QObject* parent)
    : QObject(parent), m_Bus(bus), m_AppName(appName) {
    m_Bus.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(OnActionInvoked(uint, QString)));
    m_Bus.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(OnClosed(uint, uint)));
}

CDesktopNotifications::~CDesktopNotifications() {
    m_Bus.disconnect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(OnActionInvoked(uint, QString)));
    m_Bus.disconnect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(OnClosed(uint, uint)));
}

// An unknown handle, such as that of a notification the user has closed, gets a new one. Handles
// count up from 1 and are not reused, so 0 can mean none.
quint64 CDesktopNotifications::Post(quint64 handle, const SDesktopNotification& notification, THandler handler) {
    if (handle == 0 || m_Entries.find(handle) == m_Entries.end()) {
        handle = m_NextHandle++;
        m_Entries[handle] = SEntry{};
    }
    SEntry& entry = m_Entries[handle];
    entry.handler = std::move(handler);
    // Posting again under a handle whose close still waits for the id takes that close back.
    entry.closeWhenKnown = false;
    // Only one Notify per handle is in flight. With A sent, and B and then C posted before the
    // answer, C overwrites B and goes out alone, replacing A.
    if (entry.waiting) {
        // The id is still on its way: the update replaces it once known.
        entry.next = notification;
        return handle;
    }
    Send(handle, notification);
    return handle;
}

// serverId 0 asks for a new notification, another value replaces the one with that id. The urgency
// hint has to be a D-Bus byte, hence the uchar.
void CDesktopNotifications::Send(quint64 handle, const SDesktopNotification& n) {
    SEntry& entry = m_Entries[handle];
    entry.waiting = true;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // The tray's own timers end popups: the server keeps them until closed.
    call << m_AppName << entry.serverId << QString() << n.summary << EscapedBody(n.body) << n.actions
         << QVariantMap{{"urgency", QVariant::fromValue<uchar>(1)}} << int(0);
    auto* watcher = new QDBusPendingCallWatcher(m_Bus.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, handle](QDBusPendingCallWatcher* w) { OnNotifyReply(handle, w); });
}

void CDesktopNotifications::OnNotifyReply(quint64 handle, QDBusPendingCallWatcher* watcher) {
    watcher->deleteLater();
    QDBusPendingReply<uint> reply = *watcher;
    // The entry can be missing when OnClosed erased it while a replacement was in flight; Close
    // keeps an entry that is waiting.
    auto it = m_Entries.find(handle);
    if (it == m_Entries.end()) {
        // Closed and forgotten before the answer: the server's notification must go too.
        if (reply.isValid()) SendClose(reply.value());
        return;
    }
    SEntry& entry = it->second;
    entry.waiting = false;
    // On an error the old id stays; after a failed first Notify that is 0, so a parked update goes
    // out as a new notification.
    if (reply.isValid()) entry.serverId = reply.value();
    if (entry.closeWhenKnown) {
        if (entry.serverId) SendClose(entry.serverId);
        m_Entries.erase(it);
        return;
    }
    if (entry.next) {
        SDesktopNotification next = std::move(*entry.next);
        // Emptied before sending, or the next answer would send it again.
        entry.next.reset();
        Send(handle, next);
    }
}

void CDesktopNotifications::Close(quint64 handle) {
    auto it = m_Entries.find(handle);
    if (it == m_Entries.end()) return;
    SEntry& entry = it->second;
    // Dropped at once, so signals that arrive while the close waits call nobody.
    entry.handler = nullptr;
    entry.next.reset();
    if (entry.waiting) {
        entry.closeWhenKnown = true;
        return;
    }
    if (entry.serverId) SendClose(entry.serverId);
    m_Entries.erase(it);
}

void CDesktopNotifications::SendClose(uint serverId) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
    call << serverId;
    // No answer is awaited; a server that already closed it answers with an error nobody reads.
    m_Bus.call(call, QDBus::NoBlock);
}

std::optional<uint> CDesktopNotifications::ServerId(quint64 handle) const {
    auto it = m_Entries.find(handle);
    if (it == m_Entries.end() || it->second.serverId == 0) return std::nullopt;
    return it->second.serverId;
}

quint64 CDesktopNotifications::HandleOf(uint serverId) const {
    // Entries still waiting for their first answer hold 0 too, so 0 must not match one of them.
    if (serverId == 0) return 0;
    for (const auto& [handle, entry] : m_Entries)
        if (entry.serverId == serverId) return handle;
    return 0;
}

void CDesktopNotifications::OnActionInvoked(uint id, const QString& key) {
    const quint64 handle = HandleOf(id);
    if (!handle) return;  // another program's notification, or one already closed
    // A copy: the handler may close (and forget) its own notification.
    THandler handler = m_Entries[handle].handler;
    if (handler) handler(key);
}

void CDesktopNotifications::OnClosed(uint id, uint reason) {
    const quint64 handle = HandleOf(id);
    if (!handle) return;
    THandler handler = m_Entries[handle].handler;
    // Erased before the handler runs, so a handler that posts under this handle gets a new
    // notification. Reasons other than the two below end here without a call.
    m_Entries.erase(handle);
    if (!handler) return;
    if (reason == kClosedDismissed) handler("dismissed");
    else if (reason == kClosedExpired) handler("expired");
}

CNotificationPopup::CNotificationPopup(CDesktopNotifications& notifications, int type, IPopupDelegate& delegate,
                                       QString summary)
    : m_Notifications(notifications), m_Delegate(delegate), m_Summary(std::move(summary)), m_Type(type) {}

CNotificationPopup::~CNotificationPopup() {
    if (m_Handle) m_Notifications.Close(m_Handle);
}

void CNotificationPopup::Show() {
    m_Hidden = false;
    Post();
}

void CNotificationPopup::Hide() {
    m_Hidden = true;
    if (m_Handle) m_Notifications.Close(m_Handle);
    // The next Show then posts a new notification instead of updating the closed one.
    m_Handle = 0;
}

void CNotificationPopup::SetMessageContent(const SMessageContent& content) {
    m_Content = content;
    if (!m_Hidden) Post();
}

void CNotificationPopup::Post() {
    SDesktopNotification n;
    n.summary = m_Summary;
    n.body = QString::fromStdString(m_Content.text);
    n.actions << "default" << "";
    if (!m_Content.linkText.empty()) n.actions << "link" << QString::fromStdString(m_Content.linkText);
    // The handler captures this. The destructor closes the handle, which drops the handler, so it
    // is not called on a destroyed popup.
    m_Handle = m_Notifications.Post(m_Handle, n, [this](const QString& what) {
        if (what == "link") m_Delegate.PopupButtonPressed(this);
        else if (what == "default" || what == "dismissed") m_Delegate.PopupClicked(this);
        else if (what == "expired") m_Delegate.PopupHideSelf(this);
    });
}

}  // namespace velko::statusapp::ui
