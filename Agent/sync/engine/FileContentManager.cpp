// Renditions: the conversion filters, the marking of files that need one, and files put into a
// folder through the browse interface.
#include "Agent/sync/engine/FileContentManager.h"

#include <algorithm>
#include <unistd.h>

#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "common/base/Logger.h"
#include "common/text/Strings.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// One ordering serves both the sort in FilterParse and the binary search in FilterMatch. They must
// stay the same function, because a binary search over entries sorted by another rule can miss a
// target that is there.
bool CaseInsensitiveLess(const std::string& a, const std::string& b) { return Utf8CaseInsensitiveCompare(a, b) < 0; }

std::string Joined(const std::vector<std::string>& targets) {
    std::string out;
    for (const std::string& t : targets) {
        if (!out.empty()) out += ",";
        out += t;
    }
    return out;
}

// A name the put-file command may create: one path component, nothing that leads elsewhere.
bool IsPlainFileName(const std::string& name) {
    // An embedded NUL is refused because a std::string can hold one while a C path ends at it, so
    // the name checked here and the name created on disk would differ.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

// Runs in a fixed order: split, drop the disabled entries, sort, then measure. Measuring last
// means that a disabled entry does not widen the length window that FilterMatch applies.
void FilterParse(CFileContentManager::SFilter& filter, const std::string& list, const std::string* disabled) {
    // Reset because the loop at the end only ever raises it; a shorter list parsed into the same
    // filter would otherwise keep the old length.
    filter.longest = 0;
    filter._Targets.clear();
    SplitString(list, ",", filter._Targets);
    if (disabled && !disabled->empty()) {
        std::vector<std::string> off;
        SplitString(*disabled, ",", off);
        // Whole entries are compared byte by byte, unlike in the look-up: disabling "doc" leaves
        // "docx" in place, and disabling "DOC" does not remove "doc".
        filter._Targets.erase(std::remove_if(filter._Targets.begin(), filter._Targets.end(),
                                             [&off](const std::string& t) {
                                                 return std::find(off.begin(), off.end(), t) != off.end();
                                             }),
                              filter._Targets.end());
    }
    // Sorted by the comparison the look-up uses: a bytewise order would hide "doc" behind "PDF".
    std::stable_sort(filter._Targets.begin(), filter._Targets.end(), CaseInsensitiveLess);
    for (const std::string& t : filter._Targets) filter.longest = std::max(filter.longest, t.size());
}

// Only the part after the last "." counts, so "a.b.doc" is judged as "doc". An empty filter
// matches nothing, since longest is then 0 and an extension of even one character is already too
// long.
bool FilterMatch(const CFileContentManager::SFilter& filter, const std::string& name) {
    if (name.size() < 3) return false;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return false;
    // The left side counts the "." as well, hence the + 1. With longest 4, "Budget.XLSX" gives 11
    // - 6 = 5 and goes on to the search, while "archive.docx.backup" gives 19 - 12 = 7 and is
    // turned down without building a substring.
    if (name.size() - dot > filter.longest + 1) return false;
    const std::string extension = name.substr(dot + 1);
    return std::binary_search(filter._Targets.begin(), filter._Targets.end(), extension, CaseInsensitiveLess);
}

// A manager that is still attached takes itself off the client lists here, so that no list keeps a
// pointer to a destroyed object. In a destructor the call reaches this class's own Halt.
CFileContentManager::~CFileContentManager() {
    if (m_Engine) Halt();
}

void CFileContentManager::Initialize(CUpdateEngine* engine) {
    // A second call does nothing, which keeps the manager from being added to the items table
    // twice.
    if (m_Engine) return;
    CUpdateEngineClient::Initialize(engine);
    engine->ItemsDb().AddClient(this);
}

void CFileContentManager::Halt() {
    // Done before the base Halt, while m_Engine can still be used to reach the items table.
    if (m_Engine) m_Engine->ItemsDb().RemoveClient(this);
    CUpdateEngineClient::Halt();
}

// No engine, no configuration and no such key all give an empty string, which FilterParse takes as
// nothing disabled.
std::string CFileContentManager::DisabledTargets() const {
    CSyncConfigPtr config = m_Engine ? m_Engine->Config() : CSyncConfigPtr();
    if (!config) return std::string();
    auto it = config->Params().find("disabled_convert_targets");
    return it == config->Params().end() ? std::string() : it->second;
}

// Fills both filters from the configuration the engine holds at start. A missing or empty
// "convert_targets" falls back to kDefaultTargets; the image list has no default, so without its
// key no file counts as an image target.
void CFileContentManager::OnNotifyWorkerStarted() {
    CSyncConfigPtr config = m_Engine->Config();
    std::string targets, targetsImg;
    if (config) {
        auto it = config->Params().find("convert_targets");
        if (it != config->Params().end()) targets = it->second;
        auto img = config->Params().find("convert_targets_img");
        if (img != config->Params().end()) targetsImg = img->second;
    }
    UpdateConversionTargets(targets.empty() ? std::string(kDefaultTargets) : targets);
    UpdateConversionTargetsImg(targetsImg);
}

// A key that is absent leaves its filter as it was, and no default is put in here, unlike at
// worker start.
void CFileContentManager::OnNotifyConfig(CSyncConfig*, CSyncConfig* newConfig) {
    if (!newConfig) return;
    auto it = newConfig->Params().find("convert_targets");
    if (it != newConfig->Params().end()) UpdateConversionTargets(it->second);
    auto img = newConfig->Params().find("convert_targets_img");
    if (img != newConfig->Params().end()) UpdateConversionTargetsImg(img->second);
}

void CFileContentManager::UpdateConversionTargets(const std::string& list) {
    const std::string disabled = DisabledTargets();
    FilterParse(m_Filter, list, &disabled);
    VLOG(4, "Set convert targets filter: " << Joined(m_Filter._Targets));
}

void CFileContentManager::UpdateConversionTargetsImg(const std::string& list) {
    const std::string disabled = DisabledTargets();
    FilterParse(m_FilterImg, list, &disabled);
    VLOG(4, "Set convert targets img filter: " << Joined(m_FilterImg._Targets));
}

// An injected source is asked first and decides alone, even when it answers with an empty path.
// Otherwise an item without a positive id has no path.
std::string CFileContentManager::ContentPath(CSyncItem* item, const SContentReqType* type) {
    if (m_ContentPath) return m_ContentPath(item, type);
    if (!m_Engine || item->id() <= 0) return std::string();
    // The storage of the item's project folder knows where its content of a kind lies.
    CCommandContext context(m_Engine, item);
    return context.Traits().ContentPath(context, type);
}

// Changes the item in place without storing it; called from OnItemPreUpdate, the new flag goes out
// with the update under way.
void CFileContentManager::ProcessItem(CSyncItem* item) {
    // An item already marked, or one that has a rendition, is left alone, so its rendition file is
    // not removed again.
    if ((item->flags() & FLAG_NEED_CONVERT) || (item->content_flags() & (CONTENT_FLAG_PDF | CONTENT_FLAG_IMG))) return;
    const std::string& name = item->has_server_name() ? item->server_name() : item->name();
    const SContentReqType* type = nullptr;
    // The PDF filter is asked first, so an extension on both lists is treated as a PDF target.
    if (FilterMatch(m_Filter, name)) type = REQ_TYPE_PDF;
    else if (FilterMatch(m_FilterImg, name)) type = REQ_TYPE_IMG;
    if (!type) return;
    item->set_flags(item->flags() | FLAG_NEED_CONVERT);
    const std::string path = ContentPath(item, type);
    // The result is ignored on purpose: there may be no old rendition, and the item stays marked
    // either way.
    if (!path.empty()) ::unlink(path.c_str());
}

void CFileContentManager::OnItemPreUpdate(CSyncItem* item, ESyncOperation) {
    if (item->item_type() != ITEM_TYPE_FILE || (item->content_flags() & CONTENT_FLAG_FILTER)) return;
    // Clearing the rendition flags lets the item pass the check in ProcessItem once it is in sync
    // again. The early return means that an update which also sets InSync does not mark the item.
    if (item->IsChanged(CSyncItem::COL_FLAGS) && (item->flags() & (FLAG_REQ_UPDATE | FLAG_UPLOAD))) {
        const uint32_t cleared = item->content_flags() & ~uint32_t(CONTENT_FLAG_PDF | CONTENT_FLAG_IMG);
        if (cleared != item->content_flags()) item->set_content_flags(cleared);
        return;
    }
    // Only the change into InSync counts; another update of an item that is already in sync does
    // not mark it.
    if (item->IsChanged(CSyncItem::COL_STATUS) && item->status() == InSync) ProcessItem(item);
}

// Tells the core client how a put-file request failed; without a client the report is dropped. An
// id of 0 stands for a parent or item that is not known.
void CFileContentManager::Report(int64_t parentId, int64_t itemId, const std::string& contentPath,
                                 os::EStatusCode status) {
    if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient())
        client->NotifyUpdateProcessed(parentId, itemId, contentPath, status);
}

