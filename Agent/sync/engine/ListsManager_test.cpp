// The sync lists on a running engine: what is asked of the service and when, what the service's
// list data do to the tables, online commands from the user interface to the service's answer,
// and malformed data kept away from the database. The agent side records; the clock is virtual.
#include "Agent/sync/engine/ListsManager.h"

#include <gtest/gtest.h>

#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"

namespace velko::sync {
namespace {

using testing::CEngineFixture;
using testing::CRecordingAgent;
using testing::MakeConfig;
using Strings = std::vector<std::string>;

// Records what the lists report to the agent.
class CListsAgent : public CRecordingAgent {
public:
    // The note ends with the time, so a test that can't know it compares only the first 15
    // characters: "updated users 1" for a change, "updated users 0" for none.
    void NotifySyncListUpdated(const std::string& list, bool changed, long lastUpdated) override {
        Add("updated " + list + " " + (changed ? "1" : "0") + " " + std::to_string(lastUpdated));
    }
    // The change goes in as its number. The merge test shows what each stands for: 0 for a row
    // that came, 1 for one whose values changed, 2 for one that went.
    void NotifySyncListItemChanged(const std::string& list, EListItemChange change,
                                   const rapidjson::Value& item) override {
        Add("item " + list + " " + std::to_string(int(change)) + " " + json::ToString(item));
    }
    // The filter and the time are dropped, so tests compare only which list was answered and with
    // which rows.
    void NotifySyncList(const std::string& list, const rapidjson::Value& items, const rapidjson::Value&,
                        long) override {
        Add("list " + list + " " + json::ToString(items));
    }
    // The request id counts the user interface's requests, not the messages to the service: the
    // first Online() of a test is answered as 1, the second as 2.
    void NotifyServerResponse(const std::string& command, int requestId, const std::string& body) override {
        Add("response " + command + " " + std::to_string(requestId) + " " + body);
    }
    // Empties the record while returning it, so a test sees just the notes since its last call.
    // Calling it and ignoring the result discards what the set-up steps produced.
    Strings Take() {
        std::lock_guard<std::mutex> g(m_Mutex);
        Strings out;
        out.swap(m_Notes);
        return out;
    }
    // The bodies of the requests of one type, with the request id each got.
    std::vector<std::pair<uint32_t, std::string>> Requests(uint16_t type) {
        // An id is the message's place in the whole send record, counted from 1 before the type is
        // looked at. If a list request went out first and a browse command second, the command has
        // id 2 although it is the first of its type. Answer() needs exactly this id.
        std::vector<std::pair<uint32_t, std::string>> out;
        const auto sent = Sent();
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i].type == type) out.emplace_back(uint32_t(i + 1), sent[i].body);
        return out;
    }

private:
    // The lock is needed because notes are added while the engine works, and the test thread may
    // be emptying the record in Take() at that moment.
    void Add(const std::string& note) {
        std::lock_guard<std::mutex> g(m_Mutex);
        m_Notes.push_back(note);
    }
    std::mutex m_Mutex;
    Strings m_Notes;
};

