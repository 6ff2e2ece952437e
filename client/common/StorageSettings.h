#pragma once
// zmr_StorageSettings: an account's backup selection, "storage_info.plist": entries
// [path, included, ...] (further elements carried along untouched) that the settings window
// and the set-up program edit and the agent backs up. Falls back to the legacy
// "share_info.plist" (element 1 of each entry is a shared folder) when there is no selection.
// Entries of fewer than two elements are kept where they are and take part in nothing.
//
// Main thread of the calling program.
#include <string>
#include <vector>

#include "client/common/SettingsDictionary.h"

namespace velko::client {

class zmr_StorageSettings {
public:
    explicit zmr_StorageSettings(const std::string& accountFolder);

    // storage_info.plist, else the legacy file; false when neither can be read.
    bool load();
    bool loadFromSpecificPath(const std::string& path);
    bool loadOldShareInfoFromFile(const std::string& path);
    // Replaces the file with the selection.
    bool store();
    bool storeToSpecificPath(const std::string& path);

    // The included paths that no other included path holds (another volume's paths are not
    // held by "/").
    std::vector<std::string> topLevelPaths() const;
    // Removes every entry at or below path, whatever its flag.
    void removeTopLevelPath(const std::string& path);
    // The selection (borrowed) and its replacement by a copy.
    plist_t pathsAndFlags() const { return m_Selection.Get(); }
    void setPathsAndFlags(plist_t array);
    // One included entry per path, in order.
    void updateWithPolicyPaths(const std::vector<std::string>& paths);

private:
    CPlist m_Selection;
    std::string m_Folder;
};

// Named yes/no flags kept as empty marker files (mode 0700 as created), per account (in the
// account's configuration folder) or per user (in the user's preferences folder); shared
// between the programs and kept across restarts. Names in use: "scan_share_info",
// "open_sharing_window". A name that is not a plain file name is refused (never set).
class zmr_PersistentFlag {
public:
    static std::string createPathForAgentID(const std::string& agentId, const std::string& flagName);
    static bool isSet(const std::string& flagName, const std::string& agentId);
    static void set(const std::string& flagName, const std::string& agentId);
    static void remove(const std::string& flagName, const std::string& agentId);
    // Whether the flag was set; removes it.
    static bool getAndRemove(const std::string& flagName, const std::string& agentId);
    static bool isSetGloballyForUser(const std::string& flagName);
    static void setGloballyForUser(const std::string& flagName);
    static std::string UserFlagPath(const std::string& flagName);
};

}  // namespace velko::client
