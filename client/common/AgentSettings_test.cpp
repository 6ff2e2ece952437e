/*
 * Exercises zmrAgentSettings end to end through the settings file: a test writes a property list
 * under a private home, loads it with an object built on that account folder, and checks the typed
 * getters. Tests of storing read the result back through a second object, so they judge the file
 * and not what the first object still holds in memory. The home has to exist before the settings
 * object, which takes its folder from it. Tests that need no file use a default-constructed
 * object, which has no path.
 */
#include "client/common/AgentSettings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "client/common/testing/ClientTestHome.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/ConfigurationFolders.h"
#include "common/os/Paths.h"
#include "tests/support/ChildProcess.h"

namespace velko::client {
namespace {

using testing::CClientTestHome;

// The body goes in verbatim between the dict tags, so callers pass complete key and value pairs,
// already escaped for XML.
std::string Plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

TEST(AgentSettings, DefaultsWithNoFile) {
    CClientTestHome home;
    zmrAgentSettings s(home.Config());
    EXPECT_TRUE(s.load());
    // Each getter is wrapped in a function returning text, so one table covers all result types.
    // std::to_string turns a bool into "0" or "1" and a double into six decimals, hence
    // "0.200000".
    struct SCase {
        const char* name;
        std::function<std::string()> value;
        std::string expected;
    };
    // With nothing stored, userName, fullName and email all fall back to this same login name.
    const std::string user = config::LoginUserName();
    // The file size limit is expected in bytes although the file holds GiB: the default of 2
    // becomes 2 * 2^30 = 2147483648.
    const SCase cases[] = {
        {"traceLevel", [&] { return std::to_string(s.traceLevel()); }, "3"},
        {"backupEnabled", [&] { return std::to_string(s.backupEnabled()); }, "1"},
        {"syncEnabled", [&] { return std::to_string(s.syncEnabled()); }, "0"},
        {"rcid", [&] { return s.rcid(); }, ""},
        {"limitedConnectionFileSize", [&] { return std::to_string(s.limitedConnectionFileSize()); }, "2147483648"},
        {"transferOverheadPerFile", [&] { return std::to_string(s.transferOverheadPerFile()); }, "0.200000"},
        {"policyControlsProjects", [&] { return std::to_string(s.policyControlsProjects()); }, "-1"},
        {"syncProjectAcceptMode", [&] { return std::to_string(s.syncProjectAcceptMode()); }, "-1"},
        {"serverName", [&] { return s.serverName(); }, "client.brimo.com"},
        {"configLabel", [&] { return s.configLabel(); }, "Quillfen"},
        {"desktopName", [&] { return s.desktopName(); }, config::ComputerName()},
        {"userName", [&] { return s.userName(); }, user},
        {"fullName", [&] { return s.fullName(); }, user},
        {"email", [&] { return s.email(); }, user},
        {"cellId", [&] { return s.cellId().value_or("<none>"); }, "<none>"},
        {"greenCheckmarks", [&] { return std::to_string(s.greenCheckmarks()); }, "1"},
        {"rebranderEnabled", [&] { return std::to_string(s.rebranderEnabled()); }, "1"},
        {"assistedUnlockRegularLockTimeout", [&] { return std::to_string(s.assistedUnlockRegularLockTimeout()); }, "86400"},
        {"minFilesBackupWindowTresholdSetting", [&] { return std::to_string(s.minFilesBackupWindowTresholdSetting()); }, "50"},
        {"bandwidthSafetyFactor", [&] { return std::to_string(s.bandwidthSafetyFactor()); }, "1.000000"},
        {"backupPolicyPaths", [&] { return std::to_string(s.backupPolicyPaths().size()); }, "0"},
        {"masterProjectFolder", [&] { return s.masterProjectFolder(); }, home.Home() + "/Brimo Quillfen Projects"},
        {"password", [&] { return s.password(); }, ""},
    };
    for (const SCase& c : cases) EXPECT_EQ(c.value(), c.expected) << c.name;
    EXPECT_TRUE(s.needSetup());
}

TEST(AgentSettings, StoredValuesAndEmptyStringsRead) {
    CClientTestHome home;
    // This must be the same file that home.Config() leads to. With a wrong path load would still
    // answer true, and the getters would answer defaults.
    home.Write(".config/com.brimo.zmr/user_info.plist",
               Plist("<key>sync_allow_network</key><true/><key>sync_allow_external</key><false/>"
                     "<key>desktop_name</key><string></string><key>master_project_folder</key><string></string>"
                     "<key>team_name</key><string></string><key>limited_connection_file_size</key><integer>3</integer>"
                     "<key>limited_connection_file_count</key><integer>5000000000</integer>"
                     "<key>sync_project_accept_mode</key><integer>-1</integer>"));
    zmrAgentSettings s(home.Config());
    ASSERT_TRUE(s.load());
    EXPECT_TRUE(s.allowNetworkDriveSync());
    EXPECT_FALSE(s.allowExternalDriveSync());
    // An empty desktop name or project folder counts as missing and gives the computed default,
    // whereas the empty team name below is returned as it is.
    EXPECT_EQ(s.desktopName(), config::ComputerName());
    EXPECT_EQ(s.masterProjectFolder(), home.Home() + "/Brimo Quillfen Projects");
    EXPECT_EQ(s.teamName().value_or("<none>"), "") << "other strings keep an empty value";
    // 3 GiB is 3221225472 bytes, too large for a signed 32-bit integer, so the shift has to be
    // done on a long long.
    EXPECT_EQ(s.limitedConnectionFileSize(), 3LL << 30);
    // Above 4294967295, so a getter that cut the value to 32 bits would fail here.
    EXPECT_EQ(s.limitedConnectionFileCount(), 5000000000LL);
    EXPECT_EQ(s.syncProjectAcceptMode(), -1);
}

TEST(AgentSettings, WronglyTypedValuesReadAsDefaultsWithOneWarningPerKey) {
    CClientTestHome home;
    home.Write(".config/com.brimo.zmr/user_info.plist",
               Plist("<key>trace_level</key><string>five</string><key>backup_enabled</key><string>no</string>"
                     "<key>rcid</key><integer>7</integer><key>policy_backup_paths</key><string>/x</string>"
                     "<key>transfer_overhead_per_file</key><dict/>"));
    zmrAgentSettings s(home.Config());
    ASSERT_TRUE(s.load());
    // Capturing starts after the load, so the lines counted below come from the getters.
    CMemoryLogger log(1);
    // Read twice on purpose: both calls must answer the default 3, but only the first may log a
    // warning.
    EXPECT_EQ(s.traceLevel(), 3);
    EXPECT_EQ(s.traceLevel(), 3);
    // The string "no" is not interpreted as false, and the integer rcid below is not turned into
    // "7"; a value of the wrong type gives the default.
    EXPECT_TRUE(s.backupEnabled());
    EXPECT_EQ(s.rcid(), "");
    EXPECT_TRUE(s.backupPolicyPaths().empty());
    EXPECT_DOUBLE_EQ(s.transferOverheadPerFile(), 0.2);
    int traceWarnings = 0;
    for (const std::string& line : log.Lines())
        if (line.find("\"trace_level\"") != std::string::npos) ++traceWarnings;
    EXPECT_EQ(traceWarnings, 1) << ::testing::PrintToString(log.Lines());
    for (const char* key : {"\"backup_enabled\"", "\"rcid\"", "\"policy_backup_paths\"", "\"transfer_overhead_per_file\""})
        EXPECT_TRUE(log.Contains(key)) << key;
}

TEST(AgentSettings, CellNames) {
    struct SCase {
        const char* cellId;
        const char* name;
    };
    // Numbers 1 to 11 get a region prefix, as 3 gives "CA3". Outside that range (0, 12, -3), or
    // when the id is no number, the id comes back unchanged.
    const SCase cases[] = {{"1", "US1"}, {"3", "CA3"},  {"11", "EU11"}, {"12", "12"},
                           {"0", "0"},   {"-3", "-3"},  {"x", "x"},     {"", ""}};
    for (const SCase& c : cases) {
        zmrAgentSettings s;
        s.setCellId(c.cellId);
        EXPECT_EQ(s.cellName().value_or("<none>"), c.name) << c.cellId;
    }
    // A missing id gives no name at all, unlike the empty id above, which gives an empty name.
    EXPECT_FALSE(zmrAgentSettings().cellName());
}

TEST(AgentSettings, MasterProjectFolderNames) {
    CClientTestHome home;
    const std::string base = home.Home() + "/Brimo Quillfen Projects";
    struct SCase {
        const char* label;
        const char* agentId;
        std::string expected;
    };
    const SCase cases[] = {
        {"Quillfen", "1", base},
        {"Quillfen", "2", base + " (Sales)"},
        {"Acme", "1", base + " (Acme)"},
        {"Acme", "2", base + " (Acme-Sales)"},
    };
    for (const SCase& c : cases) {
        // The settings object is not told the agent id directly; only the folder it is built on
        // differs between agents.
        const std::string folder = std::string(c.agentId) == "1" ? home.Config() : home.Account(c.agentId);
        zmrAgentSettings s(folder);
        s.setConfigLabel(c.label);
        // The team is set in every case, so the "1" rows also show that the first agent leaves it
        // out: "Acme" gives " (Acme)" for agent 1 and " (Acme-Sales)" for agent 2.
        s.setTeamName("Sales");
        EXPECT_EQ(s.masterProjectFolder(), c.expected) << c.label << " " << c.agentId;
    }
}

TEST(AgentSettings, LoadOfAnUnreadableFileKeepsTheSettings) {
    CClientTestHome home;
    const std::string file = home.Write(".config/com.brimo.zmr/user_info.plist", "not a property list");
    zmrAgentSettings s(home.Config());
    // Set before loading, so that a failed load which cleared the dictionary would be noticed.
    s.setRcid("rc1");
    // True says only that the object has a path, not that the file could be parsed.
    EXPECT_TRUE(s.load());
    EXPECT_EQ(s.rcid(), "rc1");
    EXPECT_TRUE(s.loadFromSpecificPath(home.Home() + "/missing/user_info.plist"));
    EXPECT_EQ(s.rcid(), "rc1");
}

TEST(AgentSettings, StoreKeepsTheFilesOtherKeysAndBringsThemIn) {
    CClientTestHome home;
    const std::string file =
        home.Write(".config/com.brimo.zmr/user_info.plist", Plist("<key>eula_version_accepted</key><string>4</string>"));
    zmrAgentSettings s(home.Config());
    s.setTraceLevel(5);
    s.setDesktopName("desk");
    // Stored without a load first: the object knows only its two keys, and the merge must leave
    // the file's third one in place.
    ASSERT_TRUE(s.store());
    // The object never read this key itself; store brought it in by taking back the merged
    // dictionary.
    EXPECT_EQ(s.settingsValue("eula_version_accepted").value_or("<none>"), "4");
    zmrAgentSettings fresh(home.Config());
    ASSERT_TRUE(fresh.load());
    EXPECT_EQ(fresh.traceLevel(), 5);
    EXPECT_EQ(fresh.desktopName(), "desk");
    EXPECT_EQ(fresh.settingsValue("eula_version_accepted").value_or("<none>"), "4");
}

TEST(AgentSettings, ClearedUserIdIsRemovedFromTheFile) {
    CClientTestHome home;
    home.Write(".config/com.brimo.zmr/user_info.plist", Plist("<key>user_id</key><string>u1</string>"));
    zmrAgentSettings s(home.Config());
    ASSERT_TRUE(s.load());
    // A merge alone could not delete a key the file still has, so the object must remember the
    // removal until the store.
    s.setUserId(std::nullopt);
    ASSERT_TRUE(s.store());
    EXPECT_FALSE(s.userId());
    zmrAgentSettings fresh(home.Config());
    ASSERT_TRUE(fresh.load());
    EXPECT_FALSE(fresh.userId());
}

TEST(AgentSettings, DesktopNameEqualToTheCurrentOneIsNotStored) {
    zmrAgentSettings s;
    s.setDesktopName(s.desktopName());
    // Looks into the dictionary itself, because the getter would answer the same name whether it
    // was stored or computed.
    EXPECT_FALSE(plist_dict_get_item(s.dictionary(), "desktop_name"));
    s.setDesktopName("other");
    EXPECT_EQ(s.desktopName(), "other");
}

// Files written by Debian's plistutil, in both of its forms, read as the agent's own.
TEST(AgentSettings, PlistutilFilesLoad) {
    if (access("/usr/bin/plistutil", X_OK) != 0) GTEST_SKIP() << "plistutil is not installed";
    CClientTestHome home;
    const std::string xml = home.Write("in.plist", Plist("<key>rcid</key><string>rc-9</string><key>trace_level</key>"
                                                         "<integer>6</integer><key>two_way_sync</key><true/>"
                                                         "<key>transfer_overhead_per_file</key><real>0.5</real>"));
    for (const char* format : {"bin", "xml"}) {
        const std::string out = home.Config() + "/user_info.plist";
        velko::testing::CChildProcess tool;
        ASSERT_TRUE(tool.Start({"/usr/bin/plistutil", "-i", xml, "-o", out, "-f", format}));
        // The tool must have finished before the load, or the file could be missing or still hold
        // the previous format's output.
        ASSERT_EQ(tool.Wait(), 0) << format;
        zmrAgentSettings s(home.Config());
        ASSERT_TRUE(s.load());
        EXPECT_EQ(s.rcid(), "rc-9") << format;
        EXPECT_EQ(s.traceLevel(), 6) << format;
        EXPECT_TRUE(s.syncEnabled()) << format;
        EXPECT_DOUBLE_EQ(s.transferOverheadPerFile(), 0.5) << format;
    }
}

// Two programs that store different keys of the same file at the same time both keep theirs.
TEST(AgentSettings, TwoProcessesStoringDifferentKeysBothSurvive) {
    CClientTestHome home;
    constexpr int kRounds = 40;
    auto storeRounds = [&](const char* key) {
        bool ok = true;
        for (int i = 1; i <= kRounds; ++i) {
            // A new object each round, never loaded, so it carries just its own key and the other
            // process's key can survive only through the merge.
            zmrAgentSettings s(home.Config());
            s.setSettingsValue(std::to_string(i), key);
            // store comes first in the expression so that it still runs after an earlier round has
            // failed.
            ok = s.store() && ok;
        }
        return ok;
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without returning into the test runner or destroying the home folder it
    // shares with the parent. The exit status carries its result, since test failures recorded in
    // the child would not reach the parent.
    if (child == 0) _exit(storeRounds("from_child") ? 0 : 1);
    // Not an ASSERT, so that a failure here still goes on to waitpid for the child.
    EXPECT_TRUE(storeRounds("from_parent"));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    zmrAgentSettings s(home.Config());
    ASSERT_TRUE(s.load());
    // Each key must hold its last round's value, 40. A store that wrote back an outdated copy of
    // the file could leave the other key older or missing.
    EXPECT_EQ(s.settingsValue("from_child").value_or("<none>"), std::to_string(kRounds));
    EXPECT_EQ(s.settingsValue("from_parent").value_or("<none>"), std::to_string(kRounds));
}

TEST(AgentSettings, StoreWithoutPathFails) {
    zmrAgentSettings s;
    EXPECT_FALSE(s.store());
    EXPECT_FALSE(s.load());
    EXPECT_TRUE(s.needSetup());
}

}  // namespace
}  // namespace velko::client
