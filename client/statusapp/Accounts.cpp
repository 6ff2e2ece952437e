/*
 * Finds the account folders on disk, keeps their settings loaded and answers questions across all
 * of them. Folders met by the directory scan and new ids named by a notification both pass through
 * processPath, which refuses an unusable or already held id and keeps the list sorted. A bus
 * notification arrives in OnSettingsChanged and goes on to notifyAgentSettings, which brings the
 * account up to date before the clients are called, so they read current settings. Accounts are
 * shared pointers, so one that a caller holds outlives its removal from the list.
 */
#include "client/statusapp/Accounts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "client/common/ProgramConfig.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"

namespace velko::client {
namespace {

// stat follows symbolic links, so a link to a directory counts as a folder; a path that cannot be
// examined does not.
bool IsAccountFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t SystemRandom() {
    std::random_device device;
    return device();
}

}  // namespace

// --- Account

Account::Account(const std::string& folderPath, bool loadSettingsNow)
    : m_AgentSettings(folderPath),
      m_StorageQuotaInfo(folderPath),
      m_StorageSettings(folderPath),
      m_StorageFoldersInfo(folderPath),
      m_FilterSettings(folderPath),
      m_FingerprintSettings(folderPath),
      m_AgentID(AccountList::extractAgentID(folderPath).value_or(std::string())),
      m_AccountFolderPath(folderPath) {
    if (loadSettingsNow) loadSettings();
}

// The results of the single loads are not looked at: validity rests on the folder check alone.
// Since the objects are refilled in place, references handed out earlier stay good.
void Account::loadSettings() {
    m_AgentSettings.load();
    m_StorageSettings.load();
    m_FilterSettings.load();
    m_StorageFoldersInfo.load();
    m_StorageQuotaInfo.load();
    m_FingerprintSettings.load();
    m_IsValid = IsAccountFolder(m_AccountFolderPath);
}

zmr_StorageQuotaInfo& Account::storageQuotaInfo() {
    m_StorageQuotaInfo.load();
    return m_StorageQuotaInfo;
}

zmr_StorageSettings& Account::storageSettings() {
    m_StorageSettings.load();
    return m_StorageSettings;
}

zmr_StorageFoldersInfo& Account::storageFoldersInfo() {
    m_StorageFoldersInfo.load();
    return m_StorageFoldersInfo;
}

zmr_FilterSettings& Account::filterSettings() {
    m_FilterSettings.load();
    return m_FilterSettings;
}

zmr_FingerprintSettings& Account::fingerprintSettings() {
    m_FingerprintSettings.load();
    return m_FingerprintSettings;
}

bool Account::createSkelet(AccountList& list) {
    // Agent "1" is the source of the copied values, so there is nothing to take over.
    if (m_AgentID == "1") return true;
    zmrAgentSettings& first = list.defaultConfig();
    m_AgentSettings.setConfigLabel(first.configLabel());
    m_AgentSettings.setServerName(first.serverName());
    return m_AgentSettings.store();
}

// --- AccountList

AccountList& AccountList::defaultAccountListWithPassword(bool loadPassword) {
    static AccountList list(loadPassword);
    return list;
}

AccountList::AccountList(bool loadPassword, bool observeNotifications) : m_LoadPassword(loadPassword) {
    if (observeNotifications) {
        // The observer is registered before the folders are read, so a change made during the load
        // is still announced afterwards on the main loop.
        RegisterAgentSettingsObserver(&m_Observer, this, &AccountList::OnSettingsChanged);
        m_Observing = true;
    }
    load();
}

AccountList::~AccountList() {
    // The observer carries a pointer to this list and must be gone before the list is. A list that
    // never registered has nothing to remove.
    if (m_Observing) RemoveAgentObserver(&m_Observer);
}

void AccountList::OnSettingsChanged(void* context, const std::optional<std::string>& agentId, unsigned hint) {
    // The context is the pointer given at registration. Note that the id and the hint change
    // places in the call.
    static_cast<AccountList*>(context)->notifyAgentSettings(hint, agentId);
}

void AccountList::load() {
    const std::string root = defaultConfigPath();
    // The active folder goes first so that it takes id "1"; a sub-folder "account_1" then meets a
    // held id and is ignored.
    processPath(root);
    std::vector<std::string> folders;
    if (DIR* dir = opendir(root.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.compare(0, 8, "account_") != 0) continue;
            const std::string path = root + "/" + name;
            if (IsAccountFolder(path)) folders.push_back(path);
        }
        closedir(dir);
    }
    // The scan order does not matter, as processPath sorts after each account it adds.
    for (const std::string& folder : folders) processPath(folder);
}

