#pragma once
// STAND-INS for the agent modules that main creates and whose own subsystems have not landed in
// this build: load monitor, network adapter, low disk space, two-way sync, user
// activity and status file (the file-system, store, transfer and the service modules of
// Agent/modules are the real ones, which main includes beside this file).
// Each keeps its name, its service publication and its registrations at start and stop, so
// main, the container and the session see the module set they will see with the real modules.
// None of them does the module's work. The services they offer are interfaces in
// Agent/shell/services, so the modules that use them never see these classes.
#include <string>

#include "Agent/shell/services/ModuleServices.h"
#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/Session.h"
#include "Agent/store/transfer/TransferService.h"
#include "common/base/AgentService.h"
#include "common/base/RefCounted.h"
#include "common/config/Configuration.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class CDirectoryScanner;
class CStoreModule;

// --- Load monitor -----------------------------------------------------------------------------

// The service interface is the first base; the container holds the CProtocolModule part.
class CLoadModule : public CLoadService, public CProtocolModule {
public:
    CLoadModule() : CProtocolModule("Load Monitor") {}
    bool Initialize(CConfiguration*, ISession*) override;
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
    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump&) override {}
    void OnReportStatus() override {}

private:
    ISession* m_Session = nullptr;
};

// --- Low disk space ---------------------------------------------------------------------------

class CLowDiskSpaceModule : public CProtocolModule, public CLowDiskSpaceService, public CTarget {
public:
    static constexpr double kCheckInterval = 180.0;
    static constexpr long long kMiB = 1048576;

    CLowDiskSpaceModule() : CProtocolModule("Low Disk Space"), m_Timer(this, &CLowDiskSpaceModule::OnCheckTimer) {}
    bool Initialize(CConfiguration* configuration, ISession* session) override;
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
    ISession* m_Session = nullptr;
    std::string m_Path;
    long long m_LastFree = -1;
    bool m_Low = false;
};

// --- Modules whose start and stop are only their registrations ---------------------------------

class CPlainModule : public CProtocolModule {
public:
    bool Initialize(CConfiguration*, ISession*) override { return true; }
    void Halt() override {}
    void InternalDump(CInternalDump&) override {}

protected:
    using CProtocolModule::CProtocolModule;
};


// --- Two-way sync -----------------------------------------------------------------------------

class CTwoWaySyncModule : public CProtocolModule, public CTwoWaySyncService, public CBasicProtocolClient {
public:
    CTwoWaySyncModule() : CProtocolModule("2-way sync") {}
    // The module needs the scanner and the store module: this form is not used.
    bool Initialize(CConfiguration*, ISession*) override { return false; }
    bool Initialize(CConfiguration* configuration, ISession* session, CDirectoryScanner* scanner,
                    CStoreModule* store);
    void Halt() override;
    void InternalDump(CInternalDump&) override {}
};

// --- Modules that listen to the session from start to stop ------------------------------------

class CSessionClientModule : public CProtocolModule, public CBasicProtocolClient {
public:
    bool Initialize(CConfiguration*, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump&) override {}

protected:
    using CProtocolModule::CProtocolModule;
    ISession* m_Session = nullptr;
};

class CUserInactivityModule : public CSessionClientModule, public CUserInactivityService {
public:
    CUserInactivityModule() : CSessionClientModule("User Activity Module") {}
    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    // No idle source in this build: the user counts as active.
    double IdleSeconds() override { return 0; }
    void OnRequestPingParameters() override;
};

// main hands it the services it reports on before it is added.
class CStatusFileModule : public CSessionClientModule {
public:
    CStatusFileModule() : CSessionClientModule("Status File") {}
    void SetUserInactivityService(CUserInactivityService* service) { m_UserInactivity = service; }
    void SetTransferService(CTransferService* service) { m_Transfer = service; }
    CUserInactivityService* UserInactivityService() const { return m_UserInactivity; }
    CTransferService* TransferService() const { return m_Transfer; }

private:
    CUserInactivityService* m_UserInactivity = nullptr;
    CTransferService* m_Transfer = nullptr;
};

}  // namespace velko
