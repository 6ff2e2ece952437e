/*
 * Finds out how long the user has given no input and tells a client when the user becomes inactive
 * or active again. Idle time comes from a source behind one interface: the X11 screensaver
 * extension if it gives a reading, else logind's idle hint, else a constant 0. Sources report
 * seconds, or -1 when they cannot tell, and the notifier turns -1 into activity.
 * CUserInactivityNotifier keeps a two-state flag, and IdleCheckTimer compares the idle time with
 * the threshold, switches the timer's interval and calls the client only when the state changes.
 */
#include "common/system/UserInactivity.h"

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <cstdlib>

#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

// Last: Xlib defines macros (Status, None, Bool...) that would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace velko {

namespace system {

namespace {

// The last resort when nothing can measure idleness: each reading looks like input at this very
// moment.
class CActiveIdleSource : public IIdleSource {
public:
    double SecondsSinceLastInput() override { return 0.0; }
};

// libX11 1.8: lets a lost connection fail the call instead of ending the process.
using XIOErrorExitHandlerFn = void (*)(Display*, void*);
using SetExitHandlerFn = void (*)(Display*, XIOErrorExitHandlerFn, void*);

void IgnoreLostDisplay(Display*, void*) {}

// The display is opened for each reading and closed after it: a check runs at most every few
// seconds, and a session's display server may go away or restart between checks.
class CX11IdleSource : public IIdleSource {
public:
    // Loads the X libraries at run time, so the program also starts on machines without them. Each
    // early return destroys s, whose destructor closes whatever was already loaded.
    static std::unique_ptr<CX11IdleSource> Open() {
        const char* display = getenv("DISPLAY");
        if (!display || !*display) return nullptr;
        std::unique_ptr<CX11IdleSource> s(new CX11IdleSource);
        s->m_X11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        s->m_Xss = s->m_X11 ? dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!s->m_Xss) return nullptr;
        bool ok = s->Bind(s->m_X11, "XOpenDisplay", s->m_OpenDisplay) &&
                  s->Bind(s->m_X11, "XCloseDisplay", s->m_CloseDisplay) && s->Bind(s->m_X11, "XFree", s->m_Free) &&
                  s->Bind(s->m_Xss, "XScreenSaverQueryExtension", s->m_QueryExtension) &&
                  s->Bind(s->m_Xss, "XScreenSaverAllocInfo", s->m_AllocInfo) &&
                  s->Bind(s->m_Xss, "XScreenSaverQueryInfo", s->m_QueryInfo);
        if (!ok) return nullptr;
        // Optional, unlike the functions above: an older libX11 lacks it, and the pointer then
        // stays null and is skipped in each reading.
        s->m_SetExitHandler = reinterpret_cast<SetExitHandlerFn>(dlsym(s->m_X11, "XSetIOErrorExitHandler"));
        // A trial reading. It refuses the source when the display cannot be reached or has no
        // screensaver extension, so the caller can try another one.
        if (s->SecondsSinceLastInput() < 0) return nullptr;
        return s;
    }

    ~CX11IdleSource() override {
        // Closed in reverse order of loading, since libXss itself uses libX11.
        if (m_Xss) dlclose(m_Xss);
        if (m_X11) dlclose(m_X11);
    }

    double SecondsSinceLastInput() override {
        Display* display = m_OpenDisplay(nullptr);
        if (!display) return -1;
        // Has to be set on each new connection, because the handler belongs to the Display and not
        // to the library.
        if (m_SetExitHandler) m_SetExitHandler(display, IgnoreLostDisplay, nullptr);
        // Stays -1 if the extension is absent, the allocation fails or the query is refused. The
        // value from X is in milliseconds, so 1500 becomes 1.5.
        double seconds = -1;
        int event = 0, error = 0;
        if (m_QueryExtension(display, &event, &error)) {
            XScreenSaverInfo* info = m_AllocInfo();
            if (info) {
                if (m_QueryInfo(display, DefaultRootWindow(display), info))
                    seconds = static_cast<double>(info->idle) / 1000.0;
                m_Free(info);
            }
        }
        m_CloseDisplay(display);
        return seconds;
    }

private:
    CX11IdleSource() = default;

