#pragma once
// The diagnostics module: lets the service fetch diagnostic material from a running agent
// (srv_request_systemfile, answered with cl_notify_systemfile) and change the agent's remote
// debug settings and actions (srv_notify_configuration, answered only on failure).
//
// Special names: "$log" (the agent's log, its last 25 MiB), "$files" (a listing of the
// configuration folder), "$service" (a dump of every module's state), "$allfiles" (a flat zip of
// the settings and this product's logs), "$syncdb" (the sync database). Any other name is one
// file of the configuration folder or one of this product's logs (SystemFiles.h); databases are
// sent as a consistent snapshot, never as the live file.
//
// Threads: everything on the agent's main loop (the session dispatches there); handlers are
// installed on every login and removed on every disconnect. CreateAllFilesZip may be called on
// any thread and blocks while it reads the files.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Agent/modules/SystemFiles.h"
#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/Session.h"
#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/shell/transport/Message.h"
#include "common/base/RefCounted.h"
#include "common/config/ConfigurationNotifications.h"

namespace velko {

class CDiagnosticsModule : public CProtocolModule,
                           public CBasicProtocolClient,
                           public CNotificationClient,
                           public CTarget {
public:
    // The log is capped to its last 25 MiB; bodies above this go through the chunk service.
    static constexpr uint64_t kLogTail = 26214400;
    static constexpr uint64_t kChunkedAbove = 65536;

    CDiagnosticsModule() : CProtocolModule("Diagnostics Module") {}

    // Keeps both pointers (not owned; they outlive the module) and joins the session and the
    // notification manager.
    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump&) override {}
    void OnAuthenticated() override { RegisterMessageHandlers(); }
    void OnDisconnected() override { UnregisterMessageHandlers(); }
    void OnReportStatus() override {}

    // Writes every module's state into the "$service" dump (main hands the module container's
    // InternalDump; what it refers to must outlive the module).
    void SetStateDump(std::function<void(CInternalDump&)> dump) { m_StateDump = std::move(dump); }
    // Lets the owner of a database that it holds open write the copy that is sent (main hands
    // the sync engine's; what it refers to must outlive the module).
    void SetDatabaseSnapshotWriter(DatabaseSnapshotWriter writer) { m_SnapshotWriter = std::move(writer); }
    // Where the folders are looked up; empty: the agent's own (tests point them elsewhere).
    void SetFolders(std::string configurationFolder, std::string logFolder);

    void HandleRequestSystemFile(CMessage& message);
    void HandleNotifyConfiguration(CMessage& message);
    void SendSystemFile(const CMessage& request, const std::string& name);

    // Builds the flat support archive folder/name: the folder's regular files (not hidden) and
    // this product's logs with their rotations. True when the archive was written.
    static bool CreateAllFilesZip(const std::string& folder, const std::string& name);
    // The files of that archive (archiveName, the archive itself, left out): AllFilesList of
    // common/archive without crash files.
    static std::vector<std::string> AllFilesList(const std::string& folder, const std::string& logFolder,
                                                 const std::string& archiveName);
    // The "$files" listing of a folder.
    static std::string FilesListing(const std::string& folder);

    // Remote settings (RemoteSettings.cpp).
    void SetParameter(const CMessage& message, const std::string& name, const std::string& value);
    static bool IsPositiveValue(const std::string& value);
    static bool IsNegativeValue(const std::string& value);
    // 0..4, or -1 for a text that names no trace level.
    static int TraceLevelOf(const std::string& value);
    // The 13 keys "$reset_all_settings" removes.
    static const std::vector<const char*>& ParametersToReset();

private:
    void RegisterMessageHandlers();
    void UnregisterMessageHandlers();
    std::string ConfigurationFolder() const;
    std::string LogFolder() const;

    // Sends body as the reply to request, through the chunk service when it is large.
    void SendBody(const CMessage& request, const CSmartPtr<CContentProvider*>& body, const std::string& name);
    // The provider of an open descriptor, or null after answering with the error text.
    CSmartPtr<CFileContentProvider*> Provider(const CMessage& request, int fd, int error);
    void SendPlainFile(const CMessage& request, const std::string& name);
    void SendServiceDump(const CMessage& request);
    void SendAllFiles(const CMessage& request);
    void SendLog(const CMessage& request);

    void ReplyError(const std::string& text);
    void SetBoolSetting(const char* key, const std::string& value, unsigned hint);
    void SetNumberSetting(const char* key, const std::string& value, unsigned hint, bool real);
    // One locked read-modify-write of "user_info.plist", then the settings-changed hint.
    void ChangeSettings(void* properties, const std::vector<std::string>& removed, unsigned hint, bool replyOnFailure);
    void SetTraceLevel(const std::string& value);
    void ResetAllDebugSettings();

    CConfiguration* m_Configuration = nullptr;
    ISession* m_Session = nullptr;
    std::function<void(CInternalDump&)> m_StateDump;
    DatabaseSnapshotWriter m_SnapshotWriter;
    std::string m_ConfigurationFolder, m_LogFolder;
    uint32_t m_ConfigurationMessageId = 0;
    bool m_HandlersInstalled = false;
};

}  // namespace velko
