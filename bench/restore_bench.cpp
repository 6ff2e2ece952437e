// A restored file's way in: the service emulator sends a restore (announce, file request and
// pre-framed 64 KiB chunks) over TLS on loopback; the agent's session decrypts and dispatches
// each chunk, the transfer module writes it to "<name>.restore" and renames it over the target
// once complete. Side by side: `cp --reflink=never FILE COPY` of the same file, and the same
// bytes copied over TLS on loopback by `openssl s_server -WWW` and `openssl s_client`, in the
// same run.
//
//     restore_bench [size in MiB, default 1024] [rounds, default 1]
//
// Like for like: the source is random bytes read once before timing, so both sides read it from
// the page cache, and both write a new file of the same size into the same file system. Ours is
// timed from the restore request to the service's receipt of the last answer (the emulator runs
// the whole restore and waits for it); cp pays its process start-up in every round. The
// emulator's own send time for the file (its Python sender is the other end of the pipe) is
// printed beside it, so a gap can be placed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/net/SslConnection.h"
#include "Agent/shell/session/BasicProtocol.h"
#include "Agent/store/transfer/TransferModule.h"
#include "bench/BenchSupport.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/testing/ConfigTestSupport.h"
#include "common/data/Json.h"
#include "platform/runloop/EventLoop.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Emulator.h"
#include "tests/support/Network.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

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

bool SameFiles(const std::string& a, const std::string& b) {
    return velko::testing::RunProgram({"cmp", "-s", a, b}, "/dev/null", "/dev/null") == 0;
}

bool Listening(int port, double seconds) {
    const double end = bench::NowSeconds() + seconds;
    while (bench::NowSeconds() < end) {
        if (velko::testing::PortAccepts(port)) return true;
        usleep(10000);
    }
    return false;
}

