/*
 * Turns the engine's sessions into the rows, popups and sheets the user sees, and turns clicks and
 * popup links back into engine calls. Engine changes come in through the delegate calls and go on
 * to the view as row insertions, changes and removals, with m_Rows holding the number of rows
 * reported so far. Finish, Save As and Retry clicks pass an index and a login check first.
 * Questions are answered by callbacks that hold the session's path, not its index, so each answer
 * looks the session up again. The engine must outlive the controller, whose destructor still calls
 * it.
 */
#include "client/statusapp/editsessions/LocalEditSessionsController.h"

#include "client/common/agents/ProgramLog.h"
#include "common/text/LogText.h"

namespace velko::statusapp {

using client::LogLine;

namespace {

// SessionLink writes this area and HandleNotification refuses text that does not start with it, so
// both must use the same constant.
constexpr char kArea[] = "local-edit-sessions";

}  // namespace

// States without a branch here, such as pending changes (3) and finishing (17), keep the row's
// defaults: a clickable name and no buttons.
SSessionRow RowForSession(const SEditSession& s) {
    SSessionRow row;
    row.fileName = s.fileName;
    row.images = ImagesForSession(s);
    row.detail = DetailTextForSession(s);
    if (s.state == kSessionDownloading || s.state == kSessionDownloadFailed) {
        row.nameClickable = false;
        row.cancel = true;
    } else if (s.state == kSessionInSync) {
        row.finish = true;
    } else if (s.state == kSessionUploading || s.state == kSessionCanceled) {
        row.nameClickable = false;
    } else if (s.IsUploadConflict()) {
        row.saveAs = true;
        // Among the conflicts only state 5 loses the button; the problem popup keeps it there but
        // disabled.
        row.retry = s.state != kSessionRejectUpdate;
        row.finish = true;
        row.finishTitle = "Discard";
    }
    return row;
}

SSessionPopupContent PopupContentForSession(const SEditSession& s, int type) {
    SSessionPopupContent c;
    c.fileName = s.fileName;
    c.images = ImagesForSession(s);
    c.cancel = s.state == kSessionDownloading || s.state == kSessionDownloadFailed;
    c.detail = DetailTextForSession(s);
    if (type == kSessionPopupSaved) {
        // The detail is built from a copy marked in sync, so the popup speaks of the save even
        // when the session has since moved to another state.
        SEditSession saved = s;
        saved.state = kSessionInSync;
        c.detail = DetailTextForSession(saved);
        c.finish = true;
        c.verticalLine = true;
    } else if (type == kSessionPopupOpened && s.state != kSessionDownloadFailed) {
        // A failed download does not get here and keeps the detail set above, as it has no opened
        // file to speak of.
        c.detail = s.locked == 2 ? "File locked and opened" : "File opened";
    }
    // The state is tested as well as the type: a session that is no longer a conflict gets none of
    // these buttons.
    if (type == kSessionPopupProblem && s.IsUploadConflict()) {
        c.verticalLine = true;
        c.horizontalLines = true;
        c.discard = true;
        c.saveAs = true;
        c.retry = true;
        c.retryEnabled = s.state != kSessionRejectUpdate;
    }
    return c;
}

std::optional<std::string> SessionsMenuTitle(size_t count) {
    if (count == 0) return std::nullopt;
    if (count == 1) return std::string("1 file opened...");
    return std::to_string(count) + " files opened...";
}

// The path is not escaped. HandleNotification splits at the last colon, so the path may contain
// colons but the action must not.
std::string SessionLink(const std::string& path, const std::string& action) {
    return std::string("notification:") + kArea + ":" + path + ":" + action;
}

CLocalEditSessionsController::CLocalEditSessionsController(CLocalEditSessions* engine, SLocalEditSessionsHost host)
    : m_Engine(engine), m_Host(std::move(host)) {
    if (m_Engine) {
        m_Engine->SetDelegate(this);
        // Sessions the engine already holds count as rows; starting from zero, a change to one of
        // them would be reported as an insertion.
        m_Rows = m_Engine->Count();
    }
}

CLocalEditSessionsController::~CLocalEditSessionsController() {
    if (m_Engine) m_Engine->SetDelegate(nullptr);
}

void CLocalEditSessionsController::SetView(ILocalEditSessionsView* view) { m_View = view; }

std::optional<SSessionRow> CLocalEditSessionsController::Row(size_t index) const {
    const SEditSession* s = m_Engine ? m_Engine->SessionAtIndex(index) : nullptr;
    if (!s) return std::nullopt;
    return RowForSession(*s);
}

void CLocalEditSessionsController::Show() {
    if (m_View) m_View->Present();
}

bool CLocalEditSessionsController::Offline() {
    // A host without a loggedIn function counts as offline.
    if (m_Host.loggedIn && m_Host.loggedIn()) return false;
    if (m_View) m_View->ShowOfflineWarning();
    return true;
}

void CLocalEditSessionsController::NameClicked(size_t index) {
    if (m_Engine && index < m_Engine->Count()) m_Engine->OpenSession(index);
}

void CLocalEditSessionsController::FinishClicked(size_t index) {
    if (!m_Engine || index >= m_Engine->Count() || Offline()) return;
    EndSession(index);
}

void CLocalEditSessionsController::SaveAsClicked(size_t index) {
    if (!m_Engine || index >= m_Engine->Count() || Offline()) return;
    ShowConflictSolver(index);
}

void CLocalEditSessionsController::RetryClicked(size_t index) {
    if (!m_Engine || index >= m_Engine->Count() || Offline()) return;
    m_Engine->RetrySession(index);
}

void CLocalEditSessionsController::EndSession(size_t index) {
    // False means the session is an upload conflict and still in the list, which the lookups by
    // index below rely on.
    if (m_Engine->CloseSession(index)) return;
    const std::string path = m_Engine->SessionAtIndex(index)->filePath;
    if (!m_View) return;
    m_View->AskDiscard(m_Engine->SessionAtIndex(index)->fileName,
                       [this, path, alive = std::weak_ptr<int>(m_Alive)](bool discard) {
                           // The answer may come after the controller is gone, so the weak pointer
                           // is tested before any member is touched. Indexes can shift while the
                           // question is open, hence the lookup by path.
                           if (alive.expired() || !discard || !m_Engine) return;
                           if (const std::optional<size_t> now = m_Engine->IndexForFilePath(path))
                               m_Engine->ForceCloseSession(*now);
                       });
}

void CLocalEditSessionsController::ShowConflictSolver(size_t index) {
    if (!m_View) return;
    const SEditSession& s = *m_Engine->SessionAtIndex(index);
    SConflictSheet sheet;
    sheet.fileName = s.fileName;
    sheet.images = ImagesForSession(s);
    sheet.detail = DetailTextForSession(s);
    // Conflicts 5, 6 and 11 can be uploaded under a new name; the others can only be saved
    // elsewhere. A session that is no conflict, which a SAVEAS link can reach, is offered the
    // rename too.
    sheet.rename = !s.IsUploadConflict() || s.IsRecoverableConflict();
    std::string saveStart;
    if (sheet.rename) {
        const size_t dot = s.fileName.rfind('.');
        // A leading dot starts no extension: ".profile" becomes ".profile (Ann Lee)", while
        // "a.tar.gz" becomes "a.tar (Ann Lee).gz".
        const bool hasExtension = dot != std::string::npos && dot > 0;
        const std::string base = hasExtension ? s.fileName.substr(0, dot) : s.fileName;
        const std::string extension = hasExtension ? s.fileName.substr(dot) : std::string();
        const std::string fullName = m_Host.userFullName ? m_Host.userFullName() : std::string();
        sheet.newName = base + " (" + fullName + ")" + extension;
        sheet.projectName = m_Host.projectName ? m_Host.projectName(s.projectID) : std::string();
        sheet.label = sheet.projectName.empty() ? "Rename and sync as new file" : "Rename and sync as new file to";
    } else {
        sheet.label = "Save As";
        const std::string documents = m_Host.documentsFolder ? m_Host.documentsFolder() : std::string();
        saveStart = documents.empty() ? s.fileName : documents + "/" + s.fileName;
    }
    m_View->ShowConflictSheet(sheet, saveStart,
                              [this, path = s.filePath, rename = sheet.rename, alive = std::weak_ptr<int>(m_Alive)](
                                  std::optional<ILocalEditSessionsView::SSheetAnswer> answer) {
                                  if (alive.expired() || !answer) return true;
                                  return SheetAnswered(path, rename, *answer);
                              });
}

// The result tells the sheet whether to close. A session that ended while the sheet was open
// leaves nothing to act on, so the sheet closes.
bool CLocalEditSessionsController::SheetAnswered(const std::string& path, bool rename,
                                                 const ILocalEditSessionsView::SSheetAnswer& answer) {
    if (!m_Engine) return true;
    const std::optional<size_t> index = m_Engine->IndexForFilePath(path);
    if (!index) return true;
    const std::string original = m_Engine->SessionAtIndex(*index)->fileName;
    if (rename) {
        if (answer.value == original) {
            if (m_View) m_View->ShowConflictingName(original);
            // Nothing has changed yet, so the path held by the callback still finds the session
            // when the sheet answers again.
            return false;
        }
        m_Engine->ForceUpload(*index, answer.value);
        return true;
    }
    if (answer.value.empty()) return true;
    m_Engine->CloseSessionByMovingTo(*index, answer.value, answer.replaceConfirmed);
    return true;
}

void CLocalEditSessionsController::HandleNotification(const std::string& text) {
    if (!m_Engine) return;
    // This comes before any parsing, so while offline even a malformed link brings up the window
    // and the warning.
    if (!(m_Host.loggedIn && m_Host.loggedIn())) {
        Show();
        if (m_View) m_View->ShowOfflineWarning();
        return;
    }
    const std::string prefix = std::string(kArea) + ":";
    const size_t last = text.rfind(':');
    // "local-edit-sessions:RETRY" has its last colon at 19, below the prefix length of 20. Without
    // the last test the length 19 - 20 would wrap around and "RETRY" would be taken as the path.
    if (text.rfind(prefix, 0) != 0 || last == std::string::npos || last < prefix.size()) {
        LogLine("ERROR: unexpected notification message: " + LogText(text));
        return;
    }
    // The path lies between the area and the action: a colon inside it stays part of it.
    const std::string path = text.substr(prefix.size(), last - prefix.size());
    const std::string action = text.substr(last + 1);
    const std::optional<size_t> index = m_Engine->IndexForFilePath(path);
    if (!index) {
        LogLine("ERROR: unexpected session fileID in message: " + LogText(text));
        return;
    }
    // An open sheet holds back DISCARD, SAVEAS and RETRY, so a link cannot stack a second question
    // on it; CANCEL and FINISH go ahead regardless.
    const bool sheet = m_View && m_View->HasSheet();
    if (action == "CANCEL" || action == "FINISH") {
        m_Engine->CloseSession(*index);
    } else if (action == "DISCARD") {
        Show();
        if (!sheet) EndSession(*index);
    } else if (action == "SAVEAS") {
        Show();
        if (!sheet) ShowConflictSolver(*index);
    } else if (action == "RETRY") {
        if (!sheet) m_Engine->RetrySession(*index);
    }
}

void CLocalEditSessionsController::SessionChangedAtIndex(size_t index) {
    // An index past the known rows means a new session. Each call adds one row at the end, so the
    // inserted row is m_Rows - 1 whatever the index was.
    if (index >= m_Rows) {
        ++m_Rows;
        if (m_View) m_View->RowInserted(m_Rows - 1);
    } else if (m_View) {
        m_View->RowChanged(index);
    }
}

void CLocalEditSessionsController::RemoveSessionAtIndex(size_t index) {
    if (index >= m_Rows) return;
    // The count drops before the view is told, while the engine still lists the session.
    // RowChanged can therefore still read the row, and the engine's own count would be one too
    // high for the test for the last row.
    --m_Rows;
    if (m_View) {
        m_View->RowChanged(index);
        m_View->RowRemoved(index);
        if (m_Rows == 0) m_View->Close();
    }
}

}  // namespace velko::statusapp