// Joins the running engine with the recording agent. Tests act through the helpers, each of which
// waits for the engine before it returns, and then compare the notes, the requests sent and the
// table rows. State owned by the engine is reached through Read() or OnEngine().
class ListsManagerTest : public ::testing::Test, public CEngineFixture {
protected:
    // The engine goes before the agent side it reports to.
    ~ListsManagerTest() override { m_Core.reset(); }
    // The one recording agent is passed for two of the client roles, so messages to the service
    // and notes for the user interface end up in the same object. With connect false the engine
    // runs but stays offline.
    void StartLists(bool connect = true) {
        m_Core->Initialize(nullptr, &m_Lists, &m_Lists, MakeConfig(m_Folder.Path()));
        Settle();
        // A failed assertion here ends this helper only; the test that called it goes on, and its
        // later checks fail too.
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        if (connect) {
            m_Core->SetConnected(true);
            Settle();
        }
    }
    CListsManager& Manager() { return Engine().ListsManager(); }
    // Lets the scheduler run every command that is due (its timer fires once the engine loop
    // drained its calls).
    void Pass() {
        // Settling alone is not enough, since commands run from the scheduler's timer. The wait
        // ends when the queue is empty or its earliest command lies strictly after the current
        // virtual time; a command due exactly now keeps it waiting.
        Settle();
        EXPECT_TRUE(WaitFor([this] {
            return Read<bool>([this] {
                const CUpdateScheduler::TimerQueue& queue = Engine().UpdateScheduler().Queue();
                return queue.Empty() || queue.Top()->m_NextFireTime > platform::Clock().Now();
            });
        }));
    }
    // Delivers a "srv_listdata" body as if the service had sent it, and returns once the engine
    // has worked through it, so rows and notes can be checked straight away.
    void ListData(const std::string& body) {
        m_Core->UpdateSyncLists(77, body);
        Settle();
    }
    // Plays the service's reply to the request with that id, taken from Requests(). A refusal
    // passes ok as false and a body such as "NOT_FOUND;no such favorite", which later appears
    // whole as the "error" member.
    void Answer(uint32_t id, const std::string& body, bool ok = true) {
        m_Core->HandleResponseMessage(ok ? LIST_MSG_SRV_OK : LIST_MSG_SRV_ERROR, id, body.data(), uint32_t(body.size()));
        Settle();
    }
    // Plays a command from the user interface. Ownership of the parsed document goes to the core.
    // Pass() rather than Settle() follows, because the request to the service leaves only when the
    // scheduler runs the command.
    void Online(const std::string& request) {
        auto doc = std::make_unique<rapidjson::Document>();
        ASSERT_TRUE(json::Parse(*doc, request));
        m_Core->RequestBrowseCommand(std::move(doc));
        Pass();
    }
    // A stopped engine has no lists: that reads as a failure, not as a crash of the test.
    std::string Rows(const std::string& list) {
        // The rows are turned into text inside the call on the engine thread, so nothing of the
        // factory or the document is used outside it.
        return Read<std::string>([&] {
            CSyncListFactory* factory = Manager().Find(list);
            if (!factory) return std::string("<no list ") + list + ">";
            rapidjson::Document rows;
            factory->GetItems(rows);
            return json::ToString(rows);
        });
    }
    // Files live in a top folder: an item without a real parent chain is a damaged table, on which
    // the status side rightly asks for a rebuild that stops the engine. No root row: a project
    // folder would start its own work (and requests) while the throttle is being counted.
    long long CreateItem(const std::string& fileId, uint32_t contentFlags = 0) {
        // Returns the local database id, which differs from the service's file id passed in.
        // Commands name the file by the service's id, while ContentFlags() wants the local one.
        return Read<long long>([&] {
            // Zero means that no folder exists yet. The first call makes it and keeps the id it
            // has after Create(); later calls in the same test put their files in the same folder.
            if (m_TopFolder == 0) {
                CSyncItemPtr folder = testing::NewItem(0, ITEM_TYPE_FOLDER, "P", PERM_UPDATE);
                Engine().ItemsDb().Create(folder.Get(), NO_SYNC_OPERATION);
                m_TopFolder = folder->id();
            }
            CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FILE, "f" + fileId + ".txt"));
            item->set_parent_id(m_TopFolder);
            item->set_status(InSync);
            item->set_flags(0);
            item->set_mtime(4102444800L);
            item->set_size(1);
            item->set_permissions(PERM_UPDATE);
            item->set_content_flags(contentFlags);
            item->set_srv_file_id(fileId);
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            return item->id();
        });
    }
    // The id must be one that CreateItem() returned: the loaded item is used without a check.
    uint32_t ContentFlags(long long id) {
        return Read<uint32_t>([&] { return Engine().ItemsDb().Load(id)->content_flags(); });
    }

    // A member of the derived fixture is destroyed before the members of its bases, so without the
    // reset in the destructor the engine would outlive this object and could still report to it.
    CListsAgent m_Lists;
    long long m_TopFolder = 0;  // touched on the engine thread only
};

// The 600 s are twice the response timeout, so a request made silently at the start or on
// connection would show up here, either as sent or as an armed timer.
TEST_F(ListsManagerTest, AnEmptyDatabaseAsksForNoListAtStartOrConnection) {
    StartLists();
    Advance(600, 60);
    EXPECT_TRUE(m_Lists.Requests(LIST_MSG_CL_REQ_LISTS).empty());
    EXPECT_FALSE(Read<bool>([this] { return Manager().ResponseTimerArmed(); }));
}

