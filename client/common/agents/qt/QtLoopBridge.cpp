/*
 * Connects a CEventLoop to Qt by turning its descriptor and its next deadline into calls of Pump.
 * Each completed pass ends by arming the timer again, which keeps the chain going. The Qt message
 * handler at the end is independent of the bridge.
 */
#include "client/common/agents/qt/QtLoopBridge.h"

#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <limits>

#include "client/common/agents/ProgramLog.h"

namespace velko::client {

CQtLoopBridge::CQtLoopBridge(platform::CEventLoop& loop, QObject* parent) : QObject(parent), m_Loop(loop) {
    m_Timer.setSingleShot(true);
    m_Timer.setTimerType(Qt::PreciseTimer);
    connect(&m_Timer, &QTimer::timeout, this, &CQtLoopBridge::Pump);
    int fd = loop.PollDescriptor();
    if (fd >= 0) {
        m_Notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(m_Notifier, &QSocketNotifier::activated, this, &CQtLoopBridge::Pump);
    }
    // Covers timers that were added to the loop before the bridge existed.
    ArmTimer();
}

CQtLoopBridge::~CQtLoopBridge() = default;

void CQtLoopBridge::Pump() {
    // A handler that reaches Qt's event processing cannot re-enter the loop's pass.
    if (m_InPass) return;
    m_InPass = true;
    m_Loop.RunInMode(0, false);
    m_InPass = false;
    ++m_Passes;
    ArmTimer();
}

void CQtLoopBridge::ArmTimer() {
    double deadline = m_Loop.NextDeadline();
    if (deadline >= platform::CEventLoop::kNever) {
        m_Timer.stop();
        return;
    }
    // A deadline already past gives 0, so Pump runs on Qt's next turn.
    double delay = std::max(0.0, deadline - m_Loop.Now());
    // QTimer takes int milliseconds; a far deadline is re-armed when the short one fires.
    double ms = std::min(std::ceil(delay * 1000.0), double(std::numeric_limits<int>::max() / 2));
    // Rounding up turns 0.4 ms into 1 ms, so the timer does not fire early and spin. The cap is
    // 1073741823 ms, about 12 days.
    m_Timer.start(int(ms));
}

namespace {
void QtLogMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const char* prefix = "INFO: ";
    switch (type) {
        case QtWarningMsg: prefix = "WARNING: "; break;
        case QtCriticalMsg:
        case QtFatalMsg: prefix = "ERROR: "; break;
        default: break;
    }
    LogLine(prefix + message.toStdString());
}
}  // namespace

void InstallQtLogMessageHandler() { qInstallMessageHandler(QtLogMessage); }

}  // namespace velko::client
