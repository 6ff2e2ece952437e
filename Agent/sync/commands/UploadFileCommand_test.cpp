// The upload command on a started engine (real SQLite file, virtual clock) with one master root and
// one project; the agent side records the cache and push requests and the test answers them for
// the store and the service. The main road from a dirty file to its commit, the resume of an
// interrupted upload from the service's "offset=", the permission refused by the service, soft
// and hard rejects, a file that cannot be read, a file changed or moved while it is cached, and an
// upload held by the encryption guard and released again.
#include "Agent/sync/commands/UploadFileCommand.h"

#include <gtest/gtest.h>

#include <mutex>

#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/store/FileLock.h"
#include "common/data/RequestParameters.h"

namespace velko::sync {
namespace {

using Strings = std::vector<std::string>;

// The text holds angle brackets and quotes, so a search for it word for word in the push body
// fails as soon as something on the way escapes it.
constexpr char kEntropy[] = "<Param name = \"Average\" val = \"4.27\" /><Param name = \"Encrypted\" val = \"false\" />";
// AnswerPushed() hands this to the engine as "filekey". The first test then searches the log for
// it and expects no hit.
constexpr char kFileKey[] = "k3y-of-the-file";

// The agent side: records what the engine asks of the store and what it tells the user.
class CUploadAgent : public testing::CProjectAgent {
public:
    // Only records the request and answers nothing, so the command stays in UPLOAD_CACHING until
    // the test calls AnswerCache(). The pushes below work the same way with AnswerPush().
    void RequestCacheFile(const SCacheRequest& request) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Caches.push_back(request);
    }
    void RequestPushFile(const SPushRequest& request) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Pushes.push_back(request);
    }
    // Keeps "id:path", for example "7:/root/P/old name.txt", so that a test can tell which path
    // the abort named when the file has moved since.
    void AbortPush(int64_t id, const std::string& path) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Aborts.push_back(std::to_string(id) + ":" + path);
    }
    // Keeps the kind of denial as its number and the item id. The permission and the text are
    // dropped, so the tests say nothing about them.
    void NotifyPermissionsDenied(EPermissionsDenied denied, int64_t id, EItemPermissions, const std::string&) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Denied.push_back(std::to_string(int(denied)) + ":" + std::to_string(id));
    }
    // The inner block ends the lock before the base class is called. std::mutex is not recursive,
    // so a base call that came back to one of the recorders here would block for good if the lock
    // were still held.
    void ReportError(ESyncError error, const StringMap& params) override {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            // A key that is absent gives "-", so the expected text tells a missing parameter from
            // one sent empty.
            auto get = [&](const char* key) {
                auto it = params.find(key);
                return it == params.end() ? std::string("-") : it->second;
            };
            // Other errors go to the base class only and leave no trace in m_Errors, so an empty
            // list means "no cannot-upload error", not "no error". An entry reads like "14 err=1
            // id=7" when raised and "14 err=0 id=7" when withdrawn.
            if (error == SYNC_ERROR_CANNOT_UPLOAD_FILE)
                m_Errors.push_back(std::to_string(int(error)) + " err=" + get("err") + " id=" + get("id"));
        }
        testing::CProjectAgent::ReportError(error, params);
    }

    // Returns a copy made under the lock, as the other readers do, so a test can walk through it
    // while the engine thread goes on appending.
    std::vector<SCacheRequest> Caches() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Caches;
    }
    std::vector<SPushRequest> Pushes() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Pushes;
    }
    Strings Aborts() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Aborts;
    }
    Strings Denied() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Denied;
    }
    // The cannot-upload errors reported and withdrawn.
    Strings Errors() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Errors;
    }

private:
    std::mutex m_Lock;
    // In order of arrival and not cleared during a test. The expected counts therefore add up: a
    // second snapshot of the same file is seen as a count of 2.
    std::vector<SCacheRequest> m_Caches;  // guarded by m_Lock
    std::vector<SPushRequest> m_Pushes;   // guarded by m_Lock
    Strings m_Aborts;                     // guarded by m_Lock
    Strings m_Denied;                     // guarded by m_Lock
    Strings m_Errors;                     // guarded by m_Lock
};

// One item row copied out of the database, so the test thread can look at it without touching the
// engine's item. A status of -1 means there was no row; "-" in a text field means the column is
// not set, which differs from an empty value.
struct SUploadRow {
    int status = -1;
    uint32_t flags = 0;
    std::string fileId;
    std::string lut;
    std::string md5;
    int64_t mtime = 0;
    int64_t size = 0;
};

class UploadFileCommandTest : public ::testing::Test, public testing::CEngineFixture {
protected:
    // The order matters: the engine has to be started before a root can be added, the project
    // folder has to be running before "P" appears on disk, and the connection comes last, when
    // root and project are both in place.
    void SetUp() override {
        const std::string config = m_Folder.MakeFolder("config");
        m_Core->Initialize(nullptr, &m_Uploads, &m_Uploads, testing::MakeConfig(config));
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        m_Root = m_Folder.MakeFolder("root");
        // The project gets its service id "srv-P" at once. Without an id the uploads would first
        // wait 10 s for one, and the tests that expect a snapshot right away would time out.
        OnEngine([this] {
            OfferCommandKinds();
            m_RootId = testing::AddRoot(Engine(), m_Root);
            m_ProjectId = testing::AddProject(Engine(), m_RootId, "P", "srv-P")->id();
        });
        ASSERT_TRUE(WaitFor([this] {
            return Read<bool>([&] { return bool(Engine().ProjectFolders().ProjectFolder(m_RootId)); });
        }));
        // Made only now: a new master root must be empty when its project folder starts.
        m_Folder.MakeFolder("root/P");
        // Until here the engine is offline. From now on an accepted snapshot may go straight on to
        // its push.
        m_Core->SetConnected(true);
        Settle();
    }
    // The hold is lifted before Halt(), while there is still an engine to run the call on. It is
    // done after each test, also where no hold was set, so a failed assertion in a guard test
    // cannot leave it on during the shutdown.
    void TearDown() override {
        OnEngine([this] { Engine().EncryptionDetectionManager().SetHoldUploadsForTests(false); });
        m_Core->Halt();
    }

