// Test tool: a stand-in document window with the lock badge beside it and the badge's status
// popover open, saved as one picture of the screen.
//
//   velko_lock_badge_shot --screenshot <picture.png>
//
// Prints "screenshot saved" and exits 0 when the picture was written.
#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstring>

#include "client/statusapp/locking/LockBadgeWindow.h"
#include "platform/runloop/EventLoop.h"

// Drives a fixed timeline from one repeating timer inside the Qt event loop: the document window
// is shown first, then the badge is placed by that window's frame, then the popover is toggled,
// and last the screen is grabbed. Each stage leaves the earlier one a few ticks to be drawn. The
// exit code is 2 for wrong arguments and 1 when the picture can't be written.
int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--screenshot") != 0) {
        std::fprintf(stderr, "usage: %s --screenshot <picture.png>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    const QString picture = QString::fromLocal8Bit(argv[2]);

    QWidget office;
    office.setWindowTitle("plan.odt - LibreOffice Writer");
    office.setAccessibleName("Document");
    auto* layout = new QVBoxLayout(&office);
    auto* text = new QTextEdit(&office);
    text->setPlainText(
        "Quarterly plan\n\nThe team reviews the plan every Monday. Edits made here lock the document on the "
        "service, so nobody else overwrites them while it is open.");
    layout->addWidget(text);
    office.setGeometry(40, 60, 700, 450);
    office.show();

    // Declared before the badge and so destroyed after it, since the environment handed to the
    // badge points at this loop.
    velko::platform::CEventLoop loop;
    velko::statusapp::SBadgeEnvironment environment;
    environment.loop = &loop;
    velko::statusapp::CLockBadgeWindow badge(environment);
    badge.setLockStatus(2);

    // Counts ticks of 150 ms: 3 is about 450 ms after the start, 5 about 750 ms, 9 about 1350 ms.
    // Testing for equality runs each stage once.
    int steps = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        ++steps;
        if (steps == 3) {
            const QRect frame = office.frameGeometry();
            badge.initWindowRect({double(frame.x()), double(frame.y()), double(frame.width()), double(frame.height())});
            badge.show();
        } else if (steps == 5) {
            badge.togglePopOver();
        } else if (steps == 9) {
            // Window id 0 grabs the whole screen, not one window.
            const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
            if (shot.save(picture, "PNG")) {
                std::printf("screenshot saved %s\n", argv[2]);
                std::fflush(stdout);
                app.exit(0);
            } else {
                app.exit(1);
            }
        }
    });
    poll.start(150);
    return app.exec();
}
