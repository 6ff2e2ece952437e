// A file's way out of the agent: the chunk module reads it through the file content provider,
// feeds the MD5 from each chunk, frames 64 KiB chunks and hands them to the connection manager,
// which encrypts them on a TLS connection to the service emulator on loopback (logged in through
// the real session). Side by side: `md5sum FILE` on the same file, in the same run.
//
//     upload_bench [size in MiB, default 1024] [rounds, default 1]
//
// Like for like: the file is incompressible (random bytes), so the chunk module tries gzip on the
// first chunk only and sends the rest plain, and both sides compute the MD5 of the same bytes from
// the page cache (the file is written, then read once before timing). Ours is timed from the start
// of the upload to its completion (the end message handed to the connection); md5sum pays its
// process start-up in every round. The emulator's receive rate (request to checked end, its own
// clock, hashing included) is printed beside it: it bounds what the agent can show here. Its TLS
// runs in the emulator's C++ front (zmremu-tlsfront, built with the benchmarks), which decrypts
// at several GB/s; the emulator's MD5 of the content is then its own bound, at about md5sum's
// speed.
//
// Then the store module's two roads on the same file, asked for by the emulator as the service
// does: the store road (the file unchanged: its MD5 resumable in the work area, streamed as it is
// read, from the service's request to the end message handed to the connection), compared with
// md5sum, and the push road (a work copy first, then the copy's upload), printed; beside each,
// the emulator's own receive rate of that upload.
//
// Here the emulator bounds every line (it hashes what it receives at about md5sum's speed): a
// ratio near the emulator's rate over md5sum's says the agent kept up with the receiver, not how
// fast it could send. Cache: the file is in the page cache for both sides (warm). Start-up:
// md5sum pays its own in every round; the agent's login and connection are made once, before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/session/BasicProtocol.h"
#include "Agent/store/ChunkModule.h"
#include "Agent/store/StoreModule.h"
#include "common/config/StorageConfiguration.h"
#include "bench/BenchSupport.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/testing/ConfigTestSupport.h"
#include "common/data/Json.h"
#include "platform/runloop/EventLoop.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

#include <sys/socket.h>
#include <sys/un.h>

using namespace velko;
using velko::bench::BestOf;
using velko::bench::Report;
using velko::testing::Pump;

