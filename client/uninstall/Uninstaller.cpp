/*
 * Drives the removal as a chain of callbacks that never blocks the loop to wait for programs.
 * Start asks one or two questions and hands their outcome to Run, which asks the tray to quit and
 * enters WaitForPrograms; that re-arms a timer until no program is left or the patience is used
 * up, then goes on to RemoveFiles and Finish. The summary is collected in m_Summary along the way:
 * a failed step adds a problem line and the later steps still run. Nothing is deleted or asked to
 * quit before Run.
 */
#include "client/uninstall/Uninstaller.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/common/ProgramConfig.h"
#include "client/uninstall/WipeProjectFolders.h"
#include "common/base/Logger.h"

namespace velko::uninstall {

namespace {

// Trailing slashes are dropped first, so "/home/ann/Projects//" gives "Projects" and not an empty
// name. "/" alone gives an empty string, and a path without a slash is returned whole.
std::string LastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The search goes on behind the inserted text, so a `to` that itself contains `from` is put in
// once and not expanded again. `from` must not be empty, as an empty string is found at every
// position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::vector<std::string> AccountFolders(const std::string& configFolder) {
    std::vector<std::string> folders;
    if (configFolder.empty()) return folders;
    folders.push_back(configFolder);
    DIR* dir = opendir(configFolder.c_str());
    // A folder that cannot be read still counts as an account folder itself, so its own secrets
    // are tried.
    if (!dir) return folders;
    std::vector<std::string> more;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("account_", 0) != 0) continue;
        struct stat st {};
        const std::string path = configFolder + "/" + name;
        // lstat does not follow links, so a link named like an account folder is left out, as is a
        // plain file.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) more.push_back(path);
    }
    closedir(dir);
    // readdir gives no fixed order. The sort is by characters, so "account_10" comes before
    // "account_2"; the configuration folder itself stays first.
    std::sort(more.begin(), more.end());
    folders.insert(folders.end(), more.begin(), more.end());
    return folders;
}

CUninstaller::CUninstaller(SUninstallAccount account, SUninstallPorts ports, IUninstallView& view)
    : m_Account(std::move(account)), m_Ports(std::move(ports)), m_View(view) {}

CUninstaller::~CUninstaller() {
    // A pending timer's callback holds this object and would run on a destroyed one. m_Timer is 0
    // when none is pending.
    if (m_Timer && m_Ports.loop) m_Ports.loop->RemoveTimer(m_Timer);
}

std::string CUninstaller::Branded(const std::string& text) const {
    return m_Ports.brand ? m_Ports.brand(text) : text;
}

void CUninstaller::Start() {
    if (m_Running) return;
    SUninstallQuestion question;
    question.title = client::LocalizedText("PrefPane.RetainSettings", "Retain user settings?");
    question.text = Branded(client::LocalizedText(
        "PrefPane.RetainUserConfig",
        "Keeping the user configuration settings will result in $(BRAND_SHORT_SERVICE) automatically being "
        "configured with the same account information upon reinstall."));
    question.buttons = {client::LocalizedText("PrefPane.Cancel", "Cancel"),
                        client::LocalizedText("PrefPane.DeleteSettings", "Delete Settings"),
                        client::LocalizedText("PrefPane.KeepSettings", "Keep Settings")};
    // The callback holds this object, which therefore has to live until the view has answered. The
    // numbers are positions in the button list above: 0 and -1 both cancel.
    m_View.Ask(question, [this](int answer) {
        if (answer == 2) {
            Run({true, false});
        } else if (answer == 1) {
            // Without sync or a master folder there is no project data to ask about, so the
            // settings go and the project folders stay.
            if (m_Account.syncEnabled && !m_Account.masterFolder.empty()) AskKeepData();
            else Run({false, false});
        } else {
            m_View.Cancelled();
        }
    });
}

void CUninstaller::AskKeepData() {
    const std::string name = LastComponent(m_Account.masterFolder);
    SUninstallQuestion question;
    // The folder's name is put in after the branding, so a name that looks like a placeholder stays.
    question.title = Replace(
        Branded(client::LocalizedText("PrefPane.RemoveLorvane", "Would you like to retain the data stored in the %@ folder?")),
        "%@", name);
    question.text = Replace(Branded(client::LocalizedText(
                                "PrefPane.RemoveLorvaneDetail",
                                "Selecting \u201cNo\u201d will result in all data stored in the %@ folder being "
                                "permanently deleted, including data not yet synced to the service.")),
                            "%@", name);
    question.buttons = {client::LocalizedText("PrefPane.Cancel", "Cancel"), client::LocalizedText("PrefPane.No", "No"),
                        client::LocalizedText("PrefPane.Yes", "Yes")};
    m_View.Ask(question, [this](int answer) {
        // "No" to keeping the data is the one answer that lets the project folders be deleted;
        // "Yes" still deletes the settings.
        if (answer == 1) Run({false, true});
        else if (answer == 2) Run({false, false});
        else m_View.Cancelled();
    });
}

