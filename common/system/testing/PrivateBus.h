#pragma once
// A private D-Bus session bus for one test: its own dbus-daemon on a socket in a temporary
// folder, ended and removed with the object.
#include <cstdlib>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::testing {

class CPrivateBus {
public:
    CPrivateBus() {
        CChildProcess::SOptions options;
        options.captureOutput = true;
        if (!m_Daemon.Start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                             "--address=unix:path=" + m_Folder.File("bus")},
                            options))
            return;
        if (m_Daemon.ReadUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, 10)) {
            m_Address = m_Daemon.Output().substr(0, m_Daemon.Output().find('\n'));
        }
    }
    const std::string& Address() const { return m_Address; }

private:
    CTempFolder m_Folder;
    CChildProcess m_Daemon;
    std::string m_Address;
};

// The process's session bus made private, before anything of the process opens the bus, so that
// other test processes running at the same time never see its names; it ends at exit. False when
// no dbus-daemon could be started (the caller skips).
inline bool UsePrivateSessionBus() {
    static CPrivateBus* bus = [] {
        auto* made = new CPrivateBus();
        if (!made->Address().empty()) setenv("DBUS_SESSION_BUS_ADDRESS", made->Address().c_str(), 1);
        // Ended at exit, so the daemon and its folder never outlive the test.
        std::atexit([] { delete bus; });
        return made;
    }();
    return !bus->Address().empty();
}

}  // namespace velko::testing
