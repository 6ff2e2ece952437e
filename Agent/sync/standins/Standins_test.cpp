/*
 * Tests three small helpers: the lookup of a server response code by its text, the message of a
 * consistency error, and the property table with its change observers. The property tests share a
 * fixture that opens an in-memory SQLite database and creates the table by hand. The fixture is
 * also the observer a test registers, so the names of changed properties pile up in m_Heard in the
 * order of the writes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/standins/ConsistencyError.h"
#include "Agent/sync/standins/PropertiesDb.h"
#include "Agent/sync/standins/ServerResponseCode.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::sync {
namespace {

TEST(ServerResponseCode, ExactCaseSensitiveLookupReturnsTheTableConstant) {
    struct SCase {
        std::string code;
        const char* want;
        // Tells the fallback from a real INVALID_PARAMETER: both return the same constant, but
        // only the fallback logs.
        bool logged;
    };
    // The explicit length 11 keeps the embedded NUL and the X behind it (9 characters + NUL + X).
    // Built from the bare literal, the string would end at TRY_LATER and match.
    const SCase cases[] = {
        {"TRY_LATER", RESPONSE_TRY_LATER, false},
        {"INVALID_FILENAME", RESPONSE_INVALID_FILENAME, false},
        {"INVALID_PARAMETER", RESPONSE_INVALID_PARAMETER, false},
        {"try_later", RESPONSE_INVALID_PARAMETER, true},
        {"CONTENT_NEEDED", RESPONSE_INVALID_PARAMETER, true},  // the agent's own code
        {"RESOURCE_UNAVAILABLE", RESPONSE_INVALID_PARAMETER, true},
        {"TRY_LATE", RESPONSE_INVALID_PARAMETER, true},
        {"TRY_LATER ", RESPONSE_INVALID_PARAMETER, true},
        {std::string("TRY_LATER\0X", 11), RESPONSE_INVALID_PARAMETER, true},
        {"", RESPONSE_INVALID_PARAMETER, true},
    };
    for (const SCase& c : cases) {
        CMemoryLogger logger(6);
        EXPECT_EQ(GetServerResponseCode(c.code), c.want) << c.code;  // by pointer
        // The code is logged as outside text: bounded, control bytes escaped.
        EXPECT_EQ(logger.Contains("Unknown response code [" + LogText(c.code) + "] -> return INVALID_PARAMETER"), c.logged)
            << c.code;
    }
}

TEST(ConsistencyError, TextNamesTheItemAndPath) {
    CConsistencyError e("Sync Item not found", 42, "/a/b");
    EXPECT_STREQ(e.what(), "Sync Item not found [itemId=42 path=/a/b]");
    EXPECT_EQ(e.ItemId(), 42);
    // The std::string on the right makes this compare text; two char pointers would be compared by
    // address.
    EXPECT_EQ(CConsistencyError("x", -1, "").what(), std::string("x [itemId=-1 path=]"));
}

class CPropertiesDbTest : public ::testing::Test, public CPropertiesDbClient {
protected:
    void SetUp() override {
        m_Db.open(":memory:");
        m_Db.executenonquery("create table sync_properties (name text not null primary key, value text not null)");
    }
    void OnPropertyChanged(const std::string& name) override { m_Heard.push_back(name); }

    sqlite3x::sqlite3_connection m_Db;
    std::vector<std::string> m_Heard;
};

TEST_F(CPropertiesDbTest, GetSetDeleteAndObservers) {
    CPropertiesDb props(m_Db);
    props.AddClient(this);
    // Without a row, Get returns the caller's default, and TryGet returns false and leaves its
    // output alone: missing goes in as 3 and stays 3.
    EXPECT_EQ(props.Get("rebuild-type", "none"), "none");
    EXPECT_EQ(props.Get("recovery", 7LL), 7LL);
    long long missing = 3;
    EXPECT_FALSE(props.TryGet("recovery", missing));
    EXPECT_EQ(missing, 3);

    props.Set("rebuild-type", "all");
    props.Set("rebuild-time", 4102444800LL);  // after 2038
    props.Set("recovery", 0);
    props.Set("flag", true);
    EXPECT_EQ(props.Get("rebuild-type", ""), "all");
    EXPECT_EQ(props.Get("rebuild-time", 0LL), 4102444800LL);
    EXPECT_EQ(props.Get<std::string>("rebuild-time", ""), "4102444800");  // stored as text
    // A stored 0 counts as a value, not as absence, so the default 5 is not used.
    EXPECT_EQ(props.Get("recovery", 5), 0);
    EXPECT_TRUE(props.Get("flag", false));
    EXPECT_EQ(m_Heard, (std::vector<std::string>{"rebuild-type", "rebuild-time", "recovery", "flag"}));

    // Overwriting keeps one row per name but is still announced, which takes m_Heard from four
    // entries to five.
    props.Set("rebuild-type", "project");  // replaces
    EXPECT_EQ(m_Db.executeint("select count(*) from sync_properties where name='rebuild-type'"), 1);
    props.Delete("rebuild-type");
    EXPECT_EQ(props.Get("rebuild-type", "gone"), "gone");
    EXPECT_EQ(m_Heard.size(), 5u);  // a delete is not announced
    props.RemoveClient(this);
    props.Set("x", "y");
    EXPECT_EQ(m_Heard.size(), 5u);
}

// The table is dropped after props is built, so the statements themselves fail. Get must then
// throw and not hide the failure behind its default.
TEST_F(CPropertiesDbTest, DatabaseFailuresThrow) {
    CPropertiesDb props(m_Db);
    m_Db.executenonquery("drop table sync_properties");
    EXPECT_THROW(props.Get("a", ""), sqlite3x::database_error);
    EXPECT_THROW(props.Set("a", "b"), sqlite3x::database_error);
    EXPECT_THROW(props.Delete("a"), sqlite3x::database_error);
}

}  // namespace
}  // namespace velko::sync
