#pragma once
// The interfaces of the module services the session uses: the network adapter service (may the
// agent connect over the routing adapter, and with which speed limits) and the low-disk-space
// service. They sit below both the session and the modules that provide them, so the session
// builds without the modules; a service users find unpublished (null) is done without.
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
    // Checks at once (moving the next periodic check a whole interval away); true when low.
    virtual bool ForceCheck() = 0;

protected:
    ~CLowDiskSpaceService() = default;
};

}  // namespace velko
