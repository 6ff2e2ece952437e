// Test tool: the subscribe dialog with "use local files" offered, a project chosen and the
// box's help popover open, saved as one picture of the screen (the popover is a window of its
// own). The agent is a recording stand-in that answers with two projects.
//
//   velko_subscribe_dialog_shot --screenshot <picture.png>
//
// Prints "screenshot saved" and exits 0 when the picture was written.
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <cstring>

#include "client/common/projects/ProjectsList.h"
#include "client/common/projects/testing/RecordingPort.h"
#include "client/common/projects/ui/SubscribeProjectsDialog.h"
#include "client/common/ui/HelpPopover.h"
#include "platform/runloop/EventLoop.h"

int main(int argc, char** argv) {
    using namespace velko;
    if (argc != 3 || std::strcmp(argv[1], "--screenshot") != 0) {
        std::fprintf(stderr, "usage: %s --screenshot <picture.png>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    // Only the explicit exit calls in the timer handler end the run, so a closing window cannot
    // cut it short with a status of its own.
    QApplication::setQuitOnLastWindowClosed(false);
    const QString picture = QString::fromLocal8Bit(argv[2]);

    platform::CEventLoop loop;
    projects::testing::CRecordingPort port;
    projects::CProjectsList list(port, loop, std::string(), [] {
        projects::SProjectsSettings settings;
        settings.Me = {"ann"};
        settings.MasterProjectFolder = "/nonexistent/Projects";
        return settings;
    });
    auto* dialog = new projects::CSubscribeProjectsDialog(port, loop, list, true, nullptr, nullptr, [] {
        projects::SSubscriptionSettings settings;
        settings.SelectiveSync = true;
        settings.ProjectLoader = true;
        return settings;
    });
    // The loader does nothing and never calls its populated callback, so no project is really
    // loaded from local files.
    dialog->SetProjectLoader([](const std::vector<projects::CProject>&, QWidget*, projects::CSubscribeProjects::TPopulated) {});
    dialog->Open();
    dialog->move(40, 200);
    // Qt's exec does not run this loop here, so its work advances only when pumped: once after the
    // answer below and again on each timer tick.
    const auto pump = [&loop] {
        for (int i = 0; i < 3; ++i) loop.RunInMode(0, false);
    };
    // The sizes are in bytes: 52428800 is 50 * 1024 * 1024, and 2048 is 2 * 1024.
    port.Deliver("sync_response",
                 {{"command", "not-subscribed-projects"},
                  {"result", "0"},
                  {"project-list",
                   "<project-list><project><id>1</id><name>Field Notes</name><owner>Bob</owner>"
                   "<total-size>52428800</total-size><known>0</known></project><project><id>2</id><name>Site "
                   "Plans</name><owner>Ann</owner><total-size>2048</total-size><known>0</known></project>"
                   "</project-list>"}});
    pump();

    int steps = 0;
    QTimer poll;
    // The steps are spread over ticks so that Qt can lay out and paint between them. At 150 ms a
    // tick, the project is chosen at about 300 ms, the popover opens at 600 ms and the picture is
    // taken at 1200 ms.
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        ++steps;
        pump();
        if (steps == 2) {
            // With an empty list the selection is skipped, yet the box is still checked and the
            // run goes on.
            if (QTreeWidgetItem* row = dialog->List()->topLevelItem(0)) row->setSelected(true);
            dialog->UseLocalFiles()->setChecked(true);
        } else if (steps == 4) {
            dialog->LocalFilesPopover()->Show();
        } else if (steps == 8) {
            const bool shown = dialog->LocalFilesPopover()->IsShown();
            // Window id 0 grabs the whole screen, which brings in the popover as well as the
            // dialog.
            const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
            // A popover that has closed by now counts as failure, and nothing is written; a failed
            // save ends with status 1 too.
            if (shown && shot.save(picture, "PNG")) {
                std::printf("screenshot saved %s\n", argv[2]);
                std::fflush(stdout);
                app.exit(0);
            } else {
                std::fprintf(stderr, "no picture (popover shown: %d)\n", shown);
                app.exit(1);
            }
        }
    });
    poll.start(150);
    const int status = app.exec();
    // Deleted by hand because it has no parent, and before the list, port and loop it was given go
    // out of scope.
    delete dialog;
    return status;
}
