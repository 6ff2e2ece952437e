#pragma once
// Content the service announced that this computer already holds (another file with the same MD5
// and size, or a deleted file in a project folder's trash) is taken from there instead of being
// downloaded. The scheduler creates this command (kind "CopyFileRequest") for a file of a regular
// project folder marked ServerDirty with the local-copy flag. It moves a movable trash file into
// the item's cache file, or has the store module copy the source there with an MD5 check; then
// the item is marked pending and the download command places the cache file like a downloaded
// one. A failed copy moves on to the next source; with none left the file is downloaded instead.
// A full disk tries again after 30 s.
//
// Engine thread only; the copy runs in the store module and its result comes back as a
// COPY_RESPONSE for the item's id.
#include <cstdint>
#include <string>

#include "Agent/sync/engine/ServerCommand.h"

namespace velko::sync {

class CCopyFileRequest : public CServerCommand {
public:
    static constexpr double OUT_OF_DISK_SPACE_DELAY = 30;
    // After Abort of a running copy: its result, or the next run, ends the command.
    static constexpr double ABORT_COPY_DELAY = 5;

    explicit CCopyFileRequest(int64_t itemId) : CServerCommand(itemId) {}
    const char* Kind() const override;
    void Abort(CCommandContext& context) override;
    bool ProcessFileResponse(CCommandContext& context, EFileResponseType type, os::EStatusCode status,
                             const TParameterMap& params) override;

    bool CopyInProgress() const { return m_CopyInProgress; }
    const std::string& ExpectedMd5() const { return m_ExpectedMd5; }

protected:
    void Handle(CCommandContext& context) override;

private:
    // retry: the source last tried failed; the next one is taken.
    void StartCopy(CCommandContext& context, bool retry);
    // No local source serves: the item is downloaded from the service instead.
    void FallBackToDownload(CCommandContext& context);

    bool m_CopyInProgress = false;
    std::string m_ExpectedMd5;
};

CCommand* CreateCCopyFileRequest(CCommandContext& context);

}  // namespace velko::sync