namespace {

class CQuiet : public INotificationManager {
public:
    void AddClient(CNotificationClient*) override {}
    void RemoveClient(CNotificationClient*) override {}
    void NotifyAgentSettingsChanged(unsigned) override {}
    void NotifyAgentEvent(const std::string&, const std::vector<std::pair<std::string, std::string>>&) override {}
};

class CNoEvents : public IChunkEventSink {
public:
    void Post(const std::string&, const std::vector<std::pair<std::string, std::string>>&, const char*) override {}
};

class CSessionNotifier : public ISessionNotifier {
public:
    void AddClient(CNotificationClient*) override {}
    void RemoveClient(CNotificationClient*) override {}
    void NotifyConnectionStatusChanged(EConnectionStatus, long) override {}
    void NotifyConnectionError(const std::string&, const std::string&) override {}
    void ResetLastError() override {}
    void NotifyAgentEvent(const std::string&, const std::vector<std::pair<std::string, std::string>>&) override {}
};

class CStillNetwork : public IReachabilitySource {
public:
    bool Create(const std::string&) override { return true; }
    bool Schedule(CRunLoop&, IListener*) override { return true; }
    void Unschedule() override {}
    void Evaluate() override {}
};

bool Warm(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buffer(1 << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    return true;
}

bool WriteRandomFile(const std::string& path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 88172645463325252ull;
    bool ok = true;
    for (uint64_t done = 0; ok && done < size;) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        const size_t n = size_t(std::min<uint64_t>(size - done, block.size() * 8));
        ok = write(fd, block.data(), n) == ssize_t(n);
        done += n;
    }
    return close(fd) == 0 && ok;
}

std::string JsonText(const rapidjson::Value& v, const char* key) {
    return v.HasMember(key) && v[key].IsString() ? v[key].GetString() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = size_t(bench::ArgInt(argc, argv, 1, 1024, 1, 8192));
    const int rounds = bench::ArgInt(argc, argv, 2, 1, 1, 20);
    const uint64_t size = uint64_t(mib) << 20;
    CMemoryLogger log(1);

    velko::testing::CTempFolder home, files;
    const std::string file = files.File("data");
    if (!WriteRandomFile(file, size) || !Warm(file)) {
        fprintf(stderr, "cannot write %s\n", file.c_str());
        return 1;
    }
    velko::testing::CEmulator emulator;
    std::vector<std::string> emulatorArgs = {"--account", "rcid=R1", "key=K3yzq", "--client-home", home.Path()};
    for (auto& a : bench::EmulatorTlsFront()) emulatorArgs.push_back(a);
    if (!emulator.Start(emulatorArgs)) {
        fprintf(stderr, "the emulator did not start:\n%s\n", emulator.Log().c_str());
        return 1;
    }
    CQuiet quiet;
    std::optional<testing_config::CPrivateSettingsHome> settings(std::in_place, home.Path(), &quiet);
    SetSecretStoreBackend(platform::CSecretStore::kFilesOnly);
    platform::CEventLoop* loop = platform::CEventLoop::Current();
    auto config = std::make_unique<CConfiguration>();
    config->LoadSettings("1");
    // The settings' default speed limit (1000 KiB/s, until the service sends its own) is off.
    config->max_allowed_upload_speed = config->max_allowed_download_speed = 0;
    log.SetTraceLevel(1);
    auto connections = std::make_unique<CConnectionManager>();
    auto session = std::make_unique<CBasicProtocol>();
    CSessionNotifier notifier;
    connections->Initialize(config.get(), session.get());
    session->SetNotifier(&notifier);
    session->SetReachabilitySourceFactory([] { return std::make_unique<CStillNetwork>(); });
    session->Initialize(config.get(), connections.get());
    CNoEvents events;
    auto module = std::make_unique<CChunkModule>();
    module->SetEventSink(&events);
    module->Initialize(config.get(), session.get());
    session->Connect();
    bool ok = Pump(*loop, [&] { return session->ConnectionStatus() == kConnectionStatusLoggedIn; }, 60);
    if (!ok) fprintf(stderr, "no login:\n%s\n", emulator.Log().c_str());

    bench::PrintMachine();
    printf("Upload of a %zu MiB random file from the page cache over TLS on loopback, best of %d (MB = MiB)\n", mib,
           rounds);
    double emulatorSeconds = 0;
    std::string emulatorMd5, ourMd5;
    const double ours = !ok ? 1 : BestOf(rounds, &ok, [&] {
        emulator.Control("{\"op\": \"clear_uploads\"}");
        emulator.Control("{\"op\": \"upload_plan\", \"keep_content\": 0}");
        CChunkRequest request;
        request.filename = file;
        request.type = "backup";
        request.message = new CMessageProvider(61, session->NextMessageId(), 2);
        CSmartPtr<CFileContentProvider*> content(new CFileContentProvider);
        if (content->Initialize(file, false) != 0) return false;
        request.content = CSmartPtr<CContentProvider*>(content.Get());
        CChunkService::EResult result = CChunkService::FAILED;
        bool finished = false;
        request.finished = [&](unsigned, CChunkService::EResult r, unsigned long long, unsigned long long) {
            result = r;
            finished = true;
        };
        if (module->StartRequest(0, request) == 0) return false;
        if (!Pump(*loop, [&] { return finished; }, 600) || result != CChunkService::SUCCEEDED) return false;
        // The end message leaves through the main loop: keep it running while the service
        // catches up.
        rapidjson::Document doc;
        const bool checked = Pump(
            *loop,
            [&] {
                const std::string answer =
                    emulator.Control("{\"op\": \"uploads\", \"ended\": 1, \"timeout\": 0.05}");
                return json::ParseObject(doc, answer) && doc.HasMember("uploads") && !doc["uploads"].Empty();
            },
            600);
        if (!checked) return false;
        const auto& u = doc["uploads"][0];
        emulatorSeconds = u["seconds"].GetDouble();
        emulatorMd5 = JsonText(u, "md5");
        ourMd5 = JsonText(u, "end_md5");
        if (!JsonText(u, "problem").empty()) {
            fprintf(stderr, "the emulator found %s\n", JsonText(u, "problem").c_str());
            return false;
        }
        return true;
    });
    const std::string md5sumOut = files.File("md5sum.out");
    const double md5sum = BestOf(rounds, &ok, [&] {
        return velko::testing::RunProgram({"md5sum", file}, "/dev/null", md5sumOut) == 0;
    });
    const std::string tool = velko::testing::ReadFile(md5sumOut).substr(0, 32);
    if (tool != ourMd5 || tool != emulatorMd5) {
        fprintf(stderr, "digests differ: md5sum %s, agent %s, emulator %s\n", tool.c_str(), ourMd5.c_str(),
                emulatorMd5.c_str());
        ok = false;
    }
    Report("upload (md5+chunks+TLS)", double(mib), "MB/s", ours, "md5sum FILE", md5sum);
    if (emulatorSeconds > 0) printf("emulator receive rate      %11.1f MB/s (request to checked end)\n", double(mib) / emulatorSeconds);
    printf("ratio > 1: ours is faster\n");

    // The store module's roads. It brings its own chunk module.
    module->Halt();
    module.reset();
    config->work_path = files.Path() + "/work";
    CFolderConfiguration::Ptr folders(new CFolderConfiguration());
    folders->SetPathStored(files.Path(), true);
    CStorageConfiguration::Ptr storage(new CStorageConfiguration());
    storage->SetFolderConfiguration(folders);
    config->m_StorageConfiguration = storage;
    auto store = std::make_unique<CStoreModule>();
    store->Engine().ChunkModule().SetEventSink(&events);
    store->Engine().SetEventSink(&events);
    store->Initialize(config.get(), session.get());
    store->OnAuthenticated();  // logged in already
    struct stat st {};
    stat(file.c_str(), &st);
    auto idle = [&] {
        size_t n = 1;
        store->Engine().PostAndWait([&] { n = store->Engine().Requests().Size(); });
        return n == 0;
    };
    double roadEmulatorSeconds = 0;
    auto road = [&](const std::string& extra) {
        emulator.Control("{\"op\": \"clear_uploads\"}");
        const std::string answer = emulator.Control(
            "{\"op\": \"backup_request\", \"path\": \"" + file + "\", \"size\": " + std::to_string(st.st_size) +
            ", \"timestamp\": " + std::to_string(st.st_mtime) + extra + "}");
        if (answer.find("\"ok\": true") == std::string::npos) return false;
        // Started when the request is listed, finished when it has left the engine.
        if (!Pump(*loop, [&] { return !idle(); }, 60)) return false;
        if (!Pump(*loop, idle, 1200)) return false;
        // The emulator's own time for this upload, request to checked end (outside our timing).
        rapidjson::Document doc;
        if (json::ParseObject(doc, emulator.Control("{\"op\": \"uploads\", \"ended\": 1, \"timeout\": 5}")) &&
            doc.HasMember("uploads") && !doc["uploads"].Empty() && doc["uploads"][0].HasMember("seconds")) {
            const double seconds = doc["uploads"][0]["seconds"].GetDouble();
            if (roadEmulatorSeconds == 0 || seconds < roadEmulatorSeconds) roadEmulatorSeconds = seconds;
        }
        return true;
    };
    const double storeRoad = !ok ? 1 : BestOf(rounds, &ok, [&] { return road(""); });
    const double storeEmulatorSeconds = roadEmulatorSeconds;
    roadEmulatorSeconds = 0;
    const double pushRoad = !ok ? 1 : BestOf(rounds, &ok, [&] { return road(", \"push\": \"true\""); });
    const double pushEmulatorSeconds = roadEmulatorSeconds;
    rapidjson::Document versions;
    const bool have = json::ParseObject(versions, emulator.Control("{\"op\": \"backups\"}")) &&
                      versions.HasMember("versions") && versions["versions"].HasMember(file.c_str());
    if (!have) {
        fprintf(stderr, "the emulator kept no version of the file\n");
        ok = false;
    } else {
        for (const auto& v : versions["versions"][file.c_str()].GetArray())
            if (JsonText(v, "md5") != tool) {
                fprintf(stderr, "a version has MD5 %s, md5sum says %s\n", JsonText(v, "md5").c_str(), tool.c_str());
                ok = false;
            }
    }
    Report("store road (request to end)", double(mib), "MB/s", storeRoad, "md5sum FILE", md5sum);
    if (storeEmulatorSeconds > 0)
        printf("emulator receive rate      %11.1f MB/s (store road's upload)\n", double(mib) / storeEmulatorSeconds);
    printf("push road (copy + upload)  %11.1f MB/s\n", double(mib) / pushRoad);
    if (pushEmulatorSeconds > 0)
        printf("emulator receive rate      %11.1f MB/s (push road's upload, after the copy)\n",
               double(mib) / pushEmulatorSeconds);
    printf("ratio > 1: ours is faster\n");
    store->Halt();
    store.reset();

    session->Halt();
    connections->Stop();
    Pump(*loop, [] { return CSslConnection::RunningThreads() == 0; }, 15);
    session.reset();
    connections.reset();
    config.reset();
    settings.reset();
    emulator.Stop();
    return ok ? 0 : 1;
}
