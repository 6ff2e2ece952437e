/*
 * Builds a QMessageBox from a description, opens it without blocking and turns the way it ends
 * into an answer by position. The finished handler looks the clicked button up in the list of
 * added ones, so that list must keep the order of the titles.
 */
#include "client/common/ui/MessageBox.h"

#include <QAbstractButton>
#include <QPushButton>
#include <memory>

#include "client/common/ui/AutomationNames.h"

namespace velko::ui {

QMessageBox* ShowWindowModalMessageBox(QWidget* parent, const SMessageBox& box, std::function<void(int)> done) {
    auto* message = new QMessageBox(box.icon, box.title, box.text, QMessageBox::NoButton, parent);
    message->setAttribute(Qt::WA_DeleteOnClose);
    message->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    if (!box.informativeText.isEmpty()) message->setInformativeText(box.informativeText);
    QStringList titles = box.buttons.isEmpty() ? QStringList{QObject::tr("OK")} : box.buttons;
    QList<QAbstractButton*> buttons;
    for (qsizetype i = 0; i < titles.size(); ++i) {
        // Roles only order the buttons on the platform's side; the answer is by position.
        auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        buttons.append(message->addButton(titles[i], role));
    }
    message->setDefaultButton(qobject_cast<QPushButton*>(buttons.first()));
    // With three buttons, an escapeButton of -1 or 7 gives escape = 2, and dismissing the box
    // answers 1002.
    const qsizetype escape =
        box.escapeButton >= 0 && box.escapeButton < buttons.size() ? box.escapeButton : buttons.size() - 1;
    message->setEscapeButton(buttons[escape]);
    AssignAutomationNames(message);

    // Held by pointer because the handler's own captures are const; a second finished signal then
    // calls nothing.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(message, &QMessageBox::finished, message,
                     [message, buttons, escape, answered, done = std::move(done)](int) {
                         if (*answered) return;
                         *answered = true;
                         qsizetype index = buttons.indexOf(message->clickedButton());
                         // Without a click clickedButton can be null and indexOf gives -1.
                         if (index < 0) index = escape;
                         if (done) done(kFirstButtonReturn + static_cast<int>(index));
                     });
    message->open();
    return message;
}

}  // namespace velko::ui
