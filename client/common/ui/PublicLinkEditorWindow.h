#pragma once
// The public-link editor's window: one file or folder of a synced project, its link's URL and QR
// code, the link type, download and upload rights, a password and an expiry. The rules live in
// CPublicLinkEditorModel; the window shows its controls after every action and hands the model's
// requests to `send`. Only one editor is open at a time: Open brings an open one to the front
// unchanged, as a second request from the file manager or the tray would.
//
// GUI thread. The window deletes itself when closed; nothing in it blocks (the mail program is
// started by argv and reaped in the background; the expiry alert is window-modal).
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/common/ui/PublicLinkEditorModel.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QToolButton;

namespace velko::ui {

struct SPublicLinkEditorSetup {
    SPublicLinkItem item;
    SPublicLinkAccount account;
    std::optional<SPublicLink> existing;  // the item's link in the account's list, if it has one
    std::string webBaseUrl;               // the web front end, without a trailing "/"
    std::string projectName;              // empty when the projects list does not know the path
    std::string relativePath;             // the item's path in its project; empty: the project itself
    // Posts an agent event (the link's requests to "1", the clipboard notices to "0").
    std::function<void(const SAgentRequest&)> send;
    // Opens a "mailto:" address in the mail program; empty: the desktop's opener.
    std::function<bool(const std::string& url)> openMail;
    CPublicLinkEditorModel::Clock clock;  // empty: the system clock
};

class CPublicLinkEditorWindow final : public QWidget {
    Q_OBJECT
public:
    // The editor for setup's item, or the open editor (for whatever item) brought to the front.
    static CPublicLinkEditorWindow* Open(SPublicLinkEditorSetup setup);
    // The open editor, if any.
    static CPublicLinkEditorWindow* Current();

    explicit CPublicLinkEditorWindow(SPublicLinkEditorSetup setup, QWidget* parent = nullptr);
    ~CPublicLinkEditorWindow() override;

    // The projects list changed: the names shown follow it.
    void SetProjectNames(const std::string& projectName, const std::string& relativePath);

    const CPublicLinkEditorModel& Model() const { return *m_Model; }
    // The full address the window shows (web base and the link's path).
    QString LinkUrl() const;

    // The share menu's entries, by their index in the menu (the first is its title).
    enum EShare { kCopyLink = 1, kSendMail = 2, kCopyQrCode = 3 };
    void Share(int index);

private:
    void BuildUi();
    void ShowControls();
    void ShowNames();
    void ShowExpiry();
    void ShowLink();
    void OnApply();
    void OnDelete();
    void OnDurationChosen(int index);
    void OnExpiryEdited();
    void Send(const SAgentRequest& request);
    std::string ItemName() const;
    // Puts the text on the clipboard; true when the clipboard then holds it.
    static bool CopyText(const QString& text);
    SAgentRequest ShareNotice(const std::string& text, const std::string& id) const;

    SPublicLinkEditorSetup m_Setup;
    std::unique_ptr<CPublicLinkEditorModel> m_Model;
    bool m_Updating = false;  // the widgets are being set from the model: their signals change nothing

    QLabel* m_Title = nullptr;
    QLabel* m_FileHeader = nullptr;
    QLabel* m_FileName = nullptr;
    QLabel* m_ProjectTitle = nullptr;
    QLabel* m_ProjectName = nullptr;
    QLabel* m_LinkTitle = nullptr;
    QLineEdit* m_LinkUrl = nullptr;
    QToolButton* m_Share = nullptr;
    QLabel* m_QrCode = nullptr;
    QRadioButton* m_PortalLink = nullptr;
    QRadioButton* m_DirectLink = nullptr;
    QCheckBox* m_Downloads = nullptr;
    QRadioButton* m_Originals = nullptr;
    QRadioButton* m_Pdf = nullptr;
    QCheckBox* m_Upload = nullptr;
    QCheckBox* m_Protect = nullptr;
    QLineEdit* m_Password = nullptr;
    QPushButton* m_Generate = nullptr;
    QCheckBox* m_AutoExpire = nullptr;
    QComboBox* m_Duration = nullptr;
    QDateTimeEdit* m_ExpiryEdit = nullptr;
    QLabel* m_ExpiryText = nullptr;
    QCheckBox* m_AccessCount = nullptr;
    QSpinBox* m_AccessCountValue = nullptr;
    QPushButton* m_Delete = nullptr;
    QPushButton* m_Cancel = nullptr;
    QPushButton* m_Apply = nullptr;

    static QPointer<CPublicLinkEditorWindow> s_Current;
};

}  // namespace velko::ui
