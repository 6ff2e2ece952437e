// The item information commands on a started engine over a real database file with the virtual
// clock; the test answers for the service. A vanished file whose push had started learns its
// server id (and its delete follows) or is dropped; a missing item is asked for again every two
// hours and gives up after its tenth error; a local name is told once and the flag cleared.
#include <gtest/gtest.h>

#include "Agent/sync/commands/ItemInfoCommands.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/RequestTexts.h"

namespace velko::sync {
namespace {

using testing::SItemRow;
using testing::SRequest;

// Request types the tests filter by, so that each count covers only the command under test and the
// delete that may follow it.
constexpr uint16_t kFileInfo = 189;
constexpr uint16_t kReqFile = 183;
constexpr uint16_t kReqFolder = 215;
constexpr uint16_t kMapName = 230;
constexpr uint16_t kDeleteFile = 159;

// A test body can add rows and expect commands to run at once: SetUp has already started the
// engine, and TearDown halts the core before the fixture's members are destroyed.
class ItemInfoCommandsTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override { SetUpEngine(); }
    void TearDown() override { m_Core->Halt(); }
};

// The three cases share one engine and one folder, so counts run on from case to case. That is why
// n serves both as the number in the file name and as the total of file info requests expected so
// far.
TEST_F(ItemInfoCommandsTest, AVanishedFileWhosePushStartedAsksForItsIdAndActsOnTheAnswer) {
    const long long folder = Add(m_Project, ITEM_TYPE_FOLDER, "Deep", "d1", InSync, 0);
    // The "-" in srvFileId is a filler: the field is read only when deleteSent is true.
    struct SCase {
        const char* what;
        StringMap answer;  // empty: NOT_FOUND
        const char* srvFileId;
        bool deleteSent;
    } cases[] = {
        {"found", {{"fileid", "s9"}, {"lut", "L9"}, {"timestamp", "5"}, {"filesize", "3"}}, "s9", true},
        {"answer without size", {{"fileid", "s8"}, {"lut", "L8"}, {"timestamp", "5"}}, "-", false},
        {"not found", {}, "-", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "up" + std::to_string(++n) + ".bin";
        // An empty server id together with AgentObsolete and FLAG_UPLOAD describes a file that
        // vanished while its push was under way, so the service may or may not have it.
        const long long id = Add(folder, ITEM_TYPE_FILE, name, "", AgentObsolete, FLAG_UPLOAD);
        ASSERT_TRUE(WaitRequests(size_t(n), {kFileInfo})) << m_Log.All();
        const SRequest request = Requests({kFileInfo}).back();
        // The project's own id, though the file lies deeper.
        EXPECT_EQ(request.params, (StringMap{{"parentid", "p1"}, {"filename", name}}));
        // Counted before the answer goes out, because the answer is what sets a delete off.
        const size_t deletes = Requests({kDeleteFile}).size();
        if (c.answer.empty())
            Error(request.msgId, "NOT_FOUND");
        else
            Commit(request.msgId, GenerateRequestXml("cl_sync_resp_file_info", c.answer));
        // Any of the three answers ends the command by itself, before the clock moves.
        EXPECT_FALSE(HasCommand(id, REQUEST_FILE_INFO));
        Advance(6, 1);
        if (c.deleteSent) {
            // With its id the file's delete can remove it on the service.
            ASSERT_TRUE(WaitRequests(deletes + 1, {kDeleteFile})) << m_Log.All();
            EXPECT_EQ(Requests({kDeleteFile}).back().params.at("fileid"), c.srvFileId);
            const SItemRow row = Row(id);
            EXPECT_EQ(row.srvFileId, c.srvFileId);
            EXPECT_EQ(row.srvLut, "L9");
            // Once the id is learned the push no longer counts as open, so the upload flag has to
            // be gone too.
            EXPECT_EQ(row.flags & FLAG_UPLOAD, 0u);
            Commit(Requests({kDeleteFile}).back().msgId);
        }
        // Without an id nothing is left to delete on the service: the row goes locally.
        EXPECT_TRUE(WaitFor([&] { return !Row(id).exists; })) << m_Log.All();
        // The first case takes the delete count from 0 to 1; the other two must leave it at 1
        // although their rows are gone.
        EXPECT_EQ(Requests({kDeleteFile}).size(), deletes + (c.deleteSent ? 1 : 0));
    }
    // One file info request per case is still the total a minute later: neither the answer without
    // a size nor NOT_FOUND is retried.
    Advance(60, 10);
    EXPECT_EQ(Requests({kFileInfo}).size(), 3u);
}

TEST_F(ItemInfoCommandsTest, AMissingItemIsAskedForAgainTwoHoursAfterEachAnswer) {
    struct SCase {
        const char* what;
        ESyncItemType type;
        bool lut;
        uint16_t requestType;
        StringMap params;
        const char* answer;  // "": commit, else the error code
    } cases[] = {
        {"file with lut", ITEM_TYPE_FILE, true, kReqFile, {{"fileid", "m1"}, {"timestamp", "10"}, {"size", "0"}, {"lut", "LL"}}, ""},
        {"file without lut", ITEM_TYPE_FILE, false, kReqFile, {{"fileid", "m2"}, {"timestamp", "10"}, {"size", "0"}}, "EXISTS"},
        {"folder", ITEM_TYPE_FOLDER, false, kReqFolder, {{"folderid", "m3"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = Requests({kReqFile, kReqFolder}).size();
        // The folder case has no "fileid" key and at() throws on a missing one, so the id is read
        // from the key that fits the type.
        const std::string fileId = c.type == ITEM_TYPE_FOLDER ? c.params.at("folderid") : c.params.at("fileid");
        const long long id = Add(m_Project, c.type, "miss-" + fileId, fileId, InSync, 0);
        Change(id, [&](CSyncItem& item) {
            // The request must carry "lut" only for an item that has one, which is the difference
            // between the two file cases.
            if (c.lut) item.set_srv_lut("LL");
            item.set_status(ServerDirty);
            item.set_flags(FLAG_MISSING);
        });
        ASSERT_TRUE(WaitRequests(before + 1, {kReqFile, kReqFolder})) << m_Log.All();
        const SRequest request = Requests({kReqFile, kReqFolder}).back();
        EXPECT_EQ(request.type, c.requestType);
        EXPECT_EQ(request.params, c.params);
        if (std::string(c.answer).empty())
            Commit(request.msgId);
        else
            Error(request.msgId, c.answer);
        // Both sides of the limit are checked: nothing new after 7199 seconds, the second request
        // at 7200. The wait is the same after a commit and after EXISTS.
        Advance(7199, 600);
        EXPECT_EQ(Requests({kReqFile, kReqFolder}).size(), before + 1);
        Advance(1, 1);
        ASSERT_TRUE(WaitRequests(before + 2, {kReqFile, kReqFolder})) << m_Log.All();
        // This answer would start another two-hour wait; putting the item back in sync ends the
        // command instead, so the next case does not see its requests.
        Commit(Requests({kReqFile, kReqFolder}).back().msgId);
        // Back in place: the scheduler ends the command.
        Change(id, [](CSyncItem& item) {
            item.set_status(InSync);
            item.set_flags(0);
        });
        EXPECT_TRUE(WaitFor([&] { return !HasCommand(id, REQUEST_MISSING_ITEM); }));
    }
}

// The first request needs no wait and each error but the last is followed by 120 seconds, so the
// tenth error comes after 9 * 120 = 1080 seconds of virtual time.
TEST_F(ItemInfoCommandsTest, AMissingItemRetriesErrorsEveryTwoMinutesAndStopsAtTheTenth) {
    Add(m_Project, ITEM_TYPE_FILE, "lost", "m9", ServerDirty, FLAG_MISSING);
    for (int error = 1; error <= 10; ++error) {
        SCOPED_TRACE(error);
        ASSERT_TRUE(WaitRequests(size_t(error), {kReqFile})) << m_Log.All();
        Error(Requests({kReqFile}).back().msgId, "FAILURE");
        // After the tenth error no request is due any more, so there is no limit left to check
        // inside the loop.
        if (error < 10) {
            Advance(119, 119);
            EXPECT_EQ(Requests({kReqFile}).size(), size_t(error));
            Advance(1, 1);
        }
    }
    EXPECT_EQ(m_Log.Count("CRequestMissingItemCommand failed with error: FAILURE after 10 retries. Stop trying.", 1), 1u);
    // Ten minutes would hold five more retries at 120 seconds, so an unchanged count shows that
    // the command has stopped and is not merely waiting.
    Advance(600, 60);
    EXPECT_EQ(Requests({kReqFile}).size(), 10u);
}

TEST_F(ItemInfoCommandsTest, ALocalNameIsToldOnceAndTheFlagClearedOrGivenUpOnAFinalError) {
    // localName is the name expected in the request, not the item's own, which is "Local" in all
    // four cases. Without an original name the request must carry an empty one.
    struct SCase {
        const char* what;
        bool originalName;
        const char* localName;
        const char* error;  // nullptr: commit
        double retryAfter;  // 0: no retry
    } cases[] = {
        {"mapped name", true, "Local", nullptr, 0},
        {"no original name", false, "", nullptr, 0},
        {"failure", true, "Local", "FAILURE", 60},
        {"invalid context", true, "Local", "INVALID_CONTEXT", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fileId = "n" + std::to_string(++n);
        const size_t before = Requests({kMapName}).size();
        const long long id = Add(m_Project, ITEM_TYPE_FILE, "Local", fileId, InSync, 0);
        Change(id, [&](CSyncItem& item) {
            if (c.originalName) item.set_original_name("Server");
            item.set_content_flags(CONTENT_FLAG_MAP_NAME);
        });
        // Runs after Change has stored the flag, so the freshly loaded item that the scheduler
        // gets already carries it.
        OnEngine([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            Scheduler().Process(item.Get());
        });
        ASSERT_TRUE(WaitRequests(before + 1, {kMapName})) << m_Log.All();
        const SRequest request = Requests({kMapName}).back();
        EXPECT_EQ(request.params, (StringMap{{"projectid", "p1"}, {"fileid", fileId}, {"localname", c.localName}}));
        if (c.error)
            Error(request.msgId, c.error);
        else
            Commit(request.msgId);
        // Only FAILURE is retried. The flag has to survive that error, since it marks a name still
        // to be told, and goes with the commit 60 seconds later. INVALID_CONTEXT skips this block:
        // the flag is cleared without a second request.
        if (c.retryAfter > 0) {
            EXPECT_EQ(Row(id).contentFlags & CONTENT_FLAG_MAP_NAME, uint32_t(CONTENT_FLAG_MAP_NAME));
            Advance(c.retryAfter, c.retryAfter);
            ASSERT_TRUE(WaitRequests(before + 2, {kMapName})) << m_Log.All();
            Commit(Requests({kMapName}).back().msgId);
        }
        EXPECT_EQ(Row(id).contentFlags & CONTENT_FLAG_MAP_NAME, 0u);
        EXPECT_TRUE(WaitFor([&] { return !HasCommand(id, MAP_LOCAL_NAME); }));
    }
}

}  // namespace
}  // namespace velko::sync
