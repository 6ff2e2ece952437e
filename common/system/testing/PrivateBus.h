#pragma once
// A private D-Bus session bus for one test: its own dbus-daemon on a socket in a temporary
// folder, ended and removed with the object.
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

}  // namespace velko::testing
