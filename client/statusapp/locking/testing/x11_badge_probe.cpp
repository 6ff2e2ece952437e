// Test tool for a desktop with a window manager: shows a stand-in LibreOffice document window,
// finds it again through the window manager's client list (EWMH) by its title, checks what it
// read (process, title, frame, active), places the lock badge beside the frame it found and
// saves a picture of the screen.
//
//   velko_x11_badge_probe --screenshot <picture.png>
//
// Prints "found <id> pid <pid> at <x>,<y> <w>x<h>", then "screenshot saved"; exits 0 when the
// window was found as shown and the picture was written, 1 otherwise.
#include <unistd.h>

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
#include "client/statusapp/locking/X11Windows.h"
#include "platform/runloop/EventLoop.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--screenshot") != 0) {
        std::fprintf(stderr, "usage: %s --screenshot <picture.png>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    const QString picture = QString::fromLocal8Bit(argv[2]);
    const std::string document = "/projects/team/a\"b'c;$(x).odt";

    QWidget office;
    office.setWindowTitle(QString::fromStdString("a\"b'c;$(x).odt - LibreOffice Writer"));
    auto* layout = new QVBoxLayout(&office);
    auto* text = new QTextEdit(&office);
    text->setPlainText("Quarterly plan\n\nThe badge beside this window shows the document's lock on the service.");
    layout->addWidget(text);
    office.setGeometry(60, 80, 640, 420);
    office.show();

    velko::statusapp::CX11Windows windows;
    if (!windows.Valid()) {
        std::printf("no EWMH window manager\n");
        return 1;
    }
    velko::platform::CEventLoop loop;
    velko::statusapp::SBadgeEnvironment environment;
    environment.loop = &loop;
    velko::statusapp::CLockBadgeWindow badge(environment);
    badge.setLockStatus(0);

    int steps = 0;
    bool found = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        ++steps;
        if (steps > 100) {
            std::printf("the window was not found\n");
            app.exit(1);
            return;
        }
        if (!found) {
            office.activateWindow();
            const auto snapshot = windows.Snapshot();
            const auto matched = velko::statusapp::MatchDocumentWindows({document, "/projects/other.odt"}, snapshot.windows);
            const auto it = matched.find(document);
            if (it == matched.end() || snapshot.active != it->second.id) return;
            const auto& w = it->second;
            std::printf("found %u pid %d at %.0f,%.0f %.0fx%.0f\n", w.id, w.pid, w.rect.x, w.rect.y, w.rect.width,
                        w.rect.height);
            if (w.pid != getpid() || w.rect.width < 640 || w.rect.height < 420 || matched.size() != 1) {
                std::printf("unexpected window values\n");
                app.exit(1);
                return;
            }
            found = true;
            badge.initWindowRect(w.rect);
            badge.show();
            steps = 100 - 8;
        } else if (steps == 100 - 5) {
            badge.togglePopOver();
        } else if (steps == 100 - 1) {
            const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
            if (!shot.save(picture, "PNG")) {
                app.exit(1);
                return;
            }
            std::printf("screenshot saved %s\n", argv[2]);
            std::fflush(stdout);
            app.exit(0);
        }
    });
    poll.start(150);
    return app.exec();
}
