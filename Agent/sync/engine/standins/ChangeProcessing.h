#pragma once
// Stand-ins of the change processing that the engine and the storage traits use until it is
// built: what a LAN peer learns about a file's content, and the server update's closing steps.
#include <string>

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
