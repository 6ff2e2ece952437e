#include "client/common/StorageSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/common/ProgramConfig.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/PropertyList.h"

namespace velko::client {

zmr_StorageSettings::zmr_StorageSettings(const std::string& accountFolder)
    : m_Selection(plist_new_array()), m_Folder(accountFolder) {}

bool zmr_StorageSettings::load() {
    if (loadFromSpecificPath(m_Folder + "/storage_info.plist")) return true;
    return loadOldShareInfoFromFile(m_Folder + "/share_info.plist");
}

bool zmr_StorageSettings::loadFromSpecificPath(const std::string& path) {
    CPlist list(LoadStorageConfiguration(path));
    if (!list) return false;
    if (plist_get_node_type(list.Get()) != PLIST_ARRAY) {
        VLOG(1, "WARNING: " << path << " holds no list of folders");
        return false;
    }
    m_Selection = std::move(list);
    return true;
}

bool zmr_StorageSettings::loadOldShareInfoFromFile(const std::string& path) {
    CPlist list(LoadArrayFromFile(path));
    if (!list) return false;
    CPlist selection(plist_new_array());
    for (uint32_t i = 0, n = plist_array_get_size(list.Get()); i < n; ++i) {
        plist_t entry = plist_array_get_item(list.Get(), i);
        if (plist_get_node_type(entry) != PLIST_ARRAY || plist_array_get_size(entry) < 2) continue;
        plist_t pair = plist_new_array();
        plist_array_append_item(pair, plist_copy(plist_array_get_item(entry, 1)));
        plist_array_append_item(pair, plist_new_bool(1));
        plist_array_append_item(selection.Get(), pair);
    }
    m_Selection = std::move(selection);
    return true;
}

bool zmr_StorageSettings::store() { return storeToSpecificPath(m_Folder + "/storage_info.plist"); }

bool zmr_StorageSettings::storeToSpecificPath(const std::string& path) {
    if (StoreStorageConfiguration(path, m_Selection.Get())) return true;
    VLOG(1, "ERROR: cannot store " << path << ": " << strerror(errno));
    return false;
}

std::vector<std::string> zmr_StorageSettings::topLevelPaths() const {
    CPlist tops(TopLevelPaths(m_Selection.Get()));
    std::vector<std::string> out;
    for (uint32_t i = 0, n = plist_array_get_size(tops.Get()); i < n; ++i) {
        char* text = nullptr;
        plist_get_string_val(plist_array_get_item(tops.Get(), i), &text);
        if (text) {
            out.emplace_back(text);
            free(text);
        }
    }
    return out;
}

void zmr_StorageSettings::removeTopLevelPath(const std::string& path) { RemoveTopLevelPath(m_Selection.Get(), path); }

void zmr_StorageSettings::setPathsAndFlags(plist_t array) {
    if (!array || plist_get_node_type(array) != PLIST_ARRAY) return;
    m_Selection.Reset(plist_copy(array));
}

void zmr_StorageSettings::updateWithPolicyPaths(const std::vector<std::string>& paths) {
    CPlist selection(plist_new_array());
    for (const auto& path : paths) {
        plist_t pair = plist_new_array();
        plist_array_append_item(pair, plist_new_string(path.c_str()));
        plist_array_append_item(pair, plist_new_bool(1));
        plist_array_append_item(selection.Get(), pair);
    }
    m_Selection = std::move(selection);
}

// --- Persistent flags ---------------------------------------------------------------------------

namespace {

// A flag is one file inside its folder: nothing that leads elsewhere.
bool IsFlagName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

void Create(const std::string& path) {
    if (path.empty()) return;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd >= 0) close(fd);
}

bool Remove(const std::string& path) {
    if (path.empty()) return false;
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    VLOG(1, "Unable to remove: file://" << path << ". Error:" << strerror(errno));
    return false;
}

}  // namespace

std::string zmr_PersistentFlag::createPathForAgentID(const std::string& agentId, const std::string& flagName) {
    if (!IsFlagName(flagName)) return std::string();
    std::string folder = AccountFolderPath(agentId);
    return folder.empty() ? std::string() : folder + "/" + flagName;
}

bool zmr_PersistentFlag::isSet(const std::string& flagName, const std::string& agentId) {
    return Exists(createPathForAgentID(agentId, flagName));
}

void zmr_PersistentFlag::set(const std::string& flagName, const std::string& agentId) {
    Create(createPathForAgentID(agentId, flagName));
}

void zmr_PersistentFlag::remove(const std::string& flagName, const std::string& agentId) {
    Remove(createPathForAgentID(agentId, flagName));
}

bool zmr_PersistentFlag::getAndRemove(const std::string& flagName, const std::string& agentId) {
    const std::string path = createPathForAgentID(agentId, flagName);
    if (!Exists(path)) return false;
    Remove(path);
    return true;
}

std::string zmr_PersistentFlag::UserFlagPath(const std::string& flagName) {
    if (!IsFlagName(flagName)) return std::string();
    return MapLibraryPath("~/Library/Preferences/" + flagName);
}

bool zmr_PersistentFlag::isSetGloballyForUser(const std::string& flagName) { return Exists(UserFlagPath(flagName)); }

void zmr_PersistentFlag::setGloballyForUser(const std::string& flagName) { Create(UserFlagPath(flagName)); }

}  // namespace velko::client