    CUpdateScheduler& Scheduler() { return Engine().UpdateScheduler(); }
    // The path the engine is expected to build for an item directly in project "P". The tests
    // compare it with the paths in cache requests, pushes and aborts, so it has to match to the
    // letter.
    std::string PathOf(const std::string& name) { return m_Root + "/P/" + name; }

    // A dirty file item (as the local update leaves a new or changed file) with a file on disk of
    // the given size; the scheduler creates its upload at once.
    long long AddFile(const std::string& name, int64_t size, uint32_t moreFlags = 0, const std::string& fileId = "",
                      EItemPermissions perms = PERM_CREATE) {
        // Only files below 1 MiB (1 << 20 = 1048576 bytes) are really written. A larger one, or
        // one of exactly that size, exists as a row alone, which is enough because the test itself
        // answers for the snapshot and nothing reads the content.
        if (size < 1 << 20) velko::testing::WriteFile(PathOf(name), std::string(size_t(size), 'x'));
        return Read<long long>([&] {
            CSyncItemPtr item = testing::NewItem(m_ProjectId, ITEM_TYPE_FILE, name, perms);
            // The tests' successful snapshot answers repeat this time, 1000, as long as the row
            // keeps it. A snapshot that disagrees with the row would stand for a file that changed
            // while it was cached.
            item->set_mtime(1000);
            item->set_size(size);
            item->set_status(AgentDirty);
            item->set_flags(FLAG_NOTIFY_DIRTY | moreFlags);
            // With an id the item is a new version of a file the service knows: it also gets the
            // lut "5", which the push has to send back. Without one both columns stay unset and
            // the push creates the file.
            if (!fileId.empty()) {
                item->set_srv_file_id(fileId);
                item->set_srv_lut("5");
            }
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            return item->id();
        });
    }
    // Loads, changes and stores the item in one engine call, so nothing else on the engine thread
    // comes between. The Update() is all that tells a waiting command of the change; the tests
    // then just wait for its next request.
    void Change(long long id, const std::function<void(CSyncItem&)>& change) {
        OnEngine([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            change(*item);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        });
    }
    SUploadRow Row(long long id) {
        return Read<SUploadRow>([&] {
            SUploadRow row;
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            // A missing item returns the untouched defaults, so a deleted row shows as status -1
            // and does not crash the reader.
            if (!item) return row;
            row.status = item->status();
            row.flags = item->flags();
            row.fileId = item->has_srv_file_id() ? item->srv_file_id() : "-";
            row.lut = item->has_srv_lut() ? item->srv_lut() : "-";
            row.md5 = item->has_md5() ? item->md5() : "-";
            row.mtime = item->mtime();
            row.size = item->size();
            return row;
        });
    }
    // The command's state; -1 when it is gone.
    int State(long long id) {
        // The cast is unchecked and relies on the lookup by kind: under UPLOAD_FILE_COMMAND only
        // this command class may be found. A null result stays null through the cast and becomes
        // -1.
        return Read<int>([&] {
            auto* command = static_cast<CUploadFileCommand*>(Scheduler().FindCommand(id, UPLOAD_FILE_COMMAND));
            return command ? int(command->Status()) : -1;
        });
    }
    // Seconds until the command runs next (negative sentinels as they are).
    double Delay(long long id) {
        // Turns the absolute fire time into a wait: due at 1060 with the clock at 1000 gives 60.
        // Negative fire times are markers and no times, so they are returned unchanged; -100 says
        // that there is no command. As the clock is virtual, the tests can compare the result
        // exactly.
        return Read<double>([&] {
            CCommand* command = Scheduler().FindCommand(id, UPLOAD_FILE_COMMAND);
            if (!command) return -100.0;
            return command->m_NextFireTime < 0 ? command->m_NextFireTime
                                               : command->m_NextFireTime - platform::Clock().Now();
        });
    }
    bool PendingMd5(const std::string& md5) {
        return Read<bool>([&] {
            bool result = false;
            Engine().HasPendingMD5Upload(md5, result);
            return result;
        });
    }
    // Requests are matched by m_RequestId, which is the item's id. Counting per item keeps the
    // uploads of other files in the same test out of the figure.
    size_t CachesOf(long long id) {
        size_t n = 0;
        for (const SCacheRequest& r : m_Uploads.Caches()) n += r.m_RequestId == id;
        return n;
    }
    size_t PushesOf(long long id) {
        size_t n = 0;
        for (const SPushRequest& r : m_Uploads.Pushes()) n += r.m_RequestId == id;
        return n;
    }
    // Gives a default request when there was none for the item, so wait for CachesOf() first;
    // otherwise the checks run against empty fields.
    SCacheRequest LastCache(long long id) {
        SCacheRequest last;
        for (const SCacheRequest& r : m_Uploads.Caches())
            if (r.m_RequestId == id) last = r;
        return last;
    }
    SPushRequest LastPush(long long id) {
        SPushRequest last;
        for (const SPushRequest& r : m_Uploads.Pushes())
            if (r.m_RequestId == id) last = r;
        return last;
    }
    // Parses the body of the last push anew on each call. Indexing the returned map with a missing
    // key adds an empty entry to that copy only and shows as a mismatch in the comparison.
    StringMap PushParams(long long id) {
        StringMap params;
        ParseParameters(params, LastPush(id).m_RequestBody);
        return params;
    }
    // The store's snapshot of the file, as the store answers.
    void AnswerCache(long long id, int64_t mtime, int64_t size, const std::string& md5 = "0123abcd",
                     os::EStatusCode status = os::kSuccess) {
        // A failed snapshot still names its (empty) cached path: that is how a cache result is
        // told from a push result.
        StringMap params = {{"cached-path", ""}, {"mtime", "0"}, {"size", "0"}, {"md5", ""}, {"entropy", ""}};
        // The time, size and MD5 passed in count only for a success; a failure keeps the zeros and
        // empty texts above, whatever the caller gave.
        if (status == os::kSuccess) {
            // Only the path of the copy is made up here, no file is created under it. The two raw
            // bytes of the meta information are expected in the requests as the hex text "01fe".
            params = {{"cached-path", m_Folder.Path() + "/cache-" + std::to_string(id)},
                      {"mtime", std::to_string(mtime)},
                      {"size", std::to_string(size)},
                      {"md5", md5},
                      {"signature", "sig-" + md5},
                      {"metainfo", std::string("\x01\xfe", 2)},
                      {"entropy", kEntropy}};
        }
        m_Core->OnUploadRequestFinished(id, status, params);
        Settle();
    }
    // Goes through the same entry as a snapshot result, so the parameters must not contain
    // "cached-path", or the command would take the answer for a snapshot. A refusal is given as
    // kFailure with the service's code under "error".
    void AnswerPush(long long id, os::EStatusCode status, const StringMap& params) {
        m_Core->OnUploadRequestFinished(id, status, params);
        Settle();
    }
    // The id follows from the item: item 7 becomes file "f7" on the service. A test can thus check
    // that the answer reached its own row and not a neighbour's.
    void AnswerPushed(long long id) {
        AnswerPush(id, os::kSuccess, {{"fileid", "f" + std::to_string(id)}, {"lut", "77"}, {"filekey", kFileKey}});
    }
    // The service's answer to the last request of that type.
    void AnswerRequest(uint16_t type, const std::string& body, bool error = false) {
        // The message id is taken to be the position in the list of sent messages plus one, so a
        // request at index 4 is answered as message 5. This holds only while the agent records
        // each message the engine sends. A later match overwrites an earlier one, which makes it
        // the last request of that type.
        uint32_t msgId = 0;
        const auto all = m_Uploads.Sent();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].type == type) msgId = uint32_t(i + 1);
        // A fatal failure in a helper leaves only the helper. The test itself goes on, so its next
        // wait fails as well when the question was not sent.
        ASSERT_NE(msgId, 0u);
        m_Core->HandleResponseMessage(error ? 7 : 5, msgId, body.data(), uint32_t(body.size()));
        Settle();
    }
    // The record also holds the questions of earlier cases. A caller therefore takes the count
    // before it triggers something and waits for that count plus one.
    size_t SentOf(uint16_t type) {
        size_t n = 0;
        for (const auto& s : m_Uploads.Sent()) n += s.type == type;
        return n;
    }
    StringMap LastSent(uint16_t type) {
        StringMap params;
        for (const auto& s : m_Uploads.Sent())
            if (s.type == type) params = s.params;
        return params;
    }

    // Belongs to the derived fixture and so is destroyed before the core held by the base. Halt()
    // in TearDown() has to end the engine's use of the agent before that happens.
    CUploadAgent m_Uploads;
    std::string m_Root;
    int64_t m_RootId = 0;
    // The local item id of the project, used as the parent of new rows. It is not the service's id
    // "srv-P", which is what the requests carry.
    long long m_ProjectId = 0;
};

