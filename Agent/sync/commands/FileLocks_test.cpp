// File locks on a started engine with the virtual clock: the service's lock and unlock requests,
// the lock state they leave (the row's status, the item operations the observers see) and what
// the scheduled "LockFileRequest" then does to the local file through the traits; the programs'
// lock and unlock commands with their one result per request.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/commands/LockFileCommand.h"
#include "Agent/sync/commands/LockFileRequest.h"
#include "Agent/sync/commands/LockUpdate.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/store/SyncProject.h"

namespace velko::sync {
namespace {

using testing::CEngineFixture;
using testing::MakeConfig;
using Strings = std::vector<std::string>;

constexpr long long kMe = 42;  // MakeConfig's user
constexpr long long kOther = 7;

// Records the local lock changes the traits ask for and the programs' lock results.
class CLockAgent : public testing::CRecordingAgent {
public:
    // Called when the local file itself is to be locked or unlocked; the returned value decides
    // whether the lock row moves on or the change is tried again later.
    bool RequestLockFile(const SLockRequest& request) override {
        std::lock_guard<std::mutex> g(m_SeenLock);
        m_Traits.push_back(std::string(request.m_RequestType == LOCK_REQ_LOCK_FILE ? "lock" : "unlock") + ":" +
                           request.m_Holder);
        return m_TraitsSucceed;
    }
    void NotifyLockRequestResult(const StringMap& params, ELockRequestResult result) override {
        // The engine calls these methods on its own thread while the tests read the lists from
        // theirs, so both sides take the mutex.
        std::lock_guard<std::mutex> g(m_SeenLock);
        auto tag = params.find("tag");
        // Gives texts such as a=0: the tag identifies the request, so a test sees which one got
        // which result, and a missing tag shows as a question mark.
        m_Results.push_back((tag == params.end() ? std::string("?") : tag->second) + "=" + std::to_string(int(result)));
    }
    Strings TakeTraits() {
        std::lock_guard<std::mutex> g(m_SeenLock);
        // Empties the list as it returns it, so each check sees only the calls made since the
        // previous one.
        return std::exchange(m_Traits, {});
    }
    size_t ResultCount() {
        std::lock_guard<std::mutex> g(m_SeenLock);
        return m_Results.size();
    }
    Strings TakeResults() {
        std::lock_guard<std::mutex> g(m_SeenLock);
        return std::exchange(m_Results, {});
    }
    void SetTraitsSucceed(bool value) {
        std::lock_guard<std::mutex> g(m_SeenLock);
        m_TraitsSucceed = value;
    }

private:
    std::mutex m_SeenLock;
    Strings m_Traits;             // guarded by m_SeenLock
    Strings m_Results;            // guarded by m_SeenLock
    bool m_TraitsSucceed = true;  // guarded by m_SeenLock
};

// The operations of the watched item's updates, engine thread only.
class COperations : public CItemsDbClient {
public:
    void OnItemPreUpdate(CSyncItem* item, ESyncOperation operation) override {
        if (item->id() == m_ItemId) m_Operations.push_back(operation);
    }
    long long m_ItemId = 0;
    std::vector<int> m_Operations;
};

// Starts an engine with one master root, a project P and its file a.txt, which has the server id
// f1, and leaves that file unlocked and in sync. Tests bring in a lock by a service request, by a
// command or by writing the row directly, then read back the traces it leaves: the row's status,
// the item operations and the calls to the traits.
class FileLocksTest : public ::testing::Test, public CEngineFixture {
protected:
    void SetUp() override {
        OfferCommandKinds();
        // m_Agent2 fills both agent arguments, so messages to the service, trait calls and lock
        // results all land in one recorder.
        m_Core->Initialize(nullptr, &m_Agent2, &m_Agent2, MakeConfig(m_Folder.Path()));
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        const std::string root = m_Folder.File("mpf");
        const long long rootId = m_Core->CreateMasterProjectFolder(FS_TYPE_REGULAR, root, true);
        ASSERT_GT(rootId, 0);
        OnEngine([&] {
            CSyncProjectPtr project(new CSyncProject());
            project->set_root_id(rootId);
            project->set_name("P");
            CSyncItemPtr folder(new CSyncItem(ITEM_TYPE_FOLDER, "P"));
            folder->set_parent_id(0);
            folder->set_mtime(10);
            folder->set_size(0);
            folder->set_status(InSync);
            folder->set_flags(0);
            folder->set_permissions(PERM_UPDATE);
            folder->set_srv_file_id("srv-P");
            Engine().ItemsDb().CreateProject(project.Get(), folder.Get(), SRV_PROJECT_CREATE);
            CSyncItemPtr file(new CSyncItem(ITEM_TYPE_FILE, "a.txt"));
            // CreateProject above has to run first, as the file's row refers to the id the folder
            // got there.
            file->set_parent_id(folder->id());
            file->set_status(InSync);
            file->set_flags(0);
            file->set_size(1);
            file->set_mtime(10);
            file->set_permissions(PERM_UPDATE);
            file->set_srv_file_id("f1");
            file->set_srv_lut("5");
            file->set_md5("m1");
            Engine().ItemsDb().Create(file.Get(), NO_SYNC_OPERATION);
            m_FileId = file->id();
            // The observer is added last, so the creation of the rows themselves is not recorded.
            m_Ops.m_ItemId = m_FileId;
            Engine().ItemsDb().AddClient(&m_Ops);
        });
        // The engine learns of the root's project folder in its own time; a test must not start
        // before that.
        ASSERT_TRUE(WaitFor([&] { return Read<bool>([&] { return bool(Engine().ProjectFolders().ProjectFolder(rootId)); }); }));
        m_Path = root + "/P/a.txt";
    }
    void TearDown() override {
        OnEngine([&] { Engine().ItemsDb().RemoveClient(&m_Ops); });
        m_Core->Halt();
    }

