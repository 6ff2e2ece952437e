#include "client/common/webui/WebApiAlerts.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>
#include <QWidget>

#include <algorithm>

#include "client/common/ui/AutomationNames.h"

namespace velko::ui {

namespace {

// Cut by characters, not bytes, so that a cut never splits a UTF-8 sequence.
QString Bounded(const std::string& text) {
    QString bounded = QString::fromStdString(text);
    if (bounded.size() <= qsizetype(kMaxAlertTextLength)) return bounded;
    qsizetype cut = qsizetype(kMaxAlertTextLength);
    if (bounded.at(cut - 1).isHighSurrogate()) --cut;
    return bounded.left(cut) + QChar(0x2026);
}

}  // namespace

CWebApiAlerts::CWebApiAlerts(QWidget* parent)
    : m_Parent(parent), m_HadParent(parent != nullptr), m_Gui(std::make_unique<QObject>()) {}

CWebApiAlerts::~CWebApiAlerts() {
    // Alerts still queued for m_Gui go with it.
    m_Gui.reset();
    for (const QPointer<QMessageBox>& box : m_Open)
        if (box) delete box.data();
}

void CWebApiAlerts::ShowAlert(EStyle style, const std::string& title, const std::string& message,
                              const std::string& button) {
    if (QThread::currentThread() != m_Gui->thread()) {
        QMetaObject::invokeMethod(
            m_Gui.get(), [this, style, title, message, button] { ShowAlert(style, title, message, button); },
            Qt::QueuedConnection);
        return;
    }
    // A parent that went away leaves the alert nowhere to show: dropped, not shown parentless.
    if (m_HadParent && !m_Parent) return;
    // An answered box is hidden at once and deleted later: it no longer counts as open.
    m_Open.erase(std::remove_if(m_Open.begin(), m_Open.end(),
                                [](const QPointer<QMessageBox>& box) { return !box || !box->isVisible(); }),
                 m_Open.end());
    const QMessageBox::Icon icon = style == EStyle::kCritical ? QMessageBox::Critical : QMessageBox::Warning;
    const QString titleText = Bounded(title);
    const QString messageText = Bounded(message);
    for (const QPointer<QMessageBox>& box : m_Open) {
        if (box->icon() == icon && box->windowTitle() == titleText && box->text() == messageText) {
            box->raise();
            box->activateWindow();
            return;
        }
    }
    auto* box = new QMessageBox(icon, titleText, messageText, QMessageBox::NoButton, m_Parent.data());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setAccessibleName(titleText);
    const std::string buttonTitle = button.empty() ? std::string("OK") : button;
    QPushButton* ok = box->addButton(Bounded(buttonTitle), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    AssignAutomationNames(box);
    m_Open.emplace_back(box);
    // Window modal: over the parent's window only, and with no parent over nothing at all.
    box->open();
}

std::vector<QMessageBox*> CWebApiAlerts::OpenAlerts() const {
    std::vector<QMessageBox*> open;
    for (const QPointer<QMessageBox>& box : m_Open)
        if (box && box->isVisible()) open.push_back(box.data());
    return open;
}

}  // namespace velko::ui
