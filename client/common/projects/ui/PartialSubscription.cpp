/*
 * Takes the user's folder choice from the check boxes to a finished request. subscribeClicked
 * confirms the folders being dropped, NextUnsynced asks the agents about them one at a time with
 * handleSyncResponse taking the answers, and subscribe checks the size and then sends or
 * delegates. m_Timer doubles as the sign that a request is pending, and m_Closed stops late
 * callbacks once the window is closing. A success closes the window; a reported failure or the
 * timeout gives the controls back with an alert.
 */
#include "client/common/projects/ui/PartialSubscription.h"

#include <algorithm>

#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"
#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/text/LogText.h"

namespace velko::projects {

namespace {

namespace ev = contract::events;

std::string WindowString(const char* key, const char* english) { return client::LocalizedText(key, english); }

// A missing key reads as an empty string, so the handlers need only one test for both cases.
std::string ResponseValue(const TAgentEvent& event, const char* key) {
    auto it = event.find(key);
    return it == event.end() ? std::string() : it->second;
}

}  // namespace

CPartialSubscription::CPartialSubscription(IAgentPort& port, platform::CEventLoop& loop, CProjectsList& list,
                                           IPartialSubscriptionView& view, const CProject& project,
                                           TDelegate delegate, TSubscriptionSettingsReader settings)
    : m_Port(port),
      m_Loop(loop),
      m_List(list),
      m_View(view),
      m_Project(project),
      m_Delegate(std::move(delegate)),
      m_SettingsReader(settings ? std::move(settings) : TSubscriptionSettingsReader(&ReadFirstAccountSubscriptionSettings)) {
    // The tree stays disabled until the subscription list has been merged into it.
    m_View.SetTreeEnabled(false);
    m_Port.RegisterTarget(this, ev::kServerResponse, [this](const TAgentEvent& e) { handleServerResponse(e); });
    m_Port.RegisterTarget(this, ev::kSyncResponse, [this](const TAgentEvent& e) { handleSyncResponse(e); });
    m_Tree = std::make_unique<CBrowseProject>(port, *this, project);
}

CPartialSubscription::~CPartialSubscription() {
    // The timers and the port handlers capture this, so they are removed before the tree they lead
    // to is released.
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    if (m_StopSoon) m_Loop.RemoveTimer(m_StopSoon);
    m_Port.UnregisterTarget(this);
    m_Tree.reset();
}

void CPartialSubscription::SetItemChecked(CBrowseProjectItem* item, bool checked, bool controlOnly) {
    if (!item) return;
    // The second argument is false for a Control-only click, which keeps the change to this one
    // folder.
    item->setCheckFlag(checked ? 1 : 0, !controlOnly);
    updateSelectedSize();
    m_View.ReloadTree();
}

void CPartialSubscription::ItemExpanded(const CBrowseProjectItem* item) {
    if (!item) return;
    std::vector<std::string> ids;
    // Asks for the children's listings rather than the folder's own, since a child shows its arrow
    // only when its listing is in.
    for (const CBrowseProjectItem* c : item->children())
        if (!c->isChildrenFetched()) ids.push_back(c->itemId());
    if (!ids.empty()) m_Tree->addWithPriorityToFetchQueueArray(ids);
}

void CPartialSubscription::ItemCollapsed(const CBrowseProjectItem* item) {
    if (!item) return;
    std::vector<std::string> ids;
    for (const CBrowseProjectItem* c : item->children()) ids.push_back(c->itemId());
    if (!ids.empty()) m_Tree->lowerFetchPriorityArray(ids);
}

void CPartialSubscription::browseProjectChanged() {
    updateSelectedSize();
    m_View.ReloadTree();
}

void CPartialSubscription::parentLoaded() { m_View.ExpandRoot(); }

void CPartialSubscription::subscriptionPointsProcessed() {
    m_View.SetTreeEnabled(true);
    updateSelectedSize();
}

void CPartialSubscription::updateSelectedSize() {
    CBrowseProjectItem* root = m_Tree->parent();
    std::string text = WindowString("PartialSubscription.SelectedSize", "%@ of %@");
    // Each pass fills the first placeholder left, selected size first and stored size second. With
    // a selected size of -1 the default text becomes "N/A of %@", and the next pass fills the
    // rest. A translation with fewer placeholders ends the loop early.
    for (const int64_t value : {root->selectedSize(), root->storedSize()}) {
        const auto at = text.find("%@");
        if (at == std::string::npos) break;
        const std::string size = value < 0 ? WindowString("PartialSubscription.NotAvailable", "N/A") : client::FileSizeString(value);
        text.replace(at, 2, size);
    }
    m_View.ShowSelection(root->name(), text);
}

void CPartialSubscription::subscribeClicked() {
    if (m_Closed || m_Timer) return;
    const std::vector<std::string> ids = m_Tree->unsyncedBrowseProjectItemsIds().value_or(std::vector<std::string>());
    // In delegate mode nothing is sent from here, so the unsync question is skipped.
    if (ids.empty() || m_Delegate) {
        subscribe();
        return;
    }
    SProjectsAlert alert;
    alert.Title = WindowString("PartialSubscriptionController.SelectiveUnsync", "Selective Unsync");
    alert.Message = WindowString("PartialSubscriptionController.SelectiveUnsyncInformation",
                         "Selective unsync of folders will delete the files from the local disc. The files will remain "
                         "in the service.");
    alert.Buttons = {WindowString("PartialSubscriptionController.Cancel", "Cancel"),
                     WindowString("PartialSubscriptionController.Ok", "OK")};
    // The ids are copied into the callback because the answer may come after this method has
    // returned. m_UnsyncedIds is filled only on OK (index 1); while it is empty, folder answers
    // are ignored.
    m_View.ShowAlert(alert, [this, ids](int answer) {
        if (answer != 1 || m_Closed) return;
        m_UnsyncedIds = ids;
        NextUnsynced();
    });
}

// The front of the list is the folder being asked about. Each harmless answer removes it and comes
// back here, and the empty list leads on to subscribe.
void CPartialSubscription::NextUnsynced() {
    // A folder without an id cannot be asked about; the agent has nothing pending for it.
    while (!m_UnsyncedIds.empty() && m_UnsyncedIds.front().empty()) m_UnsyncedIds.erase(m_UnsyncedIds.begin());
    if (m_UnsyncedIds.empty()) {
        subscribe();
        return;
    }
    requestFolderStatus(m_UnsyncedIds.front());
}

void CPartialSubscription::requestFolderStatus(const std::string& folderId) {
    if (folderId.empty()) return;
    m_Port.PostAgentEvent("0", ev::kSyncRequest, {{ev::kCommand, "get-folder-info"}, {ev::kFid, folderId}});
}

void CPartialSubscription::handleSyncResponse(const TAgentEvent& event) {
    if (ResponseValue(event, ev::kCommand) != "get-folder-info") return;
    const std::string fid = ResponseValue(event, ev::kFid);
    // Only the answer about the folder asked for counts: every agent answers the question, and a
    // late answer about an earlier folder must not decide for the next one.
    if (m_UnsyncedIds.empty() || fid.empty() || fid != m_UnsyncedIds.front()) return;
    // Both conditions are needed for the warning: a count of 3 with the found flag set stops here,
    // while a count of 0 moves on to the next folder.
    if (ReadNumber(ResponseValue(event, ev::kCount)) != 0 && ReadFlag(ResponseValue(event, ev::kFound))) {
        // One such folder is enough to warn about all of them. Clearing the list drops the
        // remaining questions and makes further answers fail the check above.
        m_UnsyncedIds.clear();
        SProjectsAlert alert;
        alert.Title = WindowString("PartialSubscriptionController.Warning", "WARNING");
        alert.Message = WindowString("PartialSubscriptionController.ProjectAgentDirty",
                             "The folder(s) being unsynced contain files not yet uploaded to the service. Unsyncing "
                             "these folders will result in the files being permanently deleted from the local device, "
                             "and will not be available in the service.");
        alert.Buttons = {WindowString("SyncProjectsController.ContinueSync", "Continue Syncing"),
                         WindowString("SyncProjectsController.DeleteFiles", "Delete files")};
        m_View.ShowAlert(alert, [this](int answer) {
            // Index 1 is the delete button. Index 0 sends nothing and leaves the window open for
            // another choice.
            if (answer == 1 && !m_Closed) subscribe();
        });
        return;
    }
    m_UnsyncedIds.erase(m_UnsyncedIds.begin());
    NextUnsynced();
}

void CPartialSubscription::subscribe() {
    if (m_Closed) return;
    CBrowseProjectItem* root = m_Tree->parent();
    const SSubscriptionSettings settings = m_SettingsReader();
    // A negative selected size counts as 0, so it cannot lower the total. With a limit of 100 and
    // 90 already subscribed, a selection of 10 passes and one of 11 is refused.
    if (settings.LimitedAccount &&
        std::max<int64_t>(0, root->selectedSize()) + SubscribedTotalSize(m_List) > settings.SizeLimitBytes) {
        m_View.ShowAlert(MaxSizeForLimitedAlert(settings.SizeLimitBytes), nullptr);
        return;
    }
    m_Project.setPartialSubscribeXML(m_Tree->subscribeXML());
    if (!m_Delegate) {
        // The timer is set before the request goes out, because handleServerResponse drops answers
        // that arrive while none is set.
        startRequestWithTimeout(kPartialSubscribeTimeoutSeconds);
        m_List.subscribeProject(m_Project);
        return;
    }
    // No tick and no partial marker on the project folder means that nothing is chosen. The
    // document stored above is taken out again, so the project does not keep an empty choice.
    if (root->checkFlag() == 0 && !root->showArrow()) {
        m_Project.Remove(CProject::kPartialXmlKey);
        ShowCritical(WindowString("PartialSubscriptionController.UnableToSubscribe", "Unable to subscribe"),
                     WindowString("PartialSubscriptionController.SelectAtLeastOne", "Select at least one folder"),
                     WindowString("ProjectSync.Close", "Close"));
        return;
    }
    // Copied before closing, so that the call below does not depend on members of a model whose
    // window has just been closed.
    TDelegate delegate = m_Delegate;
    const CProject chosen = m_Project;
    closeClicked();
    delegate(chosen);
}

void CPartialSubscription::handleServerResponse(const TAgentEvent& event) {
    if (ResponseValue(event, ev::kCommand) != "set-partial-subscribe") return;
    // Answers to another window's or program's request do not end this one's.
    if (!m_Timer) return;
    const std::string result = ResponseValue(event, ev::kResult);
    if (result == "1") {
        // After the event has gone round its other handlers, which may still use the tree.
        if (!m_StopSoon)
            m_StopSoon = m_Loop.AddTimer(m_Loop.Now(), 0, [this] {
                // The id is cleared as the timer fires, so the destructor does not try to remove
                // it again.
                m_StopSoon = 0;
                stopRequest();
            });
        return;
    }
    // With no result, or no payload below, the timer stays set: the wait goes on until a later
    // answer or the timeout.
    if (result.empty()) {
        VLOG(1, "ERROR: Invalid result code for COMMAND_SET_PARTIAL_SUBSCRIBE");
        return;
    }
    const std::string payload = ResponseValue(event, ev::kPayload);
    if (payload.empty()) {
        VLOG(1, "ERROR: Empty payload");
        return;
    }
    VLOG(1, "ERROR: Partial subscribe unsucessfull: " << LogText(payload.substr(0, 200)));
    // Clears the pending state as well; with the timer still set, subscribeClicked would ignore
    // the next try.
    stopTimer();
    m_View.EnableUI(true);
    ShowCritical(WindowString("ProjectSync.SubscriptionFailed", "Sync failed"),
                 WindowString("ProjectSync.PartialSubscriptionFailed", "Partial sync failed"), WindowString("ProjectSync.Close", "Close"));
}

void CPartialSubscription::ShowCritical(const std::string& title, const std::string& message, const std::string& button) {
    SProjectsAlert alert;
    alert.Title = title;
    alert.Message = message;
    alert.Buttons = {button};
    m_View.ShowAlert(alert, nullptr);
}

void CPartialSubscription::startRequestWithTimeout(double seconds) {
    m_View.EnableUI(false);
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    // The time is absolute: a start at 1000 with 180 seconds fires at 1180. The id is zeroed first
    // in the callback, so stopTimer finds nothing to remove.
    m_Timer = m_Loop.AddTimer(m_Loop.Now() + seconds, 0, [this] {
        m_Timer = 0;
        requestTimeoutElapsed();
    });
}

void CPartialSubscription::stopTimer() {
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    m_Timer = 0;
}

void CPartialSubscription::stopRequest() {
    stopTimer();
    closeClicked();
}

void CPartialSubscription::requestTimeoutElapsed() {
    VLOG(1, "ERROR: request timed out");
    stopTimer();
    m_View.EnableUI(true);
    ShowCritical(WindowString("ProjectSync.SubscriptionFailed", "Sync failed"), WindowString("ProjectSync.RequestTimeout", "Request timeout."),
                 WindowString("ProjectSync.Close", "Close"));
}

void CPartialSubscription::closeClicked() {
    if (m_Closed) return;
    // Set before CloseWindow because the window's close handler calls this method again, and the
    // flag ends that second call.
    m_Closed = true;
    stopTimer();
    m_View.CloseWindow();
}

}  // namespace velko::projects
