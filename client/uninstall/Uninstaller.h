#pragma once
// The per-user removal of the product: the programs themselves go with the package, so this
// removes what one user's account holds, in process and without any privileged step or shell.
//
// Questions first: keep or delete the settings; with "Delete Settings" while sync is on, whether
// to keep the data of the master project folder. Then, in this order: the tray application is
// asked to quit over the session bus and waited for together with its agents (SIGTERM to their
// pids when they outstay kQuitWaitRounds rounds); the master folder's bookmark goes; the project
// folders are deleted when asked (WipeProjectFolders); without keeping the settings the login
// item, the secret items and the configuration folder go; last, the package manager's removal
// command is shown. The team key file and other users are never touched.
//
// GUI thread, on the loop given in the ports (its clock times the waits). The view and the ports
// outlive the object.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/runloop/EventLoop.h"

namespace velko::uninstall {

inline constexpr char kPackageRemovalCommand[] = "sudo apt remove brimo-quillfen";
inline constexpr double kQuitWaitInterval = 0.2;
inline constexpr int kQuitWaitRounds = 50;

struct SUninstallQuestion {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;  // the first one cancels
};

// What the questions decided.
struct SUninstallChoice {
    bool keepSettings = true;
    bool removeProjectFolders = false;
};

// The end of a run: what was done and what was left, one line each, and the command that
// removes the programs.
struct SUninstallSummary {
    std::vector<std::string> lines;
    std::vector<std::string> problems;
    std::string removalCommand;
};

class IUninstallView {
public:
    virtual ~IUninstallView() = default;
    // Returns at once; answer(index of the button) later, -1 when closed without an answer.
    virtual void Ask(const SUninstallQuestion& question, std::function<void(int)> answer) = 0;
    virtual void Progress(const std::string& step) = 0;
    virtual void Finished(const SUninstallSummary& summary) = 0;
    virtual void Cancelled() = 0;
};

// The first account as the uninstaller sees it.
struct SUninstallAccount {
    std::string configFolder;  // the active configuration folder (every account's settings)
    std::string rcid;
    std::string masterFolder;
    bool syncEnabled = false;
};

struct SUninstallPorts {
    platform::CEventLoop* loop = nullptr;
    // Asks the tray application to quit (its session-bus name); false when that could not be sent.
    std::function<bool()> askTrayToQuit;
    // The pids of this user's programs of ours still running (never this process).
    std::function<std::vector<pid_t>()> ourProcesses;
    std::function<void(pid_t)> terminate;
    // Removes the master folder's bookmark; false when it could not.
    std::function<bool(const std::string& folder)> removeBookmark;
    // Removes the login item.
    std::function<void()> removeLoginItem;
    // Deletes the secret items of each account folder; false when some could not.
    std::function<bool(const std::string& accountFolder)> removeSecrets;
    // Replaces the branding placeholders ("$(BRAND_SHORT_SERVICE)", ...) in the texts shown;
    // null: the texts as written.
    std::function<std::string(const std::string& text)> brand;
};

class CUninstaller {
public:
    CUninstaller(SUninstallAccount account, SUninstallPorts ports, IUninstallView& view);
    ~CUninstaller();
    CUninstaller(const CUninstaller&) = delete;
    CUninstaller& operator=(const CUninstaller&) = delete;

    // Asks the questions, then runs.
    void Start();
    // Runs without asking (the questions' outcome).
    void Run(const SUninstallChoice& choice);
    bool Running() const { return m_Running; }

private:
    void AskKeepData();
    std::string Branded(const std::string& text) const;
    void WaitForPrograms(int round, bool terminated);
    void RemoveFiles();
    void Finish();

    SUninstallAccount m_Account;
    SUninstallPorts m_Ports;
    IUninstallView& m_View;
    SUninstallChoice m_Choice;
    SUninstallSummary m_Summary;
    bool m_Running = false;
    platform::CEventLoop::Id m_Timer = 0;
};

// The account folders of the active configuration folder: itself and each "account_<id>" folder.
std::vector<std::string> AccountFolders(const std::string& configFolder);

}  // namespace velko::uninstall