    template <class F>
    static bool Bind(void* library, const char* name, F& function) {
        function = reinterpret_cast<F>(dlsym(library, name));
        return function != nullptr;
    }

    void* m_X11 = nullptr;
    void* m_Xss = nullptr;
    decltype(&XOpenDisplay) m_OpenDisplay = nullptr;
    decltype(&XCloseDisplay) m_CloseDisplay = nullptr;
    decltype(&XFree) m_Free = nullptr;
    decltype(&XScreenSaverQueryExtension) m_QueryExtension = nullptr;
    decltype(&XScreenSaverAllocInfo) m_AllocInfo = nullptr;
    decltype(&XScreenSaverQueryInfo) m_QueryInfo = nullptr;
    SetExitHandlerFn m_SetExitHandler = nullptr;
};

// Reads the two properties of the session object; IdleSinceHint is CLOCK_REALTIME in
// microseconds. An idle session whose start logind does not know counts as unknown.
class CLogindIdleSource : public IIdleSource {
public:
    // An empty address selects the system bus; any other value is connected to directly.
    explicit CLogindIdleSource(std::string address) : m_Address(std::move(address)) {}

    double SecondsSinceLastInput() override { return Read(nullptr); }
    // Whether logind answers for the session at all (an idle one without a start time does too).
    bool Answers() {
        bool answered = false;
        Read(&answered);
        return answered;
    }

private:
    static constexpr const char* kService = "org.freedesktop.login1";
    // "auto" lets logind choose the session that belongs to the caller, so no session id has to be
    // looked up.
    static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/auto";
    static constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

    // Opens a connection for each reading and closes it again. Returns 0 for a session that is not
    // idle, the seconds since IdleSinceHint for an idle one, and -1 if either is unknown.
    double Read(bool* answered) {
        sd_bus* bus = Connect();
        if (!bus) return -1;
        double seconds = -1;
        // An int and not a bool, because sd-bus writes a D-Bus boolean as an int; a bool would be
        // overrun.
        int hint = 0;
        uint64_t since = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_get_property_trivial(bus, kService, kSessionPath, kSessionInterface, "IdleHint", &error, 'b',
                                        &hint) >= 0) {
            if (answered) *answered = true;
            // Resets the error so that the second property call can use it again.
            sd_bus_error_free(&error);
            if (!hint) {
                seconds = 0;
            } else if (sd_bus_get_property_trivial(bus, kService, kSessionPath, kSessionInterface, "IdleSinceHint",
                                                   &error, 't', &since) >= 0 &&
                       since > 0) {
                // Both times must count from 1970. With now at 1000 s and a hint of 940000000
                // microseconds, the user has been idle for 1000 - 940 = 60 s. If the clock was set
                // back the difference is negative and counts as 0.
                const double now = platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970;
                const double idle = now - double(since) / 1e6;
                seconds = idle < 0 ? 0 : idle;
            }
        } else if (!m_Logged) {
            // Logged once for each source, since the same failure would otherwise repeat at every
            // reading.
            m_Logged = true;
            VLOG(3, "logind gives no idle hint: " << (error.message ? error.message : "no answer"));
        }
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
        return seconds;
    }

    sd_bus* Connect() {
        sd_bus* bus = nullptr;
        int rc;
        if (m_Address.empty()) {
            rc = sd_bus_open_system(&bus);
        } else {
            rc = sd_bus_new(&bus);
            // Each step runs only if the one before succeeded, so rc keeps the first error. The
            // address and the bus-client flag, which makes sd-bus send the opening Hello, must be
            // set before the start.
            if (rc >= 0) rc = sd_bus_set_address(bus, m_Address.c_str());
            if (rc >= 0) rc = sd_bus_set_bus_client(bus, 1);
            if (rc >= 0) rc = sd_bus_start(bus);
        }
        // Limits how long a silent logind can hold up a reading. sd-bus expects microseconds,
        // hence the factor on the seconds.
        if (rc >= 0) rc = sd_bus_set_method_call_timeout(bus, uint64_t(kLogindTimeout * 1e6));
        if (rc < 0) {
            // The bus object may exist although a later step failed, and this reference would leak
            // without the release.
            if (bus) sd_bus_unref(bus);
            return nullptr;
        }
        return bus;
    }

