#pragma once
// A file of a synced project has new content on the service (message 146, "DownloadFile").
//
// Process is the request's handler: it checks the parameters, the project folder, the free disk
// space (500 MiB must remain beside the downloads in flight) and the configured disk quota,
// creates or updates the item through the server update in one transaction, and then either
// answers at once (content in place, taken from a local copy, filtered out, no content to send,
// an error) or starts the download into the root's file cache; a started download is answered
// by the command once the transfer ended.
//
// The command of kind "DownloadFile" (same class), which the scheduler creates for an item that
// waits for its content, takes the transfer's result, stores the pending version, answers the
// service's request (ok only once that version is stored), places the file through the project
// folder's storage traits, asks the two-way sync module whether the change may be committed now
// (the user may have to confirm) and commits the item.
// A file that cannot be placed is tried every 5 s; after 20 attempts the user is told once.
//
// Engine thread only. Nothing a request names is used as a path: the item's name goes through
// the server update's name rules and the storage traits place files only inside their roots.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Agent/sync/engine/ServerCommand.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

class CSyncItem;
class CUpdateEngine;
struct SDownloadRequest;
struct SServerCreateFile;

class CDownloadFileRequest : public CServerCommand {
public:
    using TRequestParams = std::map<std::string, std::string>;

    // Free bytes that must remain on the root's volume after a download.
    static constexpr long long kDiskReserve = 524288000;
    // Attempts to place a file before the user is told it cannot be placed.
    static constexpr int32_t kPlaceAttemptsBeforeError = 20;
    // Every so many attempts to place a file whose cache file is missing, the item is reset so
    // that it is downloaded again (counted on their own).
    static constexpr int32_t kMissingContentResetStep = 10;
    // How often a transfer result that met a busy disk (SQLITE_IOERR) is handed in again.
    static constexpr int32_t kIoErrorRetries = 49;

    explicit CDownloadFileRequest(int64_t itemId) : CServerCommand(itemId) {}
    const char* Kind() const override;

    // The service's request (message id, parameters); answers it unless a download started.
    static void Process(CUpdateEngine* engine, uint32_t msgId, const TRequestParams& params);
    // Starts the download; false (answered "INVALID_PARAMETER") when the cache refused it.
    static bool RequestFileDownload(CUpdateEngine* engine, const std::string& cacheFolder, CSyncItem* item,
                                    SDownloadRequest& request, int64_t fspid);

    void Abort(CCommandContext& context) override;
    bool ProcessFileResponse(CCommandContext& context, EFileResponseType type, os::EStatusCode status,
                             const TParameterMap& params) override;
    void CommitUpdate(CCommandContext& context) override;
    void InternalDump(CInternalDump& dump) const override;

    // Tests put a server update's CreateFile of their own in (null restores the real one).
    using CreateFileHook = std::function<CSyncItemPtr(const SServerCreateFile&)>;
    static void SetCreateFileForTests(CreateFileHook hook);

    bool ErrorReported() const { return m_ErrorReported; }
    bool CommitGranted() const { return m_CommitGranted; }

protected:
    void Handle(CCommandContext& context) override;

private:
    void ProcessPendingUpdate(CCommandContext& context);
    void PlaceFile(CCommandContext& context, const TParameterMap& params);
    // The cache file is missing: every tenth attempt resets the item for a new download, the
    // others wait 5 s.
    void ContentMissing(CCommandContext& context);
    void CommitPlaced(CCommandContext& context);
    bool RequestCommitCommand(CCommandContext& context);
    void ClearError(CCommandContext& context);
    void ReportCannotPlace(CCommandContext& context, const char* err);

    bool m_ErrorReported = false;
    bool m_CommitGranted = false;
    int32_t m_MissingCount = 0;  // attempts that found no cache file
};

// Answers a download request ok without downloading.
void RefuseContent(CUpdateEngine* engine, uint32_t msgId, int64_t fspid, const std::string& projectId,
                   CSyncItem* item, int64_t size);
// Whether the item's storage took the content from an identical local copy.
bool ResolveLocally(CUpdateEngine* engine, CSyncItem* item);

// The kind's creator: a command for the context's item.
CCommand* CreateCDownloadFileRequest(CCommandContext& context);

}  // namespace velko::sync
