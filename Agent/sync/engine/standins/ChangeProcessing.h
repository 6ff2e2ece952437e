#pragma once
// Stand-ins of the change-processing memory the engine owns: the agent's own recent changes and
// the held-back deletes of vanished items.
#include <map>
#include <string>

#include "Agent/sync/engine/standins/StandinClient.h"
#include "Agent/sync/store/SyncItem.h"
#include "common/data/InternalDump.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

// The items the agent itself has just written or renamed locally, each remembered for 30 s, so
// that the watcher's report of that change is taken as the agent's own. Forgotten when the engine
// starts or stops. Engine thread only.
class CUpdatedItems : public CUpdateEngineClient {
public:
    static constexpr double kRememberSeconds = 30.0;

    void OnNotifyEngineStarted() override { m_Items.clear(); }
    void OnNotifyEngineStopped() override { m_Items.clear(); }

    // Content the agent wrote: the item's new mtime and size.
    void AddItem(long long itemId, long mtime, long long size) {
        SEntry& entry = Remember(itemId);
        entry.m_Mtime = mtime;
        entry.m_Size = size;
        entry.m_HasContent = true;
    }
    // A name the agent gave the item.
    void AddItem(long long itemId, const std::string& name) { Remember(itemId).m_Name = name; }
    // The item is remembered with a non-empty name.
    bool IsItemRenamed(long long itemId) {
        const SEntry* entry = Find(itemId);
        return entry && !entry->m_Name.empty();
    }
    // The item is remembered with exactly this content.
    bool IsItemUpdated(long long itemId, long mtime, long long size) {
        const SEntry* entry = Find(itemId);
        return entry && entry->m_HasContent && entry->m_Mtime == mtime && entry->m_Size == size;
    }
    size_t Size() {
        Expire();
        return m_Items.size();
    }
    void InternalDump(CInternalDump& dump) const { dump.Dump("Items", static_cast<int>(m_Items.size())); }

private:
    struct SEntry {
        double m_Until = 0;
        long m_Mtime = 0;
        long long m_Size = 0;
        bool m_HasContent = false;
        std::string m_Name;
    };
    SEntry& Remember(long long itemId) {
        Expire();
        SEntry& entry = m_Items[itemId];
        entry.m_Until = platform::Clock().Now() + kRememberSeconds;
        return entry;
    }
    const SEntry* Find(long long itemId) {
        Expire();
        auto found = m_Items.find(itemId);
        return found == m_Items.end() ? nullptr : &found->second;
    }
    void Expire() {
        const double now = platform::Clock().Now();
        for (auto it = m_Items.begin(); it != m_Items.end();) {
            if (it->second.m_Until <= now) it = m_Items.erase(it);
            else ++it;
        }
    }

    std::map<long long, SEntry> m_Items;
};

class CObsoleteItems : public CStandinClient {
public:
    CObsoleteItems() : CStandinClient("ObsoleteItems", kEngineStarted) {}
    // Clears the hold-back time.
    void OnNotifyEngineStarted() override {
        m_HoldBackUntil = 0;
        CStandinClient::OnNotifyEngineStarted();
    }

    // An item in status AgentObsolete whose delete is held back; recorded as
    // "ObsoleteItems.Add(<item id>)".
    void Add(CSyncItem* item) { StandinAnnounce("ObsoleteItems.Add(" + std::to_string(item->id()) + ")"); }
    double m_HoldBackUntil = 0;
};

}  // namespace velko::sync

namespace velko::sync {

// What a LAN peer learns about a file's content.
struct SContentInfo {
    std::string m_Path;
    std::string m_Md5;
    long long m_Size = 0;
    long long m_Mtime = 0;
};

}  // namespace velko::sync

// The server update's closing steps as the storage traits use them, until the change processing
// holds them. Engine thread; the callers hold the transaction where one is needed.
#include <sstream>

#include "Agent/sync/encoding/TextEncoding.h"
#include "Agent/sync/store/ItemsDb.h"
#include "common/base/Logger.h"

namespace velko::sync {

// The pending server version of a file ("file-download"): md5, lut, signature, mtime, size,
// root id, file key, in that order in the text encoding.
struct SFileDownloadAttr {
    bool m_Valid = false;
    std::string m_Md5;
    std::string m_Lut;
    std::string m_Signature;
    long long m_Mtime = 0;
    long long m_Size = 0;
    long long m_RootId = 0;
    std::string m_FileKey;
};

// Not valid when the attribute is absent or cannot be decoded.
inline SFileDownloadAttr FileDownloadParams(CItemsDb& items, const CSyncItem& item) {
    SFileDownloadAttr attr;
    const std::string text = items.Attribute(item, "file-download", std::string());
    if (text.empty()) return attr;
    try {
        std::istringstream stream(text);
        CTextDecoder decoder(stream);
        decoder >> attr.m_Md5 >> attr.m_Lut >> attr.m_Signature >> attr.m_Mtime >> attr.m_Size >> attr.m_RootId >>
            attr.m_FileKey;
        attr.m_Valid = true;
    } catch (const CTextDecodingException&) {
        VLOG(1, "Failed to decode file download attribute: " << text);
        attr = SFileDownloadAttr();
    }
    return attr;
}

// After the disk delete; only PendingDelete rows change. An unsubscribed item that still has to
// tell the service keeps its row (local name and file-system ids reset); any other is deleted.
inline void CommitItemDeleted(CItemsDb& items, CSyncItem& item) {
    if (item.status() != PendingDelete) return;
    if (item.HasFlag(FLAG_UNSUBSCRIBE) && item.HasFlag(FLAG_SEND_UNSUBSCRIBE)) {
        item.ResetLocalName();
        item.ResetFsIds();
        items.Update(&item, NO_SYNC_OPERATION);
    } else if (item.HasFlag(FLAG_UNSUBSCRIBE)) {
        items.Delete(&item, NO_SYNC_OPERATION);
    } else {
        const bool top = item.IsFolder() && item.parent_id() == 0;
        items.Delete(&item, top ? SRV_PROJECT_DELETE : item.IsFolder() ? SRV_FOLDER_DELETE : SRV_FILE_DELETE);
    }
}

// After the rename is done: the server name becomes the local name.
inline void CommitItemRenamed(CItemsDb& items, CSyncItem& item) {
    item.ClearFlag(FLAG_REQ_RENAME | FLAG_NOTIFY_RENAME);
    if (item.has_server_name()) item.set_name(item.server_name());
    item.set_server_name_null();
    if (item.status() == ServerDirty && !item.HasFlag(FLAG_REQ_UPDATE | FLAG_MISSING | FLAG_LOCAL_COPY))
        item.set_status(InSync);
    const bool top = item.IsFolder() && item.parent_id() == 0;
    items.Update(&item, top ? SRV_PROJECT_RENAME : item.IsFolder() ? SRV_FOLDER_RENAME : SRV_FILE_RENAME);
}

}  // namespace velko::sync
