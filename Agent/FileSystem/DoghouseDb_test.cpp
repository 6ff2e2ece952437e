/*
 * Runs the doghouse rules against a real share database: pattern matching, reading of rule maps,
 * binding of folders, spending and refilling of allowances, and the failing timer. Most tests send
 * rules through NotifyDoghouseRulesReceived first and mirror folders and files afterwards, because
 * the mirror binds a folder when it hands it out and a file takes its allowance from that binding.
 * Time passes only through calls of TimerTick, so no test waits. Results are read from the rule
 * list, or by SQL from the tables when the stored value matters.
 */
#include "Agent/FileSystem/DoghouseDb.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "common/config/ConfigStore.h"

namespace velko {
namespace {

using testing_sharedb::CShareDbFixture;
using Rule = std::map<std::string, std::string>;

// The values are text because rules arrive as string maps. The default cycle of one minute ends at
// each 60 ticks, while the all-send period of 1000 minutes stays out of reach of the tests that
// count allowances.
Rule MakeRule(const std::string& id, const std::string& path, const std::string& max = "3",
              const std::string& inc = "1", const std::string& cycle = "1", const std::string& allSend = "1000") {
    return {{"ID", id}, {"path", path}, {"maxAllowance", max}, {"allowanceIncrease", inc}, {"cyclePeriod", cycle},
            {"allSendPeriod", allSend}};
}

// The storage is rooted at /Users/x, so a folder mirrored under m_Root as "Downloads" has the path
// /Users/x/Downloads, and the rule patterns are written against such paths.
class DoghouseTest : public ::testing::Test {
protected:
    void SetUp() override {
        f.Open();
        m_Storage = f.Mirror().CreateStorage("/Users/x", "Home", 1);
        m_Root = f.Mirror().DbReadRootFolder(m_Storage);
    }
    CDoghouseDb& Rules() { return f.Db().DoghouseDb(); }
    // Sixty calls make one rule minute. The count carries over between calls of this helper, so
    // Ticks(59) followed by Ticks(1) completes a minute.
    void Ticks(int count) {
        for (int i = 0; i < count; ++i) Rules().TimerTick();
    }
    // Reads the stored column rather than file->allowanceCounter, since the timer and the resets
    // may change the row without touching the object a test holds.
    int64_t Counter(const CNodeFilePtr& file) { return f.Int("select allowanceCounter from files where id=" + std::to_string(file->id)); }

