/*
 * Runs Rebrand against a temporary home folder and checks what it moves, rewrites or leaves alone.
 * The fixture points HOME and the XDG variables into that folder, and its helper writes an earlier
 * installation there: settings, a database, an autostart entry and a stored key. A test then calls
 * Rebrand with a setup whose autostart callbacks touch just a flag, and looks at the files, the
 * settings, the secret store and the kept log. Both the successful move and the cases that must
 * change nothing are covered.
 */
#include "client/common/reports/Rebrander.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/common/reports/ReportsTestSupport.h"
#include "common/config/ConfigStore.h"
#include "tests/support/TempFolder.h"

namespace velko::reports {
namespace {

using velko::testing::CEnvGuard;
using velko::testing::CTempFolder;
using velko::testing::Exists;

// A home folder with the earlier product's configuration and its key in the secret store.
class RebranderTest : public ::testing::Test {
protected:
    RebranderTest()
        : m_Home("HOME", m_Temp.Path()),
          m_Config("XDG_CONFIG_HOME", m_Temp / ".config"),
          m_Data("XDG_DATA_HOME", m_Temp / ".local/share"),
          m_State("XDG_STATE_HOME", m_Temp / ".local/state") {
        // The backend choice and the configuration base path are set through free functions, not
        // through an object of the fixture, so they would carry over into later tests. The
        // destructor sets both again.
        SetSecretStoreBackend(platform::CSecretStore::kFilesOnly);
        ClearConfigBasePath();
    }
    ~RebranderTest() override {
        // A destructor's body runs before the members are destroyed, so both resets happen while
        // the environment guards and the folder still exist.
        ClearConfigBasePath();
        SetSecretStoreBackend(platform::CSecretStore::kAuto);
    }
    // An ASSERT in here returns from this helper and not from the test: the test is marked as
    // failed but goes on after the call.
    void MakeEarlierInstallation(bool rebrander) {
        const std::string old = m_Temp.MakeFolder(".config/com.pellorin.rqn");
        plist_t dict = CreateEmptyProperties();
        SetStringProperty(dict, "rcid", "rc-9");
        SetStringProperty(dict, "user", "ann");
        SetStringProperty(dict, "config_label", "Pellorin");
        SetStringProperty(dict, "cell_id", "3");
        SetBoolProperty(dict, "rebrander", rebrander);
        ASSERT_TRUE(StoreProperties(old + "/user_info.plist", dict));
        DestroyProperties(dict);
        m_Temp.Write(".config/com.pellorin.rqn/server_info.plist", "<plist/>");
        m_Temp.Write(".config/com.pellorin.rqn/sync_rc-9.db", "db");
        m_Temp.Write(".config/autostart/com.pellorin.rqn.desktop", "[Desktop Entry]\n");
        ASSERT_TRUE(StoreSecret("Drunvale", "rc-9", "the-auth-key"));
    }
    SRebrandSetup MakeSetup() {
        // The first callback reports the flag, the second sets it and returns true, the value of
        // the assignment. Both capture this, so a setup must not be used after its fixture is
        // gone.
        SRebrandSetup setup = DefaultRebrandSetup([this] { return m_AutostartInstalled; },
                                                  [this] { return m_AutostartInstalled = true; });
        // The earlier settings hold no "server" key, so the value the first test reads back can be
        // traced to this default.
        setup.defaultServer = "agents.example.test";
        return setup;
    }
    // Spelled out instead of read from the setup, so a changed default target makes the tests
    // fail.
    std::string Target() const { return m_Temp / ".config/com.brimo.zmr"; }

