#pragma once
// The two-way sync module's side of the desktop programs' requests and of the sync events
// (Agent/sync/module/bus): CModuleSyncBusHost gives the request table and the events what they
// ask of the module, its session and its settings; CModuleSyncBus holds them together with the
// adapter over the module's engine facade, the smart-locked files and the sink that posts
// through the notification manager. Made with the module, gone with it.
//
// The desktop program with smart locking is followed by its bus name
// (CSmartLockState::kProgramBusName) on a session-bus connection of the module's own, driven by
// the main loop: without a session bus no program could ever confirm a commit, so none counts
// as present.
//
// Threads: the requests run on the main loop; the events on the engine thread (and the status
// report on the main loop): the host reads settings from the engine thread only through the
// configuration's copies (Copy, Numbers()).
#include <memory>

#include "Agent/sync/module/bus/CoreSyncBusEngine.h"
#include "Agent/sync/module/bus/SmartLockState.h"
#include "Agent/sync/module/bus/SyncEvents.h"
#include "Agent/sync/module/bus/SyncRequests.h"
#include "platform/bus/Bus.h"

namespace velko {

class CTwoWaySyncModule;

class CModuleSyncBusHost : public sync::ISyncBusHost {
public:
    explicit CModuleSyncBusHost(CTwoWaySyncModule& module) : m_Module(module) {}

    int ConnectionStatus() override;
    void Disconnect() override;
    void Pause(bool pause) override;
    void Reconnect() override;
    uint32_t SendRequest(uint16_t type, const std::string& body) override;
    void SendSetPartialSubscribe(const std::string& payload) override;
    bool SendGetPartialSubscribe(const std::string& document) override;
    std::string EulaVersionAccepted() override;
    void ResetEulaAcceptedVersion() override;
    std::string Rcid() override;
    std::string UserId() override;
    int SyncProjectAcceptMode() override;
    std::string ConfigurationFolder() override;
    void NoteSubscribedProjectsRequest() override;
    void RequestSubscribedProjects(bool force) override;
    void RecomputeOutOfStorageStatus(const std::vector<sync::SProjectInfo>& projects) override;
    void ClearLowDiskWarning() override;
    bool CreateRebuildReport(const std::string& zipPath) override;
    void ProcessFileInMpf(const std::string& path) override;
    void AddCollapseNotification(sync::EPermissionsDenied denied, sync::EItemPermissions permissions,
                                 const std::string& path) override;

private:
    CTwoWaySyncModule& m_Module;
};

struct CModuleSyncBus {
    explicit CModuleSyncBus(CTwoWaySyncModule& module, sync::CTwoWaySyncCore& core)
        : m_Engine(core), m_Host(module), m_Events(m_Sink, m_Engine, m_Host, m_SmartLock),
          m_Requests(m_Engine, m_Host, m_Events, m_SmartLock) {}

    sync::CNotificationEventSink m_Sink;
    sync::CCoreSyncBusEngine m_Engine;
    CModuleSyncBusHost m_Host;
    sync::CSmartLockState m_SmartLock;
    sync::CSyncEvents m_Events;
    sync::CSyncRequests m_Requests;

    // Starts following the program on the loop (the main loop, from its thread); the program's
    // presence is known when this returns. Stop on the same thread; the watch ends with the
    // object too.
    void WatchSmartLockProgram(platform::CEventLoop& loop);
    void StopWatchingSmartLockProgram();

private:
    // Last: gone first, before the requests its handler uses.
    std::unique_ptr<platform::CBusConnection> m_ProgramBus;
};

}  // namespace velko
