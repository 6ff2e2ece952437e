/*
 * Runs service messages through HandleSyncMessage over recording doubles and compares the journal
 * of calls they leave with the expected text. ParamsRows is a second, hand-written copy of the
 * table's parameter rows, so a row added or changed in the table has to be changed here as well.
 * The tests cover good and refused request documents, the rows that read their body differently,
 * the LAN cancel, and finally the exact set of known types.
 */
#include "Agent/sync/module/bus/ServerMessages.h"

#include <gtest/gtest.h>

#include <set>

#include "common/base/Logger.h"

#include "Agent/sync/module/bus/testing/RecordingSyncMessages.h"

using namespace velko;
using namespace velko::sync;
using namespace velko::sync::testing;

namespace {

// The escaped ampersand has to arrive decoded, as the expected map below shows.
const std::string kGood = "<request id=\"x\"><parameters><path>a &amp; b</path><fileid>9</fileid></parameters></request>";
// Keys are listed as fileid, then path, although the document gives path first.
const std::string kGoodMap = "{fileid=9;path=a & b;}";

// The engine call each type with request parameters reaches.
const std::vector<std::pair<uint16_t, std::string>>& ParamsRows() {
    // Holds 19 rows; 201 is among them because it differs from the others only for an empty body.
    static const std::vector<std::pair<uint16_t, std::string>> rows{
        {146, "RequestDownloadFile"},   {147, "RequestDeleteFile"},        {148, "RequestDeleteFolder"},
        {149, "RequestCreateFolder"},   {150, "RequestRenameFile"},        {151, "RequestRenameFolder"},
        {153, "RequestCreateProject"},  {154, "RequestDeleteProject"},     {155, "RequestInit"},
        {156, "RequestUploadFile"},     {168, "RequestPartialInfo"},       {169, "NotifyNewProject"},
        {174, "NotifyUpdates"},         {175, "NotifyUpdatesComplete"},    {187, "ProcessLockFile"},
        {188, "ProcessUnlockFile"},     {192, "RequestInitDbStatus"},      {201, "NotifySingleUpdate"},
        {209, "RequestUpdatePermissions"},
    };
    return rows;
}

// Handles one message with the fixed id 7 over fresh recorders. Engine and replies write to the
// same journal, so the order between an engine call and a reply is checked too. The flag lanClient
// keeps its default here.
Journal Handle(uint16_t type, const std::string& body, bool* known = nullptr) {
    Journal journal;
    CRecordingMessageEngine engine(journal);
    CRecordingMessageReplies replies(journal);
    const bool handled = HandleSyncMessage(type, 7, body, engine, replies);
    if (known) *known = handled;
    return journal;
}

TEST(ServerMessagesTest, EveryRequestDocumentReachesItsEngineCallWithItsIdAndParameters) {
    for (const auto& [type, call] : ParamsRows()) {
        SCOPED_TRACE(type);
        // For 146 the whole journal must be RequestDownloadFile(7,{fileid=9;path=a & b;}), so an
        // extra call or reply fails as well.
        EXPECT_EQ(Handle(type, kGood), Journal{call + "(7," + kGoodMap + ")"});
    }
}

// A refused body reaches no engine call; only 201 takes an empty body (as an empty map).
TEST(ServerMessagesTest, ABodyThatIsNoRequestDocumentIsRefusedAndReachesNothing) {
    // The last body needs its explicit length: one zero byte plus the ten characters of the tag
    // make 11. Without it the string would end at the zero byte and become a second empty body.
    const std::vector<std::string> bad{"", "no request", "<request id=\"x\"></request>", "<parameters/>",
                                       "<request><parameters><a>1</a>", std::string("\0<request/>", 11)};
    for (const auto& [type, call] : ParamsRows()) {
        for (const std::string& body : bad) {
            SCOPED_TRACE(std::to_string(type) + " " + body);
            const Journal expected = type == 201 && body.empty() ? Journal{"NotifySingleUpdate(7,{})"}
                                                                 : Journal{"cl_error(7,INVALID_PARAMETER)"};
            EXPECT_EQ(Handle(type, body), expected);
        }
    }
}

struct SOtherCase {
    uint16_t m_Type;
    std::string m_Body;
    Journal m_Expected;
};

TEST(ServerMessagesTest, TheOtherRowsReadTheirBodyAsTheirRowSays) {
    // For 218 the engine call must come before the reply. The 235 row with a good id still expects
    // an empty journal, since Handle sets up no LAN client.
    const std::vector<SOtherCase> cases{
        {190, "no request", {"RequestFileList(7)"}},
        {229, kGood, {"RequestConfiguration(7,{})"}},
        {211, "{\"lists\":[]} not parsed here", {"UpdateSyncLists(7,{\"lists\":[]} not parsed here)"}},
        {211, "", {"UpdateSyncLists(7,)"}},
        {218, "", {"NotifySyncListsChanged()", "cl_ok(7)"}},
        {218, "anything", {"NotifySyncListsChanged()", "cl_ok(7)"}},
        {225, kGood, {}},
        {238, kGood, {}},
        {235, "<request><parameters><transfer_fileid>3</transfer_fileid></parameters></request>", {}},
        {235, "no request", {}},
    };
    for (const SOtherCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.m_Type) + " " + c.m_Body);
        bool known = false;
        EXPECT_EQ(Handle(c.m_Type, c.m_Body, &known), c.m_Expected);
        // An ignored message and an unknown type both leave an empty journal; only the returned
        // flag tells them apart.
        EXPECT_TRUE(known);
    }
}

