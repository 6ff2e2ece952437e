/*
 * Takes a folder from typing or from the panel, checks it on Start, then either hands the projects
 * to a delegate and closes, or calls the starter and waits. m_Timer is both the timeout and the
 * waiting flag: a nonzero id means an answer is expected, and the answer, Cancel and the timeout
 * all end the wait through StopRequest. The view is told what to show and is never asked for its
 * state.
 */
#include "client/statusapp/import/PopulateProjects.h"

#include <sys/stat.h>

#include "client/common/ProgramConfig.h"
#include "client/statusapp/import/ImportLog.h"

namespace velko::statusapp {

using client::FormatLocalized;
using client::LocalizedText;

CPopulateProjects::CPopulateProjects(projects::IAgentPort& port, platform::CEventLoop& loop,
                                     IPopulateProjectsView& view, TStarter starter, TDelegate delegate)
    : m_Port(port), m_Loop(loop), m_View(view), m_Starter(std::move(starter)), m_Delegate(std::move(delegate)) {
    m_Port.RegisterTarget(this, kProjectImportResponse,
                          [this](const projects::TAgentEvent& e) { HandleProjectImportResponse(e); });
    // No folder is known yet. The view is called during construction, so it must already be
    // usable.
    m_View.SetStartEnabled(false);
}

// Both callbacks capture this, so neither may stay registered past this point.
CPopulateProjects::~CPopulateProjects() {
    m_Port.UnregisterTarget(this);
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
}

void CPopulateProjects::SetProjectsList(const std::vector<projects::CProject>& projects) {
    m_Projects = projects;
    // An empty list takes the single-project wording with a blank name.
    if (m_Projects.size() > 1) {
        m_View.SetProjectName(LocalizedText("PopulateProjects.ProjectsName", "Projects being synced:"),
                              LocalizedText("PopulateProjects.MultipleProject", "multiple projects"));
    } else {
        m_View.SetProjectName(LocalizedText("PopulateProjects.ProjectName", "Project being synced:"),
                              m_Projects.empty() ? std::string() : m_Projects.front().name());
    }
}

void CPopulateProjects::LocationChanged(const std::string& text) {
    m_Location = text;
    m_View.SetStartEnabled(!m_Location.empty());
}

void CPopulateProjects::FolderChosen(const std::string& path) {
    m_Location = path;
    m_View.SetLocation(path);
    m_View.SetStartEnabled(!m_Location.empty());
}

void CPopulateProjects::Start() {
    struct stat st {};
    // The button is enabled by any text at all, so a mistyped path or a folder removed since is
    // caught here.
    if (m_Location.empty() || ::stat(m_Location.c_str(), &st) != 0) {
        SImportAlert alert;
        alert.Critical = false;
        alert.Message = LocalizedText("PopulateProjectsController.PathInvalid", "Unable to start Project Loader.");
        alert.Details = FormatLocalized("PopulateProjectsController.PathInvalidMore", "Path %s is invalid",
                                        m_Location.c_str());
        alert.Buttons = {LocalizedText("SubscribeEPController.OK", "OK")};
        m_View.ShowAlert(alert, [](int) {});
        return;
    }
    if (m_Delegate) {
        if (!m_Projects.empty()) m_Projects.front().setProjectLoaderSourcePath(m_Location);
        m_Delegate(m_Projects);
        m_View.CloseDialog();
        return;
    }
    if (m_Starter) m_Starter(m_Projects, m_Location);
    StartRequestWithTimeout(kPopulateRequestTimeout);
}

void CPopulateProjects::Cancel() {
    StopRequest();
    m_View.CloseDialog();
}

void CPopulateProjects::StartRequestWithTimeout(double seconds) {
    m_View.SetWaiting(true);
    // A new wait replaces the old timer, so an earlier deadline cannot end it.
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    m_Timer = m_Loop.AddTimer(m_Loop.GetClock().Now() + seconds, 0, [this] {
        m_Timer = 0;
        RequestTimeoutElapsed();
    });
}

void CPopulateProjects::StopRequest() {
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    m_Timer = 0;
    m_View.SetWaiting(false);
}

void CPopulateProjects::HandleProjectImportResponse(const projects::TAgentEvent& event) {
    auto it = event.find("result");
    // Only an answer this dialog waits for (another program's import is none of its business).
    if (it == event.end() || m_Timer == 0) return;
    // Either result ends the wait and frees the controls; one other than "0" leaves the dialog
    // open, so the user can try again.
    StopRequest();
    if (it->second == "0") m_View.CloseDialog();
}

void CPopulateProjects::RequestTimeoutElapsed() {
    // The timer callback has already cleared m_Timer, so here this lifts the waiting state. A
    // response that comes later is ignored.
    StopRequest();
    SImportAlert alert;
    alert.Message = LocalizedText("PopulateProjects.ImportFailed", "Project Loader failed");
    alert.Details = LocalizedText("ProjectSync.RequestTimeout", "Request timeout.");
    alert.Buttons = {LocalizedText("ProjectSync.Close", "Close")};
    m_View.ShowAlert(alert, [](int) {});
}

}  // namespace velko::statusapp
