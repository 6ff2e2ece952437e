// A test program around the transfers and restore windows, for the suites that cannot start the
// whole tray:
//
//   velko_transfers_probe --screenshot <folder>
//       fills both windows from a fixed set of events and saves them as transfers.png and
//       restore.png (the Xvfb smoke test);
//   velko_transfers_probe --watch <agent id> <configuration folder>
//       the windows on the session bus, for that agent's events: prints the windows' state as
//       one JSON line every 0.25 s and each popup as it comes; reads "cancel" (the restore
//       window's Cancel) and "quit" from its standard input.
#include <unistd.h>

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <string>

#include "client/common/agents/AgentEventDispatcher.h"
#include "client/common/agents/qt/QtLoopBridge.h"
#include "client/common/JsonText.h"
#include "client/statusapp/events/BusEventSender.h"
#include "client/statusapp/events/testing/Fakes.h"
#include "client/statusapp/transfers/RestoreWindow.h"
#include "client/statusapp/transfers/TransferWindows.h"
#include "client/statusapp/transfers/TransfersWindow.h"
#include "client/statusapp/transfers/testing/FakeTransferPorts.h"
#include "common/contract/AgentEvents.h"
#include "common/notify/Notifications.h"
#include "platform/runloop/EventLoop.h"

namespace {
using namespace velko;
using namespace velko::statusapp;

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c < 0x20) {
            // The escape is six characters plus the terminating zero, so eight bytes are enough
            // for values below 0x20.
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

// Feeds one event straight into the dispatcher, bypassing the bus. All values travel as strings,
// numbers included. The agent id is set after the pairs, so it replaces one given there and agrees
// with the id passed as the last argument.
void Event(client::CAgentEventDispatcher& d, const std::string& name, const TEventPairs& pairs) {
    NotificationDictionary dict;
    for (const auto& p : pairs) dict.SetString(p.first, p.second);
    dict.SetString(contract::events::kAgentIdKey, "1");
    d.NotifyAgentEvent(name, dict, std::string("1"));
}

// Shows the window, gives Qt time to lay it out and paint it, then saves a PNG. False means that
// the picture could not be written.
bool SaveWindow(QWidget* window, const std::string& file) {
    window->show();
    window->raise();
    // Twenty passes of at most 25 ms each, so half a second at the longest. A pass returns early
    // when no events are pending.
    for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 25);
    QPixmap picture;
    // A screen grab takes what is really displayed, which the offscreen platform cannot offer.
    if (QScreen* screen = window->screen(); screen && QGuiApplication::platformName() != "offscreen") {
        picture = screen->grabWindow(window->winId());
    }
    // Also reached when the screen grab came back empty: the widget then renders itself into a
    // pixmap, which needs no display.
    if (picture.isNull()) picture = window->grab();
    return picture.save(QString::fromStdString(file), "PNG");
}

