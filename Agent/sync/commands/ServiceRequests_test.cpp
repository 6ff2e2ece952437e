// The service's item and project requests on a started engine with real SQLite files, real folders
// under a private HOME and the virtual clock: each request's parameter checks and answers, names
// the service may send to break out of a folder, the local folder a create-project request names,
// and the disk work of the commands the scheduler creates for them (create folder, rename, delete
// file with and without the user's confirmation, delete folder with changed and unsynced files).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/commands/CopyFileRequest.h"
#include "Agent/sync/commands/RenameItemNotification.h"
#include "Agent/sync/commands/SlowUpdateCommand.h"
#include "Agent/sync/engine/ContentReqType.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using Strings = std::vector<std::string>;

// The agent side, with the user's answer to a delete that waits for confirmation and the
// permission notices recorded.
class CRequestsAgent : public testing::CProjectAgent {
public:
    bool RequestCommitUpdateCommand(const char* kind, const SSyncItemNotification& item) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_CommitQuestions.push_back(std::string(kind) + ":" + item.m_Path);
        return m_CommitAnswer;
    }
    void NotifyPermissionsDenied(EPermissionsDenied denial, int64_t itemId, EItemPermissions,
                                 const std::string& path) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Denials.push_back(std::to_string(int(denial)) + ":" + std::to_string(itemId) + ":" + path);
    }
    void RequestCopyFile(const SCopyRequest& request) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Copies.push_back(std::to_string(request.m_RequestId) + " " + request.m_SourcePath + " -> " +
                           request.m_DestinationPath + " md5=" + request.m_ExpectedMd5 + " size=" +
                           std::to_string(request.m_Size));
    }
    void AbortCopy(int64_t requestId) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Copies.push_back("abort " + std::to_string(requestId));
    }
    Strings Copies() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Copies;
    }
    void SetCommitAnswer(bool answer) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_CommitAnswer = answer;
    }
    Strings CommitQuestions() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_CommitQuestions;
    }
    Strings Denials() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Denials;
    }

private:
    std::mutex m_Lock;
    bool m_CommitAnswer = true;   // guarded by m_Lock
    Strings m_CommitQuestions;    // guarded by m_Lock
    Strings m_Denials;            // guarded by m_Lock
    Strings m_Copies;             // guarded by m_Lock
};

struct SRequestRow {
    bool exists = false;
    int status = -1;
    uint32_t flags = 0;
    std::string name;
    std::string serverName;
    std::string fileId;  // "-" when NULL
};

// Every entry below a folder with its kind, size and modification time.
std::map<std::string, std::string> Walk(const std::string& root) {
    std::map<std::string, std::string> out;
    std::vector<std::string> folders{root};
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) continue;
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = folder + "/" + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            const bool isDir = S_ISDIR(st.st_mode);
            out[path] = std::string(isDir ? "d " : "f ") + std::to_string(isDir ? 0 : st.st_size) + " " +
                        std::to_string(st.st_mtime);
            if (isDir) folders.push_back(path);
        }
        ::closedir(dir);
    }
    return out;
}

using velko::testing::Exists;

using velko::testing::WriteFile;

class ServiceRequestsTest : public ::testing::Test, public testing::CEngineFixture {
protected:
    void SetUp() override {
        m_HomeGuard = std::make_unique<velko::testing::CEnvGuard>("HOME", m_Home.Path());
        m_DataGuard = std::make_unique<velko::testing::CEnvGuard>("XDG_DATA_HOME", m_Home.Path() + "/.local/share");
        OfferCommandKinds();
        CSyncConfigPtr config = testing::MakeConfig(m_Folder.Path());
        // Names this filter leaves out are never synced: a deleted folder's leftovers of that kind
        // go to the user's trash.
        config->SetFilterConfiguration(
            CFilterConfigurationPtr(new CFilterConfiguration({}, {"*.tmp"}, true, -1)));
        m_Core->Initialize(nullptr, &m_Requests, &m_Requests, config);
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        m_RootPath = m_Home.Path() + "/Projects";
        ::mkdir(m_RootPath.c_str(), 0700);
        // What lies in the home folder beside the projects: it must stay as it is.
        ::mkdir((m_Home.Path() + "/Private").c_str(), 0700);
        WriteFile(m_Home.Path() + "/Private/notes.txt", "mine");
        ::mkdir((m_Home.Path() + "/.ssh").c_str(), 0700);
        WriteFile(m_Home.Path() + "/.ssh/id", "secret");
        OnEngine([&] {
            CSyncRootPtr root =
                Engine().PathCache().CreateProjectRoot(m_RootPath, FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, true);
            m_Project = testing::AddProject(Engine(), root->id(), "Proj", "p1")->id();
        });
        // The project folders take up the new root when they reconcile.
        OnEngine([&] { Engine().ProjectFolders().ReconcileRoots(false); });
        ASSERT_TRUE(Read<bool>([&] {
            CSyncItemPtr top = Engine().ItemsDb().Load(m_Project);
            return Engine().ProjectFolders().ProjectFolderForItem(top.Get()) != nullptr;
        }));
        // A new root must be empty when the agent takes it up: the project's folder comes after.
        ::mkdir((m_RootPath + "/Proj").c_str(), 0700);
    }
    void TearDown() override {
        m_Core->Halt();
        if (HasFailure()) std::cerr << m_Log.All();
    }

