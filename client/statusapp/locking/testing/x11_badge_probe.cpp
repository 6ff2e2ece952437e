// Test tool for a desktop with a window manager: shows a stand-in LibreOffice document window,
// finds it again through the window manager's client list (EWMH) by its title, checks what it
// read (process, title, frame, active), places the lock badge beside the frame it found, then
// raises, moves, resizes, minimises and restores the window and checks that the badge keeps to
// it, and saves a picture of the screen.
//
//   velko_x11_badge_probe --screenshot <picture.png>
//
// Prints "found <id> pid <pid> at <x>,<y> <w>x<h>", a line per step ("raised: ...", "moved: ...",
// ...), then "screenshot saved"; exits 0 when every step passed and the picture was written,
// 1 otherwise (naming the step that did not finish).
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/statusapp/locking/LockBadgeWindow.h"
#include "client/statusapp/locking/X11BadgeDesk.h"
#include "client/statusapp/locking/X11Windows.h"
#include "platform/runloop/EventLoop.h"

namespace {

using velko::statusapp::badge::SWindowLook;

// The real desktop, with the badge's restack requests counted.
class CCountingDesk : public velko::statusapp::badge::IBadgeDesk {
public:
    SWindowLook Look(uint32_t office, uint32_t badge, const std::vector<uint32_t>& ours) override {
        return m_Desk.Look(office, badge, ours);
    }
    void RaiseAbove(uint32_t badge, uint32_t office) override {
        ++raised;
        m_Desk.RaiseAbove(badge, office);
    }
    bool Valid() const { return m_Desk.Valid(); }
    int raised = 0;

private:
    velko::statusapp::CX11BadgeDesk m_Desk;
};

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct SStage {
    const char* name;
    std::function<void()> start;
    std::function<bool()> done;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--screenshot") != 0) {
        std::fprintf(stderr, "usage: %s --screenshot <picture.png>\n", argv[0]);
        return 2;
    }
    // Every line reaches the test's log at once, even when the program ends abruptly.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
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
    auto desk = std::make_shared<CCountingDesk>();
    if (!windows.Valid() || !desk->Valid()) {
        std::printf("no EWMH window manager\n");
        return 1;
    }
    velko::platform::CEventLoop loop;
    velko::statusapp::SBadgeEnvironment environment;
    environment.loop = &loop;
    environment.desk = desk;
    velko::statusapp::CLockBadgeWindow badge(environment);
    badge.setLockStatus(0);

    uint32_t officeId = 0;
    SWindowLook before;        // the office window when the badge was first placed
    QPoint relative;           // the badge's place relative to the office window then
    // How far up the right edge the badge's lower edge is, as a fraction of the window's height.
    const auto upTheEdge = [&badge](const velko::collab::SRect& r) {
        return (r.y + r.height - (badge.pos().y() + 45)) / r.height;
    };
    double fraction = 0;
    int raisedBefore = 0;
    double changeSeen = 0;     // when this tool last saw the office window's rectangle change
    velko::collab::SRect lastRect;
    double shownAgain = 0;
    bool hiddenSeen = false;
    bool failed = false;  // a step found something wrong

    const auto look = [&] { return desk->Look(officeId, uint32_t(badge.internalWinId()), {}); };
    const auto badgeShown = [&] { return badge.QWidget::isVisible() && !badge.sliding(); };
    const auto badgeAt = [&](const SWindowLook& now) {
        return QPoint(int(std::lround(now.rect.x)) + relative.x(), int(std::lround(now.rect.y)) + relative.y());
    };
    const auto near = [](QPoint a, QPoint b) { return std::abs(a.x() - b.x()) <= 1 && std::abs(a.y() - b.y()) <= 1; };