// The three sizes run one after another on the same engine. Each file is committed before the next
// is added, so each case starts without active uploads or leftover pending contents.
TEST_F(UploadFileCommandTest, ADirtyFileIsCachedPushedAndCommitted) {
    struct SCase {
        const char* name;
        int64_t size;
        bool waitsForEmpty;
    } cases[] = {
        {"one.txt", 1, false},
        {"odd size.bin", 65506, false},
        {"empty", 0, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const long long id = AddFile(c.name, c.size);
        if (c.waitsForEmpty) {
            // A file recorded empty may still be being copied in: 3 s first.
            Settle();
            EXPECT_EQ(CachesOf(id), 0u);
            // Exact equality works because Settle() lets the engine finish its work without moving
            // the virtual clock, so the full wait is still ahead.
            EXPECT_EQ(Delay(id), CCommand::FILE_ZERO_DELAY);
            Advance(3, 3);
        }
        ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 1; })) << m_Log.All();
        const SCacheRequest cache = LastCache(id);
        EXPECT_EQ(cache.m_Path, PathOf(c.name));
        EXPECT_EQ(cache.m_ProjectId, "srv-P");
        EXPECT_EQ(cache.m_Size, c.size);
        EXPECT_EQ(State(id), CUploadFileCommand::UPLOAD_CACHING);

        // Time and size equal the row's, so the snapshot is accepted and the command goes on to
        // the push without a further call from the test.
        AnswerCache(id, 1000, c.size);
        ASSERT_TRUE(WaitFor([&] { return PushesOf(id) == 1; })) << m_Log.All();
        const SPushRequest push = LastPush(id);
        // A push names two paths: the user's file, which identifies it, and the store's copy,
        // which is what gets sent. Mixing them up would send a file the user may be writing to at
        // that moment.
        EXPECT_EQ(push.m_RequestCachePath, PathOf(c.name));
        EXPECT_EQ(push.m_CachePath, m_Folder.Path() + "/cache-" + std::to_string(id));
        EXPECT_EQ(push.m_LocalPath, "srv-P");
        EXPECT_EQ(push.m_Mtime, 1000);
        EXPECT_EQ(push.m_TransferSize, c.size);
        EXPECT_EQ(push.m_Offset, 0);
        EXPECT_EQ(push.m_MessageType, 158);
        EXPECT_EQ(push.m_Md5, "0123abcd");
        EXPECT_EQ(push.m_Extra, "");
        EXPECT_TRUE(push.m_Flag);
        // Equal to the project id because the file lies directly in the project's folder. For the
        // same reason "projectid" and "parentid" agree in the body.
        EXPECT_EQ(push.m_ServerParentId, "srv-P");
        EXPECT_EQ(push.m_ServerFileId, "");
        // Only the tail is compared, for example "/one.txt", so what comes before it is left open.
        // A path shorter than that tail would make substr() throw and fail the test.
        EXPECT_EQ(push.m_ProjectPath.substr(push.m_ProjectPath.size() - std::string(c.name).size() - 1),
                  std::string("/") + c.name);
        const StringMap params = PushParams(id);
        // What is left to send as the progress manager counts it (its figures move on its tick).
        const std::string progress = Read<std::string>([&] {
            const CProgressManager& manager = Engine().ProgressManager();
            return std::to_string(manager.SendCount()) + "/" + std::to_string(manager.SendSize());
        });
        // The whole map is compared, so an extra parameter fails as well as a missing one. For a
        // new file this also proves that no "fileid" and no "lut" is sent.
        const StringMap expected = {{"projectid", "srv-P"},     {"parentid", "srv-P"},
                                    {"filename", c.name},       {"size", std::to_string(c.size)},
                                    {"timestamp", "1000"},      {"offset", "0"},
                                    {"progress", progress},     {"metainfo", "01fe"},
                                    {"md5", "0123abcd"},        {"entropy", ""}};
        // The entropy text goes along unescaped, after every other parameter.
        EXPECT_NE(push.m_RequestBody.find(std::string("<entropy>") + kEntropy + "</entropy>\n</parameters>"),
                  std::string::npos)
            << push.m_RequestBody;
        // The entropy text was checked in the raw body above. As it is markup inside markup, its
        // parsed value says little, so it is blanked here to leave the other parameters
        // comparable.
        StringMap withoutEntropy = params;
        withoutEntropy["entropy"] = "";
        EXPECT_EQ(withoutEntropy, expected);
        EXPECT_EQ(State(id), CUploadFileCommand::UPLOAD_PUSHING);
        // The flag is stored in the row while the push runs. After an interruption it is what
        // tells the next attempt to ask for a resume offset, so it must be there before the answer
        // comes.
        EXPECT_TRUE(Row(id).flags & FLAG_UPLOAD);
        EXPECT_TRUE(PendingMd5("0123abcd"));

        AnswerPushed(id);
        // The row is read only after the command has gone. A read right after the answer could
        // still find the item as it was before the commit.
        ASSERT_TRUE(WaitFor([&] { return State(id) == -1; }));
        const SUploadRow row = Row(id);
        EXPECT_EQ(row.status, InSync);
        EXPECT_EQ(row.flags, 0u);
        EXPECT_EQ(row.fileId, "f" + std::to_string(id));
        EXPECT_EQ(row.lut, "77");
        EXPECT_EQ(row.md5, "0123abcd");
        // The next case uses the same MD5. An entry left behind here would let its check for a
        // pending content pass even if it had registered nothing.
        EXPECT_FALSE(PendingMd5("0123abcd"));
    }
    // Counted after all three commits, so it covers each answer that carried the key.
    EXPECT_EQ(m_Log.Count(kFileKey), 0u) << "a file key reached the log";
    EXPECT_TRUE(m_Uploads.Errors().empty());
}