// Best time of `rounds` openssl copies of folder/name into `copy`; 0 when a copy failed.
double TlsCopySeconds(velko::testing::CTempFolder& folder, const std::string& name, const std::string& copy,
                      int rounds, uint64_t size) {
    const std::string cert = folder.File("tls.crt"), key = folder.File("tls.key"), get = folder.File("get.txt");
    if (velko::testing::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                    "-out", cert, "-days", "1", "-subj", "/CN=localhost"},
                                   "", "/dev/null", "/dev/null") != 0) {
        fprintf(stderr, "openssl req failed\n");
        return 0;
    }
    {
        FILE* f = fopen(get.c_str(), "w");
        if (!f) return 0;
        fprintf(f, "GET /%s HTTP/1.0\r\n\r\n", name.c_str());
        fclose(f);
    }
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        const int port = velko::testing::FreePort();
        velko::testing::CChildProcess server;
        // s_server -WWW serves paths below its working folder.
        if (!server.Start({"sh", "-c",
                           "cd \"$0\" && exec openssl s_server -quiet -WWW -accept 127.0.0.1:$1 "
                           "-cert tls.crt -key tls.key",
                           folder.Path(), std::to_string(port)},
                          folder.File("s_server.log")) ||
            !Listening(port, 10)) {
            fprintf(stderr, "openssl s_server did not listen:\n%s\n",
                    velko::testing::ReadFile(folder.File("s_server.log")).c_str());
            return 0;
        }
        unlink(copy.c_str());
        const double start = bench::NowSeconds();
        const int rc = velko::testing::RunProgram(
            {"openssl", "s_client", "-quiet", "-ign_eof", "-connect", "127.0.0.1:" + std::to_string(port)}, get,
            copy, "/dev/null");
        const double seconds = bench::NowSeconds() - start;
        server.Stop(1);
        struct stat st {};
        if (rc != 0 || stat(copy.c_str(), &st) != 0 || uint64_t(st.st_size) < size) {
            fprintf(stderr, "openssl copy: exit %d, %lld of %llu bytes\n", rc, (long long)st.st_size, (unsigned long long)size);
            return 0;
        }
        if (best == 0 || seconds < best) best = seconds;
    }
    unlink(copy.c_str());
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = size_t(bench::ArgInt(argc, argv, 1, 1024, 1, 8192));
    const int rounds = bench::ArgInt(argc, argv, 2, 1, 1, 20);
    CMemoryLogger log(1);

    velko::testing::CTempFolder home, files;
    const std::string file = files.File("data");
    if (!WriteRandomFile(file, uint64_t(mib) << 20) || !SameFiles(file, file)) {
        fprintf(stderr, "cannot write %s\n", file.c_str());
        return 1;
    }
    velko::testing::CEmulator emulator;
    // The emulator's own TLS: its sender hands the ssl module a megabyte per call, which goes
    // faster than a trip through its TLS front would (which pays off for receiving).
    if (!emulator.Start({"--account", "rcid=R1", "key=K3yzq", "--client-home", home.Path()})) {
        fprintf(stderr, "the emulator did not start:\n%s\n", emulator.Log().c_str());
        return 1;
    }
    CQuiet quiet;
    std::optional<testing_config::CPrivateSettingsHome> settings(std::in_place, home.Path(), &quiet);
    SetSecretStoreBackend(platform::CSecretStore::kFilesOnly);
    platform::CEventLoop* loop = platform::CEventLoop::Current();
    auto config = std::make_unique<CConfiguration>();
    config->LoadSettings("1");
    config->max_allowed_upload_speed = config->max_allowed_download_speed = 0;
    log.SetTraceLevel(1);
    auto connections = std::make_unique<CConnectionManager>();
    auto session = std::make_unique<CBasicProtocol>();
    CSessionNotifier notifier;
    connections->Initialize(config.get(), session.get());
    session->SetNotifier(&notifier);
    session->SetReachabilitySourceFactory([] { return std::make_unique<CStillNetwork>(); });
    session->Initialize(config.get(), connections.get());
    auto module = std::make_unique<CTransferModule>();
    module->SetEventSink([](const std::string&, const auto&) {});
    module->Initialize(config.get(), session.get());
    session->Connect();
    bool ok = Pump(*loop, [&] { return session->ConnectionStatus() == kConnectionStatusLoggedIn; }, 60);
    if (!ok) fprintf(stderr, "no login:\n%s\n", emulator.Log().c_str());

    bench::PrintMachine();
    printf("Restore of a %zu MiB random file over TLS on loopback, best of %d (MB = MiB)\n", mib, rounds);
    const std::string dest = home.Path() + "/Restores/bench";
    double sendSeconds = 0;
    int round = 0;
    const double ours = !ok ? 1 : BestOf(rounds, &ok, [&] {
        const std::string request = "{\"op\": \"restore\", \"restore_id\": \"B" + std::to_string(round++) +
                                    "\", \"destination\": \"" + dest + "\", \"source\": \"" + file +
                                    "\", \"timeout\": 600}";
        auto answer = std::async(std::launch::async, [&] { return emulator.Control(request); });
        if (!Pump(*loop, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 900))
            return false;
        rapidjson::Document doc;
        const std::string text = answer.get();
        if (!json::ParseObject(doc, text) || !doc.HasMember("files") || doc["files"].Empty()) {
            fprintf(stderr, "restore failed: %s\n", text.c_str());
            return false;
        }
        sendSeconds = doc["files"][0]["seconds"].GetDouble();
        return true;
    });
    const std::string restored = dest + "/data";
    if (ok && !SameFiles(file, restored)) {
        fprintf(stderr, "the restored file differs\n");
        ok = false;
    }
    const std::string copy = files.File("copy");
    const double cp = BestOf(rounds, &ok, [&] {
        unlink(copy.c_str());
        return velko::testing::RunProgram({"cp", "--reflink=never", file, copy}, "/dev/null", "/dev/null") == 0;
    });
    // The same bytes over TLS on loopback between two openssl processes: s_server -WWW sends
    // the file, s_client writes what arrives (a 45-byte HTTP header, then the file) into the same
    // file system. The server is started and listening before the clock runs; s_client pays its
    // process start-up and handshake in every round.
    const std::string copied = files.File("tls-copy");
    const double tlsCopy = TlsCopySeconds(files, "data", copied, rounds, uint64_t(mib) << 20);
    Report("restore (TLS+chunks+write)", double(mib), "MB/s", ours, "cp --reflink=never", cp);
    if (tlsCopy > 0)
        Report("restore (TLS+chunks+write)", double(mib), "MB/s", ours, "openssl s_server|s_client", tlsCopy);
    else
        printf("openssl s_server|s_client copy: did not run\n");
    if (sendSeconds > 0) printf("emulator send rate         %11.1f MB/s (its sender alone)\n", double(mib) / sendSeconds);
    printf("no MD5 bounds the restore: the service names none for a restored file, so nothing is hashed\n");
    printf("ratio > 1: ours is faster\n");

    module->Halt();
    session->Halt();
    connections->Stop();
    Pump(*loop, [] { return CSslConnection::RunningThreads() == 0; }, 15);
    module.reset();
    session.reset();
    connections.reset();
    config.reset();
    settings.reset();
    emulator.Stop();
    return ok ? 0 : 1;
}
