/*
 * Gives a test a complete context whose inputs it sets by hand and whose outputs it reads back.
 * Inputs are plain public fields (account values, modification times, existing paths) and the
 * windows scripted in the office backend; a changed field is answered from the next call on.
 * Outputs collect in posted, announced, calls, opened and the shared badgeLog until the test
 * clears them. Time stands still unless the test advances the clock, and delayed calls then need a
 * RunDue to run.
 */
#pragma once
// Tests only: recording stand-ins for every port of the smart-locking models, and a context
// made of them on a virtual clock.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/collaboration/Context.h"
#include "client/collaboration/ScriptedOfficeBackend.h"

namespace velko::collab::testing {

struct SPosted {
    std::string agentId;
    std::string name;
    TEventValues values;
};

// Nothing is answered here: a test plays the agent's side itself by feeding events to the manager.
class CRecordingAgent : public IAgentChannel {
public:
    void Post(const std::string& agentId, const std::string& eventName, const TEventValues& values) override {
        posted.push_back({agentId, eventName, values});
    }
    void AnnounceSmartLocking(bool on) override { announced.push_back(on); }
    // The sync requests with the given command.
    std::vector<TEventValues> Requests(const std::string& command) const {
        // Matches are copies in posting order, so they stay valid after posted is cleared.
        std::vector<TEventValues> found;
        for (const auto& p : posted)
            if (p.name == "sync_request" && Value(p.values, "command") == command) found.push_back(p.values);
        return found;
    }
    std::vector<SPosted> posted;
    std::vector<bool> announced;
};

// SetBadgeIntroduction writes the field that BadgeIntroduction reads, so a value set by the code
// under test is seen by its next read.
class CFakeAccount : public IAccountView {
public:
    std::string Rcid() const override { return rcid; }
    std::string UserId() const override { return userId; }
    bool SmartLocking() const override { return smartLocking; }
    bool SmartBadge() const override { return smartBadge; }
    int BadgeIntroduction() const override { return badgeIntroduction; }
    void SetBadgeIntroduction(int value) override { badgeIntroduction = value; }
    std::string TeamNameForAgent(const std::string& agentId) const override { return "team-" + agentId; }
    std::string rcid = "rc-77";
    std::string userId = "u-1";
    bool smartLocking = true;
    bool smartBadge = true;
    int badgeIntroduction = 5;
};

// Shows and hides go into one list, so a test can check their order too, for example "show 2
// /sync/a.odp" followed by "hide /sync/a.odp".
class CRecordingPopups : public IUserNotifications {
public:
    void ShowNotification(int type, const std::string& path) override {
        calls.push_back("show " + std::to_string(type) + " " + path);
    }
    void HideNotification(const std::string& path) override { calls.push_back("hide " + path); }
    std::vector<std::string> calls;
};

// The real disk is not consulted. existing and mtimes are independent: a path given only a
// modification time is still reported as not existing, so a test needing both has to set both.
class CFakeDesktop : public IDesktop {
public:
    bool CopyToClipboard(const std::string& text) override {
        clipboard = text;
        return true;
    }
    bool OpenUrl(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    std::string WebBaseUrl() const override { return "https://web.example.invalid"; }
    // With the default account and file "f1" this gives "/file/u-1/f1". Clearing directLinks makes
    // it empty, which lets a test play the case without a link.
    std::string DirectLinkPath(const std::string& userId, const std::string& fileId) const override {
        return directLinks ? "/file/" + userId + "/" + fileId : std::string();
    }
    std::string CellId() const override { return cell; }
    bool FileExists(const std::string& path) const override { return existing.count(path) != 0; }
    std::optional<double> ModificationTime(const std::string& path) const override {
        auto it = mtimes.find(path);
        if (it == mtimes.end()) return std::nullopt;
        return it->second;
    }
    std::string clipboard, cell;
    bool directLinks = true;
    std::vector<std::string> opened;
    std::set<std::string> existing;
    std::map<std::string, double> mtimes;
};

class CFakeProjects : public IProjectPaths {
public:
    // A prefix test: "/sync/team/plan.odp" is inside, "/home/me/plan.odp" is not. Test paths have
    // to follow this layout.
    bool IsInSyncedProject(const std::string& path) const override { return path.rfind("/sync/", 0) == 0; }
};

// The badge's state and every call that changes what it shows, one line each.
class CRecordingBadge : public ISmartLockBadge {
public:
    // The log belongs to the world and is shared by its badges, so it must outlive them, and a
    // line doesn't tell which badge wrote it.
    explicit CRecordingBadge(std::vector<std::string>& log) : m_Log(log) {}
    // Showing also turns the saved check on, while hide leaves it as it is; stopIsSavedCheck is
    // what turns it off. Neither writes a log line.
    void show() override {
        m_Visible = true;
        m_Check = true;
    }
    // Returns whether the badge was visible before, so a second hide in a row returns false.
    bool hide() override {
        const bool was = m_Visible;
        m_Visible = false;
        return was;
    }
    bool isVisible() const override { return m_Visible; }
    void initWindowRect(const SRect&) override {}
    void setOfficeWindowRect(const SRect&) override {}
    void setLockStatus(int status) override { m_Log.push_back("status " + std::to_string(status)); }
    void animateForUnlocking() override { m_Log.push_back("animateForUnlocking"); }
    void startCircleAnimation() override { m_Log.push_back("startCircle"); }
    void stopCircleAnimation() override { m_Log.push_back("stopCircle"); }
    void hidePopOvers() override { m_Log.push_back("hidePopOvers"); }
    bool editTriggeredLock() const override { return m_EditTriggered; }
    void setEditTriggeredLock(bool value) override { m_EditTriggered = value; }
    bool isSaved() const override { return m_Saved; }
    void setIsSaved(bool value) override { m_Saved = value; }
    // No timer runs and the interval is dropped; only the flag behind isSavedCheckRunning changes.
    void startIsSavedCheckWithInterval(double) override { m_Check = true; }
    void stopIsSavedCheck() override { m_Check = false; }
    bool isSavedCheckRunning() const override { return m_Check; }
    void updateButtonsAndUI() override {}
    void showIntroductionMessage() override { m_Log.push_back("introduction"); }
    bool showInformationWBPopUp() const override { return m_InfoPopup; }
    void setShowInformationWBPopUp(bool value) override { m_InfoPopup = value; }
    // The argument follows the state name after a space, and an empty one leaves no trailing
    // space, so expected lines can be compared exactly.
    void showState(EBadgeState state, const std::string& arg) override {
        m_Log.push_back(std::string(BadgeStateName(state)) + (arg.empty() ? "" : " " + arg));
    }

private:
    std::vector<std::string>& m_Log;
    bool m_Visible = false, m_Check = false, m_EditTriggered = false, m_Saved = true, m_InfoPopup = false;
};

// Every port recorded, on a virtual clock.
struct CCollabWorld {
    // The badge factory captures this, so a world must stay where it was built: in a copy, the
    // context would still log to the first one.
    CCollabWorld()
        : clock(1000.0),
          delayed(clock),
          lockedFiles(agent, account, &popups),
          context{agent, account, popups, office, desktop, lockedFiles, clock, delayed, projects,
                  [this] { return std::make_unique<CRecordingBadge>(badgeLog); }} {}

    // States the badges showed, cleared.
    std::vector<std::string> TakeBadgeLog() {
        // The swap leaves badgeLog empty, so the next call returns just what was logged in
        // between.
        std::vector<std::string> log;
        log.swap(badgeLog);
        return log;
    }

    platform::CVirtualClock clock;
    CDelayedCalls delayed;
    CRecordingAgent agent;
    CFakeAccount account;
    CRecordingPopups popups;
    CScriptedOfficeBackend office;
    CFakeDesktop desktop;
    CFakeProjects projects;
    LockedFilesList lockedFiles;
    std::vector<std::string> badgeLog;
    // Has to stay the last member: members are built in declaration order, and the context is made
    // from the ones above it.
    SCollabContext context;
};

}  // namespace velko::collab::testing
