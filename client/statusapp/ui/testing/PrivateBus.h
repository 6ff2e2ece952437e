#pragma once
// The test process's own session bus (common/system/testing/PrivateBus.h) and a bounded wait on
// the Qt loop for what travels over it.
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <cstdlib>
#include <functional>
#include <string>

#include "common/system/testing/PrivateBus.h"

namespace velko::statusapp::ui::testing {

inline bool PrivateBus() { return velko::testing::UsePrivateSessionBus(); }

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
