/*
 * Answers the bus requests and sync events out of the module's session, configuration and
 * transfers, and follows the smart-locking desktop program by the owner of its bus name. Each of
 * those three parts may be absent when a call comes: the host then does nothing or returns a
 * neutral value (disconnected, an empty string, -1). The program's presence travels from the bus
 * connection's handler to m_Requests and is withdrawn when the watch stops.
 */
#include "Agent/sync/module/ModuleSyncBus.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Agent/shell/services/Session.h"
#include "Agent/sync/module/MasterProjectFolder.h"
#include "Agent/sync/module/TwoWaySyncModule.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"
#include "common/text/LogText.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace {
constexpr uint16_t kSetSubscribeList = 219;  // "cl_sync_set_subscribe_list"
constexpr uint16_t kGetSubscribeList = 220;  // "cl_sync_get_subscribe_list"
}  // namespace

// A watch already running is ended first, so a second call replaces it. `owned` starts as false
// and stays so when the bus cannot be opened or attached, which makes the program count as absent.
void CModuleSyncBus::WatchSmartLockProgram(platform::CEventLoop& loop) {
    StopWatchingSmartLockProgram();
    auto bus = std::make_unique<platform::CBusConnection>();
    int error = bus->OpenSession();
    bool owned = false;
    if (error == 0 && bus->Attach(loop)) {
        // The handler reports later changes of owner; the owner at the start comes back in
        // `owned`. The handler captures `this`, so the connection must not outlive this object.
        bus->WatchNameOwner(
            sync::CSmartLockState::kProgramBusName, [this](bool now) { m_Requests.SmartLockProgramChanged(now); },
            &owned, &error);
    } else if (error == 0) {
        // Attach says only true or false, so its failure gets an error number here; with `error`
        // left at 0 the check below would keep a connection that no loop drives.
        error = -EINVAL;
    }
    if (error < 0) {
        VLOG(2, "Smart lock: cannot follow the desktop programs on the session bus (" << strerror(-error)
                                                                                     << "), commits go ahead at once");
        bus.reset();
    }
    m_ProgramBus = std::move(bus);
    // Told on failure too, and by the same call as the handler's, so the starting state takes the
    // path of every later change.
    m_Requests.SmartLockProgramChanged(owned);
}

// The connection goes first, so that its handler cannot report the program present after the state
// was set to absent. With nothing watched the reset does nothing.
void CModuleSyncBus::StopWatchingSmartLockProgram() {
    m_ProgramBus.reset();
    m_SmartLock.SetProgramPresent(false);
}

int CModuleSyncBusHost::ConnectionStatus() {
    return m_Module.m_Session ? m_Module.m_Session->SessionStatus() : sync::kSessionDisconnected;
}

void CModuleSyncBusHost::Disconnect() {
    if (m_Module.m_Session) m_Module.m_Session->Disconnect();
}

void CModuleSyncBusHost::Pause(bool pause) {
    if (m_Module.m_Session) m_Module.m_Session->Pause(pause);
}

void CModuleSyncBusHost::Reconnect() {
    if (m_Module.m_Session) m_Module.m_Session->Reconnect();
}

// The body goes as pointer and length, so it may hold zero bytes; the length is narrowed to 32
// bits.
uint32_t CModuleSyncBusHost::SendRequest(uint16_t type, const std::string& body) {
    return m_Module.SendRequest(type, body.data(), static_cast<uint32_t>(body.size()), 0);
}

void CModuleSyncBusHost::SendSetPartialSubscribe(const std::string& payload) {
    m_Module.SendPartialSubscriptionRequest(kSetSubscribeList, payload, true);
}

// The module's 0 means that no request went out.
bool CModuleSyncBusHost::SendGetPartialSubscribe(const std::string& document) {
    return m_Module.SendPartialSubscriptionRequest(kGetSubscribeList, document, false) != 0;
}

std::string CModuleSyncBusHost::EulaVersionAccepted() {
    return m_Module.m_Configuration ? m_Module.m_Configuration->Copy(&CConfiguration::eula_version_accepted)
                                    : std::string();
}

