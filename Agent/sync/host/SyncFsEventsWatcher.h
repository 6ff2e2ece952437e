#pragma once
// The handle the sync module gives the engine when the engine asks it to watch a project folder
// (CTwoWaySyncCoreClient::StartWatcher): one file-system event stream on the folder, each changed
// path forwarded to the engine's watcher client as it came, and each settled file at once (the
// engine may start reading a file it will upload while the stream's window gathers).
// StopWatcher destroys the handle.
//
// Threads: constructed and destroyed on any thread; the client is called on the given thread's
// loop. The destructor stops the stream first, so once it returns no call to the client is under
// way or to come, and the client may go.
#include <memory>
#include <string>

#include "Agent/FileSystem/FsEventsWatcher.h"
#include "Agent/sync/roots/ProjectFolder.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class CSyncFsEventsWatcher : public sync::CWatcherInterface, private CFsEventsWatcherClient {
public:
    // Starts watching path on thread's loop; IsRunning tells whether the stream started.
    CSyncFsEventsWatcher(const std::string& path, CThreadWithLoop& thread, sync::CWatcherClient* client);
    ~CSyncFsEventsWatcher() override;
    CSyncFsEventsWatcher(const CSyncFsEventsWatcher&) = delete;
    CSyncFsEventsWatcher& operator=(const CSyncFsEventsWatcher&) = delete;

    bool IsRunning() const { return m_Watcher.IsRunning(); }

    // What a host's StartWatcher returns: the running watcher, or null when the thread has no
    // loop or the stream did not start (logged by the stream).
    static std::unique_ptr<CSyncFsEventsWatcher> Start(const std::string& path, CThreadWithLoop& thread,
                                                       sync::CWatcherClient* client);

private:
    void OnWatcherNotifyPathChanged(const std::string& path, bool recursive) override;
    void OnWatcherNotifyFileSettled(const std::string& path) override;

    sync::CWatcherClient* m_Client;
    CRunLoop m_Loop;
    CFsEventsWatcher m_Watcher;
};

}  // namespace velko
