// The sync lists behind a real session, logged in to the service emulator on loopback: list
// requests answered with list data, the service's change notice, online commands and their
// answers, and malformed list data pushed by the service.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/net/SslConnection.h"
#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/engine/testing/SessionBridge.h"
#include "common/data/Json.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/Emulator.h"

namespace velko::sync {
namespace {

using session_test::CFakeNotifier;
using session_test::CQuietReachability;
using session_test::CSilentManager;
using Strings = std::vector<std::string>;

// Type of the message that OnListsChanged sends back under the notice's own id.
constexpr uint16_t kClOk = 32;

// The bridge, plus what the lists report and the two list messages of the service, which the
// two-way sync module hands to the core in the agent.
class CListsSessionBridge : public testing::CSessionSyncBridge {
public:
    // Both pointers are stored before the handlers are registered, because the handlers use them
    // without a check.
    void Attach(CBasicProtocol* session, CTwoWaySyncCore* core) {
        m_ListSession = session;
        m_ListCore = core;
        session->Dispatcher().RegisterHandler(LIST_MSG_SRV_LISTDATA, this, &CListsSessionBridge::OnListData);
        session->Dispatcher().RegisterHandler(LIST_MSG_SRV_NOTIFY_DATALIST_CHANGED, this,
                                              &CListsSessionBridge::OnListsChanged);
    }
    void Detach() {
        // Without an earlier Attach there is nothing to undo. TearDown also runs after a SetUp
        // that failed halfway, so this case does occur.
        if (!m_ListSession) return;
        m_ListSession->Dispatcher().UnregisterHandler(LIST_MSG_SRV_LISTDATA);
        m_ListSession->Dispatcher().UnregisterHandler(LIST_MSG_SRV_NOTIFY_DATALIST_CHANGED);
        m_ListSession = nullptr;
    }
    // Sends no acknowledgement itself, unlike OnListsChanged; the malformed data test checks that
    // one still reaches the service.
    void OnListData(CMessage& message) { m_ListCore->UpdateSyncLists(message.Id(), message.PayloadString()); }
    void OnListsChanged(CMessage& message) {
        m_ListCore->NotifySyncListsChanged();
        m_ListSession->SendMessage(CMessage(kClOk, message.Id(), 0, std::string()));
    }

    void NotifySyncListUpdated(const std::string& list, bool changed, long) override {
        // Gives notes such as "updated users 1" for changed and "updated favorites 0" for
        // unchanged. The time is left out, as it would make the notes differ between runs.
        Add("updated " + list + (changed ? " 1" : " 0"));
    }
    void NotifyServerResponse(const std::string& command, int requestId, const std::string& body) override {
        Add("response " + command + " " + std::to_string(requestId) + " " + body);
    }
    // Counts whole notes that match exactly, so a response must be given with its complete body.
    size_t Count(const std::string& note) {
        std::lock_guard<std::mutex> g(m_NotesLock);
        return size_t(std::count(m_Notes.begin(), m_Notes.end(), note));
    }
    Strings Notes() {
        // Returns a copy, so the caller can look through it while further notes are added.
        std::lock_guard<std::mutex> g(m_NotesLock);
        return m_Notes;
    }

private:
    void Add(const std::string& note) {
        std::lock_guard<std::mutex> g(m_NotesLock);
        m_Notes.push_back(note);
    }
    // Null while detached; Detach relies on this.
    CBasicProtocol* m_ListSession = nullptr;
    CTwoWaySyncCore* m_ListCore = nullptr;
    std::mutex m_NotesLock;
    Strings m_Notes;
};

class ListsBridgeTest : public session_test::CLoggedInSessionTest {
protected:
    testing::CLevelLogger m_Log{4};

    void SetUp() override {
        // The engine must have started before the login: the lists are entered in the manager's
        // map at engine start, and a connection notice requests lists only from a started engine.
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Bridge.Initialize(m_Session.get(), &m_Core);
        m_Bridge.Attach(m_Session.get(), &m_Core);
        m_Core.Initialize(nullptr, &m_Bridge, &m_Bridge, testing::MakeConfig(m_Files.Path()));
        ASSERT_TRUE(Pump([&] { return m_Core.Engine().Status() == CUpdateEngine::ENGINE_STARTED; }));
        ASSERT_NO_FATAL_FAILURE(LogIn());
    }
    void TearDown() override {
        // The core stops first, while the bridge and the session it was given still exist. The
        // handlers are removed before the session they are registered with is stopped.
        m_Core.Halt();
        m_Bridge.Detach();
        m_Bridge.Halt();
        StopSession();
    }

