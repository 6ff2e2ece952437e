/*
 * Checks the sync configuration snapshot from outside: each test builds a fresh CSyncConfig behind
 * a CSyncConfigPtr, changes it through its setters and reads it back through getters or the text
 * of InternalDump. The rule tested hardest is freezing: after Freeze the setters throw and leave
 * the values alone, while UpdateFullUsername still works. The dump tests pin the text down to
 * element names, their order and the escaping of blanks.
 */
#include "Agent/sync/engine/SyncConfig.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "common/data/InternalDump.h"

namespace velko::sync {
namespace {

TEST(SyncConfig, NewSnapshotHasTheDefaults) {
    CSyncConfigPtr config(new CSyncConfig());
    EXPECT_EQ(config->UserId(), -1);
    EXPECT_EQ(config->DiskQuota(), -1);
    EXPECT_EQ(config->FullRescanInterval(), 86400.0);
    EXPECT_EQ(config->InvalidWatcherRescanInterval(), 1800.0);
    EXPECT_EQ(config->PreferredRescanTime(), 60.0);
    EXPECT_EQ(config->TrashcanCleanupDelay(), 43200.0);
    EXPECT_EQ(config->FsaPingTimeThreshold(), 20000);
    EXPECT_TRUE(config->AutoSyncNewProjects());
    EXPECT_FALSE(config->AllowEmojiCharacters());
    EXPECT_FALSE(config->DisableDeleteDeferrals());
    EXPECT_FALSE(config->BlockProjectCreation());
    EXPECT_FALSE(config->IsFrozen());
    // Fatal, unlike the checks around it, because the next line dereferences the pointer.
    ASSERT_TRUE(config->FilterConfiguration());
    EXPECT_TRUE(config->FilterConfiguration()->IncludeFilters().empty());
    EXPECT_TRUE(config->ConfigurationFolder().empty());
    EXPECT_TRUE(config->PushDelayExtensions().empty());
}

// Runs each setter in the table against one frozen snapshot and wants a std::logic_error with the
// exact message each time. A setter added to CSyncConfig is covered only once it has a line in the
// table.
TEST(SyncConfig, EverySetterRefusesAFrozenSnapshot) {
    CSyncConfigPtr config(new CSyncConfig());
    // Set before the freeze, so that the end of the test can tell a refused "r2" from an accepted
    // one.
    config->SetRcid("r1");
    config->Freeze();
    const std::function<void(CSyncConfig&)> setters[] = {
        [](CSyncConfig& c) { c.SetConfigurationFolder("/x"); },
        [](CSyncConfig& c) { c.SetReportFolder("r"); },
        [](CSyncConfig& c) { c.SetRcid("r2"); },
        [](CSyncConfig& c) { c.SetUserId(5); },
        [](CSyncConfig& c) { c.SetUsername("u"); },
        [](CSyncConfig& c) { c.SetFullUsername("f"); },
        [](CSyncConfig& c) { c.SetDropFolderName("d"); },
        [](CSyncConfig& c) { c.SetMasterProjectFolder("/m"); },
        [](CSyncConfig& c) { c.SetParams({{"a", "b"}}); },
        [](CSyncConfig& c) { c.SetPushDelayExtensions({"numbers"}); },
        [](CSyncConfig& c) { c.SetAutoSyncNewProjects(false); },
        [](CSyncConfig& c) { c.SetFilterConfiguration(nullptr); },
        [](CSyncConfig& c) { c.SetFullRescanInterval(1); },
        [](CSyncConfig& c) { c.SetDiskQuota(1); },
        [](CSyncConfig& c) { c.SetInvalidWatcherRescanInterval(1); },
        [](CSyncConfig& c) { c.SetPreferredRescanTime(1); },
        [](CSyncConfig& c) { c.SetTrashcanCleanupDelay(1); },
        [](CSyncConfig& c) { c.SetAllowEmojiCharacters(true); },
        [](CSyncConfig& c) { c.SetFsaPingTimeThreshold(1); },
        [](CSyncConfig& c) { c.SetDisableDeleteDeferrals(true); },
        [](CSyncConfig& c) { c.SetBlockProjectCreation(true); },
    };
    for (const auto& set : setters) {
        try {
            set(*config);
            // Non-fatal, so one setter that lets a change through doesn't keep the rest of the
            // table from being tried.
            ADD_FAILURE() << "a frozen snapshot accepted a change";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "sync config already frozen");
        }
    }
    // A setter that stored its value first and threw afterwards would pass the loop; these checks
    // catch it for the id, the filter pointer (nullptr was offered) and the extension list.
    EXPECT_EQ(config->Rcid(), "r1");
    EXPECT_TRUE(config->FilterConfiguration());
    EXPECT_TRUE(config->PushDelayExtensions().empty());
}

// The name is cut at the first at sign, so "a@b@c" gives "a" and "@x" gives an empty name; without
// the sign the whole username is taken. A full name that is already there is kept.
TEST(SyncConfig, UpdateFullUsernameTakesTheNameBeforeTheAtSign) {
    struct SCase {
        const char* username;
        const char* fullBefore;
        const char* fullAfter;
    };
    const SCase cases[] = {
        {"anna@example.com", "", "anna"},
        {"anna", "", "anna"},
        {"a@b@c", "", "a"},
        {"@x", "", ""},
        {"anna@example.com", "Anna Berg", "Anna Berg"},
    };
    for (const SCase& c : cases) {
        CSyncConfigPtr config(new CSyncConfig());
        config->SetUsername(c.username);
        config->SetFullUsername(c.fullBefore);
        config->Freeze();
        config->UpdateFullUsername();  // allowed after freezing
        EXPECT_EQ(config->FullUsername(), c.fullAfter) << c.username;
    }
}

// Passes the getter's result straight back to the setter. If the getter returns a reference to the
// member, a setter that cleared the member before copying would end with an empty list.
TEST(SyncConfig, PushDelayExtensionsAcceptTheirOwnList) {
    CSyncConfigPtr config(new CSyncConfig());
    config->SetPushDelayExtensions({"numbers"});
    config->SetPushDelayExtensions(config->PushDelayExtensions());
    EXPECT_EQ(config->PushDelayExtensions(), std::vector<std::string>{"numbers"});
}

TEST(SyncConfig, DumpListsTheFieldsInOrderAndANullFilterAsNull) {
    CSyncConfigPtr config(new CSyncConfig());
    config->SetRcid("abc");
    // Set only to prove that the dump leaves this folder out; the path is looked for below.
    config->SetMasterProjectFolder("/not/dumped");
    config->SetFilterConfiguration(nullptr);
    std::ostringstream out;
    CInternalDump dump(out);
    config->InternalDump(dump);
    const std::string text = out.str();
    EXPECT_NE(text.find("<m_FilterConfiguration>(null)</m_FilterConfiguration>"), std::string::npos) << text;
    EXPECT_NE(text.find("<m_Rcid>abc</m_Rcid>"), std::string::npos);
    EXPECT_EQ(text.find("/not/dumped"), std::string::npos);
    const char* const order[] = {"m_Frozen", "m_ConfigurationFolder", "m_Rcid", "m_UserId", "m_Username",
                                 "m_FullUsername", "m_DropFolderName", "m_Params", "m_FilterConfiguration",
                                 "m_AutoSyncNewProjects", "m_FullRescanInterval", "m_DiskQuota",
                                 "m_InvalidWatcherRescanInterval", "m_PreferredRescanTime", "m_TrashcanCleanupDelay",
                                 "m_AllowEmojiCharacters", "m_FsaPingTimeThreshold", "m_DisableDeleteDeferrals",
                                 "m_BlockProjectCreation"};
    size_t at = 0;
    for (const char* name : order) {
        // The search starts at the previous hit, so a field that moved ahead of its neighbour is
        // not found any more and the test fails with its name.
        const size_t found = text.find(std::string("<") + name + ">", at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found;
    }
}

TEST(SyncConfig, DumpOfAFilterShowsItsPatternsAndSize) {
    CSyncConfigPtr config(new CSyncConfig());
    config->SetFilterConfiguration(new CFilterConfiguration({".*", "*.tmp"}, {"~*"}, true, 4096));
    std::ostringstream out;
    CInternalDump dump(out);
    config->InternalDump(dump);
    const std::string text = out.str();
    // The dump escapes blanks ("%20;"); the patterns are joined by single blanks.
    EXPECT_NE(text.find("<Include>.*%20;*.tmp</Include>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Exclude>~*</Exclude>"), std::string::npos);
    EXPECT_NE(text.find("<MaxFileSize>4096</MaxFileSize>"), std::string::npos);
}

}  // namespace
}  // namespace velko::sync
