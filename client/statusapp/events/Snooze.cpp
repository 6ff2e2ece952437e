/*
 * Runs one snooze at a time: a menu choice or an adopted bus request sets an end date and arms a
 * loop timer, and that timer or a call to Unsnooze ends it with an unsuspend event. A menu choice
 * is posted to the agents at once, while adopting a request posts nothing. Sent dates are kept as
 * text, so an echo is matched on the exact string.
 */
#include "client/statusapp/events/Snooze.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"

namespace velko::statusapp {
namespace ev = contract::events;
namespace {

constexpr char kUnsnoozeDate[] = "unsnoozeDate";
// Dates never echoed (a bus that dropped them) must not pile up.
constexpr size_t kOwnDatesLimit = 64;

// Today 23:59:59 in the local time zone, as seconds since 2001.
double EndOfToday(double absoluteNow) {
    const time_t now = static_cast<time_t>(absoluteNow + platform::kAbsoluteTimeIntervalSince1970);
    struct tm local {};
    localtime_r(&now, &local);
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 59;
    // Minus one lets mktime work out whether daylight saving holds at 23:59:59, which can differ
    // from now on a changeover day.
    local.tm_isdst = -1;
    return static_cast<double>(mktime(&local)) - platform::kAbsoluteTimeIntervalSince1970;
}

}  // namespace

CSnooze::CSnooze(platform::CEventLoop& loop, IEventSender& sender) : m_Loop(loop), m_Sender(sender) {}

CSnooze::~CSnooze() {
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
}

std::string CSnooze::FormatDate(double secondsSince2001) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", secondsSince2001);
    return text;
}

void CSnooze::Snooze(const std::string& choice) {
    if (m_Snoozed) return;
    const double now = m_Loop.GetClock().AbsoluteNow();
    double end = 0;
    if (choice == "1") {
        end = now + 3600;
    } else if (choice == "2") {
        end = now + 7200;
    } else if (choice == "3") {
        end = now + 14400;
    } else if (choice == "4") {
        end = EndOfToday(now);
    } else {
        return;
    }
    Start(end);
    PostSuspend();
}

void CSnooze::Start(double endDate) {
    m_Snoozed = true;
    m_EndDate = endDate;
    const double delay = endDate - m_Loop.GetClock().AbsoluteNow();
    // An end already past gives a delay of 0, so the timer is due at once. The callback clears
    // m_Timer first, so Unsnooze does not try to remove a timer that has fired.
    m_Timer = m_Loop.AddTimer(m_Loop.Now() + (delay > 0 ? delay : 0), 0, [this] {
        m_Timer = 0;
        Unsnooze();
    });
}

void CSnooze::PostSuspend() {
    const std::string date = FormatDate(m_EndDate);
    if (m_OwnDates.size() >= kOwnDatesLimit) m_OwnDates.erase(m_OwnDates.begin());
    // Recorded before posting, so an echo that arrives during the post is recognised. Repeats add
    // the same date again, one copy per echo awaited.
    m_OwnDates.insert(date);
    m_Sender.PostAgentEvent("0", ev::kRequestSuspend, {{kUnsnoozeDate, date}});
}

void CSnooze::Unsnooze() {
    if (!m_Snoozed) return;
    m_Snoozed = false;
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    m_Timer = 0;
    m_Sender.PostAgentEvent("0", ev::kRequestUnsuspend, {});
}

void CSnooze::AdoptRequest(const std::string& unsnoozeDate) {
    if (unsnoozeDate.empty()) return;
    const auto own = m_OwnDates.find(unsnoozeDate);
    if (own != m_OwnDates.end()) {
        // Erasing by iterator takes one copy; erasing by value would forget the other echoes of a
        // repeated date.
        m_OwnDates.erase(own);
        return;
    }
    if (m_Snoozed || m_Timer) return;
    char* end = nullptr;
    const double date = std::strtod(unsnoozeDate.c_str(), &end);
    // The whole text must be one finite number: "12x", "abc" and "inf" are all turned away.
    if (end == unsnoozeDate.c_str() || *end != '\0' || !std::isfinite(date)) {
        VLOG(1, "Ignoring a snooze with an unreadable end date");
        return;
    }
    Start(date);
}

void CSnooze::RepeatWhileSnoozed() {
    if (m_Snoozed) PostSuspend();
}

}  // namespace velko::statusapp
