/*
 * Looks up what a command needs to know about its item on first use and keeps it for the life of
 * the context. The item, parent and folder slots start at sentinel objects, which leaves null free
 * to mean "looked up and absent", so a miss is not queried again. Parent, folder and traits
 * lookups all build on SafeItem, so the first of them may load the item too.
 */
#include "Agent/sync/engine/CommandContext.h"

#include "Agent/sync/engine/Command.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/ConsistencyError.h"

namespace velko::sync {

namespace {
// The folder that stands for "not looked up yet"; it never starts.
class CUnloadedProjectFolder : public CProjectFolder {
public:
    bool Initialize() override { return false; }
    void Halt() override {}
};

// Held by one reference that is never released: the sentinels outlive every context.
template <class T>
T* Sentinel() {
    T* object = new T();
    object->AddRef();
    return object;
}
}  // namespace

CSyncItem* CCommandContext::InvalidSyncItem() {
    static CSyncItem* const item = Sentinel<CSyncItem>();
    return item;
}

CProjectFolder* CCommandContext::InvalidProjectFolder() {
    static CProjectFolder* const folder = Sentinel<CUnloadedProjectFolder>();
    return folder;
}

CCommandContext::CCommandContext(IEngineServices* engine, long long itemId)
    : m_Engine(engine), m_ItemId(itemId), m_ProjectFolder(InvalidProjectFolder()) {}

// The item must not be null, as its id is read here. With the slot already filled, SafeItem
// returns this object without a query.
CCommandContext::CCommandContext(IEngineServices* engine, CSyncItem* item)
    : m_Engine(engine), m_ItemId(item->id()), m_Item(item), m_ProjectFolder(InvalidProjectFolder()) {}

CCommandContext::~CCommandContext() = default;

namespace {
// The conflict resolver and the file operations reach the update engine through its services.
IEngineServices* ServicesOf(CUpdateEngine* engine) { return engine ? &engine->LocalOpsHost().Services() : nullptr; }
}  // namespace

// A null engine is accepted and leaves both engine pointers null. Such a context can give only
// what needs no row lookup, since ItemsDb() dereferences one of the two.
CCommandContext::CCommandContext(CUpdateEngine* engine, long long itemId)
    : m_Engine(ServicesOf(engine)), m_UpdateEngine(engine), m_ItemId(itemId), m_ProjectFolder(InvalidProjectFolder()) {}

CCommandContext::CCommandContext(CUpdateEngine* engine, CSyncItem* item)
    : m_Engine(ServicesOf(engine)), m_UpdateEngine(engine), m_ItemId(item->id()), m_Item(item),
      m_ProjectFolder(InvalidProjectFolder()) {}

CCommandContext::CCommandContext(CUpdateEngine* engine, const CCommand* command)
    : CCommandContext(engine, static_cast<long long>(command->m_ItemId)) {}

CItemsDb& CCommandContext::ItemsDb() {
    return m_UpdateEngine ? m_UpdateEngine->ItemsDb() : m_Engine->Items();
}

CSyncItem* CCommandContext::SafeItem() {
    // A missing row is stored as null, which replaces the sentinel and ends the lookups until
    // ReloadItem. An id of 0 or -3 gives null without asking the store.
    if (m_Item.Get() == InvalidSyncItem()) {
        // Item-less commands carry negative ids: they have no row.
        m_Item = m_ItemId > 0 ? ItemsDb().Load(m_ItemId) : CSyncItemPtr();
    }
    return m_Item.Get();
}

CSyncItem* CCommandContext::Item() {
    CSyncItem* item = SafeItem();
    if (!item) throw CConsistencyError("Sync item not found", m_ItemId, "");
    return item;
}

CSyncItem* CCommandContext::LoadParent() {
    if (m_Parent.Get() == InvalidSyncItem()) {
        CSyncItem* item = SafeItem();
        // Parent id 0 marks a top folder, so null here can mean no parent, no parent row or no
        // item.
        m_Parent = item && item->parent_id() != 0 ? ItemsDb().Load(item->parent_id()) : CSyncItemPtr();
    }
    return m_Parent.Get();
}

CProjectFolder* CCommandContext::LoadProjectFolder() {
    if (m_ProjectFolder.Get() == InvalidProjectFolder()) {
        CSyncItem* item = SafeItem();
        // Without an update engine the result is null, so InProjectFolder() is then false even for
        // an item that has storage traits.
        m_ProjectFolder = item && m_UpdateEngine ? m_UpdateEngine->ProjectFolders().ProjectFolderForItem(item)
                                                 : CProjectFolderPtr();
    }
    return m_ProjectFolder.Get();
}

CFileSystemTraits& CCommandContext::Traits() {
    // Here null means "not looked up yet", which works because both branches end with an address,
    // falling back to the null traits.
    if (!m_Traits) {
        if (m_UpdateEngine) {
            // The engine's contexts reach storage through the item's project folder.
            CProjectFolder* folder = LoadProjectFolder();
            m_Traits = folder ? &folder->Traits() : &m_UpdateEngine->FsTraits(FS_TYPE_NULL);
        } else {
            CSyncItem* item = SafeItem();
            m_Traits = item ? m_Engine->ProjectFolderTraits(*item) : nullptr;
            if (!m_Traits) m_Traits = &m_Engine->NullTraits();
        }
    }
    return *m_Traits;
}

}  // namespace velko::sync
