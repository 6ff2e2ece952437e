/*
 * Checks CSyncEvents and its text builders without an agent: each notice is called directly, and
 * what comes out is compared as text, down to the order of keys. Events land in a recording sink,
 * while calls to the engine and the host land in one journal, so a test can also say that nothing
 * was asked of either. The larger tests are tables run in a loop that empties the recorders before
 * each case. Waiting for a desktop program is driven by a virtual clock, so the 60 s limit is
 * tested without real time passing. The free functions are tested on their own, byte for byte.
 */
#include "Agent/sync/module/bus/SyncEvents.h"

#include <gtest/gtest.h>

#include <functional>

#include "Agent/sync/module/bus/testing/RecordingSyncBus.h"
#include "common/base/Logger.h"
#include "common/data/Xml.h"
#include "platform/clock/Clock.h"

using namespace velko;
using namespace velko::sync;
using namespace velko::sync::testing;

namespace {

// Gives every test a CSyncEvents wired to recorders. The object under test keeps references to the
// other members, so they are declared before it and destroyed after it.
class SyncEventsTest : public ::testing::Test {
protected:
    // Shared by the engine and the host recorder, so their calls stand in one list in the order
    // they were made. Host entries start with "host.", engine entries have no prefix.
    Journal m_Journal;
    CRecordingSyncEngine m_Engine{m_Journal};
    CRecordingSyncHost m_Host{m_Journal};
    CRecordingEventSink m_Sink;
    // Time moves here only when a test calls Advance, which makes the edge of the 60 s wait exact.
    platform::CVirtualClock m_Clock;
    CSmartLockState m_SmartLock{m_Clock};
    CSyncEvents m_Events{m_Sink, m_Engine, m_Host, m_SmartLock};
};

// A text that does not parse marks the test as failed but does not stop it, because EXPECT does
// not return; the message prints the text so the bad literal can be found.
rapidjson::Document Parse(const std::string& text) {
    rapidjson::Document d;
    EXPECT_TRUE(json::Parse(d, text)) << text;
    return d;
}

// One row of the notice table: the call to make, then the complete list of events and the complete
// list of engine and host calls it must cause. An empty list means that none may happen.
struct SEventCase {
    const char* m_What;
    std::function<void(CSyncEvents&)> m_Notice;
    std::vector<SRecordedEvent> m_Events;
    Journal m_Calls;
};

// A locked file with a different value in every field, so two keys that swapped their values would
// show up in the comparison. The folder case reuses it with only the type changed.
SSyncItemNotification FileItem() {
    SSyncItemNotification item;
    item.m_ItemId = 11;
    item.m_LastChange = 1700000000;
    item.m_Path = "/p/a.txt";
    item.m_ModifiedBy = "Ann";
    item.m_ModifiedById = 5;
    // Plain numbers are cast here because the event carries the number, not a name: this one must
    // come out as "3", and the operation below as "2".
    item.m_Status = static_cast<ESyncItemStatus>(3);
    item.m_Type = ITEM_TYPE_FILE;
    item.m_Operation = static_cast<ESyncOperation>(2);
    item.m_Permissions = PERM_UPDATE;
    item.m_Denied = DELETE_MODIFIED_DENIED;
    // In order: lock state, lock time, holder, holder id and details. The event sends them under
    // separate keys and in another order, with "lockdetails" before "lock_holder".
    item.m_Lock = SLockInfo{1, 1699999999, "Bob", 6, "editing"};
    item.m_ServerFileId = "900";
    // Larger than 32 bits can hold, so a size narrowed to an int on its way to the text would fail
    // the comparison.
    item.m_Size = 12345678901;
    return item;
}

// Each notice with its event, keys in order, and what it asks of the engine and the module.
TEST_F(SyncEventsTest, EventsWithTheirKeysInOrder) {
    // Rows are grouped by notice, often with a counterpart that must stay silent, such as the lock
    // result without a path or the unchanged list. In the import row the literal is split after
    // \x18 because a hex escape takes all hex digits that follow, and the "b" of the next key is
    // one. When an event gains or loses a key, its row must change too, since the pairs are
    // compared whole.
    const std::vector<SEventCase> cases{
        {"subscription finished",
         [](CSyncEvents& e) { e.NotifyProjectSubscriptionFinished("p1", PS_ALREADY_SUBSCRIBED); },
         {{"sync_response", {{"command", "subscribe"}, {"project-id", "p1"}, {"result", "PS_ALREADY_SUBSCRIBED"}}}},
         {}},
        {"lock result",
         [](CSyncEvents& e) { e.NotifyLockRequestResult({{"command", "lock"}, {"path", "/p/a"}}, LOCK_RESULT_EXISTS); },
         {{"sync_response", {{"command", "lock"}, {"path", "/p/a"}, {"result", "5"}}}},
         {}},
        {"lock result of a request without a path",
         [](CSyncEvents& e) { e.NotifyLockRequestResult({{"command", "lock"}}, LOCK_RESULT_DONE); },
         {},
         {}},
        {"connect status",
         [](CSyncEvents& e) { e.NotifyProjectConnectStatus("p1", PROJECT_CONNECT_FAILED); },
         {{"sync_response", {{"command", "connect-project"}, {"project-id", "p1"}, {"result", "2"}}}},
         {}},
        {"progress with nothing to send clears the low-disk warning",
         [](CSyncEvents& e) { e.NotifyProgressStatus(SProgressStatus{5000000000, 0, 7, 0}); },
         {{"sync_status",
           {{"send-count", "0"}, {"send-size", "0"}, {"receive-count", "7"}, {"receive-size", "5000000000"}}}},
         {"host.ClearLowDiskWarning()"}},
        {"progress while sending",
         [](CSyncEvents& e) { e.NotifyProgressStatus(SProgressStatus{0, 10, 0, 1}); },
         {{"sync_status", {{"send-count", "1"}, {"send-size", "10"}, {"receive-count", "0"}, {"receive-size", "0"}}}},
         {}},
        {"a file's status, every digit of its size",
         [](CSyncEvents& e) { e.NotifySyncStatus(FileItem()); },
         {{"sync_item",
           {{"item_id", "11"}, {"file_id", "900"}, {"path", "/p/a.txt"}, {"modified_by", "Ann"},
            {"modified_by_id", "5"}, {"status", "3"}, {"size", "12345678901"}, {"folder", "0"},
            {"permissions", "1064"}, {"denied", "8"}, {"lock", "1"}, {"locktime", "1699999999"},
            {"lockdetails", "editing"}, {"op", "2"}, {"lock_holder", "Bob"}, {"lock_holder_id", "6"},
            {"changed_at", "1700000000"}}}},
         {}},
        {"a folder's status",
         [](CSyncEvents& e) {
             // Everything but the type stays as for the file, lock included. The expected event
             // therefore shows which keys are left out for folders: the modifier and its id, the
             // size, all lock keys and "changed_at".
             SSyncItemNotification item = FileItem();
             item.m_Type = ITEM_TYPE_FOLDER;
             e.NotifySyncStatus(item);
         },
         {{"sync_item",
           {{"item_id", "11"}, {"file_id", "900"}, {"path", "/p/a.txt"}, {"status", "3"}, {"folder", "1"},
            {"permissions", "1064"}, {"denied", "8"}, {"op", "2"}}}},
         {}},
        {"sync info with the account's settings",
         [](CSyncEvents& e) {
             // Only the file id is set on the info; the "rcid" and "user_id" expected in the event
             // are the account's settings, not something this test fills in.
             SSyncItemInfo info;
             info.m_ServerFileId = "900";
             e.NotifySyncInfo("/p/a", info);
         },
         {{"sync_info", {{"file_path", "/p/a"}, {"file_id", "900"}, {"rcid", "rc-9"}, {"user_id", "42"}}}},
         {}},
        {"conflict resolved",
         [](CSyncEvents& e) { e.NotifyConflictResolved({"/p/a.txt", "a (conflict).txt"}); },
         {{"sync_conflict_resolved", {{"original_path", "/p/a.txt"}, {"new_name", "a (conflict).txt"}}}},
         {}},
        {"quota status", [](CSyncEvents& e) { e.NotifyQuotaStatus(2); }, {{"sync_quota_status", {{"status", "2"}}}}, {}},
        {"project list changed asks for the list with force",
         [](CSyncEvents& e) { e.NotifyProjectListChanged(); },
         {{"sync_list_changed", {}}},
         {"host.RequestSubscribedProjects(force)"}},
        {"project quota asks for the list without force",
         [](CSyncEvents& e) { e.NotifyProjectQuotaStatusChanged("p1", "P & Q", true); },
         {{"sync_project_quota", {{"project-id", "p1"}, {"name", "P & Q"}, {"out-of-quota", "1"}}}},
         {"host.RequestSubscribedProjects()"}},
        {"a changed list is asked for",
         [](CSyncEvents& e) { e.NotifySyncListUpdated("favorites", true); },
         {},
         {"RequestSyncLists(favorites)"}},
        {"an unchanged list is not",
         [](CSyncEvents& e) { e.NotifySyncListUpdated("favorites", false); },
         {},
         {}},
        {"list item",
         [](CSyncEvents& e) { e.NotifySyncListItemChanged("favorites", LIST_ITEM_REMOVED, Parse(R"({"fid":3})")); },
         {{"sync_list_item", {{"lid", "favorites"}, {"change", "2"}, {"item", R"({"fid":3})"}}}},
         {}},
        {"import event params joined by 0x18",
         [](CSyncEvents& e) { e.NotifyImportEvent(IMPORT_FINISHED, {{"a", "1"}, {"b", "x=y"}}); },
         {{"project_import_event", {{"event", "14"}, {"params", "a=1\x18" "b=x=y\x18"}}}},
         {}},
        {"import event without params",
         [](CSyncEvents& e) { e.NotifyImportEvent(IMPORT_STARTED, {}); },
         {{"project_import_event", {{"event", "0"}, {"params", ""}}}},
         {}},
        {"missing items",
         [](CSyncEvents& e) { e.NotifyMissingItems("/p", 3, 4); },
         {{"notify_missing_items", {{"path", "/p"}, {"file-count", "3"}, {"folder-count", "4"}}}},
         {}},
        {"sync error with defaults for absent parameters",
         [](CSyncEvents& e) { e.NotifySyncError(SYNC_ERROR_CANNOT_PLACE_FILE, {{"path", "/p/a"}, {"error", "EIO"}}); },
         {{"sync_error",
           {{"error", "13"}, {"mpf", ""}, {"path", "/p/a"}, {"id", ""}, {"err", "0"}, {"low", "0"},
            {"error-detail", "EIO"}}}},
         {}},
        {"eula reminder", [](CSyncEvents& e) { e.NotifyEulaAccept(true); }, {{"eula_accept", {{"remind", "1"}}}}, {}},
        {"permissions denied goes to the collapsed notice",
         [](CSyncEvents& e) { e.NotifyPermissionsDenied(UPDATE_PERMISSIONS_DENIED, 4, PERM_VIEW, "/p/a"); },
         {{"permissions_violations", {}}},
         {"host.AddCollapseNotification(2," + std::to_string(PERM_VIEW) + ",/p/a)"}},
        {"database rebuild uploads the report",
         [](CSyncEvents& e) { e.NotifyDatabaseRebuild(); },
         {{"request-upload-report-file", {{"filename-path", "/cfg/dbrebuild.zip"}}}},
         {"host.CreateRebuildReport(/cfg/dbrebuild.zip)"}},
        {"a file at the top of the master project folder",
         [](CSyncEvents& e) { e.NotifyDroppedChange(FILE_IN_MASTER_PROJECT_FOLDER, "/m/a"); },
         {},
         {"host.ProcessFileInMpf(/m/a)"}},
        {"a new folder without the right to create projects",
         [](CSyncEvents& e) { e.NotifyDroppedChange(NEW_FOLDER_IN_MASTER_PROJECT_FOLDER, "/m/100% new"); },
         {{"show_message",
           {{"id", "drop-folder-/m/100% new"}, {"title", "Quillfen"},
            {"text", "You do not have permission to create new Project folders. Folder \"100% new\" will not be synced"},
            {"timeout", "300"}}}},
         {}},
        {"other dropped changes", [](CSyncEvents& e) { e.NotifyDroppedChange(PROJECT_NOT_AUTO_SYNCED, "/m/a"); }, {}, {}},
        {"a successful partial subscription carries no payload",
         [](CSyncEvents& e) { e.NotifyPartialSubscription("set-partial-subscribe", true, "x"); },
         {{"server_response", {{"command", "set-partial-subscribe"}, {"result", "1"}}}},
         {}},
        {"a failed one does",
         [](CSyncEvents& e) { e.NotifyPartialSubscription("set-partial-subscribe", false, "x"); },
         {{"server_response", {{"command", "set-partial-subscribe"}, {"result", "0"}, {"payload", "x"}}}},
         {}},
        {"the subscribe list answer carries its payload",
         [](CSyncEvents& e) { e.NotifyPartialSubscription("get-partial-subscribe", true, "<l/>"); },
         {{"server_response", {{"command", "get-partial-subscribe"}, {"result", "1"}, {"payload", "<l/>"}}}},
         {}},
    };
    // All rows share the fixture's recorders, so both are emptied first; otherwise a row would be
    // compared with the leftovers of the rows before it.
    for (const SEventCase& c : cases) {
        // Adds the row's description to each failure message below, which otherwise would name
        // only the line in the loop.
        SCOPED_TRACE(c.m_What);
        m_Journal.clear();
        m_Sink.m_Events.clear();
        c.m_Notice(m_Events);
        // Whole lists are compared, so an extra event, a missing one or a changed key order fails.
        // Events and calls are two separate lists, each checked in its own order.
        EXPECT_EQ(m_Sink.m_Events, c.m_Events);
        EXPECT_EQ(m_Journal, c.m_Calls);
    }
}

// Walks through three accept modes: with 1 the programs are told, with 0 the agent asks for the
// projects itself, and with -1 nothing happens.
TEST_F(SyncEventsTest, NewProjectsByTheAcceptMode) {
    m_Host.m_AcceptMode = 1;
    m_Events.NotifyNewProject();
    EXPECT_EQ(m_Sink.m_Events, (std::vector<SRecordedEvent>{{"sync_new_project", {}}}));
    EXPECT_TRUE(m_Journal.empty());

    m_Sink.m_Events.clear();
    m_Host.m_AcceptMode = 0;
    m_Events.NotifyNewProject();
    EXPECT_TRUE(m_Sink.m_Events.empty());
    // The "auto-accept" parameter travels with the request and comes back in the answer's
    // parameters. There NotifyProjectList finds it and subscribes the projects instead of posting
    // an event, so the key must stay the same on both sides.
    EXPECT_EQ(m_Journal, Journal{"RequestNotSubscribedProjects({auto-accept=1;command=not-subscribed-projects;})"});

    // The journal still holds the request from mode 0 and has to be emptied before the silent mode
    // is checked.
    m_Journal.clear();
    m_Host.m_AcceptMode = -1;
    m_Events.NotifyNewProject();
    EXPECT_TRUE(m_Sink.m_Events.empty());
    EXPECT_TRUE(m_Journal.empty());
}

// One answer of the service and the pairs of the event made from it. The event name is not stored,
// because every event expected from this table is "server_response".
struct SServerCase {
    const char* m_What;
    std::string m_Command;
    std::string m_Payload;
    EventPairs m_Pairs;  // empty: no event
};

TEST_F(SyncEventsTest, ServerResponses) {
    // The engine's answer to a path lookup: file id "61" lies at /p/doc.txt. The payload gives the
    // id as the number 61, so it has to become text before the lookup.
    m_Engine.m_Paths = {{"61", "/p/doc.txt"}};
    // Numbers in the payload become decimal text, and a key that is absent still gets its pair
    // with an empty value, as "error-code" in the unlock row. The password in the addlink payload
    // does not appear in the expected pairs. The "error" pair of a browse file answer is there
    // only when the payload has one, while the put file answer carries it even when empty.
    const std::vector<SServerCase> cases{
        {"addlink with the local path",
         "browse-command",
         R"({"command":"addlink","fileid":61,"errorcode":0,"password":"pw"})",
         {{"command", "browse-command"}, {"server-command", "addlink"}, {"file-id", "61"},
          {"file-path", "/p/doc.txt"}, {"error-code", "0"}}},
        {"folder size",
         "browse-command",
         R"({"command":"getFolderSize","folderid":3,"sz":123456789012})",
         {{"command", "browse-command"}, {"server-command", "getFolderSize"}, {"folder-id", "3"},
          {"size", "123456789012"}}},
        {"lockfile",
         "browse-command",
         R"({"command":"unlockfile","fileid":4})",
         {{"command", "browse-command"}, {"server-command", "unlockfile"}, {"file-id", "4"}, {"error-code", ""}}},
        {"user photo",
         "browse-command",
         R"({"command":"getUserPhoto","userid":8,"photo":"AAA","format":"png","errorcode":1})",
         {{"command", "browse-command"}, {"server-command", "getUserPhoto"}, {"user-id", "8"}, {"photo", "AAA"},
          {"format", "png"}, {"error-code", "1"}}},
        {"comment",
         "browse-command",
         R"({"command":"addComment","itemid":2,"message":"hi","commentid":9})",
         {{"command", "browse-command"}, {"server-command", "addComment"}, {"item-id", "2"}, {"message", "hi"},
          {"comment-id", "9"}, {"error-code", ""}}},
        {"removelink gives no event", "browse-command", R"({"command":"removelink","fileid":61})", {}},
        {"browse folder passes the payload", "browse-folder", R"({"a":1})", {{"command", "browse-folder"}, {"payload", R"({"a":1})"}}},
        {"browse file",
         "browse-file",
         R"({"fileid":1,"parentid":2,"transfer_fileid":3,"lockedby":"x","projectid":"p"})",
         {{"command", "browse-file"}, {"file-id", "1"}, {"parent-id", "2"}, {"transfer-id", "3"}, {"lockedby", "x"},
          {"project-id", "p"}, {"request-id", "17"}}},
        {"a refused browse file says why",
         "browse-file",
         R"({"fileid":1,"error":"INVALID_PATH"})",
         {{"command", "browse-file"}, {"file-id", "1"}, {"parent-id", ""}, {"transfer-id", ""}, {"lockedby", ""},
          {"project-id", ""}, {"request-id", "17"}, {"error", "INVALID_PATH"}}},
        {"put file",
         "browse-putfile",
         R"({"filepath":"/a","fileid":5,"lut":6,"error":""})",
         {{"command", "browse-putfile"}, {"file-path", "/a"}, {"file-id", "5"}, {"lut", "6"}, {"error", ""}}},
        {"a payload that is no object gives empty values",
         "browse-putfile",
         "not json",
         {{"command", "browse-putfile"}, {"file-path", ""}, {"file-id", ""}, {"lut", ""}, {"error", ""}}},
        {"another command gives no event", "something", "{}", {}},
    };
    for (const SServerCase& c : cases) {
        SCOPED_TRACE(c.m_What);
        m_Sink.m_Events.clear();
        // The request id 17 is the same for every row, but only the browse file answers pass it
        // on, as "request-id".
        m_Events.NotifyServerResponse(c.m_Command, 17, c.m_Payload);
        // Rows without pairs stand for answers that are dropped, such as "removelink" or an
        // unknown command. Comparing with an event that has no pairs would be a different
        // expectation, so they take their own branch.
        if (c.m_Pairs.empty()) {
            EXPECT_TRUE(m_Sink.m_Events.empty());
        } else {
            EXPECT_EQ(m_Sink.m_Events, (std::vector<SRecordedEvent>{{"server_response", c.m_Pairs}}));
        }
    }
}

TEST_F(SyncEventsTest, AServerResponseIsLoggedWithoutItsPassword) {
    // Created before the notice so that the lines written by it are captured.
    CMemoryLogger log(4);
    m_Events.NotifyServerResponse("browse-command", 3, R"({"command":"addlink","fileid":61,"password":"Hunter2"})");
    // Proves that the answer was logged at all; without this check the loop below would also pass
    // on an empty log.
    EXPECT_TRUE(log.Contains("Notify server response: browse-command reqID: 3 payload: "));
    // Looks through every captured line, not just the one about the response, so the password may
    // not turn up in another message either.
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("Hunter2"), std::string::npos) << line;
}

