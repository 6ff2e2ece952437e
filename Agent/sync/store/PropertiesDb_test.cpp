/*
 * Runs CPropertiesDb against a real CSyncDb file in a temporary folder. The fixture is also the
 * observer: notifications land in m_Heard, so a test can check a stored value together with the
 * calls it caused. One test also traces the statements on the same connection, which pins how many
 * writes a call makes and not just its result. The text built by CConsistencyError is checked on
 * its own, without a database.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/PropertiesDb.h"
#include "Agent/sync/store/SyncDb.h"
#include "Agent/sync/store/testing/StatementTrace.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

TEST(ConsistencyError, TextNamesTheItemAndPath) {
    CConsistencyError e("Sync Item not found", 42, "/a/b");
    EXPECT_STREQ(e.what(), "Sync Item not found [itemId=42 path=/a/b]");
    EXPECT_EQ(e.ItemId(), 42);
    // The std::string on the right makes this compare contents, not addresses. An id of -1 and an
    // empty path are printed, not left out.
    EXPECT_EQ(CConsistencyError("x", -1, "").what(), std::string("x [itemId=-1 path=]"));
}

// Over a sync database file as the engine opens it (the real table and its text affinity).
class CPropertiesDbTest : public ::testing::Test, public CPropertiesDbClient {
protected:
    void SetUp() override { m_Db.Open(m_Dir.File("sync_r1.db")); }
    void OnPropertyChanged(const std::string& name) override { m_Heard.push_back(name); }
    void OnPropertyDeleted(const std::string& name) override { m_Heard.push_back("deleted " + name); }

    // Members are destroyed in reverse order, so m_Db goes before the folder object that holds its
    // file.
    velko::testing::CTempFolder m_Dir;
    CSyncDb m_Db;
    std::vector<std::string> m_Heard;
};

TEST_F(CPropertiesDbTest, GetSetDeleteAndObservers) {
    CPropertiesDb props(m_Db);
    props.AddClient(this);
    EXPECT_EQ(props.Get("rebuild-type", "none"), "none");
    EXPECT_EQ(props.Get("recovery", 7LL), 7LL);
    long long missing = 3;
    // Without a row the output variable must keep its value: 3 stays 3.
    EXPECT_FALSE(props.TryGet("recovery", missing));
    EXPECT_EQ(missing, 3);

    props.Set("rebuild-type", "all");
    props.Set("rebuild-time", 4102444800LL);  // after 2038
    props.Set("recovery", 0);
    props.Set("flag", true);
    EXPECT_EQ(props.Get("rebuild-type", ""), "all");
    EXPECT_EQ(props.Get("rebuild-time", 0LL), 4102444800LL);
    EXPECT_EQ(props.Get<std::string>("rebuild-time", ""), "4102444800");  // stored as text
    EXPECT_EQ(props.Get("recovery", 5), 0);
    EXPECT_TRUE(props.Get("flag", false));
    EXPECT_EQ(m_Heard, (std::vector<std::string>{"rebuild-type", "rebuild-time", "recovery", "flag"}));

    props.Set("rebuild-type", "project");  // replaces
    EXPECT_EQ(m_Db.executeint("select count(*) from sync_properties where name='rebuild-type'"), 1);
    m_Heard.clear();
    props.Delete("rebuild-type");
    EXPECT_EQ(props.Get("rebuild-type", "gone"), "gone");
    // A pending project root is forgotten through Delete: its observers must hear of it.
    EXPECT_EQ(m_Heard, (std::vector<std::string>{"deleted rebuild-type"}));
    props.RemoveClient(this);
    props.Set("x", "y");
    props.Delete("x");
    // Still the one entry from deleting rebuild-type: nothing done to x after RemoveClient was
    // heard.
    EXPECT_EQ(m_Heard.size(), 1u);
}

TEST_F(CPropertiesDbTest, SyncResetMarkAndItsRecoveryCounter) {
    CPropertiesDb props(m_Db);
    props.AddClient(this);
    testing::CStatementTrace trace(m_Db);
    const std::string write = "insert or replace into sync_properties (name,value) values (?, ?)";
    struct SCase {
        bool reset;
        std::vector<std::string> statements;
        std::vector<std::string> heard;
        long long stored;
        long long recovery;  // -1: no row
    };
    // Order matters: with true first, recovery has no row yet and reads as the default -1; the
    // false case then creates it as 0.
    const SCase cases[] = {
        {true, {write}, {"reset"}, 1, -1},
        {false, {write, write}, {"reset", "recovery"}, 0, 0},
    };
    for (const SCase& c : cases) {
        m_Heard.clear();
        // Drops the Get statements of the previous round, so the next Take holds only what
        // SetNeedSyncReset ran.
        trace.Take();
        props.SetNeedSyncReset(c.reset);
        EXPECT_EQ(trace.Take(), c.statements) << c.reset;
        EXPECT_EQ(m_Heard, c.heard) << c.reset;
        EXPECT_EQ(props.Get("reset", -1LL), c.stored) << c.reset;
        EXPECT_EQ(props.Get("recovery", -1LL), c.recovery) << c.reset;
    }
}

TEST_F(CPropertiesDbTest, DatabaseFailuresThrow) {
    CPropertiesDb props(m_Db);
    m_Db.executenonquery("drop table sync_properties");
    // The default stands in for a missing row, not for a failed statement.
    EXPECT_THROW(props.Get("a", ""), sqlite3x::database_error);
    EXPECT_THROW(props.Set("a", "b"), sqlite3x::database_error);
    EXPECT_THROW(props.Delete("a"), sqlite3x::database_error);
}

}  // namespace
}  // namespace velko::sync
