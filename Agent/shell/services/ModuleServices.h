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

namespace velko {

// --- Network adapter --------------------------------------------------------------------------

// SAdapterSettings comes with the configuration, which loads the adapters' settings.
struct SAdapterInfo {
    std::string name;
    SAdapterSettings settings;
    // The mode the adapter's type suggests (0 full, 1 limited, 2 none), whatever the user set.
    int32_t defaultMode = 0;
};

class CNetworkAdapterServiceClient {
public:
    virtual void NetworkAdapterSettingsChanged(const SAdapterSettings& /*old*/, const SAdapterSettings& /*now*/) {}

protected:
    ~CNetworkAdapterServiceClient() = default;
};

class CNetworkAdapterService : public CAgentService<CNetworkAdapterService>,
                               public CRegister<CNetworkAdapterService, CNetworkAdapterServiceClient> {
public:
    // Adapter control is not enabled in this build: every adapter may connect.
    bool CanConnect() { return true; }
    SAdapterInfo RoutingAdapterInfo() { return {}; }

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
protected:
    ~CTwoWaySyncService() = default;
};

}  // namespace velko
