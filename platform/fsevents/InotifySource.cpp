/*
 * Implements IInotifySource over one kernel inotify descriptor. Open must come before AddWatch and
 * Attach; once attached, the loop calls the owner's callback when the descriptor is readable, and
 * the owner then calls Read to drain it into SInotifyEvent values. There is no lock here, so
 * callers take turns.
 */
#include "platform/fsevents/InotifySource.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

namespace velko::platform {

namespace {

class CKernelInotifySource : public IInotifySource {
public:
    ~CKernelInotifySource() override { Close(); }

    int Open() override {
        if (m_Fd >= 0) return 0;
        m_Fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        return m_Fd >= 0 ? 0 : errno;
    }

    void Close() override {
        // The loop must drop the descriptor before it is closed, since the number may be reused at
        // once.
        Detach();
        if (m_Fd >= 0) close(m_Fd);
        m_Fd = -1;
    }

    int AddWatch(const std::string& path, uint32_t mask) override {
        if (m_Fd < 0) return -EBADF;
        // For a folder already watched the kernel returns the same descriptor and replaces its
        // mask, so watching again makes no duplicate.
        int wd = inotify_add_watch(m_Fd, path.c_str(), mask);
        return wd >= 0 ? wd : -errno;
    }

    void RemoveWatch(int wd) override {
        // EINVAL when the kernel already dropped it (folder deleted): nothing to do.
        if (m_Fd >= 0) inotify_rm_watch(m_Fd, wd);
    }

    bool Attach(CEventLoop& loop, std::function<void()> readable) override {
        Detach();
        if (m_Fd < 0) return false;
        m_Id = loop.AddFd(m_Fd, EPOLLIN, [readable = std::move(readable)](uint32_t) { readable(); });
        if (!m_Id) return false;
        m_Loop = &loop;
        return true;
    }

    void Detach() override {
        if (m_Loop && m_Id) m_Loop->RemoveFd(m_Id);
        m_Loop = nullptr;
        m_Id = 0;
    }

    void Read(std::vector<SInotifyEvent>& out) override {
        if (m_Fd < 0) return;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t n = read(m_Fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // EAGAIN: drained
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
                inotify_event ev;
                std::memcpy(&ev, buffer + at, sizeof ev);
                SInotifyEvent e;
                e.wd = ev.wd;
                e.mask = ev.mask;
                e.cookie = ev.cookie;
                // ev.len counts the NUL padding too, so the name ends at the first NUL: "a.txt" in
                // a 16-byte field yields 5 characters.
                if (ev.len) e.name.assign(buffer + at + sizeof(inotify_event), strnlen(buffer + at + sizeof(inotify_event), ev.len));
                out.push_back(std::move(e));
                // Steps over the padded length, not the name's, to land on the next record.
                at += ssize_t(sizeof(inotify_event)) + ssize_t(ev.len);
            }
        }
    }

private:
    int m_Fd = -1;
    CEventLoop* m_Loop = nullptr;
    CEventLoop::Id m_Id = 0;
};

}  // namespace

std::unique_ptr<IInotifySource> MakeKernelInotifySource() { return std::make_unique<CKernelInotifySource>(); }

}  // namespace velko::platform
