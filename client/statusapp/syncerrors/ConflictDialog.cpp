/*
 * Builds a small warning window around two file names and remembers in an INI file whether the
 * user wants to see it again. ShowIfWanted reads that file first and creates a dialog only if the
 * flag is not set. The dialog keeps the file's path, so that its done override can write the flag
 * back when the user closes it. A settings object is opened for each read or write and dropped at
 * once.
 */
#include "client/statusapp/syncerrors/ConflictDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QStyle>
#include <QVBoxLayout>

#include "client/common/ProgramConfig.h"

namespace velko::statusapp {

namespace {

QString ConflictL(const char* key, const char* english) { return QString::fromStdString(client::LocalizedText(key, english)); }

QLabel* BoldLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

}  // namespace

QString TrayPreferencesPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/brimo-quillfen/preferences.conf");
}

bool ShouldShowConflictDialog(const QString& preferencesFile) {
    const QSettings settings(preferencesFile, QSettings::IniFormat);
    // A missing key or file reads as false, so the dialog is shown until the user opts out.
    return !settings.value(kDontShowConflictKey, false).toBool();
}

// The key stores the opposite of the argument: show = false writes true.
void SetShouldShowConflictDialog(bool show, const QString& preferencesFile) {
    QSettings settings(preferencesFile, QSettings::IniFormat);
    settings.setValue(kDontShowConflictKey, !show);
    settings.sync();
}

CConflictDialog::CConflictDialog(const QString& oldName, const QString& newName, const QString& preferencesFile,
                                 QWidget* parent)
    : QDialog(parent), m_PreferencesFile(preferencesFile) {
    // Closing deletes the object, so a dialog must be created with new, and a pointer to it must
    // not be used after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("ConfirmationDialog");
    setWindowTitle(QStringLiteral("Quillfen"));
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
    icon->setAccessibleName(ConflictL("ConflictDialog.Caution", "Caution"));
    auto* texts = new QVBoxLayout;
    texts->addWidget(BoldLabel(ConflictL("ConflictDialog.InfoText", "A sync conflict file was created"), this));
    texts->addWidget(BoldLabel(ConflictL("ConflictDialog.AdditionalInfo",
                                 "Sync conflicts may happen when others update the same files as you. You may "
                                 "prevent this by using 'Lock for Me' on the file"),
                               this));
    auto* names = new QFormLayout;
    auto* oldLabel = new QLabel(oldName, this);
    auto* newLabel = new QLabel(newName, this);
    for (QLabel* l : {oldLabel, newLabel}) l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    names->addRow(ConflictL("ConflictDialog.OldFileLabel", "Old File:"), oldLabel);
    names->addRow(ConflictL("ConflictDialog.NewFileLabel", "New File:"), newLabel);
    texts->addLayout(names);
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(texts, 1);

    m_DontShowAgain = new QCheckBox(ConflictL("ConflictDialog.DontShowAgain", "Don't show this again"), this);
    m_DontShowAgain->setObjectName("dontShowAgain");
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    // accept ends in done, as does the reject that Escape or the window's close button triggers,
    // so the check box is read on each of these ways out.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_DontShowAgain);
    layout->addWidget(buttons);
}

CConflictDialog* CConflictDialog::ShowIfWanted(const QString& oldName, const QString& newName,
                                               const QString& preferencesFile) {
    if (!ShouldShowConflictDialog(preferencesFile)) return nullptr;
    auto* dialog = new CConflictDialog(oldName, newName, preferencesFile);
    // The size must be settled before the move, which centres by the dialog's own rectangle. On a
    // 1920x1040 area at the origin, a 400x200 dialog goes to (959-199, 519-99) = (760, 420).
    dialog->adjustSize();
    if (const QScreen* screen = QApplication::primaryScreen()) {
        dialog->move(screen->availableGeometry().center() - dialog->rect().center());
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

void CConflictDialog::done(int result) {
    // Only a ticked box writes to the file; closing with it unticked leaves the stored value
    // alone.
    if (m_DontShowAgain->isChecked()) SetShouldShowConflictDialog(false, m_PreferencesFile);
    QDialog::done(result);
}

}  // namespace velko::statusapp
