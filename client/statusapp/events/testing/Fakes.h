/*
 * Fakes the tray's ports without doing any real work. Objects given the same SJournal append to
 * the same list, so calls on different ports can be compared in one sequence. Answers come from
 * public fields the test fills beforehand, and callbacks that would finish later are stored in
 * public fields for the test to call. The const getters of the accounts leave no line, so a test
 * sees actions and not lookups. The journal is held by reference and must outlive the fakes.
 */
#pragma once
// Recording stand-ins of the ports for the tests: every call becomes a line in one journal, so a
// test states what happened, and in which order, as a list of lines.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/statusapp/events/Ports.h"

namespace velko::statusapp::testing {

// The text of a line is the contract with the tests: changing a word or a space in a fake breaks
// the lists that expect it.
struct SJournal {
    std::vector<std::string> lines;
    void Add(std::string line) { lines.push_back(std::move(line)); }
};

// Every pair brings its own leading space, so no pairs give an empty string and the caller's line
// ends without a blank: the pairs a=1 and b=2 become " a=1 b=2".
inline std::string Join(const TEventPairs& pairs) {
    std::string s;
    for (const auto& p : pairs) s += " " + p.first + "=" + p.second;
    return s;
}

class CFakeSender : public IEventSender {
public:
    explicit CFakeSender(SJournal& j) : m_J(j) {}
    void PostAgentEvent(const std::string& agentId, const std::string& name, const TEventPairs& pairs) override {
        m_J.Add("post " + agentId + " " + name + Join(pairs));
    }
    void PostSettingsChanged(const std::string& agentId, unsigned hint) override {
        m_J.Add("hint " + agentId + " " + std::to_string(hint));
    }
    SJournal& m_J;
};

// Nothing is started or stopped and no state is kept, so a repeated call adds a second line. The
// approval flag is written as "approved" or "plain".
class CFakeSupervisor : public IAgentSupervisor {
public:
    explicit CFakeSupervisor(SJournal& j) : m_J(j) {}
    void StartAllAgents(bool a) override { m_J.Add(std::string("start-all ") + (a ? "approved" : "plain")); }
    void StartAgent(const std::string& id, bool a) override {
        m_J.Add("start " + id + (a ? " approved" : " plain"));
    }
    void RestartAllAgents() override { m_J.Add("restart-all"); }
    void RestartAgent(const std::string& id) override { m_J.Add("restart " + id); }
    void StopAgent(const std::string& id) override { m_J.Add("stop " + id); }
    void StopAllAgents() override { m_J.Add("stop-all"); }
    void SetShouldBeRunning(const std::string& id, bool on) override {
        m_J.Add("should-run " + id + (on ? " yes" : " no"));
    }
    SJournal& m_J;
};

// Settings that can be written and read back (accept mode, debug tab, storage paths) are
// journalled and also stored, so a later getter returns the new value. The other setters only add
// a line.
class CFakeAccounts : public IAccounts {
public:
    explicit CFakeAccounts(SJournal& j) : m_J(j) {}
    // The ids come in the map's string order, not by number: "10" is listed before "2".
    std::vector<std::string> AgentIds() const override {
        std::vector<std::string> ids;
        for (const auto& f : folders) ids.push_back(f.first);
        return ids;
    }
    std::optional<std::string> ConfigFolder(const std::string& id) const override {
        const auto found = folders.find(id);
        if (found == folders.end()) return std::nullopt;
        return found->second;
    }
    // Account "1" is the default one; without it in folders the path is empty.
    std::string DefaultConfigPath() const override { return folders.count("1") ? folders.at("1") : ""; }
    std::optional<bool> BackupEnabled() const override { return backupEnabled; }
    int PolicyControlsProjects() const override { return policy; }
    int SyncProjectAcceptMode() const override { return acceptMode; }
    CResult<void> SetSyncProjectAcceptMode(int mode) override {
        m_J.Add("accept-mode " + std::to_string(mode));
        acceptMode = mode;
        return {};
    }
    bool DebugTabEnabled() const override { return debugTab; }
    CResult<void> SetDebugTabEnabled(bool on) override {
        m_J.Add(std::string("debug-tab ") + (on ? "on" : "off"));
        debugTab = on;
        return {};
    }
    std::string Rcid() const override { return "rc 1"; }
    CResult<void> SetGreenCheckmarks(const std::string& id, bool on) override {
        m_J.Add("green " + id + (on ? " on" : " off"));
        return {};
    }
    CResult<void> SetTraceLevel(const std::string& id, int level) override {
        m_J.Add("trace " + id + " " + std::to_string(level));
        return {};
    }
    // The id is ignored: all accounts share one storage value, so paths stored for one are read
    // back for another.
    CResult<TStoragePaths> StoragePaths(const std::string&) const override { return storage; }
    CResult<void> StoreStoragePaths(const std::string& id, const TStoragePaths& paths) override {
        // Only the number of paths reaches the journal; a test that cares about the paths
        // themselves looks at storage.
        m_J.Add("store-paths " + id + " " + std::to_string(paths.size()));
        storage = paths;
        return {};
    }
    CResult<void> SetAdapterLimited(const std::string& uid) override {
        m_J.Add("adapter-limited " + uid);
        return {};
    }
    std::vector<std::string> OpenableRoots() const override { return roots; }

