#pragma once
// The watcher's reports of local changes (by path, or by item id where the file system gives
// stable ids) turned into one call chain of the local update each: find the item or its parent
// folder, drop what the folder configuration does not sync, open the transaction and decide
// between creating, updating, obsoleting and rescanning. The classes have no state; they group
// the entry points.
//
// Engine thread only, while the project folder is active. Everything a call chain raises
// (database errors, consistency errors, ...) propagates to the caller, the watcher callback, and
// rolls the open transaction back. The item variants run inside the caller's transaction.
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CUpdateEngine;
class CSyncItem;

class CUpdateItemNotification {
public:
    // Something changed at an absolute path (the watcher id is not used).
    static void ProcessUpdate(CUpdateEngine* engine, const std::string& path, long long watcherId,
                              const CDirectoryEntry& entry);
    static void ProcessUpdate(CUpdateEngine* engine, long long itemId, long long watcherId,
                              const CDirectoryEntry& entry);
    // In the caller's transaction: a folder that comes back from AgentObsolete is rescanned and
    // its subtree re-evaluated.
    static void ProcessUpdate(CUpdateEngine* engine, CSyncItem* item, const CDirectoryEntry& entry);
    static void ProcessCreate(CUpdateEngine* engine, const std::string& path, long long watcherId,
                              const CDirectoryEntry& entry);
    // No transaction of its own. Parent id 0 stands for a new top-level folder of the default
    // master project folder.
    static void ProcessCreate(CUpdateEngine* engine, long long parentId, long long watcherId,
                              const CDirectoryEntry& entry);
};

class CDeleteItemNotification {
public:
    // False when no root holds the path.
    static bool Process(CUpdateEngine* engine, const std::string& path, long long watcherId,
                        const CDirectoryEntry& entry);
    // Whether the item was known.
    static bool Process(CUpdateEngine* engine, long long itemId, long long watcherId, const CDirectoryEntry& entry);
    // In the caller's transaction: the item vanishes; its delete on the service is held back.
    static void Process(CUpdateEngine* engine, CSyncItem* item);
};

}  // namespace velko::sync