// A cancel reaches the LAN client engine by the service's transfer id (read as "%u": 0 when it is
// no number); without an engine, or without a readable id, it is only logged.
TEST(ServerMessagesTest, ACancelOfASyncFileReachesTheLanClientOrIsLoggedAsIgnored) {
    auto body = [](const std::string& value) {
        return "<request><parameters><transfer_fileid>" + value + "</transfer_fileid></parameters></request>";
    };
    // "12abc" gives 12 because the scan stops at the first character that is no digit. An empty
    // value gives 0, and that 0 is still handed on, unlike a document with no transfer_fileid at
    // all. 4294967295 is the largest 32-bit value.
    struct SCase {
        bool lanClient;
        std::string body;
        const char* aborted;  // the id handed on, null: ignored and logged
    } cases[] = {
        {true, body("3"), "3"},
        {true, body("4294967295"), "4294967295"},
        {true, body("12abc"), "12"},
        {true, body("abc"), "0"},
        {true, body(""), "0"},
        {true, "<request><parameters><fileid>3</fileid></parameters></request>", nullptr},
        {true, "no request", nullptr},
        {false, body("3"), nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.body + (c.lanClient ? " with" : " without") + " a LAN client");
        // The ignored-cancel line is logged at level 3, hence the 3. A new logger for each case
        // keeps an earlier case's line from satisfying a later one.
        CMemoryLogger log(3);
        Journal journal;
        CRecordingMessageEngine engine(journal);
        CRecordingMessageReplies replies(journal);
        replies.lanClient = c.lanClient;
        EXPECT_TRUE(HandleSyncMessage(235, 7, c.body, engine, replies));
        const bool logged = log.Contains("Cancel sync file req ignored: ");
        if (c.aborted) {
            EXPECT_EQ(journal, Journal{"AbortTransferByServerTransferId(" + std::string(c.aborted) + ")"});
            EXPECT_FALSE(logged);
        } else {
            EXPECT_EQ(journal, Journal{});
            EXPECT_TRUE(logged);
        }
    }
}

TEST(ServerMessagesTest, TheTableHoldsTheTwentySixTypesAndNoOther) {
    // The seven types with no request parameters, which with the 19 in ParamsRows make 26.
    std::set<uint16_t> expected{190, 211, 218, 225, 229, 235, 238};
    for (const auto& row : ParamsRows()) expected.insert(row.first);
    const std::vector<uint16_t>& types = SyncMessageTypes();
    // Checked on the vector because a set would hide a repeated row: one duplicate would give 27
    // here and still compare equal below.
    EXPECT_EQ(types.size(), 26u);
    EXPECT_EQ(std::set<uint16_t>(types.begin(), types.end()), expected);
    // Tries each number below 400, well past the highest known type, 238; larger ones aren't
    // tried.
    for (uint16_t type = 0; type < 400; ++type) {
        if (expected.count(type)) continue;
        // Starts as true so that only a returned false can pass the check.
        bool known = true;
        EXPECT_EQ(Handle(type, kGood, &known), Journal{}) << type;
        EXPECT_FALSE(known) << type;
    }
}

}  // namespace