// Returns the new item, or null on refusal. Each refusal inside the guard is reported once,
// whereas an engine that is not started gives null without a report. Success is not reported from
// here.
CSyncItemPtr CFileContentManager::RequestCreateFileItem(int64_t parentId, const std::string& name,
                                                        const std::string& contentPath) {
    if (!m_Engine || m_Engine->Status() != CUpdateEngine::ENGINE_STARTED) return CSyncItemPtr();
    CSyncItemPtr created;
    VELKO_SYNC_GUARD(m_Engine, "RequestCreateFile", 0, false, {
        if (!IsPlainFileName(name)) {
            VLOG(2, "Sync refuses to put a file under the name: " << name);
            Report(parentId, 0, contentPath, os::kInvalidFilename);
            return CSyncItemPtr();
        }
        CItemsDb& items = m_Engine->ItemsDb();
        CSyncItemPtr existing = items.FindLocalItem(parentId, name);
        if (existing && existing->status() != AgentObsolete && existing->status() != PendingDelete) {
            // An item that is AgentObsolete or PendingDelete does not hold its name, so a new file
            // may take it; one in any other status blocks the request.
            VLOG(3, "Sync item already exists: " << existing->Dump());
            Report(parentId, existing->id(), contentPath, os::kFileExistsError);
            return CSyncItemPtr();
        }
        CSyncItemPtr parent = items.Load(parentId);
        if (!parent) {
            Report(parentId, 0, contentPath, os::kInvalidPath);
            return CSyncItemPtr();
        }
        CDirectoryEntry entry;
        if (int error = entry.Load(contentPath); error != 0) {
            // The entry describes the file at contentPath, so afterwards it is given the requested
            // name and its inode is set to 0.
            Report(parentId, 0, contentPath, os::StatusCodeForErrno(error));
            return CSyncItemPtr();
        }
        entry.m_Name = name;
        entry.m_Inode = 0;
        sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
        created = m_Engine->LocalUpdate().CreateItem(parent.Get(), entry, contentPath);
        transaction.commit();
    })
    return created;
}

