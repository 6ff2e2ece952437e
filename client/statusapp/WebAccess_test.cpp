// The tray's web commands and their alerts against the emulator's web API, offscreen.
#include "client/statusapp/WebAccess.h"

#include <QApplication>
#include <QMessageBox>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/common/testing/ClientTestHome.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/common/webui/WebApiAlerts.h"
#include "tests/support/Emulator.h"
#include "tests/support/Network.h"

// fontconfig keeps its configuration for the life of the process and Qt never hands it back:
// not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace velko::statusapp {
namespace {

int WebApiPort(const velko::testing::CEmulator& emulator) {
    const std::string state = velko::testing::ReadFile(emulator.Dir() + "/state.json");
    const size_t at = state.find("\"web_api_port\":");
    return at == std::string::npos ? 0 : std::atoi(state.c_str() + at + 15);
}

// A one-time token asked twice while the service answers what is no web-API answer, then twice
// while nobody listens: one "Fatal error" box and one "Network error." box, opened on the GUI
// thread as plain text; no token is handed out.
TEST(TrayWebAccess, FailedTokenRequestsLeaveOneBoxPerAlert) {
    velko::ui::testing::UiTestApp();
    client::testing::CClientTestHome home;
    velko::testing::CEmulator emulator;
    ASSERT_TRUE(emulator.Start({"--web-api", "--session"})) << emulator.Log();  // the session brings control
    const int port = WebApiPort(emulator);
    ASSERT_GT(port, 0);
    const std::string scripted =
        emulator.Control("{\"op\": \"web_api\", \"status\": 502, \"body\": \"<html><b>Bad gateway</b></html>\"}");
    ASSERT_NE(scripted.find("true"), std::string::npos) << scripted;
    {
        client::zmrAgentSettings settings(home.Config());
        settings.setRcid("R1");
        ASSERT_TRUE(settings.store());
    }
    client::AccountList accounts(false, false);
    ASSERT_EQ(accounts.count(), 1u);

    std::string api = "https://127.0.0.1:" + std::to_string(port);
    platform::CEventLoop& loop = *platform::CEventLoop::Current();
    CWebAccess::SHooks hooks;
    hooks.caFile = emulator.cert;
    hooks.apiBaseUrl = [&api] { return api; };
    hooks.webBaseUrl = [&api] { return api; };
    auto web = std::make_unique<CWebAccess>(loop, accounts, hooks);

    auto askTwice = [&] {
        for (int round = 0; round < 2; ++round) {
            int answers = 0;
            std::optional<std::string> token = "none yet";
            web->GetOneTimeToken(false, [&](std::optional<std::string> answer) {
                ++answers;
                token = std::move(answer);
            });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (answers == 0 && std::chrono::steady_clock::now() < deadline) {
                loop.RunInMode(0.02, false);
                QCoreApplication::processEvents();
            }
            ASSERT_EQ(answers, 1);
            EXPECT_FALSE(token.has_value());
        }
    };
    askTwice();
    std::vector<QMessageBox*> boxes = web->Alerts().OpenAlerts();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->windowTitle(), "Fatal error");
    EXPECT_EQ(boxes[0]->text(), "Invalid response from server.");
    EXPECT_EQ(boxes[0]->icon(), QMessageBox::Critical);

    api = "https://127.0.0.1:" + std::to_string(velko::testing::FreePort());
    askTwice();
    boxes = web->Alerts().OpenAlerts();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1]->windowTitle(), "Network error.");
    EXPECT_EQ(boxes[1]->text().left(27), "Connection failed! Error - ");
    EXPECT_EQ(boxes[1]->textFormat(), Qt::PlainText);
    for (QMessageBox* box : boxes) EXPECT_EQ(box->thread(), QCoreApplication::instance()->thread());

    web.reset();
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QMessageBox*>(widget) && widget->isVisible()) << "a box outlived the tray's web side";
}

}  // namespace
}  // namespace velko::statusapp
