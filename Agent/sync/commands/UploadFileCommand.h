#pragma once
// A changed local file of a synced project on its way to the service. The scheduler creates the
// command (kind "UploadFileCommand") for a file item that the local update marked dirty; the
// command then
//   - waits its turn: the push delay of a file that keeps changing, a place among the 50 active
//     commands (files locked by this user wait in the preferred deferred list), 3 s for a file
//     recorded empty, 10 s while a regular root's project has no id yet;
//   - has a snapshot of the file made (the cache copy with its MD5, signature, meta information
//     and entropy text) through the file-system traits and the agent side;
//   - settles a create conflict with a file of the same name on the service;
//   - asks for the resume offset of an interrupted upload of a file above 1 MiB
//     ("cl_sync_get_partialinfo") and, for a rejected item or one in a merged folder, whether
//     the service already holds the content ("cl_sync_push_file_check"); a new file whose name
//     the service has taken ("EXISTS") is asked so once, too: the file it holds may be this one,
//     sent by a push whose answer the agent never committed (it stopped in between);
//   - sends "cl_sync_push_file" with the cached copy and commits the item when the push
//     succeeds.
// A file that changes, moves or becomes unreadable while it is cached is cached again; the user
// sees the cannot-upload error once the file stayed unreadable for more than 45 s, and the error
// is withdrawn by the next accepted snapshot or when the command ends.
//
// The encryption guard is asked after every accepted snapshot whether the upload must be held;
// a held upload gives up its active place and goes back to the scheduler when the guard releases
// it (ProcessInScheduler).
//
// Engine thread only, like every command; snapshots and pushes run elsewhere and come back as
// file responses for the item id.
#include <cstdint>
#include <limits>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/AgentItemCommand.h"
#include "Agent/sync/engine/CommandFactory.h"

namespace velko::sync {

class CSyncItem;
class CUpdateEngine;
class CUpdateScheduler;

class CUploadFileCommand : public CAgentItemCommand {
public:
    static constexpr const char* KIND = UPLOAD_FILE_COMMAND;

    enum EUploadStatus : int32_t {
        UPLOAD_IDLE = 0,
        UPLOAD_DEFERRED = 1,
        UPLOAD_WAIT_ACTIVE = 2,
        UPLOAD_REQUEST_CACHE = 3,
        UPLOAD_CACHING = 4,
        UPLOAD_CACHED = 5,
        UPLOAD_PARTIAL_INFO = 6,
        UPLOAD_READY_TO_PUSH = 7,
        UPLOAD_PUSH_CHECK = 8,
        UPLOAD_PUSHING = 9,
        UPLOAD_ABORTED = 10,
        UPLOAD_NOT_PERMITTED = 11,
        UPLOAD_HELD = 12,
    };

    // An unreadable file is tried again after this long, with its active place given up.
    static constexpr double UNREADABLE_RETRY_DELAY = 60;
    // How long a file may stay unreadable before the user is told.
    static constexpr int64_t UNREADABLE_REPORT_AFTER = 45;
    // m_UpdateErrorTime once the cannot-upload error was reported.
    static constexpr int64_t ERROR_REPORTED = std::numeric_limits<int64_t>::max();
    // A cache failure "file not found" asks for a rescan of the folder every this many times.
    static constexpr int32_t RESCAN_EVERY = 10;

    explicit CUploadFileCommand(int64_t itemId) : CAgentItemCommand(itemId) {}

    const char* Kind() const override;
    void RequestProcessing(CCommandContext& context) override;
    void Execute(CCommandContext& context) override;
    void Abort(CCommandContext& context) override { PerformAbort(context); }
    bool ProcessFileResponse(CCommandContext& context, EFileResponseType type, os::EStatusCode status,
                             const TParameterMap& params) override;
    void NotifyConnected(CCommandContext& context) override;
    void NotifyDisconnected(CCommandContext& context) override;
    void NotifySyncEnabled(CCommandContext& context, bool enabled) override;
    void CommitUpdate(CCommandContext& context) override;
    void InternalDump(CInternalDump& dump) const override;

