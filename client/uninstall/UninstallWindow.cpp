/*
 * Shows one uninstall run and turns clicks into calls on the uninstaller. A click on Uninstall
 * starts it; the uninstaller then calls back through Ask and Progress and ends in Finished or
 * Cancelled. The buttons follow that path: Uninstall is disabled by its own click and comes back
 * on Cancelled, Close is disabled by each progress step, and Copy appears together with the
 * summary. Until SetUninstaller has been called, a click does nothing.
 */
#include "client/uninstall/UninstallWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/common/ui/Branding.h"
#include "client/common/ui/MessageBox.h"

namespace velko::uninstall {

namespace {
QString Q(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

CUninstallWindow::CUninstallWindow(QWidget* parent) : QWidget(parent) {
    setWindowTitle(tr("Uninstall $(BRAND_LONG_NAME)"));
    setAccessibleName(tr("Uninstall $(BRAND_LONG_NAME)"));
    auto* layout = new QVBoxLayout(this);

    auto* intro = new QLabel(
        tr("This removes $(BRAND_LONG_NAME) from your user account: the tray application and its agents are "
           "stopped, and you choose whether your settings and synced project folders are kept.\n\n"
           "The programs themselves are removed with the package manager afterwards."),
        this);
    intro->setWordWrap(true);
    // A QLabel left to itself guesses the format and may read text that looks like markup as rich
    // text.
    intro->setTextFormat(Qt::PlainText);
    layout->addWidget(intro);

    m_Status = new QLabel(this);
    m_Status->setObjectName(QStringLiteral("status"));
    m_Status->setAccessibleName(tr("Status"));
    m_Status->setTextFormat(Qt::PlainText);
    m_Status->setWordWrap(true);
    layout->addWidget(m_Status);

    m_Summary = new QPlainTextEdit(this);
    m_Summary->setReadOnly(true);
    m_Summary->setObjectName(QStringLiteral("summary"));
    m_Summary->setAccessibleName(tr("What was done"));
    m_Summary->setVisible(false);
    // While the summary is hidden, the spacer added after it takes the free height and keeps the
    // buttons at the bottom. Once shown, the summary's stretch factor of 1 wins over the spacer's
    // 0 and it gets that height.
    layout->addWidget(m_Summary, 1);
    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_Copy = new QPushButton(tr("Copy Command"), this);
    m_Copy->setAccessibleName(tr("Copy the removal command"));
    m_Copy->setObjectName(QStringLiteral("copyCommand"));
    m_Copy->setVisible(false);
    m_Close = new QPushButton(tr("Close"), this);
    m_Uninstall = new QPushButton(tr("Uninstall\u2026"), this);
    m_Uninstall->setObjectName(QStringLiteral("uninstall"));
    m_Uninstall->setDefault(true);
    buttons->addWidget(m_Copy);
    buttons->addWidget(m_Close);
    buttons->addWidget(m_Uninstall);
    layout->addLayout(buttons);

    connect(m_Uninstall, &QPushButton::clicked, this, [this] {
        if (!m_Uninstaller || m_Uninstaller->Running()) return;
        // Running() is still false while the questions are open, so the disabled button is what
        // keeps a second click from asking them again.
        m_Uninstall->setEnabled(false);
        m_Uninstaller->Start();
    });
    connect(m_Copy, &QPushButton::clicked, this, [this] {
        if (QClipboard* clipboard = QApplication::clipboard()) clipboard->setText(m_Command);
    });
    connect(m_Close, &QPushButton::clicked, this, &QWidget::close);
    resize(520, 320);
    // The placeholders become the account's brand now and after each branding change.
    ui::RegisterBrandedWindow(this);
    // Taken from the title again because the registration has put the brand in there; the name set
    // at the top still had the placeholder.
    setAccessibleName(windowTitle());
}

CUninstallWindow::~CUninstallWindow() = default;

void CUninstallWindow::Ask(const SUninstallQuestion& question, std::function<void(int)> answer) {
    ui::SMessageBox box;
    box.title = ui::CBranding::Instance().ProcessString(tr("Uninstall $(BRAND_LONG_NAME)"));
    box.text = Q(question.title);
    box.informativeText = Q(question.text);
    box.icon = QMessageBox::Critical;
    // The order is kept, since the uninstaller knows the answer only by the button's index.
    for (const std::string& button : question.buttons) box.buttons << Q(button);
    box.escapeButton = 0;
    ui::ShowWindowModalMessageBox(this, box, [answer = std::move(answer)](int result) {
        // Turns the box's result into that index: kFirstButtonReturn + 2 gives 2, and a value
        // below kFirstButtonReturn gives -1, which the uninstaller treats as a cancel.
        answer(result >= ui::kFirstButtonReturn ? result - ui::kFirstButtonReturn : -1);
    });
}

void CUninstallWindow::Progress(const std::string& step) {
    m_Status->setText(Q(step));
    m_Close->setEnabled(false);
}

void CUninstallWindow::Finished(const SUninstallSummary& summary) {
    QString text;
    // Problems come first, so that they are in view without scrolling past the list of what was
    // done.
    for (const std::string& line : summary.problems) text += Q(line) + QLatin1Char('\n');
    for (const std::string& line : summary.lines) text += Q(line) + QLatin1Char('\n');
    m_Summary->setPlainText(text);
    m_Summary->setVisible(true);
    // Kept for the Copy button's handler, which puts it on the clipboard without the sentence
    // around it.
    m_Command = Q(summary.removalCommand);
    m_Status->setText(summary.problems.empty() ? tr("Your account's part is removed.")
                                               : tr("Done, with the problems listed below."));
    m_Copy->setVisible(true);
    m_Close->setEnabled(true);
    m_Uninstall->setVisible(false);
    m_Close->setDefault(true);
    // Close has to be enabled before this, as a disabled widget does not take the focus.
    m_Close->setFocus();
}

void CUninstallWindow::Cancelled() {
    m_Status->setText(tr("Nothing was removed."));
    m_Uninstall->setEnabled(true);
    m_Close->setEnabled(true);
}

}  // namespace velko::uninstall