    // Sends one operation to the emulator and returns its answer. Anything but "ok": true is
    // recorded as a failure, but the test goes on, so callers may still read members that are not
    // there.
    rapidjson::Document Control(const std::string& request) {
        rapidjson::Document answer;
        EXPECT_TRUE(json::ParseObject(answer, m_Emulator.Control(request))) << request;
        EXPECT_TRUE(answer.HasMember("ok") && answer["ok"].IsTrue()) << json::ToString(answer);
        return answer;
    }
    // Runs the function through the engine's call queue and waits for it, because lists and tables
    // belong to the engine thread. When the call does not go through, the test fails and gets a
    // default value, so T needs a default constructor.
    template <class T>
    T OnEngine(const std::function<T()>& fn) {
        T value{};
        EXPECT_TRUE(m_Core.Engine().CallQueue().CallWaitResponse([&] { value = fn(); }));
        return value;
    }
    // Gives the rows of a list as JSON text. Columns without a value stay in it as null, which the
    // expected texts below have to spell out.
    std::string Rows(const std::string& list) {
        return OnEngine<std::string>([&] {
            rapidjson::Document rows;
            CSyncListFactory* factory = m_Core.Engine().ListsManager().Find(list);
            if (!factory) return std::string("<no list ") + list + ">";  // a stopped engine has none
            factory->GetItems(rows);
            return json::ToString(rows);
        });
    }
    void Online(const std::string& request) {
        auto doc = std::make_unique<rapidjson::Document>();
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(json::Parse(*doc, request));
        m_Core.RequestBrowseCommand(std::move(doc));
    }

