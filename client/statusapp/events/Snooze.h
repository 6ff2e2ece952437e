#pragma once
// The snooze: backup and sync paused until a chosen time. The tray owns the end time and its
// timer; the agents only pause on "request_suspend" and resume on "request_unsuspend" (both to
// agent "0"). "unsnoozeDate" is the end as wall-clock seconds since 2001-01-01, "%f".
//
// Another program (the settings program) may snooze too: its "request_suspend" is adopted once,
// when nothing is snoozed here. Every event this process posts comes back to it over the bus;
// the echo of its own "request_suspend" is recognised by the dates it sent and never adopted,
// so a Resume that overtakes the echo stays resumed.
//
// Thread: the loop's (the GUI thread). The timer runs on the loop's clock, so tests drive it by
// advancing a virtual clock.
#include <set>
#include <string>

#include "client/statusapp/events/Ports.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {

class CSnooze {
public:
    CSnooze(platform::CEventLoop& loop, IEventSender& sender);
    ~CSnooze();
    CSnooze(const CSnooze&) = delete;
    CSnooze& operator=(const CSnooze&) = delete;

    // The menu's choice: "1" one hour, "2" two, "3" four, "4" until today 23:59:59 local time.
    // Nothing when already snoozed or for another choice.
    void Snooze(const std::string& choice);
    // Nothing when not snoozed.
    void Unsnooze();
    // A "request_suspend" from the bus (any sender, this process included).
    void AdoptRequest(const std::string& unsnoozeDate);
    // A status request: the agents are told again while snoozed.
    void RepeatWhileSnoozed();

    bool Snoozed() const { return m_Snoozed; }
    bool HasTimer() const { return m_Timer != 0; }
    // Seconds since 2001 of the end; 0 when not snoozed.
    double EndDate() const { return m_Snoozed ? m_EndDate : 0; }

    static std::string FormatDate(double secondsSince2001);

private:
    void Start(double endDate);
    void PostSuspend();

    platform::CEventLoop& m_Loop;
    IEventSender& m_Sender;
    bool m_Snoozed = false;
    double m_EndDate = 0;
    platform::CEventLoop::Id m_Timer = 0;
    std::multiset<std::string> m_OwnDates;  // dates posted, whose echo is still to come
};

}  // namespace velko::statusapp
