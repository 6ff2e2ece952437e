#pragma once
// The local copy of a file in a virtual project folder, whose content lives in the root's content
// files rather than at the item's path. The scheduler creates this command (kind
// "VfsCopyFileRequest") for such a file marked ServerDirty with the local-copy flag. It finds
// another item with the same MD5 and size, hard-links that item's content file to the new item's
// cache file or, where the volume refuses links, copies it itself, 64 KiB per scheduler run so the
// engine thread is never held long; then the item is marked pending and the download command
// places the cache file.
//
// A source that cannot be opened or read is passed over for the next one; with none left the
// file is downloaded from the service instead. A write failure (a full disk) waits 5 s and is
// tried again; the 10th gives up to a download.
//
// Engine thread only; the chunked copy uses blocking reads and writes of at most 64 KiB per run.
#include <cstdint>
#include <set>
#include <string>

#include "Agent/sync/engine/ServerCommand.h"

namespace velko::sync {

class CSyncItem;

class CVfsCopyFileRequest : public CServerCommand {
public:
    static constexpr size_t COPY_CHUNK_SIZE = 65536;
    static constexpr double WRITE_FAILURE_DELAY = 5;
    static constexpr int MAX_WRITE_FAILURES = 10;
    // A source whose own content is not settled yet is looked at again after this.
    static constexpr double SOURCE_PENDING_DELAY = 5;

    explicit CVfsCopyFileRequest(int64_t itemId) : CServerCommand(itemId) {}
    ~CVfsCopyFileRequest() override;
    const char* Kind() const override;

    bool Copying() const { return m_Copying; }
    const std::set<long long>& FailedSources() const { return m_FailedSources; }
    int WriteFailures() const { return m_WriteFailures; }

protected:
    void Handle(CCommandContext& context) override;

private:
    void ProcessCopy(CCommandContext& context);
    // Links once more after removing a cache file in the way. Whether the command was handled.
    bool LinkSource(CCommandContext& context, const CSyncItem& source, const std::string& from,
                    const std::string& to);
    bool StartCopy(CCommandContext& context, long long sourceId, const std::string& sourcePath,
                   const std::string& destPath);
    void DoCopy(CCommandContext& context);
    void FinishCopy(CCommandContext& context);
    void CleanupCopy();
    void FallBackToDownload(CCommandContext& context);

    std::set<long long> m_FailedSources;
    bool m_Copying = false;
    int m_In = -1;
    int m_Out = -1;
    long long m_SourceId = 0;
    std::string m_DestPath;
    std::string m_Signature;
    int m_WriteFailures = 0;
};

CCommand* CreateCVfsCopyFileRequest(CCommandContext& context);

}  // namespace velko::sync
