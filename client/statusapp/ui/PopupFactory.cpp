/*
 * Decides which kind of popup the manager gets and keeps its mirroring flag up to date. For
 * messages, the notification pointer fixed in the constructor picks between a desktop notification
 * and a window; path popups are left to the registered makers. Separately, the screen watcher
 * compares all screen rectangles again on each screen signal and passes on the result.
 */
#include "client/statusapp/ui/PopupFactory.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

namespace velko::statusapp::ui {

CPopupFactory::CPopupFactory(CDesktopNotifications* notifications, bool useNotifications, TIconFetcher fetcher)
    : m_Notifications(useNotifications ? notifications : nullptr), m_Fetcher(std::move(fetcher)) {}

std::unique_ptr<IPopup> CPopupFactory::CreateMessagePopup(int type, const SMessageContent& content,
                                                          IPopupDelegate& delegate) {
    std::unique_ptr<IPopup> popup;
    if (m_Notifications) {
        const QString summary = QGuiApplication::applicationDisplayName();
        popup = std::make_unique<CNotificationPopup>(*m_Notifications, type, delegate, summary);
    } else {
        popup = std::make_unique<CWindowPopup>(type, delegate, m_Fetcher);
    }
    // The content is set before the popup is handed out, so a window popup already has the height
    // of its text when the caller first asks for it.
    popup->SetMessageContent(content);
    return popup;
}

std::unique_ptr<IPopup> CPopupFactory::CreatePathPopup(EPathPopup kind, int type, const std::string& path,
                                                       IPopupDelegate& delegate) {
    // Makers are asked in the order they were added, and one that does not handle this kind
    // answers null. Null from all of them reaches the caller, who must expect it.
    for (const TPathPopupMaker& maker : m_PathMakers)
        if (std::unique_ptr<IPopup> popup = maker(kind, type, path, delegate)) return popup;
    return nullptr;
}

namespace {
void UpdateMirroring(CUserNotifications& manager) {
    std::vector<SScreenRect> rects;
    for (QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        rects.push_back({g.x(), g.y(), g.width(), g.height()});
    }
    const bool mirrored = ScreensMirrored(rects);
    // Only a change is passed on, since one rearrangement of screens can raise several signals.
    if (mirrored != manager.IsMirroringDisplays()) manager.SetIsMirroringDisplays(mirrored);
}

void WatchScreen(CUserNotifications& manager, QScreen* screen, QObject* context) {
    QObject::connect(screen, &QScreen::geometryChanged, context, [&manager] { UpdateMirroring(manager); });
}
}  // namespace

void WatchScreensForMirroring(CUserNotifications& manager, QObject* context) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    for (QScreen* s : QGuiApplication::screens()) WatchScreen(manager, s, context);
    // A screen plugged in later needs its own geometry connection, or its changes would go unseen.
    // The lambdas hold the manager by reference, so it must live as long as context.
    QObject::connect(app, &QGuiApplication::screenAdded, context, [&manager, context](QScreen* s) {
        WatchScreen(manager, s, context);
        UpdateMirroring(manager);
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, context, [&manager] { UpdateMirroring(manager); });
    UpdateMirroring(manager);
}

}  // namespace velko::statusapp::ui
