/*
 * Decides which tray image is drawn and swaps it over time. Setters record a status, flag or
 * transfer, and those that redraw go through SetIconObject, which adds the attention image and
 * then shows one picture or starts a list of frames. Two timers act on the shared state: the frame
 * timer steps through m_Icon, while the tick timer counts m_TransferTick down and then redraws
 * from the stored status and flags.
 */
#include "client/statusapp/ui/StatusIconModel.h"

namespace velko::statusapp::ui {

namespace {
const char kProgressImage[] = "mini-progress-1";
}

std::string BaseImageName(int status, int64_t uploadsPending, int64_t downloadsPending) {
    if (status == kStatusLoggedIn) return "mini-online";
    if (status >= 0 && status <= 6 && (uploadsPending != 0 || downloadsPending != 0)) return "mini-disconnected-dirty";
    return "mini-disconnected";
}

std::string SpecialImageName(const SIconFlags& f) {
    if (f.permissionsViolation || f.syncError || f.backupError || f.outOfQuota) return "mini-error";
    if (f.localEditSessions) return "mini-open-local";
    return {};
}

TIconObject AddSpecialState(const TIconObject& object, const SIconFlags& flags) {
    const std::string special = SpecialImageName(flags);
    if (special.empty()) return object;
    // ShowNextFrame reads the number as the step length, so "mini-online" with a sync error shows
    // mini-online at 0 s, mini-error at 1 s and mini-online again at 2 s.
    if (const auto* name = std::get_if<std::string>(&object)) return TFrames{1.0, *name, special};
    TFrames frames = std::get<TFrames>(object);
    frames.emplace_back(1.0);
    frames.emplace_back(special);
    return frames;
}

std::string DrawnImageName(const std::string& name, bool darkPanel) { return darkPanel ? name + "-w" : name; }

const std::vector<std::string>& TrayImageNames() {
    static const std::vector<std::string> names{"mini-online", "mini-disconnected", "mini-disconnected-dirty",
                                                "mini-progress-1", "mini-error", "mini-open-local"};
    return names;
}

CStatusIconModel::CStatusIconModel(platform::CEventLoop& loop, TDraw draw) : m_Loop(loop), m_Draw(std::move(draw)) {}

// Both timers' callbacks capture this, so they have to leave the loop before the model goes.
CStatusIconModel::~CStatusIconModel() {
    StopTimer(m_FrameTimer);
    StopTimer(m_TickTimer);
}

void CStatusIconModel::StopTimer(platform::CEventLoop::Id& timer) {
    if (timer) m_Loop.RemoveTimer(timer);
    timer = 0;
}

void CStatusIconModel::SetStatusItemIcon(int connectionStatus) {
    m_Status = connectionStatus;
    SetIconObject(BaseImageName(connectionStatus, m_Uploads, m_Downloads));
}

void CStatusIconModel::SetLimitedConnection(bool on) {
    if (on == m_LimitedConnection) return;
    m_LimitedConnection = on;
    // Limited: the progress image of the backup must not linger.
    if (on) UpdateIcon();
}

void CStatusIconModel::SetBackupError(bool on) {
    if (on == m_Flags.backupError) return;
    m_Flags.backupError = on;
    UpdateIcon();
}

void CStatusIconModel::SetOutOfQuota(bool on) {
    if (on == m_Flags.outOfQuota) return;
    m_Flags.outOfQuota = on;
    UpdateIcon();
}

void CStatusIconModel::SetPermissionsViolation(bool on) {
    m_Flags.permissionsViolation = on;
    UpdateIcon();
}

void CStatusIconModel::SetSyncError(bool on) {
    m_Flags.syncError = on;
    UpdateIcon();
}

void CStatusIconModel::SetLocalEditSessions(bool on) {
    m_Flags.localEditSessions = on;
    UpdateIcon();
}

void CStatusIconModel::SetSyncPending(int64_t uploads, int64_t downloads) {
    m_Uploads = uploads;
    m_Downloads = downloads;
}

void CStatusIconModel::TransferProgressEvent() {
    if (InAlert()) return;
    // Set before the drawing, because SetProgressIcon may return early; restarting the count is
    // then the event's only effect.
    m_TransferTick = kProgressTicks;
    SetProgressIcon();
}

void CStatusIconModel::BackupProgressEvent() {
    if (InAlert() || m_LimitedConnection) return;
    m_TransferTick = kProgressTicks;
    SetProgressIcon();
}

void CStatusIconModel::SetProgressIcon() {
    const TFrames progress{std::string(kProgressImage)};
    if (m_Status >= 0 && m_Status <= 6 && m_Status != kStatusLoggedIn) {
        SetIconObject(std::string("mini-disconnected-dirty"));
        return;
    }
    // Frames are already held: either the progress image (1 frame) or an attention alternation (3
    // frames). Drawing again would interrupt it, so a sync error keeps alternating during
    // transfers.
    if (m_Status == kStatusLoggedIn && m_Icon.size() >= progress.size()) return;
    SetIconObject(progress);
}

void CStatusIconModel::SetIconObject(const TIconObject& object) {
    const TIconObject withState = AddSpecialState(object, m_Flags);
    m_Icon.clear();
    if (const auto* name = std::get_if<std::string>(&withState)) {
        ShowStaticImage(*name);
        return;
    }
    m_Icon = std::get<TFrames>(withState);
    if (m_Icon.size() >= 2) {
        m_Index = 0;
        ShowNextFrame();
    } else if (m_Icon.size() == 1) {
        if (const auto* name = std::get_if<std::string>(&m_Icon.front())) ShowStaticImage(*name);
    }
    // Comes after ShowStaticImage, which stops both timers: a lone progress frame still needs the
    // ticks to end it. A tick timer that is already running keeps its phase.
    if (!m_TickTimer) m_TickTimer = m_Loop.AddTimer(m_Loop.Now() + 1, 1, [this] { Tick(); });
    m_TransferTick = kProgressTicks;
}

void CStatusIconModel::ShowStaticImage(const std::string& name) {
    StopTimer(m_FrameTimer);
    StopTimer(m_TickTimer);
    Draw(name);
}

void CStatusIconModel::ShowNextFrame() {
    if (m_Icon.empty()) return;
    if (m_Index >= m_Icon.size()) m_Index = 0;
    const TFrame* frame = &m_Icon[m_Index++];
    // A number re-arms the frame timer and the next frame follows in the same step, so it takes no
    // visible time. As the last entry it only sets the timer.
    if (const double* seconds = std::get_if<double>(frame)) {
        StopTimer(m_FrameTimer);
        const double interval = *seconds > 0 ? *seconds : 1.0;
        m_FrameTimer = m_Loop.AddTimer(m_Loop.Now() + interval, interval, [this] { ShowNextFrame(); });
        if (m_Index >= m_Icon.size()) return;
        frame = &m_Icon[m_Index++];
    }
    if (const auto* name = std::get_if<std::string>(frame)) Draw(*name);
}

void CStatusIconModel::Tick() {
    // Pending sync files freeze the count, so the image stays however long they take. From a count
    // of 6 it goes six ticks after both numbers return to 0.
    if (m_Uploads != 0 || m_Downloads != 0) return;
    if (m_TransferTick > 1) {
        --m_TransferTick;
    } else if (m_TransferTick == 1) {
        m_TransferTick = 0;
        // Redraws from the stored status. Without an attention state that is a static image, which
        // also stops this timer; with one, SetIconObject restarts the frames and the count.
        StopIconAnimation();
    } else {
        UpdateIcon();
    }
}

void CStatusIconModel::Draw(const std::string& name) {
    m_LastImage = name;
    if (m_Draw) m_Draw(name);
}

}  // namespace velko::statusapp::ui
