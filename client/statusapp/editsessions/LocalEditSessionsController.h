#pragma once
// The user's side of the local edit sessions: the rows of the sessions window by state, the
// actions behind its buttons (refused with the offline warning unless an agent is logged in),
// the discard question, the conflict sheet (rename and sync as new, or save elsewhere), the
// status-menu item that counts the opened files, the session popups' content and the links
// their buttons send ("local-edit-sessions:<path>:CANCEL|FINISH|DISCARD|SAVEAS|RETRY").
//
// The window is a thin view behind ILocalEditSessionsView; every question answers by callback.
// Thread: the GUI thread. The engine may be missing (its folder could not be made): then the
// window lists nothing and every action does nothing.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/statusapp/editsessions/LocalEditSessions.h"

namespace velko::statusapp {

// One row of the sessions window.
struct SSessionRow {
    std::string fileName;
    std::vector<std::string> images;
    std::string detail;
    bool nameClickable = true;
    bool cancel = false;
    bool finish = false;
    std::string finishTitle = "Finish";
    bool saveAs = false;
    bool retry = false;
    bool operator==(const SSessionRow&) const = default;
};
SSessionRow RowForSession(const SEditSession& session);

// One session popup's content for a popup type.
struct SSessionPopupContent {
    std::string fileName;
    std::vector<std::string> images;
    std::string detail;
    bool cancel = false;
    bool finish = false;
    bool discard = false;
    bool saveAs = false;
    bool retry = false;
    bool retryEnabled = true;
    bool verticalLine = false;
    bool horizontalLines = false;
    bool operator==(const SSessionPopupContent&) const = default;
};
SSessionPopupContent PopupContentForSession(const SEditSession& session, int type);

// The status-menu item: none while there are no sessions.
std::optional<std::string> SessionsMenuTitle(size_t count);

// The popup buttons' link ("notification:local-edit-sessions:<path>:<action>").
std::string SessionLink(const std::string& path, const std::string& action);

// The conflict sheet's content.
struct SConflictSheet {
    std::string fileName;
    std::vector<std::string> images;
    std::string detail;
    bool rename = true;        // rename and sync as new; else save elsewhere
    std::string newName;       // rename: prefilled
    std::string label;         // "Rename and sync as new file[ to]" or "Save As"
    std::string projectName;   // rename: shown in bold after the label, when known
};

class ILocalEditSessionsView {
public:
    virtual ~ILocalEditSessionsView() = default;
    virtual void RowInserted(size_t index) = 0;
    virtual void RowChanged(size_t index) = 0;
    virtual void RowRemoved(size_t index) = 0;
    virtual void Present() = 0;
    virtual void Close() = 0;
    // Whether a sheet (question, warning, conflict sheet) is open on the window.
    virtual bool HasSheet() const = 0;
    virtual void ShowOfflineWarning() = 0;
    // "Your changes are not saved!": discard(true) or cancel(false).
    virtual void AskDiscard(const std::string& fileName, std::function<void(bool discard)> answer) = 0;
    // The sheet answers with the new name (rename) or chosen path (save elsewhere) and whether
    // replacing an existing file there was confirmed; none when cancelled. The answer says
    // whether the sheet closes (false: it stays, as after a refused name). Save elsewhere opens
    // the save dialog at once (start folder and name given).
    struct SSheetAnswer {
        std::string value;
        bool replaceConfirmed = false;
    };
    virtual void ShowConflictSheet(const SConflictSheet& sheet, const std::string& saveStart,
                                   std::function<bool(std::optional<SSheetAnswer>)> answer) = 0;
    // "Conflicting Filename" on the sheet, which stays open.
    virtual void ShowConflictingName(const std::string& originalName) = 0;
};

// What the controller reads of the program.
struct SLocalEditSessionsHost {
    std::function<bool()> loggedIn;                                          // an agent logged in
    std::function<std::string()> userFullName;                               // default account
    std::function<std::string(const std::string& projectID)> projectName;    // empty: unknown
    std::function<std::string()> documentsFolder;
};

class CLocalEditSessionsController final : public ILocalEditSessionsDelegate {
public:
    // engine may be null.
    CLocalEditSessionsController(CLocalEditSessions* engine, SLocalEditSessionsHost host);
    ~CLocalEditSessionsController() override;

    void SetView(ILocalEditSessionsView* view);
    CLocalEditSessions* Engine() const { return m_Engine; }
    size_t Count() const { return m_Engine ? m_Engine->Count() : 0; }
    std::optional<SSessionRow> Row(size_t index) const;

    void Show();
    // Row actions.
    void NameClicked(size_t index);
    void FinishClicked(size_t index);
    void SaveAsClicked(size_t index);
    void RetryClicked(size_t index);
    // The popup links, without "notification:".
    void HandleNotification(const std::string& text);

    // ILocalEditSessionsDelegate
    void SessionChangedAtIndex(size_t index) override;
    void RemoveSessionAtIndex(size_t index) override;

private:
    bool Offline();
    void EndSession(size_t index);
    void ShowConflictSolver(size_t index);
    bool SheetAnswered(const std::string& path, bool rename, const ILocalEditSessionsView::SSheetAnswer& answer);

    CLocalEditSessions* m_Engine;
    SLocalEditSessionsHost m_Host;
    ILocalEditSessionsView* m_View = nullptr;
    size_t m_Rows = 0;
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);
};

}  // namespace velko::statusapp
