// The password question's alerts against the emulator's web API, offscreen.
#include "client/common/webui/PasswordPrompt.h"

#include <QApplication>
#include <QMessageBox>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/common/testing/ClientTestHome.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "tests/support/Emulator.h"

namespace velko::ui {
namespace {

// Returns the number that follows the key in the emulator's state file, or 0 when the key is
// absent, which the caller's ASSERT_GT turns into a failure. The 15 is the length of the searched
// text: twelve characters of name, two quotes and a colon. atoi skips a space before the digits.
int WebApiPort(const velko::testing::CEmulator& emulator) {
    const std::string state = velko::testing::ReadFile(emulator.Dir() + "/state.json");
    const size_t at = state.find("\"web_api_port\":");
    return at == std::string::npos ? 0 : std::atoi(state.c_str() + at + 15);
}

// Looks through the top-level widgets of the whole process instead of asking the prompt, so a
// visible box left by other code would be counted too. Hidden boxes are passed over.
std::vector<QMessageBox*> Boxes() {
    std::vector<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) boxes.push_back(box);
    return boxes;
}

// The service refuses single sign-on with its own text, which holds markup: one box titled as the
// question's error, the service's text shown as it is; asked again while the box is open, still
// one box.
TEST(PasswordPromptAlerts, AServiceErrorShowsOneBoxWithTheServicesTextAsPlainText) {
    testing::UiTestApp();
    client::testing::CClientTestHome home;
    velko::testing::CEmulator emulator;
    ASSERT_TRUE(emulator.Start({"--web-api", "--session"})) << emulator.Log();  // the session brings control
    const int port = WebApiPort(emulator);
    ASSERT_GT(port, 0);
    const std::string refusal =
        "<?xml version=\"1.0\"?><velkoApiResponse><responseCode>37</responseCode>"
        "<returnCode>&lt;b&gt;Locked&lt;/b&gt; by &lt;a href='https://x.example'&gt;admin&lt;/a&gt;</returnCode>"
        "</velkoApiResponse>";
    std::string escaped;
    // The XML travels inside a JSON string, so its double quotes need a backslash. The refusal
    // holds no backslash or control character, so nothing else has to be escaped.
    for (char c : refusal) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    const std::string scripted = emulator.Control("{\"op\": \"web_api\", \"status\": 200, \"body\": \"" + escaped + "\"}");
    ASSERT_NE(scripted.find("true"), std::string::npos) << scripted;

    client::zmrAgentSettings settings(home.Config());
    settings.setRcid("R1");
    settings.setEmail("ada@example.com");
    settings.setAskForPassword(true);
    ASSERT_TRUE(settings.store());
    platform::CEventLoop& loop = *platform::CEventLoop::Current();
    {
        CPasswordPrompt prompt(loop, settings, "https://127.0.0.1:" + std::to_string(port), nullptr, emulator.cert);
        // The box from round 0 is still open in round 1, so the second refusal has to end with
        // that one box and not with two.
        for (int round = 0; round < 2; ++round) {
            int answers = 0;
            bool passed = true;
            prompt.Authenticate([&](bool ok) {
                ++answers;
                passed = ok;
            });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (answers == 0 && std::chrono::steady_clock::now() < deadline) {
                // The platform loop and Qt's event queue both get a turn until the answer comes.
                // After 20 seconds without one, answers is still 0 and the ASSERT_EQ below ends
                // the test.
                loop.RunInMode(0.02, false);
                QCoreApplication::processEvents();
            }
            ASSERT_EQ(answers, 1) << "round " << round;
            EXPECT_FALSE(passed);
            const std::vector<QMessageBox*> boxes = Boxes();
            ASSERT_EQ(boxes.size(), 1u) << "round " << round;
            EXPECT_EQ(boxes[0]->windowTitle(), "Authorization error");
            // The entities in the XML are decoded once into literal angle brackets, which must
            // then appear as characters in the text.
            EXPECT_EQ(boxes[0]->text(), "Unable to start up SSO login: <b>Locked</b> by <a href='https://x.example'>admin</a>");
            EXPECT_EQ(boxes[0]->textFormat(), Qt::PlainText);
        }
    }
    EXPECT_TRUE(Boxes().empty()) << "the prompt's boxes go with it";
}

}  // namespace
}  // namespace velko::ui
