#pragma once
// What the transfers and restore windows reach outside themselves: the accounts' settings and
// quota records, and the desktop's file manager. The tray implements them over its accounts;
// tests use fakes. The event sender and the popups are the tray's own ports (events/Ports.h).
//
// Thread: the main (GUI) thread only; nothing here blocks.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velko::statusapp {

class ITransfersAccounts {
public:
    virtual ~ITransfersAccounts() = default;
    // The team name of the account of the agent id; "" when unknown.
    virtual std::string TeamForAgent(const std::string& agentId) const = 0;
    // Every account's agent id with its storage quota record's (total, stored) bytes of this
    // computer.
    virtual std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> QuotaRecords() const = 0;
    // The first account's estimate parameters ("transfer_overhead_per_file",
    // "bandwidth_safety_factor").
    virtual double TransferOverheadPerFile() const = 0;
    virtual double BandwidthSafetyFactor() const = 0;
    virtual bool AnySyncEnabled() const = 0;
    // Any account backs up, or the first account has backup folders.
    virtual bool AnyBackup() const = 0;
    virtual bool DebugTabEnabled() const = 0;
    // The first account's settings lock the agent's configuration.
    virtual bool AgentConfigLocked() const = 0;
    // The active configuration folder ("sync_log.plist" lives there); "" when there is none.
    virtual std::string ConfigFolder() const = 0;
};

// Shows a file in the desktop's file manager (its folder when the file manager cannot select
// it). The path is a local file that exists.
class IFileRevealer {
public:
    virtual ~IFileRevealer() = default;
    virtual void RevealFile(const std::string& path) = 0;
};

// What the tray's menu calls to open the windows and to list the recently synced files.
class ITransferWindows {
public:
    virtual ~ITransferWindows() = default;
    virtual void ShowTransfers() = 0;
    virtual void ShowRestore() = 0;
    // The restore item is shown only while restores with files run.
    virtual bool RestoreMenuItemVisible() const = 0;
    // The files last arrived from the service, oldest first; revealing one shows it.
    virtual std::vector<std::string> RecentlySynced() const = 0;
    virtual void RevealRecentlySynced(const std::string& path) = 0;
};

}  // namespace velko::statusapp
