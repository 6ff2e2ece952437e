// Where the popups' links go inside the tray.
#include "client/statusapp/TrayHostPort.h"

#include <gtest/gtest.h>

#include "client/statusapp/AppPorts.h"

namespace velko::statusapp {
namespace {

// openNotificationLink is left unset, so the port's own matching of links is what runs here. Each
// callback notes its name in opened, which shows both which window was asked for and how often.
TEST(TrayHostPort, PopupLinksOpenTheirWindows) {
    std::vector<std::string> opened;
    STrayHostParts parts;
    parts.showSyncErrors = [&] { opened.push_back("sync errors"); };
    parts.showPermissionViolations = [&] { opened.push_back("permissions"); };
    parts.openSubscribeDialog = [&] { opened.push_back("subscribe"); };
    CTrayHostPort port(std::move(parts));
    const std::pair<const char*, const char*> cases[] = {
        {"notification:sync_error", "sync errors"},
        {"notification:fix_permissions", "permissions"},
        {"notification:add_projects_window", "subscribe"},
        {"notification:sync_new_project", "subscribe"},
        {"notification:unknown", nullptr},
    };
    // A null window means that nothing may open. Comparing the whole list also catches a link that
    // opens two windows.
    for (const auto& [link, window] : cases) {
        SCOPED_TRACE(link);
        opened.clear();
        port.OpenNotificationLink(link);
        EXPECT_EQ(opened, window ? std::vector<std::string>{window} : std::vector<std::string>{});
    }
    // Without a dialog to open the link is only logged.
    CTrayHostPort bare{STrayHostParts{}};
    // All callbacks are empty here, and calling an empty std::function would throw; the test
    // passes only if the port checks first.
    bare.OpenNotificationLink("notification:add_projects_window");
}

// The first request comes before the callback is set and must leave no trace in asked; only the
// second one arrives, with its agent id.
TEST(TrayHostPort, TheAgentsSubscribeRequestReachesTheDialog) {
    CLogOnlyUserInterface ui;
    ui.OpenSubscribeDialog("1");  // logged only
    std::vector<std::string> asked;
    ui.subscribeDialog = [&](const std::string& agentId) { asked.push_back(agentId); };
    ui.OpenSubscribeDialog("1");
    EXPECT_EQ(asked, std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace velko::statusapp