TEST_F(ListsManagerTest, RequestedListsAreAnsweredFromTheDatabaseThenAskedForOnceAndAgainAfterSilence) {
    StartLists();
    // The two kinds of answer are separate: the stored rows, empty here, are reported at once, and
    // the request to the service follows in a single message naming both lists.
    m_Core->RequestSyncLists("favorites,users");
    Settle();
    EXPECT_EQ(m_Lists.Take(), (Strings{"list favorites []", "list users []"}));
    auto requests = m_Lists.Requests(LIST_MSG_CL_REQ_LISTS);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].second, R"({"lists":[{"id":"favorites"},{"id":"users"}]})");

    // Pending: a second request neither resends nor re-arms the timer.
    Advance(200, 50);
    // Sent 200 s into the wait. Had it armed the timer afresh, the repeat would come 500 s after
    // the first request instead of 300 s.
    m_Core->RequestSyncLists("favorites");
    Settle();
    EXPECT_EQ(m_Lists.Requests(LIST_MSG_CL_REQ_LISTS).size(), 1u);
    // Brings the wait to 200 + 99 = 299 s, one second short of the timeout, so nothing may have
    // been sent again.
    Advance(99, 33);
    EXPECT_EQ(m_Lists.Requests(LIST_MSG_CL_REQ_LISTS).size(), 1u);
    Advance(1, 1);
    // The 300th second is reached, but the timer fires on the engine loop after the clock has
    // moved, so the result has to be waited for.
    ASSERT_TRUE(WaitFor([&] { return m_Lists.Requests(LIST_MSG_CL_REQ_LISTS).size() == 2; }));
    EXPECT_EQ(m_Lists.Requests(LIST_MSG_CL_REQ_LISTS)[1].second, R"({"lists":[{"id":"favorites"},{"id":"users"}]})");
    EXPECT_EQ(m_Log.Count("Sync Lists response timeout", 1), 1u);

    // The answer ends the wait; the stored version goes with the next request.
    ListData(R"({"favorites":{"timestamp":1700000000,"md5":"m1","items":[{"fid":5,"fn":"a"}]}})");
    // This answer carries no timestamp. The third request below therefore names the users list
    // with its md5 alone, while favorites has both.
    ListData(R"({"users":{"md5":"u1","items":[]}})");
    Advance(301, 100);
    // The timer's last firing finds nothing pending. Waited for: fired late, while the clock
    // runs on below, it would find an expired list to ask for.
    ASSERT_TRUE(WaitFor([&] { return !Read<bool>([this] { return Manager().ResponseTimerArmed(); }); }));
    EXPECT_EQ(m_Lists.Requests(LIST_MSG_CL_REQ_LISTS).size(), 2u);
    // Three hours more are enough for both stored lists to expire. Asking for favorites then takes
    // users along, though nobody named it.
    Advance(10800, 3600);
    m_Core->RequestSyncLists("favorites");
    Settle();
    requests = m_Lists.Requests(LIST_MSG_CL_REQ_LISTS);
    std::string sent;
    for (auto& [id, body] : requests) sent += body + "\n";
    ASSERT_EQ(requests.size(), 3u) << sent << m_Log.All();
    // Every stored list that expired goes with it.
    EXPECT_EQ(requests[2].second,
              R"({"lists":[{"id":"favorites","md5":"m1","timestamp":1700000000},{"id":"users","md5":"u1"}]})");
}

TEST_F(ListsManagerTest, AListLeftPendingWhenTheConnectionWentIsAskedForAgainOnTheNextOne) {
    StartLists();
    // The list is left unanswered on purpose. No virtual time passes before the reconnection, so
    // the second request can't come from the 300 s timer.
    m_Core->RequestSyncLists("groups");
    Settle();
    ASSERT_EQ(m_Lists.Requests(LIST_MSG_CL_REQ_LISTS).size(), 1u);
    m_Core->SetConnected(false);
    Settle();
    m_Core->SetConnected(true);
    Settle();
    const auto requests = m_Lists.Requests(LIST_MSG_CL_REQ_LISTS);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].second, R"({"lists":[{"id":"groups"}]})");
}

TEST_F(ListsManagerTest, WhileDisconnectedEveryListIsValidAndNothingIsSent) {
    StartLists(false);
    // The blank after the comma matters: names are split at "," and not trimmed, so the second one
    // is " users", which matches no list. It is logged and skipped, and favorites is still
    // answered.
    m_Core->RequestSyncLists("favorites, users");
    Settle();
    EXPECT_EQ(m_Lists.Take(), Strings{"list favorites []"});
    EXPECT_EQ(m_Log.Count("RequestLists: invalid sync list name  users", 1), 1u);
    EXPECT_TRUE(m_Lists.Sent().empty());
    // The list counts as valid although it was never fetched. This keeps it from being taken as
    // due while there is no connection to ask over.
    EXPECT_TRUE(Read<bool>([this] { return Manager().Find("favorites")->IsValid(); }));
}

