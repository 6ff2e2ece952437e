#pragma once
// What the programs call to show the projects windows. Both return at once; the windows delete
// themselves when closed. GUI thread; the port, loop and list must outlive the windows.
#include <string>

#include "client/common/projects/ui/PartialSubscriptionWindow.h"
#include "client/common/projects/ui/SubscribeProjectsDialog.h"

class QWidget;

namespace velko::projects {

// The selective-sync window for a project already synced: it sends the new selection itself.
// Null when the project is unknown or another selective-sync window is open.
CPartialSubscriptionWindow* OpenSelectiveSyncWindow(const std::string& projectId, IAgentPort& port,
                                                   platform::CEventLoop& loop, CProjectsList& list,
                                                   QWidget* parent = nullptr);

// The subscribe dialog in its standalone mode. With showKnown false only the projects the user
// has not seen are listed (the agent's "add_projects_window"); while one such dialog is open a
// second call raises it instead.
CSubscribeProjectsDialog* OpenSubscribeDialog(IAgentPort& port, platform::CEventLoop& loop, CProjectsList& list,
                                              bool showKnown, QWidget* parent = nullptr);

// The project loader the subscribe dialogs opened from now on offer ("use local files"); null
// (the default, and the settings program's) hides the choice. The program unsets it before the
// loader goes.
void SetProjectLoaderOpener(TProjectLoaderOpener opener);

// Deletes the open projects windows at once (the program ends, their list and port with it).
void DeleteProjectsWindows();

}  // namespace velko::projects