    // The row's status, none without a lock.
    std::optional<int32_t> Status1() {
        return Read<std::optional<int32_t>>([&]() -> std::optional<int32_t> {
            CSyncItemPtr item = Engine().ItemsDb().Load(m_FileId);
            if (!item->has_lock_id()) return std::nullopt;
            return CFileLock(Engine().ItemsDb().Connection(), m_FileId).status();
        });
    }
    // Gives the file a lock row as a test state, without telling the scheduler. Engine thread:
    // a row that asks for local work must meet its event in the same engine call, before a
    // scheduler turn can act on it.
    void SetRowOnEngine(std::optional<int32_t> status, long long holder, long expires = 0) {
        // Row and item reference change together, so no reader meets a lock id without its lock.
        sqlite3x::sqlite3_transaction transaction(Engine().SyncDb());
        CSyncItemPtr item = Engine().ItemsDb().Load(m_FileId);
        if (item->has_lock_id()) {
            item->set_lock_id_null();
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        }
        if (status) {
            CFileLock lock(m_FileId, 900, holder, holder == kMe ? "me" : "someone", expires, 1, "velko", "", *status);
            // The row is written before the item points to it. Its id 900 is what the unlock test
            // expects to see sent.
            lock.Create(Engine().ItemsDb().Connection());
            item->set_lock_id(900);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        }
        transaction.commit();
        // The updates made here would otherwise show up at the front of the operations a test
        // expects.
        m_Ops.m_Operations.clear();
    }
    void SetRow(std::optional<int32_t> status, long long holder, long expires = 0) {
        OnEngine([&] { SetRowOnEngine(status, holder, expires); });
    }
    std::vector<int> TakeOperations() {
        return Read<std::vector<int>>([&] { return std::exchange(m_Ops.m_Operations, {}); });
    }
    // The engine's answers to the service: "ok" or the error code.
    Strings Answers() {
        Strings out;
        for (const std::string& call : m_Agent2.Calls()) {
            // Message 32 is the positive answer and 4 the error one, whose last argument is the
            // code. For a call that ends in ,SYNC_ERROR) the two subtracted characters are the
            // comma and the closing bracket, which leaves SYNC_ERROR.
            if (call.rfind("SendClientMessage(32,", 0) == 0) out.push_back("ok");
            else if (call.rfind("SendClientMessage(4,", 0) == 0)
                out.push_back(call.substr(call.rfind(',') + 1, call.size() - call.rfind(',') - 2));
        }
        return out;
    }
    size_t LockCommands() {
        // Gives 1 or 0, for whether the item has a scheduled lock command, not a count.
        return Read<size_t>([&] { return Engine().UpdateScheduler().FindCommand(m_FileId, LOCK_FILE_REQUEST) ? 1 : 0; });
    }

