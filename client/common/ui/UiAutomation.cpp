/*
 * Lets a test on the session bus read and operate the program's widgets and actions by object
 * name. Each call searches the live object tree again, so nothing is cached between calls and a
 * widget created or renamed a moment ago is found. What is then done depends on the object's Qt
 * type, tried in turn with qobject_cast; a type no branch handles gives false or an empty text.
 * StartUiAutomation has to run once the application object exists, and the calls are answered only
 * while its event loop runs.
 */
#include "client/common/ui/UiAutomation.h"

#ifdef VELKO_UI_AUTOMATION
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDBusConnection>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>
#include <unistd.h>

#include "common/base/Logger.h"

namespace velko::ui {

namespace {

// Every widget and action of the program's windows, windows first, in a stable order.
QList<QObject*> AllObjects() {
    // The list holds raw pointers, valid only until a slot or event deletes a widget, so callers
    // use it at once and don't keep it.
    QList<QObject*> out;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        out.append(window);
        // findChildren searches all levels; the test below drops layouts, timers and other objects
        // that are neither widget nor action.
        for (QObject* child : window->findChildren<QObject*>())
            if (qobject_cast<QWidget*>(child) || qobject_cast<QAction*>(child)) out.append(child);
    }
    return out;
}

QObject* Find(const QString& name) {
    // Unnamed objects have an empty object name, so an empty search would otherwise return the
    // first of them.
    if (name.isEmpty()) return nullptr;
    for (QObject* object : AllObjects())
        if (object->objectName() == name) return object;
    return nullptr;
}

// Null needs no check: qobject_cast of null is null, so every branch is passed over and the result
// is empty. Text() relies on this for an unknown name.
QString TextOf(const QObject* object) {
    if (auto* b = qobject_cast<const QAbstractButton*>(object)) return b->text();
    if (auto* l = qobject_cast<const QLabel*>(object)) return l->text();
    if (auto* e = qobject_cast<const QLineEdit*>(object)) return e->text();
    if (auto* t = qobject_cast<const QTextEdit*>(object)) return t->toPlainText();
    if (auto* p = qobject_cast<const QPlainTextEdit*>(object)) return p->toPlainText();
    if (auto* c = qobject_cast<const QComboBox*>(object)) return c->currentText();
    if (auto* s = qobject_cast<const QAbstractSpinBox*>(object)) return s->text();
    if (auto* g = qobject_cast<const QGroupBox*>(object)) return g->title();
    if (auto* a = qobject_cast<const QAction*>(object)) return a->text();
    if (auto* w = qobject_cast<const QWidget*>(object); w && w->isWindow()) return w->windowTitle();
    return {};
}

}  // namespace

QStringList CUiAutomation::List() const {
    QStringList out;
    for (QObject* object : AllObjects())
        if (!object->objectName().isEmpty())
            out.append(object->objectName() + QLatin1Char('\t') + QString::fromLatin1(object->metaObject()->className()));
    return out;
}

bool CUiAutomation::Click(const QString& name) {
    QObject* object = Find(name);
    if (auto* button = qobject_cast<QAbstractButton*>(object)) {
        if (!button->isEnabled()) return false;
        // The slots connected directly to the button run inside click(), so their effects are in
        // place when the caller gets its answer.
        button->click();
        return true;
    }
    if (auto* action = qobject_cast<QAction*>(object)) {
        if (!action->isEnabled()) return false;
        action->trigger();
        return true;
    }
    return false;
}