    CUpdateScheduler& Scheduler() { return Engine().UpdateScheduler(); }
    std::string ProjectPath() const { return m_RootPath + "/Proj"; }

    // What the watcher reports after the agent renamed an entry itself: the item takes the name.
    void WatcherRename(const std::string& from, const std::string& to) {
        ASSERT_TRUE(RunUntil([&] { return Exists(ProjectPath() + "/" + to); }));
        OnEngine([&] { CRenameItemNotification::Process(&Engine(), ProjectPath() + "/" + from, 0, to); });
    }

    // An item in the project (or under parent), in sync with what is on disk when a file is given.
    long long Add(const std::string& name, const std::string& fileId, ESyncItemType type,
                  const std::string* content = nullptr, long long parent = 0, ESyncItemStatus status = InSync) {
        const std::string path = ParentPath(parent) + "/" + name;
        if (type == ITEM_TYPE_FOLDER) ::mkdir(path.c_str(), 0700);
        if (content) WriteFile(path, *content);
        return Read<long long>([&] {
            CSyncItemPtr item = testing::NewItem(parent ? parent : m_Project, type, name,
                                                 EItemPermissions(PERM_SUBSCRIBED + PERM_PROJECT_UPDATE));
            item->set_srv_file_id(fileId);
            item->set_srv_lut("1");
            item->set_server_name(name);
            item->set_status(status);
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) {
                item->set_mtime(long(st.st_mtime));
                item->set_size(type == ITEM_TYPE_FOLDER ? 0 : st.st_size);
            }
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            return item->id();
        });
    }
    std::string ParentPath(long long parent) {
        if (!parent) return ProjectPath();
        return Read<std::string>([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(parent);
            return Engine().PathCache().Path(item.Get());
        });
    }
    SRequestRow Row(long long id) {
        return Read<SRequestRow>([&] {
            SRequestRow row;
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            if (!item) return row;
            row.exists = true;
            row.status = item->status();
            row.flags = item->flags();
            row.name = item->name();
            row.serverName = item->has_server_name() ? item->server_name() : "-";
            row.fileId = item->has_srv_file_id() ? item->srv_file_id() : "-";
            return row;
        });
    }
    long long FindByFileId(const std::string& fileId) {
        return Read<long long>([&] {
            CSyncItemPtr item = Engine().ItemsDb().FindItemWithFileId(fileId, std::string());
            return item ? item->id() : 0LL;
        });
    }
    CCommand* Command(long long id, const char* kind) {
        return Read<CCommand*>([&] { return Scheduler().FindCommand(id, kind); });
    }

    // Hands a request to the facade as the two-way sync module does and returns the answer:
    // "ok", "ok:<body>", the error code, or "none".
    std::string Send(uint16_t type, const StringMap& params) {
        const uint32_t id = ++m_NextMsgId;
        switch (type) {
            case 147: m_Core->RequestDeleteFile(id, params); break;
            case 148: m_Core->RequestDeleteFolder(id, params); break;
            case 149: m_Core->RequestCreateFolder(id, params); break;
            case 150: m_Core->RequestRenameFile(id, params); break;
            case 151: m_Core->RequestRenameFolder(id, params); break;
            case 153: m_Core->RequestCreateProject(id, params); break;
            case 154: m_Core->RequestDeleteProject(id, params); break;
            case 156: m_Core->RequestUploadFile(id, params); break;
            case 168: m_Core->RequestPartialInfo(id, params); break;
            default: ADD_FAILURE() << "type " << type;
        }
        Settle();
        return Answer(id);
    }
    std::string Answer(uint32_t id) {
        std::string answer = "none";
        int count = 0;
        const std::string ok = "SendClientMessage(32," + std::to_string(id) + ",";
        const std::string error = "SendClientMessage(4," + std::to_string(id) + ",";
        for (const std::string& call : m_Requests.Calls()) {
            if (call.rfind(ok, 0) == 0) {
                const std::string body = call.substr(ok.size(), call.size() - ok.size() - 1);
                answer = body.empty() ? "ok" : "ok:" + body;
                ++count;
            } else if (call.rfind(error, 0) == 0) {
                answer = call.substr(error.size(), call.size() - error.size() - 1);
                ++count;
            }
        }
        if (count > 1) return "answered " + std::to_string(count) + " times";
        return answer;
    }
    // Lets the scheduler run its due commands until pred holds, at most seconds of virtual time.
    bool RunUntil(const std::function<bool()>& pred, double seconds = 30) {
        for (double t = 0; t <= seconds; t += 1) {
            if (pred()) return true;
            Advance(1);
        }
        return pred();
    }

    velko::testing::CTempFolder m_Home;
    std::unique_ptr<velko::testing::CEnvGuard> m_HomeGuard;
    std::unique_ptr<velko::testing::CEnvGuard> m_DataGuard;
    CRequestsAgent m_Requests;
    std::string m_RootPath;
    long long m_Project = 0;
    uint32_t m_NextMsgId = 100;
};

