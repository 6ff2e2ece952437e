// Deletes of vanished items on a started engine over a real database file with the virtual
// clock; the test answers for the service. The two requests and their parameters, a folder's
// delete covering its content, items the service never knew, refusals made locally, which
// answers forget the item and which keep it for another try, the hold-back of a burst of
// deletes, and an item that came back while its delete was out.
#include <gtest/gtest.h>

#include <set>

#include "Agent/sync/commands/DeleteItemCommand.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/store/FileRecords.h"

namespace velko::sync {
namespace {

using testing::SItemRow;
using testing::SRequest;

constexpr uint16_t kFile = 159;
constexpr uint16_t kDeleteFolder = 160;

class DeleteItemCommandTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override { SetUpEngine(); }
    void TearDown() override { m_Core->Halt(); }

    long long File(long long parentId, const std::string& name, const std::string& fileId,
                   EItemPermissions perms = PERM_OWNER) {
        return Add(parentId, ITEM_TYPE_FILE, name, fileId, InSync, 0, perms);
    }
    // The item vanished locally, as the change processing records it.
    void Vanish(long long id) {
        OnEngine([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            ASSERT_TRUE(item);
            Engine().ObsoleteItems().Add(item.Get());
            Engine().LocalUpdate().ObsoleteItem(item.Get());
        });
    }
    void Entropy(long long id, double average, double piAprox) {
        OnEngine([&] {
            CFileEntropy row(Engine().ItemsDb().Connection(), id);
            row.set_item_id(id);
            row.set_last_update(1);
            row.set_average(average);
            row.set_entropy(7.5);
            row.set_entropyLow(1);
            row.set_entropyAvg(2);
            row.set_HLProp(0.5);
            row.set_piAprox(piAprox);
            row.set_file_type("pdf");
            row.set_encrypted(true);
            row.Create(Engine().ItemsDb().Connection());
        });
    }
    // The file ids of the delete requests so far.
    std::vector<std::string> Deleted() {
        std::vector<std::string> out;
        for (const SRequest& r : Requests({kFile, kDeleteFolder})) out.push_back(r.params.at("fileid"));
        return out;
    }
};

TEST_F(DeleteItemCommandTest, AFileOrFolderDeleteCarriesItsIdsLutAndEntropyAndItsCommitForgetsTheItem) {
    const long long withRow = File(m_Project, "a.pdf", "f1");
    Change(withRow, [](CSyncItem& item) { item.set_srv_lut("L5"); });
    Entropy(withRow, 7.9512, 3.14159);
    const long long plain = File(m_Project, "b.txt", "f2");
    const long long folder = Add(m_Project, ITEM_TYPE_FOLDER, "Dir", "d1", InSync, 0);
    const long long inner = File(folder, "c.txt", "f3");
    struct SCase {
        const char* what;
        long long id;
        uint16_t type;
        StringMap params;  // without "entropy"
        std::vector<std::string> entropyParts;
    } cases[] = {
        {"file with analysis", withRow, kFile, {{"projectid", "p1"}, {"fileid", "f1"}, {"lut", "L5"}},
         {"<entropy><Param name = \"Average\" val = \"7.95\" />", "<Param name = \"piAprox\" val = \"3.142\" />",
          "<Param name = \"type\" val = \"pdf\" /><Param name = \"Encrypted\" val = \"true\" /></entropy>\n</parameters>"}},
        {"file without analysis or lut", plain, kFile, {{"projectid", "p1"}, {"fileid", "f2"}, {"lut", "0"}}, {}},
        {"folder", folder, kDeleteFolder, {{"projectid", "p1"}, {"fileid", "d1"}}, {}},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder's content vanishes with it; only the folder's delete goes out.
        if (c.id == folder) Vanish(inner);
        Vanish(c.id);
        Advance(6, 1);
        ASSERT_TRUE(WaitRequests(++n, {kFile, kDeleteFolder})) << m_Log.All();
        const SRequest request = Requests({kFile, kDeleteFolder}).back();
        EXPECT_EQ(request.type, c.type);
        StringMap params = request.params;
        params.erase("entropy");
        EXPECT_EQ(params, c.params);
        for (const std::string& part : c.entropyParts) {
            EXPECT_NE(request.body.find(part), std::string::npos) << request.body;
        }
        if (c.entropyParts.empty()) {
            EXPECT_EQ(request.body.find("<entropy>"), std::string::npos);
        }
        Commit(request.msgId);
        EXPECT_FALSE(Row(c.id).exists);
        EXPECT_FALSE(HasCommand(c.id, DELETE_ITEM_COMMAND));
    }
    EXPECT_FALSE(Row(inner).exists);
    Advance(60, 10);
    EXPECT_EQ(Deleted(), (std::vector<std::string>{"f1", "f2", "d1"}));
}

// Only an answer that says the item is gone on the service forgets it here; any other error
// the general handling leaves keeps the item, and its delete goes again after the scheduler's
// delay for a failed operation.
TEST_F(DeleteItemCommandTest, AnErrorForgetsTheItemOnlyWhenTheServiceSaysItIsGone) {
    struct SCase {
        const char* code;
        bool forgotten;
        double again;  // seconds to the next request while kept
    } cases[] = {
        {"FAILURE", false, 30},          {"SYNC_ERROR", false, 30},    {"OUT_OF_DISK_SPACE", false, 30},
        {"FILE_EXIST", false, 15},       {"MD5_FAILED", false, 30},    {"NOT_FOUND", true, 0},
        {"DELETED", true, 0},            {"FILE_NOT_FOUND", true, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string fileId = "e" + std::to_string(++n);
        const long long id = File(m_Project, fileId + ".txt", fileId);
        Vanish(id);
        Advance(6, 1);
        ASSERT_TRUE(WaitFor([&] { return !Deleted().empty() && Deleted().back() == fileId; })) << m_Log.All();
        const size_t sent = Deleted().size();
        Error(Requests({kFile}).back().msgId, c.code);
        if (c.forgotten) {
            EXPECT_FALSE(Row(id).exists);
            EXPECT_FALSE(HasCommand(id, DELETE_ITEM_COMMAND));
            Advance(120, 30);
            EXPECT_EQ(Deleted().size(), sent);
            continue;
        }
        const SItemRow row = Row(id);
        EXPECT_EQ(row.status, AgentObsolete);
        EXPECT_EQ(row.srvFileId, fileId);
        Advance(c.again - 1, 1);
        EXPECT_EQ(Deleted().size(), sent);
        Advance(1, 1);
        ASSERT_TRUE(WaitFor([&] { return Deleted().size() == sent + 1; })) << m_Log.All();
        EXPECT_EQ(Deleted().back(), fileId);
        // The second try's commit settles it.
        Commit(Requests({kFile}).back().msgId);
        EXPECT_FALSE(Row(id).exists);
    }
}

TEST_F(DeleteItemCommandTest, WhatNeedsNoRequestOrMayNotBeDeletedSendsNothing) {
    const long long neverSent = Add(m_Project, ITEM_TYPE_FILE, "new.txt", "", AgentDirty, FLAG_NOTIFY_DIRTY);
    const long long noRight = File(m_Project, "kept.txt", "k1", PERM_UPDATE);
    const long long recovering = File(m_Project, "rec.txt", "k2");
    Change(recovering, [](CSyncItem& item) { item.set_flags(FLAG_RECOVERY); });
    for (long long id : {neverSent, noRight, recovering}) Vanish(id);
    Advance(10, 1);
    EXPECT_TRUE(WaitFor([&] {
        return !HasCommand(neverSent, DELETE_ITEM_COMMAND) && !HasCommand(noRight, DELETE_ITEM_COMMAND) &&
               !HasCommand(recovering, DELETE_ITEM_COMMAND);
    }));
    Advance(60, 10);
    EXPECT_TRUE(Deleted().empty());
    // Never on the service: gone here at once. The others stay obsolete.
    EXPECT_FALSE(Row(neverSent).exists);
    EXPECT_EQ(Row(noRight).status, AgentObsolete);
    EXPECT_EQ(Row(recovering).status, AgentObsolete);
    EXPECT_EQ(m_Log.Count(" denied " + m_RootPath + "/Proj/kept.txt", 4), 1u) << m_Log.All();
}

TEST_F(DeleteItemCommandTest, TenThousandDeletesAtOnceWaitForTheHoldBackThenAllGoOut) {
    constexpr int kCount = 10000;
    std::vector<long long> ids = Read<std::vector<long long>>([&] {
        std::vector<long long> out;
        sqlite3x::sqlite3_transaction transaction(Engine().SyncDb());
        for (int i = 0; i < kCount; ++i) {
            CSyncItemPtr item = testing::NewItem(m_Project, ITEM_TYPE_FILE, "f" + std::to_string(i), PERM_OWNER);
            item->set_srv_file_id("x" + std::to_string(i));
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            out.push_back(item->id());
        }
        transaction.commit();
        return out;
    });
    OnEngine([&] {
        sqlite3x::sqlite3_transaction transaction(Engine().SyncDb());
        for (long long id : ids) {
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            Engine().ObsoleteItems().Add(item.Get());
            Engine().LocalUpdate().ObsoleteItem(item.Get());
        }
        transaction.commit();
    });
    Advance(4.9, 0.7);
    EXPECT_TRUE(Deleted().empty());
    EXPECT_EQ(CommandsBesideTheProjectList(), size_t(kCount));
    size_t seen = m_Agent.SentCount();
    const size_t first = seen;
    Advance(0.3, 0.3);
    // Seven requests at a time are out; each answer lets the next one go. Message ids count
    // every request the engine sent.
    std::set<std::string> sent;
    while (sent.size() < size_t(kCount)) {
        if (!WaitFor([&] { return m_Agent.SentCount() > seen; })) break;
        const auto fresh = m_Agent.SentFrom(seen);
        for (size_t i = 0; i < fresh.size(); ++i) {
            const uint32_t msgId = uint32_t(seen + i + 1);
            if (fresh[i].type != kFile) continue;
            EXPECT_TRUE(sent.insert(fresh[i].params.at("fileid")).second) << fresh[i].params.at("fileid");
            m_Core->HandleResponseMessage(5, msgId, "", 0);
        }
        seen += fresh.size();
    }
    EXPECT_LE(seen - first, size_t(kCount) + 10);
    EXPECT_EQ(sent.size(), size_t(kCount));
    EXPECT_TRUE(WaitFor([&] { return CommandsBesideTheProjectList() == 0; }));
    EXPECT_EQ(Read<long long>([&] {
                  return Engine().ItemsDb().Connection().executeint64("select count(*) from sync_items where parent_id=" +
                                                                      std::to_string(m_Project));
              }),
              0);
}

TEST_F(DeleteItemCommandTest, AnItemBackInSyncWhileItsDeleteIsOutIsSentToTheServiceAgain) {
    const long long id = File(m_Project, "back.txt", "b1");
    Vanish(id);
    Advance(6, 1);
    ASSERT_TRUE(WaitRequests(1, {kFile})) << m_Log.All();
    // The file is there again before the service answered.
    Change(id, [](CSyncItem& item) {
        item.set_status(InSync);
        item.set_flags(0);
    });
    Settle();
    const SItemRow row = Row(id);
    EXPECT_EQ(row.status, AgentDirty);
    EXPECT_EQ(row.flags, uint32_t(FLAG_NOTIFY_DIRTY));
    EXPECT_EQ(m_Log.Count("Sync resubmit items: ", 3), 1u) << m_Log.All();
}

}  // namespace
}  // namespace velko::sync
