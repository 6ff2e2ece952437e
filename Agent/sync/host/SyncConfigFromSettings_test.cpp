// The engine's configuration snapshot from the account settings, setting by setting.
#include <gtest/gtest.h>

#include <functional>

#include "Agent/sync/host/SyncConfigFromSettings.h"
#include "common/config/Configuration.h"
#include "common/config/FilterConfiguration.h"

namespace velko {
namespace {

using Strings = std::vector<std::string>;

// Table test: each case gets a default-constructed CConfiguration, changes just the fields it is
// about, and checks the snapshot GetConfig builds from it. The first case changes nothing, so it
// pins the values an untouched configuration leads to.
TEST(SyncConfigFromSettingsTest, EachSettingBecomesItsSnapshotValue) {
    struct SCase {
        const char* what;
        std::function<void(CConfiguration&)> set;
        // The checks use EXPECT, so one case can report several wrong values and the loop still
        // goes on to the next case.
        std::function<void(const sync::CSyncConfig&)> check;
    } cases[] = {
        {"defaults",
         [](CConfiguration&) {},
         [](const sync::CSyncConfig& c) {
             EXPECT_EQ(c.UserId(), 0);
             EXPECT_EQ(c.FsaPingTimeThreshold(), 20000);
             EXPECT_EQ(c.DropFolderName(), "");
             EXPECT_TRUE(c.AutoSyncNewProjects());
             // The snapshot counts seconds, the setting minutes: 60 days are 5,184,000 here.
             EXPECT_EQ(c.FullRescanInterval(), 60 * 86400.0);
             EXPECT_EQ(c.PreferredRescanTime(), 60.0);
             // The settings' own default filter, after the leading ".*".
             EXPECT_EQ(c.FilterConfiguration()->ExcludeFilters(), (Strings{".*", "~$*", "*.tmp"}));
             EXPECT_TRUE(c.FilterConfiguration()->IncludeFilters().empty());
             EXPECT_TRUE(c.FilterConfiguration()->StoreWhenNoFilters());
             EXPECT_EQ(c.FilterConfiguration()->MaxFileSize(), 0);
             EXPECT_FALSE(c.FilterConfiguration()->HasEmojiFilter());
             EXPECT_EQ(c.PushDelayExtensions(), Strings{"numbers"});
             EXPECT_FALSE(c.BlockProjectCreation());
         }},
        {"account",
         [](CConfiguration& s) {
             // The setting holds the id as text; the snapshot carries it as a number.
             s.user_id = "1234";
             s.rcid = "r9";
             s.full_name = "Ann Example";
             s.m_ConfigurationFolder = "/home/ann/.config/acct";
         },
         [](const sync::CSyncConfig& c) {
             EXPECT_EQ(c.UserId(), 1234);
             EXPECT_EQ(c.Rcid(), "r9");
             EXPECT_EQ(c.Username(), "Ann Example");
             EXPECT_EQ(c.ConfigurationFolder(), "/home/ann/.config/acct");
         }},
        {"user id not a number", [](CConfiguration& s) { s.user_id = "abc"; },
         [](const sync::CSyncConfig& c) { EXPECT_EQ(c.UserId(), 0); }},
        {"ping threshold", [](CConfiguration& s) { s.fsa_pingtime_threshold = 5; },
         [](const sync::CSyncConfig& c) { EXPECT_EQ(c.FsaPingTimeThreshold(), 5); }},
        {"master project folder", [](CConfiguration& s) { s.master_project_folder = "/home/ann/Projects"; },
         [](const sync::CSyncConfig& c) {
             // The drop folder's name is a fixed text, not taken from the path, and appears once a
             // master project folder is set; with the defaults it is empty.
             EXPECT_EQ(c.DropFolderName(), "Personal Documents");
             EXPECT_EQ(c.MasterProjectFolder(), "/home/ann/Projects");
         }},
        {"projects policy 1", [](CConfiguration& s) { s.policy_projects = 1; },
         [](const sync::CSyncConfig& c) { EXPECT_FALSE(c.AutoSyncNewProjects()); }},
        {"rescan minutes",
         [](CConfiguration& s) {
             // Both settings are minutes and become seconds: 30 * 60 = 1800 and 2 * 60 = 120.
             s.full_rescan_iterval = 30;
             s.pref_rescan_time = 2;
         },
         [](const sync::CSyncConfig& c) {
             EXPECT_EQ(c.FullRescanInterval(), 1800.0);
             EXPECT_EQ(c.PreferredRescanTime(), 120.0);
         }},
        {"rescan minutes not above 0",
         [](CConfiguration& s) {
             // Zero and a negative value cover both sides of the "not above 0" rule.
             s.full_rescan_iterval = 0;
             s.pref_rescan_time = -1;
         },
         [](const sync::CSyncConfig& c) {
             // The fallback is one day, not the 60 days that an untouched setting gives.
             EXPECT_EQ(c.FullRescanInterval(), 86400.0);
             EXPECT_EQ(c.PreferredRescanTime(), 60.0);
         }},
        {"no filter", [](CConfiguration& s) { s.sync_filter.clear(); },
         [](const sync::CSyncConfig& c) { EXPECT_EQ(c.FilterConfiguration()->ExcludeFilters(), Strings{".*"}); }},
        {"filters without .*", [](CConfiguration& s) { s.sync_filter = "*.tmp,~*"; },
         [](const sync::CSyncConfig& c) {
             // The pattern for dot files is put in front when the list lacks it, and the
             // configured patterns keep their order after it.
             EXPECT_EQ(c.FilterConfiguration()->ExcludeFilters(), (Strings{".*", "*.tmp", "~*"}));
         }},
        {"filters with .*", [](CConfiguration& s) { s.sync_filter = "*.tmp,.*"; },
         [](const sync::CSyncConfig& c) {
             // A list that already names ".*" is taken as it is: the pattern is neither added
             // twice nor moved to the front.
             EXPECT_EQ(c.FilterConfiguration()->ExcludeFilters(), (Strings{"*.tmp", ".*"}));
             EXPECT_FALSE(c.FilterConfiguration()->IsFileNameStored(".hidden"));
         }},
        {"emoji filter", [](CConfiguration& s) { s.full_utf8 = false; },
         [](const sync::CSyncConfig& c) {
             EXPECT_TRUE(c.FilterConfiguration()->HasEmojiFilter());
             // The escapes are one four-byte UTF-8 sequence; the plain ASCII name below shows that
             // the filter lets other names through.
             EXPECT_FALSE(c.FilterConfiguration()->IsFileNameStored("a\xF0\x9F\x98\x80.txt"));
             EXPECT_TRUE(c.FilterConfiguration()->IsFileNameStored("plain.txt"));
         }},
        {"project creation blocked", [](CConfiguration& s) { s.prevent_project_creation_policy = true; },
         [](const sync::CSyncConfig& c) { EXPECT_TRUE(c.BlockProjectCreation()); }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CConfiguration settings;
        c.set(settings);
        // Starts at a value no case expects, so a GetConfig that leaves the out parameter
        // unwritten fails even where the id is 0.
        long long userId = -1;
        sync::CSyncConfigPtr config = GetConfig(settings, &userId);
        // ASSERT because the lines below dereference the snapshot; a null one ends the whole test,
        // with the remaining cases not run.
        ASSERT_TRUE(config);
        // Checked for every case: the out parameter and the snapshot must agree, also for an id
        // that is no number.
        EXPECT_EQ(userId, config->UserId());
        c.check(*config);
    }
}

}  // namespace
}  // namespace velko
