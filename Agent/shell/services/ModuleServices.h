#pragma once
// The interfaces of the module services that the session and other modules use: the network
// adapter service (may the agent connect over the routing adapter, and with which speed limits),
// the low-disk-space, system-load and user-inactivity services, and the two-way sync service.
// They sit below both the session and the modules that provide them, so neither builds with
// the other; a service users find unpublished (null) is done without.
#include <cstdint>
#include <string>

#include "common/base/AgentService.h"
#include "common/base/RefCounted.h"
#include "common/config/Configuration.h"
#include "common/system/NetworkAdapters.h"

namespace velko {

// --- Network adapter --------------------------------------------------------------------------

// SAdapterSettings comes with the configuration, which loads the adapters' settings; the adapter
// itself is described by the discovery in common/system.
using system::SNetworkAdapterInfo;

class CNetworkAdapterServiceClient {
public:
    virtual void NetworkAdapterSettingsChanged(const SAdapterSettings& /*old*/, const SAdapterSettings& /*now*/) {}

protected:
    ~CNetworkAdapterServiceClient() = default;
};

class CNetworkAdapterService : public CAgentService<CNetworkAdapterService>,
                               public CRegister<CNetworkAdapterService, CNetworkAdapterServiceClient> {
public:
    // The backup mode of an adapter.
    enum EAdapterMode : int32_t { kModeFull = 0, kModeLimited = 1, kModeNone = 2 };

    // May the agent connect over the adapter the service's route leads through.
    virtual bool CanConnect() = 0;
    virtual bool CanUploadThumbnails() = 0;
    virtual int32_t BackupMode() = 0;
    virtual const SNetworkAdapterInfo& RoutingAdapterInfo() = 0;
    virtual const SAdapterSettings& RoutingAdapterSettings() = 0;

    // "full", "limited", "none" or "<unknown>".
    static const char* ModeName(int32_t mode) {
        switch (mode) {
            case kModeFull: return "full";
            case kModeLimited: return "limited";
            case kModeNone: return "none";
            default: return "<unknown>";
        }
    }
    std::string BackupModeString() { return ModeName(BackupMode()); }

protected:
    ~CNetworkAdapterService() = default;
};

// --- Low disk space ---------------------------------------------------------------------------

class CLowDiskSpaceClient {
public:
    virtual void OnDiskSpaceStateChanged(bool /*low*/) {}

protected:
    ~CLowDiskSpaceClient() = default;
};

class CLowDiskSpaceService : public CAgentService<CLowDiskSpaceService>,
                             public CRegister<CLowDiskSpaceService, CLowDiskSpaceClient> {
public:
    // The state and the bytes available at the last measurement.
    virtual bool IsDiskSpaceLow() { return false; }
    virtual int64_t FreeDiskSpace() { return 0; }
    // Checks at once (moving the next periodic check a whole interval away); true when low.
    virtual bool ForceCheck() = 0;

protected:
    ~CLowDiskSpaceService() = default;
};

// --- System load ------------------------------------------------------------------------------

class CLoadServiceClient {
public:
    virtual void OnSystemLoadChanged(bool /*underLoad*/) {}

protected:
    ~CLoadServiceClient() = default;
};

class CLoadService : public CAgentService<CLoadService>, public CRegister<CLoadService, CLoadServiceClient> {
public:
    virtual bool IsSystemUnderLoad() = 0;

protected:
    ~CLoadService() = default;
};

// --- User inactivity --------------------------------------------------------------------------

class CUserInactivityService : public CAgentService<CUserInactivityService> {
public:
    // Seconds since the user's last input; 0 while the user counts as active.
    virtual double IdleSeconds() = 0;

protected:
    ~CUserInactivityService() = default;
};

// --- Two-way sync -----------------------------------------------------------------------------

// Published while the two-way sync module runs; the transfer module tells sync downloads from
// backup restores by it.
class CTwoWaySyncService : public CAgentService<CTwoWaySyncService> {
public:
    // The local path of a service file id; empty when unknown or while the engine does not run.
    // Main loop (it may wait for the engine thread).
    virtual std::string GetPathForFileId(const std::string& fileId) = 0;

protected:
    ~CTwoWaySyncService() = default;
};

}  // namespace velko
