/*
 * Stands in for the tray's host and for its HTTP client, so that a test decides what they answer
 * and can read back what they were asked to do. Actions of the host become text lines in log, in
 * the order of the calls. Settings live in two maps, one for the file and one for the values last
 * read from it. HTTP requests stay in open until Answer completes the oldest; Perform does not
 * call back itself, so a test can look at the state in between.
 */
#pragma once
// A recording tray host and an HTTP client whose answers the test gives, for the windows' tests.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/http/HttpClient.h"
#include "client/statusapp/windows/TrayHost.h"

namespace velko::statusapp::windows::testing {

class CFakeHost : public ITrayHost {
public:
    ui::SMenuState MenuState() const override { return state; }
    void OpenPreferences(bool debugTab) override { log.push_back(debugTab ? "preferences debug" : "preferences"); }
    void GoToWebService() override { log.push_back("web service"); }
    void ShowProjectFolder(const std::string& folder) override { log.push_back("project folder " + folder); }
    void ShowPermissionViolations() override { log.push_back("violations"); }
    void ShowSyncErrors() override { log.push_back("sync errors"); }
    void Snooze(const std::string& choice) override { log.push_back("snooze " + choice); }
    void Unsnooze() override { log.push_back("unsnooze"); }
    void Quit() override { log.push_back("quit"); }

    // Reads loaded and not stored: a value that a test puts into stored stays unseen until
    // ReloadSettings.
    std::optional<std::string> SettingValue(const std::string& key) const override {
        const auto found = loaded.find(key);
        if (found == loaded.end()) return std::nullopt;
        return found->second;
    }
    // Written to both maps, so a value set by the code under test can be read at once and survives
    // a reload.
    bool SetSettingValue(const std::string& key, const std::string& value) override {
        loaded[key] = value;
        stored[key] = value;
        return true;
    }
    // What another program wrote to the file comes in with a reload.
    void ReloadSettings() override {
        ++reloads;
        loaded = stored;
    }
    std::string UserId() const override { return "user 7"; }
    std::string ApiBaseUrl() const override { return "https://api.invalid"; }
    void PostAgentEvent(const std::string& agentId, const std::string& eventName, const TEventPairs& pairs) override {
        // The pairs are appended in the order in which TEventPairs yields them, and tests compare
        // the line as text, so that order shows in their expectations.
        std::string line = "post " + agentId + " " + eventName;
        for (const auto& [k, v] : pairs) line += " " + k + "=" + v;
        log.push_back(line);
    }
    void PostSettingsChanged(const std::string& agentId, unsigned hint) override {
        log.push_back("settings changed " + agentId + " " + std::to_string(hint));
    }
    void OpenWebPage(const std::string& url) override { log.push_back("open " + url); }
    void OpenFolder(const std::string& path) override { log.push_back("open folder " + path); }
    bool SetupRunning() const override { return setupRunning; }
    void Terminate() override { log.push_back("terminate"); }
    // Logs the same "open " line as OpenWebPage, so the log alone does not tell the two calls
    // apart.
    void OpenNotificationLink(const std::string& link) override { log.push_back("open " + link); }

    ui::SMenuState state;
    std::map<std::string, std::string> loaded;
    std::map<std::string, std::string> stored;
    std::vector<std::string> log;
    int reloads = 0;
    bool setupRunning = false;
};

// Requests wait until the test answers them.
class CFakeHttp : public CHttpClientInterface {
public:
    THttpRequestId Perform(const SHttpRequest& request) override {
        const THttpRequestId id = m_Next++;
        open.emplace(id, request);
        urls.push_back(request.url);
        return id;
    }
    // False for a request that was already answered or is unknown; the completion of a cancelled
    // request is not called.
    bool Cancel(THttpRequestId id) override { return open.erase(id) != 0; }
    void CancelAll() override { open.clear(); }
    // Answers the oldest open request.
    bool Answer(int status, const std::string& body) {
        if (open.empty()) return false;
        // Ids rise from 1 and the map is sorted by id, so the first entry is the oldest. It is
        // taken out before its completion runs, which may therefore start or cancel requests
        // without disturbing this one.
        auto node = open.extract(open.begin());
        SHttpResponse response;
        response.statusCode = status;
        response.body = body;
        node.mapped().completion(node.key(), response);
        return true;
    }
    std::map<THttpRequestId, SHttpRequest> open;
    std::vector<std::string> urls;

private:
    THttpRequestId m_Next = 1;
};

}  // namespace velko::statusapp::windows::testing
