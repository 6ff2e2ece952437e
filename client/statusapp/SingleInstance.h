#pragma once
// One tray program per user session: the running one owns the well-known session-bus name
// "com.brimo.zmr.StatusItem". A later start that finds the name taken asks its owner to quit
// ("Quit" on the interface of the same name, object "/com/brimo/zmr") once a second, at most 30
// times, and takes the name as soon as it is free; one started with a "zmr:" URL hands the URL
// over instead ("OpenUrl", key "url") and ends. Only the session bus is used, so only this
// user's programs can ask; requests this connection sent itself are ignored.
//
// Thread: the loop's (the GUI thread), for every call and callback; nothing blocks, the waits are
// loop timers on the loop's clock. The loop and the connection (attached to the loop) must
// outlive the object.
#include <functional>
#include <string>

#include "platform/bus/Bus.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {

inline constexpr const char* kStatusItemBusName = "com.brimo.zmr.StatusItem";

class CSingleInstance {
public:
    static constexpr double kAskInterval = 1.0;
    static constexpr int kAskRounds = 30;

    CSingleInstance(platform::CEventLoop& loop, platform::CBusConnection& bus,
                    std::string name = kStatusItemBusName);
    ~CSingleInstance();  // gives the name back
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    // Whether another connection owns the name now.
    bool OtherInstanceRuns();
    // Takes the name; when another instance holds it, asks that one to quit until the name is
    // free. done(true) once the name is ours, done(false) after the last round (the caller goes
    // on without it). done may run inside this call.
    void Acquire(std::function<void(bool owned)> done);
    bool Owned() const { return m_Owned; }

    // Sends the URL to the instance that owns the name; false when sending failed.
    bool HandOverUrl(const std::string& url);

    // While the name is ours: what later starts ask for. Set before Acquire.
    void SetQuitHandler(std::function<void()> handler) { m_OnQuit = std::move(handler); }
    void SetUrlHandler(std::function<void(const std::string&)> handler) { m_OnUrl = std::move(handler); }

    // Rounds of quit requests sent so far (tests).
    int QuitRequestsSent() const { return m_Rounds; }

private:
    void TryTake();
    void Finish(bool owned);
    void OnSignal(const platform::SBusSignal& signal);

    platform::CEventLoop& m_Loop;
    platform::CBusConnection& m_Bus;
    const std::string m_Name;
    platform::CBusConnection::MatchId m_Match = 0;
    platform::CEventLoop::Id m_Timer = 0;
    std::function<void(bool)> m_Done;
    std::function<void()> m_OnQuit;
    std::function<void(const std::string&)> m_OnUrl;
    bool m_Owned = false;
    int m_Rounds = 0;
};

}  // namespace velko::statusapp
