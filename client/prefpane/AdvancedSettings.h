#pragma once
// The settings program's advanced settings: smart locking of office documents, the floating lock
// badge and popups while the display is mirrored, for the first account; a button that brings
// back every "don't show again" question; and the way into the uninstaller.
//
// Smart locking needs the badge: with the badge off the smart-locking switch is off and cannot be
// turned on. With the settings locked by the administrator, or sync off, neither can be changed.
// Save writes the three values, stores them and tells agent "1" with kHintAdvancedSettings.
//
// GUI thread; plain C++ (the window is a thin view). The settings and notifier outlive it.
#include <functional>
#include <string>

namespace velko::client {
class zmrAgentSettings;
}

namespace velko::prefpane {

class IAgentNotifier;

inline constexpr unsigned kHintAdvancedSettings = 0x4000;
inline constexpr char kResetShowDialogEvent[] = "reset_show_dialog";

struct SAdvancedSwitches {
    bool smartBadge = false;
    bool smartLocking = false;
    bool mirroringPopups = false;
    bool smartBadgeEnabled = true;
    bool smartLockingEnabled = true;
    bool operator==(const SAdvancedSwitches&) const = default;
};

class CAdvancedSettings {
public:
    // settings: the first account's (null when there is none: nothing is saved).
    CAdvancedSettings(std::function<client::zmrAgentSettings*()> settings, IAgentNotifier& notifier);

    // Reads the switches from the settings.
    void Load();
    const SAdvancedSwitches& Switches() const { return m_Switches; }

    void SetSmartBadge(bool on);
    void SetSmartLocking(bool on);
    void SetMirroringPopups(bool on);

    // False when there is no account or the settings could not be stored (nothing told then).
    bool Save();
    void ResetDontShowDialogs();

private:
    std::function<client::zmrAgentSettings*()> m_Settings;
    IAgentNotifier& m_Notifier;
    SAdvancedSwitches m_Switches;
    bool m_Locked = false;
};

}  // namespace velko::prefpane
