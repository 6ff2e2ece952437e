#pragma once
// The context a command works on one item in: the engine, the item's id, and the item, its
// parent and its storage traits, each loaded on first use.
//
// Stand-in for the sync commands' own context, shaped as the file operations use it; replaced,
// not extended, when the commands land. The engine is reached through IEngineServices, the part
// of the update engine these operations call, so the engine can implement it as it is.
//
// Engine thread only; a context lives on the stack of one call.
#include <cstdint>
#include <string>

#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

class CFileSystemTraits;
class CPathCache;
class CSyncConfig;
struct SConflictResolvedNotification;

// What the file operations and the conflict resolver use of the update engine.
class IEngineServices {
public:
    virtual CItemsDb& Items() = 0;
    virtual CPathCache& Paths() = 0;
    virtual const CSyncConfig& Config() = 0;
    // The traits of the project folder holding the item; null when no project folder holds it.
    virtual CFileSystemTraits* ProjectFolderTraits(const CSyncItem& item) = 0;
    // The engine's traits for items without storage.
    virtual CFileSystemTraits& NullTraits() = 0;
    // Runs the commit step of the item's queued command of that kind, when there is one.
    virtual void CommitUpdateCommand(long long itemId, const std::string& kind) = 0;
    // Forwarded to the item status client (the user's conflict notice).
    virtual void NotifyConflictResolved(const SConflictResolvedNotification& notification) = 0;
    // A fresh pseudo-random number (random(3) in the engine).
    virtual long Random() = 0;

protected:
    ~IEngineServices() = default;
};

class CCommandContext {
public:
    CCommandContext(IEngineServices* engine, long long itemId) : m_Engine(engine), m_ItemId(itemId) {}
    // A context on an item already loaded (its id must be set).
    CCommandContext(IEngineServices* engine, CSyncItem* item);

    // The item; CConsistencyError when its row is missing.
    CSyncItem* Item();
    // The item, or null when its row is missing.
    CSyncItem* SafeItem();
    // The parent folder item; null for a top folder or a missing row.
    CSyncItem* LoadParent();
    // The traits of the item's project folder, the null traits when there is none.
    CFileSystemTraits& Traits();

    IEngineServices* const m_Engine;
    const long long m_ItemId;

private:
    CSyncItemPtr m_Item;
    bool m_ItemLoaded = false;
    CSyncItemPtr m_Parent;
    bool m_ParentLoaded = false;
    CFileSystemTraits* m_Traits = nullptr;
};

}  // namespace velko::sync
