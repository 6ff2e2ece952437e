#pragma once
// The one QApplication of a widget test binary, made on first use with the offscreen platform
// unless the environment names another: widget tests never need a display.
#include <QApplication>

namespace velko::ui::testing {

inline QApplication& UiTestApp() {
    static int argc = 1;
    static char name[] = "velko_clientui_tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: Qt's own globals (input devices) go before function-local statics would.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace velko::ui::testing