StringMap Folder(const std::string& parent, const std::string& name, const std::string& fileId) {
    return {{"parentId", parent}, {"folder", name}, {"timestamp", "1000"}, {"fileid", fileId}, {"permissions", "8"}};
}

StringMap Without(StringMap params, const std::string& key) {
    params.erase(key);
    return params;
}

StringMap With(StringMap params, const std::string& key, const std::string& value) {
    params[key] = value;
    return params;
}

TEST_F(ServiceRequestsTest, EachRequestChecksItsParametersAndAnswersWithItsCode) {
    const std::string text = "abc";
    Add("f.txt", "f1", ITEM_TYPE_FILE, &text);
    Add("Sub", "d1", ITEM_TYPE_FOLDER);
    const StringMap folder = Folder("p1", "New", "n1");
    const StringMap deleteFile{{"fileid", "f1"}, {"lut", "2"}, {"exp_timestamp", "1"}, {"exp_size", "3"}};
    struct SCase {
        const char* what;
        uint16_t type;
        StringMap params;
        const char* answer;
    } cases[] = {
        {"create folder without permissions", 149, Without(folder, "permissions"), "INVALID_PARAMETER"},
        {"create folder, level 0 on a sub path", 149, With(With(folder, "permissions", "0"), "onsubpath", "Y"),
         "INVALID_PARAMETER"},
        {"create folder, parentid in lower case", 149, With(Without(folder, "parentId"), "parentid", "p1"),
         "INVALID_PARAMETER"},
        {"create folder without timestamp", 149, Without(folder, "timestamp"), "INVALID_PARAMETER"},
        {"create folder with an empty name", 149, Folder("p1", "", "n0"), "INVALID_PARAMETER"},
        {"create folder in an unknown parent", 149, Folder("nope", "X", "n2"), "PARENT_NOT_FOUND"},
        {"create folder, level 0 alone", 149, With(Folder("p1", "Zero", "n3"), "permissions", "0"), "ok"},
        {"delete file without exp_size", 147, Without(deleteFile, "exp_size"), "INVALID_PARAMETER"},
        {"delete file without lut", 147, Without(deleteFile, "lut"), "INVALID_PARAMETER"},
        {"delete file unknown", 147, With(deleteFile, "fileid", "zz"), "ok"},
        {"delete file naming a folder", 147, With(deleteFile, "fileid", "d1"), "SYNC_ERROR"},
        {"delete folder without fileid", 148, {}, "INVALID_PARAMETER"},
        {"delete folder unknown", 148, {{"fileid", "zz"}}, "ok"},
        {"delete folder naming a file", 148, {{"fileid", "f1"}}, "SYNC_ERROR"},
        {"delete project without projectid", 154, {}, "INVALID_PARAMETER"},
        {"delete project unknown", 154, {{"projectid", "zz"}}, "ok"},
        {"rename file without newname", 150, {{"fileid", "f1"}}, "INVALID_PARAMETER"},
        {"rename file to an empty name", 150, {{"fileid", "f1"}, {"newname", ""}}, "INVALID_PARAMETER"},
        {"rename file unknown", 150, {{"fileid", "zz"}, {"newname", "x"}}, "FILE_NOT_FOUND"},
        {"rename file naming a folder", 150, {{"fileid", "d1"}, {"newname", "x"}}, "SYNC_ERROR"},
        {"rename folder naming a file", 151, {{"fileid", "f1"}, {"newname", "x"}}, "SYNC_ERROR"},
        {"upload without fileid", 156, {}, "INVALID_PARAMETER"},
        {"upload unknown", 156, {{"fileid", "zz"}}, "FILE_NOT_FOUND"},
        {"upload naming a folder", 156, {{"fileid", "d1"}}, "SYNC_ERROR"},
        {"upload of a file", 156, {{"fileid", "f1"}}, "ok"},
        {"partial info without size", 168, {{"fileid", "f1"}, {"lut", "2"}}, "INVALID_PARAMETER"},
        {"partial info of nothing cached", 168, {{"fileid", "f1"}, {"lut", "2"}, {"size", "9"}}, "ok:offset=0"},
        {"create project without permissions", 153, {{"project", "A"}, {"projectid", "pa"}}, "INVALID_PARAMETER"},
        {"create project with an empty name", 153, {{"project", ""}, {"projectid", "pa"}, {"permissions", "8"}},
         "INVALID_PARAMETER"},
        {"create project, fs type in capitals", 153,
         {{"project", "A"}, {"projectid", "pa"}, {"permissions", "8"}, {"path", "/x"}, {"fstype", "Virtual"}},
         "INVALID_PARAMETER"},
        {"create project naming a file", 153, {{"project", "A"}, {"projectid", "f1"}, {"permissions", "8"}},
         "SYNC_ERROR"},
        {"create project naming a subfolder", 153, {{"project", "A"}, {"projectid", "d1"}, {"permissions", "8"}},
         "SYNC_ERROR"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Send(c.type, c.params), c.answer);
    }
    // Level 0 without "onsubpath" is the subscribed right alone.
    const long long zero = FindByFileId("n3");
    ASSERT_NE(zero, 0);
    EXPECT_EQ(Read<int>([&] { return int(Engine().ItemsDb().Load(zero)->permissions()); }), int(PERM_SUBSCRIBED));
}