    // For the permission-violation report: the item has no server file id, or its upload waits
    // for a permission it lacks.
    static bool HasPermissionsIssue(CUpdateEngine* engine, const CSyncItem* item);

    EUploadStatus Status() const { return m_Status; }
    int64_t Offset() const { return m_Offset; }
    int64_t UpdateErrorTime() const { return m_UpdateErrorTime; }
    const std::string& Path() const { return m_Path; }
    const std::string& RequestCachePath() const { return m_RequestCachePath; }
    const std::string& Md5() const { return m_Md5; }
    const std::string& Entropy() const { return m_Entropy; }

protected:
    void SendCommand(CCommandContext&) override {}
    void HandleCommit(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void HandleError(CCommandContext& context, const char* code, const std::string& body) override;

private:
    // --- requests ---
    void RequestCacheFile(CCommandContext& context);
    void RequestResolveConflict(CCommandContext& context);
    void RequestPushFile(CCommandContext& context);
    bool RequestPartialInfo(CCommandContext& context);
    bool RequestPushFileCheck(CCommandContext& context);
    void StartPushFile(CCommandContext& context);

    // --- results ---
    void HandleCacheResponse(CCommandContext& context, const TParameterMap& params);
    void HandleCacheError(CCommandContext& context, os::EStatusCode status);
    void HandlePartialInfo(CCommandContext& context, int64_t offset);
    void HandlePushResponse(CCommandContext& context, const TParameterMap& params);
    void HandlePushError(CCommandContext& context, os::EStatusCode status, const TParameterMap& params);
    void HandlePushAbort(CCommandContext& context);
    void PerformAbort(CCommandContext& context);
    void UploadFinished(CCommandContext& context);

    // --- helpers ---
    void RunNow(CCommandContext& context);
    void Wait(CCommandContext& context);
    void AbortTransfer(CCommandContext& context);
    // The permission a file needs: PERM_UPDATE with a server file id, PERM_CREATE without.
    static EItemPermissions NeededPermission(const CSyncItem& item);
    // False (and the upload finished) when the item's parent is not valid on the service.
    bool ParentValid(CCommandContext& context);
    std::string ProjectId(CCommandContext& context);
    // The cannot-upload error: raised ("1", with the project id) or withdrawn ("0").
    void ReportUploadError(CCommandContext& context, bool raise);
    void WithdrawUploadError(CCommandContext& context);
    void ForgetPendingMd5(CCommandContext& context);
    // What UploadFinished clears, for a command the shared error handling finished.
    void SettleIfFinished(CCommandContext& context);

    EUploadStatus m_Status = UPLOAD_IDLE;
    bool m_ProcessConflict = false;
    long m_Mtime = 0;
    int64_t m_Size = 0;
    int64_t m_TransferSize = 0;
    int64_t m_Offset = 0;
    int64_t m_UpdateErrorTime = 0;
    std::string m_Path;
    std::string m_RequestCachePath;
    std::string m_CachePath;
    std::string m_LocalName;
    std::string m_Metainfo;
    std::string m_Md5;
    std::string m_Signature;
    std::string m_Entropy;
    // m_Md5 is in the engine's list of contents being uploaded.
    bool m_PendingMd5 = false;
    // A new file's push was answered "EXISTS": whether the service holds this content is asked
    // next (1), and was asked (2).
    int m_ExistsCheck = 0;
};

// Hands an upload the encryption guard held back to the scheduler again. The guard keeps plain
// pointers: a command the scheduler no longer holds (finished, or dropped with the engine's
// commands) is not touched; false then.
bool ProcessInScheduler(CUpdateScheduler& scheduler, CUploadFileCommand* command, bool unique);

// The kind's creator: a new command for the context's item.
CCommand* CreateCUploadFileCommand(CCommandContext& context);

}  // namespace velko::sync
