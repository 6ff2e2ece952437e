#pragma once
// The settings program's copy of the permission-violations list, for the projects line's
// "(N sync violations)" link: the tray's violations controller run without a window, over the
// projects pages' agent port. It asks for the list when made (sync on), follows
// "permissions_violations" (0.4 s debounce), "sync_item" and the list answers, and calls
// `changed` after every answer or removal so the projects line is shown again.
//
// GUI thread only, on the loop given. The port, the loop and the settings outlive it; it leaves
// the port when destroyed.
#include <functional>
#include <memory>
#include <string>

#include "platform/runloop/EventLoop.h"

namespace velko::client {
class zmrAgentSettings;
}
namespace velko::projects {
class IAgentPort;
}

namespace velko::prefpane {

class CPaneViolations {
public:
    // settings: the edited account's (null: none, no requests).
    CPaneViolations(projects::IAgentPort& port, platform::CEventLoop& loop,
                    std::function<client::zmrAgentSettings*()> settings, std::function<void()> changed);
    ~CPaneViolations();
    CPaneViolations(const CPaneViolations&) = delete;
    CPaneViolations& operator=(const CPaneViolations&) = delete;

    int Count() const;
    // Another program changed the settings: the Fix sheet's drop folder follows the master folder.
    void OnSettingsChanged();

private:
    struct SParts;
    std::unique_ptr<SParts> m_Parts;
};

}  // namespace velko::prefpane