TEST_F(UploadFileCommandTest, InAMergedFolderTheServiceIsAskedForTheContentFirst) {
    // The project's folder was merged with one on the service.
    Change(m_ProjectId, [](CSyncItem& folder) { folder.SetFlag(FLAG_MERGE); });
    // "committed" and "pushed" exclude each other. Where both are false the answer was unusable:
    // the file is neither linked nor sent, and the item has to stay dirty for a later attempt.
    struct SCase {
        const char* what;
        bool error;
        const char* answer;
        bool committed;
        bool pushed;
    } cases[] = {
        {"the service holds it", false, "fileid:fm1,lut:9", true, false},
        {"it exists under no id", false, "fileid:,lut:,error:EXISTS", true, false},
        {"an answer without an id", false, "fileid:,error:FAILURE", false, false},
        {"an answer that is no list", false, "holds-nothing", false, false},
        {"an error answer", true, "REJECTED;not here", false, true},
    };
    // Each case gets its own name, "m1.txt" to "m5.txt", because the items of earlier cases stay
    // in the folder, some of them still dirty.
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "m" + std::to_string(++n) + ".txt";
        const long long id = AddFile(name, 7);
        ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 1; }));
        // Taken before the snapshot is answered, because that answer may trigger the question at
        // once.
        const size_t asked = SentOf(198);
        AnswerCache(id, 1000, 7, "mmmm");
        ASSERT_TRUE(WaitFor([&] { return SentOf(198) == asked + 1; })) << m_Log.All();
        EXPECT_EQ(State(id), CUploadFileCommand::UPLOAD_PUSH_CHECK);
        StringMap question = LastSent(198);
        // The entropy text is left out of the comparison. Otherwise the question describes the
        // same snapshot as a push would, but without "offset" and "progress", since no content is
        // sent with it.
        question.erase("entropy");
        EXPECT_EQ(question, (StringMap{{"projectid", "srv-P"},
                                       {"parentid", "srv-P"},
                                       {"filename", name},
                                       {"size", "7"},
                                       {"timestamp", "1000"},
                                       {"metainfo", "01fe"},
                                       {"md5", "mmmm"}}));
        AnswerRequest(198, c.answer, c.error);
        if (c.pushed) {
            // An error answer to the question does not fail the upload; the file is simply sent.
            // The push stays unanswered here, as the case only has to show that it was made.
            ASSERT_TRUE(WaitFor([&] { return PushesOf(id) == 1; }));
            continue;
        }
        EXPECT_EQ(PushesOf(id), 0u);
        const SUploadRow row = Row(id);
        if (c.committed) {
            EXPECT_EQ(State(id), -1);
            EXPECT_EQ(row.status, InSync);
            EXPECT_EQ(row.md5, "mmmm");
            // The commit came from the question alone, so the agent side is told to give up the
            // item's transfer. The last entry is the one to look at, since an earlier committed
            // case left its own.
            EXPECT_EQ(m_Uploads.Aborts().back(), std::to_string(id) + ":" + PathOf(name));
        } else {
            // A dirty row without a service id is the state from which the upload can start again.
            // A commit on such an answer would mark a file as synced that the service may not
            // have.
            EXPECT_EQ(row.status, AgentDirty);
            EXPECT_EQ(row.fileId, "-");
        }
    }
    // One hit for the answer that is a list without an id. The answer that is no list is logged
    // with another text, checked next, so neither line counts for the other.
    EXPECT_EQ(m_Log.Count("Invalid push file response", 1), 1u);
    EXPECT_EQ(m_Log.Count("Invalid cl_sync_push_file_check response: holds-nothing", 1), 1u);
}

