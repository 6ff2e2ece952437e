#pragma once
// Lets Qt's event loop drive a CEventLoop on the GUI thread, so bus observers, curl
// completions and the loop's timers run on the GUI thread without a second thread or a nested
// loop: a QSocketNotifier waits for the loop's descriptor (signalled sources, ready descriptors,
// wake-ups), a single-shot QTimer for its next timer, and either one makes one non-blocking
// pass (RunInMode(0, false)). The QTimer's delay is measured on the loop's clock, so a test with
// a virtual clock advances the clock and calls ClockChanged() instead of waiting.
//
// Thread: the GUI thread, which must be the loop's; create it after the QCoreApplication and
// destroy it before.
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "platform/runloop/EventLoop.h"

namespace velko::client {

class CQtLoopBridge : public QObject {
    Q_OBJECT
public:
    explicit CQtLoopBridge(platform::CEventLoop& loop, QObject* parent = nullptr);
    ~CQtLoopBridge() override;

    // One pass now, then the timer re-armed for the loop's next deadline.
    void Pump();
    // Passes made so far (tests).
    uint64_t Passes() const { return m_Passes; }

private:
    void ArmTimer();

    platform::CEventLoop& m_Loop;
    QSocketNotifier* m_Notifier = nullptr;
    QTimer m_Timer;
    uint64_t m_Passes = 0;
    bool m_InPass = false;
};

// Installs the Qt message handler that writes Qt's messages to standard error as the
// programs' log lines: debug and info "INFO:", warnings "WARNING:", critical and fatal "ERROR:".
void InstallQtLogMessageHandler();

}  // namespace velko::client