// The windows object takes the loop, the dispatcher and pointers to the fakes, so it is declared
// last and destroyed first.
int Screenshot(const std::string& folder) {
    platform::CEventLoop loop;
    client::CAgentEventDispatcher dispatcher;
    testing::SJournal journal;
    testing::CFakeSender sender(journal);
    testing::CFakeUi ui(journal);
    testing::CFakeTransfersAccounts accounts;
    accounts.debugTab = true;
    testing::CFakeRevealer revealer;
    CTransferWindows windows(loop, dispatcher, STransferWindowsPorts{&sender, &ui, &accounts, &revealer, nullptr});
    windows.Start();
    windows.Transfers().ProjectsListUpdated({{"/home/ada/Projects/Engine", "Engine"}});
    Event(dispatcher, "speed_status", {{"output", "4800000"}, {"outputmax", "5000000"}, {"inputmax", "5000000"}});
    // A backup one third done: 52428800 of 157286400 bytes and 4 of 12 files.
    Event(dispatcher, "store_status", {{"total-bytes", "157286400"}, {"total-files", "12"}, {"stored-bytes", "52428800"},
                                       {"stored-files", "4"}, {"banned-files", "1"}});
    Event(dispatcher, "store_file_start",
          {{"filename", "/home/ada/Documents/Notes on the Engine.pdf"}, {"file-id", "1"}, {"size", "52428800"}});
    // The count is 60% of the 52428800 bytes announced for file 1, which gets no end event and so
    // stays in flight for the picture.
    Event(dispatcher, "store_progress", {{"file-id", "1"}, {"count", "31457280"}});
    Event(dispatcher, "store_push_status",
          {{"filename", "/home/ada/Pictures/loom.png"}, {"push-status", "copy"}, {"copied", "300"}, {"size", "1000"}});
    // File 2 starts and ends at once. Its 20480 bytes raise the stored total from 52428800 to
    // 52449280 and the stored files from 4 to 5, so the end event's totals agree with the earlier
    // status.
    Event(dispatcher, "store_file_start", {{"filename", "/home/ada/Documents/Sketch.odg"}, {"file-id", "2"}, {"size", "20480"}});
    Event(dispatcher, "store_file_end", {{"file-id", "2"}, {"result", "0"}, {"total-bytes", "157286400"},
                                         {"total-files", "12"}, {"stored-bytes", "52449280"}, {"stored-files", "5"}});
    Event(dispatcher, "sync_status", {{"send-count", "2"}, {"send-size", "3145728"}, {"receive-count", "1"},
                                      {"receive-size", "1048576"}});
    Event(dispatcher, "sync_dw_file_start", {{"filename", "/home/ada/Projects/Engine/plans/mill.dwg"}, {"file-id", "9"},
                                             {"size", "1048576"}, {"changedby", "Charles"}});
    // Half of the 1048576 bytes of file 9. Progress events name the file by its id only, so the
    // start event has to come first with the same id.
    Event(dispatcher, "sync_dw_progress", {{"file-id", "9"}, {"chunk-size", "524288"}});
    Event(dispatcher, "sync_item", {{"op", "1"}, {"path", "/home/ada/Projects/Engine/plans/store.dwg"}});
    Event(dispatcher, "sync_item", {{"op", "18"}, {"path", "/home/ada/Projects/Engine/table.ods"}, {"lock_holder", "Charles"}});
    Event(dispatcher, "restore_start", {{"restore-id", "r1"}, {"path", "/home/ada/Restored"}, {"file-count", "20"},
                                        {"byte-count", "41943040"}});
    Event(dispatcher, "restore_file", {{"restore-id", "r1"}, {"file-id", "41"}, {"filename", "/home/ada/Restored/Letters/to Charles.odt"},
                                       {"size", "2097152"}});
    // Carries no restore id: file 41 was tied to restore r1 by the event before it. The chunk is
    // half of the file's 2097152 bytes.
    Event(dispatcher, "restore_transfered", {{"file-id", "41"}, {"chunk-size", "1048576"}});
    loop.RunInMode(0, false);
    QTimer::singleShot(300, [] {});
    const double until = loop.Now() + 1.2;  // past the restore window's first refresh
    // No bridge joins the two loops in this mode, so they are run in turn by hand: up to 0.05 s of
    // the program's own loop, then whatever Qt has pending.
    while (loop.Now() < until) {
        loop.RunInMode(0.05, false);
        QApplication::processEvents();
    }
    // A picture holds only the current tab, so the tab is chosen before saving.
    windows.TransfersWindow()->Tabs()->setCurrentIndex(1);
    const bool a = SaveWindow(windows.TransfersWindow(), folder + "/transfers.png");
    const bool b = SaveWindow(windows.RestoreWindow(), folder + "/restore.png");
    // Both saves have been tried by now, so a failure of one still leaves the other picture on
    // disk.
    if (!a || !b) {
        std::cerr << "could not save the windows\n";
        return 1;
    }
    std::cout << "screenshot saved" << std::endl;
    return 0;
}

// Only the watched agent's events reach the windows. The bus is shared with other suites, whose
// agents (often agent "1") and programs post on it too: a stray "restore_start" would add to the
// restore's totals, a stray "store_file_start" a row that never ends.
struct SFilter {
    std::string agentId;
    // Not owned. The dispatcher and this struct must both live until the observer is removed,
    // since the callback reaches them through a raw pointer.
    client::CAgentEventDispatcher* dispatcher = nullptr;
};

// The bus observer's callback; the context is the SFilter given at registration. An event with no
// name, no agent id or another agent's id is dropped, and the rest go to the dispatcher with their
// dictionary untouched.
void ForwardFiltered(void* context, const std::optional<std::string>& agentId,
                     const std::optional<std::string>& eventName, const NotificationDictionary& dictionary) {
    auto* filter = static_cast<SFilter*>(context);
    if (!eventName) return;
    if (!agentId || *agentId != filter->agentId) return;
    filter->dispatcher->NotifyAgentEvent(*eventName, dictionary, agentId);
}

class CWatchAccounts : public testing::CFakeTransfersAccounts {
public:
    // A fixed name keeps the team the same whichever agent is watched.
    std::string TeamForAgent(const std::string&) const override { return "Team"; }
};

