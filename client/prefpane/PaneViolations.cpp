/*
 * Runs the tray's violations controller without a window by supplying what it expects around it: a
 * sender that forwards to the agent port, a host that answers from the edited settings, and a
 * private event dispatcher. Events travel from the port through the dispatcher to the controller,
 * which reports back through the host's `changed` callback. SParts owns these pieces and fixes the
 * order in which they are made and taken down.
 */
#include "client/prefpane/PaneViolations.h"

#include <sys/stat.h>

#include "client/common/AgentSettings.h"
#include "client/common/agents/AgentEventDispatcher.h"
#include "client/common/projects/AgentPort.h"
#include "client/statusapp/syncerrors/FixPermissionsController.h"
#include "common/config/ConfigurationFolders.h"
#include "common/contract/AgentEvents.h"

namespace velko::prefpane {

namespace ev = contract::events;

namespace {

// The controller's requests go out through the projects pages' port.
class CPortSender final : public statusapp::IEventSender {
public:
    explicit CPortSender(projects::IAgentPort& port) : m_Port(port) {}
    void PostAgentEvent(const std::string& agentId, const std::string& eventName,
                        const statusapp::TEventPairs& pairs) override {
        // Copies the pairs into the port's own event type; the agent id and event name pass
        // unchanged.
        m_Port.PostAgentEvent(agentId, eventName, projects::TAgentEvent(pairs.begin(), pairs.end()));
    }
    void PostSettingsChanged(const std::string&, unsigned) override {}  // the controller sends none

private:
    projects::IAgentPort& m_Port;
};

// No window in this program: the icon flag becomes the redisplay, and nothing is revealed.
class CPaneHost final : public statusapp::IFixPermissionsHost {
public:
    CPaneHost(std::function<client::zmrAgentSettings*()> settings, std::function<void()> changed)
        : m_Settings(std::move(settings)), m_Changed(std::move(changed)) {}
    bool SyncEnabled() const override {
        // The getter is asked on each call and its pointer is not kept, so a switch to another
        // account is followed. No getter or a null result counts as sync off.
        client::zmrAgentSettings* s = m_Settings ? m_Settings() : nullptr;
        return s && s->syncEnabled();
    }
    std::optional<std::string> MasterProjectFolder() const override {
        client::zmrAgentSettings* s = m_Settings ? m_Settings() : nullptr;
        // An empty folder is reported as no folder, so the controller never receives an empty
        // path.
        if (!s || s->masterProjectFolder().empty()) return std::nullopt;
        return s->masterProjectFolder();
    }
    bool FolderExists(const std::string& path) const override {
        struct stat st {};
        // stat follows symbolic links, so a link to a folder counts as a folder.
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    std::string DesktopFolder() const override { return config::DefaultUserFolders()["folder_desktop"]; }
    // The flag's value is ignored: setting and clearing both ask for a redisplay, and the page
    // then reads Count().
    void SetPermissionsViolation(bool) override {
        if (m_Changed) m_Changed();
    }
    bool SplitPath(const std::string&, std::optional<std::string>&, std::string&) const override { return false; }
    void RevealPath(const std::string&) override {}

private:
    std::function<client::zmrAgentSettings*()> m_Settings;
    std::function<void()> m_Changed;
};

NotificationDictionary Dictionary(const projects::TAgentEvent& event) {
    NotificationDictionary dictionary;
    for (const auto& [key, value] : event) dictionary.SetString(key, value);
    return dictionary;
}

}  // namespace

struct CPaneViolations::SParts {
    SParts(projects::IAgentPort& port, platform::CEventLoop& loop, std::function<client::zmrAgentSettings*()> settings,
           std::function<void()> changed)
        : port(port), sender(port), host(std::move(settings), std::move(changed)) {
        // The port's handlers carry the three events to a dispatcher of our own, before the
        // controller asks for the list.
        for (const char* name : {ev::kSyncResponse, ev::kPermissionsViolations, ev::kSyncItem}) {
            // The handler needs its own copy of the name, as it runs long after this loop.
            const std::string eventName = name;
            port.RegisterTarget(this, eventName, [this, eventName](const projects::TAgentEvent& event) {
                dispatcher.NotifyAgentEvent(eventName, Dictionary(event), std::nullopt);
            });
        }
        controller = std::make_unique<statusapp::CFixPermissionsController>(loop, dispatcher, sender, host);
        // Makes the controller look at the settings once at the start, without waiting for a
        // change.
        controller->NotifyAgentSettings();
    }
    // Leaves the port first, because its handlers hold `this`. The controller goes next, while the
    // dispatcher, sender and host it was given still exist.
    ~SParts() {
        port.UnregisterTarget(this);
        controller.reset();
    }

    projects::IAgentPort& port;
    client::CAgentEventDispatcher dispatcher;
    CPortSender sender;
    CPaneHost host;
    std::unique_ptr<statusapp::CFixPermissionsController> controller;
};

CPaneViolations::CPaneViolations(projects::IAgentPort& port, platform::CEventLoop& loop,
                                 std::function<client::zmrAgentSettings*()> settings, std::function<void()> changed)
    : m_Parts(std::make_unique<SParts>(port, loop, std::move(settings), std::move(changed))) {}

CPaneViolations::~CPaneViolations() = default;

int CPaneViolations::Count() const { return static_cast<int>(m_Parts->controller->NumberOfViolations()); }

void CPaneViolations::OnSettingsChanged() { m_Parts->controller->NotifyAgentSettings(); }

}  // namespace velko::prefpane
