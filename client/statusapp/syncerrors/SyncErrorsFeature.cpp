/*
 * Connects the two controllers to the rest of the tray program through one ports object that owns
 * the wiring. The constructor builds the ports first and then both controllers, which keep working
 * through references into them. A window is made by its first Show call and held in a QPointer, so
 * one that has been destroyed meanwhile is simply made again. Work on the folder icon leaves the
 * GUI thread as a copy of the settings given to the global thread pool. On destruction the windows
 * go first, then the controllers, then the ports.
 */
#include "client/statusapp/syncerrors/SyncErrorsFeature.h"

#include <sys/stat.h>

#include <QRunnable>
#include <QThreadPool>

#include "client/common/ui/Branding.h"
#include "client/common/ui/SupportInfoSheet.h"
#include "client/statusapp/events/OpenRequests.h"
#include "client/statusapp/syncerrors/ConflictDialog.h"
#include "client/statusapp/syncerrors/FixPermissionsWindow.h"
#include "client/statusapp/syncerrors/MasterFolderIcon.h"
#include "client/statusapp/syncerrors/SyncErrorsWindow.h"
#include "common/base/Logger.h"
#include "common/config/ConfigurationFolders.h"
#include "common/text/LogText.h"

namespace velko::statusapp {

// The three ports over the program's parts. Two of them ask for the master project folder in
// different shapes, so each is its own object.
class CSyncErrorsFeature::CPorts {
public:
    // Each port stores a reference back to this object, so a CPorts must stay at one address for
    // its whole life; the feature holds it by unique_ptr for that reason. The port constructors
    // only keep the reference and read nothing through it yet.
    explicit CPorts(SSyncErrorsWiring wiring) : w(std::move(wiring)), host(*this), repair(*this), fix(*this) {}

    // Asked again on every call and never cached, so a changed first account is seen at once. A
    // missing callback looks the same as having no account.
    client::zmrAgentSettings* Settings() const { return w.firstAccountSettings ? w.firstAccountSettings() : nullptr; }
    // No account and an empty folder setting both come back as nullopt, so callers have one case
    // to test. The ports that must return a plain string turn it into an empty one.
    std::optional<std::string> Master() const {
        const client::zmrAgentSettings* s = Settings();
        if (!s) return std::nullopt;
        const std::string folder = s->masterProjectFolder();
        return folder.empty() ? std::nullopt : std::optional<std::string>(folder);
    }
    // Without an account, sync counts as off.
    bool Sync() const {
        const client::zmrAgentSettings* s = Settings();
        return s && s->syncEnabled();
    }
    // Reads everything the icon work needs while still on the calling thread, so the worker never
    // touches the account settings.
    SMasterFolderIconSettings IconSettings() const {
        SMasterFolderIconSettings icon;
        icon.syncEnabled = Sync();
        icon.masterFolder = Master().value_or(std::string());
        icon.iconFile = w.masterFolderIconFile;
        return icon;
    }
    // The callback wins when it is set. Otherwise the stored file is loaded on each call, and a
    // failed load gives a default SSupportInfo instead of an error.
    reports::SSupportInfo Support() const {
        if (w.supportInfo) return w.supportInfo();
        CResult<reports::SSupportInfo> stored = reports::LoadSupportInfo(reports::SupportInfoPath());
        return stored ? *stored : reports::SSupportInfo();
    }

    struct CHost : ISyncErrorsHost {
        explicit CHost(CPorts& p) : p(p) {}
        // Copies only the id and the name out, so the list does not depend on the project object.
        std::optional<SSyncErrorProject> ProjectWithPath(const std::string& path) const override {
            if (!p.w.projects) return std::nullopt;
            const std::optional<projects::CProject> project = p.w.projects->projectWithPath(path);
            if (!project) return std::nullopt;
            return SSyncErrorProject{project->id(), project->name()};
        }
        std::string FolderServiceName() const override {
            return ui::CBranding::CreateLorvaneFolderString().toStdString();
        }
        std::string ProcessBranding(const std::string& text) const override {
            return ui::CBranding::Instance().ProcessString(QString::fromStdString(text)).toStdString();
        }
        void SetSyncError(bool on) override {
            if (p.w.setSyncError) p.w.setSyncError(on);
        }
        void CheckMasterFolderIconInBackground() override {
            // GIO may wait on the session's metadata service: never on the GUI thread.
            const SMasterFolderIconSettings settings = p.IconSettings();
            // The lambda holds its own copy of the settings because the task runs after this call
            // has returned, and may still run when the feature is gone.
            QThreadPool::globalInstance()->start([settings] { CheckMasterProjectFolderIcon(settings); });
        }
        CPorts& p;
    };

