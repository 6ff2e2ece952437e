#pragma once
// The subscribe-projects dialog's rules, apart from its widgets: which projects are listed, which
// buttons are offered and enabled, the limited-account checks, the subscribe requests and their
// answers with the 180 s wait, and the delegate mode in which the dialog only picks one project.
// The Qt dialog (SubscribeProjectsDialog.h) is a thin view over it.
//
// Thread: the programs' main loop (the projects list's, the port's and the timer's). The list,
// the port, the loop and the view must outlive the model.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/common/projects/AgentPort.h"
#include "client/common/projects/ProjectsList.h"
#include "client/common/projects/ui/SelectionSettings.h"
#include "common/notify/Notifications.h"
#include "platform/runloop/EventLoop.h"

namespace velko::projects {

inline constexpr double kSubscribeRequestTimeoutSeconds = 180;

struct SSubscribeButtons {
    bool SelectiveVisible = false;
    bool LocalFilesVisible = false;
    bool SubscribeEnabled = false;
    bool SelectiveEnabled = false;
    bool LocalFilesEnabled = false;
    bool ListEnabled = true;
    bool CloseEnabled = true;
    bool Busy = false;
};

class ISubscribeProjectsView {
public:
    virtual ~ISubscribeProjectsView() = default;
    virtual void SetInfoText(const std::string& text) = 0;
    virtual void SetSingleSelection(bool single) = 0;
    virtual void SetRows(const std::vector<CProject>& rows) = 0;
    // The rows selected, by index into the last rows.
    virtual void SetSelection(const std::vector<size_t>& rows) = 0;
    virtual void SetButtons(const SSubscribeButtons& buttons) = 0;
    virtual void ShowAlert(const SProjectsAlert& alert) = 0;
    // Opens the selective-sync window for the project with this dialog as its delegate; `done`
    // gets the project with its subscription document. False when one is open already.
    virtual bool OpenSelectiveSync(const CProject& project, std::function<void(const CProject&)> done) = 0;
    virtual void CloseWindow() = 0;
};

class CSubscribeProjects {
public:
    // Delegate mode: the chosen project, prepared for subscription, goes here and nothing is
    // subscribed by the dialog itself.
    using TDelegate = std::function<void(const CProject& project)>;
    // The project loader's populate dialog over this one for the projects. With `done` the
    // projects come back (the first with its "project-loader-path") instead of being imported.
    using TPopulated = std::function<void(const std::vector<CProject>& projects)>;
    using TProjectLoader = std::function<void(const std::vector<CProject>& projects, TPopulated done)>;

    // showKnown: list every subscribable project (else only those the user has not seen).
    CSubscribeProjects(IAgentPort& port, platform::CEventLoop& loop, CProjectsList& list, ISubscribeProjectsView& view,
                       bool showKnown, TDelegate delegate = nullptr, TSubscriptionSettingsReader settings = nullptr);
    ~CSubscribeProjects();
    CSubscribeProjects(const CSubscribeProjects&) = delete;
    CSubscribeProjects& operator=(const CSubscribeProjects&) = delete;

    // Sets the info text and selection mode of the delegate mode, then the buttons.
    void Open();
    void allowSelectiveSync(bool allow);
    void allowProjectLoader(bool allow);
    // The program's project loader; without one the local-files box stays hidden.
    void SetProjectLoader(TProjectLoader loader);
    // Also on every settings change of an agent (the session's notification), while it lives.
    void loadSettings();

    // From the view.
    void SelectionChanged(const std::vector<size_t>& rows);
    void SetUseLocalFiles(bool use) { m_UseLocalFiles = use; }
    void subscribeClicked();
    void partialSubscribeClicked();
    void onDoubleClick() { subscribeClicked(); }
    // The close button; the window's close box does the same minus closing the window.
    void closeClicked();
    void windowClosing();

    void projectsListChanged();
    void handleSyncResponse(const TAgentEvent& event);

    const std::vector<CProject>& Rows() const { return m_Rows; }
    const std::vector<size_t>& Selection() const { return m_Selection; }
    int OutstandingRequests() const { return m_NumberOfRequests; }
    bool IsRequesting() const { return m_Timer != 0; }
    const SSubscribeButtons& Buttons() const { return m_Buttons; }

private:
    void setButtons();
    void updateProjects();
    std::vector<CProject> SelectedProjects() const;
    bool ReachedMaximumCount(size_t adding, bool alreadyAtLimit) const;
    void startRequestWithTimeout(double seconds);
    void stopRequest();
    void requestTimeoutElapsed();
    void partialSubscribeFinished(const CProject& project);
    void populateProjectsDidEnd(const std::vector<CProject>& projects);
    // The loader for the projects: with done in delegate mode, on its own otherwise.
    void OpenProjectLoader(const std::vector<CProject>& projects);
    void ShowCriticalAlert(const std::string& message);
    // The box counts only while it is offered: a setting that hid it chose nothing.
    bool LocalFilesChosen() const { return m_UseLocalFiles && m_Buttons.LocalFilesVisible; }
    static void OnAgentSettings(void* context, const std::optional<std::string>& agentId, unsigned hint);

    IAgentPort& m_Port;
    platform::CEventLoop& m_Loop;
    CProjectsList& m_List;
    ISubscribeProjectsView& m_View;
    bool m_ShowKnown;
    TDelegate m_Delegate;
    TSubscriptionSettingsReader m_SettingsReader;
    SSubscriptionSettings m_Settings;
    bool m_AllowSelective = true;
    bool m_AllowProjectLoader = true;
    TProjectLoader m_ProjectLoader;
    bool m_UseLocalFiles = false;
    bool m_Closed = false;

    std::vector<CProject> m_Rows;
    std::vector<size_t> m_Selection;
    SSubscribeButtons m_Buttons;
    int m_NumberOfRequests = 0;
    platform::CEventLoop::Id m_Timer = 0;
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);
    SAgentObserver m_SettingsObserver;
};

}  // namespace velko::projects