// A name longer than any file name (NAME_MAX bytes) could never be placed: the request is refused
// saying so, instead of an "ok" for an item that would wait for ever, and no row is made.
TEST_F(ServiceRequestsTest, ANameNoFileSystemCanHoldIsRefusedAsAnInvalidFileName) {
    const std::string text = "abc";
    Add("f.txt", "f1", ITEM_TYPE_FILE, &text);
    Add("Sub", "d1", ITEM_TYPE_FOLDER);
    const std::string longest(NAME_MAX, 'n'), tooLong(NAME_MAX + 1, 'n');
    struct SCase {
        const char* what;
        uint16_t type;
        StringMap params;
        const char* answer;
    } cases[] = {
        {"create a folder", 149, Folder("p1", tooLong, "t2"), "INVALID_FILENAME"},
        {"rename a file", 150, {{"fileid", "f1"}, {"newname", tooLong}}, "INVALID_FILENAME"},
        {"rename a folder", 151, {{"fileid", "d1"}, {"newname", tooLong}}, "INVALID_FILENAME"},
        {"create a project", 153, {{"project", tooLong}, {"projectid", "t3"}, {"permissions", "8"}}, "INVALID_FILENAME"},
        {"create a folder of the longest name", 149, Folder("p1", longest, "t4"), "ok"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Send(c.type, c.params), c.answer);
    }
    for (const char* fileId : {"t2", "t3"}) EXPECT_EQ(FindByFileId(fileId), 0) << fileId;
    EXPECT_NE(FindByFileId("t4"), 0);
}

TEST_F(ServiceRequestsTest, HostileNamesStayInsideTheProjectAndNothingElseInTheHomeFolderIsTouched) {
    const auto before = Walk(m_Home.Path());
    struct SCase {
        const char* what;
        std::string name;
        const char* answer;
        const char* onDisk;  // the folder made in the project; null: none
    } cases[] = {
        {"parent folder", "..", "ok", "_."},
        {"the folder itself", ".", "ok", "_"},
        {"a path", "a/b", "ok", "a_b"},
        {"a path out of the project", "../../Private", "ok", "_._.._Private"},
        {"a NUL", std::string("x\0y", 3), "ok", "x_y"},
        {"empty", "", "INVALID_PARAMETER", nullptr},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fileId = "h" + std::to_string(++n);
        ASSERT_EQ(Send(149, Folder("p1", c.name, fileId)), c.answer);
        const long long id = FindByFileId(fileId);
        if (!c.onDisk) {
            EXPECT_EQ(id, 0);
            continue;
        }
        ASSERT_NE(id, 0);
        ASSERT_TRUE(RunUntil([&] { return Row(id).status == InSync; })) << Row(id).status << m_Log.All();
        EXPECT_TRUE(Exists(ProjectPath() + "/" + c.onDisk));
    }
    // Renames of a file to the same hostile names land in the project folder too.
    const std::string text = "data";
    const long long file = Add("plain.txt", "r1", ITEM_TYPE_FILE, &text);
    ASSERT_EQ(Send(150, {{"fileid", "r1"}, {"newname", "../../.ssh/id"}}), "ok");
    WatcherRename("plain.txt", "_._.._.ssh_id");
    ASSERT_TRUE(RunUntil([&] { return Row(file).status == InSync; }));
    EXPECT_EQ(Row(file).name, "_._.._.ssh_id");
    EXPECT_TRUE(Exists(ProjectPath() + "/_._.._.ssh_id"));

    const auto after = Walk(m_Home.Path());
    for (const auto& [path, what] : after) {
        if (path.rfind(m_RootPath + "/", 0) == 0) continue;
        auto old = before.find(path);
        EXPECT_TRUE(old != before.end() && old->second == what) << "touched outside the roots: " << path;
    }
    for (const auto& [path, what] : before) {
        if (path.rfind(m_RootPath + "/", 0) != 0) {
            EXPECT_TRUE(after.count(path)) << "gone: " << path;
        }
    }
}