    CListsSessionBridge m_Bridge;
    CTwoWaySyncCore m_Core;
};

TEST_F(ListsBridgeTest, RequestedListsArriveAsListDataAndTheChangeNoticeBringsOnlyWhatChanged) {
    Control(R"({"op":"list_items","rcid":"R1","name":"users","items":[{"id":1,"nm":"ann"}],"timestamp":5})");
    m_Core.RequestSyncLists("favorites,users");
    // Favorites has no items at the emulator, yet its first arrival counts as changed, since
    // nothing was stored before.
    ASSERT_TRUE(Pump([&] { return m_Bridge.Count("updated users 1") == 1 && m_Bridge.Count("updated favorites 1") == 1; }))
        << m_Log.All();
    auto requests = Control(R"({"op":"list_requests","count":1})");
    // One message asked for both lists. Each entry has the list's name followed by two nulls, as
    // neither list had an md5 or a timestamp stored.
    EXPECT_EQ(json::ToString(requests["requests"]), R"([[["favorites",null,null],["users",null,null]]])");
    // The service gave only id and nm; the other columns of the list are filled with null.
    EXPECT_EQ(Rows("users"), R"([{"id":1,"nm":"ann","mail":null,"sta":null,"tp":null}])");

    // The notice asks again for the stored lists with their versions: users changed, favorites not.
    Control(R"({"op":"list_items","rcid":"R1","name":"users","items":[{"id":1,"nm":"ann"},{"id":2,"nm":"bob"}]})");
    Control(R"({"op":"list_changed"})");
    // Users reaches a count of two because the first arrival is still among the notes, while
    // favorites now reports 0 for the first time.
    ASSERT_TRUE(Pump([&] { return m_Bridge.Count("updated users 1") == 2 && m_Bridge.Count("updated favorites 0") == 1; }))
        << m_Log.All();
    requests = Control(R"({"op":"list_requests","count":2})");
    const std::string second = json::ToString(requests["requests"][1]);
    // A text in place of the first null shows that the stored version of users went out with the
    // second request.
    EXPECT_NE(second.find(R"(["users",")"), std::string::npos) << second;
    EXPECT_NE(Rows("users").find("bob"), std::string::npos);
    // Both requests were answered, so neither may still be counted as waiting.
    EXPECT_EQ(OnEngine<int>([this] { return m_Core.Engine().NumPendingRequests(); }), 0);
}

TEST_F(ListsBridgeTest, OnlineCommandsReachTheServiceAndCommentsEndWithTheServicesIds) {
    // The file lives in a top folder: an item without a real parent chain is a damaged table,
    // which the status side answers with a rebuild that stops the engine.
    OnEngine<bool>([this] {
        CUpdateEngine& engine = m_Core.Engine();
        CSyncItemPtr folder = testing::NewItem(0, ITEM_TYPE_FOLDER, "P", PERM_UPDATE);
        // The folder is created before the file, which takes the folder's id as its parent.
        engine.ItemsDb().Create(folder.Get(), NO_SYNC_OPERATION);
        CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FILE, "doc.txt"));
        item->set_parent_id(folder->id());
        item->set_status(InSync);
        item->set_flags(0);
        item->set_mtime(4102444800L);
        item->set_size(1);
        item->set_permissions(PERM_UPDATE);
        // The id that the requests below name as itemid.
        item->set_srv_file_id("500");
        m_Core.Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        // OnEngine has to return a value; this one is not used.
        return true;
    });
    Online(R"({"command":"addcomment","itemid":500,"message":"one"})");
    Online(R"({"command":"addcomment","itemid":500,"message":"two"})");
    // The refusal is set up before the request goes out, so the emulator already has it when
    // addfavorite arrives.
    Control(R"({"op":"list_error","command":"addfavorite","text":"NOT_ALLOWED;no favorites here"})");
    Online(R"({"command":"addfavorite","itemid":500})");
    // Waits for three notes of whatever kind; the checks that follow decide what they must
    // contain.
    ASSERT_TRUE(Pump([&] { return m_Bridge.Notes().size() >= 3; })) << m_Log.All();
    const std::string rows = Rows("comments");
    EXPECT_NE(rows.find(R"({"cid":1001,)"), std::string::npos) << rows;
    EXPECT_NE(rows.find(R"({"cid":1002,)"), std::string::npos) << rows;
    // No row may keep a negative id; the two comments carry 1001 and 1002 instead.
    EXPECT_EQ(rows.find(R"("cid":-)"), std::string::npos) << rows;
    // This was the third Online call, hence the id 3. The body is the request's own members with
    // the service's text added as "error".
    EXPECT_EQ(m_Bridge.Count(R"(response browse-command 3 {"command":"addfavorite","itemid":500,)"
                             R"("error":"NOT_ALLOWED;no favorites here"})"),
              1u);
    // The refusal forgot the favorites' version: the list is asked for again.
    ASSERT_TRUE(Pump([&] { return m_Bridge.Count("updated favorites 1") == 1; })) << m_Log.All();
    // No favorites were given to the emulator, so the renewed list is empty, without a trace of
    // the refused entry.
    EXPECT_EQ(Rows("favorites"), "[]");
}

TEST_F(ListsBridgeTest, MalformedListDataFromTheServiceChangesNothingAndIsAcknowledged) {
    Control(R"({"op":"list_items","rcid":"R1","name":"favorites","items":[{"fid":3,"fn":"a"}]})");
    m_Core.RequestSyncLists("favorites");
    ASSERT_TRUE(Pump([&] { return m_Bridge.Count("updated favorites 1") == 1; }));
    const std::string before = Rows("favorites");
    // In turn: no md5; a fid that is text; a timestamp that does not fit into 32 bits; a repeated
    // fid with its own "_cmd", beside a list whose value is a number; and no JSON at all. The last
    // one ends at the parse in ProcessListDataUpdate, the others get as far as their list.
    const char* bodies[] = {
        R"({"favorites":{"items":[{"fid":4}]}})",
        R"({"favorites":{"md5":"x","items":[{"fid":"four"}]}})",
        R"({"favorites":{"md5":"x","timestamp":99999999999,"items":[]}})",
        R"({"favorites":{"md5":"x","items":[{"fid":4},{"fid":4,"_cmd":{"payload":1}}]},"users":7})",
        "not json",
    };
    for (const char* body : bodies) {
        rapidjson::Document op(rapidjson::kObjectType);
        json::Add(op, "op", "list_data");
        json::Add(op, "text", std::string(body));
        // The id of the pushed message, by which the loop below asks for its acknowledgement.
        // Waiting for each one keeps the bodies in order, which the final check of the rows needs.
        const int id = Control(json::ToString(op))["id"].GetInt();
        ASSERT_TRUE(Pump([&] {
            // The emulator is asked with a short wait, since Pump repeats the question. The match
            // is on the raw answer, including the space after the colon.
            return m_Emulator.Control(R"({"op":"ack","id":)" + std::to_string(id) + R"(,"timeout":0.01})")
                       .find(R"("ack": "cl_ok")") != std::string::npos;
        })) << body;
    }
    const std::string after = Rows("favorites");
    EXPECT_NE(after, before);  // the fourth body is sound: its duplicate and "_cmd" are dropped
    // A single row: fid 3 is gone, fid 4 appears once, and its "_cmd" is null although the service
    // sent a payload.
    EXPECT_EQ(after, R"([{"fid":4,"par":null,"typ":null,"fn":null,"usr":null,"cha":null,"ts":null,"sz":null,)"
                     R"("lut":null,"per":null,"md5":null,"fav":null,"link":null,"lockts":null,"lockusr":null,)"
                     R"("_cmd":null}])");
    // Bad data from the service must not count as an error of the engine.
    EXPECT_EQ(OnEngine<int>([this] { return m_Core.Engine().SeriousErrors(); }), 0);
    EXPECT_EQ(OnEngine<int>([this] { return m_Core.Engine().Errors(); }), 0);
}

}  // namespace
}  // namespace velko::sync
