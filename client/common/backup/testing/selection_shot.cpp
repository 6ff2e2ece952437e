// Test tool: opens the backup selection window on an account folder and saves its picture once
// the sizes are computed.
//
//     velko_backup_selection_shot <account folder> <picture.png>
//
// The account's "storage_info.plist" says what is selected; the quota is 5 GiB. Prints
// "screenshot saved" and exits 0 when the picture was written.
#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

#include "client/common/backup/BackupSelectionWindow.h"

using namespace velko::client::backup;

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <account folder> <picture.png>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    const QString picture = QString::fromLocal8Bit(argv[2]);
    SBackupSelectionOptions o;
    o.accountFolder = argv[1];
    o.folderPatterns = std::vector<std::string>{};
    o.finished = [](bool, int64_t) {};
    auto* window = OpenBackupSelectionWindow(nullptr, std::move(o));
    int result = 1;
    // Polls the window's state; the picture is taken once its sizes are in.
    auto* poll = new QTimer(&app);
    int ticks = 0;
    QObject::connect(poll, &QTimer::timeout, &app, [&] {
        if (++ticks > 600) {
            fprintf(stderr, "sizes not computed in time\n");
            app.exit(1);
            return;
        }
        if (window->computationInProgress() || ticks < 5) return;
        poll->stop();
        if (window->grab().save(picture, "PNG")) {
            printf("screenshot saved %s\n", argv[2]);
            fflush(stdout);
            result = 0;
        }
        window->cancelSharingWindow();
        app.exit(result);
    });
    poll->start(100);
    app.exec();
    return result;
}