    // Declared before the storage and folder pointers, so it is destroyed after them and they are
    // released while the database still exists.
    CShareDbFixture f;
    CNodeStoragePtr m_Storage;
    CNodeFolderPtr m_Root;
};

TEST(DoghouseWildcard, PathNameFormKeepsStarsInsideOneComponent) {
    struct SCase {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"/a/*/c", "/a/b/c/", true},     {"/a/*/c", "/a/b/x/c/", false}, {"/a/?", "/a/b/", true},
        {"/a?b", "/a/b/", false},        {"/a[/]b", "/a/b/", false},     {"/a[!x]b", "/a/b/", false},
        {"/A/B", "/a/b/sub/", true},     {"/a/b", "/a/bc/", false},      {"/a/*", "/a/b/c/d/", true},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*b", "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", false},
    };
    for (const SCase& c : cases) {
        // The last argument selects the path form; the check after the loop leaves it out and gets
        // the plain form.
        config::CWildcard wildcard(c.pattern, true, true);
        // The long pattern needs a "b" that its text lacks, so a matcher that simply backtracks
        // would try a huge number of ways to share out the letters before answering no.
        EXPECT_EQ(wildcard.Matches(c.text), c.match) << c.pattern << " ~ " << c.text;
        // The system's fnmatch is the reference, except on the pattern that would keep it busy.
        if (std::string(c.pattern).size() < 20) {
            // fnmatch returns 0 for a match. FNM_PATHNAME stops wildcards at "/", FNM_LEADING_DIR
            // accepts a match that ends before a "/", and FNM_CASEFOLD ignores case; together they
            // describe the path form.
            EXPECT_EQ(fnmatch(c.pattern, c.text, FNM_PATHNAME | FNM_LEADING_DIR | FNM_CASEFOLD) == 0, c.match)
                << c.pattern << " ~ " << c.text;
        }
    }
    // The plain form still lets "*" cross "/".
    EXPECT_TRUE(config::CWildcard("/a/*/c", true).Matches("/a/b/x/c/"));
}

TEST(Doghouse, RuleMapsReadNumbersLikeScanf) {
    // Leading blanks are skipped and reading stops at the first character that is no digit, so
    // "12abc" gives 12 and " 5" gives 5. Text without digits and absent keys both give 0.
    DoghousePtr rule = DoghouseFromMap({{"ID", "12abc"}, {"maxAllowance", "x"}, {"cyclePeriod", " 5"}, {"path", "/p"}});
    EXPECT_EQ(rule->id, 12);
    EXPECT_EQ(rule->maxAllowance, 0);
    EXPECT_EQ(rule->allowanceInc, 0);
    EXPECT_EQ(rule->cycleTime, 5);
    EXPECT_EQ(rule->allAllowedTime, 0);
    EXPECT_EQ(rule->path, "/p");
    // A number beyond the int range is held at the largest int instead of wrapping to an unrelated
    // or negative allowance.
    EXPECT_EQ(DoghouseFromMap({{"maxAllowance", "99999999999"}})->maxAllowance, 2147483647);
}

TEST_F(DoghouseTest, FoldersBindToTheLongestMatchingPattern) {
    EXPECT_EQ(Rules().EvaluteDogHouseIdForPath("/Users/x/Downloads"), -1);  // no rules: not evaluated
    // The shorter pattern is sent first on purpose: the result must depend on pattern length, not
    // on the order in the message. "/Users/x/Downloads/Big/sub" fits both rules and has to get 2.
    Rules().NotifyDoghouseRulesReceived({MakeRule("1", "/Users/x/Downloads"), MakeRule("2", "/Users/x/Downloads/Big")});
    struct SCase {
        const char* path;
        long long id;
    } cases[] = {{"/Users/x/Downloads/Big/sub", 2}, {"/Users/x/Downloads/other", 1}, {"/Users/X/DOWNLOADS", 1},
                 {"/Users/x/DownloadsOld", 0},      {"/Users/x/Downloads/Big", 2},   {"/", 0}};
    for (const SCase& c : cases) EXPECT_EQ(Rules().EvaluteDogHouseIdForPath(c.path), c.id) << c.path;
    // The mirror binds a folder when it hands it out and stores the binding.
    CNodeFolderPtr downloads = f.MirrorFolder(m_Root, "Downloads");
    EXPECT_EQ(downloads->doghouseId, 1);
    CNodeFilePtr file = f.MirrorFile(downloads, "a");
    // A new file in a governed folder starts with the rule's full maxAllowance, here the default
    // of 3.
    EXPECT_EQ(file->allowanceCounter, 3);
    // Wipes the stored bindings behind the mirror's back. With the folder cache cleared too, the
    // next GetFolder meets -1, evaluates the path again and has to write the result to the table.
    f.Exec("update folders set doghouseId=-1");
    f.Mirror().ClearFolderCache();
    EXPECT_EQ(f.Mirror().GetFolder(m_Root, "Downloads")->doghouseId, 1);
    EXPECT_EQ(f.Int("select doghouseId from folders where name='Downloads'"), 1);
}

TEST_F(DoghouseTest, UnchangedRulesKeepCountersAndBindingsChangedOnesUnbind) {
    // The cycle lasts five minutes, so the single minute ticked below leaves cycleCounter at 1 and
    // a lost counter would show as 0.
    std::vector<Rule> rules{MakeRule("1", "/Users/x/Downloads", "3", "1", "5", "1000")};
    Rules().NotifyDoghouseRulesReceived(rules);
    CNodeFolderPtr downloads = f.MirrorFolder(m_Root, "Downloads");
    CNodeFilePtr file = f.MirrorFile(downloads, "a");
    Ticks(60);
    ASSERT_EQ(Rules().Rules()[0]->cycleCounter, 1);
    CMemoryLogger log(3);
    rules[0]["allSendPeriod"] = "5";  // the all-send period alone is no change
    Rules().NotifyDoghouseRulesReceived(rules);
    EXPECT_TRUE(log.Contains("Doghouse: Resolved new doghouse rules: rules unchanged"));
    EXPECT_EQ(Rules().Rules()[0]->cycleCounter, 1);
    // The new period of 5 is not taken over either: when the rules count as unchanged, the list
    // keeps its old record whole.
    EXPECT_EQ(Rules().Rules()[0]->allAllowedTime, 1000);
    EXPECT_EQ(Counter(file), 3);

    rules[0]["maxAllowance"] = "4";
    Rules().NotifyDoghouseRulesReceived(rules);
    EXPECT_TRUE(log.Contains("Doghouse: Resolved new doghouse rules: rules changed"));
    EXPECT_TRUE(log.Contains("Doghouse: Unbind All Folders from doghouses"));
    EXPECT_EQ(Rules().Rules()[0]->cycleCounter, 0);
    EXPECT_EQ(Rules().Rules()[0]->maxAllowance, 4);
    // Back to -1, not 0: the folder has to be evaluated against the new rules, whereas 0 would be
    // a settled answer that no rule matches.
    EXPECT_EQ(f.Int("select doghouseId from folders where id=" + std::to_string(downloads->id)), -1);
    EXPECT_EQ(Counter(file), -1);
    EXPECT_TRUE(Rules().Enabled());

    // Dropping every rule removes them; an empty list when none are stored changes nothing.
    Rules().NotifyDoghouseRulesReceived({});
    EXPECT_TRUE(Rules().Rules().empty());
    EXPECT_EQ(f.Int("select count(*) from doghouses"), 0);
    // The log still holds "rules unchanged" from the earlier step, which would satisfy the next
    // check by itself.
    log.Clear();
    Rules().NotifyDoghouseRulesReceived({});
    EXPECT_TRUE(log.Contains("rules unchanged"));
    // A duplicate id in one message is stored once.
    Rules().NotifyDoghouseRulesReceived({MakeRule("7", "/a"), MakeRule("7", "/b")});
    EXPECT_EQ(f.Int("select count(*) from doghouses"), 1);
}

TEST_F(DoghouseTest, AllowanceIsSpentAndRefilledOneStepPerCycle) {
    Rules().NotifyDoghouseRulesReceived({MakeRule("1", "/Users/x/Busy", "3", "1", "1", "1000")});
    CNodeFolderPtr busy = f.MirrorFolder(m_Root, "Busy");
    CNodeFilePtr file = f.MirrorFile(busy, "log.txt");
    ASSERT_EQ(file->allowanceCounter, 3);
    CMemoryLogger log(4);
    // The decrement changes only the object; DbWrite stores it, so the ticks below start from the
    // spent value in the table.
    for (int send = 0; send < 3; ++send) {
        EXPECT_TRUE(file->DecrementAllowanceCounter());
        f.Mirror().DbWrite(file);
    }
    // The fourth send is refused and the counter stays at 0 instead of going negative, so one
    // refill is enough to allow a send again.
    EXPECT_FALSE(file->DecrementAllowanceCounter());
    EXPECT_TRUE(log.Contains("Doghouse file:/Users/x/Busy/log.txt reached 0 allowance"));
    EXPECT_EQ(Counter(file), 0);
    Ticks(59);
    EXPECT_EQ(Counter(file), 0);  // the 59th call does nothing
    Ticks(1);
    EXPECT_EQ(Counter(file), 1);  // the 60th counts a minute: a cycle end
    // Each further minute adds allowanceIncrease, 1, up to maxAllowance: 1 becomes 2, then 3, and
    // stays at 3.
    for (int64_t expected : {2, 3, 3}) {
        Ticks(60);
        EXPECT_EQ(Counter(file), expected);
    }
}

TEST_F(DoghouseTest, AllSendPeriodAndItsReset) {
    Rules().NotifyDoghouseRulesReceived({MakeRule("1", "/Users/x/A", "0", "0", "100", "0"),
                                         MakeRule("2", "/Users/x/B", "0", "0", "100", "2")});
    // Even a period of 0 opens nothing by itself; the state changes when a minute is counted.
    // After the first minute 1 has passed 0 but not 2, after the second rule 2 is open as well.
    EXPECT_FALSE(Rules().IsDoghouseInAllAllowed(1));
    Ticks(60);
    EXPECT_TRUE(Rules().IsDoghouseInAllAllowed(1));
    EXPECT_FALSE(Rules().IsDoghouseInAllAllowed(2));
    Ticks(60);
    EXPECT_TRUE(Rules().IsDoghouseInAllAllowed(2));
    Rules().ResetAllowedState();
    EXPECT_FALSE(Rules().IsDoghouseInAllAllowed(1));
    EXPECT_FALSE(Rules().IsDoghouseInAllAllowed(2));
    EXPECT_FALSE(Rules().IsDoghouseInAllAllowed(99));
    // -1 keeps an unknown rule apart from one whose allowance really is 0, as both rules here
    // have. Id 0, the binding of a folder without a rule, gives -1 too.
    EXPECT_EQ(Rules().GetMaxAllowanceForDoghouseId(99), -1);
    EXPECT_EQ(Rules().GetMaxAllowanceForDoghouseId(0), -1);
}

TEST_F(DoghouseTest, AllowanceResetLeavesFilesOfVanishedRulesUngoverned) {
    Rules().NotifyDoghouseRulesReceived({MakeRule("1", "/Users/x/A", "5")});
    CNodeFolderPtr a = f.MirrorFolder(m_Root, "A");
    CNodeFolderPtr other = f.MirrorFolder(m_Root, "Other");
    CNodeFilePtr governed = f.MirrorFile(a, "g");
    CNodeFilePtr orphan = f.MirrorFile(other, "o");
    CNodeFilePtr free = f.MirrorFile(other, "f");
    f.Exec("update files set allowanceCounter=1 where id in (" + std::to_string(governed->id) + "," +
           std::to_string(orphan->id) + ")");
    // No rule has the id 42, so the file "o" holds a counter from a rule that is gone, while "f"
    // in the same folder was never governed.
    f.Exec("update folders set doghouseId=42 where id=" + std::to_string(other->id));
    Rules().ResetAllAllowanceCounters();
    EXPECT_EQ(Counter(governed), 5);
    EXPECT_EQ(Counter(orphan), -1);
    EXPECT_EQ(Counter(free), -1);
}

TEST_F(DoghouseTest, FailedTickRecordsTheErrorAndStopsTheWorker) {
    Rules().NotifyDoghouseRulesReceived({MakeRule("1", "/Users/x/A", "3", "1", "1")});
    CNodeFolderPtr a = f.MirrorFolder(m_Root, "A");
    f.MirrorFile(a, "g");
    // The tick is expected to fail on this value. The file cache is cleared afterwards so that the
    // tick has to go to the stored row instead of using a file object already in memory.
    f.Exec("update files set thumbStatus=9");
    f.Mirror().ClearFileCache();
    bool stopped = false;
    Rules().SetStopWorker([&] { stopped = true; });
    CMemoryLogger log(1);
    // The error must not leave TimerTick; it shows only through the stop callback, the destroy
    // request and the log.
    Ticks(60);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(f.Db().DestroyRequested());
    EXPECT_TRUE(log.Contains("DbError: Agent/FileSystem/DoghouseDb("));
}

TEST_F(DoghouseTest, HaltEndsTheTimerWork) {
    Rules().NotifyDoghouseRulesReceived({MakeRule("1", "/Users/x/A", "3", "1", "1")});
    Rules().Halt();
    Ticks(120);
    // Halt keeps the rule list, so the first rule can still be read here.
    EXPECT_EQ(Rules().Rules()[0]->cycleCounter, 0);
}

// The database applies the rules saved meanwhile; it is not the settings' receiver of new rules
// (the module is, and hands them to the worker that owns the database).
TEST(DoghouseConfiguration, InitAppliesTheSavedRulesWithoutRegisteringWithTheSettings) {
    CShareDbFixture f;
    // Set before the CConfiguration below is constructed, so the settings are looked up in the
    // fixture's folder. The rule file has to be there before Init as well.
    SetConfigBasePath(f.Folder() / "config");
    CreateFolder(f.Folder() / "config", false);
    velko::testing::WriteFile(f.Folder() / "config/doghouse_rules.xml",
                          "<rules><rule ID=\"4\" maxAllowance=\"2\" allowanceIncrease=\"1\" cyclePeriod=\"10\" "
                          "allSendPeriod=\"60\">/Users/x/Busy</rule></rules>");
    {
        // Declared before the database, which is given a pointer to it, so it is destroyed after
        // the database.
        CConfiguration config;
        CShareDb db(f.DbPath(), true, &f.Clock());
        // Has to come before Init, which applies the saved rules of the configuration it was
        // given.
        db.SetConfiguration(&config);
        db.Init();
        EXPECT_EQ(config.m_DoghouseDb, nullptr);
        auto rules = db.DoghouseDb().Rules();
        // An assertion that ends the test, because the lines below index the first element.
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0]->id, 4);
        EXPECT_EQ(rules[0]->path, "/Users/x/Busy");
        EXPECT_EQ(rules[0]->maxAllowance, 2);
        EXPECT_EQ(rules[0]->allAllowedTime, 60);
        // The settings' empty selection stores nothing.
        EXPECT_FALSE(db.IsDirConfiguredForStorage("/Users/x"));
        db.Halt();
    }
    // Without this the base path would still point into this fixture's folder for tests that run
    // later in the same process.
    ClearConfigBasePath();
}

}  // namespace
}  // namespace velko
