/*
 * Settles name conflicts by moving one item to a free name, first through the folder's traits and
 * then in the items table. CheckCreateConflict finds the competitor or clears an outdated conflict
 * flag; ProcessCreateConflict renames, stores the flags and commits a download command for the
 * competitor. ProcessRenameConflict shares the name search but leaves the flags alone. When either
 * returns false, it has stored no new name.
 */
#include "Agent/sync/files/ConflictResolver.h"

#include "Agent/sync/engine/SyncConfig.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/store/NameBuilders.h"
#include "Agent/sync/store/PathCache.h"
#include "common/base/Logger.h"
#include "common/os/FileSystem.h"
#include "common/text/LogText.h"

namespace velko::sync {

const char* const DOWNLOAD_FILE_COMMAND_KIND = "DownloadFile";

namespace {

constexpr int kAttempts = 100;
constexpr int kNumberedAttempts = 50;

}  // namespace

bool CConflictResolver::NeedProcessing() { return m_Context->Item()->HasFlag(FLAG_CONFLICT); }

bool CConflictResolver::CheckCreateConflict() {
    CSyncItem* item = m_Context->Item();
    CItemsDb& items = m_Context->m_Engine->Items();
    m_CompetingItem = items.GetConflictItem(*item);
    if (m_CompetingItem) return true;
    // A forced conflict stands without a competitor, so true may leave m_CompetingItem null.
    if (item->HasFlag(FLAG_FORCE_CONFLICT)) return true;
    item->ClearFlag(FLAG_CONFLICT | FLAG_UPLOAD);
    items.Update(item, NO_SYNC_OPERATION);
    return false;
}

bool CConflictResolver::DoResolution(CSyncItem* item, std::string& name) {
    IEngineServices* engine = m_Context->m_Engine;
    CCommandContext context(engine, item);
    CFileSystemTraits& traits = context.Traits();
    if (!traits.IsPathValid(context, false)) return false;

    auto build = item->IsFolder() ? &FolderName : &FileName;
    const std::string text = item->HasFlag(FLAG_FORCE_CONFLICT) ? std::string() : engine->Config().FullUsername();
    const std::string base = item->LocalName();
    CItemsDb& items = engine->Items();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Attempts 0 to 49 pass their own number as index, 50 to 99 a random one, which helps when
        // the numbered names are all taken.
        const int index = attempt < kNumberedAttempts ? attempt : static_cast<int>(engine->Random());
        const std::string candidate = os::ValidFilename(build(base, 0, index, text));
        bool taken = false;
        for (CChangeSet holders = items.FindItemsWithName(*item, candidate); !holders.Empty(); holders.RemoveFirst()) {
            const ESyncItemStatus status = holders.First()->status();
            // Items being deleted or obsolete do not reserve their name.
            if (status != PendingDelete && status != AgentObsolete) {
                taken = true;
                break;
            }
        }
        if (taken) continue;
        const os::EStatusCode result = traits.ResolveConflictItem(context, candidate);
        // The table may show a name as free that the folder already holds; only this result moves
        // on to the next candidate.
        if (result == os::kFileExistsError) continue;
        if (result != os::kSuccess) return false;
        name = candidate;
        return true;
    }
    return false;
}

bool CConflictResolver::ProcessCreateConflict() {
    // With no competitor remembered the check runs again; if the conflict is gone, that counts as
    // success.
    if (!m_CompetingItem && !CheckCreateConflict()) return true;
    CSyncItem* item = m_Context->Item();
    std::string name;
    if (!DoResolution(item, name)) return false;

    IEngineServices* engine = m_Context->m_Engine;
    // Built before set_name, since the log and the notification need the old name.
    const std::string oldPath = engine->Paths().ParentPath(item) + "/" + item->LocalName();
    VLOG(3, "Sync resolved conflict: " << LogText(oldPath) << " -> " << LogText(name));
    CItemsDb& items = engine->Items();
    item->set_name(name);
    item->ClearFlag(FLAG_CONFLICT | FLAG_FORCE_CONFLICT | FLAG_UPLOAD);
    items.Update(item, NO_SYNC_OPERATION);

    // Skipped for a forced conflict without a competitor: there is no server id to record and
    // nothing to download.
    if (m_CompetingItem) {
        m_CompetingItem->ClearFlag(FLAG_CONFLICT | FLAG_UPLOAD);
        items.Update(m_CompetingItem.Get(), NO_SYNC_OPERATION);
        items.CreateConflictRecord(*item, m_CompetingItem->srv_file_id());
        engine->CommitUpdateCommand(m_CompetingItem->id(), DOWNLOAD_FILE_COMMAND_KIND);
    }
    engine->NotifyConflictResolved(SConflictResolvedNotification{oldPath, name});
    return true;
}

bool CConflictResolver::ProcessRenameConflict(CSyncItem* item) {
    std::string name;
    if (!DoResolution(item, name)) return false;
    VLOG(3, "Sync resolved local conflict with " << item->Dump());
    // The flag decides which of the item's two names receives the result.
    if (item->HasFlag(FLAG_REQ_RENAME))
        item->set_name(name);
    else
        item->set_server_name(name);
    m_Context->m_Engine->Items().Update(item, NO_SYNC_OPERATION);
    return true;
}

}  // namespace velko::sync
