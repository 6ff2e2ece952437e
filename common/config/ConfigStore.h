#pragma once
// The configuration store shared by every program: finds the account's configuration folder and
// reads and writes its files whole (property lists over libplist, and raw files), always under
// an exclusive whole-file lock so that the agent and the desktop programs can change the same
// files safely. It also holds the read of the authentication key from the secret store and the
// web-access authorisation check.
//
// Files are replaced atomically: the new content goes to a temporary file in the same folder,
// which is synced and renamed over the old one while the old one's lock is held. Anyone that
// waited for the lock on the old file notices that its name now leads elsewhere and opens it
// again, so a read-merge-write never works on a replaced file. A crash or a full disk leaves
// the previous file whole.
//
// Property lists are libplist nodes (plist_t). Loads return a new node the caller releases with
// DestroyProperties (plist_free); getters of nested containers return borrowed nodes.
#include <plist/plist.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/base/Result.h"
#include "platform/secrets/SecretStore.h"

namespace velko {

// --- Folders -----------------------------------------------------------------------------------

// Maps the folders of the desktop's home library to their Linux places (the one place where this
// happens): "~/Library/Preferences/<rest>" -> "$XDG_CONFIG_HOME/<rest>" (default ~/.config),
// "~/Library/Logs/<rest>" -> "$XDG_STATE_HOME/com.brimo.zmr/<rest>" (default ~/.local/state).
// Any other "~" path has its tilde expanded to HOME; other paths are returned unchanged.
std::string MapLibraryPath(const std::string& path);

// Whether id can name an account: a decimal number of at most 18 digits. The id becomes part of
// the account folder's path ("account_<id>"), so anything else ("/", "..", a leading ".") is
// refused before it gets there.
bool IsUsableAgentId(const std::string& id);

// The configuration folder of this process, plus "/" and name when name is not null. Computed on
// the first call (alternative configuration, then the "account_<id>" sub-folder for agent ids
// other than "1", from velko::AgentID) and kept until ClearConfigBasePath.
std::string GetConfigurationPath(const char* name = nullptr);
std::string& GetConfigurationPath(std::string& out, const char* name);
// Copies the path with its terminating zero; when it does not fit, the buffer holds the empty
// string (never a cut path that would name another file).
char* GetConfigurationPath(char* buffer, const char* name, size_t size);

// Makes GetConfigurationPath use path as the whole folder (no lookup, no account sub-folder).
void SetConfigBasePath(const std::string& path);
// Forgets the cached folder so that the next GetConfigurationPath computes it again.
void ClearConfigBasePath();

// Seeds a new alternative configuration: creates folder (one level, mode 0700) and, only when
// that succeeded, writes "user_info.plist" and "server_info.plist".
void CreateUserInfo(const std::string& folder, const std::string& label, const std::string& server,
                    const std::string& web, const std::string& update, const std::string& api);

// --- Whole-file reads and writes ---------------------------------------------------------------

// The settings files as results, for callers that report why: the error's context names the
// file, its reason is errno's text ("empty" for an empty file, "not a property list" for one
// that cannot be parsed) and its code the errno value (0 for a parse failure). A loaded list
// belongs to the caller (plist_free). The forms below keep their null/false and errno.
CResult<plist_t> LoadProperties(const std::string& path);
CResult<void> StoreProperties(const std::string& path, plist_t plist);

// The property list of the file whatever its root (a dictionary is expected; the typed readers
// check the root), or null when the file cannot be opened, is empty or cannot be parsed. XML and
// binary property lists are both read. A missing file is created empty when its folder exists.
plist_t LoadPropertiesFromFile(const std::string& path);
// As LoadPropertiesFromFile, but a root other than an array is released and null returned.
plist_t LoadArrayFromFile(const std::string& path);
// Replaces the file with the XML form of the property list. False when the file cannot be
// opened or the new content cannot be written (the old content is then kept).
bool StorePropertiesToFile(const std::string& path, plist_t plist);
bool StoreArrayToFile(const std::string& path, plist_t array);
// Under one lock: reads the file's dictionary (empty when the file is empty, unreadable or not a
// dictionary), sets every key of the given dictionary in it and writes the result back.
bool ChangePropertiesInFile(const std::string& path, plist_t dictionary);
// The same, and then removes the keys of removedKeys (absent ones are skipped), under the same lock.
bool ChangePropertiesInFile(const std::string& path, plist_t dictionary, const std::vector<std::string>& removedKeys);
// Clears data and appends the whole file. True when the file could be opened and read.
bool LoadDataFromFile(const std::string& path, std::string& data);
// Replaces the file's content with the bytes. True unless opening or writing failed.
bool StoreDataToFile(const std::string& path, const void* data, size_t length);
// Removes the temporaries a killed writer of this store left in folder: regular files named
// ".<name>.tmp-XXXXXX" (six letters or digits, as mkstemp makes them) last written before
// `before` (seconds since 1970), so a writer at work in another program keeps its own. Returns
// how many were removed.
int RemoveStaleTemporaries(const std::string& folder, long before);

// --- Property-list values ----------------------------------------------------------------------

plist_t CreateEmptyProperties();
void DestroyProperties(plist_t plist);

// Setters return false when dictionary is not a dictionary (and for strings that are not UTF-8).
bool SetStringProperty(plist_t dictionary, const char* key, const char* value);
bool SetIntProperty(plist_t dictionary, const char* key, int32_t value);
bool SetLongProperty(plist_t dictionary, const char* key, long value);
bool SetFloatProperty(plist_t dictionary, const char* key, double value);
bool SetBoolProperty(plist_t dictionary, const char* key, bool flag);
void RemoveProperty(plist_t dictionary, const char* key);

// A boolean value only; default for anything else.
bool GetBoolPropertyWithDefault(plist_t dictionary, const char* key, bool defaultValue);
// A number (integer or real) converted; default for anything else.
int32_t GetIntPropertyWithDefault(plist_t dictionary, const char* key, int32_t defaultValue);
long GetLongPropertyWithDefault(plist_t dictionary, const char* key, long defaultValue);
double GetFloatPropertyWithDefault(plist_t dictionary, const char* key, double defaultValue);
// A malloc'd copy of a string value (release with free), or null when absent or not a string.
char* GetStringProperty(plist_t dictionary, const char* key);
// The same into a std::string; false when absent or not a string.
bool GetStringProperty(plist_t dictionary, const char* key, std::string& value);
// Nested containers, borrowed from the dictionary; null when absent or of another type.
plist_t GetArrayProperty(plist_t dictionary, const char* key);
plist_t GetDictionaryProperty(plist_t dictionary, const char* key);
bool GetBoolPropertyWithDefaultForRowInArray(plist_t array, uint32_t row, const char* key, bool defaultValue);
char* GetStringPropertyForRowInArray(plist_t array, uint32_t row, const char* key);

// --- Secrets -----------------------------------------------------------------------------------

// Generic password items in the secret store (platform::CSecretStore): service = the
// configuration label, account = the registration id. The secret is never logged.
// data receives a malloc'd buffer the caller overwrites and frees.
bool ReadPasswordData(const char* service, const char* account, uint32_t* length, void** data);
bool StorePasswordData(const char* service, const char* account, const void* bytes, uint32_t length);
// True when the item was deleted or did not exist.
bool DeletePasswordData(const char* service, const char* account);
// The same as results; the error says which item (never the secret) and the store's reason.
CResult<std::string> ReadSecret(const std::string& service, const std::string& account);
CResult<void> StoreSecret(const std::string& service, const std::string& account, const std::string& secret);
CResult<void> DeleteSecret(const std::string& service, const std::string& account);
// Which backend the functions above use (default: Secret Service when present, else files).
void SetSecretStoreBackend(platform::CSecretStore::EBackend backend);

// The web-access right. Linux has no authorisation database, so the right is a per-user policy
// file, "authorization.plist" in the default preferences folder (not per configuration or
// agent), holding the boolean "com.brimo.zmr.webaccess". Granted (0) only when the file is a
// regular file owned by this user, writable by no one else, and the value is true; otherwise
// kAuthorizationDenied.
constexpr int kAuthorizationSuccess = 0;
constexpr int kAuthorizationDenied = -60005;
int AuthorizeWebAccess();
std::string WebAccessPolicyPath();

namespace config {

class CSecureStore {
public:
    // Reads the item into value; the intermediate buffer is overwritten before it is freed.
    static bool Read(const std::string& service, const std::string& account, std::string& value);
};

}  // namespace config

// --- Test hooks --------------------------------------------------------------------------------

namespace config_testing {
// Replaces the write used for new file contents (fd, bytes, count) -> written or -1 with errno,
// so tests can make a write fail part-way. An empty function restores the real write.
using WriteFunction = std::function<ssize_t(int, const void*, size_t)>;
void SetWriteFunction(WriteFunction function);
}  // namespace config_testing

}  // namespace velko