TEST_F(ListsManagerTest, ListDataMergeRowByRowAndNotModifiedOnlyRefreshesTheTime) {
    StartLists();
    ListData(R"({"users":{"timestamp":7,"md5":"a","items":[{"id":1,"nm":"ann"},{"id":2,"nm":"bob","mail":"b@x"}]},
                 "nolist":{"md5":"x","items":[]}})");
    // Kept for later: the virtual clock stands still unless a test advances it, so the refresh
    // after 120 s must give exactly this value plus 120.
    const long first = Read<long>([this] { return Manager().Find("users")->LastUpdated(); });
    EXPECT_EQ(m_Lists.Take(), (Strings{"item users 0 {\"id\":1,\"nm\":\"ann\"}",
                                       "item users 0 {\"id\":2,\"nm\":\"bob\",\"mail\":\"b@x\"}",
                                       "updated users 1 " + std::to_string(first)}));
    EXPECT_EQ(m_Log.Count("Update for unknown sync list: nolist", 3), 1u);

    // bob loses his mail, ann goes, carl comes; a "_cmd" from the service is never stored.
    ListData(R"({"users":{"timestamp":8,"md5":"b","items":[{"id":2,"nm":"bob"},
                 {"id":3,"nm":"carl","_cmd":{"attrs":{"id":3},"payload":{"command":"x"},"update":0,"reqId":1}}]}})");
    Strings notes = m_Lists.Take();
    // Three item notes and the closing update. The row that went is reported first, then the
    // changed one, then the new one, each with the members the service sent.
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0], "item users 2 {\"id\":1,\"nm\":\"ann\"}");
    EXPECT_EQ(notes[1], "item users 1 {\"id\":2,\"nm\":\"bob\"}");
    EXPECT_EQ(notes[2], "item users 0 {\"id\":3,\"nm\":\"carl\"}");
    // The stored rows show every column of the list, with null for those the service left out,
    // whereas the notes above hold only the members that came.
    EXPECT_EQ(Rows("users"), R"([{"id":2,"nm":"bob","mail":null,"sta":null,"tp":null},)"
                             R"({"id":3,"nm":"carl","mail":null,"sta":null,"tp":null}])");
    EXPECT_TRUE(Read<bool>([this] {
        return !CListTableIterator(Engine().SyncDb(), Manager().Find("favorites")->Definition(), "_cmd is not null")
                    .Next();
    }));

    // The same rows under a new md5 are a change; under the same md5 they are not.
    ListData(R"({"users":{"md5":"c","items":[{"id":2,"nm":"bob"},{"id":3,"nm":"carl"}]}})");
    // None of the rows differ from the stored ones, so the new md5 by itself makes this count as
    // changed.
    EXPECT_EQ(m_Lists.Take().back().substr(0, 15), "updated users 1");
    ListData(R"({"users":{"md5":"c","items":[{"id":2,"nm":"bob"},{"id":3,"nm":"carl"}]}})");
    EXPECT_EQ(m_Lists.Take().back().substr(0, 15), "updated users 0");

    Advance(120, 60);
    ListData(R"({"users":{"timestamp":"NOT_MODIFIED"}})");
    const long later = Read<long>([this] { return Manager().Find("users")->LastUpdated(); });
    // "NOT_MODIFIED" moves the list's time forward, which puts off its expiry, but reports no
    // change and leaves the rows as they are.
    EXPECT_EQ(later, first + 120);
    EXPECT_EQ(m_Lists.Take(), Strings{"updated users 0 " + std::to_string(later)});
    CListInfoPtr info = Read<CListInfoPtr>([this] { return CListInfo::Find(Engine().SyncDb(), "users"); });
    // The version from the last full data stays. That data had no timestamp, so the earlier 8 is
    // gone, and the word "NOT_MODIFIED" is not stored in its place.
    EXPECT_EQ(info->md5(), "c");
    EXPECT_FALSE(info->has_timestamp());
}