void CUninstaller::Run(const SUninstallChoice& choice) {
    if (m_Running) return;
    m_Running = true;
    m_Choice = choice;
    // Starts empty, so a second run on the same object does not show the lines of the first.
    m_Summary = SUninstallSummary();
    m_Summary.removalCommand = kPackageRemovalCommand;
    m_View.Progress("Quitting the tray application\u2026");
    if (!m_Ports.askTrayToQuit || !m_Ports.askTrayToQuit())
        VLOG(1, "UNINSTALL: could not ask the tray application to quit");
    // Goes on even when the request could not be sent: programs that stay are then ended by their
    // pids.
    WaitForPrograms(0, false);
}

void CUninstaller::WaitForPrograms(int round, bool terminated) {
    // The timer that led here has fired, so the destructor must not remove its id any more.
    m_Timer = 0;
    const std::vector<pid_t> running = m_Ports.ourProcesses ? m_Ports.ourProcesses() : std::vector<pid_t>();
    if (running.empty()) {
        m_Summary.lines.push_back("The tray application and its agents have ended.");
        RemoveFiles();
        return;
    }
    // The first look is at once, as round 0, and the others follow every 0.2 s, so round 50 is
    // reached after about 10 s. Programs still there are then told to end and get a second wait of
    // the same length; after about 20 s in all the files are removed anyway and the remaining pids
    // are listed as problems.
    if (round >= kQuitWaitRounds) {
        if (terminated) {
            for (pid_t pid : running) {
                VLOG(1, "UNINSTALL: process " << pid << " is still running");
                m_Summary.problems.push_back("Process " + std::to_string(pid) + " is still running.");
            }
            RemoveFiles();
            return;
        }
        // Asking was not enough: each of them is told to end, by its pid.
        for (pid_t pid : running) {
            VLOG(1, "UNINSTALL: terminating process " << pid);
            if (m_Ports.terminate) m_Ports.terminate(pid);
        }
        // Remembered through the next timers, so the programs are told to end once and the next
        // time the limit is reached the waiting is over.
        terminated = true;
        round = 0;
    }
    m_Timer = m_Ports.loop->AddTimer(m_Ports.loop->Now() + kQuitWaitInterval, 0,
                                     [this, round, terminated] { WaitForPrograms(round + 1, terminated); });
}

void CUninstaller::RemoveFiles() {
    m_View.Progress("Removing files\u2026");
    const std::string& mpf = m_Account.masterFolder;
    if (!mpf.empty() && m_Ports.removeBookmark && !m_Ports.removeBookmark(mpf))
        m_Summary.problems.push_back("The bookmark of " + mpf + " could not be removed.");

    // Has to come before the settings are deleted, because the wipe is given the configuration
    // folder to work from.
    if (m_Choice.removeProjectFolders) {
        SWipeReport report;
        const int status = WipeProjectFolders(m_Account.rcid, m_Account.configFolder, mpf, &report);
        // With nothing found by the wipe, the master folder is tried alone. RemoveFolderChecked
        // can refuse it with a reason, and that is looked at before the error number so that the
        // user sees why the folder was left.
        if (status == kWipeNothingFound) {
            std::string refusal;
            const int result = mpf.empty() ? 0 : RemoveFolderChecked(mpf, &refusal);
            if (!refusal.empty()) {
                VLOG(1, "UNINSTALL: could not delete MPF: " << refusal);
                report.refused.emplace_back(mpf, refusal);
            } else if (result != 0) {
                VLOG(1, "UNINSTALL: could not delete MPF: " << strerror(result));
                m_Summary.problems.push_back("Could not delete " + mpf + ": " + strerror(result));
            } else if (!mpf.empty()) {
                report.removed.push_back(mpf);
            }
        } else if (status != 0) {
            VLOG(1, "UNINSTALL: could not delete MPF/EPFs: " << status);
            m_Summary.problems.push_back(std::string("Some project folders could not be deleted: ") + strerror(status));
        }
        for (const std::string& path : report.removed) m_Summary.lines.push_back("Deleted " + path);
        // Refusals from the wipe and from the single master folder meet here, giving lines such as
        // "Left /home/ann (home folder)".
        for (const auto& [path, reason] : report.refused)
            m_Summary.problems.push_back("Left " + path + " (" + reason + ")");
    }

    if (!m_Choice.keepSettings) {
        if (m_Ports.removeLoginItem) m_Ports.removeLoginItem();
        // The account folders are read from disk, so their secrets must be removed before the
        // configuration folder is deleted; afterwards the list would no longer name them.
        for (const std::string& folder : AccountFolders(m_Account.configFolder)) {
            if (m_Ports.removeSecrets && !m_Ports.removeSecrets(folder))
                m_Summary.problems.push_back("The saved sign-in of " + folder + " could not be removed.");
        }
        std::string refusal;
        const int result = m_Account.configFolder.empty() ? 0 : RemoveFolderChecked(m_Account.configFolder, &refusal);
        if (result != 0) {
            VLOG(1, "UNINSTALL: could not delete config at path: " << m_Account.configFolder);
            m_Summary.problems.push_back("Could not delete " + m_Account.configFolder + ": " +
                                         (refusal.empty() ? std::string(strerror(result)) : refusal));
        } else {
            m_Summary.lines.push_back("Deleted the settings.");
        }
    }
    Finish();
}

void CUninstaller::Finish() {
    // Cleared before the view is told, so that Running() is already false inside Finished.
    m_Running = false;
    m_Summary.lines.push_back("To remove the programs, run: " + m_Summary.removalCommand);
    m_View.Finished(m_Summary);
}

}  // namespace velko::uninstall
