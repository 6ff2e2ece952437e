#include "client/common/ui/GuiThreadCalls.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <deque>
#include <mutex>

namespace velko::ui {

// Lives on the application's thread; Qt's queued call to RunPending carries no data of ours.
class CGuiThreadQueue : public QObject {
    Q_OBJECT

public:
    explicit CGuiThreadQueue(QThread* guiThread) { moveToThread(guiThread); }

    void Post(std::function<void()> call) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            first = m_Pending.empty();
            m_Pending.push_back(std::move(call));
        }
        // One run per batch: a queue that was not empty has its run on the way already.
        if (first) QMetaObject::invokeMethod(this, "RunPending", Qt::QueuedConnection);
    }

    Q_INVOKABLE void RunPending() {
        std::deque<std::function<void()>> calls;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            calls.swap(m_Pending);
        }
        for (std::function<void()>& call : calls) call();
    }

private:
    std::mutex m_Mutex;
    std::deque<std::function<void()>> m_Pending;
};

CGuiThreadQueue* GuiThreadQueue() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return nullptr;
    // Made once, for the program's one application object, and kept to the end: a worker may
    // post while the program exits.
    static CGuiThreadQueue* queue = new CGuiThreadQueue(app->thread());
    return queue;
}

void PostToGuiThread(CGuiThreadQueue* queue, std::function<void()> call) {
    if (queue) queue->Post(std::move(call));
}

}  // namespace velko::ui

#include "GuiThreadCalls.moc"