TEST_F(ListsManagerTest, MalformedListDataLeavesTheListTheDatabaseAndTheErrorCountsAlone) {
    StartLists();
    ListData(R"({"favorites":{"md5":"good","items":[{"fid":1,"fn":"a"}]},
                 "projects":{"md5":"p","items":[{"fid":9,"pid":3}]}})");
    // Both tables start with a row, so a refused body that first cleared a table would be noticed
    // as well as one that added to it.
    const std::string favorites = Rows("favorites"), projects = Rows("projects");
    m_Lists.Take();
    // Each body breaks one rule: a missing md5 or items, a wrong type, a key that is no integer, a
    // project without its pid, or JSON of the wrong shape. 4294967296 is 2 to the 32nd, one more
    // than an unsigned 32-bit number holds. In the body with {"fid":2} and 7 the first item is
    // good, so storing items before checking them all would show.
    const char* bad[] = {
        R"({"favorites":{"items":[]}})",
        R"({"favorites":{"md5":"x"}})",
        R"({"favorites":{"md5":"x","items":{"fid":2}}})",
        R"({"favorites":{"md5":"x","items":[{"fid":2},7]}})",
        R"({"favorites":{"md5":"x","timestamp":4294967296,"items":[]}})",
        R"({"favorites":{"md5":"x","timestamp":1.5,"items":[]}})",
        R"({"favorites":{"md5":"x","items":[{"fid":"two"}]}})",
        R"({"favorites":{"md5":"x","items":[{"fid":{"n":2}}]}})",
        R"({"projects":{"md5":"x","items":[{"fid":10}]}})",
        R"({"projects":{"md5":"x","items":[{"fid":10,"pid":null}]}})",
        R"({"favorites":[1,2]})",
        R"(["favorites"])",
        R"({"favorites":)",
    };
    for (const char* body : bad) {
        ListData(body);
        SCOPED_TRACE(body);
        EXPECT_EQ(Rows("favorites"), favorites);
        EXPECT_EQ(Rows("projects"), projects);
    }
    // Bad data from the service must not count as an engine error; both counters stay at 0 and the
    // engine keeps running after all the bodies.
    EXPECT_EQ(Read<int>([this] { return Engine().SeriousErrors(); }), 0);
    EXPECT_EQ(Read<int>([this] { return Engine().Errors(); }), 0);
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    EXPECT_GE(m_Log.Count("data refused", 2), 11u);

    // Members that are no columns are ignored, as is an unknown list.
    ListData(R"({"favorites":{"md5":"y","items":[{"fid":2,"nosuch":1},{"fid":3}]},"x":1})");
    EXPECT_EQ(Rows("favorites").substr(0, 10), R"([{"fid":2,)");

    // A key given twice: the first entry wins, the table takes one row.
    ListData(R"({"favorites":{"md5":"d","items":[{"fid":4,"fn":"first"},{"fid":4,"fn":"second"}]}})");
    // The check looks for the values, because the key alone could not tell which of the two
    // entries was kept.
    EXPECT_NE(Rows("favorites").find("\"fn\":\"first\""), std::string::npos);
    EXPECT_EQ(Rows("favorites").find("second"), std::string::npos);
    EXPECT_EQ(Read<int>([this] { return Engine().SeriousErrors(); }), 0);

    // An item without its key once took rowid 1, and the next item's key 1 failed the insert
    // ("UNIQUE constraint failed"): the list never updated and each such message counted an error.
    ListData(R"({"favorites":{"md5":"k","items":[{"fn":"a"},{"fid":1,"fn":"b"},{"fid":null,"fn":"c"}]}})");
    // An item with a missing or null key is left out by itself and the rest of the list is stored,
    // unlike a key of the wrong type, for which the whole list is refused.
    EXPECT_EQ(Rows("favorites").substr(0, 9), R"([{"fid":1)");
    EXPECT_NE(Rows("favorites").find("\"fn\":\"b\""), std::string::npos);
    EXPECT_EQ(Rows("favorites").find("\"fn\":\"a\""), std::string::npos);
    EXPECT_EQ(Read<int>([this] { return Engine().SeriousErrors(); }), 0);
    EXPECT_EQ(Read<int>([this] { return Engine().Errors(); }), 0);
}

TEST_F(ListsManagerTest, AddFavoriteFlagsTheLocalItemAtOnceAndTheCommandSurvivesARestart) {
    StartLists();
    const long long local = CreateItem("777");
    Online(R"({"command":"addfavorite","itemid":777})");
    // The flag is set before any answer has come: the user sees the effect at once, and the
    // service confirms it later.
    EXPECT_EQ(ContentFlags(local) & CONTENT_FLAG_FAVORITE, uint32_t(CONTENT_FLAG_FAVORITE));
    EXPECT_EQ(Rows("favorites").substr(0, 11), R"([{"fid":777)");
    auto sent = m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, R"({"command":"addfavorite","itemid":777})");
    EXPECT_TRUE(Read<bool>([this] { return Manager().Favorites().IsFavorited("777"); }));

    // The new engine run has nothing but the database to go by. The command stored with the
    // favorites entry is what lets it send the same body again, under a new message id.
    OnEngine([this] { Engine().RestartEngine(); });
    Pass();
    sent = m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].second, sent[0].second);
    m_Lists.Take();

    // The answer to the old request finds no command; the new one settles the entry.
    Answer(sent[0].first, "{}");
    Answer(sent[1].first, R"({"result":"ok"})");
    Strings notes = m_Lists.Take();
    ASSERT_FALSE(notes.empty());
    // The answer's own members come first, followed by those of the original request. The request
    // id is still 1, so it too was kept over the restart.
    EXPECT_EQ(notes.back(), R"(response browse-command 1 {"result":"ok","command":"addfavorite","itemid":777})");
    // A null "_cmd" means that the entry has no command waiting any more, so another restart would
    // have nothing to send for it.
    EXPECT_NE(Rows("favorites").find("\"_cmd\":null"), std::string::npos);

    // Removing clears the flag at once; while pending the file no longer counts as favorited.
    Online(R"({"command":"removefavorite","itemid":777})");
    EXPECT_EQ(ContentFlags(local) & CONTENT_FLAG_FAVORITE, 0u);
    EXPECT_FALSE(Read<bool>([this] { return Manager().Favorites().IsFavorited("777"); }));
    sent = m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND);
    Answer(sent.back().first, "{}");
    // Once the service confirms the removal, the row itself is gone, not just its pending command.
    EXPECT_EQ(Rows("favorites"), "[]");
}

