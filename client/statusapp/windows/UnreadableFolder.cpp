/*
 * Decides whether the unreadable-folder prompt may appear, and shows it as one window that is
 * reused for every folder. The window asks the rule first; the rule checks the time and the stored
 * count, records the showing and returns the text and which controls to offer. Closing the window
 * hands the tick box back to the rule, which can store "-1" and so stop later prompts.
 */
#include "client/statusapp/windows/UnreadableFolder.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <charconv>

#include "client/statusapp/windows/WindowTexts.h"
#include "client/statusapp/windows/TrayHost.h"

namespace velko::statusapp::windows {
namespace {

// Missing, empty, unreadable or overflowing text counts as 0, as if nothing had been shown yet.
// "-1" is read as -1, the value that turns the prompt off, and "3x" as 3.
int CounterOf(const std::optional<std::string>& text) {
    if (!text || text->empty()) return 0;
    int value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    return error == std::errc() ? value : 0;
}

}  // namespace

std::string UnreadableFolderText(const std::string& path) {
    std::string text = client::LocalizedText("UnreadableFolder.Path", "Backup cannot read folder %@ (permission denied)");
    const size_t at = text.find("%@");
    // A translation without the placeholder is shown as it is, without the folder.
    if (at != std::string::npos) text.replace(at, 2, path);
    return text;
}

std::optional<SPromptShowing> CUnreadableFolderRule::ShowForPath(const std::string& path, bool alreadyShown) {
    if (alreadyShown) return std::nullopt;
    const double now = m_Loop.Now();
    if (m_LastShown && now - *m_LastShown < kPromptIntervalSeconds) return std::nullopt;
    // Read afresh so that a count or a "-1" written to the file since the last load is respected.
    // The cheaper tests above come first and spare the reload.
    m_Host.ReloadSettings();
    const int count = CounterOf(m_Host.SettingValue(kShownCountKey));
    if (count == -1) return std::nullopt;
    // Set only for a real showing. If storing the count fails, this still holds the prompt back
    // for a day within this run.
    m_LastShown = now;
    (void)m_Host.SetSettingValue(kShownCountKey, std::to_string(count + 1));
    SPromptShowing showing;
    showing.text = UnreadableFolderText(path);
    // The count is the number of earlier showings. With 2 stored, the third prompt has Not Now and
    // no box; with 3, the fourth has the box and no Not Now.
    showing.dontShowAgainBox = count >= 3;
    showing.dismissButton = count <= 2;
    return showing;
}

void CUnreadableFolderRule::StoreSetting(bool boxVisible, bool boxChecked) {
    // Replaces the count, so the number of showings is lost. A box that was not offered is
    // ignored.
    if (boxVisible && boxChecked) (void)m_Host.SetSettingValue(kShownCountKey, "-1");
}

CUnreadableFolderWindow::CUnreadableFolderWindow(platform::CEventLoop& loop, ITrayHost& host)
    : QWidget(nullptr, Qt::Dialog), m_Rule(loop, host), m_Host(host) {
    setWindowTitle(Localized("FullDiskAccess.Title", "Backup cannot read a folder"));
    setAccessibleName(windowTitle());
    auto* layout = new QVBoxLayout(this);
    m_Text = new QLabel(this);
    m_Text->setWordWrap(true);
    // A folder's name may contain characters that look like markup; plain text shows them
    // literally.
    m_Text->setTextFormat(Qt::PlainText);
    m_Text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_Text->setAccessibleName(Localized("FullDiskAccess.Message", "Message"));
    layout->addWidget(m_Text);
    auto* detail = new QLabel(Localized("FullDiskAccess.Details",
                                        "The folder's permissions do not let you (and so backup) read it. "
                                        "Open the folder to check them."),
                              this);
    detail->setWordWrap(true);
    layout->addWidget(detail);
    m_DontShowAgain = new QCheckBox(Localized("FullDiskAccess.DontShowAgain", "Don't show this again"), this);
    layout->addWidget(m_DontShowAgain);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_NotNow = new QPushButton(Localized("FullDiskAccess.NotNow", "Not Now"), this);
    m_OpenFolder = new QPushButton(Localized("FullDiskAccess.OpenFolder", "Open Folder"), this);
    m_OpenFolder->setDefault(true);
    m_OpenFolder->setObjectName("unreadableOpenFolder");
    m_NotNow->setObjectName("unreadableNotNow");
    m_DontShowAgain->setObjectName("unreadableDontShowAgain");
    buttons->addWidget(m_NotNow);
    buttons->addWidget(m_OpenFolder);
    layout->addLayout(buttons);
    connect(m_NotNow, &QPushButton::clicked, this, &QWidget::close);
    connect(m_OpenFolder, &QPushButton::clicked, this, [this] {
        m_Host.OpenFolder(m_Path);
        // Both buttons end in close(), so closeEvent stores the box's state whichever was pressed.
        close();
    });
}

CUnreadableFolderWindow::~CUnreadableFolderWindow() = default;

bool CUnreadableFolderWindow::ShowForPath(const std::string& path) {
    // A true answer is already counted, so the window must be shown after it. While it is visible,
    // a second folder is refused and the first one's text and path stay.
    const std::optional<SPromptShowing> showing = m_Rule.ShowForPath(path, isVisible());
    if (!showing) return false;
    m_Path = path;
    m_Text->setText(QString::fromStdString(showing->text));
    // The window is reused, so a tick from an earlier showing would otherwise carry over.
    m_DontShowAgain->setChecked(false);
    m_DontShowAgain->setVisible(showing->dontShowAgainBox);
    m_NotNow->setVisible(showing->dismissButton);
    adjustSize();
    show();
    raise();
    activateWindow();
    return true;
}

void CUnreadableFolderWindow::closeEvent(QCloseEvent* event) {
    // isHidden() tells whether the box itself was hidden by ShowForPath; isVisible() would also
    // depend on the window being on screen.
    m_Rule.StoreSetting(!m_DontShowAgain->isHidden(), m_DontShowAgain->isChecked());
    QWidget::closeEvent(event);
}

}  // namespace velko::statusapp::windows