TEST_F(ServiceRequestsTest, AProjectGoesWhereTheUserChoseItNeverToAPathOnlyTheServiceNames) {
    const std::string chosen = m_Home.Path() + "/Chosen";
    ::mkdir(chosen.c_str(), 0700);
    ::mkdir((chosen + "/Work").c_str(), 0700);
    ::mkdir((chosen + "/Other").c_str(), 0700);
    struct SCase {
        const char* what;
        const char* id;
        std::string recorded;  // the folder the user chose here; empty: none
        std::string path;      // the request's "path"; empty: none
        std::string folder;    // where the project's folder must be
        bool refusedLogged;
    } cases[] = {
        {"no path", "q1", "", "", m_RootPath + "/Q1", false},
        {"a folder of the home folder", "q2", "", m_Home.Path() + "/Private", m_RootPath + "/Q2", true},
        {"a hidden folder", "q3", "", m_Home.Path() + "/.ssh", m_RootPath + "/Q3", true},
        {"another folder than the chosen one", "q4", chosen + "/Work", m_Home.Path() + "/Private",
         chosen + "/Work", true},
        {"the chosen folder", "q5", chosen + "/Other", chosen + "/Other/", chosen + "/Other", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.recorded.empty()) {
            m_Core->SetExternalProjectPath(c.id, FS_TYPE_REGULAR, c.recorded);
            Settle();
        }
        const std::string name = std::string("Q") + (c.id + 1);
        StringMap params{{"project", name}, {"projectid", c.id}, {"permissions", "8"}, {"userid", "42"}};
        if (!c.path.empty()) params["path"] = c.path;
        m_Log.Clear();
        ASSERT_EQ(Send(153, params), "ok");
        EXPECT_EQ(m_Log.Count(std::string("Sync create project ID ") + c.id + ": path", 1), c.refusedLogged ? 1u : 0u);
        const long long id = FindByFileId(c.id);
        ASSERT_NE(id, 0);
        EXPECT_EQ(Read<std::string>([&] {
                      CSyncItemPtr item = Engine().ItemsDb().Load(id);
                      return Engine().PathCache().Path(item.Get());
                  }),
                  c.folder);
        EXPECT_TRUE(Exists(c.folder));
    }
    // The folders the service named are no project's and hold what they held.
    EXPECT_EQ(Walk(m_Home.Path() + "/Private").size(), 1u);
    EXPECT_EQ(Walk(m_Home.Path() + "/.ssh").size(), 1u);
}

TEST_F(ServiceRequestsTest, NoRequestLogsTheOwnersNameOrAFileKey) {
    ASSERT_EQ(Send(153, {{"project", "Shared"},
                         {"projectid", "s1"},
                         {"permissions", "8"},
                         {"userid", "7"},
                         {"username", "someone@example.com"}}),
              "ok");
    EXPECT_EQ(m_Log.Count("someone@example.com"), 0u);
    EXPECT_EQ(m_Log.Count("Sync create project request: "), 1u);
    const StringMap withKey{{"fileid", "zz"}, {"filekey", "K3Y-0F-THE-F1LE"}, {"lut", "1"}, {"size", "1"}};
    for (uint16_t type : {147, 148, 149, 150, 154, 156, 168}) Send(type, withKey);
    EXPECT_EQ(m_Log.Count("K3Y-0F-THE-F1LE"), 0u);
    EXPECT_EQ(m_Log.Count("filekey=***"), 7u);
}