TEST_F(UploadFileCommandTest, FiftyUploadsAreActiveAtOnceAndAFileLockedByThisUserGoesFirst) {
    std::vector<long long> ids;
    // None of these snapshots is answered, so the fifty commands keep their active places for as
    // long as the test needs them.
    for (int i = 0; i < 50; ++i) ids.push_back(AddFile("a" + std::to_string(i), 2));
    ASSERT_TRUE(WaitFor([&] { return m_Uploads.Caches().size() == 50; }));
    // Added before the locked file, so going by arrival alone it would get the first free place.
    // Only the preferred list can let the other one overtake it.
    const long long waiting = AddFile("waiting", 2);
    // Locked by this user: the lock row is there before the scheduler sees the item.
    velko::testing::WriteFile(PathOf("locked by me"), "xx");
    const long long locked = Read<long long>([&] {
        // The lock row needs the id that Create() assigns, so it can only be written afterwards.
        // With the scheduler running, Create() would already queue the item, without its lock and
        // therefore in the ordinary list. After Resume() the item is handed over explicitly.
        Scheduler().Pause();
        CSyncItemPtr item = testing::NewItem(m_ProjectId, ITEM_TYPE_FILE, "locked by me", PERM_CREATE);
        item->set_mtime(1000);
        item->set_size(2);
        item->set_status(AgentDirty);
        item->set_flags(FLAG_NOTIFY_DIRTY);
        // The same 900 is given to the lock row below; this ties the item to its lock.
        item->set_lock_id(900);
        Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        CFileLock lock(item->id(), 900, 42, "user@example.com", 0, 1000, "", "", 0);
        lock.Create(Engine().ItemsDb().Connection());
        Scheduler().Resume();
        Scheduler().Process(item.Get());
        return item->id();
    });
    EXPECT_EQ(State(waiting), CUploadFileCommand::UPLOAD_DEFERRED);
    EXPECT_EQ(State(locked), CUploadFileCommand::UPLOAD_DEFERRED);
    // Deferred commands do not count as active: there are 52 uploads by now, and 50 places taken.
    EXPECT_EQ(Read<size_t>([&] { return Scheduler().ActiveCount(); }), 50u);
    EXPECT_EQ(CachesOf(waiting) + CachesOf(locked), 0u);
    // One finishes: the first place goes to the preferred list.
    AnswerCache(ids[0], 1000, 2);
    ASSERT_TRUE(WaitFor([&] { return PushesOf(ids[0]) == 1; }));
    // The commit frees a single place, so just one of the two waiting files can start.
    AnswerPushed(ids[0]);
    ASSERT_TRUE(WaitFor([&] { return CachesOf(locked) == 1; })) << m_Log.All();
    EXPECT_EQ(CachesOf(waiting), 0u);
    EXPECT_EQ(State(waiting), CUploadFileCommand::UPLOAD_DEFERRED);
}

TEST_F(UploadFileCommandTest, AnInterruptedUploadAboveOneMebibyteResumesFromTheServicesOffset) {
    // 2 << 20 is 2097152 bytes, twice the limit above which an offset is asked for.
    const int64_t big = 2 << 20;
    // An offset is used only if it comes as "offset=" and lies within the file. Of the unusable
    // answers, 99999999 is beyond 2097152, -5 is negative and the bare number lacks the key; these
    // and the empty one start from 0, so the whole file is sent. With exactly 1048576 bytes the
    // size is not above the limit and no question is asked.
    struct SCase {
        const char* what;
        int64_t size;
        const char* answer;  // null: no question asked
        int64_t offset;
    } cases[] = {
        {"offset= answer", big, "offset=524288", 524288},
        {"only the number", big, "524288", 0},
        {"empty answer", big, "", 0},
        {"offset beyond the size", big, "offset=99999999", 0},
        {"negative offset", big, "offset=-5", 0},
        {"exactly 1 MiB is pushed whole", 1 << 20, nullptr, 0},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fileId = "f-big-" + std::to_string(++n);
        // FLAG_UPLOAD on the new row stands for an earlier push that did not end. Together with
        // the size it brings up the question; the service's file id is needed to ask it.
        const long long id = AddFile("big" + std::to_string(n), c.size, FLAG_UPLOAD, fileId, PERM_UPDATE);
        ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 1; }));
        const size_t asked = SentOf(167);
        AnswerCache(id, 1000, c.size);
        if (c.answer) {
            ASSERT_TRUE(WaitFor([&] { return SentOf(167) == asked + 1; }));
            // The push must wait for the answer, because the offset goes into its body and cannot
            // be changed once it is sent.
            EXPECT_EQ(PushesOf(id), 0u);
            EXPECT_EQ(State(id), CUploadFileCommand::UPLOAD_PARTIAL_INFO);
            const StringMap question = LastSent(167);
            EXPECT_EQ(question, (StringMap{{"fileid", fileId},
                                           {"filesize", std::to_string(c.size)},
                                           {"timestamp", "1000"}}));
            AnswerRequest(167, c.answer);
        } else {
            // That something is not sent can be judged only once the engine has nothing left to
            // do; waiting for a count would prove nothing here.
            Settle();
            EXPECT_EQ(SentOf(167), asked);
        }
        ASSERT_TRUE(WaitFor([&] { return PushesOf(id) == 1; })) << m_Log.All();
        // The offset is given twice, once to the side that reads the copy and once in the body for
        // the service. If they differed, the content would be joined at the wrong place.
        EXPECT_EQ(LastPush(id).m_Offset, c.offset);
        EXPECT_EQ(PushParams(id)["offset"], std::to_string(c.offset));
        EXPECT_EQ(PushParams(id)["fileid"], fileId);
        EXPECT_EQ(PushParams(id)["lut"], "5");
    }
}

TEST_F(UploadFileCommandTest, AnInterruptedPushKeepsTheUploadFlagSoTheNextAttemptAsksForTheOffset) {
    const int64_t big = 3 << 20;
    const long long id = AddFile("movie", big, 0, "f-movie", PERM_UPDATE);
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 1; }));
    AnswerCache(id, 1000, big);
    ASSERT_TRUE(WaitFor([&] { return PushesOf(id) == 1; }));
    // The size is above the limit, but the row did not have FLAG_UPLOAD when the attempt began, so
    // there is nothing to resume.
    EXPECT_EQ(SentOf(167), 0u);  // the first attempt is whole
    // An interruption comes without a service error code. That sets it apart from the refusals in
    // the other tests, after which the flag is taken away.
    AnswerPush(id, os::kOperationInterrupted, {});
    EXPECT_TRUE(Row(id).flags & FLAG_UPLOAD);
    EXPECT_EQ(State(id), CUploadFileCommand::UPLOAD_REQUEST_CACHE);
    // Moves the clock by just the wait the command has chosen. The test does not fix its length,
    // only that the next attempt comes when it is over.
    Advance(Delay(id), Delay(id));
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 2; }));
    AnswerCache(id, 1000, big);
    ASSERT_TRUE(WaitFor([&] { return SentOf(167) == 1; }));
    // 1048576 of 3145728 bytes, so within the file and accepted as it is.
    AnswerRequest(167, "offset=1048576");
    ASSERT_TRUE(WaitFor([&] { return PushesOf(id) == 2; }));
    EXPECT_EQ(LastPush(id).m_Offset, 1048576);
}