void CModuleSyncBusHost::ResetEulaAcceptedVersion() {
    if (m_Module.m_Configuration) m_Module.m_Configuration->ResetEulaAcceptedVersion();
}

std::string CModuleSyncBusHost::Rcid() {
    return m_Module.m_Configuration ? m_Module.m_Configuration->Copy(&CConfiguration::rcid) : std::string();
}

std::string CModuleSyncBusHost::UserId() {
    return m_Module.m_Configuration ? m_Module.m_Configuration->Copy(&CConfiguration::user_id) : std::string();
}

int CModuleSyncBusHost::SyncProjectAcceptMode() {
    return m_Module.m_Configuration ? m_Module.m_Configuration->Numbers()->sync_project_accept_mode : -1;
}

std::string CModuleSyncBusHost::ConfigurationFolder() {
    return m_Module.m_Configuration ? m_Module.m_Configuration->Copy(&CConfiguration::m_ConfigurationFolder)
                                    : std::string();
}

// A clock set on the module wins over the platform's. Fractions are cut off: 1000.9 is noted as
// 1000.
void CModuleSyncBusHost::NoteSubscribedProjectsRequest() {
    platform::IClock& clock = m_Module.m_Clock ? *m_Module.m_Clock : platform::Clock();
    m_Module.m_LastSubscribedProjectsRequest = static_cast<long long>(std::floor(clock.Now()));
}

void CModuleSyncBusHost::RequestSubscribedProjects(bool force) { m_Module.RequestSubscribedProjects(force); }

void CModuleSyncBusHost::RecomputeOutOfStorageStatus(const std::vector<sync::SProjectInfo>& projects) {
    // An empty or non-numeric id becomes 0, as strtoll reports no error here.
    const long long userId = std::strtoll(UserId().c_str(), nullptr, 10);
    m_Module.ProcessQuotaStatus(sync::OutOfStorageStatus(projects, userId));
}

void CModuleSyncBusHost::ClearLowDiskWarning() {
    if (m_Module.m_Transfers) m_Module.m_Transfers->ClearLowDiskWarning();
}

// The answer is whether zipPath exists once RebuildArchive has returned.
bool CModuleSyncBusHost::CreateRebuildReport(const std::string& zipPath) {
    m_Module.RebuildArchive();
    return ::access(zipPath.c_str(), F_OK) == 0;
}

// Only projects live at the top of the master project folder: a file dropped there moves to the
// drop folder, never over a file already there; one that cannot move stays where it is.
void CModuleSyncBusHost::ProcessFileInMpf(const std::string& path) {
    if (!m_Module.m_Configuration) return;
    std::string folder;
    std::string name;
    if (!SplitPath(path, folder, name)) return;
    const std::string mpf = m_Module.m_Configuration->Copy(&CConfiguration::master_project_folder);
    // The icon file belongs to the master project folder itself and stays; a file of that name in
    // another folder does not match and is moved.
    if (name == sync::FOLDER_ICON_FILE_NAME && folder == mpf) return;
    const bool limited = m_Module.m_Configuration->Numbers()->limited_connection_account;
    const std::string dropFolder = sync::DropFolder(mpf, limited);
    std::string target;
    const os::EStatusCode status = sync::MoveToDropFolder(path, dropFolder, target);
    if (status != os::kSuccess) {
        VLOG(1, "Move to drop folder failed: status " << status);
        return;
    }
    VLOG(3, "Moved to drop folder: " << LogText(path) << " -> " << LogText(target));
    // Reached only after a successful move, so the event never names a file that stayed. The
    // events object is a neighbour of this host in the same CModuleSyncBus, hence the way back
    // through the module.
    m_Module.m_Bus->m_Events.NotifyMovedToDropFolder(mpf, path, dropFolder, limited);
}

void CModuleSyncBusHost::AddCollapseNotification(sync::EPermissionsDenied denied, sync::EItemPermissions permissions,
                                                 const std::string& path) {
    VLOG(3, "Change refused: " << sync::EnumString(denied) << " (" << sync::EnumString(permissions)
                               << "): " << LogText(path));
    m_Module.m_DroppedChanges.AddCollapseNotification(denied, permissions, path);
}

}  // namespace velko
