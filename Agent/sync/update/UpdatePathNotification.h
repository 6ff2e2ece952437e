#pragma once
// A finished scan of one local folder reconciled with the folder's rows: each item is paired with
// the entry that now represents it (by inode first, then by name, so a file renamed while no
// report arrived keeps its item), then paired items are updated, items without an entry vanish
// and entries without an item become new items, all through the local update.
//
// A large folder is handled in slices of 5 s (the clock is looked at every 100 pairs); the rest
// waits for a non-recursive rescan of the same folder. A scan that could not read its folder
// (an error code, or a listing no longer whole) pairs nothing: an unreadable folder would
// otherwise look empty and every item in it would be deleted on the service. The folder is then
// left to its parent's scan or the next rescan.
//
// Engine thread only. Database errors propagate to the caller (the traits' scan callback) and
// roll back the folder's transaction.
#include <vector>

#include "Agent/fsbase/DirectoryScannerResult.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/SyncItem.h"
#include "Agent/sync/store/SyncRoot.h"

namespace velko::sync {

class CUpdateEngine;

class CUpdatePathNotification {
public:
    // How long one scanned folder may take at a time, and how many pairs go between clock checks.
    static constexpr double kTimeSlice = 5.0;
    static constexpr size_t kCheckEvery = 100;

    struct SFolderPair {
        CSyncItemPtr m_Item;                // null: a new entry
        CDirectoryEntry* m_Entry = nullptr;  // null: the item vanished (or its name is filtered)
    };
    using CPairs = std::vector<SFolderPair>;

    static void Process(CUpdateEngine* engine, CDirectoryScannerResult& scan);
    static void ProcessMasterProjectFolder(CUpdateEngine* engine, CDirectoryScannerResult& scan, CSyncRoot* root);
    static void ProcessFolder(CUpdateEngine* engine, CDirectoryScannerResult& scan, CSyncItem* folder);
    // Appends the pairs; none when the scan turned out to predate an own change (a rescan is
    // then requested).
    static void PairFolderItems(CPairs& pairs, CUpdateEngine* engine, CDirectoryScannerResult& scan,
                                CChangeSet& items);
    static void CreateLocalProject(CUpdateEngine* engine, CDirectoryScannerResult& scan, CSyncRoot* root,
                                   CDirectoryEntry* entry);
};

}  // namespace velko::sync
