// The service's download request and its command on a started engine over a real SQLite file,
// with the virtual clock and an agent side that records the downloads the engine asks for and
// the answers it sends: the parameter table, the transfer id, the disk reserve and the quota,
// hostile names, a download that arrives and is placed, and the faults of a transfer's result.
#include "Agent/sync/commands/DownloadFileRequest.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/commands/FileDownloadManager.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/store/FileRecords.h"

namespace velko::sync {
namespace {

using Params = std::map<std::string, std::string>;

// Records the downloads and errors; answers the commit question as told.
class CDownloadAgent : public testing::CRecordingAgent {
public:
    void RequestDownloadFile(const SDownloadRequest& request) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Downloads.push_back(request);
    }
    os::EStatusCode GetDownloadFileInfo(CDirectoryEntry& entry, const std::string& path) override {
        return entry.Load(path) == 0 ? os::kSuccess : os::kFileNotFound;
    }
    bool RequestCommitUpdateCommand(const char*, const SSyncItemNotification&) override { return m_GrantCommit; }
    // Answers (ok or error) are seen by m_OnAnswer, engine thread, before they are recorded.
    void SendClientMessage(uint16_t type, uint32_t msgId, const void* body, uint32_t length, int flags) override {
        if ((type == 32 || type == 4) && m_OnAnswer) m_OnAnswer(msgId);
        testing::CRecordingAgent::SendClientMessage(type, msgId, body, length, flags);
    }
    void ReportError(ESyncError error, const StringMap& params) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Errors.emplace_back(error, params);
    }
    std::vector<SDownloadRequest> Downloads() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Downloads;
    }
    std::vector<std::pair<ESyncError, StringMap>> Errors() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Errors;
    }
    std::atomic<bool> m_GrantCommit{true};
    std::function<void(uint32_t msgId)> m_OnAnswer;  // set and read on the engine thread

private:
    std::mutex m_Lock;
    std::vector<SDownloadRequest> m_Downloads;                 // guarded by m_Lock
    std::vector<std::pair<ESyncError, StringMap>> m_Errors;    // guarded by m_Lock
};

struct SDownloadRow {
    bool exists = false;
    int status = -1;
    uint32_t flags = 0;
    std::string name;        // "-" when NULL
    std::string serverName;  // "-" when NULL
    std::string download;    // the "file-download" attribute, "-" when absent
};

class DownloadFileRequestTest : public ::testing::Test, public testing::CEngineFixture {
protected:
    static constexpr long long kPlenty = 1LL << 50;

