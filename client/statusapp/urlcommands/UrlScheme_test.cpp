#include "client/statusapp/urlcommands/UrlScheme.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

// A desktop session of its own: xdg-mime reads and writes only below the temporary home, and
// knows no desktop environment (its generic path, as under a plain window manager).
class UrlSchemeTest : public ::testing::Test {
protected:
    UrlSchemeTest() {
        m_XdgMime = FindXdgMime();
        for (const auto& [name, value] :
             std::vector<std::pair<const char*, std::string>>{{"HOME", m_Home.Path()},
                                                              {"XDG_CONFIG_HOME", m_Home.File(".config")},
                                                              {"XDG_DATA_HOME", m_Home.File(".local/share")},
                                                              {"XDG_DATA_DIRS", m_Home.File("system")},
                                                              {"XDG_CONFIG_DIRS", m_Home.File("system-config")}})
            m_Env.push_back(std::make_unique<velko::testing::CEnvGuard>(name, value));
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            m_Env.push_back(std::make_unique<velko::testing::CEnvGuard>(name));
        m_Home.MakeFolder(".config");
        m_Home.MakeFolder("system");
        std::ifstream entry(VELKO_DESKTOP_ENTRY);
        std::ostringstream text;
        text << entry.rdbuf();
        m_Home.Write(".local/share/applications/brimo-quillfen.desktop", text.str());
    }

    velko::testing::CTempFolder m_Home;
    std::vector<std::unique_ptr<velko::testing::CEnvGuard>> m_Env;
    std::string m_XdgMime;
};

TEST_F(UrlSchemeTest, TheDesktopEntryBecomesTheHandlerOfZmrLinks) {
    if (m_XdgMime.empty()) GTEST_SKIP() << "xdg-mime (xdg-utils) is not installed";
    // Installed, the entry's declaration alone makes it the handler.
    EXPECT_EQ(DefaultUrlSchemeHandler(m_XdgMime), "brimo-quillfen.desktop");

    // Another program took the scheme: the tray takes it back at its start.
    m_Home.Write(".local/share/applications/other.desktop",
                 "[Desktop Entry]\nType=Application\nName=Other\nExec=true %u\nMimeType=x-scheme-handler/zmr;\n");
    EXPECT_TRUE(RegisterUrlScheme(m_XdgMime, "other.desktop"));
    EXPECT_EQ(DefaultUrlSchemeHandler(m_XdgMime), "other.desktop");
    { CUrlSchemeRegistration registration(m_XdgMime); }
    EXPECT_EQ(DefaultUrlSchemeHandler(m_XdgMime), "brimo-quillfen.desktop");
    std::ifstream list(m_Home.File(".config/mimeapps.list"));
    std::ostringstream text;
    text << list.rdbuf();
    EXPECT_NE(text.str().find("x-scheme-handler/zmr=brimo-quillfen.desktop"), std::string::npos) << text.str();
}

TEST_F(UrlSchemeTest, WithoutXdgMimeNothingIsRegistered) {
    EXPECT_FALSE(RegisterUrlScheme(""));
    EXPECT_FALSE(RegisterUrlScheme(m_Home.File("missing-xdg-mime")));
}

}  // namespace
}  // namespace velko::statusapp
