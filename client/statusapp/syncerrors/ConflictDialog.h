#pragma once
// The dialog that explains a sync conflict: the agent kept a conflict copy under a new name. It
// shows the old and the new name, and a "don't show again" box whose choice is kept in the
// tray's own preferences ("velko-dont-show-sync-conflict-resolved"); the popup about the conflict
// is shown either way. Not modal; it deletes itself when closed.
//
// GUI thread.
#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;

namespace velko::statusapp {

inline constexpr char kDontShowConflictKey[] = "velko-dont-show-sync-conflict-resolved";

// The tray's preferences file: $XDG_CONFIG_HOME/brimo-quillfen/preferences.conf.
QString TrayPreferencesPath();
// False once the user asked not to see the dialog again.
bool ShouldShowConflictDialog(const QString& preferencesFile = TrayPreferencesPath());
void SetShouldShowConflictDialog(bool show, const QString& preferencesFile = TrayPreferencesPath());

class CConflictDialog : public QDialog {
    Q_OBJECT
public:
    CConflictDialog(const QString& oldName, const QString& newName,
                    const QString& preferencesFile = TrayPreferencesPath(), QWidget* parent = nullptr);

    // Shows a new dialog unless the user asked not to see it again; the dialog, or nullptr.
    static CConflictDialog* ShowIfWanted(const QString& oldName, const QString& newName,
                                         const QString& preferencesFile = TrayPreferencesPath());

    QCheckBox* DontShowAgainBox() const { return m_DontShowAgain; }

protected:
    void done(int result) override;

private:
    QCheckBox* m_DontShowAgain = nullptr;
    QString m_PreferencesFile;
};

}  // namespace velko::statusapp