    CLockAgent m_Agent2;
    COperations m_Ops;
    long long m_FileId = 0;
    std::string m_Path;
};

// The SRV_ events reach CLockUpdate with true as the origin argument and the OWN_ events with
// false; that alone separates SRV_FILE_LOCKED from CL_FILE_LOCKED in the table.
enum EEvent { SRV_LOCK_OTHER, SRV_LOCK_ME, SRV_UNLOCK, OWN_LOCK_GRANTED, OWN_UNLOCK_DONE };

// Each case puts one row in place, applies one event and checks two moments: the status before the
// scheduler has run, and the status once the scheduled command has worked. For the first case that
// is LOCK_SRV, then LOCKED after the traits were asked for lock:someone. A lock held by kMe
// settles in UNLOCKED, and the traits are never asked to lock the file for it.
TEST_F(FileLocksTest, LockStateTable) {
    constexpr int kNone = -1;
    struct SCase {
        const char* what;
        int row;  // status of the row before, kNone for no row
        long long holder;
        EEvent event;
        int after;                // status right after the event
        std::vector<int> ops;     // item operations of the event and of the local change
        Strings traits;           // local lock changes asked of the traits
        int settled;              // status once the lock command ran
    } cases[] = {
        {"another user's lock is applied", kNone, 0, SRV_LOCK_OTHER, FILE_LOCK_LOCK_SRV, {NO_SYNC_OPERATION, SRV_FILE_LOCKED},
         {"lock:someone"}, FILE_LOCK_LOCKED},
        {"own lock announced is only recorded", kNone, 0, SRV_LOCK_ME, FILE_LOCK_UNLOCKED, {SRV_FILE_LOCKED}, {},
         FILE_LOCK_UNLOCKED},
        {"own lock granted is only recorded", kNone, 0, OWN_LOCK_GRANTED, FILE_LOCK_UNLOCKED, {CL_FILE_LOCKED}, {},
         FILE_LOCK_UNLOCKED},
        {"own lock announced while locked locally", FILE_LOCK_LOCKED, kOther, SRV_LOCK_ME, FILE_LOCK_UNLOCK_OWN_SRV,
         {NO_SYNC_OPERATION, SRV_FILE_UNLOCKED}, {"unlock:me"}, FILE_LOCK_UNLOCKED},
        {"own lock granted while locked locally", FILE_LOCK_LOCKED, kOther, OWN_LOCK_GRANTED, FILE_LOCK_UNLOCK_OWN_CL,
         {NO_SYNC_OPERATION, CL_FILE_UNLOCKED}, {"unlock:me"}, FILE_LOCK_UNLOCKED},
        {"pending bit dropped by the assignment", FILE_LOCK_LOCKED | kPendingUnlockCommand, kOther, SRV_LOCK_ME,
         FILE_LOCK_UNLOCK_OWN_SRV, {NO_SYNC_OPERATION, SRV_FILE_UNLOCKED}, {"unlock:me"}, FILE_LOCK_UNLOCKED},
        {"another user's lock renewed while locked", FILE_LOCK_LOCKED, kOther, SRV_LOCK_OTHER, FILE_LOCK_LOCKED,
         {SRV_FILE_LOCKED}, {}, FILE_LOCK_LOCKED},
        {"renewed while locked keeps the pending bit", FILE_LOCK_LOCKED | kPendingUnlockCommand, kOther,
         SRV_LOCK_OTHER, FILE_LOCK_LOCKED | kPendingUnlockCommand, {SRV_FILE_LOCKED}, {},
         FILE_LOCK_LOCKED | kPendingUnlockCommand},
        {"own lock taken over by another user", FILE_LOCK_UNLOCKED, kMe, SRV_LOCK_OTHER, FILE_LOCK_LOCK_SRV,
         {NO_SYNC_OPERATION, SRV_FILE_LOCKED}, {"lock:someone"}, FILE_LOCK_LOCKED},
        {"release of a lock applied locally", FILE_LOCK_LOCKED, kOther, SRV_UNLOCK, FILE_LOCK_UNLOCK_SRV,
         {SRV_FILE_UNLOCKED}, {"unlock:someone"}, kNone},
        {"own release of a lock applied locally", FILE_LOCK_LOCKED, kOther, OWN_UNLOCK_DONE, FILE_LOCK_UNLOCK_CL,
         {CL_FILE_UNLOCKED}, {"unlock:someone"}, kNone},
        {"never-applied lock released at once", FILE_LOCK_LOCK_SRV, kOther, SRV_UNLOCK, kNone, {SRV_FILE_UNLOCKED}, {},
         kNone},
        {"own lock released", FILE_LOCK_UNLOCKED, kMe, SRV_UNLOCK, kNone, {SRV_FILE_UNLOCKED}, {}, kNone},
        {"own release of an own lock", FILE_LOCK_UNLOCKED, kMe, OWN_UNLOCK_DONE, kNone, {CL_FILE_UNLOCKED}, {}, kNone},
        {"release without a lock", kNone, 0, SRV_UNLOCK, kNone, {}, {}, kNone},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A command left from the previous case would otherwise act on the new row.
        ASSERT_TRUE(WaitFor([&] { return LockCommands() == 0; }));
        m_Agent2.TakeTraits();
        // The row, the event and its state, before the scheduler has run anything.
        std::optional<int32_t> after;
        OnEngine([&] {
            SetRowOnEngine(c.row == kNone ? std::nullopt : std::optional<int32_t>(c.row), c.holder);
            CSyncItemPtr item = Engine().ItemsDb().Load(m_FileId);
            sqlite3x::sqlite3_transaction transaction(Engine().SyncDb());
            CLockUpdate update(&Engine());
            switch (c.event) {
                case SRV_LOCK_OTHER: update.LockFile(*item, true, 901, kOther, "someone", 1, "", "", 0); break;
                case SRV_LOCK_ME: update.LockFile(*item, true, 901, kMe, "me", 1, "", "", 0); break;
                case OWN_LOCK_GRANTED: update.LockFile(*item, false, 901, kMe, "me", 1, "", "", 0); break;
                case SRV_UNLOCK: update.UnlockFile(*item, true); break;
                case OWN_UNLOCK_DONE: update.UnlockFile(*item, false); break;
            }
            transaction.commit();
            if (item->has_lock_id()) after = CFileLock(Engine().ItemsDb().Connection(), m_FileId).status();
            // Lets the scheduler look at the item now that its status has been read; from here on
            // the local lock change may run.
            Engine().UpdateScheduler().Process(item.Get());
        });
        EXPECT_EQ(after.value_or(kNone), c.after);
        ASSERT_TRUE(WaitFor([&] { return LockCommands() == 0; }));
        Settle();
        EXPECT_EQ(Status1().value_or(kNone), c.settled);
        EXPECT_EQ(TakeOperations(), c.ops);
        EXPECT_EQ(m_Agent2.TakeTraits(), c.traits);
    }
}

// The order of the cases counts: the first leaves a lock, the second removes it, and the rest
// start without one, so -1 shows that a refused request has written no lock to the file.
TEST_F(FileLocksTest, TheServiceRequestsAnswerAndCheckTheirParameters) {
    // A known id of the wrong kind and an unknown id are told apart: the project's own folder
    // gives SYNC_ERROR, while the id nope gives FILE_NOT_FOUND.
    struct SCase {
        const char* what;
        bool lock;
        StringMap params;
        const char* answer;
        int settled;
    } cases[] = {
        {"lock of another user", true,
         {{"projectid", "srv-P"}, {"fileid", "f1"}, {"lockid", "77"}, {"user", "someone@x"}, {"userid", "7"}},
         "ok", FILE_LOCK_LOCKED},
        {"unlock", false, {{"projectid", "srv-P"}, {"fileid", "f1"}}, "ok", -1},
        {"lock without a holder", true, {{"projectid", "srv-P"}, {"fileid", "f1"}, {"lockid", "77"}, {"userid", "7"}},
         "INVALID_PARAMETER", -1},
        {"lock id that is no number", true,
         {{"projectid", "srv-P"}, {"fileid", "f1"}, {"lockid", "x"}, {"user", "u"}, {"userid", "7"}},
         "INVALID_PARAMETER", -1},
        {"lock of an unknown file", true,
         {{"projectid", "srv-P"}, {"fileid", "nope"}, {"lockid", "1"}, {"user", "u"}, {"userid", "7"}},
         "FILE_NOT_FOUND", -1},
        {"lock of a folder", true,
         {{"projectid", "srv-P"}, {"fileid", "srv-P"}, {"lockid", "1"}, {"user", "u"}, {"userid", "7"}},
         "SYNC_ERROR", -1},
        {"unlock without a project", false, {{"fileid", "f1"}}, "INVALID_PARAMETER", -1},
        {"unlock of an unknown file", false, {{"projectid", "srv-P"}, {"fileid", "nope"}}, "FILE_NOT_FOUND", -1},
    };
    uint32_t msgId = 500;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = Answers().size();
        ++msgId;
        // Cleared so that the search for the user name below covers this request alone.
        m_Log.Clear();
        if (c.lock) m_Core->ProcessLockFile(msgId, c.params);
        else m_Core->ProcessUnlockFile(msgId, c.params);
        ASSERT_TRUE(WaitFor([&] { return Answers().size() == before + 1; }));
        // Without an expiry the applied lock needs no further command; the next case must not find
        // one still at work.
        ASSERT_TRUE(WaitFor([&] { return LockCommands() == 0; }));
        EXPECT_EQ(Answers().back(), c.answer);
        EXPECT_EQ(Status1().value_or(-1), c.settled);
        // The holder's user name stays out of the log.
        EXPECT_EQ(m_Log.Count("someone@x"), 0u) << m_Log.All();
    }
    // An empty lock type is stored as the default type.
    m_Core->ProcessLockFile(600, {{"projectid", "srv-P"}, {"fileid", "f1"}, {"lockid", "78"}, {"user", "u"},
                                  {"userid", "7"}, {"locktype", ""}});
    Settle();
    EXPECT_EQ(Read<std::string>([&] { return CFileLock(Engine().ItemsDb().Connection(), m_FileId).lock_type(); }),
              DEFAULT_LOCK_TYPE);
}

// The keepfor value counts in seconds from the request: after 58 the lock still holds, after 58 +
// 3 = 61 it is gone, and the local file has been unlocked without a word from the service.
TEST_F(FileLocksTest, ALockKeptFor60SecondsIsRemovedWhenItExpires) {
    m_Core->ProcessLockFile(1, {{"projectid", "srv-P"}, {"fileid", "f1"}, {"lockid", "77"}, {"user", "someone"},
                                {"userid", "7"}, {"keepfor", "60"}});
    ASSERT_TRUE(WaitFor([&] { return Status1() == FILE_LOCK_LOCKED; }));
    const long expires = Read<long>([&] { return CFileLock(Engine().ItemsDb().Connection(), m_FileId).expires(); });
    EXPECT_EQ(m_Agent2.TakeTraits(), Strings{"lock:someone"});
    // The command sleeps until the expiry.
    EXPECT_EQ(LockCommands(), 1u);
    Advance(58);
    EXPECT_EQ(Status1(), FILE_LOCK_LOCKED);
    EXPECT_TRUE(m_Agent2.TakeTraits().empty());
    Advance(3);
    ASSERT_TRUE(WaitFor([&] { return !Status1().has_value(); }));
    EXPECT_EQ(m_Agent2.TakeTraits(), Strings{"unlock:someone"});
    ASSERT_TRUE(WaitFor([&] { return LockCommands() == 0; }));
    EXPECT_GT(expires, 0);
}

// The row carries both the pending bit and an expiry, to show which one wins: the lock is released
// at once, with no step of the clock, and the row disappears.
TEST_F(FileLocksTest, APendingUnlockWithAnExpiryIsHandledAsAnUnlockAndForgotten) {
    OnEngine([&] {
        SetRowOnEngine(FILE_LOCK_UNLOCKED | kPendingUnlockCommand, kMe, /*expires=*/2000000000);
        CSyncItemPtr item = Engine().ItemsDb().Load(m_FileId);
        Engine().UpdateScheduler().Process(item.Get());
    });
    ASSERT_TRUE(WaitFor([&] { return !Status1().has_value(); }));
    EXPECT_EQ(m_Agent2.TakeTraits(), Strings{"unlock:me"});
    EXPECT_EQ(TakeOperations(), (std::vector<int>{CL_FILE_UNLOCKED}));
}

// The first try fails at once and the row stays LOCK_SRV, which marks the local change as still
// owed. Nothing happens at 9 seconds; by 9 + 2 = 11 the second try has succeeded and the row
// becomes LOCKED.
TEST_F(FileLocksTest, ALocalLockTheTraitsRefuseIsTriedAgainEvery10Seconds) {
    m_Agent2.SetTraitsSucceed(false);
    m_Core->ProcessLockFile(1, {{"projectid", "srv-P"}, {"fileid", "f1"}, {"lockid", "77"}, {"user", "someone"},
                                {"userid", "7"}});
    ASSERT_TRUE(WaitFor([&] { return m_Agent2.TakeTraits().size() == 1; }));
    EXPECT_EQ(Status1(), FILE_LOCK_LOCK_SRV);
    Advance(9);
    EXPECT_TRUE(m_Agent2.TakeTraits().empty());
    // Changed before the clock passes the 10 seconds, so the next try already succeeds.
    m_Agent2.SetTraitsSucceed(true);
    Advance(2);
    ASSERT_TRUE(WaitFor([&] { return Status1() == FILE_LOCK_LOCKED; }));
    EXPECT_EQ(m_Agent2.TakeTraits(), Strings{"lock:someone"});
}

// The lock is stored although the file is in conflict, but the traits are not asked. The command
// stays scheduled and looks again, so within 11 seconds of the flag being cleared the local lock
// follows without another request.
TEST_F(FileLocksTest, AFileInConflictIsLockedLocallyOnlyOnceTheConflictIsResolved) {
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(m_FileId);
        item->set_flags(item->flags() | FLAG_CONFLICT);
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    });
    m_Core->ProcessLockFile(1, {{"projectid", "srv-P"}, {"fileid", "f1"}, {"lockid", "77"}, {"user", "someone"},
                                {"userid", "7"}});
    ASSERT_TRUE(WaitFor([&] { return Status1() == FILE_LOCK_LOCK_SRV; }));
    Advance(11);
    EXPECT_EQ(Status1(), FILE_LOCK_LOCK_SRV);
    EXPECT_TRUE(m_Agent2.TakeTraits().empty());
    EXPECT_EQ(LockCommands(), 1u);
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(m_FileId);
        item->set_flags(item->flags() & ~uint32_t(FLAG_CONFLICT));
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    });
    Advance(11);
    ASSERT_TRUE(WaitFor([&] { return Status1() == FILE_LOCK_LOCKED; }));
    EXPECT_EQ(m_Agent2.TakeTraits(), Strings{"lock:someone"});
}