    struct CRepair : ISyncErrorsRepair {
        explicit CRepair(CPorts& p) : p(p) {}
        std::string Rcid() const override {
            const client::zmrAgentSettings* s = p.Settings();
            return s ? s->rcid() : std::string();
        }
        std::string MasterProjectFolder() const override { return p.Master().value_or(std::string()); }
        // The new value is set before store() writes the settings. Both failures carry the same
        // first text and differ in the second: no account, or settings that could not be written.
        CResult<void> SetMasterProjectFolder(const std::string& path) override {
            client::zmrAgentSettings* s = p.Settings();
            if (!s) return SError{"store the master project folder", "no account", 0};
            s->setMasterProjectFolder(path);
            if (!s->store()) return SError{"store the master project folder", "the settings could not be written", 0};
            return Success();
        }
        std::vector<std::string> SubscribedProjectPaths() const override {
            std::vector<std::string> paths;
            if (!p.w.projects) return paths;
            for (const projects::CProject& project : p.w.projects->subscribedProjects()) {
                // A project without a path is left out, so callers get no empty string where they
                // expect a folder.
                if (!project.path().empty()) paths.push_back(project.path());
            }
            return paths;
        }
        void UpdateProjectPath(const std::string& oldPath, const std::string& newPath) override {
            if (p.w.projects) p.w.projects->updateProjectOldPath(oldPath, newPath);
        }
        void UnsubscribeProject(const std::string& projectId) override {
            if (p.w.projects) p.w.projects->unsubscribeProject(projectId);
        }
        void UnsubscribeProjectPath(const std::string& path) override {
            if (p.w.projects) p.w.projects->unsubscribeProjectPath(path);
        }
        bool IsPartnerManaged() const override { return p.Support().IsPartnerManaged(); }
        std::string SupportUrl() const override { return p.Support().velkoWebsite; }
        void OpenWebPage(const std::string& url) override {
            // Only web pages: the support address comes from a settings file.
            if (p.w.desktop && IsBusOpenableLink(url)) p.w.desktop->OpenWebPage(url);
        }
        CPorts& p;
    };

    struct CFixHost : IFixPermissionsHost {
        explicit CFixHost(CPorts& p) : p(p) {}
        bool SyncEnabled() const override { return p.Sync(); }
        std::optional<std::string> MasterProjectFolder() const override { return p.Master(); }
        // stat follows symbolic links, so a link to a folder counts as a folder. Any failure of
        // stat, such as a parent folder that may not be searched, reads as "does not exist".
        bool FolderExists(const std::string& path) const override {
            struct stat st {};
            return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        std::string DesktopFolder() const override { return config::DefaultUserFolders()["folder_desktop"]; }
        void SetPermissionsViolation(bool on) override {
            if (p.w.setPermissionsViolation) p.w.setPermissionsViolation(on);
        }
        // Without a projects list this returns false and leaves both output arguments as they
        // were.
        bool SplitPath(const std::string& path, std::optional<std::string>& project,
                       std::string& relativePath) const override {
            return p.w.projects && p.w.projects->splitPath(path, project, relativePath);
        }
        // With no openableRoots callback the check is given an empty list of roots.
        void RevealPath(const std::string& path) override {
            // The path came from the bus: revealed only inside the synced folders.
            const CResult<std::string> checked =
                CheckOpenablePath(path, p.w.openableRoots ? p.w.openableRoots() : std::vector<std::string>(), false);
            if (!checked) {
                VLOG(1, "Not revealing " << LogText(path) << ": " << checked.Error().Text());
                return;
            }
            // Passes on the path the check returned, not the one that was received.
            if (p.w.desktop) p.w.desktop->RevealPath(*checked);
        }
        CPorts& p;
    };