// Builds new Account objects, so a pointer a caller kept still works but no longer follows
// notifications. The clients stay registered and are not told.
void AccountList::reload() {
    m_Accounts.clear();
    load();
}

void AccountList::processPath(const std::string& folder) {
    for (const auto& account : m_Accounts) {
        // Paths are compared as text; the same folder spelled differently is stopped by the id
        // check further down.
        if (account->accountFolderPath() == folder) return;
    }
    // A folder whose id could address no single agent ("account_0", "account_x/..") is no
    // account of ours.
    const std::optional<std::string> id = extractAgentID(folder);
    if (!id || *id == "0") {
        VLOG(2, "Ignoring account folder " << folder << ": no usable agent id");
        return;
    }
    // A second folder for a held id ("account_1" beside the active folder) would start a second
    // agent answering to the same id.
    if (accountForAgentID(*id)) {
        VLOG(2, "Ignoring account folder " << folder << ": agent " << *id << " already has a folder");
        return;
    }
    // A missing folder still gets an account, but its settings are not read and it stays invalid
    // until a later loadSettings finds the folder.
    m_Accounts.push_back(std::make_shared<Account>(folder, IsAccountFolder(folder)));
    Sort();
}

void AccountList::Sort() {
    // Text order, as the ids have always been compared: "10" before "2".
    std::stable_sort(m_Accounts.begin(), m_Accounts.end(),
                     [](const auto& a, const auto& b) { return a->agentID() < b->agentID(); });
}

std::shared_ptr<Account> AccountList::accountAtIndex(size_t index) const {
    return index < m_Accounts.size() ? m_Accounts[index] : nullptr;
}

// Ids match as text here, unlike the numeric comparison in createNewAccountPath, so pass the id as
// agentID() spells it.
std::shared_ptr<Account> AccountList::accountForAgentID(const std::string& agentId) const {
    for (const auto& account : m_Accounts) {
        if (account->agentID() == agentId) return account;
    }
    return nullptr;
}

std::shared_ptr<Account> AccountList::accountForPath(const std::string& path) const {
    std::optional<std::string> id = extractAgentID(path);
    return id ? accountForAgentID(*id) : nullptr;
}

std::shared_ptr<Account> AccountList::accountForUserID(const std::string& userId) const {
    for (const auto& account : m_Accounts) {
        // agentSettings() does not reread its file, so this sees the values of the last load. If
        // two accounts share a user id, the first in list order wins.
        if (account->agentSettings().userId() == userId) return account;
    }
    return nullptr;
}

std::optional<std::string> AccountList::teamForAgentID(const std::string& agentId) const {
    std::shared_ptr<Account> account = accountForAgentID(agentId);
    if (!account) return std::nullopt;
    return account->agentSettings().teamName();
}

zmrAgentSettings& AccountList::defaultConfig() {
    if (m_Accounts.empty()) {
        // Reset on each call, so that values one caller set in the placeholder do not reach the
        // next.
        m_EmptySettings = zmrAgentSettings();
        return m_EmptySettings;
    }
    return m_Accounts.front()->agentSettings();
}

std::string AccountList::defaultConfigPath() const { return GetConfigurationNsPath(); }

std::string AccountList::defaultConfigFilename() const { return GetConfigurationNsPath("user_info.plist"); }

std::string AccountList::pathForAgentID(const std::string& agentId) const {
    // The id becomes part of a path, so text such as "../7" must be refused before it is joined
    // on.
    if (!IsUsableAgentId(agentId)) return std::string();
    return defaultConfigPath() + "/account_" + agentId;
}

std::optional<std::string> AccountList::extractAgentID(const std::string& path) { return ExtractAgentID(path); }

std::string AccountList::createNewAccountPath(const std::function<uint32_t()>& randomSource) const {
    constexpr uint32_t kFirst = 2, kLast = 9999;
    for (;;) {
        const uint32_t draw = randomSource ? randomSource() : SystemRandom();
        // The remainder runs from 0 to 9997, which gives 2 to 9999. A draw of 20000 leaves 4 and
        // so gives id 6; a held id leads to another draw.
        const std::string id = std::to_string(kFirst + draw % (kLast - kFirst + 1));
        // Compared as numbers, as a folder "account_007" would address agent 7.
        const bool held = std::any_of(m_Accounts.begin(), m_Accounts.end(), [&](const auto& account) {
            return std::strtol(account->agentID().c_str(), nullptr, 10) == std::strtol(id.c_str(), nullptr, 10);
        });
        if (!held) return pathForAgentID(id);
    }
}

