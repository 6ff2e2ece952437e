#pragma once
// Noticing that the user stopped using the computer, and came back. The idle time comes from an
// injectable source: the X11 screensaver extension when a display is reachable, otherwise
// logind's idle hint of the user's session, otherwise a source that always answers "active".
#include <functional>
#include <memory>
#include <string>

namespace velko {

namespace system {

class IIdleSource {
public:
    virtual ~IIdleSource() = default;
    // Seconds since the last user input of any kind; negative when it cannot be told.
    virtual double SecondsSinceLastInput() = 0;
};

// The best source the session offers: X11 (libXss loaded at run time) when $DISPLAY names a
// display that has the screensaver extension, else logind when it answers for the session,
// else one that reports no idleness.
std::unique_ptr<IIdleSource> CreateDefaultIdleSource();
// The X11 source alone; null without a display, libX11/libXss or the extension.
std::unique_ptr<IIdleSource> CreateX11IdleSource();
// logind's IdleHint and IdleSinceHint of the caller's session ("session/auto": the caller's own,
// or the user's display session) on the system bus, or on the bus at busAddress when one is
// given (tests). Each reading connects afresh and waits at most kLogindTimeout for the answer,
// so a stalled logind delays a check, never the loop for long. Null when logind does not answer
// for a session now.
inline constexpr double kLogindTimeout = 1.0;
std::unique_ptr<IIdleSource> CreateLogindIdleSource(const std::string& busAddress = "");

// The notifier's timer, as a run-loop timer offers it: arm (first firing after initialDelay,
// then every interval; arming again replaces the previous arming) and disarm.
class IIdleCheckTimer {
public:
    virtual ~IIdleCheckTimer() = default;
    virtual bool RegisterAsTimer(double initialDelay, double interval) = 0;
    virtual void Unregister() = 0;
};

}  // namespace system

enum EInactivityStatus : int { kUserBecameInactive = 0, kUserActiveAgain = 1 };

// Runs on the main loop. Checks every `threshold` seconds while the user is active and reports
// inactivity a little (5 s) before the threshold, so that the report does not lag a full check
// interval behind; then checks every `idleCheckInterval` seconds until input resumes.
class CUserInactivityNotifier {
public:
    using Client = std::function<void(EInactivityStatus)>;

    // timer: fires IdleCheckTimer; not owned. source: null for CreateDefaultIdleSource.
    CUserInactivityNotifier(system::IIdleCheckTimer& timer, std::unique_ptr<system::IIdleSource> source = nullptr,
                            double threshold = 60.0, double idleCheckInterval = 5.0);
    ~CUserInactivityNotifier();
    CUserInactivityNotifier(const CUserInactivityNotifier&) = delete;
    CUserInactivityNotifier& operator=(const CUserInactivityNotifier&) = delete;

    // Replaces the client, forgets any idleness, arms the timer and checks once at once.
    void RegisterClient(Client client);
    void UnregisterClient();
    bool IdleForSeconds(double seconds);
    // The timer's handler.
    void IdleCheckTimer();

    bool UserIsIdle() const { return m_UserIsIdle; }

private:
    double IdleSeconds();

    Client m_Client;
    system::IIdleCheckTimer& m_Timer;
    std::unique_ptr<system::IIdleSource> m_Source;
    double m_Threshold;
    double m_IdleCheckInterval;
    bool m_UserIsIdle = false;
};

}  // namespace velko
