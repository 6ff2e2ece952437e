#pragma once
// The import of projects from files already on the local disk. The menu-bar application leaves
// ".Import/import.db" in a master project folder: one row per project (with the subscription
// request it prepared) and one row per local file (relative path, MD5, size). The command works
// through the project rows one after another: subscribe (219, the prepared body unchanged), fetch
// the listing (191 with "reason" "import", kept as ".Import/project-data.xml"), count the listed
// files that have a local copy, build the project's folders and move the matched files into place
// (one listing node per scheduler run), then send the project's init tree (166) so that normal
// syncing brings the rest. Each stage is stored in the row ("status" 0..5), so an import stopped
// by a restart, a crash or a lost connection resumes where it was; the row goes when the service
// has taken the init tree. Every step is reported to the desktop programs as an import event.
//
// Failures end the command after closing the database and sending one failure event. The import
// folder is never removed by the agent: it holds the user's files not yet moved into a project,
// and an exception (a busy database, a listing that cannot be read) leaves it for the next run;
// only the stored listing goes, so that the next run asks for it again.
//
// Started with the check flag by a regular master project folder whose folder exists (then only
// rows whose subscription was at least requested are taken up, without a start-failure event),
// and without it on the user's request. Item-less; engine thread only.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Agent/sync/changes/ProjectImportPriv.h"
#include "Agent/sync/changes/ProjectXmlParser.h"
#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/AgentCommand.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

class CUpdateEngine;

enum EImportCommandStatus : int32_t {
    check_started = 0,
    init_import = 1,
    request_subscribe = 2,
    wait_subscription_reply = 3,
    request_project_data = 4,
    wait_project_data_reply = 5,
    compute_project_statistics = 6,
    import_project = 7,
    import_items = 8,
    request_sync_init = 9,
    wait_sync_init_reply = 10,
    init_failed = 11,
};
// "check_started" … "init_failed"; "<UNKNOWN>" for any other value.
const char* EnumString(EImportCommandStatus status);

inline constexpr char PROJECT_IMPORT_COMMAND[] = "ProjectImportCommand";
inline constexpr char IMPORT_PROJECT_DATA_NAME[] = "project-data.xml";

class CProjectImportCommand : public CAgentCommand {
public:
    // Listing events read per statistics run.
    static constexpr int kStatisticsBatch = 200;
    static constexpr uint16_t kSubscribeListType = 219;
    static constexpr uint16_t kDatabaseStatusType = 191;
    static constexpr uint16_t kInitResponseType = 166;

    // check: started by the master project folder (resume only), else on the user's request.
    CProjectImportCommand(const std::string& rootPath, bool check);

    // An unfinished import command for this root path (compared byte for byte) is held.
    static bool IsRunning(CUpdateEngine* engine, const std::string& rootPath);
    // Queues a new import command. A request (no check) while an import of the folder is held
    // joins it instead: one that has not run yet becomes the request.
    static void Start(CUpdateEngine* engine, const std::string& rootPath, bool check);
    // The engine stops: the import commands close their databases and go; the next start
    // resumes from the stored stages.
    static void DropAll(CUpdateEngine* engine);

    // Builds made for tests: called at the moments an end-to-end test stops the agent at,
    // "import-stage-<n>" once stage n is stored in the row and "import-file-moved" between a
    // file's move into the project and its record. None elsewhere; set before the engine starts.
    using TestHook = void (*)(const char* point);
    static void SetTestHook(TestHook hook);

    const char* Kind() const override { return PROJECT_IMPORT_COMMAND; }
    void Execute(CCommandContext& context) override;
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;
    void NotifyConnected(CCommandContext& context) override;
    void NotifyDisconnected(CCommandContext& context) override;
    void InternalDump(CInternalDump& dump) const override;

    const std::string& RootPath() const { return m_RootPath; }
    EImportCommandStatus Status() const { return m_Status; }

protected:
    // Requests are sent from the states.
    void SendCommand(CCommandContext&) override {}

private:
    // --- the states ---
    void CheckImportStarted(CCommandContext& context);
    void InitImport(CCommandContext& context);
    void RequestSubscribe(CCommandContext& context);
    void RequestProjectData(CCommandContext& context);
    void ComputeProjectStatistics(CCommandContext& context);
    void ImportProject(CCommandContext& context);
    void ImportItems(CCommandContext& context);
    void RequestSyncInit(CCommandContext& context);

    // --- replies ---
    void HandleProjectData(CCommandContext& context, const std::string& body);
    void HandleSyncInit(CCommandContext& context);
    void HandleSubscriptionFailed(CCommandContext& context, const char* code);
    void HandleProjectDataFailed(CCommandContext& context, const std::string& code);
    void HandleSyncInitFailed(CCommandContext& context, const char* code);

    // The first project row: false when there is none, or (check) it was never subscribed.
    bool LoadProject(CCommandContext& context, bool check);
    // Stores the listing as project-data.xml and opens the reader on it.
    bool LoadProjectData(const std::string& body);
    bool LoadProjectDataFile();
    void RevertSubscription(CCommandContext& context);
    void NotifyProjectStatistics(CCommandContext& context);

    // --- item building ---
    bool ProcessBulk(CCommandContext& context);
    CSyncItemPtr BuildProjectFolder(CCommandContext& context);
    CSyncItemPtr BuildFolder(CCommandContext& context);
    CSyncItemPtr BuildFile(CCommandContext& context);
    CSyncItemPtr CheckAlreadyImported(CCommandContext& context, const std::string& serverId);
    void PushFolder(CSyncItemPtr item);
    void PopFolder();
    void SkipRestOfFolder();
    bool CreateFolder(CCommandContext& context, CSyncItem* item);
    void ProcessFile(CCommandContext& context, CSyncItem* item);
    // A move that a crash cut off before its record: the file already at the destination, with
    // the item's size and MD5. Records it and drops the row; false when it is not so.
    bool AdoptMovedFile(CCommandContext& context, CSyncItem* item, const std::string& source,
                        const std::string& destination, StringMap& map);
    // The current folder's path on disk; throws when there is none.
    std::string CurrentFolderPath(CCommandContext& context);

    static void TestPoint(const char* point);

    // --- ends ---
    // After each operation: a command dropped meanwhile ends.
    void EndIfDropped(CCommandContext& context);
    void WriteRow();
    // Closes the database and finishes.
    void End(CCommandContext& context);
    void Fail(CCommandContext& context, const char* what);
    void Notify(CCommandContext& context, EImportEvent event, const StringMap& params);
    // "path", "project_id" while a row is loaded, "error" when not 0.
    StringMap StatusMap(int code) const;
    // "path", "error" = the text, "project_id" as above.
    StringMap ErrorMap(const std::string& text) const;
    std::string ProjectDataPath() const;
    CUpdateEngine* Engine(CCommandContext& context) const;

    std::string m_RootPath;
    CProjectImportPriv m_Import;
    CProjectImportPriv::SProject m_Project;
    EImportCommandStatus m_Status;
    CProjectXmlParser m_Parser;
    CSyncItemPtr m_Folder;
    std::vector<CSyncItemPtr> m_Stack;
    // MD5 → the last local path counted for it: each listed copy takes another local file.
    std::map<std::string, std::string> m_Matches;
    // Set while one of the command's own operations runs (the engine may stop inside one).
    bool m_InCall = false;
    // The engine stopped during one of the command's operations: it ends when that returns.
    bool m_Dropped = false;
};

}  // namespace velko::sync