TEST_F(ServiceRequestsTest, ADeletedFileGoesToTheProjectTrashAfterTheUsersConfirmation) {
    const std::string text = "abc";
    const long long id = Add("gone.txt", "g1", ITEM_TYPE_FILE, &text);
    struct stat st {};
    ASSERT_EQ(::lstat((ProjectPath() + "/gone.txt").c_str(), &st), 0);
    m_Requests.SetCommitAnswer(false);
    ASSERT_EQ(Send(147, {{"fileid", "g1"},
                         {"lut", "1"},
                         {"exp_timestamp", std::to_string(st.st_mtime)},
                         {"exp_size", "3"}}),
              "ok");
    ASSERT_TRUE(RunUntil([&] { return !m_Requests.CommitQuestions().empty(); })) << m_Log.All();
    // Waiting for the user: the file stays, the item no longer answers to its server id, and
    // the command asks again only after 300 s.
    EXPECT_EQ(Row(id).fileId, "-");
    EXPECT_TRUE(Exists(ProjectPath() + "/gone.txt"));
    Advance(100);
    EXPECT_EQ(m_Requests.CommitQuestions().size(), 1u);
    m_Core->CommitUpdateCommand(DELETE_FILE_REQUEST, id);
    Settle();
    ASSERT_TRUE(RunUntil([&] { return !Exists(ProjectPath() + "/gone.txt"); }, 5));
    EXPECT_EQ(m_Requests.CommitQuestions().size(), 1u);
    EXPECT_EQ(Command(id, DELETE_FILE_REQUEST), nullptr);
}

// A file changed after the service's delete reached the folder (the change arrived once the
// folder was marked): the folder stays, the user hears of it once, and it is tried every 900 s.
TEST_F(ServiceRequestsTest, AFolderWithAChangedFileStaysAndTheUserIsToldOnce) {
    const long long folder = Add("Keep", "k1", ITEM_TYPE_FOLDER);
    const std::string text = "changed";
    Add("edit.txt", "k2", ITEM_TYPE_FILE, &text, folder, AgentDirty);
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(folder);
        item->set_status(PendingDelete);
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    });
    ASSERT_TRUE(RunUntil([&] { return !m_Requests.Denials().empty(); }));
    CCommand* command = Command(folder, DELETE_FOLDER_REQUEST);
    ASSERT_NE(command, nullptr);
    EXPECT_NEAR(Read<double>([&] { return command->m_NextFireTime - platform::Clock().Now(); }), 900, 2);
    Advance(2000, 10);
    const Strings denials = m_Requests.Denials();
    ASSERT_EQ(denials.size(), 1u);
    EXPECT_EQ(denials[0], std::to_string(int(DELETE_MODIFIED_DENIED)) + ":" + std::to_string(folder) + ":" +
                              ProjectPath() + "/Keep");
    EXPECT_TRUE(Exists(ProjectPath() + "/Keep/edit.txt"));
    EXPECT_EQ(Row(folder).status, PendingDelete);
}

TEST_F(ServiceRequestsTest, AFolderDeleteSendsFilesTheAgentNeverSyncedToTheTrash) {
    const long long folder = Add("Old", "o1", ITEM_TYPE_FOLDER);
    const std::string text = "synced";
    Add("known.txt", "o2", ITEM_TYPE_FILE, &text, folder);
    WriteFile(ProjectPath() + "/Old/stray.tmp", "never synced");
    const uint32_t request = m_NextMsgId + 1;
    Send(148, {{"fileid", "o1"}});
    ASSERT_TRUE(RunUntil([&] { return !Exists(ProjectPath() + "/Old"); }, 60));
    EXPECT_EQ(Answer(request), "ok");
    EXPECT_TRUE(Exists(m_Home.Path() + "/.local/share/Trash/files/stray.tmp"));
    EXPECT_EQ(Command(folder, DELETE_FOLDER_REQUEST), nullptr);
}

TEST_F(ServiceRequestsTest, ARenameReachesTheDiskAndAFolderIsCreatedAndCommitted) {
    const std::string text = "x";
    const long long file = Add("before.txt", "b1", ITEM_TYPE_FILE, &text);
    ASSERT_EQ(Send(150, {{"fileid", "b1"}, {"newname", "after.txt"}}), "ok");
    ASSERT_EQ(Send(149, Folder("p1", "Made", "m1")), "ok");
    const long long made = FindByFileId("m1");
    WatcherRename("before.txt", "after.txt");
    ASSERT_TRUE(RunUntil([&] { return Row(file).status == InSync && Row(made).status == InSync; }));
    EXPECT_FALSE(Exists(ProjectPath() + "/before.txt"));
    EXPECT_TRUE(Exists(ProjectPath() + "/after.txt"));
    EXPECT_TRUE(Exists(ProjectPath() + "/Made"));
    EXPECT_EQ(Command(file, RENAME_ITEM_REQUEST), nullptr);
    EXPECT_EQ(Command(made, CREATE_FOLDER_REQUEST), nullptr);
}

