#pragma once
// The low-disk-space monitor: every 180 s (and whenever the session asks, before it connects) it
// measures the space available to the user on the file system of the account's configuration
// folder, reports it to the service as the ping attribute FREE_MB, and decides with a
// hysteresis whether space is low: below 400 MiB, free again from 500 MiB. Published as the
// low-disk-space service; its clients (the session) hear each flip of the state and stay
// disconnected while space is low.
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

    // The bytes available to an unprivileged user on the file system holding path; false with
    // errno set when it cannot be asked. Tests replace it.
    using SpaceFunction = std::function<bool(const std::string& path, int64_t& available)>;
    static bool AvailableSpace(const std::string& path, int64_t& available);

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