TEST_F(SyncEventsTest, PublicLinksGainTheLocalPathOfTheirFileId) {
    m_Engine.m_Paths = {{"61", "/p/doc.txt"}};
    // One element for each way an id can look: 61 has a local path, 62 has none and gets an empty
    // "_path", and the rest must pass through untouched: an id given as text, an element without
    // an id, one that is no object, and a negative id.
    const auto items = Parse(R"([{"fid":61,"link":"l"},{"fid":62},{"fid":"61"},{"link":"x"},7,{"fid":-1}])");
    // The time needs more than 32 bits and must reach the event with all its digits.
    m_Events.NotifySyncList("publicLinks", items, Parse(R"({"v":1})"), 1234567890123);
    // An ASSERT, because the next line reads element 0 and must not run on an empty list.
    ASSERT_EQ(m_Sink.m_Events.size(), 1u);
    EXPECT_EQ(m_Sink.m_Events[0],
              (SRecordedEvent{"sync_response",
                              {{"command", "sync-lists"},
                               {"lid", "publicLinks"},
                               {"items", R"([{"fid":61,"link":"l","_path":"/p/doc.txt"},{"fid":62,"_path":""},)"
                                         R"({"fid":"61"},{"link":"x"},7,{"fid":-1}])"},
                               {"attrs", R"({"v":1})"},
                               {"lastUpdated", "1234567890123"}}}));

    // Other lists, and a public link list that is no array, are sent as they came.
    m_Sink.m_Events.clear();
    // Uses the same items as the first call. They must come out without "_path", which also shows
    // that adding the paths worked on a copy and left the caller's value alone.
    m_Events.NotifySyncList("favorites", items, Parse("{}"), 1);
    // The id 61 does have a local path, but the list is an object rather than an array, so no path
    // is added.
    m_Events.NotifySyncList("publicLinks", Parse(R"({"fid":61})"), Parse("{}"), 1);
    ASSERT_EQ(m_Sink.m_Events.size(), 2u);
    // Pair 2 is "items", after "command" and "lid".
    EXPECT_EQ(m_Sink.m_Events[0].m_Pairs[2].second, R"([{"fid":61,"link":"l"},{"fid":62},{"fid":"61"},{"link":"x"},7,{"fid":-1}])");
    EXPECT_EQ(m_Sink.m_Events[1].m_Pairs[2].second, R"({"fid":61})");
}

