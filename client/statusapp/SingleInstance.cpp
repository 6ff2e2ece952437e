/*
 * Keeps one owner of a session-bus name with a retry loop on timers. Acquire sets up the signal
 * match and makes the first attempt; TryTake then either ends through Finish or asks the owner to
 * quit and sets a timer that leads back to TryTake. m_Owned governs the rest: while it is false,
 * incoming requests are dropped and the destructor has no name to release.
 */
#include "client/statusapp/SingleInstance.h"

#include <cerrno>

#include "client/common/agents/ProgramLog.h"

namespace velko::statusapp {

using client::LogLine;

namespace {

constexpr const char* kObjectPath = "/com/brimo/zmr";
constexpr const char* kQuitMember = "Quit";
constexpr const char* kOpenUrlMember = "OpenUrl";

}  // namespace

CSingleInstance::CSingleInstance(platform::CEventLoop& loop, platform::CBusConnection& bus, std::string name)
    : m_Loop(loop), m_Bus(bus), m_Name(std::move(name)) {}

CSingleInstance::~CSingleInstance() {
    // The timer and the match call back into this object, so both must go before it does.
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    if (m_Match) m_Bus.RemoveSignalMatch(m_Match);
    if (m_Owned) (void)m_Bus.ReleaseName(m_Name);
}

bool CSingleInstance::OtherInstanceRuns() {
    bool owned = false;
    int error = 0;
    // The watch serves only to read the present owner, hence the empty callback and the removal
    // right after.
    const auto watch = m_Bus.WatchNameOwner(m_Name, [](bool) {}, &owned, &error);
    if (!watch) return false;
    m_Bus.RemoveSignalMatch(watch);
    return owned && !m_Owned;
}

void CSingleInstance::Acquire(std::function<void(bool owned)> done) {
    m_Done = std::move(done);
    if (!m_Match) {
        // In place before the name is taken: a request can only come once others see the owner.
        m_Match = m_Bus.AddSignalMatch(kObjectPath, m_Name, [this](const platform::SBusSignal& s) { OnSignal(s); });
    }
    TryTake();
}

void CSingleInstance::TryTake() {
    m_Timer = 0;
    const int error = m_Bus.RequestName(m_Name);
    if (error == 0) {
        Finish(true);
        return;
    }
    // Attempts 1 to 30 each send a request; the 31st, about 30 seconds after the first, finds
    // m_Rounds at 30 and gives up. An error other than -EEXIST gives up at once.
    if (error != -EEXIST || m_Rounds >= kAskRounds) {
        LogLine("WARNING: another instance still runs; going on without the session's instance name");
        Finish(false);
        return;
    }
    ++m_Rounds;
    LogLine("INFO: another instance runs, send quit request (" + std::to_string(m_Rounds) + ")");
    if (m_Bus.EmitSignal(kObjectPath, m_Name, kQuitMember, platform::CBusDictionary()) < 0)
        LogLine("ERROR: Failed to send quit request");
    m_Timer = m_Loop.AddTimer(m_Loop.Now() + kAskInterval, 0, [this] { TryTake(); });
}

void CSingleInstance::Finish(bool owned) {
    // Set before the callback runs, so that it already sees the right Owned().
    m_Owned = owned;
    if (auto done = std::move(m_Done)) done(owned);
}

bool CSingleInstance::HandOverUrl(const std::string& url) {
    platform::CBusDictionary body;
    body.SetString("url", url);
    return m_Bus.EmitSignal(kObjectPath, m_Name, kOpenUrlMember, body) == 0;
}

void CSingleInstance::OnSignal(const platform::SBusSignal& signal) {
    // Our own requests come back to us; they are meant for the other instance.
    if (!m_Owned || signal.sender == m_Bus.UniqueName()) return;
    if (signal.member == kQuitMember) {
        LogLine("INFO: quit requested by another instance");
        if (m_OnQuit) m_OnQuit();
    } else if (signal.member == kOpenUrlMember) {
        const std::optional<std::string> url = signal.dictionary.GetString("url");
        if (url && m_OnUrl) m_OnUrl(*url);
    }
}

}  // namespace velko::statusapp
