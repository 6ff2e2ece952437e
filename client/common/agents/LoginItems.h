#pragma once
// The login item: an XDG autostart entry that starts the tray application when the user logs
// in, $XDG_CONFIG_HOME/autostart/com.brimo.zmr.loginItem.desktop (default ~/.config/autostart),
// mode 0644 in a folder made 0700 when missing. The login item counts as installed exactly when
// that file exists. There is no older login-item list and no system-wide service on Linux: the
// legacy lookups find nothing and the launch-daemon calls only log that they do nothing.
//
// Thread: any (file operations only). Failures are logged, as callers have nothing to do
// with them; a failed install leaves no file, so a later call tries again.
#include <string>

namespace velko::client {

inline constexpr const char* kLoginItemFileName = "com.brimo.zmr.loginItem.desktop";

class CLoginItems {
public:
    // The autostart folder and the login item's path in it.
    static std::string AutostartFolder();
    static std::string LoginItemPath();
    // The entry's text.
    static std::string LoginItemContent();

    static bool IsInLoginItems();
    static bool IsPathInLoginItems(const std::string& path);
    // Replaces an installed login item; the file is written whole and renamed into place.
    static void AddToLoginItems();
    static void RemoveFromLoginItems();
    // Deletes the file when it exists ("~/" expanded); logs "ERROR: during remove: ..." on failure.
    static void RemoveLoginItem(const std::string& path);

    static bool IsInLegacyLoginItems(const std::string& applicationPath);
    static void RemoveFromLegacyLoginItem(const std::string& applicationPath);
    static void AddToLaunchDaemons();
    static void RemoveFromLaunchDaemons();
};

}  // namespace velko::client