    void StartEngine(long long quota = -1) {
        CSyncConfigPtr config = testing::MakeConfig(m_Folder.Path());
        config->SetDiskQuota(quota);
        m_Core->Initialize(nullptr, &m_Downloads, &m_Downloads, config);
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED) << m_Log.All();
        m_Core->SetConnected(true);
        m_RootPath = m_Folder.Path() + "/root";
        ::mkdir(m_RootPath.c_str(), 0700);
        OnEngine([&] {
            OfferCommandKinds();
            m_RootId = testing::AddRoot(Engine(), m_RootPath);
            m_Project = testing::AddProject(Engine(), m_RootId, "P", "500");
            Engine().ProjectFolders().ReconcileRoots(false);
            Engine().OutOfDiskManager().SetFreeSpaceSource([this](const std::string&, long long& bytes) {
                bytes = m_Free.load();
                return m_FreeStatus.load();
            });
        });
        ::mkdir((m_RootPath + "/P").c_str(), 0700);
        Settle();
        ASSERT_TRUE(Read<bool>([&] { return Engine().ProjectFolders().ProjectFolder(m_RootId) != nullptr; }))
            << m_Log.All();
    }
    void TearDown() override {
        CDownloadFileRequest::SetCreateFileForTests(nullptr);
        m_Core->Halt();
    }

    // Each file its own content: two files of one MD5 and size are one content, and the second
    // would be copied from the first instead of downloaded.
    static Params Base(const std::string& fileId, const std::string& name = "a.txt") {
        const std::string md5 = std::string(32 - std::min<size_t>(32, fileId.size()), 'd') + fileId;
        return {{"projectid", "prj-1"}, {"parentid", "500"}, {"filename", name}, {"timestamp", "1600000000"},
                {"size", "5"},          {"fileid", fileId},  {"lut", "7"},       {"md5", md5}};
    }
    void Request(uint32_t msgId, const Params& params) {
        OnEngine([&] { Engine().RequestDownloadFile(msgId, params); });
        Settle();
    }
    // "ok", the error code, "" when unanswered; several answers joined with "|".
    std::string Answer(uint32_t msgId) {
        std::string out;
        const std::string ok = "SendClientMessage(32," + std::to_string(msgId) + ",";
        const std::string error = "SendClientMessage(4," + std::to_string(msgId) + ",";
        for (const std::string& call : m_Downloads.Calls()) {
            std::string one;
            if (call.rfind(ok, 0) == 0) one = "ok";
            else if (call.rfind(error, 0) == 0) one = call.substr(error.size(), call.size() - error.size() - 1);
            else continue;
            out += (out.empty() ? "" : "|") + one;
        }
        return out;
    }
    const SDownloadRequest* Started(uint32_t msgId) {
        m_Seen = m_Downloads.Downloads();
        for (const SDownloadRequest& r : m_Seen)
            if (r.m_MessageId == msgId) return &r;
        return nullptr;
    }
    long long ItemId(const std::string& fileId) {
        return Read<long long>([&] {
            CSyncItemPtr item = Engine().ItemsDb().FindItemWithFileId(fileId, "");
            return item ? item->id() : 0LL;
        });
    }
    SDownloadRow Row(long long id) {
        return Read<SDownloadRow>([&] {
            SDownloadRow row;
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            if (!item) return row;
            row.exists = true;
            row.status = item->status();
            row.flags = item->flags();
            row.name = item->has_name() ? item->name() : "-";
            row.serverName = item->has_server_name() ? item->server_name() : "-";
            std::string value;
            row.download = Engine().ItemsDb().LoadAttribute(*item, "file-download", value) ? value : "-";
            return row;
        });
    }
    void Finished(uint32_t transferId, os::EStatusCode status, const std::string& errorText = std::string()) {
        OnEngine([&] { Engine().OnDownloadRequestFinished(transferId, status, "", errorText, ""); });
        Settle();
    }
    void FileResponse(long long itemId, os::EStatusCode status, const Params& params) {
        OnEngine([&] { Engine().UpdateScheduler().ProcessFileResponse(itemId, DOWNLOAD_RESPONSE, status, params); });
        Settle();
    }
    // Moves the clock, then waits until the engine loop ran the item's command for it: the loop
    // reaches its timers only between the calls it is handed, so each step is waited for.
    void AdvanceCommand(long long itemId, double seconds) {
        Advance(seconds);
        EXPECT_TRUE(WaitFor([&] {
            return Read<bool>([&] {
                CCommand* command = Engine().UpdateScheduler().FindCommand(itemId, DOWNLOAD_FILE_REQUEST);
                return !command || command->m_NextFireTime < 0 || command->m_NextFireTime > m_Clock.Now();
            });
        }));
    }
    bool HasCommand(long long itemId) {
        return Read<bool>([&] { return Engine().UpdateScheduler().FindCommand(itemId, DOWNLOAD_FILE_REQUEST) != nullptr; });
    }
    // A file of the project in sync, on disk.
    long long AddPlaced(const std::string& name, const std::string& fileId) {
        std::ofstream(m_RootPath + "/P/" + name) << "old";
        return Read<long long>([&] {
            CSyncItemPtr item = testing::NewItem(m_Project->id(), ITEM_TYPE_FILE, name,
                                                 EItemPermissions(PERM_SUBSCRIBED + PERM_PROJECT_UPDATE));
            item->set_srv_file_id(fileId);
            item->set_srv_lut("3");
            item->set_size(3);
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            return item->id();
        });
    }
    static std::string ReadAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    CDownloadAgent m_Downloads;
    std::string m_RootPath;
    long long m_RootId = 0;
    CSyncItemPtr m_Project;
    std::atomic<long long> m_Free{kPlenty};
    std::atomic<os::EStatusCode> m_FreeStatus{os::kSuccess};
    std::vector<SDownloadRequest> m_Seen;
};

