#pragma once
// An inotify source for tests: the kernel's events, plus events a test injects (a queue
// overflow, a burst), watches refused with a chosen errno (ENOSPC at the watch limit), an
// instance refused at Open (EMFILE), and kernel events swallowed as if the queue had overflowed.
// Inject and the switches may be used from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fsevents/InotifySource.h"

namespace velko::platform::testing {

class CInjectingSource : public IInotifySource {
public:
    struct SControl {
        std::mutex lock;
        std::vector<SInotifyEvent> injected;            // guarded by lock
        std::function<int(const std::string&)> refuse;  // guarded by lock: errno for a path, 0 to watch
        int openError = 0;                              // guarded by lock
        bool swallowKernelEvents = false;               // guarded by lock
        CEventLoop* loop = nullptr;                     // guarded by lock
        CEventLoop::Id wake = 0;                        // guarded by lock
        std::atomic<int> refused{0};

        void Inject(SInotifyEvent e) {
            std::lock_guard<std::mutex> g(lock);
            injected.push_back(std::move(e));
            if (loop && wake) loop->SignalSource(wake);
        }
        void InjectOverflow() {
            SInotifyEvent e;
            e.wd = -1;
            e.mask = 0x00004000;  // IN_Q_OVERFLOW
            Inject(std::move(e));
        }
    };

    explicit CInjectingSource(std::shared_ptr<SControl> control)
        : m_Kernel(MakeKernelInotifySource()), m_Control(std::move(control)) {}
    ~CInjectingSource() override { Close(); }

    int Open() override {
        {
            std::lock_guard<std::mutex> g(m_Control->lock);
            if (m_Control->openError) return m_Control->openError;
        }
        return m_Kernel->Open();
    }
    void Close() override {
        Detach();
        m_Kernel->Close();
    }
    int AddWatch(const std::string& path, uint32_t mask) override {
        int err = 0;
        {
            std::lock_guard<std::mutex> g(m_Control->lock);
            if (m_Control->refuse) err = m_Control->refuse(path);
        }
        if (err) {
            ++m_Control->refused;
            return -err;
        }
        return m_Kernel->AddWatch(path, mask);
    }
    void RemoveWatch(int wd) override { m_Kernel->RemoveWatch(wd); }
    bool Attach(CEventLoop& loop, std::function<void()> readable) override {
        if (!m_Kernel->Attach(loop, readable)) return false;
        std::lock_guard<std::mutex> g(m_Control->lock);
        m_Control->loop = &loop;
        m_Control->wake = loop.AddSource(readable);
        if (!m_Control->injected.empty()) loop.SignalSource(m_Control->wake);
        return true;
    }
    void Detach() override {
        m_Kernel->Detach();
        std::lock_guard<std::mutex> g(m_Control->lock);
        if (m_Control->loop && m_Control->wake) m_Control->loop->RemoveSource(m_Control->wake);
        m_Control->loop = nullptr;
        m_Control->wake = 0;
    }
    void Read(std::vector<SInotifyEvent>& out) override {
        std::vector<SInotifyEvent> kernel;
        m_Kernel->Read(kernel);
        std::lock_guard<std::mutex> g(m_Control->lock);
        if (!m_Control->swallowKernelEvents) out.insert(out.end(), kernel.begin(), kernel.end());
        out.insert(out.end(), m_Control->injected.begin(), m_Control->injected.end());
        m_Control->injected.clear();
    }

private:
    std::unique_ptr<IInotifySource> m_Kernel;
    std::shared_ptr<SControl> m_Control;
};

}  // namespace velko::platform::testing