bool CUiAutomation::SetText(const QString& name, const QString& text) {
    QObject* object = Find(name);
    if (auto* e = qobject_cast<QLineEdit*>(object)) {
        e->setText(text);
        // setText() emits textChanged but not textEdited, so slots that listen for the user's
        // edits would otherwise miss the new text.
        emit e->textEdited(text);  // as typing would
        return true;
    }
    if (auto* t = qobject_cast<QTextEdit*>(object)) return t->setPlainText(text), true;
    if (auto* p = qobject_cast<QPlainTextEdit*>(object)) return p->setPlainText(text), true;
    if (auto* c = qobject_cast<QComboBox*>(object)) {
        int index = c->findText(text);
        // A fixed list refuses a text it doesn't have; an editable box takes it as free text
        // below.
        if (index < 0 && !c->isEditable()) return false;
        if (index >= 0)
            c->setCurrentIndex(index);
        else
            c->setEditText(text);
        return true;
    }
    if (auto* s = qobject_cast<QAbstractSpinBox*>(object)) {
        // QAbstractSpinBox has no public setter for its text, so the text goes into its inner line
        // edit, and interpretText() then turns it into the value without waiting for Enter or a
        // loss of focus.
        if (auto* line = s->findChild<QLineEdit*>()) line->setText(text);
        s->interpretText();
        return true;
    }
    // Lists and tables: the first row with a cell showing the text becomes the selection.
    if (auto* view = qobject_cast<QAbstractItemView*>(object); view && view->model() && view->selectionModel()) {
        const QAbstractItemModel* model = view->model();
        // Only rows directly under the root index are searched, not the children of tree items,
        // and the text must match exactly.
        for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
            for (int column = 0; column < model->columnCount(view->rootIndex()); ++column) {
                const QModelIndex index = model->index(row, column, view->rootIndex());
                if (model->data(index, Qt::DisplayRole).toString() != text) continue;
                view->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
                // NoUpdate moves the current cell but keeps the row selection made just before.
                view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
                return true;
            }
        }
        return false;
    }
    return false;
}

QString CUiAutomation::Text(const QString& name) const { return TextOf(Find(name)); }

QVariantMap CUiAutomation::State(const QString& name) const {
    QVariantMap state;
    QObject* object = Find(name);
    // An empty map means "not found": an object that is found has at least "class" and "text".
    if (!object) return state;
    state.insert(QStringLiteral("class"), QString::fromLatin1(object->metaObject()->className()));
    state.insert(QStringLiteral("text"), TextOf(object));
    if (auto* w = qobject_cast<QWidget*>(object)) {
        state.insert(QStringLiteral("enabled"), w->isEnabled());
        state.insert(QStringLiteral("visible"), w->isVisible());
    }
    if (auto* a = qobject_cast<QAction*>(object)) {
        state.insert(QStringLiteral("enabled"), a->isEnabled());
        state.insert(QStringLiteral("visible"), a->isVisible());
        state.insert(QStringLiteral("checked"), a->isChecked());
    }
    // Objects other than actions, buttons and group boxes get no "checked" entry at all.
    if (auto* b = qobject_cast<QAbstractButton*>(object)) state.insert(QStringLiteral("checked"), b->isChecked());
    if (auto* g = qobject_cast<QGroupBox*>(object)) state.insert(QStringLiteral("checked"), g->isChecked());
    return state;
}

bool StartUiAutomation(const QString& busName) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        VLOG(1, "UI automation: no session bus");
        return false;
    }
    QString name = busName;
    if (name.isEmpty()) name = qEnvironmentVariable("VELKO_UI_AUTOMATION_NAME");
    // The "p" is needed because a part of a D-Bus name can't begin with a digit: process 4321
    // becomes com.velko.UiAutomation.p4321.
    if (name.isEmpty()) name = QStringLiteral("com.velko.UiAutomation.p%1").arg(static_cast<qint64>(getpid()));
    // As a child of qApp the object is deleted with the application.
    auto* automation = new CUiAutomation(qApp);
    // The object goes on the bus before the name, so a client that waits for the name to appear
    // finds the object already there.
    if (!bus.registerObject(QString::fromLatin1(kUiAutomationPath), automation,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(name)) {
        VLOG(1, "UI automation: cannot register " << name.toStdString() << " on the session bus");
        bus.unregisterObject(QString::fromLatin1(kUiAutomationPath));
        delete automation;
        return false;
    }
    VLOG(3, "UI automation on the session bus as " << name.toStdString());
    return true;
}

}  // namespace velko::ui
#endif
