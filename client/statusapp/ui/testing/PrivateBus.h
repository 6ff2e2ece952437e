#pragma once
// A session bus of the test process's own, started before anything in the process opens the
// bus, so that other test processes running at the same time never see our names. The daemon
// dies with the process (parent-death signal) and its folder goes at exit.
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp::ui::testing {

inline bool PrivateBus() {
    static velko::testing::CTempFolder folder;
    static velko::testing::CChildProcess daemon;
    static bool running = [] {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0 || folder.Path().empty()) return false;
        const std::string socket = folder.Path() + "/bus";
        if (!daemon.Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket},
                          velko::testing::CChildProcess::SOptions()))
            return false;
        for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i) usleep(10000);
        if (access(socket.c_str(), F_OK) != 0) return false;
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        return true;
    }();
    return running;
}

// Lets the bus traffic through until the condition holds: a bounded wait for another party on
// the bus; no behaviour under test depends on how long it takes.
inline bool ProcessUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(10000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace velko::statusapp::ui::testing