TEST_F(DownloadFileRequestTest, ParametersAreCheckedBeforeAnythingIsWrittenAndEachRequestIsAnsweredOnce) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    // A folder on its way out holds no new file.
    OnEngine([&] {
        CSyncItemPtr gone = testing::NewItem(m_Project->id(), ITEM_TYPE_FOLDER, "gone", PERM_SUBSCRIBED);
        gone->set_srv_file_id("600");
        gone->set_status(PendingDelete);
        Engine().ItemsDb().Create(gone.Get(), NO_SYNC_OPERATION);
        CSyncItemPtr file = testing::NewItem(m_Project->id(), ITEM_TYPE_FILE, "plain", PERM_SUBSCRIBED);
        file->set_srv_file_id("601");
        Engine().ItemsDb().Create(file.Get(), NO_SYNC_OPERATION);
    });
    struct SCase {
        const char* what;
        std::function<void(Params&)> change;
        std::string answer;  // "started" when a download began
    };
    std::vector<SCase> cases;
    for (const char* name : {"projectid", "parentid", "filename", "timestamp", "size", "fileid", "lut", "md5"})
        cases.push_back({name, [name](Params& p) { p.erase(name), p["fspid"] = "42"; }, "INVALID_PARAMETER"});
    cases.push_back({"empty name", [](Params& p) { p["filename"] = ""; }, "INVALID_PARAMETER"});
    cases.push_back({"a name longer than a file name may be", [](Params& p) { p["filename"] = std::string(NAME_MAX + 1, 'n'); },
                     "INVALID_FILENAME"});
    cases.push_back({"unknown parent", [](Params& p) { p["parentid"] = "999"; }, "PARENT_NOT_FOUND"});
    cases.push_back({"a file as parent", [](Params& p) { p["parentid"] = "601"; }, "PARENT_NOT_FOUND"});
    cases.push_back({"deleted parent", [](Params& p) { p["parentid"] = "600"; }, "PARENT_DELETE_PENDING"});
    cases.push_back({"no content", [](Params& p) { p["nocontent"] = "y"; }, "CONTENT_NEEDED"});
    cases.push_back({"no content, LAN peer says no",
                     [](Params& p) { p["nocontent"] = "y", p["filekey"] = "k", p["isonfsa"] = "n"; }, "CONTENT_NEEDED"});
    cases.push_back({"no content, on a LAN peer",
                     [](Params& p) { p["nocontent"] = "y", p["filekey"] = "k", p["isonfsa"] = "y"; }, "started"});
    cases.push_back({"no content, LAN hint", [](Params& p) { p["nocontent"] = "y", p["filekey"] = "k", p["fsahint"] = "3"; },
                     "started"});
    cases.push_back({"plain", [](Params&) {}, "started"});
    uint32_t msgId = 100;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        ++msgId;
        Params params = Base(std::to_string(2000 + msgId), std::string("f") + std::to_string(msgId));
        c.change(params);
        Request(msgId, params);
        if (c.answer == "started") {
            EXPECT_EQ(Answer(msgId), "");
            EXPECT_NE(Started(msgId), nullptr);
        } else {
            EXPECT_EQ(Answer(msgId), c.answer);
            EXPECT_EQ(Started(msgId), nullptr);
        }
    }
}

TEST_F(DownloadFileRequestTest, TheTransferIdComesFromTransferFileIdElseFromTheLowBitsOfFspid) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    struct SCase {
        Params extra;
        uint32_t transferId;
    } cases[] = {
        {{{"transfer_fileid", "77"}, {"fspid", "5"}}, 77},
        {{{"fspid", "4294967297"}}, 1},
        {{}, 0},
    };
    uint32_t msgId = 10;
    for (const SCase& c : cases) {
        ++msgId;
        Params params = Base(std::to_string(3000 + msgId), "t" + std::to_string(msgId));
        params.insert(c.extra.begin(), c.extra.end());
        Request(msgId, params);
        const SDownloadRequest* started = Started(msgId);
        ASSERT_NE(started, nullptr) << msgId;
        EXPECT_EQ(started->m_TransferId, c.transferId) << msgId;
        EXPECT_TRUE(started->m_SyncDownload);
        EXPECT_EQ(started->m_ProjectId, "prj-1");
    }
}

TEST_F(DownloadFileRequestTest, ADownloadThatArrivesIsAnsweredPlacedAndCommitted) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    Params params = Base("4001");
    params["transfer_fileid"] = "41";
    Request(7, params);
    const SDownloadRequest* started = Started(7);
    ASSERT_NE(started, nullptr) << m_Log.All();
    const long long id = ItemId("4001");
    EXPECT_TRUE(HasCommand(id));
    std::ofstream(started->m_DestinationPath) << "hello";
    Finished(41, os::kSuccess);
    EXPECT_EQ(Answer(7), "ok");
    EXPECT_EQ(ReadAll(m_RootPath + "/P/a.txt"), "hello");
    const SDownloadRow row = Row(id);
    EXPECT_EQ(row.status, InSync);
    EXPECT_EQ(row.name, "a.txt");
    EXPECT_EQ(row.download, "-");
    EXPECT_FALSE(HasCommand(id));
}

