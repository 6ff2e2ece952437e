// Content filters: the kinds of files by name, the filter letters, and the walks that set or
// remove a filter on a folder tree.
#include "Agent/sync/update/ProjectFilters.h"

#include <vector>

#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/update/ParentCycleGuard.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::sync {

namespace {

// Endings compared byte for byte: "A.DOC" is no document.
const char* const kDocuments[] = {".doc", ".docx", ".ppt", ".pptx", ".xls", ".xlsx", ".pdf"};
const char* const kImages[] = {".gif", ".jpg", ".png", ".jpeg"};
const char* const kVideos[] = {".mov", ".wmv", ".rm", ".mpg", ".3gp"};

template <size_t N>
bool EndsWithAny(const std::string& name, const char* const (&endings)[N]) {
    for (const char* ending : endings) {
        const std::string_view e(ending);
        if (name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

// The direct children of a folder, read with one query before any of them is written.
std::vector<CSyncItemPtr> Children(CItemsDb& items, long long folderId) {
    std::vector<CSyncItemPtr> children;
    items.TraverseFolder(folderId, [&](CSyncItem* child) { children.emplace_back(child); });
    return children;
}

bool HasFilter(const CSyncItem& item) { return (item.content_flags() & CONTENT_FLAG_FILTER) != 0; }

// The name that decides a file's kind: the one on disk, else the one on the service.
const std::string& KindName(const CSyncItem& file) { return file.has_name() ? file.name() : file.server_name(); }

}  // namespace

bool MatchFilterSpec(const std::string& spec, const std::string& name) {
    if (spec.empty()) return false;
    bool documentsTested = false;
    bool imagesTested = false;
    bool videosTested = false;
    for (const char letter : spec) {
        switch (letter) {
            case 'D':
                if (EndsWithAny(name, kDocuments)) return true;
                documentsTested = true;
                break;
            case 'I':
                if (EndsWithAny(name, kImages)) return true;
                imagesTested = true;
                break;
            case 'V':
                if (EndsWithAny(name, kVideos)) return true;
                videosTested = true;
                break;
            case 'O':
                // "Other" decides at once: a kind not tested yet is not kept by it.
                if (!documentsTested && EndsWithAny(name, kDocuments)) return false;
                if (!imagesTested && EndsWithAny(name, kImages)) return false;
                if (!videosTested && EndsWithAny(name, kVideos)) return false;
                return true;
            default:
                VLOG(1, "Sync unknow filter " << LogText(std::string(1, letter)));
                break;
        }
    }
    return false;
}

DeleteFilterOp::DeleteFilterOp(CServerUpdate& update, CSyncItem* folder, const std::string&, bool recursive) {
    VLOG(3, "Sync delete content filter, folder " << folder->id() << (recursive ? ", recursive" : ""));
    CItemsDb& items = update.ItemsDb();
    CParentCycleGuard guard;
    guard.Enter(folder->id());
    std::vector<CSyncItemPtr> stack{CSyncItemPtr(folder)};
    while (!stack.empty()) {
        CSyncItemPtr current = stack.back();
        stack.pop_back();
        if (HasFilter(*current)) {
            current->ClearContentFlag(CONTENT_FLAG_FILTER);
            current->set_signature_null();
            items.Update(current.Get(), NO_SYNC_OPERATION);
        }
        for (CSyncItemPtr& child : Children(items, current->id())) {
            if (!child->IsFolder()) {
                update.RequestFileContent(child.Get(), false);
            } else if (recursive || (HasFilter(*child) && !child->has_signature())) {
                // A subfolder with a filter of its own keeps it unless the removal is recursive.
                guard.Enter(child->id());
                stack.push_back(child);
            }
        }
    }
}

UpdateFilterOp::UpdateFilterOp(CServerUpdate& update, CSyncItem* folder, const std::string& spec, bool recursive) {
    VLOG(3, "Sync update content filter, folder " << folder->id() << ", spec  " << spec
                                                  << (recursive ? ", recursive" : ""));
    CItemsDb& items = update.ItemsDb();
    // The folder's own filter text is kept only where it differs from what its parent passes down.
    bool inherited = false;
    if (folder->parent_id() != 0) {
        CSyncItemPtr parent = items.StrictLoad(folder->parent_id());
        std::string parentSpec;
        inherited = update.GetFilter(parent.Get(), parentSpec) && parentSpec == spec;
    }
    CParentCycleGuard guard;
    guard.Enter(folder->id());
    std::vector<CSyncItemPtr> stack{CSyncItemPtr(folder)};
    while (!stack.empty()) {
        CSyncItemPtr current = stack.back();
        stack.pop_back();
        const bool wasFiltered = HasFilter(*current);
        current->SetContentFlag(CONTENT_FLAG_FILTER);
        if (inherited) current->set_signature_null();
        else current->set_signature(spec);
        items.Update(current.Get(), NO_SYNC_OPERATION);
        // Every folder after the first takes the filter text from the folder above it.
        inherited = true;
        for (CSyncItemPtr& child : Children(items, current->id())) {
            if (!child->IsFolder()) {
                if (MatchFilterSpec(spec, KindName(*child))) update.RequestFileContent(child.Get(), false);
                else update.PurgeFileContent(child.Get());
                continue;
            }
            if (!recursive) {
                // A subfolder the user set apart keeps its own choice: below a folder filtered
                // before, one without a filter or with its own filter text; below a folder filtered
                // only now, one that already has a filter.
                if (wasFiltered && (!HasFilter(*child) || child->has_signature())) continue;
                if (!wasFiltered && HasFilter(*child)) continue;
            }
            guard.Enter(child->id());
            stack.push_back(child);
        }
    }
}

}  // namespace velko::sync
