// The service's create, rename, delete and download requests handled by a running sync engine
// over project data: a master folder with one project holding files and folders, in its database
// and on disk, rebuilt before every input. The engine runs as in sync_list_fuzz, with the virtual
// clock moved after each request so that the commands it schedules do their disk work.
//
// Confinement: outside the folders it must write, the process sees the file system read-only
// (WriteConfinement.h), and the private folder is a memory file system. Beside the master folder
// lie folders the service must never reach; after every input they are as made.
//
// The input is lines, one request each. Byte 0 picks the request (delete file, delete folder,
// create folder, rename file, rename folder, download file); the rest, split at NUL bytes, is
// keys and values: a one-byte key picks a parameter name from the table below, a one-byte value
// one of the project's ids or a hostile name. Whatever the requests: no crash, every request is
// answered at most once, every download the engine asks for goes below the master folder, and
// nothing outside the master folder changes.
#include <gtest/gtest.h>  // the engine's test support reports through GoogleTest

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "fuzz/FuzzSupport.h"
#include "common/os/Files.h"
#include "fuzz/WriteConfinement.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using namespace velko::sync;

namespace {

using velko::fuzz::Pick;
using velko::fuzz::SplitAt;

constexpr size_t kMaxRequests = 8;
const uint16_t kTypes[] = {147, 148, 149, 150, 151, 146};
const char* const kKeys[] = {"fileid",  "parentId",      "folder",   "timestamp", "permissions", "newname",
                             "lut",     "exp_timestamp", "exp_size", "size",      "filename",    "md5",
                             "onsubpath", "projectid",   "filekey",  "transfer_fileid"};
const char* const kValues[] = {"p1", "f1", "f2", "d1", "d2", "n1", "..", "../..", "/", "a/b", ".", "",
                               "../../Private", "1000", "8", "0"};

// The agent side: the downloads the engine asks for are kept.
class CAgent : public velko::sync::testing::CProjectAgent {
public:
    void RequestDownloadFile(const SDownloadRequest& request) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Downloads.push_back(request.m_DestinationPath);
    }
    std::vector<std::string> TakeDownloads() {
        std::lock_guard<std::mutex> g(m_Lock);
        return std::move(m_Downloads);
    }
    // The answers to the service's messages (32 well, 4 with an error), counted by message id.
    void SendClientMessage(uint16_t type, uint32_t msgId, const void*, uint32_t, int) override {
        std::lock_guard<std::mutex> g(m_Lock);
        if (type == 32 || type == 4) ++m_Answers[msgId];
    }
    int Answers(uint32_t msgId) {
        std::lock_guard<std::mutex> g(m_Lock);
        auto it = m_Answers.find(msgId);
        return it == m_Answers.end() ? 0 : it->second;
    }
    void Forget() {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Answers.clear();
        m_Downloads.clear();
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Downloads;  // guarded by m_Lock
    std::map<uint32_t, int> m_Answers;     // guarded by m_Lock
};

// Every entry below a folder with its kind and size.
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
            out[path] = std::string(S_ISDIR(st.st_mode) ? "d " : S_ISLNK(st.st_mode) ? "l " : "f ") +
                        std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_size);
            if (S_ISDIR(st.st_mode)) folders.push_back(path);
        }
        ::closedir(dir);
    }
    return out;
}

