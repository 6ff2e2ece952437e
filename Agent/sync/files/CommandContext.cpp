/*
 * Looks up a command's item, parent and folder traits on first use and keeps them for later calls.
 * The parent and traits lookups go through SafeItem and so tolerate a missing item, whereas Item
 * throws.
 */
#include "Agent/sync/files/CommandContext.h"

#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/standins/ConsistencyError.h"

namespace velko::sync {

CCommandContext::CCommandContext(IEngineServices* engine, CSyncItem* item)
    : m_Engine(engine), m_ItemId(item->id()), m_Item(item), m_ItemLoaded(true) {}

CSyncItem* CCommandContext::SafeItem() {
    if (!m_ItemLoaded) {
        m_Item = m_Engine->Items().Load(m_ItemId);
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
        if (item && item->parent_id() != 0) m_Parent = m_Engine->Items().Load(item->parent_id());
        // Set even if nothing was found, so a null parent is remembered and not looked up again.
        m_ParentLoaded = true;
    }
    return m_Parent.Get();
}

CFileSystemTraits& CCommandContext::Traits() {
    if (!m_Traits) {
        CSyncItem* item = SafeItem();
        m_Traits = item ? m_Engine->ProjectFolderTraits(*item) : nullptr;
        // Callers get a usable reference even without an item.
        if (!m_Traits) m_Traits = &m_Engine->NullTraits();
    }
    return *m_Traits;
}

}  // namespace velko::sync
