/*
 * Asks the user to confirm a URL command, through a message box or, without windows, by refusing
 * at once. The box returns immediately and passes the result to the stored callback later.
 */
#include "client/statusapp/urlcommands/UrlConfirmation.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>

#include "client/common/agents/ProgramLog.h"
#include "client/common/ui/MessageBox.h"

namespace velko::statusapp {

bool CopyTextToClipboard(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    const QString value = QString::fromStdString(text);
    clipboard->setText(value);
    // Reads the text back, because setText itself reports no failure.
    return clipboard->text() == value;
}

void CNoWindowConfirmation::Confirm(const SUrlConfirmation& question, std::function<void(bool)> answer) {
    client::LogLine("INFO: no window to ask in: not confirmed: " + question.title);
    answer(false);
}

CUrlConfirmationBox::~CUrlConfirmationBox() {
    // The pointer turns null by itself once the box is deleted, so only a box still open is
    // closed.
    if (m_Box) m_Box->close();
}

void CUrlConfirmationBox::Confirm(const SUrlConfirmation& question, std::function<void(bool)> answer) {
    if (m_Box) {
        client::LogLine("INFO: another URL command's question is open: " + question.title);
        answer(false);
        return;
    }
    ui::SMessageBox box;
    box.title = QStringLiteral("Brimo Quillfen");
    box.text = QString::fromStdString(question.title);
    box.informativeText = QString::fromStdString(question.text);
    const QString action = QString::fromStdString(question.action);
    const QString cancel = QObject::tr("Cancel");
    // The result is a button position, so it must follow the order of the buttons below: the
    // action is first in an ordinary question and second in a destructive one, where Cancel takes
    // the first place.
    int confirming = ui::kFirstButtonReturn;
    if (question.destructive) {
        box.icon = QMessageBox::Warning;
        box.buttons = {cancel, action};
        box.escapeButton = 0;
        confirming = ui::kSecondButtonReturn;
    } else {
        box.icon = QMessageBox::Question;
        box.buttons = {action, cancel};
    }
    m_Box = ui::ShowWindowModalMessageBox(m_Parent.data(), box, [answer = std::move(answer), confirming](int result) {
        answer(result == confirming);
    });
    m_Box->setObjectName(QStringLiteral("url_command_question"));
}

}  // namespace velko::statusapp