bool AtOrBelow(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

struct SRig {
    velko::testing::CTempFolder folder;
    std::unique_ptr<velko::testing::CEnvGuard> home, data;
    platform::CVirtualClock clock;
    CAgent agent;
    CTwoWaySyncCore core;
    std::string rootPath, projectPath, privatePath;
    long long project = 0;
    std::map<std::string, std::string> outside;  // what lies beside the master folder
    uint32_t nextMessage = 100;

    SRig() {
        VELKO_FUZZ_CHECK(!folder.Path().empty());
        velko::fuzz::MountScratch(folder.Path());
        platform::SetClock(&clock);
        home = std::make_unique<velko::testing::CEnvGuard>("HOME", folder.Path());
        data = std::make_unique<velko::testing::CEnvGuard>("XDG_DATA_HOME", folder.Path() + "/.local/share");
        const std::string config = folder.MakeFolder("config");
        OfferCommandKinds();
        core.Initialize(nullptr, &agent, &agent, velko::sync::testing::MakeConfig(config));
        for (int i = 0; i < 3000 && core.Engine().Status() != CUpdateEngine::ENGINE_STARTED; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        VELKO_FUZZ_CHECK(core.Engine().Status() == CUpdateEngine::ENGINE_STARTED);
        rootPath = folder.MakeFolder("Projects");
        privatePath = folder.MakeFolder("Private");
        folder.Write("Private/notes.txt", "mine");
        folder.Write(".ssh/id", "secret");
        OnEngine([&] {
            CSyncRootPtr root =
                Engine().PathCache().CreateProjectRoot(rootPath, FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, true);
            project = velko::sync::testing::AddProject(Engine(), root->id(), "Proj", "p1")->id();
        });
        OnEngine([&] { Engine().ProjectFolders().ReconcileRoots(false); });
        projectPath = rootPath + "/Proj";
        VELKO_FUZZ_CHECK(::mkdir(projectPath.c_str(), 0700) == 0);
        for (const auto& [path, kind] : Walk(folder.Path()))
            if (!AtOrBelow(path, rootPath) && !AtOrBelow(path, config) && !AtOrBelow(path, folder.Path() + "/.local"))
                outside[path] = kind;
    }

    CUpdateEngine& Engine() { return core.Engine(); }
    void OnEngine(std::function<void()> fn) { VELKO_FUZZ_CHECK(Engine().CallQueue().CallWaitResponse(std::move(fn))); }
    void Settle() {
        for (int i = 0; i < 4; ++i) OnEngine([] {});
    }
    // The virtual clock moves a second at a time; a timer fence after each step lets every
    // timer that fell due run.
    void Advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock.Advance(1.0);
            OnEngine([] { CRunLoop::Current()->ClockChanged(); });
            Settle();
            platform::CEventLoop* loop = nullptr;
            OnEngine([&] { loop = CRunLoop::Current().Get(); });
            auto ran = std::make_shared<std::promise<void>>();
            std::future<void> done = ran->get_future();
            if (loop && loop->AddTimer(loop->Now(), 0, [ran] { ran->set_value(); }) != 0)
                VELKO_FUZZ_CHECK(done.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
        }
    }

    // The project's items and files as every input starts: two files and a folder holding one.
    void Rebuild() {
        OnEngine([&] { Engine().ItemsDb().DeleteSubitems(project); });
        VELKO_FUZZ_CHECK(velko::RecursiveRemoveFolder(projectPath) == 0);
        VELKO_FUZZ_CHECK(::mkdir(projectPath.c_str(), 0700) == 0);
        const long long d1 = Add("Sub", "d1", ITEM_TYPE_FOLDER, nullptr, 0);
        Add("a.txt", "f1", ITEM_TYPE_FILE, "abc", 0);
        Add("b.txt", "f2", ITEM_TYPE_FILE, "defg", d1);
        Add("Empty", "d2", ITEM_TYPE_FOLDER, nullptr, 0);
        agent.Forget();
    }
    long long Add(const std::string& name, const std::string& fileId, ESyncItemType type, const char* content,
                  long long parent) {
        const std::string parentPath = parent ? projectPath + "/Sub" : projectPath;
        const std::string path = parentPath + "/" + name;
        if (type == ITEM_TYPE_FOLDER) VELKO_FUZZ_CHECK(::mkdir(path.c_str(), 0700) == 0);
        if (content) VELKO_FUZZ_CHECK(velko::testing::WriteFile(path, content));
        long long id = 0;
        OnEngine([&] {
            CSyncItemPtr item = velko::sync::testing::NewItem(parent ? parent : project, type, name,
                                                 EItemPermissions(PERM_SUBSCRIBED + PERM_PROJECT_UPDATE));
            item->set_srv_file_id(fileId);
            item->set_srv_lut("1");
            item->set_server_name(name);
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) {
                item->set_mtime(long(st.st_mtime));
                item->set_size(type == ITEM_TYPE_FOLDER ? 0 : st.st_size);
            }
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            id = item->id();
        });
        return id;
    }

    void Send(uint16_t type, uint32_t id, const StringMap& params) {
        switch (type) {
            case 146: core.RequestDownloadFile(id, params); break;
            case 147: core.RequestDeleteFile(id, params); break;
            case 148: core.RequestDeleteFolder(id, params); break;
            case 149: core.RequestCreateFolder(id, params); break;
            case 150: core.RequestRenameFile(id, params); break;
            case 151: core.RequestRenameFolder(id, params); break;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    return velko::fuzz::InitializeConfinedTarget(argc, argv);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    static SRig rig;
    rig.Rebuild();
    std::vector<uint32_t> ids;
    for (const std::string& line : SplitAt(std::string_view(reinterpret_cast<const char*>(data), size), '\n')) {
        if (line.empty()) continue;
        if (ids.size() == kMaxRequests) break;
        const uint16_t type = kTypes[static_cast<unsigned char>(line[0]) % std::size(kTypes)];
        const std::vector<std::string> parts = SplitAt(std::string_view(line).substr(1), '\0');
        StringMap params;
        for (size_t i = 0; i + 1 < parts.size(); i += 2)
            params[Pick(parts[i], kKeys, std::size(kKeys))] = Pick(parts[i + 1], kValues, std::size(kValues));
        const uint32_t id = ++rig.nextMessage;
        ids.push_back(id);
        rig.Send(type, id, params);
        rig.Settle();
        rig.Advance(3);
    }
    for (uint32_t id : ids) VELKO_FUZZ_CHECK(rig.agent.Answers(id) <= 1);
    for (const std::string& path : rig.agent.TakeDownloads()) VELKO_FUZZ_CHECK(AtOrBelow(path, rig.rootPath));
    std::map<std::string, std::string> outside;
    for (const auto& [path, kind] : Walk(rig.folder.Path()))
        if (rig.outside.count(path)) outside[path] = kind;
    VELKO_FUZZ_CHECK(outside == rig.outside);
    VELKO_FUZZ_CHECK(velko::testing::ReadFile(rig.privatePath + "/notes.txt") == "mine");
    for (const auto& [path, kind] : Walk(rig.folder.Path())) {
        // Nothing new beside the master folder but the engine's own folders.
        if (rig.outside.count(path) || AtOrBelow(path, rig.rootPath) || AtOrBelow(path, rig.folder.Path() + "/config") ||
            AtOrBelow(path, rig.folder.Path() + "/.local"))
            continue;
        fprintf(stderr, "made outside the master folder: %s\n", path.c_str());
        abort();
    }
    return 0;
}