// A file whose announced content another synced file holds: the store copies it into the cache
// with the MD5 check, and only the copy of the content announced last counts.
TEST_F(ServiceRequestsTest, ALocalCopyFollowsTheAnnouncedContentAndIgnoresTheResultOfAnEarlierOne) {
    const std::string oldText = "old";
    const std::string newText = "new!";
    Add("a.txt", "11", ITEM_TYPE_FILE, &oldText);
    Add("b.txt", "12", ITEM_TYPE_FILE, &newText);
    OnEngine([&] {
        CItemsDb& items = Engine().ItemsDb();
        for (const char* id : {"11", "12"}) {
            CSyncItemPtr item = items.FindItemWithFileId(id, std::string());
            item->set_md5(std::string(id) == "11" ? "aaa" : "BBB");
            items.Update(item.Get(), NO_SYNC_OPERATION);
        }
    });
    // The service announces the content (the server update's attributes), and the scheduler
    // looks at the item again, in one engine call so no command runs in between.
    auto announce = [&](long long id, const std::string& md5, long long size) {
        OnEngine([&] {
            CItemsDb& items = Engine().ItemsDb();
            CSyncItemPtr item = items.Load(id);
            SFileDownloadAttr attr;
            attr.m_Md5 = md5;
            attr.m_Lut = "5";
            attr.m_Mtime = 1000;
            attr.m_Size = size;
            items.SetAttribute(*item, "file-download", Encode(attr));
            Scheduler().Process(item.Get());
        });
    };
    const long long id = Read<long long>([&] {
        CSyncItemPtr item = testing::NewItem(m_Project, ITEM_TYPE_FILE, "copy.txt", PERM_PROJECT_UPDATE);
        item->set_srv_file_id("13");
        item->set_srv_lut("5");
        item->set_server_name("copy.txt");
        // Not yet a copy request: the attributes come first.
        item->set_status(InSync);
        item->set_size(3);
        Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        return item->id();
    });
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(id);
        item->set_status(ServerDirty);
        item->set_flags(FLAG_LOCAL_COPY);
        SFileDownloadAttr attr;
        attr.m_Md5 = "aaa";
        attr.m_Lut = "5";
        attr.m_Mtime = 1000;
        attr.m_Size = 3;
        Engine().ItemsDb().SetAttribute(*item, "file-download", Encode(attr));
        LocalCopyAttr copy;
        copy.m_Kind = 'F';
        copy.m_Md5 = "aaa";
        copy.m_Size = 3;
        Engine().ItemsDb().SetAttribute(*item, "local-copy", Encode(copy));
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    });
    const std::string cache = Read<std::string>([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(id);
        return Engine().FileCache().GetCachePath(item.Get(), REQ_TYPE_ORIGINAL);
    });
    ASSERT_FALSE(cache.empty());
    const std::string prefix = std::to_string(id) + " ";
    ASSERT_TRUE(RunUntil([&] { return m_Requests.Copies().size() == 1; }));
    EXPECT_EQ(m_Requests.Copies()[0], prefix + ProjectPath() + "/a.txt -> " + cache + " md5=aaa size=3");

    // Newer content announced while the copy runs: that copy is aborted and one of the new
    // content started. (This MD5 is announced in capitals; the store reports it in lower case.)
    announce(id, "BBB", 4);
    ASSERT_TRUE(RunUntil([&] { return m_Requests.Copies().size() == 3; }));
    EXPECT_EQ(m_Requests.Copies()[1], "abort " + std::to_string(id));
    EXPECT_EQ(m_Requests.Copies()[2], prefix + ProjectPath() + "/b.txt -> " + cache + " md5=BBB size=4");

    // The late result of the first copy changes nothing.
    m_Core->OnCopyRequestFinished(id, os::kSuccess, {{"dest-path", cache}, {"md5", "aaa"}});
    Settle();
    EXPECT_EQ(Row(id).status, ServerDirty);
    ASSERT_NE(Command(id, COPY_FILE_REQUEST), nullptr);

    // A full disk: the same copy again after 30 s, not before.
    m_Core->OnCopyRequestFinished(id, os::kOutOfDiskSpace, {{"dest-path", cache}, {"md5", "bbb"}});
    Settle();
    Advance(28);
    EXPECT_EQ(m_Requests.Copies().size(), 3u);
    ASSERT_TRUE(RunUntil([&] { return m_Requests.Copies().size() == 4; }, 5));
    EXPECT_EQ(m_Requests.Copies()[3], m_Requests.Copies()[2]);

    // Written elsewhere: moved to the cache path, from where the download command places it
    // (it may already have, by the time the copy's result settled).
    const std::string elsewhere = m_Folder.Path() + "/copied";
    WriteFile(elsewhere, newText);
    m_Core->OnCopyRequestFinished(id, os::kSuccess, {{"dest-path", elsewhere}, {"md5", "bbb"}});
    Settle();
    EXPECT_FALSE(Exists(elsewhere));
    EXPECT_EQ(Command(id, COPY_FILE_REQUEST), nullptr);
    const int status = Row(id).status;
    EXPECT_TRUE(status == PendingUpdate || status == InSync) << status;
    ASSERT_TRUE(RunUntil([&] { return Row(id).status == InSync; }));
    std::ifstream placed(ProjectPath() + "/copy.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(placed), {}), newText);
    EXPECT_FALSE(Exists(cache));
}

}  // namespace
}  // namespace velko::sync