    // Declared before the three ports, so it is built first and destroyed last. They read it
    // through CPorts at each call.
    SSyncErrorsWiring w;
    CHost host;
    CRepair repair;
    CFixHost fix;
};

// The loop, dispatcher and sender are dereferenced here and must not be null. The desktop, the
// projects list and the callbacks may be unset, as the ports test them before use.
CSyncErrorsFeature::CSyncErrorsFeature(SSyncErrorsWiring wiring)
    : m_Ports(std::make_unique<CPorts>(std::move(wiring))) {
    const SSyncErrorsWiring& w = m_Ports->w;
    m_SyncErrors = std::make_unique<CProjectSyncErrorsController>(*w.dispatcher, *w.sender, m_Ports->host, m_Ports->repair);
    m_Fix = std::make_unique<CFixPermissionsController>(*w.loop, *w.dispatcher, *w.sender, m_Ports->fix);
    // Gives the fix controller the settings as they are now, without waiting for the first change.
    m_Fix->NotifyAgentSettings();
}

// The windows refer to the controllers, and the support sheet callback holds a raw pointer to the
// ports, so they must go before any member does. A window that was never made, or is already gone,
// is a null pointer here, and deleting that does nothing.
CSyncErrorsFeature::~CSyncErrorsFeature() {
    delete m_SyncErrorsWindow.data();
    delete m_FixWindow.data();
}

void CSyncErrorsFeature::ShowSyncErrors() {
    if (!m_SyncErrorsWindow) {
        m_SyncErrorsWindow = new CSyncErrorsWindow(*m_SyncErrors);
        // This text is filled in once, when the window is made. A missing contact leaves its line
        // empty, so the order of name, email, phone and website holds.
        const reports::SSupportInfo support = m_Ports->Support();
        m_SyncErrorsWindow->SetSupportText(QString::fromStdString(support.partnerName + "\n" + support.partnerEmail +
                                                                  "\n" + support.partnerPhone + "\n" +
                                                                  support.partnerWebsite));
        // The contacts as they are stored when the user asks, not when the window was made.
        m_SyncErrorsWindow->SetSupportSheet([ports = m_Ports.get()](QWidget* parent) {
            // The raw ports pointer stays valid because the destructor deletes the window before
            // the ports. Without an account the sheet opens with the ids of a default context.
            ui::CSupportInfoSheet::SContext context;
            if (const client::zmrAgentSettings* settings = ports->Settings()) {
                context.userId = settings->userId().value_or(std::string());
                context.rcid = settings->rcid();
            }
            (void)ui::CSupportInfoSheet::ShowAsSheet(parent, ports->Support(), std::move(context));
        });
        ui::RegisterBrandedWindow(m_SyncErrorsWindow);
    }
    // Called for a new and an existing window alike. It comes last because the window has to exist
    // before its controller is told to show.
    m_SyncErrors->Show();
}

void CSyncErrorsFeature::ShowFixPermissions() {
    if (!m_FixWindow) {
        m_FixWindow = new CFixPermissionsWindow(*m_Fix);
        ui::RegisterBrandedWindow(m_FixWindow);
    }
    m_Fix->Show();
}

void CSyncErrorsFeature::ShowConflictDialog(const std::string& oldName, const std::string& newName) {
    CConflictDialog::ShowIfWanted(QString::fromStdString(oldName), QString::fromStdString(newName));
}

// Only the fix controller is told; the ports keep no settings of their own to refresh.
void CSyncErrorsFeature::NotifyAgentSettings() { m_Fix->NotifyAgentSettings(); }

// Works like the background check: the settings are collected here and the task gets a copy.
void CSyncErrorsFeature::ReplaceMasterFolderIcon() {
    const SMasterFolderIconSettings settings = m_Ports->IconSettings();
    QThreadPool::globalInstance()->start([settings] { ReplaceMasterProjectFolderIcon(settings); });
}

// Skips a window that was never opened. Closing need not destroy a window; the destructor deletes
// what is left.
void CSyncErrorsFeature::CloseWindows() {
    if (m_SyncErrorsWindow) m_SyncErrorsWindow->close();
    if (m_FixWindow) m_FixWindow->close();
}

}  // namespace velko::statusapp
