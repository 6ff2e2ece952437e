#pragma once
// One settings program per session: the first start owns a well-known name on the session bus
// and listens for hand-overs; a later start finds the name owned, broadcasts the tab it was
// asked for and ends. Only a signal sent by the name's current owner's rivals is taken: the
// owner ignores its own broadcasts, and a hand-over carries nothing but a tab identifier, which
// the window looks up among its own tabs.
//
// The loop's thread. Nothing here waits for the other instance: the hand-over is one signal,
// written to the bus before HandOver returns.
#include <functional>
#include <memory>
#include <string>

#include "platform/runloop/EventLoop.h"

namespace velko::platform {
class CBusConnection;
}

namespace velko::prefpane {

inline constexpr const char* kPreferencesBusName = "com.brimo.zmr.QuillfenPrefs";

class CSingleInstance {
public:
    enum EClaim { kOwned, kOtherInstance, kNoBus };

    // busName: the well-known name (tests give their own).
    explicit CSingleInstance(platform::CEventLoop& loop, std::string busName = kPreferencesBusName);
    ~CSingleInstance();
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    // Listens for hand-overs first, then takes the name, so no hand-over of a start that finds
    // the name owned can be missed.
    EClaim Claim();
    // For a start that found another instance: asks it to show the tab (empty: just raise).
    bool HandOver(const std::string& tab);
    // Runs on the loop for each hand-over the owner receives.
    void OnHandOver(std::function<void(const std::string& tab)> handler) { m_Handler = std::move(handler); }

private:
    platform::CEventLoop& m_Loop;
    const std::string m_BusName;
    std::unique_ptr<platform::CBusConnection> m_Bus;
    std::function<void(const std::string&)> m_Handler;
    bool m_Owned = false;
};

}  // namespace velko::prefpane
