#pragma once
// Which image the tray icon shows: the connection status, the flags other parts set (backup
// error, exhausted quota, sync errors, permission violations, open local edit sessions), the
// files sync still has to move, and the progress image that stays a few seconds after each
// transfer. Attention states alternate every second between the normal image and the special
// one. The model only names images ("mini-online" ...); the tray icon turns a name into pixels,
// in the white form on a dark panel (DrawnImageName).
//
// Thread: the loop's (the GUI thread). The frame and tick timers run on the loop's clock.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runloop/EventLoop.h"

namespace velko::statusapp::ui {

inline constexpr int kStatusLoggedIn = 4;
inline constexpr int kProgressTicks = 6;

struct SIconFlags {
    bool permissionsViolation = false;
    bool syncError = false;
    bool backupError = false;
    bool outOfQuota = false;
    bool localEditSessions = false;
};

// "mini-online" for 4; for 0..6 otherwise "mini-disconnected-dirty" with sync files pending, else
// "mini-disconnected"; any other status "mini-disconnected".
std::string BaseImageName(int status, int64_t uploadsPending, int64_t downloadsPending);
// "mini-error", "mini-open-local" or "" (no attention state).
std::string SpecialImageName(const SIconFlags& flags);

// A frame: an image name, or a number of seconds that (re)starts the frame timer.
using TFrame = std::variant<double, std::string>;
using TFrames = std::vector<TFrame>;
// One image name, or frames.
using TIconObject = std::variant<std::string, TFrames>;
// The icon object with the attention state added: [1.0, name, special] for one name, the frames
// with [1.0, special] appended for frames; unchanged without an attention state.
TIconObject AddSpecialState(const TIconObject& object, const SIconFlags& flags);

// The image to draw for a name: the white form ("-w") on a dark panel.
std::string DrawnImageName(const std::string& name, bool darkPanel);
// Every image name, normal forms (the white form of each is name + "-w").
const std::vector<std::string>& TrayImageNames();

class CStatusIconModel {
public:
    using TDraw = std::function<void(const std::string& imageName)>;
    CStatusIconModel(platform::CEventLoop& loop, TDraw draw);
    ~CStatusIconModel();
    CStatusIconModel(const CStatusIconModel&) = delete;
    CStatusIconModel& operator=(const CStatusIconModel&) = delete;

    void SetStatusItemIcon(int connectionStatus);
    void UpdateIcon() { SetStatusItemIcon(m_Status); }
    void StopIconAnimation() { SetStatusItemIcon(m_Status); }

    // These act only when the value changes.
    void SetLimitedConnection(bool on);
    void SetBackupError(bool on);
    void SetOutOfQuota(bool on);
    // These always redraw.
    void SetPermissionsViolation(bool on);
    void SetSyncError(bool on);
    void SetLocalEditSessions(bool on);

    // "sync_progress": "outfiles" and "infiles"; stored, drawn at the next redraw.
    void SetSyncPending(int64_t uploads, int64_t downloads);
    // "sync_cache_status" with "push-status" "copy", and the backup's own progress.
    void TransferProgressEvent();
    void BackupProgressEvent();
    bool InAlert() const { return m_Flags.backupError || m_Flags.outOfQuota; }

    int Status() const { return m_Status; }
    const std::string& LastImage() const { return m_LastImage; }
    bool Animating() const { return m_FrameTimer != 0; }
    bool Ticking() const { return m_TickTimer != 0; }

private:
    void SetProgressIcon();
    void SetIconObject(const TIconObject& object);
    void ShowStaticImage(const std::string& name);
    void ShowNextFrame();
    void Tick();
    void Draw(const std::string& name);
    void StopTimer(platform::CEventLoop::Id& timer);

    platform::CEventLoop& m_Loop;
    TDraw m_Draw;
    SIconFlags m_Flags;
    bool m_LimitedConnection = false;
    int m_Status = 0;
    int64_t m_Uploads = 0;
    int64_t m_Downloads = 0;
    TFrames m_Icon;  // running frames; empty while one image is shown
    size_t m_Index = 0;
    int m_TransferTick = 0;
    platform::CEventLoop::Id m_FrameTimer = 0;
    platform::CEventLoop::Id m_TickTimer = 0;
    std::string m_LastImage;
};

}  // namespace velko::statusapp::ui