// --- the programs' lock and unlock commands ---------------------------------------------------

class LockCommandsTest : public FileLocksTest {
protected:
    void SetUp() override {
        FileLocksTest::SetUp();
        // These commands send requests to the service and are refused without a connection, as a
        // test below shows.
        m_Core->SetConnected(true);
        Settle();
    }
    StringMap Params(const std::string& tag) { return {{"command", "lock"}, {"path", m_Path}, {"tag", tag}}; }
    // The commands run from the scheduler's timer: wait until the request is sent or answered.
    void Lock(const std::string& tag, const std::string& path = {}) {
        const size_t before = Progress();
        m_Core->RequestLockFile(path.empty() ? m_Path : path, "", "", 0, Params(tag));
        Settle();
        // Queued covers the cases in which nothing is sent or reported: a request joined to a
        // waiting command and an unlock put off until an upload. The result of the wait is not
        // checked here; the test's own expectations are.
        WaitFor([&] { return Progress() > before || Queued(); });
        Settle();
    }
    void Unlock(const std::string& tag) {
        const size_t before = Progress();
        m_Core->RequestUnlockFile(m_Path, Params(tag));
        Settle();
        WaitFor([&] { return Progress() > before || Queued(); });
        Settle();
    }
    // Lock and unlock requests sent plus results reported (peeked). The requests of connecting
    // (the project list and others) can go out late on a busy machine and say nothing of the
    // command waited for.
    size_t Progress() { return SentIds(185).size() + SentIds(186).size() + m_Agent2.ResultCount(); }
    // A lock or unlock command is there and waits for its answer or its delay.
    bool Queued() {
        return Read<bool>([&] {
            for (const char* kind : {CLockFileCommand::LOCK_FILE_COMMAND, CUnlockFileCommand::UNLOCK_FILE_COMMAND}) {
                auto* command = static_cast<CAgentCommand*>(Engine().UpdateScheduler().FindCommand(m_FileId, kind));
                // A response id other than 0 means the request is out and its reply pending; a
                // fire time more than 1 ahead of now means the command is sleeping. A command
                // about to run meets neither, and the wait goes on.
                if (command && (command->ResponseMsgId() != 0 || command->m_NextFireTime > platform::Clock().Now() + 1))
                    return true;
            }
            return false;
        });
    }
    // The message ids of the requests of that type sent so far (the recording agent numbers
    // every request from 1).
    std::vector<uint32_t> SentIds(uint16_t type) {
        std::vector<uint32_t> ids;
        auto sent = m_Agent2.Sent();
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i].type == type) ids.push_back(uint32_t(i + 1));
        return ids;
    }
    void Reply(uint32_t msgId, bool ok, const std::string& body) {
        // Type 5 delivers a success reply and type 7 an error one, whose body holds the code
        // before the semicolon.
        m_Core->HandleResponseMessage(ok ? 5 : 7, msgId, body.data(), uint32_t(body.size()));
        Settle();
    }
    void SetItem(const std::function<void(CSyncItem&)>& change) {
        OnEngine([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(m_FileId);
            change(*item);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        });
    }
};

