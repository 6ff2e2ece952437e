// The service's sync list data ("srv_listdata" bodies) applied by a running sync engine to its
// database, then read back as the user interface reads the lists. The input holds up to three
// bodies separated by NUL bytes, applied in turn to lists emptied before each input, so that a
// later body meets the rows of an earlier one.
//
// List data is applied or refused as a whole, and nothing in it may make a statement fail: a
// failure would escape to the engine, which then rescans every project and in the end restarts.
// The engine runs over a configuration folder of the run's own, removed when the target exits
// normally.
#include <gtest/gtest.h>  // the engine's test support reports through GoogleTest

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Agent/sync/engine/ListsManager.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "fuzz/FuzzSupport.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using namespace velko::sync;

namespace {

constexpr size_t kMaxBodies = 3;
const char* const kLists[] = {"comments", "favorites", "groups", "locks", "projects", "publicLinks", "recents", "users"};

struct SEngine {
    velko::testing::CTempFolder folder;
    sync::testing::CRecordingAgent agent;
    CTwoWaySyncCore core;
};

SEngine& Engine() {
    static SEngine engine;
    static const bool started = [] {
        VELKO_FUZZ_CHECK(!engine.folder.Path().empty());
        engine.core.Initialize(nullptr, &engine.agent, &engine.agent, sync::testing::MakeConfig(engine.folder.Path()));
        for (int i = 0; i < 3000 && engine.core.Engine().Status() != CUpdateEngine::ENGINE_STARTED; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        VELKO_FUZZ_CHECK(engine.core.Engine().Status() == CUpdateEngine::ENGINE_STARTED);
        return true;
    }();
    (void)started;
    return engine;
}

[[noreturn]] void Fail(const char* when, const std::string& what) {
    fprintf(stderr, "sync list data made a statement fail (%s): %s\n", when, what.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    std::vector<std::string> bodies(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (bodies.size() == kMaxBodies) break;
            bodies.emplace_back();
        } else {
            bodies.back() += static_cast<char>(data[i]);
        }
    }
    CUpdateEngine& engine = Engine().core.Engine();
    const bool ran = engine.CallQueue().CallWaitResponse([&] {
        CSyncDb& db = engine.SyncDb();
        CListsManager& lists = engine.ListsManager();
        try {
            for (const char* name : kLists) {
                CSyncListFactory* list = lists.Find(name);
                VELKO_FUZZ_CHECK(list != nullptr);
                if (!list->Definition().columns.empty())
                    db.executenonquery("delete from " + list->Definition().TableName());
            }
            db.executenonquery("delete from sync_lists");
        } catch (const std::exception& e) {
            Fail("emptying the lists", e.what());
        }
        for (const std::string& body : bodies) {
            try {
                lists.ProcessListDataUpdate(body);
            } catch (const std::exception& e) {
                Fail("applying list data", e.what());
            }
            // What the user interface reads: every list whole, and its stored version.
            try {
                for (const char* name : kLists) {
                    CSyncListFactory* list = lists.Find(name);
                    rapidjson::Document rows;
                    list->GetItems(rows);
                    VELKO_FUZZ_CHECK(rows.IsArray());
                    (void)list->LastUpdated();
                }
                lists.RequestLists("favorites,users,recents,comments");
                CListsDb(db).TraverseLists([](CListInfo* info) { VELKO_FUZZ_CHECK(!info->lid().empty()); });
            } catch (const std::exception& e) {
                Fail("reading the lists back", e.what());
            }
        }
    });
    VELKO_FUZZ_CHECK(ran);
    return 0;
}