    std::string m_Address;
    bool m_Logged = false;
};

}  // namespace

std::unique_ptr<IIdleSource> CreateX11IdleSource() { return CX11IdleSource::Open(); }

std::unique_ptr<IIdleSource> CreateLogindIdleSource(const std::string& busAddress) {
    auto source = std::make_unique<CLogindIdleSource>(busAddress);
    // Asks only whether logind answers. Requiring a known idle time would turn the source down for
    // a session that is idle without a start time.
    if (!source->Answers()) return nullptr;
    return source;
}

// The order matters: X11 measures the time since the last input directly, whereas logind depends
// on something in the session setting its hint.
std::unique_ptr<IIdleSource> CreateDefaultIdleSource() {
    if (auto x11 = CreateX11IdleSource()) {
        VLOG(3, "User idle time from the X11 screensaver extension");
        return x11;
    }
    if (auto logind = CreateLogindIdleSource()) {
        VLOG(3, "User idle time from logind's idle hint");
        return logind;
    }
    VLOG(3, "No source of user idle time: the user counts as active");
    return std::make_unique<CActiveIdleSource>();
}

}  // namespace system

// A null source means that the default one is chosen here. The timer is held by reference and must
// outlive the notifier, whose destructor still calls it.
CUserInactivityNotifier::CUserInactivityNotifier(system::IIdleCheckTimer& timer,
                                                 std::unique_ptr<system::IIdleSource> source, double threshold,
                                                 double idleCheckInterval)
    : m_Timer(timer),
      m_Source(source ? std::move(source) : system::CreateDefaultIdleSource()),
      m_Threshold(threshold),
      m_IdleCheckInterval(idleCheckInterval) {}

CUserInactivityNotifier::~CUserInactivityNotifier() { UnregisterClient(); }

void CUserInactivityNotifier::RegisterClient(Client client) {
    m_Client = std::move(client);
    // Each new client starts from "active". The check below then reports a user who is already
    // idle at once, so the client may be called before RegisterClient returns.
    m_UserIsIdle = false;
    m_Timer.RegisterAsTimer(m_Threshold, m_Threshold);
    IdleCheckTimer();
}

void CUserInactivityNotifier::UnregisterClient() {
    m_Client = nullptr;
    m_Timer.Unregister();
}

// While the user is marked idle, a failed reading becomes 0 and so ends the idle state at the next
// check.
double CUserInactivityNotifier::IdleSeconds() {
    double idle = m_Source->SecondsSinceLastInput();
    return idle < 0 ? 0.0 : idle;  // unknown idleness counts as activity
}

bool CUserInactivityNotifier::IdleForSeconds(double seconds) { return IdleSeconds() >= seconds; }

// Becoming inactive is accepted 5 seconds early: with a threshold of 300, a reading of 296 already
// counts, so a check that comes slightly too soon need not wait for another full period.
void CUserInactivityNotifier::IdleCheckTimer() {
    double idle = IdleSeconds();
    if (m_UserIsIdle) {
        if (idle <= m_Threshold) {
            m_UserIsIdle = false;
            m_Timer.RegisterAsTimer(m_Threshold, m_Threshold);
            if (m_Client) m_Client(kUserActiveAgain);
        }
    } else if (idle >= m_Threshold - 5.0) {
        m_UserIsIdle = true;
        // From here on the checks look for the user's return, so they run at their own interval
        // instead of the threshold.
        m_Timer.RegisterAsTimer(m_IdleCheckInterval, m_IdleCheckInterval);
        if (m_Client) m_Client(kUserBecameInactive);
    }
}

}  // namespace velko
