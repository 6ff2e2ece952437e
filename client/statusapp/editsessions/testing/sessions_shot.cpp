// Test tool: the local edit sessions window with three sessions (in sync, refused as a version
// conflict, locked by another user) saved as a picture of the screen, then the same with the
// rename sheet of the locked one open as "<picture>-sheet.png".
//
//     velko_edit_sessions_shot --screenshot <picture.png>
//
// The sessions live in "$HOME/config/Local" (the caller's private home). Prints
// "screenshot saved" and exits 0 when the picture was written.
#include <sys/stat.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "client/common/agents/AgentEventDispatcher.h"
#include "client/statusapp/editsessions/LocalEditSessionsFeature.h"
#include "client/statusapp/events/testing/Fakes.h"
#include "platform/runloop/EventLoop.h"

using namespace velko;
using namespace velko::statusapp;

namespace {

// Values go in as strings, numbers included, and the event is posted in the name of agent "1".
void Event(client::CAgentEventDispatcher& dispatcher, const std::string& name,
           const std::map<std::string, std::string>& pairs) {
    NotificationDictionary d;
    for (const auto& [k, v] : pairs) d.SetString(k, v);
    dispatcher.NotifyAgentEvent(name, d, std::string("1"));
}

// Plays one edit from start to finish: the edit command, the server's answer with the lock, the
// downloaded file and the end of the transfer. The lock holder "u7" equals the user id in the
// wiring, so the session starts as the user's own.
void Session(client::CAgentEventDispatcher& dispatcher, const std::string& cache, const std::string& id,
             const std::string& name, const std::string& refusal) {
    Event(dispatcher, "execute_command", {{"command", "edit"}, {"file-id", id}, {"file-name", name}, {"parent-id", "9"}});
    Event(dispatcher, "server_response", {{"command", "browse-file"}, {"file-id", id}, {"transfer-id", "t" + id},
                                          {"request-id", "r"}, {"lockedby", "u7"}, {"project-id", "p1"}});
    const std::string path = cache + "/" + id + "/" + name;
    // std::ofstream creates no folders, so the session's folder under the cache must exist by now;
    // the two events above have to come first.
    std::ofstream(path) << "draft";
    // The "file-id" here carries the transfer's id from the answer above: "t12" for file "12".
    Event(dispatcher, "sync_dw_file_end", {{"file-id", "t" + id}, {"result", "0"}});
    // Without a refusal the session stays as downloaded; otherwise the upload's answer carries the
    // error text that decides how the row looks.
    if (!refusal.empty())
        Event(dispatcher, "server_response", {{"command", "browse-putfile"}, {"file-id", id}, {"file-path", path},
                                              {"lut", ""}, {"error", refusal}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--screenshot" || !getenv("HOME")) {
        fprintf(stderr, "usage: %s --screenshot <picture.png> (with HOME set)\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    const QString picture = QString::fromLocal8Bit(argv[2]);
    const std::string config = std::string(getenv("HOME")) + "/config";
    // Fails if the folder exists already, so a second run needs a fresh home.
    if (mkdir(config.c_str(), 0700) != 0) {
        perror("mkdir");
        return 1;
    }
    // The wiring takes the addresses of these objects, so they are declared outside the block that
    // holds the feature and outlive it.
    platform::CEventLoop loop;
    client::CAgentEventDispatcher dispatcher;
    testing::SJournal journal;
    testing::CFakeSender sender(journal);
    SLocalEditSessionsWiring wiring;
    wiring.loop = &loop;
    wiring.dispatcher = &dispatcher;
    wiring.sender = &sender;
    wiring.configFolder = config;
    wiring.setIconFlag = [](bool) {};
    wiring.userId = [] { return std::string("u7"); };
    wiring.userFullName = [] { return std::string("Ann Lee"); };
    wiring.projectName = [](const std::string& id) { return id == "p1" ? std::string("Alpha Team") : std::string(); };
    wiring.loggedIn = [] { return true; };
    // Reports success without starting an editor.
    wiring.opener = [](const std::string&) { return true; };
    int result = 1;
    {
        CLocalEditSessionsFeature feature(std::move(wiring));
        const std::string cache = config + "/Local";
        Session(dispatcher, cache, "12", "Budget 2027.ods", "");
        Session(dispatcher, cache, "13", "Minutes <draft>.odt", "SyncShareRejectUpdate");
        Session(dispatcher, cache, "14", "report.txt", "FileLockedByOtherUser");
        feature.ShowWindow();
        CLocalEditSessionsWindow* window = feature.Window();
        if (!window || window->RowCount() != 3) {
            fprintf(stderr, "the window does not show the three sessions\n");
            return 1;
        }
        window->move(40, 40);
        // The suffix goes before a ".png" ending: "shot.png" gives "shot-sheet.png", while a plain
        // "shot" gives "shot-sheet".
        QString sheetPicture = picture;
        sheetPicture.insert(sheetPicture.endsWith(QStringLiteral(".png")) ? sheetPicture.size() - 4 : sheetPicture.size(),
                            QStringLiteral("-sheet"));
        bool windowSaved = false;
        // Runs inside app.exec() below, which gives the window 800 ms to be drawn. The lambdas
        // capture locals by reference; this holds because exec() returns before the block ends.
        QTimer::singleShot(800, &app, [&] {
            QScreen* screen = QGuiApplication::primaryScreen();
            windowSaved = screen && screen->grabWindow(0).save(picture, "PNG");
            // Row 2 is the third session, the locked one. Its click comes after the first picture,
            // and the sheet then has until the second timer at 1600 ms to appear.
            window->RowAt(2)->SaveAs()->click();
        });
        QTimer::singleShot(1600, &app, [&] {
            QScreen* screen = QGuiApplication::primaryScreen();
            // Both pictures must have been written: a failed first one makes the run fail even
            // when the sheet is there.
            if (windowSaved && window->HasSheet() && screen && screen->grabWindow(0).save(sheetPicture, "PNG")) {
                printf("screenshot saved %s\n", argv[2]);
                fflush(stdout);
                result = 0;
            } else {
                fprintf(stderr, "no rename sheet, or the picture was not written\n");
            }
            app.exit(result);
        });
        app.exec();
        // Waits for pool tasks before the windows close and the feature is destroyed, so none is
        // still running at that point.
        QThreadPool::globalInstance()->waitForDone();
        feature.CloseWindows();
    }
    return result;
}
