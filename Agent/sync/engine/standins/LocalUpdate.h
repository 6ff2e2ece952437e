#pragma once
// Stand-in of the change processing's local update, as far as putting content through the file
// content manager needs it: a new file item for content that lies elsewhere, and new content for
// an existing file. Both leave the item dirty for the agent (to be uploaded) and are recorded in
// the stand-in journal with the content path. Engine thread only; callers hold the transaction.
#include <string>

#include "Agent/sync/engine/standins/RecordingClient.h"
#include "Agent/sync/store/ItemsDb.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CLocalUpdate {
public:
    explicit CLocalUpdate(CItemsDb& items) : m_Items(items) {}

    CSyncItemPtr CreateItem(CSyncItem* parent, const CDirectoryEntry& entry, const std::string& contentPath) {
        CSyncItemPtr item(new CSyncItem(parent->id(), entry));
        item->set_status(AgentDirty);
        item->set_flags(0);
        item->set_permissions(parent->permissions());
        m_Items.Create(item.Get(), NO_SYNC_OPERATION);
        StandinRecord("LocalUpdate.CreateItem(" + std::to_string(item->id()) + "," + contentPath + ")");
        return item;
    }

    void UpdateItem(CSyncItem* item, const CDirectoryEntry& entry, const std::string& lut,
                    const std::string& contentPath) {
        item->set_mtime(static_cast<long>(entry.m_ModificationTime));
        item->set_size(entry.m_Size);
        item->set_status(AgentDirty);
        m_Items.Update(item, NO_SYNC_OPERATION);
        StandinRecord("LocalUpdate.UpdateItem(" + std::to_string(item->id()) + "," + lut + "," + contentPath + ")");
    }

private:
    CItemsDb& m_Items;
};

}  // namespace velko::sync
