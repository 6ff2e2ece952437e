#pragma once
// The context a command works on one item in: the engine, the item's id, and the item, its
// parent and its storage traits, each loaded on first use.
//
// The scheduler and the engine build one for every call into a command (from the engine and an
// item id, an item or the command); the file operations and the conflict resolver reach what
// they need of the engine through IEngineServices, so they can also run over a small test
// engine. A context built on the update engine has m_UpdateEngine set, and m_Engine is then the
// engine's services (its local-operations host).
//
// Engine thread only; a context lives on the stack of one call and holds the loaded rows
// (reference counted) for that call only.
#include <cstdint>
#include <string>

#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

class CCommand;
class CFileSystemTraits;
class CProjectFolder;
class CPathCache;
class CSyncConfig;
class CUpdateEngine;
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
    // What a slot holds until it is loaded: objects made once and kept for the program's life,
    // only ever compared by identity. A loaded slot holds the row or folder, or null.
    // "Not looked up yet"; made on first use and never destroyed.
    static CSyncItem* InvalidSyncItem();
    static CProjectFolder* InvalidProjectFolder();

    CCommandContext(IEngineServices* engine, long long itemId);
    // A context on an item already loaded (its id must be set).
    CCommandContext(IEngineServices* engine, CSyncItem* item);
    // Contexts of the update engine: by item id, on a loaded item, or for a command's item.
    CCommandContext(CUpdateEngine* engine, long long itemId);
    CCommandContext(CUpdateEngine* engine, CSyncItem* item);
    CCommandContext(CUpdateEngine* engine, const CCommand* command);
    ~CCommandContext();
    CCommandContext(const CCommandContext&) = delete;
    CCommandContext& operator=(const CCommandContext&) = delete;

    // The item; CConsistencyError when its row is missing.
    CSyncItem* Item();
    // The item, or null when its row is missing; loaded once.
    CSyncItem* SafeItem();
    // Whether the item slot has been loaded (by SafeItem or the constructor).
    bool ItemLoaded() const { return m_Item.Get() != InvalidSyncItem(); }
    // Forgets the loaded item and loads it again: work that rewrote the row behind the context's
    // back (a slice of a slow update) leaves the context with the row as it is now.
    CSyncItem* ReloadItem() {
        m_Item = CSyncItemPtr(InvalidSyncItem());
        return SafeItem();
    }
    // The parent folder item; null for a top folder or a missing row.
    CSyncItem* LoadParent();
    // The project folder holding the item (update engine contexts); null when the item is gone
    // or lies in no project folder. Looked up once.
    CProjectFolder* LoadProjectFolder();
    // The item lies in a project folder the engine holds.
    bool InProjectFolder() { return LoadProjectFolder() != nullptr; }
    // The slots as they are, sentinels included.
    CSyncItem* ParentSlot() const { return m_Parent.Get(); }
    CProjectFolder* ProjectFolderSlot() const { return m_ProjectFolder.Get(); }
    // The traits of the item's project folder, the null traits when there is none.
    CFileSystemTraits& Traits();

    IEngineServices* const m_Engine;
    CUpdateEngine* const m_UpdateEngine = nullptr;
    const long long m_ItemId;

private:
    CItemsDb& ItemsDb();

    CSyncItemPtr m_Item{InvalidSyncItem()};
    CSyncItemPtr m_Parent{InvalidSyncItem()};
    CSmartPtr<CProjectFolder*> m_ProjectFolder;  // the sentinel until looked up
    CFileSystemTraits* m_Traits = nullptr;
};

}  // namespace velko::sync
