#pragma once
// Our counterpart of the keychain's generic password items: an item is named by a service and an
// account and holds a secret's bytes. The Secret Service (through libsecret) is used when one
// answers on the session bus; otherwise each item is a file of mode 0600 in a private (0700)
// folder, $XDG_DATA_HOME/com.brimo.zmr/keyring/<service>.<account>.
//
// Secrets never reach a log: errors name the item, never its content.
#include <string>

namespace velko::platform {

class CSecretStore {
public:
    enum EBackend {
        kAuto,           // Secret Service when it answers, else files
        kFilesOnly,      // never ask the Secret Service
    };
    explicit CSecretStore(EBackend backend = kAuto);

    // True and the secret when the item exists; false (and error set) otherwise.
    bool Read(const std::string& service, const std::string& account, std::string& secret,
              std::string* error = nullptr);
    // Creates or replaces the item.
    bool Store(const std::string& service, const std::string& account, const std::string& secret,
               std::string* error = nullptr);
    // Removes the item; a missing item counts as success.
    bool Delete(const std::string& service, const std::string& account, std::string* error = nullptr);

    // Where file items live (created on first store).
    static std::string KeyringFolder();
    // The file of one item. Service and account are encoded so that neither can leave the folder.
    static std::string ItemPath(const std::string& service, const std::string& account);

    // Whether items go to the Secret Service (asked once per store object).
    bool UseSecretService();

private:
    EBackend m_Backend;
    int m_ServiceState = -1;  // -1 unknown, 0 absent, 1 present
};

// Overwrites a secret's bytes before the memory is given back.
void WipeSecret(std::string& secret);

}  // namespace velko::platform