// The engine stopped (or the agent was killed) while a file waited for its upload: the row is
// still dirty and the file unchanged, so no scan or watcher event brings it up again; the start
// itself must give it its command.
TEST_F(UploadFileCommandTest, AnUploadLeftWhenTheEngineStoppedIsTakenUpWhenItStartsAgain) {
    const long long id = AddFile("left.txt", 10);
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 1; }));
    // The snapshot request is left unanswered. The second core opens the same config folder and so
    // finds the root, the project and the dirty row in the database.
    m_Core->Halt();
    m_Core = std::make_unique<CTwoWaySyncCore>();
    m_Core->Initialize(nullptr, &m_Uploads, &m_Uploads, testing::MakeConfig(m_Folder.Path() + "/config"));
    Settle();
    ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    m_Core->SetConnected(true);
    Settle();
    // The agent object outlives the first core and keeps its record, so a count of 2 means one
    // request from each core.
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 2; })) << m_Log.All();
    EXPECT_EQ(State(id), CUploadFileCommand::UPLOAD_CACHING);
}

TEST_F(UploadFileCommandTest, PermissionNotAllowedOnThePushGivesOneNoticeAndWaitsForAChange) {
    const long long id = AddFile("report.doc", 10, 0, "f-report", PERM_UPDATE);
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 1; }));
    AnswerCache(id, 1000, 10, "aaaa");
    ASSERT_TRUE(WaitFor([&] { return PushesOf(id) == 1; }));
    // The status is the same kFailure as for "REJECTED" and "EXISTS" elsewhere; it is the code
    // under "error" that selects the handling.
    AnswerPush(id, os::kFailure, {{"error", "PERMISSION_NOT_ALLOWED"}, {"error-message", "no"}});
    EXPECT_EQ(State(id), CUploadFileCommand::UPLOAD_NOT_PERMITTED);
    EXPECT_EQ(m_Uploads.Denied(), (Strings{std::to_string(int(UPDATE_PERMISSIONS_DENIED)) + ":" + std::to_string(id)}));
    // The service refused the file, so there is no partial upload to resume and the flag must go.
    // Left set, it would make a later attempt ask for an offset.
    EXPECT_FALSE(Row(id).flags & FLAG_UPLOAD);
    EXPECT_FALSE(PendingMd5("aaaa"));
    EXPECT_TRUE(Read<bool>([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(id);
        // The item has the service id "f-report", so the result cannot come from a missing id. It
        // can only come from the upload that waits for its permission.
        return CUploadFileCommand::HasPermissionsIssue(&Engine(), item.Get());
    }));
    // The wait has no end of its own. If such a file kept its place, fifty of them would stop the
    // uploads altogether.
    EXPECT_EQ(Read<size_t>([&] { return Scheduler().ActiveCount(); }), 0u);
    // It waits: nothing is cached or pushed again, however long.
    Advance(1800, 600);
    EXPECT_EQ(CachesOf(id), 1u);
    EXPECT_EQ(PushesOf(id), 1u);
    EXPECT_EQ(m_Uploads.Denied().size(), 1u);
    // A new content of the file starts over.
    Change(id, [](CSyncItem& item) { item.set_mtime(1005); });
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 2; })) << m_Log.All();
    // Once a new snapshot has been requested the command no longer waits for a permission, so the
    // item is not listed as a violation any more.
    EXPECT_FALSE(Read<bool>([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(id);
        return CUploadFileCommand::HasPermissionsIssue(&Engine(), item.Get());
    }));
}

// The service took a new file's push and the agent stopped before committing its answer: sent
// again, the name is taken. Whether the service holds this content is asked once: holding it,
// the item is linked to it without a second push; otherwise the next refusal waits its 15 min.
// A file the service knows by id (a new version) asks nothing.
TEST_F(UploadFileCommandTest, ANewFileWhoseNameIsTakenAsksOnceWhetherTheServiceHoldsThisContent) {
    struct SCase {
        const char* what;
        const char* fileId;   // of the item before the push
        bool asked;           // the content check sent
        const char* answer;   // to it
        bool committed;
    } cases[] = {
        {"held there", "", true, "fileid:fh1,lut:9", true},
        {"held there under no id", "", true, "fileid:,lut:,error:EXISTS", true},
        {"other content there", "", true, "NOT_FOUND;content not held", false},
        {"a new version", "fv1", false, "", false},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "x" + std::to_string(++n) + ".txt";
        const long long id = AddFile(name, 5, 0, c.fileId);
        ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 1; })) << m_Log.All();
        AnswerCache(id, 1000, 5, "xxxx");
        ASSERT_TRUE(WaitFor([&] { return PushesOf(id) == 1; })) << m_Log.All();
        // The first push must not have asked anything; this count is the base for both the single
        // question and the case without one.
        const size_t asked = SentOf(198);
        AnswerPush(id, os::kFailure, {{"error", "EXISTS"}, {"error-message", "name in use"}});
        if (c.asked) {
            // The snapshot again, then the question instead of a push.
            ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 2; })) << m_Log.All();
            AnswerCache(id, 1000, 5, "xxxx");
            ASSERT_TRUE(WaitFor([&] { return SentOf(198) == asked + 1; })) << m_Log.All();
            EXPECT_EQ(LastSent(198).at("filename"), name);
            EXPECT_EQ(LastSent(198).at("md5"), "xxxx");
            EXPECT_EQ(PushesOf(id), 1u);
            // The error answer is written as "code;text", so the semicolon tells it from the
            // "key:value" lists and decides which kind of message is delivered.
            const bool refused = std::string(c.answer).find(';') != std::string::npos;
            AnswerRequest(198, c.answer, refused);
        }
        if (c.committed) {
            ASSERT_TRUE(WaitFor([&] { return State(id) == -1; })) << m_Log.All();
            EXPECT_EQ(Row(id).status, InSync);
            EXPECT_EQ(Row(id).md5, "xxxx");
            // Still the first push alone: the item was linked to the file the service already
            // held, and its content was not sent twice.
            EXPECT_EQ(PushesOf(id), 1u);
            continue;
        }
        if (c.asked) {
            // Pushed again and refused again: now the shared handling's wait, and no second question.
            ASSERT_TRUE(WaitFor([&] { return PushesOf(id) == 2; })) << m_Log.All();
            AnswerPush(id, os::kFailure, {{"error", "EXISTS"}, {"error-message", "name in use"}});
        }
        // 900 s are the 15 minutes of the shared handling. A new version gets them after its first
        // refusal, a new file with other content only after its second, once the question is used
        // up.
        EXPECT_EQ(Delay(id), 900);
        EXPECT_EQ(SentOf(198), asked + (c.asked ? 1 : 0));
        EXPECT_EQ(Row(id).status, AgentDirty);
    }
}

