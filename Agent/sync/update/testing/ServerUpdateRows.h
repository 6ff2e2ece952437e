#pragma once
// Test support of the server update's projects, filters, renames and deletes: a started engine
// over a private configuration folder (real sync database file, virtual clock), a master root
// with the project "P" (server id "900"), rows made directly in the tables, and the server update
// run inside a transaction on the engine thread, the way the request handlers run it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/data/Sqlite3x.h"

namespace velko::sync::testing {

// Every item write the table announces: "<operation>:<id>" ("delete" for deletions).
class CRowOperations : public CItemsDbClient {
public:
    void OnItemPreUpdate(CSyncItem*, ESyncOperation) override {}
    void OnItemPostUpdate(CSyncItem* item, ESyncOperation operation) override {
        m_Seen.push_back(std::string(EnumString(operation)) + ":" + std::to_string(item->id()));
    }
    void OnItemDeleted(CSyncItem* item, ESyncOperation operation) override {
        m_Seen.push_back(std::string("delete ") + EnumString(operation) + ":" + std::to_string(item->id()));
    }
    std::vector<std::string> m_Seen;
};

class CServerUpdateRowsTest : public ::testing::Test, public CEngineFixture {
protected:
    void SetUp() override {
        Start();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        OnEngine([this] {
            m_RootId = AddRoot(Engine(), m_Folder.File("mpf"));
            m_Project = AddProject(Engine(), m_RootId, "P", "900");
            Engine().ItemsDb().AddClient(&m_Operations);
        });
    }
    void TearDown() override {
        OnEngine([this] { Engine().ItemsDb().RemoveClient(&m_Operations); });
    }

    CServerUpdate Update() {
        CUpdateEngine& e = Engine();
        return CServerUpdate(&e, e.Config().Get(), e.PathCache(), e.ItemsDb(), e.ProjectsDb(), e.SyncDb());
    }
    // Runs fn on the engine thread inside a transaction that commits when fn returns; an
    // exception rolls it back and its what() is returned (empty when none was thrown).
    std::string InTransaction(const std::function<void(CServerUpdate&)>& fn) {
        std::string error;
        OnEngine([&] {
            try {
                sqlite3x::sqlite3_transaction transaction(Engine().SyncDb());
                CServerUpdate update = Update();
                fn(update);
                transaction.commit();
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        return error;
    }
    // A row made directly in the table (engine thread).
    CSyncItemPtr Add(long long parentId, ESyncItemType type, const std::string& name, ESyncItemStatus status = InSync,
                     uint32_t flags = 0, const std::string& srvFileId = std::string()) {
        CSyncItemPtr item = NewItem(parentId, type, name, PERM_UPDATE);
        item->set_status(status);
        item->set_flags(flags);
        if (!srvFileId.empty()) item->set_srv_file_id(srvFileId);
        Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        return item;
    }
    CSyncItemPtr AddOnEngine(long long parentId, ESyncItemType type, const std::string& name,
                             ESyncItemStatus status = InSync, uint32_t flags = 0,
                             const std::string& srvFileId = std::string()) {
        CSyncItemPtr item;
        OnEngine([&] { item = Add(parentId, type, name, status, flags, srvFileId); });
        return item;
    }
    // The row as stored now; null when it is gone.
    CSyncItemPtr Row(long long id) {
        CSyncItemPtr row;
        OnEngine([&] { row = Engine().ItemsDb().Load(id); });
        return row;
    }
    void Sql(const std::string& statement) {
        OnEngine([&] { Engine().SyncDb().executenonquery(statement); });
    }
    std::string Property(const std::string& name) {
        return Read<std::string>([&] { return Engine().PropertiesDb().Get(name, "<none>"); });
    }

    long long m_RootId = 0;
    CSyncItemPtr m_Project;
    CRowOperations m_Operations;
};

}  // namespace velko::sync::testing
