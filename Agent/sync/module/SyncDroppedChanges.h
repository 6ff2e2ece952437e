#pragma once
// Local changes the engine refused to sync (no permission) or could not read, told to the user
// once and in plain words: per project of the master project folder, the first refused change
// is shown at once ("show_message", up a day, linking to the permission-fix window); the ones
// that follow within 3 s of each other are merged into one message with the number of files
// changed, sent 3 s after the last. A refused project creation is shown at once each time.
// Unreadable changed files make one message listing at most five of them.
//
// The engine reports from its own thread: each report is handed to the main loop's call queue,
// where all the work and the timer run. Halt drops what waits unsent.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class CConfiguration;
class INotificationManager;

class CSyncDroppedChanges : public CTarget {
public:
    static constexpr double kCollapseDelay = 3.0;

    struct SNotification {
        std::string m_Text;  // the first file's full path; the project name once more arrived
        sync::EPermissionsDenied m_Denied = sync::NO_PERMISSIONS_DENIED;
        sync::EItemPermissions m_Perms = sync::PERM_NONE;
        int m_Count = 0;
        double m_Expiry = 0;  // monotonic seconds
        bool m_Sent = false;
        // "changed", "created", "renamed", "deleted" by the reason; else empty.
        std::string ReasonString() const;
    };

    CSyncDroppedChanges();
    ~CSyncDroppedChanges();

    // On the main loop: reports are carried there from then on.
    bool Initialize(CConfiguration* configuration, INotificationManager& manager);
    void Halt();

    // Any thread.
    void AddCollapseNotification(sync::EPermissionsDenied denied, sync::EItemPermissions perms, const std::string& path);
    void NotifyCacheError(const std::vector<std::string>& paths, long count);

    // "<master project folder>/<project>/.../<file>": the project and the last component.
    static bool ExtractProjectAndFile(const std::string& mpf, const std::string& path, std::string& project,
                                      std::string& file);

    // Main loop, for tests.
    const std::map<std::string, SNotification>& Notices() const { return m_Notices; }
    bool TimerArmed() const { return m_Timer.IsRegistered(); }

private:
    void Collapse(sync::EPermissionsDenied denied, sync::EItemPermissions perms, const std::string& path);
    void CacheError(const std::vector<std::string>& paths, long count);
    void Send(const std::string& project, SNotification& notice);
    void OnTimer(CTimer*);
    std::string MasterProjectFolder() const;

    CConfiguration* m_Configuration = nullptr;
    INotificationManager* m_Manager = nullptr;
    std::map<std::string, SNotification> m_Notices;
    CTimer m_Timer;
    CCallQueueForLoop m_Queue;
};

}  // namespace velko
