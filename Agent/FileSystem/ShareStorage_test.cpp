// The share storage on a real database and real folders, without a watcher: storages follow the
// configured folders, the documents carry them, and commits drop or add them.
#include "Agent/FileSystem/ShareStorage.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "common/config/Configuration.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

class ShareStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage.SetClock(&clock);
        storage.SetVolumeTypeFunction([](const std::string&) { return kVolumeInternal; });
        storage.SetDocumentVolumeType([](const std::string&) { return std::string("internal"); });
        storage.SetCommitRenamesFunction([this](const std::map<std::string, std::string>& r) { renames.push_back(r); });
        ASSERT_TRUE(storage.StartDb(home / "share/shareinfo_1.db", &configuration));
        ASSERT_TRUE(storage.LoadAllStorages());
    }
    void Select(const std::vector<std::string>& folders) {
        CFolderConfiguration::Ptr selection(new CFolderConfiguration());
        for (const std::string& f : folders) selection->SetPathStored(f, true);
        configuration.m_StorageConfiguration->SetFolderConfiguration(selection);
    }
    std::string Document(bool update, bool* sent = nullptr) {
        std::ostringstream out;
        XmlWriter writer(out, XmlWriter::Utf8);
        bool result = storage.GenerateXml(writer, out, update, nullptr);
        if (sent) *sent = result;
        return out.str();
    }
    std::set<std::string> Names() {
        std::set<std::string> names;
        for (const std::string& root : storage.StorageRoots())
            names.insert(storage.GetStorageForPath(root)->Name());
        return names;
    }
    void Accept(const std::string& sequence) {
        CScanRequest request;
        storage.SetSequence(sequence, &request);
        ASSERT_FALSE(storage.Db()->HasDbError());
    }

    testing::CTempFolder home;
    platform::CVirtualClock clock{1000.0, testing_sharedb::kAbsoluteStart};
    CConfiguration configuration;
    CShareStorage storage{&configuration};
    std::vector<std::map<std::string, std::string>> renames;
};

TEST_F(ShareStorageTest, StorageNamesAreTheLastComponentMadeUnique) {
    const std::string a = home.MakeFolder("a/Docs"), b = home.MakeFolder("b/Docs"), c = home.MakeFolder("c/Other");
    Select({a, b, c});
    storage.ReconcileShares();
    EXPECT_EQ(Names(), (std::set<std::string>{"Docs", "Docs_1", "Other"}));
    EXPECT_EQ(storage.GenerateShareName(home / "d/Docs"), "Docs_2");
    EXPECT_EQ(storage.GenerateShareName("/"), "root");
    // A path that does not exist is no storage.
    Select({a, b, c, home / "missing"});
    storage.ReconcileShares();
    EXPECT_EQ(storage.StorageRoots().size(), 3u);
}

TEST_F(ShareStorageTest, UpdateCommitAndCompleteInventory) {
    const std::string a = home.MakeFolder("a/Docs"), b = home.MakeFolder("b/Pics");
    Select({a, b});
    storage.ReconcileShares();
    EXPECT_EQ(storage.GetSequence(), "0");
    bool sent = false;
    std::string update = Document(true, &sent);
    EXPECT_TRUE(sent);
    EXPECT_NE(update.find("operation=\"update\""), std::string::npos) << update;
    EXPECT_NE(update.find("name=\"Docs\""), std::string::npos) << update;
    EXPECT_NE(update.find("name=\"Pics\""), std::string::npos) << update;
    EXPECT_TRUE(storage.Db()->UpdateInFlight());

    Accept("7");
    EXPECT_EQ(storage.GetSequence(), "7");
    EXPECT_FALSE(storage.Db()->UpdateInFlight());
    EXPECT_FALSE(storage.HaveChanges());
    EXPECT_EQ(storage.GetTotalFolders(), 2);  // the two root folders

    // Nothing pending: nothing to send, and no update counts as in flight.
    Document(true, &sent);
    EXPECT_FALSE(sent);
    EXPECT_FALSE(storage.Db()->UpdateInFlight());

    std::string init = Document(false, &sent);
    EXPECT_TRUE(sent);
    EXPECT_NE(init.find("operation=\"init\" sequence=\"7\""), std::string::npos) << init;
    EXPECT_LT(init.find("name=\"Docs\""), init.find("name=\"Pics\"")) << init;
    EXPECT_TRUE(renames.empty());
}