TEST_F(UploadFileCommandTest, RejectedBacksOffSoftNineTimesThenRejectsHard) {
    const long long id = AddFile("refused.txt", 4);
    // Each round starts with a new snapshot, so in round n both counts stand at n. The tenth
    // refusal is the last.
    for (int retry = 1; retry <= 10; ++retry) {
        SCOPED_TRACE(retry);
        ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == size_t(retry); })) << m_Log.All();
        AnswerCache(id, 1000, 4, "rrrr");
        ASSERT_TRUE(WaitFor([&] { return PushesOf(id) == size_t(retry); }));
        AnswerPush(id, os::kFailure, {{"error", "REJECTED"}, {"error-message", "refused"}});
        if (retry < 10) {
            EXPECT_EQ(State(id), CUploadFileCommand::UPLOAD_REQUEST_CACHE);
            EXPECT_EQ(Row(id).status, AgentDirty);
            // Unlike an interruption, a refusal clears the flag, so the next attempt sends the
            // file whole.
            EXPECT_FALSE(Row(id).flags & FLAG_UPLOAD);
            // The wait grows in a straight line with the number of refusals: the third one gives
            // three times ITEM_REJECTED_DELAY. The clock then stops one second short of it to
            // prove that nothing starts early.
            const double delay = retry * CCommand::ITEM_REJECTED_DELAY;
            EXPECT_EQ(Delay(id), delay);
            Advance(delay - 1, delay - 1);
            EXPECT_EQ(CachesOf(id), size_t(retry));
            Advance(1, 1);
        }
    }
    // After the tenth refusal no wait is set. The command ends and the row takes the status
    // DirtyRejected in place of AgentDirty.
    ASSERT_TRUE(WaitFor([&] { return State(id) == -1; }));
    EXPECT_EQ(Row(id).status, DirtyRejected);
    EXPECT_FALSE(Row(id).flags & FLAG_UPLOAD);
    // The shared handling finished it; what the upload registered went with it.
    EXPECT_FALSE(PendingMd5("rrrr"));
}

TEST_F(UploadFileCommandTest, AnUnreadableFileIsReportedAfterFortyFiveSecondsAndWithdrawnWhenReadable) {
    const long long id = AddFile("locked.xls", 8);
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 1; }));
    AnswerCache(id, 0, 0, "", os::kPermissionNotAllowed);
    EXPECT_EQ(State(id), CUploadFileCommand::UPLOAD_WAIT_ACTIVE);
    // The place is given up for the 60 s wait, so files that cannot be read do not keep readable
    // ones from uploading.
    EXPECT_EQ(Read<size_t>([&] { return Scheduler().ActiveCount(); }), 0u);
    EXPECT_TRUE(m_Uploads.Errors().empty());  // the first failure only arms the report
    EXPECT_EQ(Delay(id), CUploadFileCommand::UNREADABLE_RETRY_DELAY);
    Advance(59, 59);
    EXPECT_EQ(CachesOf(id), 1u);
    Advance(1, 1);
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 2; })) << m_Log.All();
    // The second failure comes 60 s after the first and so is past the 45 s limit. As the limit is
    // checked when a snapshot fails, the user hears of it now and not at 45 s sharp.
    AnswerCache(id, 0, 0, "", os::kPermissionNotAllowed);
    const std::string raised = "14 err=1 id=" + std::to_string(id);
    EXPECT_EQ(m_Uploads.Errors(), Strings{raised});
    // Reported once only.
    Advance(60, 60);
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 3; }));
    // At 120 s the file is still unreadable, but the command has marked the error as reported and
    // does not raise it again.
    AnswerCache(id, 0, 0, "", os::kPermissionNotAllowed);
    EXPECT_EQ(m_Uploads.Errors(), Strings{raised});
    // Readable again: the next snapshot withdraws it and the upload goes on.
    Advance(60, 60);
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 4; }));
    AnswerCache(id, 1000, 8);
    // The withdrawal follows from the accepted snapshot and does not wait for the push. Both
    // entries carry the same id, which ties the withdrawal to its error.
    EXPECT_EQ(m_Uploads.Errors(), (Strings{raised, "14 err=0 id=" + std::to_string(id)}));
    ASSERT_TRUE(WaitFor([&] { return PushesOf(id) == 1; }));
}

