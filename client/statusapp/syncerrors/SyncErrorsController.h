#pragma once
// The sync-errors window's logic: which buttons an error offers, "Pick new destination" with its
// checks of the chosen folder, taking a folder over, unsubscribing, resuming after a full disk
// and contacting support. The window (SyncErrorsWindow.h) is a thin view on ISyncErrorsView; the
// list of errors (SyncErrorsList.h) is owned here, created at launch so it hears every error.
//
// Thread: the main (GUI) thread. Nothing blocks: the folder chooser, questions and sheets answer
// by callback; a callback that arrives after the controller is gone is dropped. The ports must
// outlive the controller.
#include <functional>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "client/statusapp/syncerrors/SyncErrorsList.h"
#include "common/base/Result.h"

namespace velko::statusapp {

struct SSyncErrorButtons {
    bool pickEnabled = false;
    bool pickVisible = true;
    bool takeOwnershipEnabled = false;
    bool unsubscribeEnabled = false;
    bool resumeVisible = false;
    bool contactSupportVisible = false;
    bool operator==(const SSyncErrorButtons&) const = default;
};
// The buttons for the selected error (nullptr: no selection).
SSyncErrorButtons ButtonsForError(const SSyncError* error);

// What the window's logic reaches beyond the list and the bus.
class ISyncErrorsRepair {
public:
    virtual ~ISyncErrorsRepair() = default;
    // This computer's registration id and the first account's master project folder.
    virtual std::string Rcid() const = 0;
    virtual std::string MasterProjectFolder() const = 0;
    // Stored in the first account's settings.
    virtual CResult<void> SetMasterProjectFolder(const std::string& path) = 0;
    // The subscribed projects' folders.
    virtual std::vector<std::string> SubscribedProjectPaths() const = 0;
    virtual void UpdateProjectPath(const std::string& oldPath, const std::string& newPath) = 0;
    virtual void UnsubscribeProject(const std::string& projectId) = 0;
    virtual void UnsubscribeProjectPath(const std::string& path) = 0;
    // The support information: partner-managed support shows its sheet, otherwise its web site.
    virtual bool IsPartnerManaged() const = 0;
    virtual std::string SupportUrl() const = 0;
    virtual void OpenWebPage(const std::string& url) = 0;
};

// The checks of a chosen folder, as plain data so the tests can set every case.
struct SDestinationFacts {
    bool systemPath = false;
    // Whether the folder's volume is local; none when that could not be told.
    std::optional<bool> localVolume;
    bool insideHome = false;  // strictly inside the user's home folder
    std::string owner;        // DetectProjectFolderOwner with this computer's rcid
    std::string rcid;
    std::set<std::string> projectIds;  // LoadProjectFolderInfo's ids
    bool containsSubscribedProject = false;
};
// Reads the facts of a folder from the disk and the subscribed projects' folders.
SDestinationFacts ReadDestinationFacts(const std::string& folder, const std::string& rcid,
                                       const std::string& masterFolder,
                                       const std::vector<std::string>& subscribedPaths);

struct SDestinationVerdict {
    enum EKind { kAccept, kRefuse, kAskTakeOwnership } kind = kRefuse;
    std::string message;  // for kRefuse: shown when not empty; for kAskTakeOwnership: the question
};
SDestinationVerdict JudgeDestination(const SSyncError& error, const SDestinationFacts& facts,
                                     const std::function<std::string(const std::string&)>& processBranding);

class ISyncErrorsView {
public:
    virtual ~ISyncErrorsView() = default;
    virtual void ReloadErrors() = 0;
    virtual void SetButtons(const SSyncErrorButtons& buttons) = 0;
    virtual void Present() = 0;  // brought to the front, made active
    virtual void Hide() = 0;
    virtual bool IsShown() const = 0;
    // One folder, starting in startFolder; done(path) or done(none) when cancelled.
    virtual void ChooseFolder(const std::string& startFolder, bool allowCreate,
                              std::function<void(std::optional<std::string>)> done) = 0;
    // A sheet with one "Ok"; then() after it closed.
    virtual void ShowMessage(const std::string& text, std::function<void()> then) = 0;
    // A warning question with Yes and No.
    virtual void AskYesNo(const std::string& text, std::function<void(bool yes)> answer) = 0;
    virtual void ShowSupportSheet() = 0;
};

class CProjectSyncErrorsController : public ISyncErrorsListDelegate {
public:
    CProjectSyncErrorsController(client::CAgentEventDispatcher& dispatcher, IEventSender& sender,
                                 ISyncErrorsHost& host, ISyncErrorsRepair& repair);
    ~CProjectSyncErrorsController() override;

    // The view may come later (the window is built on first show); nullptr detaches it.
    void SetView(ISyncErrorsView* view);
    CProjectSyncErrorsList& Errors() { return m_Errors; }
    size_t NumberOfSyncErrors() const { return m_Errors.Count(); }

    void Show();
    // The window closed (by any means): popups come back.
    void WindowClosed();
    void ProjectSyncErrorsListChanged() override;

    // The selected row (none: no selection) and the actions.
    void SelectRow(std::optional<size_t> row);
    std::optional<size_t> SelectedRow() const { return m_Selected; }
    const SSyncErrorButtons& Buttons() const { return m_Buttons; }
    void PickNewDestination();
    void TakeOwnership();
    void Unsubscribe();
    void Resume();
    void ContactSupport();
    void Cancel();

    // The folder chooser's answer for the entry being repaired (public for the tests).
    void ValidateChosenFolder(const SSyncError& error, const std::string& folder);
    // Tests: where the facts of a chosen folder come from (default: ReadDestinationFacts).
    using TFactsReader = std::function<SDestinationFacts(const std::string& folder)>;
    void SetFactsReader(TFactsReader reader) { m_ReadFacts = std::move(reader); }

private:
    void UpdateButtons();
    const SSyncError* Selected() const;
    void AcceptFolder(const SSyncError& error, const std::string& folder);
    void OpenChooser(const SSyncError& error);

    IEventSender& m_Sender;
    ISyncErrorsHost& m_Host;
    ISyncErrorsRepair& m_Repair;
    CProjectSyncErrorsList m_Errors;
    ISyncErrorsView* m_View = nullptr;
    std::optional<size_t> m_Selected;
    SSyncErrorButtons m_Buttons;
    TFactsReader m_ReadFacts;
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);  // callbacks hold it weakly
};

// The agents' settings-changed hint that tells them the master project folder moved.
inline constexpr unsigned kHintSyncProjectsChanged = 0x8000;

}  // namespace velko::statusapp