// A project whose texts contain a space and all five characters that XML escapes: & and angle
// brackets in the name, an apostrophe in the owner, double quotes in the path. The id and the
// subscription are left to the caller, as the document depends on both.
SProjectInfo Project(const std::string& id, bool subscribed) {
    SProjectInfo p;
    p.ItemId = 3;
    p.RootId = 1;
    p.ProjectId = id;
    p.Name = "Plans & <Drafts>";
    p.OwnerId = 8;
    p.Owner = "O'Neil";
    p.LocalPath = "/home/u/P \"x\"";
    p.LastModified = 1700000000;
    p.TotalSize = 12345678901;
    p.TotalFiles = 4;
    p.TotalFolders = 2;
    // The synced size and file count are written for a subscribed project only. They are set here
    // regardless, so the test can see them left out of the unsubscribed one.
    p.SyncedSize = 99;
    p.SyncedFiles = 1;
    p.Permissions = PERM_OWNER;
    p.Subscribed = subscribed;
    p.Known = true;
    p.Archived = true;
    p.Partial = true;
    return p;
}

TEST(ProjectListDocument, EveryTextElementIsEscaped) {
    // The first id tries to close its own element and open another. The second project is
    // unsubscribed, which makes its element shorter by the two synced values.
    const std::string document = ProjectListDocument({Project("a</id><x>", true), Project("7", false)});
    // Taken from the enum, so the expected document follows if the value of the constant changes.
    const std::string perms = std::to_string(static_cast<int>(PERM_OWNER));
    // A space is written as "%20;" besides the usual XML entities, so "Plans & <Drafts>" becomes
    // "Plans%20;&amp;%20;&lt;Drafts&gt;". The reading step below turns it back into the original
    // text.
    EXPECT_EQ(document,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<project-list><project><item-id>3</item-id>\n"
              "<root-id>1</root-id>\n<id>a&lt;/id&gt;&lt;x&gt;</id>\n<name>Plans%20;&amp;%20;&lt;Drafts&gt;</name>\n"
              "<owner-id>8</owner-id>\n<owner>O&apos;Neil</owner>\n<local-path>/home/u/P%20;&quot;x&quot;</local-path>\n"
              "<last-modified>1700000000</last-modified>\n<total-size>12345678901</total-size>\n"
              "<total-files>4</total-files>\n<total-folders>2</total-folders>\n<synced-size>99</synced-size>\n"
              "<synced-files>1</synced-files>\n<perms>" + perms + "</perms>\n<subscribed>1</subscribed>\n"
              "<known>1</known>\n<out-of-quota>0</out-of-quota>\n<external>0</external>\n<partial>1</partial>\n"
              "<archived>1</archived>\n</project>\n<project><item-id>3</item-id>\n<root-id>1</root-id>\n<id>7</id>\n"
              "<name>Plans%20;&amp;%20;&lt;Drafts&gt;</name>\n<owner-id>8</owner-id>\n<owner>O&apos;Neil</owner>\n"
              "<local-path>/home/u/P%20;&quot;x&quot;</local-path>\n<last-modified>1700000000</last-modified>\n"
              "<total-size>12345678901</total-size>\n<total-files>4</total-files>\n<total-folders>2</total-folders>\n"
              "<perms>" + perms + "</perms>\n<subscribed>0</subscribed>\n<known>1</known>\n"
              "<out-of-quota>0</out-of-quota>\n<external>0</external>\n<partial>1</partial>\n<archived>1</archived>\n"
              "</project>\n</project-list>\n");
    // A service id cannot add elements: the document reads back with two projects and the id whole.
    CXmlTree root = CXmlTree::CreateFromString(document).FindNode("project-list");
    ASSERT_TRUE(root);
    CXmlTree first = root.FindChild("project");
    ASSERT_TRUE(first);
    std::map<std::string, std::string> values;
    // Collects the project's child elements by name, with their texts unescaped, so the values can
    // be compared with what was put in.
    first.KeyValuePairs(values);
    EXPECT_EQ(values["id"], "a</id><x>");
    EXPECT_EQ(values["name"], "Plans & <Drafts>");
    EXPECT_EQ(values["local-path"], "/home/u/P \"x\"");
    ASSERT_TRUE(first.NextNode().FindNode("project"));
    // After the second project no third one may follow. An id that broke out of its element would
    // change this structure.
    EXPECT_FALSE(first.NextNode().FindNode("project").NextNode().FindNode("project"));
}

