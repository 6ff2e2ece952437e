/*
 * Runs the subscribe dialog without touching widgets: it lists the projects not yet synced, keeps
 * the selection as row indices, and reports back through the view. A click on Subscribe passes the
 * account limits first and then goes one of three ways: to the project loader, to the delegate, or
 * as requests to the list under one shared timer. Agent answers remove rows or report a failure,
 * and a new list replaces the rows. The timer handle doubles as the "request outstanding" state
 * behind the buttons. Once m_Closed is set, clicks and list changes do nothing.
 */
#include "client/common/projects/ui/SubscribeProjects.h"

#include <algorithm>

#include "client/common/ProgramConfig.h"
#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"

namespace velko::projects {

namespace {

namespace ev = contract::events;

std::string DialogText(const char* key, const char* english) { return client::LocalizedText(key, english); }

std::string EventValue(const TAgentEvent& event, const char* key) {
    auto it = event.find(key);
    return it == event.end() ? std::string() : it->second;
}

}  // namespace

CSubscribeProjects::CSubscribeProjects(IAgentPort& port, platform::CEventLoop& loop, CProjectsList& list,
                                       ISubscribeProjectsView& view, bool showKnown, TDelegate delegate,
                                       TSubscriptionSettingsReader settings)
    : m_Port(port),
      m_Loop(loop),
      m_List(list),
      m_View(view),
      m_ShowKnown(showKnown),
      m_Delegate(std::move(delegate)),
      m_SettingsReader(settings ? std::move(settings) : TSubscriptionSettingsReader(&ReadFirstAccountSubscriptionSettings)) {
    // The list client and the answer handler are registered before the request goes out, so an
    // early answer is not missed.
    m_List.AddClient(this, [this](const SProjectsChange&) { projectsListChanged(); });
    m_Port.RegisterTarget(this, ev::kSyncResponse, [this](const TAgentEvent& e) { handleSyncResponse(e); });
    m_List.requestNotSubscribedProjects();
    loadSettings();
    RegisterAgentSettingsObserver(&m_SettingsObserver, this, &CSubscribeProjects::OnAgentSettings);
}

// The observer, timer, port target and list client all lead back to this object, so each is taken
// away before the members go.
CSubscribeProjects::~CSubscribeProjects() {
    RemoveAgentObserver(&m_SettingsObserver);
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    m_Port.UnregisterTarget(this);
    m_List.RemoveClient(this);
}

void CSubscribeProjects::Open() {
    if (m_Delegate) {
        m_View.SetInfoText(DialogText("SubscribeProjects.Info", "Select Project to sync:"));
        m_View.SetSingleSelection(true);
    }
    // A list that came before the dialog is shown at once; otherwise the answer to the request
    // of the constructor fills it.
    if (m_List.notSubscribedProjectsReceived()) projectsListChanged();
    setButtons();
}

void CSubscribeProjects::allowSelectiveSync(bool allow) {
    m_AllowSelective = allow;
    setButtons();
}

void CSubscribeProjects::allowProjectLoader(bool allow) {
    m_AllowProjectLoader = allow;
    setButtons();
}

void CSubscribeProjects::SetProjectLoader(TProjectLoader loader) {
    m_ProjectLoader = std::move(loader);
    // Without a loader the choice is hidden, so it must not stay on from before.
    if (!m_ProjectLoader) m_UseLocalFiles = false;
    setButtons();
}

void CSubscribeProjects::loadSettings() {
    m_Settings = m_SettingsReader();
    setButtons();
}

void CSubscribeProjects::OnAgentSettings(void* context, const std::optional<std::string>&, unsigned) {
    static_cast<CSubscribeProjects*>(context)->loadSettings();
}

// Takes the rows the view reports and brings them into the form the rest relies on: in range,
// ascending, without duplicates. With four rows, {3, 1, 1, 9} becomes {1, 3}, and with a delegate
// just {1}.
void CSubscribeProjects::SelectionChanged(const std::vector<size_t>& rows) {
    m_Selection.clear();
    for (size_t r : rows)
        if (r < m_Rows.size()) m_Selection.push_back(r);
    std::sort(m_Selection.begin(), m_Selection.end());
    // unique drops neighbours only, hence the sort before it.
    m_Selection.erase(std::unique(m_Selection.begin(), m_Selection.end()), m_Selection.end());
    if (m_Delegate && m_Selection.size() > 1) m_Selection.resize(1);
    setButtons();
}

// Works out the whole button state afresh from the settings, the selection and the timer. Callers
// must change those first and call this last, or the view shows the old state.
void CSubscribeProjects::setButtons() {
    SSubscribeButtons b;
    const bool requesting = m_Timer != 0;
    b.SelectiveVisible = m_Settings.SelectiveSync && m_AllowSelective;
    b.LocalFilesVisible = m_ProjectLoader && m_Settings.ProjectLoader && m_AllowProjectLoader;
    b.SubscribeEnabled = !m_Selection.empty() && !requesting;
    b.SelectiveEnabled = m_Selection.size() == 1 && !requesting;
    b.LocalFilesEnabled = !m_Selection.empty() && !requesting;
    b.ListEnabled = !requesting;
    b.CloseEnabled = !requesting;
    b.Busy = requesting;
    m_Buttons = b;
    m_View.SetButtons(b);
}

std::vector<CProject> CSubscribeProjects::SelectedProjects() const {
    std::vector<CProject> out;
    for (size_t r : m_Selection) out.push_back(m_Rows[r]);
    return out;
}

void CSubscribeProjects::projectsListChanged() {
    // Before the first not-subscribed answer the list only knows the cached subscribed
    // projects: an empty candidate list then means "not yet", not "none left".
    if (m_Closed || !m_List.notSubscribedProjectsReceived()) return;
    // Remembered by id, because the indices in m_Selection mean nothing once the rows are
    // replaced.
    std::set<std::string> remembered;
    for (const CProject& p : SelectedProjects()) remembered.insert(p.id());

    std::vector<CProject> rows;
    for (const CProject& p : m_List.notSubscribedProjects()) {
        if (p.archived()) continue;
        // With showKnown off a project is listed just when its "known" text is "0".
        if (!m_ShowKnown && p.Text("known") != "0") continue;
        rows.push_back(p);
    }
    // Nothing is left to choose, so the dialog closes itself.
    if (rows.empty()) {
        closeClicked();
        return;
    }
    m_Rows = std::move(rows);
    // The old indices may lie beyond the new rows, so they go before the view is told.
    m_Selection.clear();
    m_View.SetRows(m_Rows);
    // Ends the wait once no counted request is open. A selective subscription is not counted, so
    // the first new list ends its wait. stopRequest also clears the selection, so the remembered
    // one is put back after it.
    if (m_NumberOfRequests == 0) stopRequest();

    std::vector<size_t> again;
    for (size_t i = 0; i < m_Rows.size(); ++i)
        if (remembered.count(m_Rows[i].id())) again.push_back(i);
    if (m_Delegate && again.size() > 1) again.resize(1);
    m_Selection = again;
    m_View.SetSelection(m_Selection);
    setButtons();
}

void CSubscribeProjects::updateProjects() {
    // Writes the current choice into the rows themselves, so it must run before the rows are
    // copied. With the choice off the path is cleared, undoing an earlier click.
    for (size_t r : m_Selection)
        m_Rows[r].setProjectLoaderSourcePath(LocalFilesChosen() ? std::optional<std::string>("empty") : std::nullopt);
}

// The limit itself may be reached but not passed. With a limit of 5 and 4 subscribed, adding 1
// gives 5 and is allowed, adding 2 gives 6 and is not. With alreadyAtLimit the number to add is
// ignored and 5 subscribed is refused.
bool CSubscribeProjects::ReachedMaximumCount(size_t adding, bool alreadyAtLimit) const {
    if (!m_Settings.LimitedAccount) return false;
    const int64_t subscribed = static_cast<int64_t>(m_List.subscribedProjectsCount());
    if (alreadyAtLimit) return subscribed >= m_Settings.ProjectCountLimit;
    return subscribed + static_cast<int64_t>(adding) > m_Settings.ProjectCountLimit;
}

void CSubscribeProjects::subscribeClicked() {
    if (m_Closed) return;
    updateProjects();
    std::vector<CProject> selected = SelectedProjects();
    if (ReachedMaximumCount(selected.size(), false)) {
        SProjectsAlert alert;
        alert.Critical = false;
        alert.Title = DialogText("ProjectSync.SubscriptionFailed", "Sync failed");
        alert.Message = DialogText("SubscribeProjectsController.MaxCountForLimited",
                             "Unable to sync more Projects. This account must be upgraded to a fully-featured user "
                             "account to sync more Projects.");
        alert.Buttons = {DialogText("ProjectSync.Ok", "OK")};
        m_View.ShowAlert(alert);
        return;
    }
    if (m_Settings.LimitedAccount) {
        int64_t total = SubscribedTotalSize(m_List);
        for (const CProject& p : selected) total += std::max<int64_t>(0, p.totalSize());
        // A sum equal to the limit passes: with a limit of 900 and 600 subscribed, a project of
        // 300 goes through and one of 301 does not.
        if (total > m_Settings.SizeLimitBytes) {
            m_View.ShowAlert(MaxSizeForLimitedAlert(m_Settings.SizeLimitBytes));
            return;
        }
    }
    if (selected.empty()) return;
    if (LocalFilesChosen() && m_ProjectLoader) {
        // Keeps the first project, as a delegate takes one. The check for an empty selection above
        // makes begin() + 1 valid.
        if (m_Delegate) selected.erase(selected.begin() + 1, selected.end());
        OpenProjectLoader(selected);
        return;
    }
    if (m_Delegate) {
        // Delegate and project are copied before closing, because closing clears the selection and
        // tells the view to go; the delegate then runs last, on the copies.
        TDelegate delegate = m_Delegate;
        const CProject chosen = selected.front();
        closeClicked();
        delegate(chosen);
        return;
    }
    // The wait starts before the first request, and each request is counted before it is sent, so
    // an answer that came during the call would find both in place.
    startRequestWithTimeout(kSubscribeRequestTimeoutSeconds);
    for (const CProject& p : selected) {
        ++m_NumberOfRequests;
        m_List.subscribeProject(p);
    }
}

void CSubscribeProjects::partialSubscribeClicked() {
    if (m_Closed || m_Selection.size() != 1) return;
    updateProjects();
    if (ReachedMaximumCount(1, true)) {
        SProjectsAlert alert;
        alert.Critical = false;
        alert.Title = DialogText("ProjectSync.SubscriptionFailed", "Sync failed");
        alert.Message = DialogText("SubscribeProjectsController.MaxCountForLimited",
                             "Unable to sync more Projects. This account must be upgraded to a fully-featured user "
                             "account to sync more Projects.");
        alert.Buttons = {DialogText("ProjectSync.Ok", "OK")};
        m_View.ShowAlert(alert);
        return;
    }
    m_View.OpenSelectiveSync(m_Rows[m_Selection.front()],
                             [this](const CProject& project) { partialSubscribeFinished(project); });
}

// Takes the project back from the selective-sync window. It goes to the delegate unless a loader
// has to fill it first, to the loader when local files were chosen, and otherwise straight to the
// list.
void CSubscribeProjects::partialSubscribeFinished(const CProject& project) {
    if (m_Closed) return;
    if (m_Delegate && !(project.shouldUseProjectLoader() && m_ProjectLoader)) {
        TDelegate delegate = m_Delegate;
        closeClicked();
        delegate(project);
        return;
    }
    if (project.shouldUseProjectLoader()) {
        if (m_ProjectLoader) OpenProjectLoader({project});
        else VLOG(1, "INFO: no project loader to populate " << project.name() << " from local files");
        return;
    }
    m_List.subscribeProject(project);
    // This request is not added to m_NumberOfRequests; the fresh list asked for here is what ends
    // the wait, or else the timer.
    m_List.requestNotSubscribedProjects();
    startRequestWithTimeout(kSubscribeRequestTimeoutSeconds);
}

void CSubscribeProjects::OpenProjectLoader(const std::vector<CProject>& projects) {
    if (!m_Delegate) {
        // Without a delegate nobody waits for the populated projects, so no callback is passed and
        // the dialog stays open.
        m_ProjectLoader(projects, nullptr);
        return;
    }
    // The loader may answer after this dialog went: the answer then goes nowhere.
    std::weak_ptr<bool> alive = m_Alive;
    m_ProjectLoader(projects, [this, alive](const std::vector<CProject>& populated) {
        if (alive.lock()) populateProjectsDidEnd(populated);
    });
}

void CSubscribeProjects::populateProjectsDidEnd(const std::vector<CProject>& projects) {
    // An empty answer leaves the dialog open for another choice.
    if (m_Closed || !m_Delegate || projects.empty()) return;
    TDelegate delegate = m_Delegate;
    const CProject chosen = projects.front();
    closeClicked();
    delegate(chosen);
}

void CSubscribeProjects::handleSyncResponse(const TAgentEvent& event) {
    if (EventValue(event, ev::kCommand) != "subscribe") return;
    // Counted down before the fields are checked, so an answer without id or result still closes
    // its request. The test for 0 is needed because answers to uncounted requests arrive here too.
    if (m_NumberOfRequests > 0) --m_NumberOfRequests;
    if (!event.count(ev::kProjectId) || !event.count(ev::kResult)) return;
    const std::string id = EventValue(event, ev::kProjectId);
    const std::string result = EventValue(event, ev::kResult);
    auto row = std::find_if(m_Rows.begin(), m_Rows.end(), [&](const CProject& p) { return p.id() == id; });
    // Success removes the row but does not end the wait: that is left to the next list change that
    // finds the count at 0, or to the timer.
    if (result == "PS_SUCCEEDED" || result == "PS_ALREADY_SUBSCRIBED") {
        if (row == m_Rows.end()) return;
        const size_t index = static_cast<size_t>(row - m_Rows.begin());
        m_Rows.erase(row);
        std::vector<size_t> selection;
        for (size_t r : m_Selection)
            if (r != index) selection.push_back(r > index ? r - 1 : r);
        m_Selection = selection;
        m_View.SetRows(m_Rows);
        m_View.SetSelection(m_Selection);
        setButtons();
        return;
    }
    // One failure ends the wait for the other requests as well, though their later successes still
    // remove rows. m_Rows is not changed by this call, so row stays valid below.
    stopRequest();
    if (row != m_Rows.end()) {
        std::string message = DialogText("ProjectSync.CannotSubscribe", "Cannot sync project %@");
        const auto at = message.find("%@");
        if (at != std::string::npos) message.replace(at, 2, row->name());
        ShowCriticalAlert(message);
    }
}

void CSubscribeProjects::ShowCriticalAlert(const std::string& message) {
    SProjectsAlert alert;
    alert.Critical = true;
    alert.Title = DialogText("ProjectSync.SubscriptionFailed", "Sync failed");
    alert.Message = message;
    alert.Buttons = {DialogText("ProjectSync.Close", "Close")};
    m_View.ShowAlert(alert);
}

void CSubscribeProjects::startRequestWithTimeout(double seconds) {
    // A restart replaces the running timer, so at most one is pending.
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    m_Timer = m_Loop.AddTimer(m_Loop.Now() + seconds, 0, [this] {
        // Cleared first, so that stopRequest does not try to remove a timer that has already
        // fired.
        m_Timer = 0;
        requestTimeoutElapsed();
    });
    setButtons();
}

// Returns the dialog to its idle state, dropping the selection too. It may be called with no
// request running.
void CSubscribeProjects::stopRequest() {
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    m_Timer = 0;
    m_NumberOfRequests = 0;
    m_Selection.clear();
    m_View.SetSelection(m_Selection);
    setButtons();
}

void CSubscribeProjects::requestTimeoutElapsed() {
    // Stopped before the alert, so the list and the close button work again by the time it shows.
    stopRequest();
    ShowCriticalAlert(DialogText("ProjectSync.RequestTimeout", "Request timeout."));
}

void CSubscribeProjects::closeClicked() {
    if (m_Closed) return;
    // Set before the view is asked to close: if that leads back into windowClosing, it returns at
    // once and the projects are committed a single time.
    m_Closed = true;
    m_View.CloseWindow();
    stopRequest();
    m_List.commitProjects();
}

// The same ending for a window that is closing on its own, so the view is not asked to close
// again.
void CSubscribeProjects::windowClosing() {
    if (m_Closed) return;
    m_Closed = true;
    stopRequest();
    m_List.commitProjects();
}

}  // namespace velko::projects
