/*
 * Relays one folder's file-system events to the sync engine's client. The constructor halts a
 * stream that could not start, and Start turns that state into null, so its callers get a running
 * watcher or none.
 */
#include "Agent/sync/host/SyncFsEventsWatcher.h"

namespace velko {

CSyncFsEventsWatcher::CSyncFsEventsWatcher(const std::string& path, CThreadWithLoop& thread,
                                           sync::CWatcherClient* client)
    : m_Client(client), m_Loop(thread.GetLoop()) {
    // Set before Initialize, so the stream has it from its first event.
    m_Watcher.NotifySettledFiles(true);
    if (!m_Loop.Get() || !m_Watcher.Initialize(m_Loop, path, this)) m_Watcher.Halt();
}

CSyncFsEventsWatcher::~CSyncFsEventsWatcher() {
    // The stream first: after Halt no event reaches the client.
    m_Watcher.Halt();
    // Cleared only after Halt, since the callbacks below read it on the loop's thread.
    m_Client = nullptr;
}

std::unique_ptr<CSyncFsEventsWatcher> CSyncFsEventsWatcher::Start(const std::string& path, CThreadWithLoop& thread,
                                                                  sync::CWatcherClient* client) {
    auto watcher = std::make_unique<CSyncFsEventsWatcher>(path, thread, client);
    if (!watcher->IsRunning()) return nullptr;
    return watcher;
}

void CSyncFsEventsWatcher::OnWatcherNotifyPathChanged(const std::string& path, bool recursive) {
    if (m_Client) m_Client->OnWatcherNotifyPathChanged(path, recursive);
}

void CSyncFsEventsWatcher::OnWatcherNotifyFileSettled(const std::string& path) {
    if (m_Client) m_Client->OnWatcherNotifyFileSettled(path);
}

}  // namespace velko