TEST_F(SyncEventsTest, TheProjectListAnswer) {
    SProjectListResponse response;
    response.m_Params = {{"command", "subscribed-projects"}};
    response.m_AcceptMode = "1";
    response.m_Projects = {Project("7", false)};
    // An ordinary answer, without "auto-accept", goes to the programs as an event.
    m_Events.NotifyProjectList(PROJECT_LIST_RECEIVED, response);
    ASSERT_EQ(m_Sink.m_Events.size(), 1u);
    const EventPairs& pairs = m_Sink.m_Events[0].m_Pairs;
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"command", "subscribed-projects"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"accept-mode", "1"}));
    EXPECT_EQ(pairs[2].first, "project-list");
    // The document's own format is tested above; here it only matters that the event carries
    // exactly that text for the same projects.
    EXPECT_EQ(pairs[2].second, ProjectListDocument(response.m_Projects));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"result", "0"}));
    // Besides the event, the answer makes the host work out its storage status again.
    EXPECT_EQ(m_Journal, Journal{"host.RecomputeOutOfStorageStatus(1)"});

    // No command: "<error>". With "auto-accept": no event, the list is subscribed.
    m_Sink.m_Events.clear();
    m_Journal.clear();
    // Only the parameters are emptied; accept mode and projects stay from the first answer, so the
    // event still has four pairs and the result is still pair 3.
    response.m_Params = {};
    m_Events.NotifyProjectList(PROJECT_LIST_FAILED, response);
    // at() throws when no event was posted, so the test fails there instead of reading past the
    // end of the list.
    EXPECT_EQ(m_Sink.m_Events.at(0).m_Pairs[0].second, "<error>");
    EXPECT_EQ(m_Sink.m_Events.at(0).m_Pairs[3].second, "2");
}

