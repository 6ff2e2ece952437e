#pragma once
// A started engine over a real database file with the virtual clock, connected, with the
// command kinds offered, a master project folder on disk and one project "Proj" (server id
// "p1") whose folder exists there. The agent side records the requests; the test answers for
// the service by message id. Item helpers run on the engine thread and return what the test
// compares.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"

namespace velko::sync::testing {

// An item row as the tests compare it; exists false when the row is gone.
struct SItemRow {
    bool exists = false;
    int status = -1;
    uint32_t flags = 0;
    uint32_t contentFlags = 0;
    int permissions = 0;
    std::string srvFileId;  // "-" when NULL
    std::string srvLut;     // "-" when NULL
    std::string name;
    std::string serverName;  // "-" when NULL
};

// One request the engine sent, with the message id its answer must carry.
struct SRequest {
    uint32_t msgId = 0;
    uint16_t type = 0;
    StringMap params;
    std::string body;
};

class CItemCommandFixture : public CEngineFixture {
public:
    // config: the engine's configuration (the fixture's own when null).
    void SetUpEngine(CSyncConfigPtr config = {}) {
        Start(config);
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        m_Core->SetConnected(true);
        Settle();
        // The project manager's list request of the connect, out of the way of the counts.
        ASSERT_NO_FATAL_FAILURE(AnswerProjectListRequest());
        m_RootPath = m_Folder.Path() + "/mpf";
        ::mkdir(m_RootPath.c_str(), 0700);
        OnEngine([&] {
            OfferCommandKinds();
            m_RootId = AddRoot(Engine(), m_RootPath);
            m_Project = AddProject(Engine(), m_RootId, "Proj", "p1", PERM_OWNER)->id();
        });
        // The root's project folder comes with the manager's next reconcile, a posted call; a
        // new master root must be empty when its project folder starts.
        ASSERT_TRUE(WaitFor([&] { return HasProjectFolder(m_RootId); })) << m_Log.All();
        ::mkdir((m_RootPath + "/Proj").c_str(), 0700);
    }
    bool HasProjectFolder(int64_t rootId) {
        return Read<bool>([&] { return bool(Engine().ProjectFolders().ProjectFolder(rootId)); });
    }

    CUpdateScheduler& Scheduler() { return Engine().UpdateScheduler(); }

    // A new row, which the scheduler processes as the database announces it.
    long long Add(long long parentId, ESyncItemType type, const std::string& name, const std::string& fileId,
                  ESyncItemStatus status, uint32_t flags, EItemPermissions perms = PERM_OWNER) {
        return Read<long long>([&] {
            CSyncItemPtr item = NewItem(parentId, type, name, perms);
            if (!fileId.empty()) item->set_srv_file_id(fileId);
            item->set_status(status);
            item->set_flags(flags);
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            return item->id();
        });
    }
    // Rewrites the row through fn and lets the scheduler process it.
    void Change(long long id, const std::function<void(CSyncItem&)>& fn) {
        OnEngine([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            ASSERT_TRUE(item);
            fn(*item);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        });
    }
    SItemRow Row(long long id) {
        return Read<SItemRow>([&] {
            SItemRow row;
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            if (!item) return row;
            row.exists = true;
            row.status = item->status();
            row.flags = item->flags();
            row.contentFlags = item->content_flags();
            row.permissions = item->permissions();
            row.srvFileId = item->has_srv_file_id() ? item->srv_file_id() : "-";
            row.srvLut = item->has_srv_lut() ? item->srv_lut() : "-";
            row.name = item->has_name() ? item->name() : "-";
            row.serverName = item->has_server_name() ? item->server_name() : "-";
            return row;
        });
    }
    bool HasCommand(long long id, const char* kind) {
        return Read<bool>([&] { return Scheduler().HasCommand(id, kind); });
    }

    // The requests of the given types so far, in order (all types when empty).
    std::vector<SRequest> Requests(std::vector<uint16_t> types = {}) {
        std::vector<SRequest> out;
        const auto sent = m_Agent.Sent();
        for (size_t i = 0; i < sent.size(); ++i) {
            // Every request the engine sends takes the next message id.
            if (!types.empty() && std::find(types.begin(), types.end(), sent[i].type) == types.end()) continue;
            out.push_back({uint32_t(i + 1), sent[i].type, sent[i].params, sent[i].body});
        }
        return out;
    }
    bool WaitRequests(size_t n, std::vector<uint16_t> types = {}) {
        return WaitFor([&] { return Requests(types).size() >= n; });
    }
    // The service's answer: commit (type 5) with body, or error (type 7) "<code>;<text>".
    void Commit(uint32_t msgId, const std::string& body = "") {
        m_Core->HandleResponseMessage(5, msgId, body.data(), uint32_t(body.size()));
        Settle();
    }
    void Error(uint32_t msgId, const std::string& code) {
        const std::string body = code + ";refused by test";
        m_Core->HandleResponseMessage(7, msgId, body.data(), uint32_t(body.size()));
        Settle();
    }

    std::string m_RootPath;
    int64_t m_RootId = 0;
    long long m_Project = 0;
};

}  // namespace velko::sync::testing