    // Must stay declared before the guards: members are built in declaration order, and the guards
    // take their values from this folder's path.
    CTempFolder m_Temp;
    CEnvGuard m_Home, m_Config, m_Data, m_State;
    bool m_AutostartInstalled = false;
};

TEST_F(RebranderTest, EarlierConfigurationIsMovedAndItsKeyReadableUnderTheNewLabel) {
    testing::CKeptLog log;
    MakeEarlierInstallation(true);
    ASSERT_TRUE(Rebrand(MakeSetup())) << log.All();

    // The database moves along, while the old server_info.plist must not arrive in the new folder.
    // The old autostart entry goes away, and the new one is asked for through the callback.
    EXPECT_FALSE(Exists(m_Temp / ".config/com.pellorin.rqn"));
    EXPECT_TRUE(Exists(Target() + "/sync_rc-9.db"));
    EXPECT_FALSE(Exists(Target() + "/server_info.plist"));
    EXPECT_FALSE(Exists(m_Temp / ".config/autostart/com.pellorin.rqn.desktop"));
    EXPECT_TRUE(m_AutostartInstalled);

    CResult<plist_t> settings = LoadProperties(Target() + "/user_info.plist");
    ASSERT_TRUE(settings);
    std::string label, cell, server;
    EXPECT_TRUE(GetStringProperty(*settings, "config_label", label));
    EXPECT_TRUE(GetStringProperty(*settings, "cell_id", cell));
    EXPECT_TRUE(GetStringProperty(*settings, "server", server));
    DestroyProperties(*settings);
    // The label was "Pellorin" and the cell "3" before the move. The cell must be emptied but
    // still present, since reading it above has to succeed.
    EXPECT_EQ(label, "Drunvale");
    EXPECT_EQ(cell, "");
    EXPECT_EQ(server, "agents.example.test");

    // Reads with the label just taken from the moved settings, so the settings and the secret
    // store have to agree.
    CResult<std::string> key = ReadSecret(label, "rc-9");
    ASSERT_TRUE(key) << key.Error().Text();
    EXPECT_EQ(*key, "the-auth-key");
    EXPECT_EQ(log.Count("INFO: Rebrander changed config dir from: " + m_Temp / ".config/com.pellorin.rqn"), 1u);
    EXPECT_EQ(log.Count("INFO: Rebrander copied key chain item from: Drunvale to: Drunvale"), 1u) << log.All();
    // The kept log runs at trace level 4 and still must not contain the key's value.
    EXPECT_EQ(log.All().find("the-auth-key"), std::string::npos);

    // A second start finds this product's folder and does nothing.
    m_Temp.Write(".config/com.pellorin.rqn/user_info.plist", "<plist/>");
    EXPECT_FALSE(Rebrand(MakeSetup()));
    EXPECT_TRUE(Exists(m_Temp / ".config/com.pellorin.rqn/user_info.plist"));
}

TEST_F(RebranderTest, NothingMovesWhenTurnedOffOrWhenThereIsNothingToMove) {
    // In the last row nothing earlier exists and true is expected: having nothing to move is no
    // refusal. A null logged text means that the log is not checked for that row.
    struct {
        const char* name;
        bool earlier;
        bool rebrander;
        bool ourFolder;
        bool expected;
        const char* logged;
    } cases[] = {
        {"rebrander off", true, false, false, false, "INFO: Rebrander is turned off"},
        {"our folder exists", true, true, true, false, nullptr},
        {"nothing earlier", false, true, false, true, nullptr},
    };
    for (const auto& c : cases) {
        testing::CKeptLog log;
        // All rows share one fixture, so the folder tree and the flag are put back before each of
        // them.
        std::filesystem::remove_all(m_Temp / ".config");
        m_AutostartInstalled = false;
        if (c.earlier) MakeEarlierInstallation(c.rebrander);
        if (c.ourFolder) m_Temp.MakeFolder(".config/com.brimo.zmr");
        EXPECT_EQ(Rebrand(MakeSetup()), c.expected) << c.name;
        // No row may move anything: the old database is there exactly when the row made it, and
        // the target folder exists only when the row made that itself.
        EXPECT_EQ(Exists(m_Temp / ".config/com.pellorin.rqn/sync_rc-9.db"), c.earlier) << c.name;
        EXPECT_EQ(Exists(Target()), c.ourFolder) << c.name;
        EXPECT_FALSE(m_AutostartInstalled) << c.name;
        if (c.logged) {
            EXPECT_EQ(log.Count(c.logged), 1u) << c.name;
        }
    }
}

TEST_F(RebranderTest, AlternativeConfigurationIsNeverConverted) {
    testing::CKeptLog log;
    MakeEarlierInstallation(true);
    SRebrandSetup setup = MakeSetup();
    // Installation and switch are the same as in the successful move. Only the target differs, so
    // the refusal must come from its place below the alternative folder.
    setup.target = setup.alternativeFolder + "/lab";
    EXPECT_FALSE(Rebrand(setup));
    EXPECT_TRUE(Exists(m_Temp / ".config/com.pellorin.rqn/sync_rc-9.db"));
    EXPECT_EQ(log.Count("INFO: alternative config in use, skipping rebranding"), 1u);
}

}  // namespace
}  // namespace velko::reports