// A LAN peer asking whether the file is here names the key: the pending version keeps it, so
// the right key finds the file still arriving and no key finds nothing.
TEST_F(DownloadFileRequestTest, ThePendingVersionKeepsTheFileKeyThatLanPeersMustName) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    Params params = Base("4101");
    params["filekey"] = "KEY-4101";
    Request(7, params);
    ASSERT_NE(Started(7), nullptr) << m_Log.All();
    const std::string md5 = params["md5"];
    auto found = [&](const std::string& key) {
        return Read<bool>([&] {
            SContentInfo info;
            bool result = false;
            Engine().GetFileContentInfo("4101", md5, key, info, false, result);
            return result;
        });
    };
    EXPECT_TRUE(found("KEY-4101"));
    EXPECT_FALSE(found(""));
    EXPECT_FALSE(found("KEY-4102"));
}

TEST_F(DownloadFileRequestTest, HostileNamesStayOneNameInsideTheProjectFolder) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    auto walk = [&] {
        std::set<std::string> paths;
        for (auto& entry : std::filesystem::recursive_directory_iterator(m_Folder.Path())) {
            const std::string path = entry.path().string();
            if (path.rfind(m_RootPath + "/", 0) != 0) paths.insert(path);
        }
        return paths;
    };
    const std::set<std::string> before = walk();
    struct SCase {
        std::string name;
        std::string onDisk;
    } cases[] = {
        {"..", "_."},
        {"a/b", "a_b"},
        {std::string("x\0y", 3), "x_y"},
        {"../../evil", "_._.._evil"},
        {".", "_"},
    };
    uint32_t msgId = 20;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.onDisk);
        ++msgId;
        Params params = Base(std::to_string(5000 + msgId), c.name);
        params["transfer_fileid"] = std::to_string(msgId);
        Request(msgId, params);
        const SDownloadRequest* started = Started(msgId);
        ASSERT_NE(started, nullptr);
        std::ofstream(started->m_DestinationPath) << "abcde";
        Finished(msgId, os::kSuccess);
        EXPECT_EQ(Answer(msgId), "ok");
        EXPECT_EQ(ReadAll(m_RootPath + "/P/" + c.onDisk), "abcde");
        EXPECT_EQ(Row(ItemId(std::to_string(5000 + msgId))).name, c.onDisk);
    }
    std::set<std::string> after = walk();
    for (const std::string& path : after)
        EXPECT_TRUE(before.count(path) || path.find("sync_r1.db") != std::string::npos) << path;
}

TEST_F(DownloadFileRequestTest, FiveHundredMibMustRemainBesideTheBytesInFlightElseTheProjectIsSuspended) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    // One download in flight: 1000 bytes to come.
    Params first = Base("6001", "first");
    first["size"] = "1000";
    first["transfer_fileid"] = "61";
    Request(1, first);
    ASSERT_NE(Started(1), nullptr);
    struct SCase {
        long long free;
        std::string answer;
    } cases[] = {
        {CDownloadFileRequest::kDiskReserve + 1000 + 300 - 100 - 1, "OUT_OF_DISK_SPACE"},
        {CDownloadFileRequest::kDiskReserve + 1000 + 300 - 100, ""},
    };
    uint32_t msgId = 2;
    for (const SCase& c : cases) {
        m_Free = c.free;
        Params params = Base(std::to_string(6000 + msgId), "f" + std::to_string(msgId));
        params["size"] = "300";
        params["offset"] = "100";
        params["transfer_fileid"] = std::to_string(60 + msgId);
        Request(msgId, params);
        EXPECT_EQ(Answer(msgId), c.answer) << c.free;
        EXPECT_EQ(Started(msgId) != nullptr, c.answer.empty()) << c.free;
        ++msgId;
    }
    EXPECT_EQ(Read<size_t>([&] { return Engine().OutOfDiskManager().SuspendedProjects().count("prj-1"); }), 1u);
    EXPECT_EQ(m_Log.Count("Cannot download, low disk space: " +
                          std::to_string(CDownloadFileRequest::kDiskReserve + 1000 + 300 - 100 - 1) + " receiving: 1000"),
              1u);
    // A root whose space cannot be read: the project is suspended as invalid.
    m_FreeStatus = os::kFailure;
    Request(9, Base("6009", "g"));
    EXPECT_EQ(Answer(9), "OUT_OF_DISK_SPACE");
}

