/*
 * Resolves an agent id to its account, fills the selection window's options from that account and
 * relays the window's result to the caller. Two shared flags outlive the opener: one records
 * whether a window is open, the other whether the opener still exists. An unknown agent id is
 * logged and opens nothing, and `done` is then not called.
 */
#include "client/prefpane/BackupSelectionOpener.h"

#include "client/common/backup/BackupSelectionWindow.h"
#include "client/prefpane/VolumeEligibility.h"
#include "client/statusapp/Accounts.h"
#include "common/base/Logger.h"

namespace velko::prefpane {

void CLogOnlyBackupSelectionOpener::Open(const std::string& agentId, TDone) {
    VLOG(3, "Backup selection window requested for agent " << agentId << " (no window in this build)");
}

CBackupSelectionWindowOpener::CBackupSelectionWindowOpener(client::AccountList& accounts,
                                                           std::function<QWidget*()> parent)
    : m_Accounts(accounts), m_Parent(std::move(parent)) {}

CBackupSelectionWindowOpener::~CBackupSelectionWindowOpener() { *m_Alive = false; }

void CBackupSelectionWindowOpener::Open(const std::string& agentId, TDone done) {
    std::shared_ptr<client::Account> account = m_Accounts.accountForAgentID(agentId);
    if (!account) {
        VLOG(1, "No account for agent " << agentId << ": no backup selection window");
        return;
    }
    client::zmrAgentSettings& settings = account->agentSettings();
    client::backup::SBackupSelectionOptions options;
    options.accountFolder = account->accountFolderPath();
    options.agentId = agentId;
    options.excludedVolumes = GetExcludedVolumes(AllowedVolumeFlags(settings));
    if (settings.syncEnabled()) options.excludedPath = settings.masterProjectFolder();
    // The lambda holds the account's shared pointer, so the account stays valid for as long as the
    // window keeps the options. A missing quota record gives nullopt, not zeros.
    options.loadQuota = [account]() -> std::optional<client::backup::SQuotaValues> {
        const client::zmr_StorageQuotaInfo& info = account->storageQuotaInfo();
        if (!info.haveQuota()) return std::nullopt;
        return client::backup::SQuotaValues{info.quota(), info.totalOtherComputers(), info.totalThisComputer()};
    };
    options.isKnownStorageFolder = [account](const std::string& path) {
        return account->storageFoldersInfo().findInfoForPath(path) != nullptr;
    };
    *m_Open = true;
    // The flags are captured by shared pointer, not through `this`, so a late completion can still
    // clear the open flag after the opener is destroyed.
    options.finished = [open = m_Open, alive = m_Alive, done = std::move(done)](bool ok, int64_t) {
        *open = false;
        if (*alive && done) done(ok);
    };
    client::backup::OpenBackupSelectionWindow(m_Parent ? m_Parent() : nullptr, std::move(options));
}

}  // namespace velko::prefpane