// The number after the tag is the result code: 0 for a lock obtained, 5 for one held already, 4
// for a refusal and 1 for other failures. A positive reply without a lock id fails too, as there
// is no id to store.
TEST_F(LockCommandsTest, EachLockRequestGetsOneResult) {
    struct SCase {
        const char* what;
        bool ok;
        const char* reply;  // null: no reply, the 420 s pass
        Strings results;
        int row;
    } cases[] = {
        {"granted", true, "lockid:77", {"a=0"}, FILE_LOCK_UNLOCKED},
        {"granted without a lock id", true, "other:1", {"a=1"}, -1},
        {"already locked", false, "EXISTS;locked by someone", {"a=5"}, -1},
        {"refused", false, "REJECTED;no", {"a=4"}, -1},
        {"any other error", false, "FAILURE;oops", {"a=1"}, -1},
        {"no answer in 420 s", true, nullptr, {"a=1"}, -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the lock of the granted case, so that every case asks for a free file.
        SetRow(std::nullopt, 0);
        Lock("a");
        auto ids = SentIds(185);
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(m_Agent2.Sent()[ids.back() - 1].params.at("fileid"), "f1");
        EXPECT_EQ(m_Agent2.Sent()[ids.back() - 1].params.at("lut"), "5");
        if (c.reply) Reply(ids.back(), c.ok, c.reply);
        else Advance(421, 10);
        // A new request would be merged into a command that is still there, so the next case waits
        // until this one is gone.
        ASSERT_TRUE(WaitFor([&] { return !Read<bool>([&] {
            return Engine().UpdateScheduler().FindCommand(m_FileId, CLockFileCommand::LOCK_FILE_COMMAND) != nullptr; }); }));
        EXPECT_EQ(m_Agent2.TakeResults(), c.results);
        // Only a complete grant leaves a row. Its status is UNLOCKED because the user's own lock
        // changes nothing on the local file.
        EXPECT_EQ(Status1().value_or(-1), c.row);
    }
}

// Goes through the obstacles one after another: a path without an item, a file without srv_lut, no
// connection and a stopped engine. Each request is answered straight away, and the last line
// confirms that no lock request went out.
TEST_F(LockCommandsTest, RequestsThatCannotBeSentAreAnsweredAtOnce) {
    Lock("unknown path", m_Path + ".none");
    EXPECT_EQ(m_Agent2.TakeResults(), Strings{"unknown path=1"});
    // The server id f1 stays in place; a missing srv_lut alone makes the file count as not on the
    // service.
    SetItem([](CSyncItem& item) { item.set_srv_lut_null(); });
    Lock("not on the service");
    EXPECT_EQ(m_Agent2.TakeResults(), Strings{"not on the service=3"});
    SetItem([](CSyncItem& item) { item.set_srv_lut("5"); });
    m_Core->SetConnected(false);
    Settle();
    Lock("disconnected");
    EXPECT_EQ(m_Agent2.TakeResults(), Strings{"disconnected=1"});
    // Gives 3 rather than 1: the missing lock is noticed although the connection is gone as well.
    Unlock("unlock disconnected");
    EXPECT_EQ(m_Agent2.TakeResults(), Strings{"unlock disconnected=3"});  // no lock to release
    OnEngine([&] { Engine().StopEngine(); });
    Lock("stopped");
    Unlock("unlock stopped");
    EXPECT_EQ(m_Agent2.TakeResults(), (Strings{"stopped=1", "unlock stopped=1"}));
    EXPECT_TRUE(SentIds(185).empty());
}

// Both calls name the same file, and the first command is still waiting for its reply. One message
// goes out, and its single reply ends both requests with the same code, in the order they were
// made.
TEST_F(LockCommandsTest, ARequestMergedIntoAQueuedCommandGetsThatCommandsResult) {
    Lock("first");
    Lock("second");
    ASSERT_EQ(SentIds(185).size(), 1u);
    Reply(SentIds(185).back(), false, "EXISTS;x");
    EXPECT_EQ(m_Agent2.TakeResults(), (Strings{"first=5", "second=5"}));
}

TEST_F(LockCommandsTest, AStoppedEngineAnswersTheCommandsItDrops) {
    Lock("waiting");
    ASSERT_EQ(SentIds(185).size(), 1u);
    // The request has been sent but not answered. Dropping the command on restart must still
    // report a failure, or the program that asked would get no result.
    OnEngine([&] { Engine().RestartEngine(); });
    EXPECT_EQ(m_Agent2.TakeResults(), Strings{"waiting=1"});
}

// NOT_FOUND leaves nothing to release on the service, so the local row goes too and the program
// gets 0. A FAILURE reply keeps the row, since the service may still hold the lock.
TEST_F(LockCommandsTest, UnlockReleasesAndNotFoundCountsAsReleased) {
    struct SCase {
        const char* what;
        bool ok;
        const char* reply;
        Strings results;
        int row;
    } cases[] = {
        {"released", true, "", {"u=0"}, -1},
        {"the service has no such lock", false, "NOT_FOUND;gone", {"u=0"}, -1},
        {"refused", false, "FAILURE;x", {"u=1"}, FILE_LOCK_UNLOCKED},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetRow(FILE_LOCK_UNLOCKED, kMe);
        Unlock("u");
        auto ids = SentIds(186);
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(m_Agent2.Sent()[ids.back() - 1].params.at("lockid"), "900");
        Reply(ids.back(), c.ok, c.reply);
        EXPECT_EQ(m_Agent2.TakeResults(), c.results);
        EXPECT_EQ(Status1().value_or(-1), c.row);
    }
}

// The release waits while the file is AgentDirty: the tries at 0 and about 300 seconds send
// nothing, and the one that follows the return to InSync does. Meanwhile the pending bit in the
// row records the wish.
TEST_F(LockCommandsTest, AnUnlockOfAModifiedOwnLockedFileWaitsForItsUpload) {
    SetRow(FILE_LOCK_UNLOCKED, kMe);
    SetItem([](CSyncItem& item) { item.set_status(AgentDirty); });
    Unlock("u");
    EXPECT_TRUE(SentIds(186).empty());
    EXPECT_EQ(Status1(), FILE_LOCK_UNLOCKED | kPendingUnlockCommand);
    // These 290 seconds end before the retry; the 20 added below reach 310 and so pass it.
    Advance(290, 10);
    EXPECT_TRUE(SentIds(186).empty());
    // Still modified at the retry: the pending bit the first try set must not make the lock
    // look like someone else's, or the release would overtake the upload.
    Advance(20, 10);
    EXPECT_TRUE(SentIds(186).empty()) << m_Log.All();
    EXPECT_EQ(Status1(), FILE_LOCK_UNLOCKED | kPendingUnlockCommand);
    // Plays the part of the finished upload; the command notices it at its next try, within the
    // 300 seconds that follow.
    SetItem([](CSyncItem& item) { item.set_status(InSync); });
    Advance(300, 10);
    ASSERT_TRUE(WaitFor([&] { return SentIds(186).size() == 1; })) << m_Log.All();
    Reply(SentIds(186).back(), true, "");
    EXPECT_EQ(m_Agent2.TakeResults(), Strings{"u=0"});
    EXPECT_FALSE(Status1().has_value());
}

}  // namespace
}  // namespace velko::sync