TEST_F(UploadFileCommandTest, AFileChangedWhileItWaitsWithItsSnapshotIsCachedAgain) {
    const long long id = AddFile("draft.txt", 5);
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 1; }));
    // The push waits for the connection with the snapshot taken.
    m_Core->SetConnected(false);
    Settle();
    // A snapshot needs no connection, so the answer is accepted offline; only the step after it
    // has to wait.
    AnswerCache(id, 1000, 5);
    EXPECT_EQ(State(id), CUploadFileCommand::UPLOAD_CACHED);
    EXPECT_EQ(PushesOf(id), 0u);
    // The user saves again meanwhile.
    velko::testing::WriteFile(PathOf("draft.txt"), "changed!");
    Change(id, [](CSyncItem& item) {
        item.set_mtime(1010);
        item.set_size(8);
    });
    // The new snapshot is requested while the engine is still offline. If the command kept the old
    // copy until the connection returned, it would push content that the row no longer describes.
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 2; })) << m_Log.All();
    EXPECT_EQ(LastCache(id).m_Size, 8);
    EXPECT_EQ(PushesOf(id), 0u);
    m_Core->SetConnected(true);
    Settle();
    // Answers with the new time and size. The values of the first snapshot would no longer match
    // the row.
    AnswerCache(id, 1010, 8);
    ASSERT_TRUE(WaitFor([&] { return PushesOf(id) == 1; }));
    EXPECT_EQ(LastPush(id).m_Mtime, 1010);
    EXPECT_EQ(LastPush(id).m_TransferSize, 8);
}

TEST_F(UploadFileCommandTest, AFileMovedWhileItIsCachedIsCachedAtItsNewPath) {
    const long long id = AddFile("old name.txt", 3);
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 1; }));
    // The move has to come while the snapshot is under way, since this is the state in which the
    // old request must be aborted. In another state the test would pass over that path.
    ASSERT_EQ(State(id), CUploadFileCommand::UPLOAD_CACHING);
    ::rename(PathOf("old name.txt").c_str(), PathOf("new name.txt").c_str());
    // As the local update records a rename of a file not yet on the service.
    Change(id, [](CSyncItem& item) {
        // The old name has to be saved before set_name() replaces it.
        item.set_server_name(item.name());
        item.set_name("new name.txt");
        item.SetFlag(FLAG_NOTIFY_RENAME);
    });
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 2; })) << m_Log.All();
    EXPECT_EQ(LastCache(id).m_Path, PathOf("new name.txt"));
    // The abort names the old path, because that is the one the running request was made for.
    EXPECT_EQ(m_Uploads.Aborts(), Strings{std::to_string(id) + ":" + PathOf("old name.txt")});
    EXPECT_EQ(m_Log.Count("Abort request cache file, path changed: " + PathOf("old name.txt") + " -> " +
                          PathOf("new name.txt")),
              1u);
    AnswerCache(id, 1000, 3);
    ASSERT_TRUE(WaitFor([&] { return PushesOf(id) == 1; }));
    // Never on the service under its old name: the pending rename is dropped and the new name sent.
    EXPECT_EQ(PushParams(id)["filename"], "new name.txt");
}

TEST_F(UploadFileCommandTest, AnUploadHeldByTheEncryptionGuardIsReleasedToTheSchedulerAndCompletes) {
    // Set before the file is added, because the guard is asked as soon as a snapshot is accepted.
    OnEngine([this] { Engine().EncryptionDetectionManager().SetHoldUploadsForTests(true); });
    const long long id = AddFile("held.txt", 6);
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 1; }));
    AnswerCache(id, 1000, 6);
    EXPECT_EQ(State(id), CUploadFileCommand::UPLOAD_HELD);
    // A hold can last for long, so the upload does not keep its active place meanwhile.
    EXPECT_EQ(Read<size_t>([&] { return Scheduler().ActiveCount(); }), 0u);
    EXPECT_EQ(Read<size_t>([&] { return Engine().EncryptionDetectionManager().HeldUploads(); }), 1u);
    // The command keeps the entropy text of its snapshot while it is held. The pointer is used
    // unchecked, as the state read above has shown that the command is there.
    EXPECT_EQ(Read<std::string>([&] {
                  auto* command = static_cast<CUploadFileCommand*>(Scheduler().FindCommand(id, UPLOAD_FILE_COMMAND));
                  return command->Entropy();
              }),
              kEntropy);
    // Time alone does not release a held upload; it needs the guard.
    Advance(600, 300);
    EXPECT_EQ(PushesOf(id), 0u);

    // The hold must be off before the released upload delivers its new snapshot. The guard is
    // asked again then and would otherwise hold it a second time.
    OnEngine([this] {
        Engine().EncryptionDetectionManager().SetHoldUploadsForTests(false);
        Engine().EncryptionDetectionManager().FireDelayTimerForTests();
    });
    EXPECT_EQ(m_Log.Count("OnDelayTimer, restarting: ItemId = " + std::to_string(id), 4), 1u);
    // The released upload starts over with a new snapshot and does not push the one it was held
    // with, as the file may have changed during the hold.
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 2; })) << m_Log.All();
    AnswerCache(id, 1000, 6);
    ASSERT_TRUE(WaitFor([&] { return PushesOf(id) == 1; }));
    AnswerPushed(id);
    ASSERT_TRUE(WaitFor([&] { return State(id) == -1; }));
    EXPECT_EQ(Row(id).status, InSync);
}

TEST_F(UploadFileCommandTest, AReleasedUploadThatFinishedMeanwhileIsNotTouched) {
    OnEngine([this] { Engine().EncryptionDetectionManager().SetHoldUploadsForTests(true); });
    const long long id = AddFile("gone.txt", 6);
    ASSERT_TRUE(WaitFor([&] { return CachesOf(id) == 1; }));
    AnswerCache(id, 1000, 6);
    ASSERT_EQ(State(id), CUploadFileCommand::UPLOAD_HELD);
    // The item goes while the guard still holds its upload; the next result for it ends the
    // command.
    OnEngine([&] {
        // Deleting the row does not tell the guard, which still has the command in its list. That
        // is the situation this test needs.
        CSyncItemPtr item = Engine().ItemsDb().Load(id);
        Engine().ItemsDb().Delete(item.Get(), NO_SYNC_OPERATION);
    });
    m_Core->OnUploadRequestAborted(id);
    Settle();
    // From here on the guard's pointer refers to a command that no longer exists.
    ASSERT_EQ(State(id), -1);
    // The hold is still on, but the timer works through the held uploads all the same. The
    // scheduler does not find this one, so only the "upload gone" line is logged and the pointer
    // is not followed.
    OnEngine([this] { Engine().EncryptionDetectionManager().FireDelayTimerForTests(); });
    EXPECT_EQ(m_Log.Count("OnDelayTimer, upload gone: ItemId = " + std::to_string(id), 3), 1u) << m_Log.All();
}

}  // namespace
}  // namespace velko::sync
