// Test tool: opens the backup selection window offscreen on an account folder, checks one more
// folder in it once the sizes are in, and presses OK, as a user would.
//
//     velko_backup_selection_drive <account folder> <agent id> <folder to check>
//
// Prints "stored <bytes>" and exits 0 when OK stored the selection; 1 otherwise.
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

#include "client/common/backup/BackupSelectionWindow.h"
#include "client/common/backup/FolderTreeModel.h"

using namespace velko::client::backup;

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <account folder> <agent id> <folder to check>\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string folder = argv[3];
    int result = 1;
    SBackupSelectionOptions o;
    o.accountFolder = argv[1];
    o.agentId = argv[2];
    o.loadQuota = [] { return std::optional<SQuotaValues>(SQuotaValues{-1, 0, 0}); };
    o.finished = [&](bool ok, int64_t bytes) {
        if (ok) {
            printf("stored %lld\n", static_cast<long long>(bytes));
            fflush(stdout);
            result = 0;
        }
        app.exit(result);
    };
    auto* window = OpenBackupSelectionWindow(nullptr, std::move(o));
    // The steps follow the window's state, looked at ten times a second.
    auto* poll = new QTimer(&app);
    int ticks = 0;
    bool checked = false;
    QObject::connect(poll, &QTimer::timeout, &app, [&] {
        if (++ticks > 1200) {
            fprintf(stderr, "the window did not settle\n");
            app.exit(1);
            return;
        }
        if (window->computationInProgress()) return;
        if (!checked) {
            QModelIndex row = window->treeModel()->indexForPath(folder);
            if (!row.isValid() || !window->treeModel()->setData(row, Qt::Checked, Qt::CheckStateRole)) {
                fprintf(stderr, "no row to check for %s\n", folder.c_str());
                app.exit(1);
                return;
            }
            checked = true;
            return;
        }
        poll->stop();
        window->okButton()->click();
    });
    poll->start(100);
    app.exec();
    return result;
}