namespace velko::sync {
namespace {

// The service asks again for the delete of a folder whose delete is still under way: the steps
// answer the first request, and the second is answered at once instead of never.
TEST_F(ServiceRequestsTest, ADeleteOfAFolderAlreadyBeingDeletedIsAnsweredToo) {
    const long long folder = Add("Twice", "t1", ITEM_TYPE_FOLDER);
    // A subfolder makes the delete take more than one step.
    Add("Sub", "t2", ITEM_TYPE_FOLDER, nullptr, folder);
    const uint32_t first = m_NextMsgId + 1;
    const uint32_t second = m_NextMsgId + 2;
    // Both before the scheduler runs a step, and the answers read before it can run one.
    std::string secondAtOnce, firstAtOnce;
    OnEngine([&] {
        Engine().RequestDeleteFolder(first, {{"fileid", "t1"}});
        Engine().RequestDeleteFolder(second, {{"fileid", "t1"}});
        secondAtOnce = Answer(second);
        firstAtOnce = Answer(first);
    });
    m_NextMsgId += 2;
    EXPECT_EQ(secondAtOnce, "ok");
    EXPECT_EQ(firstAtOnce, "none");
    ASSERT_TRUE(RunUntil([&] { return Answer(first) != "none"; }));
    EXPECT_EQ(Answer(first), "ok");
    EXPECT_EQ(Answer(second), "ok");
    EXPECT_EQ(Row(folder).status, PendingDelete);
}

// A folder delete walked in steps answers the service once however the walk ends: done, its
// folder gone before a step (nothing left to delete), a step failing, or the engine dropping it.
TEST_F(ServiceRequestsTest, AFolderDeleteThatEndsBeforeItsLastStepIsAnsweredOnce) {
    struct SCase {
        const char* name;
        std::function<void(long long folder, long long file)> before;  // engine thread
        std::function<void(long long folder)> after;                  // engine thread, same call
        const char* answer;
    } cases[] = {
        {"the walk ends", [](long long, long long) {}, [](long long) {}, "ok"},
        {"its folder's row is gone before the first step", [](long long, long long) {},
         [this](long long folder) {
             CSyncItemPtr item = Engine().ItemsDb().Load(folder);
             Engine().ItemsDb().Delete(item.Get(), NO_SYNC_OPERATION);
         },
         "ok"},
        {"a step fails on a database error",
         [this](long long, long long file) {
             Engine().SyncDb().executenonquery("create temp trigger fail_delete_step before update on sync_items "
                                               "when new.id=" + std::to_string(file) +
                                               " begin select raise(abort, 'test: refused'); end");
         },
         [](long long) {}, "FAILURE"},
        // Last: the restart closes the connection, and the trigger with it.
        {"the engine restarts before the first step", [](long long, long long) {},
         [this](long long) { Engine().RestartEngine(); }, "RESOURCE_UNAVAILABLE"},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "Walk" + std::to_string(n);
        const std::string id = "w" + std::to_string(n);
        ++n;
        const long long folder = Add(name, id, ITEM_TYPE_FOLDER);
        // A subfolder makes the walk take more than one step.
        Add("Sub", id + "s", ITEM_TYPE_FOLDER, nullptr, folder);
        const std::string text = "x";
        const long long file = Add("x.txt", id + "f", ITEM_TYPE_FILE, &text, folder);
        const uint32_t request = ++m_NextMsgId;
        OnEngine([&] {
            c.before(folder, file);
            Engine().RequestDeleteFolder(request, {{"fileid", id}});
            c.after(folder);
        });
        EXPECT_TRUE(RunUntil([&] { return Answer(request) != "none"; }));
        // Nothing more comes for it.
        Advance(20, 5);
        EXPECT_EQ(Answer(request), c.answer);
        EXPECT_EQ(Command(folder, CSlowUpdateCommand::KIND), nullptr);
        OnEngine([&] { Engine().SyncDb().executenonquery("drop trigger if exists temp.fail_delete_step"); });
    }
}

}  // namespace
}  // namespace velko::sync
