#pragma once
// Makes the manager's popups: windows where the platform lets a program place them, desktop
// notifications on Wayland or when forced. Session and smart-lock popups belong to their own
// features; they add their makers (AddPathPopupMaker). Also watches the screens so that the
// manager knows when two of them mirror each other.
//
// Thread: the GUI thread. The notifications object (when given) outlives the factory.
#include <QObject>

#include <functional>
#include <vector>
#include <memory>

#include "client/statusapp/ui/DesktopNotifications.h"
#include "client/statusapp/ui/PopupWindow.h"
#include "client/statusapp/ui/UserNotifications.h"

namespace velko::statusapp::ui {

class CPopupFactory : public IPopupFactory {
public:
    using TPathPopupMaker =
        std::function<std::unique_ptr<IPopup>(EPathPopup kind, int type, const std::string& path, IPopupDelegate&)>;

    // notifications: null means windows always.
    CPopupFactory(CDesktopNotifications* notifications, bool useNotifications, TIconFetcher fetcher);

    std::unique_ptr<IPopup> CreateMessagePopup(int type, const SMessageContent& content, IPopupDelegate& delegate) override;
    std::unique_ptr<IPopup> CreatePathPopup(EPathPopup kind, int type, const std::string& path,
                                            IPopupDelegate& delegate) override;
    // Each feature adds its own; a path popup comes from the first maker that makes one.
    void AddPathPopupMaker(TPathPopupMaker maker) { m_PathMakers.push_back(std::move(maker)); }
    bool UsesNotifications() const { return m_Notifications != nullptr; }

private:
    CDesktopNotifications* m_Notifications;
    TIconFetcher m_Fetcher;
    std::vector<TPathPopupMaker> m_PathMakers;
};

// Tells the manager whether screens mirror each other now and whenever screens come, go or
// change; the connections end with context.
void WatchScreensForMirroring(CUserNotifications& manager, QObject* context);

}  // namespace velko::statusapp::ui