TEST_F(DownloadFileRequestTest, AQuotaOfZeroRefusesANewFileAndTurnsSyncOffWithoutTheFileKey) {
    ASSERT_NO_FATAL_FAILURE(StartEngine(0));
    Params params = Base("7001");
    params["filekey"] = "SECRET-KEY-77";
    Request(1, params);
    EXPECT_EQ(Answer(1), "OUT_OF_DISK_SPACE");
    EXPECT_EQ(Started(1), nullptr);
    EXPECT_FALSE(Read<bool>([&] { return Engine().UpdateScheduler().SyncEnabled(); }));
    auto errors = m_Downloads.Errors();
    bool reported = false;
    for (auto& [error, report] : errors) {
        if (error != SYNC_ERROR_DISK_QUOTA_EXCEEDED) continue;
        reported = true;
        EXPECT_EQ(report.count("filekey"), 0u);
        EXPECT_EQ(report["quota"], "0");
        EXPECT_EQ(report["allocated"], "0");
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(m_Log.Count("SECRET-KEY-77"), 0u) << m_Log.All();
    EXPECT_EQ(m_Log.Count("Sync download file request: "), 1u);
}

TEST_F(DownloadFileRequestTest, NoQuotaMeansNoQuotaCheck) {
    ASSERT_NO_FATAL_FAILURE(StartEngine(-1));
    Request(1, Base("7101"));
    EXPECT_NE(Started(1), nullptr);
    EXPECT_TRUE(Read<bool>([&] { return Engine().UpdateScheduler().SyncEnabled(); }));
}

TEST_F(DownloadFileRequestTest, ARequestWhoseFileYieldsNoItemIsAnsweredSyncError) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    CDownloadFileRequest::SetCreateFileForTests([](const SServerCreateFile&) { return CSyncItemPtr(); });
    Request(3, Base("8001"));
    EXPECT_EQ(Answer(3), "SYNC_ERROR");
}

TEST_F(DownloadFileRequestTest, ACompletedDownloadWhoseCacheFileIsMissingIsFetchedAgainNeverCommitted) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    Params params = Base("9001");
    params["transfer_fileid"] = "91";
    Request(4, params);
    ASSERT_NE(Started(4), nullptr);
    const long long id = ItemId("9001");
    // No cache file: the transfer said complete, but the content is not there.
    FileResponse(id, os::kSuccess, {{"msgid", "4"}, {"fspid", "-1"}, {"size", "5"}, {"completed", ""}});
    EXPECT_EQ(Answer(4), "ok");
    SDownloadRow row = Row(id);
    EXPECT_EQ(row.status, PendingUpdate) << m_Log.All();
    EXPECT_NE(row.download, "-");
    // Tried every 5 s; the tenth attempt gives it back to be downloaded again.
    for (int i = 0; i < 20 && Row(id).status == PendingUpdate; ++i) AdvanceCommand(id, 5);
    row = Row(id);
    EXPECT_EQ(row.status, ServerDirty);
    EXPECT_EQ(row.flags, uint32_t(FLAG_MISSING));
    struct stat st {};
    EXPECT_NE(::stat((m_RootPath + "/P/a.txt").c_str(), &st), 0);
}

TEST_F(DownloadFileRequestTest, ATransferThatFailsKeepsOrDropsThePendingVersionByItsErrorText) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    struct SCase {
        const char* errorText;
        bool placedBefore;
        bool kept;  // the row stays ServerDirty with its pending version
    } cases[] = {
        {"TRY_LATER_SHORT", true, true},
        {"TRY_LATER", true, true},
        {"TRY_LATER_SHORT", false, false},
        {"TRY_LATER", false, true},
        {"FAILED", false, false},
    };
    uint32_t msgId = 30;
    for (const SCase& c : cases) {
        ++msgId;
        SCOPED_TRACE(std::string(c.errorText) + (c.placedBefore ? " placed" : " new"));
        const std::string fileId = std::to_string(10000 + msgId);
        const std::string name = "n" + std::to_string(msgId);
        if (c.placedBefore) AddPlaced(name, fileId);
        Params params = Base(fileId, name);
        params["transfer_fileid"] = std::to_string(msgId);
        Request(msgId, params);
        ASSERT_NE(Started(msgId), nullptr);
        const long long id = ItemId(fileId);
        Finished(msgId, os::kFailure, c.errorText);
        EXPECT_EQ(Answer(msgId), c.errorText);
        const SDownloadRow row = Row(id);
        if (c.kept) {
            EXPECT_EQ(row.status, ServerDirty);
            EXPECT_TRUE(row.flags & FLAG_REQ_UPDATE);
            EXPECT_NE(row.download, "-");
        } else {
            EXPECT_FALSE(row.exists);
        }
    }
}

