#pragma once
// What the tray's menu reaches outside this library: the state its items are decided from and
// the actions they start. The tray application implements it over its accounts, snooze and
// windows (opening the web page through its ticket login, the project folder through xdg-open).
//
// Thread: the GUI thread only. Nothing here may block; the implementation outlives the menu.
#include <string>

#include "client/statusapp/ui/StatusMenuModel.h"

namespace velko::statusapp::ui {

class IStatusMenuPort {
public:
    virtual ~IStatusMenuPort() = default;
    virtual SMenuState MenuState() const = 0;
    virtual void OpenPreferences(bool debugTab) = 0;
    virtual void GoToWebService() = 0;
    virtual void ShowProjectFolder(const std::string& folder) = 0;
    virtual void ShowPermissionViolations() = 0;
    virtual void ShowSyncErrors() = 0;
    // "1" one hour, "2" two, "3" four, "4" until 23:59:59 today.
    virtual void Snooze(const std::string& choice) = 0;
    virtual void Unsnooze() = 0;
    virtual void Quit() = 0;
};

}  // namespace velko::statusapp::ui