// Reads both controllers and builds one JSON object on a single line. Nothing is changed, so it
// can be called on every tick.
std::string State(CTransferWindows& w) {
    CTransfersController& t = w.Transfers();
    CRestoreController& r = w.Restore();
    std::string s = "{\"store\":[";
    // Uses one index for the controller's rows and for the active list, which relies on row i of
    // the store table showing entry i of that list.
    for (size_t i = 0; i < t.RowCount(ETransfersTable::kStore); ++i) {
        s += (i ? "," : "") + std::string("{\"file\":") + Quote(t.StoreList().ActiveList()[i]->FilePath()) +
             ",\"status\":" + Quote(t.CellText(ETransfersTable::kStore, i, "status")) +
             ",\"processed\":" + std::to_string(t.StoreList().ActiveList()[i]->Processed()) + "}";
    }
    s += "],\"completed_store\":[";
    for (size_t i = 0; i < t.StoreList().CompleteList().size(); ++i) {
        s += (i ? "," : "") + Quote(t.StoreList().CompleteList()[i].file);
    }
    s += "],\"progress\":[" + std::to_string(t.ProgressMax()) + "," + std::to_string(t.ProgressValue()) + "]";
    s += ",\"time_left\":" + Quote(t.TimeLeftText());
    s += ",\"pending\":" + Quote(t.ProgressText());
    const auto seconds = t.BackupSecondsLeft();
    // An estimate that is absent is written as null, which keeps it apart from an estimate of 0
    // seconds.
    s += ",\"backup_seconds\":" + (seconds ? std::to_string(*seconds) : std::string("null"));
    s += ",\"restore\":{\"files\":" + std::to_string(r.FileCount()) + ",\"done\":" + std::to_string(r.FilesCompleted()) +
         ",\"running\":" + std::to_string(r.RunningRestores()) + ",\"status\":" + Quote(r.StatusLine()) +
         ",\"cancel\":" + (r.CancelEnabled() ? "true" : "false") + ",\"restored\":" + std::to_string(r.Completed().size()) +
         ",\"menu\":" + (w.RestoreMenuItemVisible() ? "true" : "false") + "}}";
    return s;
}

// Runs the real windows on bus events until told to quit. Returns 1 when the session bus cannot be
// reached, otherwise the exit code of Qt's loop.
int Watch(const std::string& agentId, const std::string& folder) {
    platform::CEventLoop loop;
    platform::CEventLoop::SetMain(&loop);
    if (!AttachNotificationsToLoop(loop)) {
        std::cerr << "no session bus\n";
        return 1;
    }
    // From here on only QApplication::exec runs, so the program's own loop depends on this bridge
    // to Qt's.
    client::CQtLoopBridge bridge(loop);
    client::CAgentEventDispatcher dispatcher;
    SFilter filter{agentId, &dispatcher};
    SAgentObserver observer;
    // The observer and the filter are registered by address, so both are declared outside the
    // inner block and stay alive until the removal at the end.
    RegisterAgentEventObserver(&observer, &filter, &ForwardFiltered);
    CBusEventSender sender;
    testing::SJournal journal;
    testing::CFakeUi ui(journal);
    CWatchAccounts accounts;
    accounts.folder = folder;
    testing::CFakeRevealer revealer;
    int status = 0;
    {
        // The inner block destroys the timer, the input notifier and the windows before the
        // observer is removed. An event forwarded in between still finds a living dispatcher.
        CTransferWindows windows(loop, dispatcher, STransferWindowsPorts{&sender, &ui, &accounts, &revealer, nullptr});
        windows.Start();
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            // The exchange empties the journal while taking its lines, so each popup is printed
            // once, ahead of the state of the same tick.
            for (const std::string& line : std::exchange(journal.lines, {})) {
                std::cout << "{\"popup\":" << Quote(line) << "}" << std::endl;
            }
            std::cout << State(windows) << std::endl;
        });
        tick.start(250);
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            std::string line;
            // End of input counts as "quit", so the probe also ends when the suite closes the
            // pipe. Lines other than the two commands are ignored.
            if (!std::getline(std::cin, line) || line == "quit") {
                // A closed pipe stays readable, so the notifier would keep firing until the loop
                // ends.
                input.setEnabled(false);
                QApplication::quit();
            } else if (line == "cancel") {
                windows.Restore().CancelRestore();
            }
        });
        // Printed once the windows have started and input is being watched, so a suite can wait
        // for this line before it sends anything.
        std::cout << "{\"ready\":true}" << std::endl;
        status = QApplication::exec();
        // Comes after the loop has ended but while the windows and their ports still exist.
        windows.ApplicationWillTerminate();
    }
    RemoveAgentObserver(&observer);
    (void)AgentEventQueue().WaitIdle(5.0);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before QApplication is built, which picks its platform then. A platform set by
    // the caller is kept.
    if (!getenv("QT_QPA_PLATFORM") && !getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt is shown the program name alone, so it cannot take the probe's own arguments. It keeps a
    // reference to this variable, which must outlive the application object.
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    // Closing the windows must not end the watch mode; its quit command does.
    QApplication::setQuitOnLastWindowClosed(false);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--screenshot" && argc == 3) return Screenshot(argv[2]);
    if (mode == "--watch" && argc == 4) return Watch(argv[2], argv[3]);
    std::cerr << "usage: velko_transfers_probe --screenshot <folder> | --watch <agent id> <configuration folder>\n";
    return 2;
}