TEST_F(ShareStorageTest, DeselectedFolderIsReportedDeletedAndLeavesWithTheCommit) {
    const std::string a = home.MakeFolder("a/Docs"), b = home.MakeFolder("b/Pics");
    Select({a, b});
    storage.ReconcileShares();
    Document(true);
    Accept("1");
    Select({a});
    storage.ReconcileShares();
    EXPECT_EQ(storage.StorageRoots().size(), 2u);
    std::string update = Document(true);
    EXPECT_NE(update.find("name=\"Pics\""), std::string::npos) << update;
    EXPECT_NE(update.find("op=\"delete\""), std::string::npos) << update;
    Accept("2");
    EXPECT_EQ(storage.StorageRoots(), std::vector<std::string>{a});
}

TEST_F(ShareStorageTest, EnclosingFolderIsAddedOnlyAfterTheInnerStorageLeft) {
    const std::string outer = home.MakeFolder("outer"), inner = home.MakeFolder("outer/inner");
    Select({inner});
    storage.ReconcileShares();
    Document(true);
    Accept("1");
    Select({outer});
    storage.ReconcileShares();
    EXPECT_EQ(storage.StorageRoots(), std::vector<std::string>{inner});
    Document(true);
    Accept("2");
    EXPECT_TRUE(storage.StorageRoots().empty());
    storage.ReconcileShares();
    EXPECT_EQ(storage.StorageRoots(), std::vector<std::string>{outer});
    EXPECT_EQ(storage.GetStorageForPath(outer)->Name(), "outer");
}

TEST_F(ShareStorageTest, RenamedBackStorageNeverRewritesTheSelectionToAnEmptyPath) {
    CUpdateDb& pending = storage.Db()->UpdateDb();
    UpStoragePtr back(new UpStorage), moved(new UpStorage), plain(new UpStorage);
    back->root = "/media/u/Stick";
    back->status = UpStorageRenamed;
    moved->root = "/media/u/Old";
    moved->newRoot = "/media/u/New";
    moved->status = UpStorageRenamed;
    plain->root = "/x";
    plain->status = UpStorageOnline;
    pending.GetAllStorages() = {back, moved, plain};
    std::map<std::string, std::string> map;
    storage.ProcessStorageRenames(map);
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"/media/u/Old", "/media/u/New"}}));
    pending.GetAllStorages().clear();
}

TEST_F(ShareStorageTest, DatabaseFailureIsRecordedAndGivesNeutralAnswers) {
    EXPECT_EQ(storage.GetShareInfoStatus(home / "nowhere"), CShareStorage::kUnknown);
    storage.Db()->Connection().executenonquery("drop table properties");
    EXPECT_EQ(storage.GetSequence(), "");
    EXPECT_TRUE(storage.Db()->HasDbError());
    EXPECT_THROW(storage.GetSequenceThrow(), sqlite3x::database_error);
    storage.HaltDb();
    EXPECT_EQ(storage.GetShareInfoStatus("/x"), CShareStorage::kNoAnswer);
    EXPECT_EQ(storage.GetTotalFiles(), 0);
    EXPECT_FALSE(storage.HaveChanges());
    EXPECT_EQ(storage.DbPath(), "");
}

TEST(ShareStorageQueries, WithoutDatabaseOrWatcher) {
    CShareStorage storage(nullptr);
    EXPECT_TRUE(storage.IsInitialScanCompleted());
    EXPECT_EQ(storage.GetSequence(), "");
    EXPECT_EQ(storage.GetTotalSize(), 0);
    std::ostringstream out;
    XmlWriter writer(out, XmlWriter::Utf8);
    EXPECT_FALSE(storage.GenerateXml(writer, out, true, nullptr));
}

}  // namespace
}  // namespace velko