TEST_F(DownloadFileRequestTest, AFileThatCannotBePlacedIsReportedOnceAfterTwentyAttemptsAndWithdrawnWhenPlaced) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    Params params = Base("12001", "blocked");
    params["transfer_fileid"] = "121";
    Request(5, params);
    const SDownloadRequest* started = Started(5);
    ASSERT_NE(started, nullptr);
    const std::string cache = started->m_DestinationPath;
    std::ofstream(cache) << "12345";
    // A folder in the file's place: placing fails until it goes.
    ::mkdir((m_RootPath + "/P/blocked").c_str(), 0700);
    ::mkdir((m_RootPath + "/P/blocked/x").c_str(), 0700);
    const long long id = ItemId("12001");
    Finished(121, os::kSuccess);
    EXPECT_EQ(Answer(5), "ok");
    auto reports = [&](const char* err) {
        size_t n = 0;
        for (auto& [error, report] : m_Downloads.Errors())
            n += error == SYNC_ERROR_CANNOT_PLACE_FILE && report.at("err") == err;
        return n;
    };
    for (int i = 0; i < 30; ++i) AdvanceCommand(id, 5);
    EXPECT_EQ(reports("1"), 1u) << m_Log.All();
    EXPECT_EQ(reports("0"), 0u);
    ::rmdir((m_RootPath + "/P/blocked/x").c_str());
    ::rmdir((m_RootPath + "/P/blocked").c_str());
    AdvanceCommand(id, 5);
    EXPECT_EQ(Row(id).status, InSync);
    EXPECT_EQ(reports("0"), 1u);
}

}  // namespace
}  // namespace velko::sync