// Only projects new to the agent, without a password and not archived are subscribed.
TEST_F(SyncEventsTest, AnAutoAcceptAnswerSubscribesNewProjects) {
    SProjectListResponse response;
    response.m_Params = {{"auto-accept", "1"}, {"command", "not-subscribed-projects"}};
    // Builds a project from just the fields that decide about subscribing: id, known, subscribed,
    // encrypted message and archived. A message that is not empty stands for a project with a
    // password.
    auto project = [](const char* id, bool known, bool subscribed, const char* secret, bool archived) {
        SProjectInfo p;
        p.ProjectId = id;
        p.Known = known;
        p.Subscribed = subscribed;
        p.EncryptedMessage = secret;
        p.Archived = archived;
        return p;
    };
    // Each of the four projects in the middle breaks exactly one condition, so dropping any single
    // check would add a request to the journal. A good project at both ends shows that the loop
    // goes on after the ones it skips.
    response.m_Projects = {project("new", false, false, "", false), project("known", true, false, "", false),
                           project("sub", false, true, "", false), project("locked", false, false, "x", false),
                           project("old", false, false, "", true), project("new2", false, false, "", false)};
    m_Events.NotifyProjectList(PROJECT_LIST_RECEIVED, response);
    EXPECT_TRUE(m_Sink.m_Events.empty());
    // One request per project in list order, then a single commit after the last. As the journal
    // is compared whole, the host must not be called on this path either.
    EXPECT_EQ(m_Journal, (Journal{"RequestSubscribeProject(new,,0)", "RequestSubscribeProject(new2,,0)",
                                  "CommitProjectList()"}));
}

