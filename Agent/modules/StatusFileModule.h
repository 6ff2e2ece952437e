#pragma once
// The status report's values (connection, backup and restore progress, sync activity and
// errors, policies, versions), gathered from the session, the events and the settings and written
// with the backed-up folders and the synced projects to the report file (its format:
// common/contract/StatusReport.h). The set-up program writes the same file while it sets an
// account up; the values it wrote are carried over (LoadStatus at start).
//
// Threads: everything on the agent's main loop (the session, the notification manager and the
// network adapter service call their clients there; the timer runs on the loop that called
// Initialize). The providers main hands over are called there too.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Agent/shell/services/ModuleServices.h"
#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/Session.h"
#include "common/base/RefCounted.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/contract/StatusReport.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class CConfiguration;

class CStatusFileModule : public CProtocolModule,
                          public CBasicProtocolClient,
                          public CNotificationClient,
                          public CNetworkAdapterServiceClient,
                          public CTarget {
public:
    static constexpr const char* kFileName = contract::kStatusReportFileName;
    static constexpr const char* kTemporaryPrefix = contract::kStatusReportTemporaryPrefix;
    static constexpr double kFirstWrite = 10.0;
    static constexpr double kWriteInterval = 300.0;

    // Over every running restore; "remaining" counts what is still to come.
    struct SRestoreSummary {
        int64_t totalFiles = 0, remainingFiles = 0, totalBytes = 0, remainingBytes = 0;
    };
    // The connection manager's server name and the port of the active connection (0: none).
    struct SEndpoint {
        std::string host;
        uint32_t port = 0;
    };
    using RestoreSummaryFunction = std::function<SRestoreSummary()>;
    using EndpointFunction = std::function<SEndpoint()>;
    using IdleFunction = std::function<bool()>;
    using Table = contract::StatusTable;

    CStatusFileModule();
    ~CStatusFileModule();

    // Set by main before the module is added (each may stay unset: nothing is read then).
    // idle: whether the user inactivity module's notifier is in its idle state.
    void SetIdleState(IdleFunction idle) { m_Idle = std::move(idle); }
    void SetRestoreSummary(RestoreSummaryFunction summary) { m_RestoreSummary = std::move(summary); }
    void SetEndpoint(EndpointFunction endpoint) { m_Endpoint = std::move(endpoint); }
    void SetBuildDate(std::string text) { m_BuildDate = std::move(text); }
    // Where the file goes; empty: the configuration's folder (tests point it elsewhere).
    void SetFolder(std::string folder) { m_Folder = std::move(folder); }

    // Keeps both pointers (not owned; they outlive the module), joins the session, the
    // notification manager and the network adapter service (when published), arms the timer
    // (10 s, then every 300 s) and carries the previous file's values over.
    bool Initialize(CConfiguration* configuration, ISession* session) override;
    // Writes a last file with "agent-online" = "disconnected". Idempotent.
    void Halt() override;
    void InternalDump(CInternalDump&) override {}

    // CBasicProtocolClient
    void OnPropertiesChanged(const TStringMap& properties) override;
    void OnRequestPingParameters() override;
    void OnNotification(const char* name, const void* first, const void* second) override;
    // CNotificationClient
    void OnReportStatus() override {}
    void OnConnectionStatusChanged(int status, const long& time) override;
    void OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) override;
    // CNetworkAdapterServiceClient
    void NetworkAdapterSettingsChanged(const SAdapterSettings& old, const SAdapterSettings& now) override;

    // Stores a text given in its written form (values read back from the file).
    void SetStatus(const std::string& name, const std::string& writtenText);
    // Stores a plain text: escaped first.
    void SetStatusText(const std::string& name, const std::string& text);
    void LoadStatus();
    void UpdateStatus();
    void ProcessStoreStatus(const std::map<std::string, std::string>& parameters);
    void ProcessRestoreStatus();
    static std::string SyncStatusForCode(int code);

    // The report file's format, as the module writes and reads it.
    static std::string FormatReport(long long now, const std::string& rcid, const Table& values,
                                    const std::vector<std::string>& backupPaths,
                                    const std::map<std::string, Table>& projects) {
        return contract::FormatStatusReport(now, rcid, values, backupPaths, projects);
    }
    static Table ParseValues(const std::string& document) { return contract::ParseStatusValues(document); }
    static bool ReplaceFileContent(const std::string& path, const std::string& content) {
        return contract::ReplaceStatusReport(path, content);
    }

    const Table& Values() const { return m_Values; }
    const std::map<std::string, Table>& Projects() const { return m_Projects; }
    std::string FilePath() const;

private:
    void OnTimer(CTimer*);
    void RemoveStaleTemporaries();
    std::string Value(const std::string& name);  // creates an empty entry, as the table lookup does
    void ProcessSubscribedProjects(const std::string& xml);
    static long long UnixNow();

    CConfiguration* m_Configuration = nullptr;
    ISession* m_Session = nullptr;
    bool m_Initialized = false;
    bool m_AdapterClient = false;
    Table m_Values;
    std::map<std::string, Table> m_Projects;
    int32_t m_InboundSpeed = 0, m_OutboundSpeed = 0;
    CTimer m_Timer;
    std::string m_Folder;
    std::string m_BuildDate;
    IdleFunction m_Idle;
    RestoreSummaryFunction m_RestoreSummary;
    EndpointFunction m_Endpoint;
};

}  // namespace velko
