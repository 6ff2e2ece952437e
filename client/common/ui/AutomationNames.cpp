/*
 * Derives names for widgets and actions from their class and visible text and assigns them through
 * a whole object tree. AssignAutomationNames walks the tree, AutomationName puts the class before
 * the label, and AutomationLabel picks the text by the kind of object. Names already set are kept,
 * so a second run does not rename what the first one named.
 */
#include "client/common/ui/AutomationNames.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTextDocumentFragment>
#include <QWidget>

#include "client/common/ui/Branding.h"

namespace velko::ui {

namespace {

// "&Save" → "Save", "R&&D" → "R&D".
QString WithoutMnemonic(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Skips the "&" and copies the character after it unseen, which is how "&&" yields one
        // "&". A "&" at the very end has nothing to mark and is kept.
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

QString StringValue(const QObject* object) {
    if (auto* label = qobject_cast<const QLabel*>(object)) {
        const QString text = label->text();
        // Rich text is reduced to its plain words, so no markup gets into a name.
        return Qt::mightBeRichText(text) ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
    }
    if (auto* line = qobject_cast<const QLineEdit*>(object)) return line->text();
    return {};
}

QString Title(const QObject* object) {
    if (auto* button = qobject_cast<const QAbstractButton*>(object)) return WithoutMnemonic(button->text());
    if (auto* action = qobject_cast<const QAction*>(object)) return WithoutMnemonic(action->text());
    if (auto* menu = qobject_cast<const QMenu*>(object)) return WithoutMnemonic(menu->title());
    if (auto* group = qobject_cast<const QGroupBox*>(object)) return WithoutMnemonic(group->title());
    if (auto* widget = qobject_cast<const QWidget*>(object); widget && widget->isWindow())
        return widget->windowTitle();
    return {};
}

bool HasStringValue(const QObject* object) {
    return qobject_cast<const QLabel*>(object) || qobject_cast<const QLineEdit*>(object);
}
// Must accept the same kinds as Title: a kind missing here would get the placeholder label instead
// of its title.
bool HasTitle(const QObject* object) {
    return qobject_cast<const QAbstractButton*>(object) || qobject_cast<const QAction*>(object) ||
           qobject_cast<const QMenu*>(object) || qobject_cast<const QGroupBox*>(object) ||
           (qobject_cast<const QWidget*>(object) && static_cast<const QWidget*>(object)->isWindow());
}

}  // namespace

// The kind of object decides, not whether it has text: an empty label goes on to its image name,
// while the placeholder is for objects that are neither text nor title holders. simplified() turns
// line breaks and runs of spaces into single spaces.
QString AutomationLabel(const QObject* object) {
    QString label = HasStringValue(object) ? StringValue(object)
                    : HasTitle(object)     ? Title(object)
                                           : QStringLiteral("title-stringValue");
    label = label.simplified();
    if (label.isEmpty()) label = object->property(kBrandingImageProperty).toString();
    return label;
}

QString AutomationName(const QObject* object) {
    QString className = QString::fromLatin1(object->metaObject()->className());
    // "velko::ui::CPanel" becomes "CPanel"; without "::" the name stays whole.
    qsizetype colons = className.lastIndexOf(QLatin1String("::"));
    if (colons >= 0) className = className.mid(colons + 2);
    return className + QLatin1Char('_') + AutomationLabel(object);
}

void AssignAutomationNames(QObject* root) {
    if (!root) return;
    auto* widget = qobject_cast<QWidget*>(root);
    if (widget || qobject_cast<QAction*>(root)) {
        if (root->objectName().isEmpty()) root->setObjectName(AutomationName(root));
        if (widget && widget->accessibleName().isEmpty()) {
            const QString label = AutomationLabel(root);
            // The placeholder would tell a screen reader's user nothing, so it goes into object
            // names only.
            if (label != QLatin1String("title-stringValue")) widget->setAccessibleName(label);
        }
    }
    // Other objects, such as layouts, get no name but are still walked through.
    for (QObject* child : root->children()) AssignAutomationNames(child);
}

}  // namespace velko::ui