std::shared_ptr<Account> AccountList::newAccount() const {
    return std::make_shared<Account>(createNewAccountPath(), false);
}

bool AccountList::needSetup() {
    for (const auto& account : m_Accounts) {
        if (!account->needSetup()) return false;
    }
    return true;
}

bool AccountList::syncEnabled() const {
    // Like the two queries below, false for an empty list and answered from the settings last
    // loaded.
    return std::any_of(m_Accounts.begin(), m_Accounts.end(),
                       [](const auto& a) { return a->agentSettings().syncEnabled(); });
}

bool AccountList::backupEnabled() const {
    return std::any_of(m_Accounts.begin(), m_Accounts.end(),
                       [](const auto& a) { return a->agentSettings().backupEnabled(); });
}

bool AccountList::debugTabEnabled() const {
    return std::any_of(m_Accounts.begin(), m_Accounts.end(),
                       [](const auto& a) { return a->agentSettings().debugTabEnabled(); });
}

bool AccountList::hasBackupPaths() const {
    // The empty check must come first, as front() needs an element. storageSettings() rereads the
    // file, so the answer follows the disk.
    return !m_Accounts.empty() && !m_Accounts.front()->storageSettings().topLevelPaths().empty();
}

int64_t AccountList::FoldThreshold(int64_t (zmrAgentSettings::*getter)() const) const {
    int64_t value = 0;
    for (const auto& account : m_Accounts) {
        const int64_t own = (account->agentSettings().*getter)();
        // 0 doubles as "nothing yet", so the value after a 0 is taken whatever its size: 8, 3, 0,
        // 6 passes through 8, 3 and 0 and ends at 6.
        if (value == 0 || own < value) value = own;
    }
    return value;
}

int64_t AccountList::minMbBackupWindowTresholdSetting() const {
    return FoldThreshold(&zmrAgentSettings::minMbBackupWindowTresholdSetting);
}

int64_t AccountList::minFilesBackupWindowTresholdSetting() const {
    return FoldThreshold(&zmrAgentSettings::minFilesBackupWindowTresholdSetting);
}

// Duplicates are not filtered: a client added twice is told twice, and one removeClient takes out
// both entries.
void AccountList::addClient(const std::weak_ptr<IAccountListClient>& client) { m_Clients.push_back(client); }

void AccountList::removeClient(const IAccountListClient* client) {
    // Expired entries lock to null, so they are dropped before the pointers are compared. This
    // also covers a client that removes itself in its destructor, when its weak pointers have
    // already expired.
    CompactClients();
    m_Clients.erase(std::remove_if(m_Clients.begin(), m_Clients.end(),
                                   [&](const auto& weak) { return weak.lock().get() == client; }),
                    m_Clients.end());
}

void AccountList::CompactClients() {
    m_Clients.erase(std::remove_if(m_Clients.begin(), m_Clients.end(), [](const auto& weak) { return weak.expired(); }),
                    m_Clients.end());
}

void AccountList::notifyAgentSettings(unsigned hint, const std::optional<std::string>& agentId) {
    const std::string id = agentId.value_or("1");
    if (std::shared_ptr<Account> account = accountForAgentID(id)) {
        // Reloading keeps the same Account object, and its id is fixed at construction, so the
        // list needs no new sort.
        account->loadSettings();
    } else {
        // Agent "1" needs its own case, because pathForAgentID would name a sub-folder instead of
        // the active folder.
        const std::string folder = id == "1" ? defaultConfigPath() : pathForAgentID(id);
        // An id that names no folder ("0", every agent; text from another program) adds nothing.
        if (!folder.empty()) processPath(folder);
    }
    notifyAgentSettingsChanged(hint, id);
}

void AccountList::notifyAgentSettingsChanged(unsigned hint, const std::string& agentId) {
    CompactClients();
    // A copy: a client may add or remove clients while it is told.
    const std::vector<std::weak_ptr<IAccountListClient>> clients = m_Clients;
    for (const auto& weak : clients) {
        // The lock keeps the client alive during its call. One removed during the round is still
        // told if it is alive; one added waits for the next round.
        if (std::shared_ptr<IAccountListClient> client = weak.lock()) client->notifyAgentSettings(hint, agentId);
    }
}

}  // namespace velko::client