// Numbers are written with a colon after them, texts as their length, a colon and the bytes with
// nothing after. The first child reads 5:a.txt, type 1:, status 3:, permissions 1064:, denied 0:,
// 3:Ann, 3:900, item id 11: and lock 0:.
TEST(StatusListText, CountThenEachChild) {
    EXPECT_EQ(StatusListText({}), "0:");
    // Holder and time are filled in although the lock type is 0; neither may reach the text.
    SStatusListEntry plain{"a.txt", ITEM_TYPE_FILE, 3, 1064, 0, "Ann", "900", 11, 0, "ignored", 5};
    // The length counts bytes, not characters: "dé" takes 3 in UTF-8. Empty texts still write
    // their length, "0:", so the fields after them keep their places.
    SStatusListEntry locked{"dé", ITEM_TYPE_FOLDER, 1, 1074, 2, "", "", 12, 1, "Bob", 1700000000};
    EXPECT_EQ(StatusListText({plain, locked}),
              "2:5:a.txt1:3:1064:0:3:Ann3:90011:0:3:dé2:1:1074:2:0:0:12:1:3:Bob1700000000:");
}

TEST(StatusListText, TheEngineListInNameOrder) {
    SSyncStatusNotificationList list;
    // "b" is filled before "a", but "a" must come first in the text.
    list["b"].m_Status = static_cast<ESyncItemStatus>(2);
    list["b"].m_Type = ITEM_TYPE_FOLDER;
    list["a"].m_Status = static_cast<ESyncItemStatus>(1);
    list["a"].m_Type = ITEM_TYPE_FILE;
    // Fields not set on the engine's entries appear as "0:", both for numbers and for empty texts.
    EXPECT_EQ(StatusListText(StatusListEntries(list)), "2:1:a1:1:0:0:0:0:0:0:1:b2:2:0:0:0:0:0:0:");
    // Every field the engine fills reaches the text; the lock's holder and time only with a lock.
    SSyncStatusNotification& a = list["a"];
    a.m_Id = 7;
    a.m_Permissions = static_cast<EItemPermissions>(1064);
    a.m_Denied = static_cast<EPermissionsDenied>(2);
    a.m_ModifiedBy = "Ann";
    a.m_ServerFileId = "900";
    a.m_Lock.m_LockState = 1;
    a.m_Lock.m_Holder = "Bob";
    a.m_Lock.m_LockTime = 17;
    // No lock state is set for "b", so this holder must not appear.
    list["b"].m_Lock.m_Holder = "not sent";
    // "3:9007:" is not one number: it is the file id "900" with its length 3, followed by the item
    // id 7.
    EXPECT_EQ(StatusListText(StatusListEntries(list)),
              "2:1:a1:1:1064:2:3:Ann3:9007:1:3:Bob17:1:b2:2:0:0:0:0:0:0:");
}