TEST_F(ListsManagerTest, FavoriteOfAFileNotSyncedLocallyAsksForTheListAfterSuccessAndFailureForgetsTheVersion) {
    StartLists();
    ListData(R"({"favorites":{"md5":"v1","timestamp":3,"items":[]}})");
    // CreateItem() was not called, so file 31 has no local item whose flag could be set.
    Online(R"({"command":"addfavorite","itemid":31})");
    auto sent = m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND);
    ASSERT_EQ(sent.size(), 1u);
    Answer(sent[0].first, "{}");
    auto requests = m_Lists.Requests(LIST_MSG_CL_REQ_LISTS);
    ASSERT_EQ(requests.size(), 1u);
    // After the success the list is asked for with its known version, v1, so the service can tell
    // what the client already has.
    EXPECT_EQ(requests[0].second, R"({"lists":[{"id":"favorites","md5":"v1","timestamp":3}]})");

    ListData(R"({"favorites":{"md5":"v2","timestamp":4,"items":[{"fid":31}]}})");
    Online(R"({"command":"removefavorite","itemid":31})");
    sent = m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND);
    m_Lists.Take();
    Answer(sent.back().first, "NOT_FOUND;no such favorite", false);
    requests = m_Lists.Requests(LIST_MSG_CL_REQ_LISTS);
    ASSERT_EQ(requests.size(), 2u);
    // After the failure the request names neither v2 nor its timestamp, although both were stored
    // a moment ago. The service can't take the client's copy as current and has to send the list
    // in full.
    EXPECT_EQ(requests[1].second, R"({"lists":[{"id":"favorites"}]})");
    const Strings notes = m_Lists.Take();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), R"(response browse-command 2 {"command":"removefavorite","itemid":31,)"
                            R"("error":"NOT_FOUND;no such favorite"})");
}

TEST_F(ListsManagerTest, CommentsGetProvisionalIdsUntilTheServiceGivesTheRealOne) {
    StartLists();
    CreateItem("500");
    Online(R"({"command":"addcomment","itemid":500,"message":"one"})");
    Online(R"({"command":"addcomment","itemid":500,"message":"two"})");
    // Provisional ids count downwards from -1, so "one" has -1 and "two" has -2. Being negative,
    // they stay apart from an id like 900 that the service gives.
    const std::string rows = Rows("comments");
    EXPECT_NE(rows.find(R"({"cid":-2,"uid":42,"fid":500,)"), std::string::npos) << rows;
    EXPECT_NE(rows.find(R"({"cid":-1,"uid":42,"fid":500,)"), std::string::npos) << rows;
    EXPECT_NE(rows.find(R"("dl":false,"txt":"one")"), std::string::npos) << rows;
    auto sent = m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND);
    ASSERT_EQ(sent.size(), 2u);
    m_Lists.Take();
    Answer(sent[0].first, R"({"commentid":900,"itemid":500})");
    const Strings notes = m_Lists.Take();
    ASSERT_GE(notes.size(), 3u);
    // The id is the row's key, so replacing -1 by 900 is reported as a removal and an addition,
    // not as a change. A user interface that keeps rows by id needs both notes.
    EXPECT_EQ(notes[0].substr(0, 26), R"(item comments 2 {"cid":-1,)");
    EXPECT_EQ(notes[1].substr(0, 27), R"(item comments 0 {"cid":900,)");
    const std::string after = Rows("comments");
    EXPECT_EQ(after.find(R"("cid":-1,)"), std::string::npos) << after;
    EXPECT_NE(after.find(R"({"cid":900,"uid":42,"fid":500,)"), std::string::npos) << after;

    // Ids that are not integers are left to the service.
    Online(R"({"command":"deletecomment","commentid":"900"})");
    EXPECT_EQ(m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND).back().second,
              R"({"command":"deletecomment","commentid":"900"})");
    // The id came as the string "900", not as a number, so the stored comment with that id is left
    // untouched although the command went out.
    EXPECT_EQ(Rows("comments"), after);
}

