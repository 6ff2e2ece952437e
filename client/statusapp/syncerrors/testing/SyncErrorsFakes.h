/*
 * Puts in-memory objects in place of the host, the repair actions, the list's delegate and the
 * window. Tests set the public fields to choose the answers, while calls with an effect mostly add
 * a line to the shared journal or raise a counter. The journal is held by reference and must
 * outlive these objects. The view answers inside the call, so a chain of questions runs to its end
 * without an event loop.
 */
#pragma once
// Recording stand-ins of the sync-errors ports for the tests (journal shared with the event
// fakes of client/statusapp/events/testing).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/statusapp/events/testing/Fakes.h"
#include "client/statusapp/syncerrors/SyncErrorsController.h"

namespace velko::statusapp::testing {

class CFakeSyncErrorsHost : public ISyncErrorsHost {
public:
    explicit CFakeSyncErrorsHost(SJournal& j) : m_J(j) {}
    std::optional<SSyncErrorProject> ProjectWithPath(const std::string& path) const override {
        // The path must match a key exactly; a path inside a listed project gives nullopt.
        const auto it = projects.find(path);
        return it == projects.end() ? std::nullopt : std::optional<SSyncErrorProject>(it->second);
    }
    std::string FolderServiceName() const override { return "Lorvane Drive"; }
    std::string ProcessBranding(const std::string& text) const override {
        std::string s = text;
        const std::string key = "$(BRAND_SHORT_SERVICE)";
        // Each search starts again from the front. The loop ends because the replacement does not
        // contain the key, so every pass leaves one fewer.
        for (size_t at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, key.size(), "Quillfen");
        return s;
    }
    // Adds a line even if the value is unchanged, so tests can see repeated updates as well as the
    // final state.
    void SetSyncError(bool on) override {
        syncError = on;
        m_J.Add(std::string("icon ") + (on ? "1" : "0"));
    }
    void CheckMasterFolderIconInBackground() override { ++iconChecks; }

    std::map<std::string, SSyncErrorProject> projects;
    bool syncError = false;
    int iconChecks = 0;
    SJournal& m_J;
};

struct CCountingDelegate : ISyncErrorsListDelegate {
    void ProjectSyncErrorsListChanged() override { ++changes; }
    int changes = 0;
};

class CFakeRepair : public ISyncErrorsRepair {
public:
    explicit CFakeRepair(SJournal& j) : m_J(j) {}
    std::string Rcid() const override { return rcid; }
    std::string MasterProjectFolder() const override { return master; }
    // Stores the path so that later MasterProjectFolder calls return it, and reports success for
    // whatever it is given.
    CResult<void> SetMasterProjectFolder(const std::string& path) override {
        m_J.Add("master " + path);
        master = path;
        return Success();
    }
    std::vector<std::string> SubscribedProjectPaths() const override { return subscribed; }
    // Just recorded: neither this nor the unsubscribe calls change the subscribed list.
    void UpdateProjectPath(const std::string& oldPath, const std::string& newPath) override {
        m_J.Add("move " + oldPath + " -> " + newPath);
    }
    void UnsubscribeProject(const std::string& id) override { m_J.Add("unsubscribe id " + id); }
    void UnsubscribeProjectPath(const std::string& path) override { m_J.Add("unsubscribe path " + path); }
    bool IsPartnerManaged() const override { return partner; }
    std::string SupportUrl() const override { return supportUrl; }
    void OpenWebPage(const std::string& url) override { m_J.Add("web " + url); }

    std::string rcid = "ME";
    std::string master;
    std::vector<std::string> subscribed;
    bool partner = false;
    std::string supportUrl;
    SJournal& m_J;
};

// Answers every question at once as told; records what the window was asked.
class CFakeSyncErrorsView : public ISyncErrorsView {
public:
    explicit CFakeSyncErrorsView(SJournal& j) : m_J(j) {}
    void ReloadErrors() override { ++reloads; }
    void SetButtons(const SSyncErrorButtons& b) override { buttons = b; }
    void Present() override {
        shown = true;
        m_J.Add("present");
    }
    void Hide() override {
        shown = false;
        m_J.Add("hide window");
    }
    bool IsShown() const override { return shown; }
    void ChooseFolder(const std::string&, bool allowCreate,
                      std::function<void(std::optional<std::string>)> done) override {
        m_J.Add(std::string("chooser") + (allowCreate ? " +create" : ""));
        // With no choice left, done is not called, as if the user had left the chooser open. To
        // cancel, a test queues a nullopt.
        if (choices.empty()) return;
        const std::optional<std::string> next = choices.front();
        // Removed before done runs, because done may ask for a folder again at once. With two
        // queued choices, a refused first one then leads straight to the second.
        choices.erase(choices.begin());
        done(next);
    }
    void ShowMessage(const std::string& text, std::function<void()> then) override {
        m_J.Add("message " + text);
        // Runs before ShowMessage returns, so what follows the message is journaled right after
        // its line.
        then();
    }
    void AskYesNo(const std::string& text, std::function<void(bool)> answer) override {
        m_J.Add("ask " + text);
        answer(yes);
    }
    void ShowSupportSheet() override { m_J.Add("support sheet"); }

    SSyncErrorButtons buttons;
    bool shown = false;
    int reloads = 0;
    bool yes = true;
    std::vector<std::optional<std::string>> choices;
    SJournal& m_J;
};

}  // namespace velko::statusapp::testing
