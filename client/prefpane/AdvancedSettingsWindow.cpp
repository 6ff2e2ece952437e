/*
 * Builds the dialog and ties its controls to a CAdvancedSettings model. A click goes to the model
 * first, and Show then copies the model's state back to the check boxes, so the rules between the
 * switches stay in the model. Changes stay in the model until the window closes, when done() saves
 * them. The uninstall button saves by itself before starting the program, and m_Saved keeps the
 * two paths from saving twice.
 */
#include "client/prefpane/AdvancedSettingsWindow.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace velko::prefpane {

CAdvancedSettingsWindow::CAdvancedSettingsWindow(std::function<client::zmrAgentSettings*()> settings,
                                                 IAgentNotifier& notifier, TStartProgram startProgram,
                                                 std::string uninstaller, QWidget* parent)
    : QDialog(parent),
      m_Model(std::move(settings), notifier),
      m_StartProgram(std::move(startProgram)),
      m_Uninstaller(std::move(uninstaller)) {
    setWindowTitle(tr("Advanced Settings"));
    setAccessibleName(tr("Advanced Settings"));
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);

    m_Badge = new QCheckBox(tr("Show the lock badge beside office documents"), this);
    m_Locking = new QCheckBox(tr("Lock office documents on the service while they are edited"), this);
    m_Mirroring = new QCheckBox(tr("Show pop-ups while the display is mirrored"), this);
    m_Badge->setAccessibleName(tr("Lock badge"));
    // The badge's connection to LibreOffice is read by LibreOffice when it starts.
    m_Badge->setToolTip(tr("LibreOffice follows a change of this setting from its next start."));
    m_Locking->setAccessibleName(tr("Smart locking"));
    m_Mirroring->setAccessibleName(tr("Pop-ups while mirroring"));
    layout->addWidget(m_Badge);
    auto* indented = new QHBoxLayout;
    indented->addSpacing(24);
    indented->addWidget(m_Locking);
    layout->addLayout(indented);
    layout->addWidget(m_Mirroring);

    m_Reset = new QPushButton(tr("Reset \u201cDon't Show Again\u201d Choices"), this);
    m_Reset->setAccessibleName(tr("Reset don't show again choices"));
    layout->addWidget(m_Reset, 0, Qt::AlignLeft);
    layout->addStretch();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    m_Uninstall = buttons->addButton(tr("Uninstall\u2026"), QDialogButtonBox::ActionRole);
    // An empty path leaves nothing to start, so the button is created but hidden.
    m_Uninstall->setVisible(!m_Uninstaller.empty());
    layout->addWidget(buttons);

    // Show follows because the badge also changes locking: unticking it must untick and disable
    // the second box.
    connect(m_Badge, &QCheckBox::toggled, this, [this](bool on) {
        m_Model.SetSmartBadge(on);
        Show();
    });
    // If the model refuses the change, Show puts the old tick back.
    connect(m_Locking, &QCheckBox::toggled, this, [this](bool on) {
        m_Model.SetSmartLocking(on);
        Show();
    });
    // No refresh is needed, since this value affects no other switch and the model always accepts
    // it.
    connect(m_Mirroring, &QCheckBox::toggled, this, [this](bool on) { m_Model.SetMirroringPopups(on); });
    connect(m_Reset, &QPushButton::clicked, this, [this] { m_Model.ResetDontShowDialogs(); });
    // The Close button has the reject role, so it arrives here and goes through reject() to
    // done().
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_Uninstall, &QPushButton::clicked, this, [this] {
        // Set before reject(), which ends in done() and would otherwise save and notify a second
        // time.
        m_Saved = true;
        m_Model.Save();
        // Runs after Save, so the settings are written before the other program starts. The
        // callback may be empty, and its result is not used: the window closes either way.
        if (m_StartProgram) m_StartProgram({m_Uninstaller});
        reject();
    });

    // Filled last, when all the controls that Show touches exist.
    m_Model.Load();
    Show();
}

void CAdvancedSettingsWindow::Show() {
    const SAdvancedSwitches& s = m_Model.Switches();
    // Blocks the toggled signals until the function returns. Without this, setChecked would call
    // the handlers above, which write to the model and call Show again while it is still copying.
    const QSignalBlocker b1(m_Badge), b2(m_Locking), b3(m_Mirroring);
    m_Badge->setChecked(s.smartBadge);
    m_Badge->setEnabled(s.smartBadgeEnabled);
    m_Locking->setChecked(s.smartLocking);
    m_Locking->setEnabled(s.smartLockingEnabled);
    m_Mirroring->setChecked(s.mirroringPopups);
}

// QDialog sends accept, reject, Escape and the title bar's close through done(), so saving here
// covers every way out. The flag is not cleared again, so one window object saves at most once. A
// failed save does not keep the window open.
void CAdvancedSettingsWindow::done(int result) {
    if (!m_Saved) {
        m_Saved = true;
        m_Model.Save();
    }
    QDialog::done(result);
}

}  // namespace velko::prefpane
