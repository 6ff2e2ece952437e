#include "client/common/projects/ui/ProjectsWindows.h"

#include <QPointer>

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

CSubscribeProjectsDialog* OpenSubscribeDialog(IAgentPort& port, platform::CEventLoop& loop, CProjectsList& list,
                                              bool showKnown, QWidget* parent) {
    static QPointer<CSubscribeProjectsDialog> open;
    if (open) {
        open->raise();
        open->activateWindow();
        return open;
    }
    auto* dialog = new CSubscribeProjectsDialog(port, loop, list, showKnown, nullptr, parent);
    open = dialog;
    dialog->Open();
    return dialog;
}

}  // namespace velko::projects