// The entry is read from the received content but keeps the item's local name and takes the
// current time, in seconds since 1970, as its modification time. The lut goes on to UpdateItem,
// where it tells which version the content was made from.
void CFileContentManager::RequestUpdateFile(int64_t itemId, const std::string& lut, const std::string& contentPath) {
    if (!m_Engine || m_Engine->Status() != CUpdateEngine::ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(m_Engine, "RequestUpdateFile", 0, false, {
        CSyncItemPtr item = m_Engine->ItemsDb().Load(itemId);
        if (!item) {
            // Without the item its parent is unknown too, so the parent is reported as 0.
            Report(0, itemId, contentPath, os::kFileNotFound);
            return;
        }
        CDirectoryEntry entry;
        if (int error = entry.Load(contentPath); error != 0) {
            Report(item->parent_id(), itemId, contentPath, os::StatusCodeForErrno(error));
            return;
        }
        entry.m_Name = item->LocalName();
        entry.m_ModificationTime = static_cast<int64_t>(platform::Clock().AbsoluteNow() +
                                                        platform::kAbsoluteTimeIntervalSince1970);
        sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
        m_Engine->LocalUpdate().UpdateItem(item.Get(), entry, lut, contentPath);
        transaction.commit();
    })
}

void CFileContentManager::InternalDump(CInternalDump& dump) const {
    dump.Dump("m_Filter._Targets", Joined(m_Filter._Targets));
    dump.Dump("m_FilterImg._Targets", Joined(m_FilterImg._Targets));
}

}  // namespace velko::sync