TEST_F(ListsManagerTest, APublicLinkPasswordIsStoredButNeverLogged) {
    m_Log.SetTraceLevel(4);
    StartLists();
    CreateItem("61");
    Online(R"({"command":"addlink","fileid":61,"password":"Hunter2-secret","accesscount":3,"expireat":99})");
    auto sent = m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND);
    ASSERT_EQ(sent.size(), 1u);
    // The answer repeats the password, so the logging of responses is put to the test as well as
    // that of the request.
    Answer(sent[0].first, R"({"link":"https://x/l","password":"Hunter2-secret"})");
    EXPECT_NE(Rows("publicLinks").find(R"("linkdetails":{"accessCount":3,"expireAccessCount":0,"expireAt":99,)"
                                       R"("pwd":"Hunter2-secret"})"),
              std::string::npos)
        << Rows("publicLinks");
    // A command that fails on the way logs its JSON too.
    Online(R"({"command":"removelink","fileid":61,"password":"Hunter2-secret"})");
    Answer(m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND).back().first, "DENIED;not yours", false);
    // These two counts show that the lines which carry the command and the response were really
    // written; without them the last check would also pass on a log that had left them out.
    EXPECT_GE(m_Log.Count("Schedule sync list command:"), 2u);
    EXPECT_GE(m_Log.Count("publicLinks command response"), 2u);
    // Searching for the first part alone also finds a password that was cut short in the log.
    EXPECT_EQ(m_Log.All().find("Hunter2"), std::string::npos) << m_Log.All();
}

TEST_F(ListsManagerTest, AnUnknownCommandGoesToTheServiceAsItCameAndItsAnswerToTheUserInterface) {
    StartLists();
    Online(R"({"command":"getFolderSize","folder":"/a"})");
    Online(R"({"nocommand":true})");
    auto sent = m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second, R"({"command":"getFolderSize","folder":"/a"})");
    // An answer that is an object is joined with the request, answer first. A refusal, as for the
    // second request, leaves the request as it was and adds "error" at the end.
    Answer(sent[0].first, R"({"size":12})");
    Answer(sent[1].first, "BAD;nope", false);
    EXPECT_EQ(m_Lists.Take(),
              (Strings{R"(response browse-command 1 {"size":12,"command":"getFolderSize","folder":"/a"})",
                       R"(response browse-command 2 {"nocommand":true,"error":"BAD;nope"})"}));

    // Disconnected: the request ends at once with "DISCONNECTED"; one waiting for its answer too.
    Online(R"({"command":"x"})");
    // "x" was already sent and loses its answer; "y" comes after the connection has gone. Both end
    // the same way, in contrast to list commands, which wait for the next connection.
    m_Core->SetConnected(false);
    Settle();
    Online(R"({"command":"y"})");
    EXPECT_EQ(m_Lists.Take(), (Strings{R"(response browse-command 3 {"command":"x","error":"DISCONNECTED"})",
                                       R"(response browse-command 4 {"command":"y","error":"DISCONNECTED"})"}));
}

TEST_F(ListsManagerTest, AListCommandWaitsForTheThrottleSendsAgainAfterAReconnectAndEndsWhenNoAnswerComes) {
    // The timeout message counted at the end is written at level 4, so the level has to be raised
    // before anything runs.
    m_Log.SetTraceLevel(4);
    StartLists();
    ASSERT_NO_FATAL_FAILURE(AnswerProjectListRequest(&m_Lists));
    CreateItem("801");
    // Counts the list commands still in the scheduler. It tells a command that is waiting from one
    // that has ended, which the sent requests alone can't show. The walk runs on the engine
    // thread, where the queue is used.
    auto listCommands = [this] {
        return Read<size_t>([this] {
            size_t n = 0;
            auto count = [&n](CCommand* command) {
                n += command->Kind() == CSyncListCommand::SYNC_LIST_COMMAND;
                return true;
            };
            Engine().UpdateScheduler().Traverse(count);
            return n;
        });
    };
    // Seven unanswered requests: the command waits without sending.
    OnEngine([this] {
        while (Engine().NumPendingRequests() < 7) Engine().AddPendingRequest();
    });
    Online(R"({"command":"addfavorite","itemid":801})");
    EXPECT_TRUE(m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND).empty());
    EXPECT_EQ(listCommands(), 1u);
    // One answer frees a place: it goes out.
    Answer(999999, "{}");
    // No request was sent under the id 999999, yet its answer lowers the number of pending
    // requests from seven, and this pass lets the waiting command go out.
    Pass();
    auto sent = m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, R"({"command":"addfavorite","itemid":801})");

    // The connection goes while its answer is awaited: sent again on the new one.
    m_Core->SetConnected(false);
    Settle();
    m_Core->SetConnected(true);
    Pass();
    sent = m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].second, sent[0].second);

    // No answer within 420 s: the command ends; the entry keeps its pending command.
    Advance(410, 10);
    // At 410 s the 420 s are not yet over. The next step brings the wait to 430 s, past the limit.
    EXPECT_EQ(listCommands(), 1u);
    Advance(20, 10);
    EXPECT_TRUE(WaitFor([&] { return listCommands() == 0; }));
    // The id is that of the second request: the wait for the first ended with its connection, and
    // the time counts from the repeat.
    EXPECT_EQ(m_Log.Count("timeout: msg ID " + std::to_string(sent[1].first), 4), 1u);
    EXPECT_EQ(m_Lists.Requests(LIST_MSG_CL_BROWSE_COMMAND).size(), 2u);
    EXPECT_NE(Rows("favorites").find("\"_cmd\":{"), std::string::npos) << Rows("favorites");
}

