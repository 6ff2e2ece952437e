#pragma once
// Popups as desktop notifications (org.freedesktop.Notifications on the session bus), where
// windows cannot be placed or when asked to: the message is the body, the popup's button an
// action, an update replaces the notification by its id, hiding closes it (CloseNotification),
// and ActionInvoked presses the button (or, for the notification itself, clicks the popup).
// Every call is asynchronous: an update or a close that comes before the server told the id
// waits for it.
//
// Thread: the GUI thread. CDesktopNotifications must outlive its CNotificationPopup handles.
#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>

#include "client/statusapp/ui/UserNotifications.h"

class QDBusPendingCallWatcher;

namespace velko::statusapp::ui {

struct SDesktopNotification {
    QString summary;
    QString body;  // plain text; escaped before it goes out (servers read markup)
    QStringList actions;  // key, label, key, label ...
};

// The body as servers with markup support show it literally.
QString EscapedBody(const QString& text);

class CDesktopNotifications : public QObject {
    Q_OBJECT
public:
    // What happened to a notification: an action's key ("default" for the notification itself),
    // or "dismissed" (closed by the user) or "expired".
    using THandler = std::function<void(const QString& what)>;

    CDesktopNotifications(const QDBusConnection& bus, const QString& appName, QObject* parent = nullptr);
    ~CDesktopNotifications() override;

    // Posts a new notification (handle 0) or replaces one; returns its handle.
    quint64 Post(quint64 handle, const SDesktopNotification& notification, THandler handler);
    // Closes it on the server; the handler is never called again.
    void Close(quint64 handle);
    // The server's id, once it answered (tests).
    std::optional<uint> ServerId(quint64 handle) const;

private slots:
    void OnActionInvoked(uint id, const QString& key);
    void OnClosed(uint id, uint reason);

private:
    struct SEntry {
        uint serverId = 0;
        bool waiting = false;  // a Notify is on its way
        bool closeWhenKnown = false;
        std::optional<SDesktopNotification> next;  // an update that waits for the id
        THandler handler;
    };
    void Send(quint64 handle, const SDesktopNotification& notification);
    void OnNotifyReply(quint64 handle, QDBusPendingCallWatcher* watcher);
    void SendClose(uint serverId);
    quint64 HandleOf(uint serverId) const;

    QDBusConnection m_Bus;
    QString m_AppName;
    quint64 m_NextHandle = 1;
    std::map<quint64, SEntry> m_Entries;
};

// The manager's handle on one notification.
class CNotificationPopup : public IPopup {
public:
    CNotificationPopup(CDesktopNotifications& notifications, int type, IPopupDelegate& delegate, QString summary);
    ~CNotificationPopup() override;

    void Show() override;
    void Hide() override;
    bool Hidden() const override { return m_Hidden; }
    void SetYOffset(int) override {}
    int Height() const override { return 0; }  // the server stacks its own
    int Type() const override { return m_Type; }
    void SetType(int type) override { m_Type = type; }
    void SetMessageContent(const SMessageContent& content) override;
    const SMessageContent* MessageContent() const override { return &m_Content; }

private:
    void Post();

    CDesktopNotifications& m_Notifications;
    IPopupDelegate& m_Delegate;
    QString m_Summary;
    SMessageContent m_Content;
    quint64 m_Handle = 0;
    int m_Type;
    bool m_Hidden = true;
};

}  // namespace velko::statusapp::ui