    SJournal& m_J;
    std::map<std::string, std::string> folders;
    // The optional starts filled with true, so a test must reset it to cover the case without a
    // value.
    std::optional<bool> backupEnabled = true;
    int policy = 0;
    int acceptMode = -1;
    bool debugTab = false;
    TStoragePaths storage;
    std::vector<std::string> roots;
};

class CFakeFolderRule : public IFolderRule {
public:
    explicit CFakeFolderRule(SJournal& j) : m_J(j) {}
    CResult<void> EmptyAccountFolder(const std::string& id, const std::string& folder) override {
        m_J.Add("empty " + id + " " + folder);
        return {};
    }
    SJournal& m_J;
};

class CFakeUi : public IUserInterface {
public:
    explicit CFakeUi(SJournal& j) : m_J(j) {}
    void ShowNotification(const TEventPairs& e) override { m_J.Add("notification" + Join(e)); }
    void ShowMessage(const SPopup& p) override {
        // Fields are split by bars, so empty ones still show: text "Hi", timeout 5 and nothing
        // else give "popup Hi|5|||".
        m_J.Add("popup " + p.text + "|" + std::to_string(static_cast<int>(p.timeout)) + "|" + p.linkText + "|" + p.link +
                "|" + p.iconUrl);
    }
    void TransferProgress() override { m_J.Add("transfer-progress"); }
    void BackupProgress() override { m_J.Add("backup-progress"); }
    void SetBackupError(bool on) override { m_J.Add(std::string("backup-error ") + (on ? "on" : "off")); }
    void SetLimitedConnection(bool on) override { m_J.Add(std::string("limited ") + (on ? "on" : "off")); }
    void SetOutOfQuota(bool on) override { m_J.Add(std::string("out-of-quota ") + (on ? "on" : "off")); }
    void SetStatusIcon(int s) override { m_J.Add("icon " + std::to_string(s)); }
    void SetStatusItemEnabled(bool on) override { m_J.Add(std::string("item ") + (on ? "enabled" : "disabled")); }
    void SetLockedFilesConnected(bool c) override { m_J.Add(std::string("locked-files ") + (c ? "connected" : "not")); }
    void ShowHardwareChanged() override { m_J.Add("hardware-window"); }
    void ShowEulaAcceptance(bool remind) override { m_J.Add(std::string("eula ") + (remind ? "remind" : "plain")); }
    void OpenSubscribeDialog(const std::string& id) override { m_J.Add("subscribe " + id); }
    void ShowFullDiskAccess(const std::string& p) override { m_J.Add("fda " + p); }
    void ShowConflictDialog(const std::string& o, const std::string& n) override { m_J.Add("conflict " + o + " " + n); }
    void ShowNetworkError(const std::string& m) override { m_J.Add("network-error " + m); }
    // The question stays open until the test calls pendingAnswer with true or false. The two texts
    // are not journalled, and a second question replaces the first one's callback.
    void AskAllowBackup(const std::string&, const std::string&, std::function<void(bool)> answer) override {
        m_J.Add("ask-allow-backup");
        pendingAnswer = std::move(answer);
    }
    void CloseAllowBackupAlert() override { m_J.Add("close-allow-backup"); }
    SJournal& m_J;
    std::function<void(bool)> pendingAnswer;
};

class CFakeDesktop : public IDesktop {
public:
    explicit CFakeDesktop(SJournal& j) : m_J(j) {}
    void OpenPath(const std::string& p) override { m_J.Add("open " + p); }
    void RevealPath(const std::string& p) override { m_J.Add("reveal " + p); }
    void OpenWebPage(const std::string& u) override { m_J.Add("web " + u); }
    void OpenPreferences(const std::string& tab) override { m_J.Add("prefs " + tab); }
    void RunSetup(const std::string& f) override { m_J.Add("setup " + f); }
    void ScheduleRestart() override { m_J.Add("schedule-restart"); }
    void Terminate() override { m_J.Add("terminate"); }
    SJournal& m_J;
};

// Requests are not answered by themselves: the test calls tokenDone or commandDone with the result
// its case needs, which lets it put other events in between. Each of the two fields holds the
// latest callback only.
class CFakeWeb : public IWebAccess {
public:
    explicit CFakeWeb(SJournal& j) : m_J(j) {}
    void GetOneTimeToken(bool, std::function<void(std::optional<std::string>)> done) override {
        m_J.Add("token?");
        tokenDone = std::move(done);
    }
    // Answers at once and leaves no line: token "t" gives "hash-of-t".
    std::optional<std::string> PassHashFromToken(const std::string& token) override { return "hash-of-" + token; }
    void SendCommand(const TEventPairs& command, std::function<void(CResult<std::string>)> done) override {
        m_J.Add("web-command" + Join(command));
        commandDone = std::move(done);
    }
    void LaunchUrl(const std::string& f, const std::string& a, bool) override { m_J.Add("launch " + f + " " + a); }
    SJournal& m_J;
    std::function<void(std::optional<std::string>)> tokenDone;
    std::function<void(CResult<std::string>)> commandDone;
};

class CFakeReports : public IReportFiles {
public:
    explicit CFakeReports(SJournal& j) : m_J(j) {}
    // Always accepted, so a refused report cannot be played with this fake.
    bool AddReportFile(const std::string& p, long type) override {
        m_J.Add("report " + p + " " + std::to_string(type));
        return true;
    }
    SJournal& m_J;
};

}  // namespace velko::statusapp::testing