    std::vector<SStage> stages = {
        {"find the window", [] {},
         [&] {
             office.activateWindow();
             const auto snapshot = windows.Snapshot();
             const auto matched =
                 velko::statusapp::MatchDocumentWindows({document, "/projects/other.odt"}, snapshot.windows);
             const auto it = matched.find(document);
             if (it == matched.end() || snapshot.active != it->second.id) return false;
             const auto& w = it->second;
             std::printf("found %u pid %d at %.0f,%.0f %.0fx%.0f\n", w.id, w.pid, w.rect.x, w.rect.y, w.rect.width,
                         w.rect.height);
             if (w.pid != getpid() || w.rect.width < 640 || w.rect.height < 420 || matched.size() != 1) {
                 std::printf("unexpected window values\n");
                 failed = true;
             }
             officeId = w.id;
             badge.followWindow(officeId);
             badge.initWindowRect(w.rect);
             badge.show();
             return true;
         }},
        {"badge shown above the window", [] {},
         [&] {
             const SWindowLook now = look();
             if (!badgeShown() || !now.known || !now.badgeAbove) return false;
             before = now;
             relative = badge.pos() - QPoint(int(std::lround(now.rect.x)), int(std::lround(now.rect.y)));
             fraction = upTheEdge(now.rect);
             std::printf("shown: badge at %d,%d beside %.0f,%.0f %.0fx%.0f\n", badge.x(), badge.y(), now.rect.x,
                         now.rect.y, now.rect.width, now.rect.height);
             return true;
         }},
        {"restacked after the window was raised over the badge",
         [&] {
             raisedBefore = desk->raised;
             office.raise();
         },
         [&] {
             if (desk->raised == raisedBefore || !look().badgeAbove || !badgeShown()) return false;
             std::printf("raised: the badge was put back above the window\n");
             return true;
         }},
        {"back beside the moved window",
         [&] {
             hiddenSeen = false;
             office.move(office.x() + 150, office.y() + 60);
         },
         [&] {
             const SWindowLook now = look();
             hiddenSeen |= !badgeShown();
             if (now.rect.x == before.rect.x || !badgeShown() ||
                 badge.officeWindowMotion() != velko::statusapp::badge::EMotion::None || !near(badge.pos(), badgeAt(now)))
                 return false;
             std::printf("moved: window at %.0f,%.0f, badge at %d,%d (hidden meanwhile: %s)\n", now.rect.x, now.rect.y,
                         badge.x(), badge.y(), hiddenSeen ? "yes" : "no");
             before = now;
             return hiddenSeen;
         }},
        {"back beside the resized window a second after the last change",
         [&] {
             lastRect = before.rect;
             changeSeen = Seconds();
             shownAgain = 0;
             hiddenSeen = false;
             office.resize(480, 300);
         },
         [&] {
             const SWindowLook now = look();
             if (!(now.rect == lastRect)) {
                 lastRect = now.rect;
                 changeSeen = Seconds();
             }
             // Shown again only counts after the badge went away for the change.
             if (!badgeShown()) {
                 hiddenSeen = true;
                 shownAgain = 0;
                 return false;
             }
             if (!hiddenSeen) return false;
             if (shownAgain == 0) shownAgain = Seconds();
             if (now.rect.width == before.rect.width) return false;
             const double right = now.rect.x + now.rect.width - 22.5;
             const double nowFraction = upTheEdge(now.rect);
             std::printf("resized: window %.0fx%.0f, badge at %d,%d, back %.2f s after the last change\n",
                         now.rect.width, now.rect.height, badge.x(), badge.y(), shownAgain - changeSeen);
             if (std::abs(badge.x() - right) > 1 || std::abs(nowFraction - fraction) > 0.01 ||
                 shownAgain - changeSeen < 0.8) {
                 std::printf("the badge is not where it belongs (fraction %.3f, was %.3f)\n", nowFraction, fraction);
                 failed = true;
             }
             return true;
         }},
        {"hidden while the window is minimised", [&] { office.showMinimized(); },
         [&] {
             if (badgeShown() || !look().hidden) return false;
             std::printf("minimised: the badge is hidden\n");
             return true;
         }},
        {"shown again when the window is restored",
         [&] {
             office.showNormal();
             office.activateWindow();
         },
         [&] {
             if (!badgeShown() || look().hidden) return false;
             std::printf("restored: the badge is back\n");
             return true;
         }},
        {"popover open", [&] { badge.togglePopOver(); },
         [&] { return badge.interactionPopover()->isVisible() && look().badgeAbove; }},
    };

    size_t stage = 0;
    bool started = false;
    double deadline = 0;
    int settle = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        loop.RunInMode(0, false);
        if (failed) {
            app.exit(1);
            return;
        }
        if (stage < stages.size()) {
            if (!started) {
                started = true;
                deadline = Seconds() + 15;
                stages[stage].start();
                return;
            }
            if (stages[stage].done()) {
                ++stage;
                started = false;
            } else if (Seconds() > deadline) {
                std::printf("step did not finish: %s\n", stages[stage].name);
                app.exit(1);
            }
            return;
        }
        // A few passes for the last step to be drawn.
        if (++settle < 10) return;
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        if (!shot.save(picture, "PNG")) {
            app.exit(1);
            return;
        }
        std::printf("screenshot saved %s\n", argv[2]);
        std::fflush(stdout);
        app.exit(0);
    });
    poll.start(50);
    return app.exec();
}
