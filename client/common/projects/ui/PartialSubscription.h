#pragma once
// The selective-sync window's rules, apart from its widgets: the folder tree of one project, the
// check-box clicks (Control alone changes one folder), the selection labels, the unsync
// confirmation with one upload-state question per unsynced folder, the limited-account size
// check, the "set-partial-subscribe" request with its 180 s wait, and the delegate mode in which
// the choice goes back to the subscribe dialog instead of the agent.
//
// Thread: the programs' main loop. The port, the loop, the projects list and the view must
// outlive the model.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/projects/BrowseProject.h"
#include "client/common/projects/ProjectsList.h"
#include "client/common/projects/ui/SelectionSettings.h"
#include "platform/runloop/EventLoop.h"

namespace velko::projects {

inline constexpr double kPartialSubscribeTimeoutSeconds = 180;

class IPartialSubscriptionView {
public:
    virtual ~IPartialSubscriptionView() = default;
    virtual void ReloadTree() = 0;
    virtual void SetTreeEnabled(bool enabled) = 0;
    // Enables or disables the tree and both buttons, and shows the progress while disabled.
    virtual void EnableUI(bool enabled) = 0;
    virtual void ShowSelection(const std::string& projectName, const std::string& selectedSize) = 0;
    virtual void ExpandRoot() = 0;
    // `answer` gets the index of the button pressed (0 = the first).
    virtual void ShowAlert(const SProjectsAlert& alert, std::function<void(int answer)> answer) = 0;
    virtual void CloseWindow() = 0;
};

class CPartialSubscription : public IBrowseProjectDelegate {
public:
    // Delegate mode: the project with its subscription document goes here and nothing is sent.
    using TDelegate = std::function<void(const CProject& project)>;

    CPartialSubscription(IAgentPort& port, platform::CEventLoop& loop, CProjectsList& list,
                         IPartialSubscriptionView& view, const CProject& project, TDelegate delegate = nullptr,
                         TSubscriptionSettingsReader settings = nullptr);
    ~CPartialSubscription() override;
    CPartialSubscription(const CPartialSubscription&) = delete;
    CPartialSubscription& operator=(const CPartialSubscription&) = delete;

    CBrowseProject& Tree() { return *m_Tree; }
    const CProject& Project() const { return m_Project; }

    // The user clicked an item's check box; controlOnly: the Control key was the only modifier.
    void SetItemChecked(CBrowseProjectItem* item, bool checked, bool controlOnly);
    void ItemExpanded(const CBrowseProjectItem* item);
    void ItemCollapsed(const CBrowseProjectItem* item);

    void subscribeClicked();
    void closeClicked();

    void handleServerResponse(const TAgentEvent& event);
    void handleSyncResponse(const TAgentEvent& event);

    void browseProjectChanged() override;
    void parentLoaded() override;
    void subscriptionPointsProcessed() override;

    bool IsRequesting() const { return m_Timer != 0; }
    const std::vector<std::string>& UnsyncedIds() const { return m_UnsyncedIds; }

private:
    void subscribe();
    void requestFolderStatus(const std::string& folderId);
    void NextUnsynced();
    void startRequestWithTimeout(double seconds);
    void stopRequest();
    void stopTimer();
    void requestTimeoutElapsed();
    void updateSelectedSize();
    void ShowCritical(const std::string& title, const std::string& message, const std::string& button);

    IAgentPort& m_Port;
    platform::CEventLoop& m_Loop;
    CProjectsList& m_List;
    IPartialSubscriptionView& m_View;
    CProject m_Project;
    TDelegate m_Delegate;
    TSubscriptionSettingsReader m_SettingsReader;
    std::unique_ptr<CBrowseProject> m_Tree;
    std::vector<std::string> m_UnsyncedIds;
    platform::CEventLoop::Id m_Timer = 0;
    platform::CEventLoop::Id m_StopSoon = 0;
    bool m_Closed = false;
};

}  // namespace velko::projects
