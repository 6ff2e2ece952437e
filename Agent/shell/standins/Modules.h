#pragma once
// STAND-INS for the agent modules that main creates and whose own subsystems have not landed in
// this build: load monitor, network adapter, low disk space, image, print, diagnostics, services,
// branding, two-way sync, user activity and status file (the file-system, store and transfer
// modules are the real ones, included here so main sees one module set).
// Each keeps its name, its service publication and its registrations at start and stop, so
// main, the container and the session see the module set they will see with the real modules.
// None of them does the module's work.
#include <string>

#include "Agent/FileSystem/FileSystemModule.h"
#include "Agent/shell/NotificationManager.h"
#include "Agent/shell/ProtocolModule.h"
#include "Agent/shell/services/ModuleServices.h"
#include "Agent/store/StoreModule.h"
#include "Agent/store/transfer/TransferModule.h"
#include "common/base/AgentService.h"
#include "common/base/RefCounted.h"
#include "common/config/Configuration.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class CDirectoryScanner;

// --- Load monitor -----------------------------------------------------------------------------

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

// The service interface is the first base; the container holds the CProtocolModule part.
class CLoadModule : public CLoadService, public CProtocolModule {
public:
    CLoadModule() : CProtocolModule("Load Monitor") {}
    bool Initialize(CConfiguration*, CBasicProtocol*) override;
    void Halt() override;
    void InternalDump(CInternalDump&) override {}
    bool IsSystemUnderLoad() override { return false; }
};

// --- Network adapter --------------------------------------------------------------------------

class CNetworkAdapterModule : public CProtocolModule,
                              public CNetworkAdapterService,
                              public CBasicProtocolClient,
                              public CNotificationClient {
public:
    CNetworkAdapterModule() : CProtocolModule("NetworkAdapter Module") {}
    bool Initialize(CConfiguration* configuration, CBasicProtocol* session) override;
    void Halt() override;
    void InternalDump(CInternalDump&) override {}
    void OnReportStatus() override {}

private:
    CBasicProtocol* m_Session = nullptr;
};

// --- Low disk space ---------------------------------------------------------------------------

class CLowDiskSpaceModule : public CProtocolModule, public CLowDiskSpaceService, public CTarget {
public:
    static constexpr double kCheckInterval = 180.0;
    static constexpr long long kMiB = 1048576;

    CLowDiskSpaceModule() : CProtocolModule("Low Disk Space"), m_Timer(this, &CLowDiskSpaceModule::OnCheckTimer) {}
    bool Initialize(CConfiguration* configuration, CBasicProtocol* session) override;
    void Halt() override;
    void InternalDump(CInternalDump&) override {}
    bool ForceCheck() override;
    void OnCheckTimer(CTimer*);

    bool IsLow() const { return m_Low; }
    // The folder whose volume is watched (HOME unless set).
    void SetWatchedPath(std::string path) { m_Path = std::move(path); }

private:
    void Check();

    CTimer m_Timer;
    CBasicProtocol* m_Session = nullptr;
    std::string m_Path;
    long long m_LastFree = -1;
    bool m_Low = false;
};

// --- Modules whose start and stop are only their registrations ---------------------------------

class CPlainModule : public CProtocolModule {
public:
    bool Initialize(CConfiguration*, CBasicProtocol*) override { return true; }
    void Halt() override {}
    void InternalDump(CInternalDump&) override {}

protected:
    using CProtocolModule::CProtocolModule;
};

class CImageModule : public CPlainModule {
public:
    CImageModule() : CPlainModule("Image module") {}
};
class CPrintModule : public CPlainModule {
public:
    CPrintModule() : CPlainModule("Print Module") {}
};
class CDiagnosticsModule : public CPlainModule {
public:
    CDiagnosticsModule() : CPlainModule("Diagnostics Module") {}
};
class CServicesModule : public CPlainModule {
public:
    CServicesModule() : CPlainModule("Services") {}
};
class CVarBrandingModule : public CPlainModule {
public:
    CVarBrandingModule() : CPlainModule("VarBranding") {}
};

// --- Two-way sync -----------------------------------------------------------------------------

class CTwoWaySyncService : public CAgentService<CTwoWaySyncService> {
protected:
    ~CTwoWaySyncService() = default;
};

class CTwoWaySyncModule : public CProtocolModule, public CTwoWaySyncService, public CBasicProtocolClient {
public:
    CTwoWaySyncModule() : CProtocolModule("2-way sync") {}
    // The module needs the scanner and the store module: this form is not used.
    bool Initialize(CConfiguration*, CBasicProtocol*) override { return false; }
    bool Initialize(CConfiguration* configuration, CBasicProtocol* session, CDirectoryScanner* scanner,
                    CStoreModule* store);
    void Halt() override;
    void InternalDump(CInternalDump&) override {}
};

// --- User activity and status file ------------------------------------------------------------

// --- Modules that listen to the session from start to stop ------------------------------------

class CSessionClientModule : public CProtocolModule, public CBasicProtocolClient {
public:
    bool Initialize(CConfiguration*, CBasicProtocol* session) override;
    void Halt() override;
    void InternalDump(CInternalDump&) override {}

protected:
    using CProtocolModule::CProtocolModule;
    CBasicProtocol* m_Session = nullptr;
};

class CUserInactivityModule : public CSessionClientModule {
public:
    CUserInactivityModule() : CSessionClientModule("User Activity Module") {}
    // No idle source in this build: the user counts as active.
    void OnRequestPingParameters() override;
};

class CStatusFileModule : public CSessionClientModule {
public:
    CStatusFileModule() : CSessionClientModule("Status File") {}
    void SetUserInactivityModule(CUserInactivityModule* module) { m_UserInactivity = module; }
    void SetTransferModule(CTransferModule* module) { m_Transfer = module; }
    CUserInactivityModule* UserInactivityModule() const { return m_UserInactivity; }
    CTransferModule* TransferModule() const { return m_Transfer; }

private:
    CUserInactivityModule* m_UserInactivity = nullptr;
    CTransferModule* m_Transfer = nullptr;
};

}  // namespace velko