TEST(CutAtUtf8Boundary, NeverEndsInsideACharacter) {
    const std::string euro = "\xE2\x82\xAC";  // 3 bytes
    struct SCase {
        std::string m_Text;
        size_t m_Limit;
        std::string m_Cut;
    };
    // The limit is in bytes. "a" and a euro sign take 4, so a limit of 3 would end inside the sign
    // and the cut goes back to "a". The four-byte character with limit 2 leaves nothing at all,
    // since not even the first character fits.
    const std::vector<SCase> cases{
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"a" + euro, 3, "a"},
        {"a" + euro, 4, "a" + euro},
        {"ab" + euro, 3, "ab"},
        {euro + euro, 5, euro},
        {"\xF0\x9F\x98\x80x", 2, ""},
        {"", 0, ""},
    };
    for (const SCase& c : cases) EXPECT_EQ(CutAtUtf8Boundary(c.m_Text, c.m_Limit), c.m_Cut) << c.m_Text;
    // A 1,023-byte limit over a name of euro signs: the longest whole prefix.
    std::string name;
    for (int i = 0; i < 400; ++i) name += euro;
    // The name has 1,200 bytes, and 341 signs of 3 bytes fill the default limit of 1,023 exactly.
    EXPECT_EQ(CutAtUtf8Boundary(name).size(), 1023u);
    // One byte in front shifts the signs: 1 + 340 * 3 = 1,021, and one more sign would make 1,024,
    // over the limit.
    EXPECT_EQ(CutAtUtf8Boundary("x" + name).size(), 1021u);
}

TEST_F(SyncEventsTest, TheDroppedFolderNoticeIsCutOnACharacterBoundary) {
    std::string name;
    // 1,000 bytes of name, which together with the words around it is well over the limit.
    for (int i = 0; i < 500; ++i) name += "\xC3\xA9";  // é
    m_Events.NotifyDroppedChange(NEW_FOLDER_IN_MASTER_PROJECT_FOLDER, "/m/" + name);
    ASSERT_EQ(m_Sink.m_Events.size(), 1u);
    const std::string& text = m_Sink.m_Events[0].m_Pairs[2].second;
    EXPECT_LE(text.size(), 1023u);
    // With characters of 2 bytes, going back to a boundary costs at most one byte, so the text may
    // not be shorter than 1,022. This catches a cut that removes too much.
    EXPECT_GE(text.size(), 1022u);
    // Whole characters only: the text before the name is ASCII, so its size parity tells.
    const size_t prefix = std::string("You do not have permission to create new Project folders. Folder \"").size();
    // The prefix has 66 bytes, which leaves room for 957; the name can use 956 of them, or 478
    // characters, for a text of 1,022 bytes. An odd remainder would mean half a character at the
    // end.
    EXPECT_EQ((text.size() - prefix) % 2, 0u);
}

