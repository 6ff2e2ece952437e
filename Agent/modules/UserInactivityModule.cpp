/*
 * Turns the idle and active reports of a notifier into a ping attribute. Login registers a
 * callback that sets or clears one timestamp; the minutes are computed from it both on a state
 * change and when the session asks for ping parameters. Disconnecting or halting unregisters the
 * callback.
 */
#include "Agent/modules/UserInactivityModule.h"

#include "common/data/InternalDump.h"
#include "platform/clock/Clock.h"

namespace velko {

// The lambda touches m_Notifier only when it runs, so the timer can be built first and handed to
// the notifier.
CUserInactivityModule::CUserInactivityModule(std::unique_ptr<system::IIdleSource> source)
    : CProtocolModule("User Activity Module"),
      m_Timer([this] { m_Notifier.IdleCheckTimer(); }),
      m_Notifier(m_Timer, std::move(source), kIdleThreshold, kIdleCheckInterval) {}

CUserInactivityModule::~CUserInactivityModule() { Halt(); }

int64_t CUserInactivityModule::UnixNow() {
    return int64_t(platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
}

bool CUserInactivityModule::Initialize(CConfiguration*, ISession* session) {
    m_Session = session;
    if (m_Session) m_Session->AddClient(this);
    m_IdleTimestamp = 0;
    CAgentService<CUserInactivityService>::s_Instance = this;
    return true;
}

void CUserInactivityModule::Halt() {
    // Clears the entry only if it is this module's own; another instance may have replaced it.
    if (CAgentService<CUserInactivityService>::s_Instance == this)
        CAgentService<CUserInactivityService>::s_Instance = nullptr;
    m_Notifier.UnregisterClient();
    // The destructor calls Halt again, and by then the session is null and is not left twice.
    if (m_Session) {
        m_Session->RemoveClient(this);
        m_Session = nullptr;
    }
}

void CUserInactivityModule::OnAuthenticated() {
    m_IdleTimestamp = 0;
    // Starts the notifier's timer and checks at once: a user long away is reported idle now.
    m_Notifier.RegisterClient([this](EInactivityStatus status) { HandleUserInactivityNotification(status); });
}

void CUserInactivityModule::OnDisconnected() { m_Notifier.UnregisterClient(); }

// With the threshold of 60, a report at Unix second 1000 stores 940, so the first value sent is
// already 1.
void CUserInactivityModule::HandleUserInactivityNotification(EInactivityStatus status) {
    // The notifier reports a little before the threshold: the user counts as idle since then.
    m_IdleTimestamp = status == kUserBecameInactive ? UnixNow() - int64_t(kIdleThreshold) : 0;
    SetPingAttribute(true);
}

void CUserInactivityModule::OnRequestPingParameters() { SetPingAttribute(false); }

double CUserInactivityModule::IdleSeconds() {
    return m_IdleTimestamp == 0 ? 0.0 : double(UnixNow() - m_IdleTimestamp);
}

void CUserInactivityModule::SetPingAttribute(bool soon) {
    if (!m_Session) return;
    // Whole minutes, rounded down: 119 s give 1 and 120 s give 2.
    const int64_t minutes = m_IdleTimestamp == 0 ? 0 : (UnixNow() - m_IdleTimestamp) / 60;
    // A wall clock that was set back can make the difference negative, which is sent as 0.
    const std::string value = std::to_string(minutes < 0 ? 0 : minutes);
    // An early ping only when the value changed.
    m_Session->SetPingAttribute("IDLE", value, soon && value != m_LastValue);
    // Updated for ordinary pings too, so the next state change is compared with the latest value.
    m_LastValue = value;
}

void CUserInactivityModule::InternalDump(CInternalDump& dump) { dump.Dump("m_IdleTimestamp", m_IdleTimestamp); }

}  // namespace velko
