#pragma once
// The one QApplication of a widget test binary, made on first use with the offscreen platform
// unless the environment names another: widget tests never need a display.
#include <QApplication>
#include <QDir>

#include <cstdlib>
#include <filesystem>

namespace velko::ui::testing {

inline QApplication& UiTestApp() {
    static int argc = 1;
    static char name[] = "velko_clientui_tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Without a session's runtime folder Qt makes "runtime-<user>" in the temporary folder and
    // leaves it there; a private one goes when the binary ends.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        static std::string runtime = (QDir::tempPath() + "/velko-ui-runtime-XXXXXX").toStdString();
        if (mkdtemp(runtime.data()) != nullptr) {
            qputenv("XDG_RUNTIME_DIR", runtime.c_str());
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(runtime, ignored);
            });
        }
    }
    // Never destroyed: Qt's own globals (input devices) go before function-local statics would.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace velko::ui::testing
