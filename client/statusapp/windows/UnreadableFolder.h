#pragma once
// The prompt shown when backup cannot read a folder it was asked to back up ("add-fda" from the
// agent: the system refused the scan). This system has no privacy list a program could be added
// to, so the prompt names the folder and offers to open it (its permissions are the user's to
// fix). At most once a day per run of the tray, counted in the first account's settings
// ("add_to_fda_shown_count"); from the fourth showing on the user may turn it off for good ("-1").
// The settings program's mode has nothing to ask for here and never shows.
//
// Thread: the GUI thread. The day is measured on the loop's clock.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <optional>
#include <string>

#include "platform/runloop/EventLoop.h"

namespace velko::statusapp::windows {

class ITrayHost;

inline constexpr double kPromptIntervalSeconds = 86400.0;
inline constexpr char kShownCountKey[] = "add_to_fda_shown_count";
inline constexpr char kShownCountPaneKey[] = "add_to_fda_shown_count_prefpane";

struct SPromptShowing {
    std::string text;
    bool dontShowAgainBox = false;  // from the fourth showing on
    bool dismissButton = true;      // the first three showings
    bool operator==(const SPromptShowing&) const = default;
};

// "Backup cannot read folder %@ (permission denied)".
std::string UnreadableFolderText(const std::string& path);

// The counting and the once-a-day rule.
class CUnreadableFolderRule {
public:
    CUnreadableFolderRule(platform::CEventLoop& loop, ITrayHost& host) : m_Loop(loop), m_Host(host) {}
    // What to show for the path, counted; none when the prompt stays away.
    std::optional<SPromptShowing> ShowForPath(const std::string& path, bool alreadyShown);
    // The settings program's mode: never (there is no access to grant).
    static bool ShowForPreferencePane() { return false; }
    // The window closed: "-1" when the box was offered and ticked.
    void StoreSetting(bool boxVisible, bool boxChecked);

private:
    platform::CEventLoop& m_Loop;
    ITrayHost& m_Host;
    std::optional<double> m_LastShown;  // the distant past until the first showing
};

class CUnreadableFolderWindow : public QWidget {
    Q_OBJECT
public:
    CUnreadableFolderWindow(platform::CEventLoop& loop, ITrayHost& host);
    ~CUnreadableFolderWindow() override;

    // Shows the prompt for the folder when the rule lets it; true when it is shown.
    bool ShowForPath(const std::string& path);

    QLabel* Text() const { return m_Text; }
    QCheckBox* DontShowAgain() const { return m_DontShowAgain; }
    QPushButton* NotNow() const { return m_NotNow; }
    QPushButton* OpenFolder() const { return m_OpenFolder; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CUnreadableFolderRule m_Rule;
    ITrayHost& m_Host;
    std::string m_Path;
    QLabel* m_Text = nullptr;
    QCheckBox* m_DontShowAgain = nullptr;
    QPushButton* m_NotNow = nullptr;
    QPushButton* m_OpenFolder = nullptr;
};

}  // namespace velko::statusapp::windows
