#pragma once
// The accounts of this computer as the desktop programs see them. An account is one
// configuration folder of the agent and one agent process: agent "1" lives in the active
// configuration folder itself, every other agent in its sub-folder "account_<id>". The list
// finds the accounts on disk, keeps one Account per folder (sorted by agent id as text, so "10"
// comes before "2"), reloads an account when a settings-changed notification names it (adding
// it when it is new) and then tells its clients.
//
// Main thread of the program: the settings-changed notification is delivered on the main loop
// and the clients are called synchronously from it. Clients are held weakly: a client that is
// gone is skipped and dropped.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/AgentSettings.h"
#include "client/common/DeviceSettings.h"
#include "client/common/FilterSettings.h"
#include "client/common/StorageSettings.h"
#include "client/statusapp/AccountFiles.h"
#include "client/statusapp/StorageRecords.h"
#include "common/notify/Notifications.h"

namespace velko::client {

class AccountList;

class Account {
public:
    // The settings objects over the folder's files; read now when loadSettings is true.
    Account(const std::string& folderPath, bool loadSettings);
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Rereads the agent settings, backup selection, filters, storage folders, storage quota and
    // fingerprints, in this order. The account is valid when its folder exists.
    void loadSettings();

    const std::string& agentID() const { return m_AgentID; }
    const std::string& accountFolderPath() const { return m_AccountFolderPath; }
    bool isValid() const { return m_IsValid; }
    zmrAgentSettings& agentSettings() { return m_AgentSettings; }
    bool needSetup() { return m_AgentSettings.needSetup(); }

    // Each rereads its file first, so the answer is what is on disk now. The objects live as
    // long as the account.
    zmr_StorageQuotaInfo& storageQuotaInfo();
    zmr_StorageSettings& storageSettings();
    zmr_StorageFoldersInfo& storageFoldersInfo();
    zmr_FilterSettings& filterSettings();
    zmr_FingerprintSettings& fingerprintSettings();

    // For an additional account being prepared: takes the configuration label and server of
    // the list's first account into this account's settings and stores them. Nothing for "1".
    // False when the settings could not be stored.
    bool createSkelet(AccountList& list);

private:
    zmrAgentSettings m_AgentSettings;
    zmr_StorageQuotaInfo m_StorageQuotaInfo;
    zmr_StorageSettings m_StorageSettings;
    zmr_StorageFoldersInfo m_StorageFoldersInfo;
    zmr_FilterSettings m_FilterSettings;
    zmr_FingerprintSettings m_FingerprintSettings;
    std::string m_AgentID;
    std::string m_AccountFolderPath;
    bool m_IsValid = false;
};

// Told after an account was reloaded because its settings changed.
class IAccountListClient {
public:
    virtual ~IAccountListClient() = default;
    virtual void notifyAgentSettings(unsigned hint, const std::string& agentId) = 0;
};

class AccountList {
public:
    // The program's list, made (observing the bus and loaded) on first use; the flag only of
    // the first call counts.
    static AccountList& defaultAccountList() { return defaultAccountListWithPassword(true); }
    static AccountList& defaultAccountListWithPassword(bool loadPassword);

    // Loads the accounts of the active configuration folder. With observeNotifications the
    // list follows the settings-changed notifications of the session bus (the main loop
    // delivers them); without, the owner calls notifyAgentSettings itself.
    explicit AccountList(bool loadPassword, bool observeNotifications = true);
    ~AccountList();
    AccountList(const AccountList&) = delete;
    AccountList& operator=(const AccountList&) = delete;

    bool loadPassword() const { return m_LoadPassword; }

    // Adds the accounts on disk not yet held: the active folder, then each "account_*" folder
    // directly inside it (a file of that name is no account).
    void load();
    // Forgets every account, then load.
    void reload();
    // Adds the account of folder unless one with this folder is held; its settings are read
    // when the folder exists.
    void processPath(const std::string& folder);

    size_t count() const { return m_Accounts.size(); }
    // Null for an index not below count.
    std::shared_ptr<Account> accountAtIndex(size_t index) const;
    std::shared_ptr<Account> accountForAgentID(const std::string& agentId) const;
    // The account of the "account_<id>" folder the path lies in ("1" when none).
    std::shared_ptr<Account> accountForPath(const std::string& path) const;
    std::shared_ptr<Account> accountForUserID(const std::string& userId) const;
    std::optional<std::string> teamForAgentID(const std::string& agentId) const;
    const std::vector<std::shared_ptr<Account>>& accounts() const { return m_Accounts; }

    // The first account's agent settings; empty settings without a path when there is none.
    zmrAgentSettings& defaultConfig();
    std::string defaultConfigPath() const;
    std::string defaultConfigFilename() const;
    // The folder of an agent id: the active folder's "account_<id>". Empty for an id that
    // cannot name a folder.
    std::string pathForAgentID(const std::string& agentId) const;
    // The agent id of a folder path: the nearest "account_<id>" component's id, "1" without
    // one; nothing when that id could name no folder.
    static std::optional<std::string> extractAgentID(const std::string& path);

    // The folder of a new account: an id from 2 to 9999 that no held account has. 0 addresses
    // every agent and 1 is the first account, so neither is ever handed out. randomSource (for
    // tests) gives the raw draws; the system's random numbers otherwise.
    std::string createNewAccountPath(const std::function<uint32_t()>& randomSource = {}) const;
    // An account on such a folder, settings not read and not held by the list: it joins once
    // its folder exists and a settings-changed notification names it, or on reload.
    std::shared_ptr<Account> newAccount() const;

    // True when there is no account or every account still needs setting up.
    bool needSetup();
    bool syncEnabled() const;
    bool backupEnabled() const;
    bool debugTabEnabled() const;
    // The first account's backup selection has a top-level path.
    bool hasBackupPaths() const;
    // The smallest non-zero value as the accounts' settings are met in list order, with a 0
    // met after a value restarting the fold (5, 0, 7 gives 7; 5, 7, 0 gives 0).
    int64_t minMbBackupWindowTresholdSetting() const;
    int64_t minFilesBackupWindowTresholdSetting() const;

    // The deployment team key and the diagnostic archive (AccountFiles.h), for callers that
    // reach them through the list.
    static std::optional<std::string> teamKey() { return TeamKey(); }
    static SAllFilesZipResult createAllFilesZipAtPath(const std::optional<std::string>& path) {
        return CreateAllFilesZip(path);
    }
    static SAllFilesZipResult createAllFilesZip() { return CreateAllFilesZip(std::nullopt); }

    void addClient(const std::weak_ptr<IAccountListClient>& client);
    void removeClient(const IAccountListClient* client);

    // A settings-changed notification (absent id: "1"): reloads the account, or adds it when
    // the id is new, then tells the clients.
    void notifyAgentSettings(unsigned hint, const std::optional<std::string>& agentId);
    void notifyAgentSettingsChanged(unsigned hint, const std::string& agentId);

private:
    static void OnSettingsChanged(void* context, const std::optional<std::string>& agentId, unsigned hint);
    void Sort();
    void CompactClients();
    int64_t FoldThreshold(int64_t (zmrAgentSettings::*getter)() const) const;

    std::vector<std::shared_ptr<Account>> m_Accounts;
    std::vector<std::weak_ptr<IAccountListClient>> m_Clients;
    zmrAgentSettings m_EmptySettings;
    bool m_LoadPassword;
    bool m_Observing = false;
    SAgentObserver m_Observer;
};

}  // namespace velko::client
