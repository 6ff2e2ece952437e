#pragma once
// The "zmr:" URL commands of the tray: web pages, support staff and other programs drive it with
// links such as zmr:status or zmr:loglevel?4+2. Any web page the user visits can open such a
// link, so what a command may do decides how it runs:
//  - commands that only show something (status, open, about, debug, log, xml, dashboard,
//    autologin, the windows, unsnooze, openfile?fileid=) run at once;
//  - commands that change settings, the accounts or the projects (loglevel, NoGreens/YesGreens,
//    calc-synced=, exit, allfiles, the project commands) run only once the user confirmed a
//    window-modal question that says exactly what will happen; "initagent" is asked as a
//    destructive one;
//  - the shell commands open or reveal only an existing path inside the master project folder
//    or a subscribed project, and never a file the desktop would run (a program, a launcher, a
//    script).
// Commands are matched case-sensitively in a fixed order, exactly or by their leading text; the
// first match wins and an unknown command does nothing. An agent id follows the first "+"
// ("initagent+2"); commands that take one act on every account when none is given.
//
// Thread: the GUI thread. The actions and the confirmation outlive the object; a confirmation
// answered after the object is gone does nothing.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velko::statusapp {

// A project as the commands need it.
struct SUrlProject {
    std::string id;
    std::string name;
};

// What the commands act on: the tray's windows, the agent-event handling, the accounts and the
// projects list.
class IUrlCommandActions {
public:
    virtual ~IUrlCommandActions() = default;
    virtual std::vector<std::string> AgentIds() const = 0;
    // The folders whose entries the shell commands may open: the master project folder and every
    // subscribed project's folder.
    virtual std::vector<std::string> OpenableRoots() const = 0;

    virtual void ChangeLogLevel(int level, const std::string& agentId) = 0;
    virtual void OpenConfigFolders() = 0;
    virtual void OpenAgentLog() = 0;
    virtual void CreateAllFilesZip() = 0;
    virtual void ReinitializeAgent(const std::string& agentId) = 0;
    virtual void Quit() = 0;
    virtual void OpenSharingWindow(const std::string& agentId) = 0;
    virtual void OpenPreferences() = 0;
    virtual void OpenAboutPreferences() = 0;
    virtual void OpenDebugPreferences() = 0;
    virtual void ShowTransfers() = 0;
    // format: two "%@", the web base URL and a fresh login ticket; agentId empty: the first
    // account.
    virtual void LaunchUrl(const std::string& format, const std::string& agentId) = 0;
    virtual void ShowLockedFiles() = 0;
    virtual void ShowFixPermissions() = 0;
    virtual void ShowProjectLoader() = 0;
    // Every account's green check marks, then the settings-changed hint to agent "1".
    virtual void ProcessGreenCheckmarks(bool on) = 0;
    virtual void SetCalculateSynced(bool on) = 0;
    virtual void RequestFileInfo(const std::string& fileId) = 0;
    // Paths arrive checked and resolved.
    virtual void OpenPath(const std::string& path) = 0;
    virtual void RevealPath(const std::string& path) = 0;
    virtual std::optional<SUrlProject> ProjectWithName(const std::string& name) const = 0;
    virtual void CreateProject(const std::string& path, const std::string& name) = 0;
    virtual void SubscribeProject(const SUrlProject& project, const std::optional<std::string>& path,
                                  const std::optional<std::string>& mergeOption) = 0;
    virtual void UnsubscribeProject(const std::string& projectId) = 0;
    virtual void Unsnooze() = 0;
};

// The question asked before a command changes anything.
struct SUrlConfirmation {
    std::string title;        // what is asked, one line
    std::string text;         // exactly what will happen
    std::string action;       // the confirming button's title
    bool destructive = false; // asked as a warning; the default button is Cancel
    bool operator==(const SUrlConfirmation&) const = default;
};

class IUrlConfirmation {
public:
    virtual ~IUrlConfirmation() = default;
    // answer(true) once the user confirmed, answer(false) for Cancel; called at most once, later.
    virtual void Confirm(const SUrlConfirmation& question, std::function<void(bool confirmed)> answer) = 0;
};

// The text after the first "+" when one exists at a position other than the first.
std::optional<std::string> ReadAgentId(const std::string& specifier);
// %XX sequences decoded (as UTF-8 bytes); a malformed one stays as it is.
std::string PercentDecoded(const std::string& text);

class CUrlCommands {
public:
    CUrlCommands(IUrlCommandActions& actions, IUrlConfirmation& confirmation);
    ~CUrlCommands();
    CUrlCommands(const CUrlCommands&) = delete;
    CUrlCommands& operator=(const CUrlCommands&) = delete;

    struct SServed {
        bool autologin = false;  // the command was "autologin"
    };
    // Serves one URL; done runs once the command has done what it does (for a confirmed one:
    // once the question was answered), possibly inside this call.
    void Serve(const std::string& url, std::function<void(SServed)> done = {});

    // The command set "autologin" on a launching program: it ends once the page is open.
    void SetLaunching(bool launching) { m_Launching = launching; }
    bool WantTerminate() const { return m_WantTerminate; }

private:
    using TDone = std::function<void()>;
    void Run(const std::string& specifier, SServed& served, TDone& done);
    void Confirmed(SUrlConfirmation question, std::function<void()> action, TDone& done);
    std::vector<std::string> AgentsFor(const std::string& specifier) const;
    void ShellCommand(const std::string& path, bool reveal, bool forEditing);
    void CreateCommand(const std::string& specifier, TDone& done);
    void SyncCommand(const std::string& specifier, TDone& done);
    void MergeCommand(const std::string& specifier, TDone& done);
    void MasterSyncCommand(const std::string& specifier, TDone& done);
    void UnsubscribeCommand(const std::string& specifier, size_t prefixLength, TDone& done);
    std::optional<SUrlProject> Project(const std::string& name) const;

    IUrlCommandActions& m_Actions;
    IUrlConfirmation& m_Confirmation;
    bool m_Launching = false;
    bool m_WantTerminate = false;
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);  // answers hold it weakly
};

}  // namespace velko::statusapp
