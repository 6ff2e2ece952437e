// The server update's content side: the pending-version and local-copy attributes, local copy
// sources, content requests and purges of the filters, merges of local content with a pending
// server version, and the content look-up of the LAN peers.
#include <sstream>

#include "Agent/sync/encoding/TextEncoding.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {

const char kFileDownload[] = "file-download";
[[maybe_unused]] const char kLocalCopy[] = "local-copy";

// Every separator must have been there: a text cut right after a number would otherwise read
// as complete (the decoder skips a number's separator unchecked).
void CheckComplete(const std::istream& stream) {
    if (stream.eof()) throw CTextDecodingException("record cut short");
}

}  // namespace

std::string Encode(const SFileDownloadAttr& attr) {
    std::ostringstream stream;
    CTextEncoder encoder(stream);
    encoder << attr.m_Md5 << attr.m_Lut << attr.m_Signature << attr.m_Mtime << attr.m_Size << attr.m_RootId
            << attr.m_FileKey;
    return stream.str();
}

std::string Encode(const LocalCopyAttr& attr) {
    std::ostringstream stream;
    CTextEncoder encoder(stream);
    encoder << attr.m_Kind << attr.m_Md5 << attr.m_SourceId << attr.m_Size << attr.m_Signature
            << (attr.m_TrashFallback ? 1 : 0);
    return stream.str();
}

bool Decode(const std::string& text, LocalCopyAttr& attr) {
    if (text.empty()) return false;
    try {
        std::istringstream stream(text);
        CTextDecoder decoder(stream);
        LocalCopyAttr read;
        int fallback = 0;
        decoder >> read.m_Kind >> read.m_Md5 >> read.m_SourceId >> read.m_Size >> read.m_Signature >> fallback;
        CheckComplete(stream);
        read.m_TrashFallback = fallback != 0;
        attr = read;
        return true;
    } catch (const CTextDecodingException&) {
        VLOG(1, "Failed to decode local copy attribute: " << text);
        return false;
    }
}

SFileDownloadAttr FileDownloadParams(CItemsDb& items, const CSyncItem& item) {
    SFileDownloadAttr attr;
    const std::string text = items.Attribute(item, kFileDownload, std::string());
    if (text.empty()) return attr;
    try {
        std::istringstream stream(text);
        CTextDecoder decoder(stream);
        decoder >> attr.m_Md5 >> attr.m_Lut >> attr.m_Signature >> attr.m_Mtime >> attr.m_Size >> attr.m_RootId >>
            attr.m_FileKey;
        CheckComplete(stream);
        attr.m_Valid = true;
    } catch (const CTextDecodingException&) {
        VLOG(1, "Failed to decode file download attribute: " << text);
        attr = SFileDownloadAttr();
    }
    return attr;
}

SFileDownloadAttr CServerUpdate::FileDownloadParams(CSyncItem* item) { return sync::FileDownloadParams(ItemsDb(), *item); }

}  // namespace velko::sync
