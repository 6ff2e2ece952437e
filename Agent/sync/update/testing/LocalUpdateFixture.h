#pragma once
// A started engine over a private folder (real SQLite file, virtual clock) with one master root
// and one project, and the helpers the local update's tests share: items planted with given
// columns, the local update made on the engine thread, and the operations the items table told
// its observers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/update/LocalUpdate.h"

namespace velko::sync::testing {

// The items table's notifications, as "<event>:<item id>:<operation>".
class COperationLog : public CItemsDbClient {
public:
    void OnItemCreated(CSyncItem* item, ESyncOperation operation) override { Add("create", item->id(), operation); }
    void OnItemPreUpdate(CSyncItem* item, ESyncOperation operation) override { Add("update", item->id(), operation); }
    void OnItemDeleted(CSyncItem* item, ESyncOperation operation) override { Add("delete", item->id(), operation); }
    std::vector<std::string> m_Events;

private:
    void Add(const char* what, long long id, ESyncOperation operation) {
        m_Events.push_back(std::string(what) + ":" + std::to_string(id) + ":" + std::to_string(int(operation)));
    }
};

class CLocalUpdateFixture : public ::testing::Test, public CEngineFixture {
protected:
    void SetUp() override {
        m_ConfigFolder = m_Folder.MakeFolder("config");
        m_Core->Initialize(nullptr, &m_Projects, &m_Projects, MakeConfig(m_ConfigFolder));
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        m_Root = m_Folder.MakeFolder("root");
        OnEngine([this] {
            m_RootId = AddRoot(Engine(), m_Root);
            m_Project = AddProject(Engine(), m_RootId, "P", "srv-P");
            Engine().ItemsDb().AddClient(&m_Ops);
        });
        // The root's project folder comes with the manager's next reconcile, a posted call.
        ASSERT_TRUE(WaitFor([this] { return HasProjectFolder(m_RootId); }));
        // Made only now: a new master root must be empty when its project folder starts.
        m_Folder.MakeFolder("root/P");
    }
    bool HasProjectFolder(int64_t rootId) {
        return Read<bool>([&] { return bool(Engine().ProjectFolders().ProjectFolder(rootId)); });
    }
    void TearDown() override {
        OnEngine([this] { Engine().ItemsDb().RemoveClient(&m_Ops); });
        m_Core->Halt();
    }

    CLocalUpdate Local() { return Engine().LocalUpdate(); }
    CItemsDb& Items() { return Engine().ItemsDb(); }

    // A row planted on the engine thread (no observer sees it).
    CSyncItemPtr Plant(long long parentId, ESyncItemType type, const std::string& name, ESyncItemStatus status,
                       uint32_t flags, const std::string& srvFileId = std::string()) {
        CSyncItemPtr item;
        OnEngine([&] {
            item = NewItem(parentId, type, name, PERM_UPDATE);
            item->set_status(status);
            item->set_flags(flags);
            if (!srvFileId.empty()) item->set_srv_file_id(srvFileId);
            Items().RemoveClient(&m_Ops);
            Items().Create(item.Get(), NO_SYNC_OPERATION);
            Items().AddClient(&m_Ops);
        });
        return item;
    }
    CSyncItemPtr Reload(long long id) {
        return Read<CSyncItemPtr>([&] { return Items().Load(id); });
    }
    std::vector<std::string> TakeOps() {
        return Read<std::vector<std::string>>([this] {
            std::vector<std::string> out;
            out.swap(m_Ops.m_Events);
            return out;
        });
    }
    // "update:<id>:<operation>" of the item, for expectations.
    static std::string Op(const char* what, long long id, ESyncOperation operation) {
        return std::string(what) + ":" + std::to_string(id) + ":" + std::to_string(int(operation));
    }

    testing::CProjectAgent m_Projects;
    COperationLog m_Ops;
    std::string m_ConfigFolder;
    std::string m_Root;
    int64_t m_RootId = 0;
    CSyncItemPtr m_Project;
};

}  // namespace velko::sync::testing
