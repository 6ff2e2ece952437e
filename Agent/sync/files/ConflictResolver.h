#pragma once
// Settles name conflicts of one item by giving a local copy a new, free name in its folder:
//   - a create conflict: a file or folder made or changed locally (flag conflict) competes with
//     a server item of the same name, or the item is flagged force-conflict. The local item
//     takes a conflict name ("Report (U).docx", then "Report 1 (U).docx", ...), the service's
//     item is downloaded under the contested name, and the user is told;
//   - a rename cycle: server renames that swap names between local items; one item of the
//     cycle moves out of the way.
// Candidates are tried from index 0 to 99, numbered at random from the 51st; a name another
// live item of the folder holds (locally or on the service) is skipped, and so is one the
// storage reports taken (3).
//
// Engine thread, inside a command; a resolver lives on the stack of one call. Database failures
// throw (the command's guard handles them).
#include <string>

#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/files/CommandContext.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

// The user's notice of a conflict copy (SConflictResolvedNotification): m_OriginalName holds the
// item's local path before, m_NewName its new name.

// The command kind the competing item's download is committed under.
extern const char* const DOWNLOAD_FILE_COMMAND_KIND;  // "DownloadFile"

class CConflictResolver {
public:
    explicit CConflictResolver(CCommandContext* context) : m_Context(context) {}

    // The context's item carries the conflict flag.
    bool NeedProcessing();
    // True when a competing item exists or the item is flagged force-conflict; otherwise the
    // conflict is gone: the conflict and upload flags are cleared and the item written.
    bool CheckCreateConflict();
    // True when there is nothing to resolve or the item was renamed; false when no free name
    // could be taken now (the caller retries).
    bool ProcessCreateConflict();
    // Moves `item`, one item of a rename cycle, to a free name; true when done.
    bool ProcessRenameConflict(CSyncItem* item);
    // Chooses a free name for the item and renames its local copy; false when the parent's
    // path is not usable, every name is taken or the storage failed.
    bool DoResolution(CSyncItem* item, std::string& name);

    CSyncItem* CompetingItem() const { return m_CompetingItem.Get(); }

private:
    CCommandContext* m_Context;
    CSyncItemPtr m_CompetingItem;
};

}  // namespace velko::sync
