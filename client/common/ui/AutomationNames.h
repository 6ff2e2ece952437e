#pragma once
// Object names for accessibility tools and the test automation: every widget and action of a
// tree that has no object name gets "<Class>_<label>", the label being its text, else its title,
// else the name of its branded image ("title-stringValue" when it has none of them); a widget
// without an accessible name gets its label as one. Names set by the program stay.
// GUI thread; run it once a window is built (after branding, so names show the branded texts).
#include <QObject>
#include <QString>

namespace velko::ui {

// The label an object is named after (its visible text, mnemonics removed), as described above.
QString AutomationLabel(const QObject* object);
// "<Class>_<label>": the class name without namespace (and without a leading "velko::…").
QString AutomationName(const QObject* object);
// Names the object and everything below it.
void AssignAutomationNames(QObject* root);

}  // namespace velko::ui
