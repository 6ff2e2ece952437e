#pragma once
// The low-disk-space monitor: every 180 s (and whenever the session asks, before it connects) it
// measures the space available to the user on the file system of the account's configuration
// folder, reports it to the service as the ping attribute FREE_MB, and decides with a
// hysteresis whether space is low: below 400 MiB, free again from 500 MiB, or below a tenth of
// the file system's size, free again from an eighth, where that is less (under 4,000 MiB).
// Published as the low-disk-space service; its clients (the session) hear each flip of the
// state and stay disconnected while space is low.
//
// Threads: everything on the loop that called Initialize (the agent's main loop).
#include <cstdint>
#include <functional>
#include <string>

#include "Agent/shell/services/ModuleServices.h"
#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/Session.h"
#include "common/base/RefCounted.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class CLowDiskSpaceModule final : public CProtocolModule, public CLowDiskSpaceService, public CTarget {
public:
    static constexpr double kCheckInterval = 180.0;
    static constexpr int64_t kLowThreshold = 419430400;    // 400 MiB
    static constexpr int64_t kFreeThreshold = 524288000;   // 500 MiB
    static constexpr int64_t kMegabyte = 1048576;

    // The file system holding path: the bytes available to an unprivileged user and its size
    // (0 when it does not say).
    struct SSpace {
        int64_t available = 0;
        int64_t size = 0;
    };
    // Measures path's file system; false with errno set when it cannot be asked. Tests replace it.
    using SpaceFunction = std::function<bool(const std::string& path, SSpace& space)>;
    static bool AvailableSpace(const std::string& path, SSpace& space);

    // The two thresholds for a file system of that size. A small partition (a settings volume
    // of 1 GiB) would never be out of "low" with the absolute ones, while a tenth of it free
    // still leaves the databases room to grow; from 4,000 MiB up, and when the size is unknown,
    // the absolute ones hold.
    struct SThresholds {
        int64_t low;
        int64_t free;
    };
    static SThresholds Thresholds(int64_t size);

    CLowDiskSpaceModule() : CProtocolModule("Low Disk Space"), m_Timer(this, &CLowDiskSpaceModule::OnCheckTimer) {}
    ~CLowDiskSpaceModule() { Halt(); }

    void SetSpaceFunction(SpaceFunction space) { m_Space = std::move(space); }

    // Keeps both (not owned; they outlive the module), measures once and publishes the service.
    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump& dump) override;

    bool IsDiskSpaceLow() override { return m_LowDiskSpace; }
    int64_t FreeDiskSpace() override { return m_FreeDiskSpace; }
    bool ForceCheck() override;

    void OnCheckTimer(CTimer*) { CheckDiskSpace(); }
    void CheckDiskSpace();

private:
    CConfiguration* m_Configuration = nullptr;
    ISession* m_Session = nullptr;
    bool m_LowDiskSpace = false;
    int64_t m_FreeDiskSpace = 0;
    CTimer m_Timer;
    SpaceFunction m_Space = &CLowDiskSpaceModule::AvailableSpace;
};

}  // namespace velko
