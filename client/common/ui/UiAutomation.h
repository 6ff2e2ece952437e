#pragma once
// The test automation interface of the desktop programs, on the session bus: end-to-end tests
// list the widgets by object name, click them, set and read their texts and states. Only builds
// made for tests contain it (VELKO_UI_AUTOMATION, defined with VELKO_TEST_HOOKS); other builds
// have neither this interface nor any code of it.
//
//   bus name      given to StartUiAutomation, else $VELKO_UI_AUTOMATION_NAME (the test that
//                 starts the program chooses it), else "com.velko.UiAutomation.p<pid>"
//   object path   /com/velko/UiAutomation
//   interface     com.velko.UiAutomation
//   List() → as               "<object name>\t<class>" of every named widget and action of
//                              the program's top-level windows, visible or not
//   Click(s name) → b          clicks a button, checks a check box, triggers an action
//   SetText(s name, s) → b     line edits, text edits, spin boxes, combo boxes (by item text),
//                              lists and tables (selects the first row with a cell of that text)
//   Text(s name) → s           the widget's text ("" when it has none or is not found)
//   State(s name) → a{sv}      "class", "enabled", "visible", "checked", "text" (empty when
//                              not found)
//
// The calls run on the GUI thread between events, like a user's clicks. Objects are found by
// their object name (AssignAutomationNames gives every widget one); the first match in window
// order wins.
#ifdef VELKO_UI_AUTOMATION
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace velko::ui {

inline constexpr char kUiAutomationPath[] = "/com/velko/UiAutomation";
inline constexpr char kUiAutomationInterface[] = "com.velko.UiAutomation";

class CUiAutomation : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.velko.UiAutomation")
public:
    explicit CUiAutomation(QObject* parent = nullptr) : QObject(parent) {}

public slots:
    QStringList List() const;
    bool Click(const QString& name);
    bool SetText(const QString& name, const QString& text);
    QString Text(const QString& name) const;
    QVariantMap State(const QString& name) const;
};

// Registers the interface on the session bus under `busName` (empty: as above). False when
// the bus or the name cannot be had. The object lives until the application ends.
bool StartUiAutomation(const QString& busName = QString());

}  // namespace velko::ui
#endif
