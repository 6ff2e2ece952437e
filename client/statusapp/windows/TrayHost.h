#pragma once
// What the tray's presence (its icon, menu, popups and windows) reaches in the tray application:
// the menu's state and actions, the first account's settings, the agents' events, the desktop
// and the program's end. The tray application implements it over its accounts, its agent-event
// handling and its desktop port; tests use a recording fake.
//
// Thread: the GUI thread only. Nothing here may block. The implementation outlives the presence.
#include <optional>
#include <string>

#include "client/statusapp/events/Ports.h"
#include "client/statusapp/ui/Ports.h"

namespace velko::statusapp::windows {

class ITrayHost : public ui::IStatusMenuPort {
public:
    // The first account's settings. SettingValue reads what is loaded; Reload reads the file again.
    virtual std::optional<std::string> SettingValue(const std::string& key) const = 0;
    // Stored at once; false when the settings could not be written.
    virtual bool SetSettingValue(const std::string& key, const std::string& value) = 0;
    virtual void ReloadSettings() = 0;
    // The first account's user id and the web API's base address (https).
    virtual std::string UserId() const = 0;
    virtual std::string ApiBaseUrl() const = 0;

    virtual void PostAgentEvent(const std::string& agentId, const std::string& eventName, const TEventPairs& pairs) = 0;
    virtual void PostSettingsChanged(const std::string& agentId, unsigned hint) = 0;

    // The user's browser (https only) and file manager.
    virtual void OpenWebPage(const std::string& url) = 0;
    virtual void OpenFolder(const std::string& path) = 0;
    // The set-up program runs in this session.
    virtual bool SetupRunning() const = 0;
    // Ends the program (its agents stop first).
    virtual void Terminate() = 0;
    // A popup's button named one of the tray's own windows ("notification:sync_error", ...).
    // Such links are handled here, in the program: from the bus they are refused, since any
    // program of the session can post there.
    virtual void OpenNotificationLink(const std::string& link) = 0;
};

}  // namespace velko::statusapp::windows
