/*
 * Stands in for the application's accounts and file revealer. A test sets the public fields before
 * or during a run, the const getters return whatever those fields hold at the moment of the call,
 * and reveal requests pile up in a list that the test reads afterwards.
 */
#pragma once
// Fakes of the transfers windows' ports for the tests: settings as fields, the quota records as
// a list, revealed files recorded.
#include <string>
#include <utility>
#include <vector>

#include "client/statusapp/transfers/TransferPorts.h"

namespace velko::statusapp::testing {

class CFakeTransfersAccounts : public ITransfersAccounts {
public:
    // Built from the id alone, so "1" gives "team1" and different ids give different teams.
    std::string TeamForAgent(const std::string& agentId) const override { return "team" + agentId; }
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> QuotaRecords() const override { return quota; }
    double TransferOverheadPerFile() const override { return overhead; }
    double BandwidthSafetyFactor() const override { return safetyFactor; }
    bool AnySyncEnabled() const override { return sync; }
    bool AnyBackup() const override { return backup; }
    bool DebugTabEnabled() const override { return debugTab; }
    bool AgentConfigLocked() const override { return locked; }
    std::string ConfigFolder() const override { return folder; }

    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> quota;
    double overhead = 0.2;
    double safetyFactor = 1.0;
    bool sync = true, backup = true, debugTab = false, locked = false;
    std::string folder;
};

class CFakeRevealer : public IFileRevealer {
public:
    // Opens nothing. Paths are kept in call order and repeats are kept too, so a test can count
    // calls.
    void RevealFile(const std::string& path) override { revealed.push_back(path); }
    std::vector<std::string> revealed;
};

}  // namespace velko::statusapp::testing
