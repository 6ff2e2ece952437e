/*
 * Holds the state of three switches between the account's settings and the window. Load copies the
 * settings into m_Switches and works out which switches may change, the setters alter that copy
 * only, and Save writes it back, stores it and notifies the agent. Load has to run before the
 * setters and Save, or they work on default values.
 */
#include "client/prefpane/AdvancedSettings.h"

#include "client/common/AgentSettings.h"
#include "client/prefpane/AgentNotifier.h"
#include "common/base/Logger.h"

namespace velko::prefpane {

CAdvancedSettings::CAdvancedSettings(std::function<client::zmrAgentSettings*()> settings, IAgentNotifier& notifier)
    : m_Settings(std::move(settings)), m_Notifier(notifier) {}

// Starts from defaults each time, so nothing of an earlier load remains. Without an account the
// badge and locking switches are off and disabled.
void CAdvancedSettings::Load() {
    client::zmrAgentSettings* settings = m_Settings ? m_Settings() : nullptr;
    m_Switches = SAdvancedSwitches();
    if (!settings) {
        m_Locked = true;
        m_Switches.smartBadgeEnabled = m_Switches.smartLockingEnabled = false;
        return;
    }
    m_Switches.smartBadge = settings->smartBadgeEnabled();
    m_Switches.smartLocking = settings->smartLockingEnabled();
    m_Switches.mirroringPopups = settings->showNotificationsWhenMirroring();
    // A stored smart locking value of true is shown as false while the badge is off, and the next
    // Save writes that false.
    if (!m_Switches.smartBadge) {
        m_Switches.smartLocking = false;
        m_Switches.smartLockingEnabled = false;
    }
    m_Locked = settings->agentConfigLockedEnabled() || !settings->syncEnabled();
    // Only the enabled flags are cleared. The values stay as loaded, so a locked switch still
    // shows its setting.
    if (m_Locked) m_Switches.smartBadgeEnabled = m_Switches.smartLockingEnabled = false;
}

// Locking takes the badge's value in both directions: turning the badge on also turns locking on,
// whatever it was before.
void CAdvancedSettings::SetSmartBadge(bool on) {
    if (!m_Switches.smartBadgeEnabled) return;
    m_Switches.smartBadge = on;
    m_Switches.smartLockingEnabled = on;
    m_Switches.smartLocking = on;
}

void CAdvancedSettings::SetSmartLocking(bool on) {
    if (!m_Switches.smartLockingEnabled) return;
    m_Switches.smartLocking = on;
}

void CAdvancedSettings::SetMirroringPopups(bool on) { m_Switches.mirroringPopups = on; }

bool CAdvancedSettings::Save() {
    // Asks for the settings again instead of keeping the pointer from Load, so an account gone
    // since then yields false.
    client::zmrAgentSettings* settings = m_Settings ? m_Settings() : nullptr;
    if (!settings) return false;
    settings->setSmartBadgeEnabled(m_Switches.smartBadge);
    settings->setSmartLockingEnabled(m_Switches.smartLocking);
    settings->setShowNotificationsWhenMirroring(m_Switches.mirroringPopups);
    if (!settings->store()) {
        VLOG(1, "ERROR: could not store the advanced settings in " << settings->path());
        return false;
    }
    // Sent only after store() succeeds, so the agent is not told of values that were not stored.
    m_Notifier.SettingsChanged("1", kHintAdvancedSettings);
    return true;
}

// Needs no settings, so it works without an account as well.
void CAdvancedSettings::ResetDontShowDialogs() { m_Notifier.PostEvent("0", kResetShowDialogEvent, {}); }

}  // namespace velko::prefpane