namespace velko::sync {
namespace {

// A result handed in again (after a busy disk) waits on the engine loop's timer, not on the
// engine thread: the thread answers other calls meanwhile, and the result arrives after 0.5 s.
TEST_F(DownloadFileRequestTest, AResultPostedAgainArrivesAfterHalfASecondWithoutHoldingTheEngineThread) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    Params params = Base("13001");
    params["transfer_fileid"] = "131";
    Request(6, params);
    ASSERT_NE(Started(6), nullptr);
    const long long id = ItemId("13001");
    OnEngine([&] {
        Engine().FileDownloadManager().PostResponseAgain(
            id, DOWNLOAD_RESPONSE, os::kFailure, {{"msgid", "6"}, {"size", "5"}, {"errortext", "TRY_LATER"}});
    });
    Settle();
    EXPECT_EQ(Answer(6), "");
    EXPECT_EQ(Read<size_t>([&] { return Engine().FileDownloadManager().PendingRetries(); }), 1u);
    Advance(1);
    EXPECT_TRUE(WaitFor([&] { return Answer(6) == "TRY_LATER"; }));
    EXPECT_EQ(Read<size_t>([&] { return Engine().FileDownloadManager().PendingRetries(); }), 0u);
    EXPECT_EQ(Row(id).status, ServerDirty);
}

// Each commit of the sync database is a point where a crash may stop the agent: what it leaves
// is what that commit wrote, and the file in place or not. The transfer's result with entropy
// statistics commits twice: the pending version with the statistics while the file is still in
// the cache, then the placed item once the file is in place; never the statistics alone.
TEST_F(DownloadFileRequestTest, APlacedDownloadCommitsThePendingVersionWithItsStatisticsThenThePlacedItem) {
    struct SCommit {
        std::set<std::string> writes;  // "entropy", "pending", "placed", "item"
        bool inPlace = false;
    };
    struct SRecorder {
        std::string path;
        std::set<std::string> writes;  // of the open transaction
        std::vector<SCommit> commits;
    };
    struct SCase {
        const char* what;
        bool grant;
        bool entropy;
        std::vector<std::set<std::string>> commits;  // of the rows of the item, in order
        int status;
        bool inPlace;
    };
    const std::set<std::string> pending{"entropy", "pending", "item"};
    const std::vector<SCase> cases = {
        {"placed at once", true, true, {pending, {"placed", "item"}}, InSync, true},
        {"placed at once, no statistics", true, false, {{"pending", "item"}, {"placed", "item"}}, InSync, true},
        {"waiting for the user's confirmation", false, true, {pending}, PendingUpdate, false},
    };
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    uint32_t msgId = 20;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        m_Downloads.m_GrantCommit = c.grant;
        const std::string name = "s" + std::to_string(msgId) + ".bin";
        const std::string fileId = std::to_string(20000 + msgId);
        Params params = Base(fileId, name);
        params["transfer_fileid"] = std::to_string(msgId);
        Request(msgId, params);
        const SDownloadRequest* started = Started(msgId);
        ASSERT_NE(started, nullptr) << m_Log.All();
        std::ofstream(started->m_DestinationPath) << "hello";
        const long long id = ItemId(fileId);

        SRecorder recorder;
        recorder.path = m_RootPath + "/P/" + name;
        OnEngine([&] {
            sqlite3* db = Engine().SyncDb().db();
            sqlite3_trace_v2(
                db, SQLITE_TRACE_STMT,
                [](unsigned, void* context, void*, void* x) {
                    auto* r = static_cast<SRecorder*>(context);
                    const std::string sql = static_cast<const char*>(x);
                    if (sql.rfind("insert into file_entropy", 0) == 0 || sql.rfind("update file_entropy", 0) == 0)
                        r->writes.insert("entropy");
                    if (sql.rfind("insert or replace into sync_attributes", 0) == 0) r->writes.insert("pending");
                    if (sql.rfind("delete from sync_attributes", 0) == 0) r->writes.insert("placed");
                    if (sql.rfind("update sync_items", 0) == 0) r->writes.insert("item");
                    if (sql == "rollback;") r->writes.clear();
                    return 0;
                },
                &recorder);
            sqlite3_commit_hook(
                db,
                [](void* context) {
                    auto* r = static_cast<SRecorder*>(context);
                    struct stat st {};
                    if (!r->writes.empty()) r->commits.push_back({r->writes, ::stat(r->path.c_str(), &st) == 0});
                    r->writes.clear();
                    return 0;
                },
                &recorder);
        });
        std::map<std::string, std::string> result{{"msgid", std::to_string(msgId)}, {"fspid", "-1"}, {"size", "5"}};
        if (c.entropy)
            result["entropy"] = "<Param name = \"Average\" val = \"127.45\" /><Param name = \"Entropy\" val = \"7.99\" />";
        FileResponse(id, os::kSuccess, result);
        OnEngine([&] {
            sqlite3_trace_v2(Engine().SyncDb().db(), 0, nullptr, nullptr);
            sqlite3_commit_hook(Engine().SyncDb().db(), nullptr, nullptr);
        });

        EXPECT_EQ(Answer(msgId), "ok");
        ASSERT_EQ(recorder.commits.size(), c.commits.size()) << m_Log.All();
        for (size_t i = 0; i < c.commits.size(); ++i) {
            EXPECT_EQ(recorder.commits[i].writes, c.commits[i]) << "commit " << i;
            // Only the commit of the placed item may find the file in place: a crash before it
            // leaves the pending version, which the command places again from the cache.
            EXPECT_EQ(recorder.commits[i].inPlace, c.commits[i].count("placed") == 1) << "commit " << i;
        }
        EXPECT_EQ(Row(id).status, c.status);
        struct stat st {};
        EXPECT_EQ(::stat(recorder.path.c_str(), &st) == 0, c.inPlace);
        EXPECT_EQ(Read<bool>([&] { return CFileEntropy(Engine().SyncDb(), id).item_id() == id; }), c.entropy);
        ++msgId;
    }
}

