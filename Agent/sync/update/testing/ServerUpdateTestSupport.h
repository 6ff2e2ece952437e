#pragma once
// Test support of the server update: a started engine over a private folder with one regular
// master root and one project, a recorder of what the items table's observers see, and helpers
// that build rows. Everything that touches the tables runs on the engine thread (Run).
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/update/ServerUpdate.h"

namespace velko::sync::testing {

// "create:<id>:<op>", "update:<id>:<op>", "delete:<id>:<op>" in the order the table told them.
class COperationRecorder : public CItemsDbClient {
public:
    void OnItemCreated(CSyncItem* item, ESyncOperation op) override { Add("create", item, op); }
    void OnItemPreUpdate(CSyncItem* item, ESyncOperation op) override { Add("update", item, op); }
    void OnItemDeleted(CSyncItem* item, ESyncOperation op) override { Add("delete", item, op); }

    std::vector<std::string> m_Seen;  // engine thread only

private:
    void Add(const char* what, CSyncItem* item, ESyncOperation op) {
        m_Seen.push_back(std::string(what) + ":" + std::to_string(item->id()) + ":" + std::to_string(int(op)));
    }
};

class CServerUpdateFixture {
public:
    CServerUpdateFixture() {
        m_Engine.Start();
        m_RootPath = m_Engine.m_Folder.Path() + "/root";
        // An empty folder is adopted as the new master root.
        ::mkdir(m_RootPath.c_str(), 0700);
        m_Engine.OnEngine([&] {
            m_RootId = AddRoot(E(), m_RootPath);
            m_Project = AddProject(E(), m_RootId, "P", "prj-1");
            E().ProjectFolders().ReconcileRoots(false);
        });
        ::mkdir((m_RootPath + "/P").c_str(), 0700);
        m_Engine.OnEngine([&] {
            m_HasProjectFolder = E().ProjectFolders().ProjectFolder(m_RootId) != nullptr;
            E().ItemsDb().AddClient(&m_Recorder);
        });
        EXPECT_TRUE(m_HasProjectFolder) << m_Engine.m_Log.All();
    }
    ~CServerUpdateFixture() {
        m_Engine.OnEngine([&] { E().ItemsDb().RemoveClient(&m_Recorder); });
    }

    CUpdateEngine& E() { return m_Engine.Engine(); }
    CServerUpdate Update() {
        CUpdateEngine& e = E();
        return CServerUpdate(&e, e.Config().Get(), e.PathCache(), e.ItemsDb(), e.ProjectsDb(), e.SyncDb());
    }
    // Runs fn on the engine thread inside a transaction that is committed unless fn throws; an
    // exception fails the test.
    void Run(const std::function<void()>& fn) {
        RunBare([&] {
            sqlite3x::sqlite3_transaction transaction(E().SyncDb());
            fn();
            transaction.commit();
        });
    }
    // Runs fn on the engine thread without a transaction of its own.
    void RunBare(const std::function<void()>& fn) {
        m_Engine.OnEngine([&] {
            try {
                fn();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "exception on the engine thread: " << e.what();
            }
        });
    }

    // A row of the project folder (engine thread).
    CSyncItemPtr AddRow(long long parentId, ESyncItemType type, const std::string& name, ESyncItemStatus status,
                        uint32_t flags, const char* srvFileId, const char* md5 = nullptr, long mtime = 10,
                        long long size = 5) {
        CSyncItemPtr item = NewItem(parentId, type, name, EItemPermissions(PERM_SUBSCRIBED + PERM_PROJECT_UPDATE));
        item->set_status(status);
        item->set_flags(flags);
        item->set_mtime(mtime);
        item->set_size(type == ITEM_TYPE_FILE ? size : 0);
        if (srvFileId) item->set_srv_file_id(srvFileId);
        if (srvFileId) item->set_srv_lut("1");
        if (md5) item->set_md5(md5);
        E().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        return item;
    }
    CSyncItemPtr Load(long long id) { return E().ItemsDb().Load(id); }
    long long CountRows() {
        sqlite3x::sqlite3_command command(E().SyncDb(), "select count(*) from sync_items");
        sqlite3x::sqlite3_reader reader = command.executereader();
        reader.read();
        return reader.getint64(0);
    }
    std::string Attribute(const CSyncItem& item, const std::string& name) {
        std::string value;
        return E().ItemsDb().LoadAttribute(item, name, value) ? value : std::string("<none>");
    }
    void WriteFile(const std::string& relative, const std::string& content) {
        std::ofstream(m_RootPath + "/" + relative, std::ios::binary) << content;
    }

    CEngineFixture m_Engine;
    std::string m_RootPath;
    long long m_RootId = 0;
    CSyncItemPtr m_Project;
    bool m_HasProjectFolder = false;
    COperationRecorder m_Recorder;
};

}  // namespace velko::sync::testing