// With a desktop program on the bus, commits wait for it while its registrations are incomplete
// or the file is registered; the registrations count as complete 60 s after Initialize.
TEST_F(SyncEventsTest, CommitsWaitForTheSmartLockSide) {
    SSyncItemNotification item;
    // 2 to the power of 33, so an item id squeezed into 32 bits would not come out as
    // "8589934592".
    item.m_ItemId = 8589934592;
    item.m_Path = "/p/open.docx";
    // A copy with the same item id and another path: registrations go by path, so only the path
    // may make the two behave differently.
    SSyncItemNotification other = item;
    other.m_Path = "/p/other.docx";

    m_SmartLock.SetProgramPresent(true);
    m_SmartLock.Initialize();
    // False tells the caller to hold the commit back. The event names the command to confirm, so
    // the program's answer can refer to it.
    EXPECT_FALSE(m_Events.RequestCommitUpdateCommand("DownloadFileRequest", other));
    EXPECT_EQ(m_Sink.m_Events, (std::vector<SRecordedEvent>{{"request-commit-update",
                                                              {{"item-id", "8589934592"},
                                                               {"file-path", "/p/other.docx"},
                                                               {"confirm-command", "DownloadFileRequest"}}}}));
    m_Clock.Advance(59.9);
    EXPECT_FALSE(m_Events.RequestCommitUpdateCommand("DownloadFileRequest", other));
    // Together with the 59.9 s this reaches 60 s, and the limit itself already counts as complete.
    m_Clock.Advance(0.1);
    // Both refused requests above have posted an event; they are cleared so the next check sees
    // only what the allowed commit does.
    m_Sink.m_Events.clear();
    EXPECT_TRUE(m_Events.RequestCommitUpdateCommand("DownloadFileRequest", other));
    EXPECT_TRUE(m_Sink.m_Events.empty());

    // A registered file waits whatever the flag says.
    EXPECT_TRUE(m_SmartLock.Add(item.m_Path));
    // Add returns whether the path was new, so registering it twice is harmless but gives false.
    // Remove answers in the same way for a path that is no longer there.
    EXPECT_FALSE(m_SmartLock.Add(item.m_Path));
    EXPECT_FALSE(m_Events.RequestCommitUpdateCommand("UploadFileCommand", item));
    // Sets the registrations complete directly, without waiting for the clock. The registered file
    // must still wait afterwards, while the other one may go.
    m_SmartLock.SetInitialized();
    EXPECT_FALSE(m_Events.RequestCommitUpdateCommand("UploadFileCommand", item));
    EXPECT_TRUE(m_Events.RequestCommitUpdateCommand("UploadFileCommand", other));
    EXPECT_TRUE(m_SmartLock.Remove(item.m_Path));
    EXPECT_FALSE(m_SmartLock.Remove(item.m_Path));
    EXPECT_TRUE(m_Events.RequestCommitUpdateCommand("UploadFileCommand", item));

    // A new Initialize starts the wait again.
    m_SmartLock.Initialize();
    // This path was allowed just before; it waits again because Initialize took back the completed
    // state and restarted the 60 s.
    EXPECT_FALSE(m_Events.RequestCommitUpdateCommand("UploadFileCommand", other));
    m_Clock.Advance(300);
    EXPECT_TRUE(m_Events.RequestCommitUpdateCommand("UploadFileCommand", other));
}

TEST_F(SyncEventsTest, BeforeInitializeEveryCommitWaits) {
    m_SmartLock.SetProgramPresent(true);
    // Far more than 60 s, but the wait is counted from Initialize, which is not called in this
    // test, so time alone never completes it.
    m_Clock.Advance(1000);
    SSyncItemNotification item;
    item.m_Path = "/p/a";
    EXPECT_FALSE(m_Events.RequestCommitUpdateCommand("DownloadFileRequest", item));
}

// An agent started without a desktop program (or whose program left) has nobody to confirm a
// commit: every commit goes ahead at once, registered or not, before the 60 s or after them.
// Only a program on the bus makes commits wait.
TEST_F(SyncEventsTest, WithoutADesktopProgramNoCommitWaits) {
    struct SCase {
        const char* m_What;
        bool m_Program;
        // Whether SetInitialized is called for the case; Initialize itself runs in every case.
        bool m_Initialized;
        bool m_Registered;
        double m_Since;  // seconds since Initialize
        bool m_Waits;
    };
    // The first four rows differ in everything but the missing program, and none may wait. The
    // last four have a program and wait only while the registrations are incomplete or the file is
    // registered.
    const std::vector<SCase> cases{
        {"just started, no program", false, false, false, 0, false},
        {"just started, no program, a file registered by someone", false, false, true, 0, false},
        {"no program, initialized by someone", false, true, true, 0, false},
        {"no program, after the 60 s", false, false, true, 60, false},
        {"program, just started", true, false, false, 0, true},
        {"program, initialized", true, true, false, 0, false},
        {"program, initialized, registered", true, true, true, 0, true},
        {"program, after the 60 s", true, false, false, 60, false},
    };
    for (const auto& c : cases) {
        // Clock, lock state and sink are new for each case, as a registration or a finished wait
        // would otherwise carry over. The engine and the host are the fixture's, so one journal
        // check after the loop covers all cases.
        platform::CVirtualClock clock;
        CSmartLockState state(clock);
        CRecordingEventSink sink;
        CSyncEvents events(sink, m_Engine, m_Host, state);
        state.Initialize();
        state.SetProgramPresent(c.m_Program);
        // Has to come after Initialize, which would take the completed state back.
        if (c.m_Initialized) state.SetInitialized();
        SSyncItemNotification item;
        item.m_ItemId = 4;
        item.m_Path = "/p/cut 2.mov";
        if (c.m_Registered) state.Add(item.m_Path);
        // Advanced last, so the whole time counts from Initialize.
        clock.Advance(c.m_Since);
        // The function returns true when the commit may go ahead, the opposite of waiting.
        EXPECT_EQ(events.RequestCommitUpdateCommand("DownloadFile", item), !c.m_Waits) << c.m_What;
        // A waiting commit posts one request for confirmation; a commit that goes ahead posts
        // nothing.
        EXPECT_EQ(sink.m_Events.size(), c.m_Waits ? 1u : 0u) << c.m_What;
    }
    // The decision rests on the smart-lock state alone: in no case may the engine or the host be
    // called.
    EXPECT_TRUE(m_Journal.empty());
}

}  // namespace
