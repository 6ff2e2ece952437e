// The cache of the subscribed projects, "subscribed_projects.plist": an array of the projects'
// attribute dictionaries, the master-folder projects first, written atomically by the
// configuration store.
#include <plist/plist.h>
#include <unistd.h>

#include <memory>

#include "client/common/projects/ProjectsList.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/text/LogText.h"

namespace velko::projects {
namespace {

// Freeing the root node frees the nodes below it too, so one owner for the outer array is enough.
struct SPlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using TPlist = std::unique_ptr<void, SPlistFree>;

// Builds a project from a dictionary that stays owned by the caller. Values of kinds not handled
// below, such as nested arrays, are skipped and their attributes stay absent.
CProject ProjectFromDictionary(plist_t dict) {
    CProject project;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    if (!iter) return project;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter, &key, &value);
        // A null key marks the end of the dictionary.
        if (!key) break;
        const std::string name(key);
        // The library allocates the key for the caller, so it is released once copied. The value
        // still belongs to the dictionary and must not be freed here.
        free(key);
        switch (plist_get_node_type(value)) {
            case PLIST_STRING: {
                char* text = nullptr;
                plist_get_string_val(value, &text);
                project.SetText(name, text ? text : "");
                free(text);
                break;
            }
            case PLIST_BOOLEAN: {
                uint8_t flag = 0;
                plist_get_bool_val(value, &flag);
                project.SetFlag(name, flag != 0);
                break;
            }
            case PLIST_DATA: {
                char* bytes = nullptr;
                uint64_t length = 0;
                plist_get_data_val(value, &bytes, &length);
                // The explicit length keeps zero bytes inside the data; a missing buffer gives an
                // empty value.
                project.SetData(name, std::string(bytes ? bytes : "", bytes ? length : 0));
                free(bytes);
                break;
            }
            case PLIST_UINT: {
                uint64_t number = 0;
                plist_get_uint_val(value, &number);
                // Integers are held as decimal text, which Number parses back. The cast restores
                // the sign: 18446744073709551615 becomes "-1".
                project.SetText(name, std::to_string(static_cast<int64_t>(number)));
                break;
            }
            default:
                break;
        }
    }
    free(iter);
    return project;
}

// Returns a new dictionary that the caller owns. Kinds are kept, so ProjectFromDictionary gets
// flags back as flags and data as data.
plist_t DictionaryFromProject(const CProject& project) {
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : project.Attributes()) {
        plist_t node = nullptr;
        switch (value.Kind) {
            case SProjectValue::kText: node = plist_new_string(value.Text.c_str()); break;
            case SProjectValue::kBool: node = plist_new_bool(value.Flag ? 1 : 0); break;
            case SProjectValue::kData: node = plist_new_data(value.Text.data(), value.Text.size()); break;
        }
        // The dictionary takes over the node, so it is not freed separately.
        if (node) plist_dict_set_item(dict, key.c_str(), node);
    }
    return dict;
}

}  // namespace

// Replaces both subscribed lists with the cached ones. With no file, or one that gives no array,
// they end up empty.
void CProjectsList::loadProjectList() {
    m_SubscribedSync.clear();
    m_SubscribedExternal.clear();
    // The store would create a missing file empty: a program that only looks leaves none behind.
    if (access(m_CachePath.c_str(), F_OK) == 0) {
        TPlist array(LoadArrayFromFile(m_CachePath));
        const uint32_t count = array ? plist_array_get_size(array.get()) : 0;
        // The same limit as for the agent's answers also bounds what a cache file can bring in.
        for (uint32_t i = 0; i < count && i < kMaxProjects; ++i) {
            // The item is borrowed from the array, which must outlive the loop body.
            plist_t item = plist_array_get_item(array.get(), i);
            if (plist_get_node_type(item) != PLIST_DICT) continue;
            CProject project = ProjectFromDictionary(item);
            (project.external() ? m_SubscribedExternal : m_SubscribedSync).push_back(std::move(project));
        }
    }
    // The file's order is not relied on; the lists are sorted again by name.
    SortAll();
    Announce();
}

bool CProjectsList::storeProjectList() {
    TPlist array(plist_new_array());
    for (const auto* list : {&m_SubscribedSync, &m_SubscribedExternal})
        for (const CProject& p : *list) plist_array_append_item(array.get(), DictionaryFromProject(p));
    if (!StoreArrayToFile(m_CachePath, array.get())) {
        VLOG(1, "ERROR: Unable to save project list: " << LogText(m_CachePath));
        return false;
    }
    return true;
}

}  // namespace velko::projects
