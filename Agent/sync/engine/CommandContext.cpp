#include "Agent/sync/engine/CommandContext.h"

#include "Agent/sync/engine/Command.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/standins/ConsistencyError.h"

namespace velko::sync {

CCommandContext::CCommandContext(IEngineServices* engine, CSyncItem* item)
    : m_Engine(engine), m_ItemId(item->id()), m_Item(item), m_ItemLoaded(true) {}

CCommandContext::CCommandContext(CUpdateEngine* engine, long long itemId)
    : m_Engine(nullptr), m_UpdateEngine(engine), m_ItemId(itemId) {}

CCommandContext::CCommandContext(CUpdateEngine* engine, CSyncItem* item)
    : m_Engine(nullptr), m_UpdateEngine(engine), m_ItemId(item->id()), m_Item(item), m_ItemLoaded(true) {}

CCommandContext::CCommandContext(CUpdateEngine* engine, const CCommand* command)
    : CCommandContext(engine, static_cast<long long>(command->m_ItemId)) {}

CItemsDb& CCommandContext::ItemsDb() {
    return m_UpdateEngine ? m_UpdateEngine->ItemsDb() : m_Engine->Items();
}

CSyncItem* CCommandContext::SafeItem() {
    if (!m_ItemLoaded) {
        // Item-less commands carry negative ids: they have no row.
        if (m_ItemId > 0) m_Item = ItemsDb().Load(m_ItemId);
        m_ItemLoaded = true;
    }
    return m_Item.Get();
}

CSyncItem* CCommandContext::Item() {
    CSyncItem* item = SafeItem();
    if (!item) throw CConsistencyError("Sync item not found", m_ItemId, "");
    return item;
}

CSyncItem* CCommandContext::LoadParent() {
    if (!m_ParentLoaded) {
        CSyncItem* item = SafeItem();
        if (item && item->parent_id() != 0) m_Parent = ItemsDb().Load(item->parent_id());
        m_ParentLoaded = true;
    }
    return m_Parent.Get();
}

CFileSystemTraits& CCommandContext::Traits() {
    if (!m_Traits) {
        CSyncItem* item = SafeItem();
        m_Traits = item ? m_Engine->ProjectFolderTraits(*item) : nullptr;
        if (!m_Traits) m_Traits = &m_Engine->NullTraits();
    }
    return *m_Traits;
}

}  // namespace velko::sync
