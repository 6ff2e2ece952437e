#include "client/common/projects/ui/ProjectsWindows.h"

#include <QPointer>
#include <algorithm>
#include <vector>

#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::projects {

CPartialSubscriptionWindow* OpenSelectiveSyncWindow(const std::string& projectId, IAgentPort& port,
                                                   platform::CEventLoop& loop, CProjectsList& list, QWidget* parent) {
    std::optional<CProject> project = list.projectWithId(projectId);
    if (!project) {
        VLOG(1, "WARNING: no project " << LogText(projectId) << " for the selective-sync window");
        return nullptr;
    }
    return CPartialSubscriptionWindow::Start(port, loop, list, *project, parent);
}

namespace {

// The dialogs not deleted yet; the last one is the one open, while it is visible.
std::vector<QPointer<CSubscribeProjectsDialog>>& Dialogs() {
    static std::vector<QPointer<CSubscribeProjectsDialog>> dialogs;
    return dialogs;
}

TProjectLoaderOpener& LoaderOpener() {
    static TProjectLoaderOpener opener;
    return opener;
}

}  // namespace

void SetProjectLoaderOpener(TProjectLoaderOpener opener) { LoaderOpener() = std::move(opener); }

CSubscribeProjectsDialog* OpenSubscribeDialog(IAgentPort& port, platform::CEventLoop& loop, CProjectsList& list,
                                              bool showKnown, QWidget* parent) {
    auto& dialogs = Dialogs();
    dialogs.erase(std::remove(dialogs.begin(), dialogs.end(), nullptr), dialogs.end());
    if (!dialogs.empty() && dialogs.back()->isVisible()) {
        dialogs.back()->raise();
        dialogs.back()->activateWindow();
        return dialogs.back();
    }
    auto* dialog = new CSubscribeProjectsDialog(port, loop, list, showKnown, nullptr, parent);
    dialogs.emplace_back(dialog);
    // Through the global at call time: the program may unset it while the dialog is open.
    if (LoaderOpener()) {
        dialog->SetProjectLoader([](const std::vector<CProject>& projects, QWidget* over,
                                    CSubscribeProjects::TPopulated done) {
            if (LoaderOpener()) LoaderOpener()(projects, over, std::move(done));
        });
    }
    dialog->Open();
    return dialog;
}

void DeleteProjectsWindows() {
    // The selective-sync window may be a sheet of the dialog: it goes first, on its own.
    CPartialSubscriptionWindow::DeleteAll();
    std::vector<QPointer<CSubscribeProjectsDialog>> dialogs;
    dialogs.swap(Dialogs());
    for (const QPointer<CSubscribeProjectsDialog>& dialog : dialogs) delete dialog.data();
}

}  // namespace velko::projects