TEST_F(ListsManagerTest, AMissingUserAsksForTheUsersListOnceAndTheCacheEmptiesAtFifty) {
    StartLists();
    ListData(R"({"users":{"md5":"u","items":[{"id":1,"nm":"ann"}]}})");
    // The four names are joined with "|": "ann" for user 1, then three empty ones for user 0 and
    // for user 9 asked twice. The second lookup of 9 neither logs nor asks again.
    std::string names = Read<std::string>([this] {
        CSyncListUsers& users = Manager().Users();
        return users.Username(1) + "|" + users.Username(0) + "|" + users.Username(9) + "|" + users.Username(9);
    });
    EXPECT_EQ(names, "ann|||");
    auto requests = m_Lists.Requests(LIST_MSG_CL_REQ_LISTS);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].second, R"({"lists":[{"id":"users","md5":"u"}]})");
    EXPECT_EQ(m_Log.Count("Added missing user ID 9", 3), 1u);
    // Fifty more distinct users: the cache is emptied before the 51st.
    const size_t entries = Read<size_t>([this] {
        CSyncListUsers& users = Manager().Users();
        for (long long id = 100; id < 150; ++id) users.Username(id);
        return users.MissingCount();
    });
    EXPECT_EQ(entries, 51u);
    // Fifty more missing users cause no further request, because the users list is still pending
    // from the first one.
    EXPECT_EQ(m_Lists.Requests(LIST_MSG_CL_REQ_LISTS).size(), 1u);
}

TEST_F(ListsManagerTest, RecentsFollowThePositionsOfTheValues) {
    StartLists();
    struct SCase {
        const char* items;
        const char* rows;
    } cases[] = {
        {R"(["a","b","c","d","e"])", R"(["a","b","c","d","e"])"},
        {R"(["a",{"x":1},"c"])", R"(["a",{"x":1},"c"])"},
        {R"(["a",{"x":1},"c",4,5])", R"(["a",{"x":1},"c",4,5])"},
        {R"(["a","b"])", R"(["a","b"])"},
        {R"([])", R"([])"},
    };
    // The cases build on each other: every list is merged into the rows the one before left. Going
    // from five values to three, back to five, then to two and none covers rows that are dropped
    // and rows that are added again.
    for (const SCase& c : cases) {
        ListData(std::string(R"({"recents":{"md5":"r","items":)") + c.items + "}}");
        EXPECT_EQ(Rows("recents"), c.rows) << c.items;
    }
    ListData(R"({"recents":{"md5":"r","items":[null]}})");
    // The last case left the table empty, so "[]" shows that the null value made no row.
    EXPECT_EQ(Rows("recents"), "[]");
}

TEST_F(ListsManagerTest, AProjectChangeCountedByTheProjectManagerMakesTheProjectsListStale) {
    StartLists();
    int32_t count = 0;
    // The source refers to a local variable of this test, while the manager lives until the
    // fixture is destroyed. It must be taken out again before the test returns, as the last line
    // does.
    OnEngine([&] { Manager().Projects().SetChangeCountSource([&count] { return count; }); });
    ListData(R"({"projects":{"md5":"p","items":[{"fid":1,"pid":2,"subscribed":1}]}})");
    // The service sent the number 1, but the column gives it back as the string "1".
    EXPECT_NE(Rows("projects").find(R"("subscribed":"1")"), std::string::npos);
    EXPECT_TRUE(Read<bool>([this] { return Manager().Projects().IsValid(); }));
    // Changed on the engine thread, where the list reads it. No list data arrive in between, so
    // the moved count alone makes the list invalid.
    OnEngine([&] { ++count; });
    EXPECT_FALSE(Read<bool>([this] { return Manager().Projects().IsValid(); }));
    m_Core->RequestSyncLists("projects");
    Settle();
    ListData(R"({"projects":{"timestamp":"NOT_MODIFIED"}})");
    // "NOT_MODIFIED" is enough to make the list valid again: the current count is now the one it
    // is compared with, although no rows came.
    EXPECT_TRUE(Read<bool>([this] { return Manager().Projects().IsValid(); }));
    Advance(15, 5);
    // The count has not moved since, so here it is age that ends the validity: 15 s are already
    // too old for the projects list.
    EXPECT_FALSE(Read<bool>([this] { return Manager().Projects().IsValid(); }));
    OnEngine([&] { Manager().Projects().SetChangeCountSource(nullptr); });
}

}  // namespace
}  // namespace velko::sync
