#pragma once
// The advanced settings window: a thin view on CAdvancedSettings, modal to the settings window
// only (opened with open(), never exec). Closing it saves. "Uninstall…" saves, then starts the
// uninstaller program beside this one.
//
// GUI thread. The model is the window's own; the settings and notifier outlive it.
#include <QDialog>

#include <functional>
#include <string>
#include <vector>

#include "client/prefpane/AdvancedSettings.h"

class QCheckBox;
class QPushButton;

namespace velko::prefpane {

class CAdvancedSettingsWindow : public QDialog {
    Q_OBJECT
public:
    using TStartProgram = std::function<bool(const std::vector<std::string>& argv)>;

    // uninstaller: the uninstaller's path (empty: the button is hidden).
    CAdvancedSettingsWindow(std::function<client::zmrAgentSettings*()> settings, IAgentNotifier& notifier,
                            TStartProgram startProgram, std::string uninstaller, QWidget* parent);

    CAdvancedSettings& model() { return m_Model; }
    QCheckBox* badgeBox() { return m_Badge; }
    QCheckBox* lockingBox() { return m_Locking; }
    QCheckBox* mirroringBox() { return m_Mirroring; }
    QPushButton* resetButton() { return m_Reset; }
    QPushButton* uninstallButton() { return m_Uninstall; }

    void done(int result) override;

private:
    void Show();

    CAdvancedSettings m_Model;
    TStartProgram m_StartProgram;
    std::string m_Uninstaller;
    QCheckBox* m_Badge = nullptr;
    QCheckBox* m_Locking = nullptr;
    QCheckBox* m_Mirroring = nullptr;
    QPushButton* m_Reset = nullptr;
    QPushButton* m_Uninstall = nullptr;
    bool m_Saved = false;
};

}  // namespace velko::prefpane