// The service takes a file it was answered ok for as delivered and never sends it again; a kill
// leaves what the database holds committed, and a restart drops a row still waiting for its
// transfer (and the cache file with it). So the row as committed at the moment of the answer is
// what a kill then would leave: it must already say the content is here.
TEST_F(DownloadFileRequestTest, ASuccessfulTransferIsAnsweredOkOnlyOnceItsPendingVersionIsStored) {
    struct SCase {
        const char* what;
        bool grant;         // the commit allowed at once: placed while the result is handled
        bool cacheFile;
        bool completed;
        bool refuseWrites;  // the pending version cannot be stored
        std::string answer;
        int stored;  // status of the stored row at the answer
    };
    const std::vector<SCase> cases = {
        {"placed at once", true, true, false, false, "ok", InSync},
        {"waiting for the user's confirmation", false, true, false, false, "ok", PendingUpdate},
        {"complete, its cache file gone", true, false, true, false, "ok", PendingUpdate},
        {"the pending version refused", true, true, false, true, "FAILURE", ServerDirty},
    };
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    uint32_t msgId = 50;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        ++msgId;
        m_Downloads.m_GrantCommit = c.grant;
        const std::string fileId = std::to_string(30000 + msgId);
        Params params = Base(fileId, "w" + std::to_string(msgId));
        params["transfer_fileid"] = std::to_string(msgId);
        Request(msgId, params);
        const SDownloadRequest* started = Started(msgId);
        ASSERT_NE(started, nullptr) << m_Log.All();
        if (c.cacheFile) std::ofstream(started->m_DestinationPath) << "hello";
        const long long id = ItemId(fileId);
        struct SStored {
            bool inTransaction = false;
            int status = -1;  // -1: no row
            bool download = false;
        };
        std::vector<SStored> stored;
        OnEngine([&] {
            m_Downloads.m_OnAnswer = [&, msgId, id](uint32_t answered) {
                if (answered != msgId) return;
                // Read outside a transaction, the row is what a kill now would leave.
                SStored row;
                row.inTransaction = sqlite3_get_autocommit(Engine().SyncDb().db()) == 0;
                if (CSyncItemPtr item = Engine().ItemsDb().Load(id)) {
                    std::string value;
                    row.status = item->status();
                    row.download = Engine().ItemsDb().LoadAttribute(*item, "file-download", value);
                }
                stored.push_back(row);
            };
            if (c.refuseWrites)
                sqlite3_set_authorizer(
                    Engine().SyncDb().db(),
                    [](void*, int action, const char* table, const char*, const char*, const char*) {
                        const bool write = action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE;
                        const std::string name = table ? table : "";
                        return write && (name == "sync_items" || name == "sync_attributes") ? SQLITE_DENY : SQLITE_OK;
                    },
                    nullptr);
        });
        Params result{{"msgid", std::to_string(msgId)}, {"fspid", "-1"}, {"size", "5"}};
        if (c.completed) result["completed"] = "";
        FileResponse(id, os::kSuccess, result);
        OnEngine([&] {
            sqlite3_set_authorizer(Engine().SyncDb().db(), nullptr, nullptr);
            m_Downloads.m_OnAnswer = nullptr;
        });
        EXPECT_EQ(Answer(msgId), c.answer);
        ASSERT_EQ(stored.size(), 1u) << m_Log.All();
        EXPECT_FALSE(stored[0].inTransaction);
        EXPECT_EQ(stored[0].status, c.stored) << m_Log.All();
        // The stored version names the content still to place; a placed item has none left.
        EXPECT_EQ(stored[0].download, c.stored != InSync);
    }
}

// A file of the service arriving under a name another item is being renamed away from waits,
// flagged conflict, minutes at a time. Once that item's new name is stored (here as the scan
// that finds the renamed file stores it), the file is placed at once.
TEST_F(DownloadFileRequestTest, ADownloadWaitingForANameBeingRenamedAwayIsPlacedOnceTheNameIsFree) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    const long long renamed = Read<long long>([&] {
        CSyncItemPtr item = testing::NewItem(m_Project->id(), ITEM_TYPE_FILE, "big.bin",
                                             EItemPermissions(PERM_SUBSCRIBED + PERM_PROJECT_UPDATE));
        item->set_srv_file_id("6001");
        item->set_srv_lut("3");
        item->set_size(3);
        item->set_server_name("down.txt");
        item->set_status(ServerDirty);
        item->set_flags(FLAG_REQ_RENAME);
        Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        return item->id();
    });
    Params params = Base("6002", "big.bin");
    params["transfer_fileid"] = "62";
    Request(8, params);
    const SDownloadRequest* started = Started(8);
    ASSERT_NE(started, nullptr) << m_Log.All();
    std::ofstream(started->m_DestinationPath) << "hello";
    const long long id = ItemId("6002");
    ASSERT_NE(id, renamed);
    Finished(62, os::kSuccess);
    EXPECT_EQ(Answer(8), "ok");
    AdvanceCommand(id, 5);
    SDownloadRow row = Row(id);
    ASSERT_EQ(row.status, PendingUpdate) << m_Log.All();
    EXPECT_TRUE(row.flags & FLAG_CONFLICT);

    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(renamed);
        item->set_name("down.txt");
        item->set_server_name_null();
        item->set_status(InSync);
        item->set_flags(0);
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    });
    Settle();
    AdvanceCommand(id, 1);
    row = Row(id);
    EXPECT_EQ(row.status, InSync) << m_Log.All();
    EXPECT_EQ(row.name, "big.bin");
    EXPECT_EQ(ReadAll(m_RootPath + "/P/big.bin"), "hello");
}

}  // namespace
}  // namespace velko::sync
