#pragma once
// Shared by the fuzz targets that hand the service's messages to the agent's handlers: a session
// logged in over a recording transport, on a virtual clock, with the modules that act on what
// the service says (transfers and restores, the store and its status, the file requests), all
// inside a private folder made for the process. Single-threaded use from the fuzz entry point;
// the modules' own threads (the store engine's worker, the remote operations) run as in the
// agent, and each input is let settle before its checks.
//
// Confinement. Outside the folders it must write, the process sees the file system read-only
// (WriteConfinement.h; set up by the LLVMFuzzerInitialize below). The private folder (in TMPDIR,
// removed at exit) holds HOME, the XDG folders and the settings; HOME itself is the backup
// selection, so the agent's own folders lie inside the selection as they do for a user who
// selects the home folder, and its path checks, not the rig, keep the service out of them: a
// sentinel file in each of them must be as made after every input. A folder beside HOME,
// reached from the selection through a link, gives the link checks something to refuse (a
// restore may still go there: its destination is the service's choice). The rig refuses to
// start unless HOME, the XDG folders, the settings folder and the restore folder all lie below
// the private folder.
//
// Inputs are read as records: kind (1 byte), mode (1 byte), length (2 bytes, big-endian), body.
// What kind means is the target's; mode bits 0-1 choose the message id (0: a new one, 1: the id
// of the agent's last message, 2: the id of the agent's last message of the type the target
// names, 3: the previous record's id). "@H" in a body stands for HOME, so that inputs can name
// real paths of the run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Agent/FileSystem/FileRequests.h"
#include "Agent/shell/session/BasicProtocol.h"
#include "Agent/shell/session/SessionTestSupport.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/store/StoreModule.h"
#include "Agent/store/transfer/OwnFolders.h"
#include "Agent/store/transfer/TransferModule.h"
#include "common/config/ConfigurationFolders.h"
#include "common/config/StorageConfiguration.h"
#include "common/text/Strings.h"
#include "common/os/Files.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/WriteConfinement.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/Waits.h"

namespace velko::fuzz {

struct SRecord {
    uint8_t kind = 0;
    uint8_t mode = 0;
    std::string body;
};

// The records of an input; a length beyond the end takes the rest.
inline std::vector<SRecord> ReadRecords(const uint8_t* data, size_t size, size_t maxRecords = 64) {
    std::vector<SRecord> records;
    size_t at = 0;
    while (at + 4 <= size && records.size() < maxRecords) {
        SRecord r;
        r.kind = data[at];
        r.mode = data[at + 1];
        size_t length = size_t(data[at + 2]) << 8 | data[at + 3];
        at += 4;
        length = std::min(length, size - at);
        r.body.assign(reinterpret_cast<const char*>(data + at), length);
        at += length;
        records.push_back(std::move(r));
    }
    return records;
}

// <request id="name"><parameters><key>value</key>…</parameters></request>, as the service writes it.
inline std::string RequestBody(const std::string& name, const std::vector<std::pair<std::string, std::string>>& params) {
    std::string body = "<request id=\"" + name + "\"><parameters>";
    for (const auto& [key, value] : params) body += "<" + key + ">" + EscapeXmlString(value) + "</" + key + ">";
    return body + "</parameters></request>";
}

inline void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Keeps what the agent sends; the modules' threads send too.
class CRigTransport : public session_test::CFakeTransport {
public:
    bool Send(const CMessage& message) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Sent.push_back({message.Type(), message.Id(), message.Flags(), message.PayloadString()});
        return true;
    }
    // A streamed answer (file content) is written out and dropped: only its having been made
    // matters here, and the type and id of its frame.
    bool Send(const CSmartPtr<CPayloadProvider*>& provider) override {
        CBuffer bytes;
        std::string header;
        bool more = true;
        while (more) {
            more = provider->WritePayloadPart(bytes);
            if (header.size() < 14) {
                const size_t n = std::min<size_t>(14 - header.size(), bytes.Size());
                header.append(reinterpret_cast<const char*>(bytes.Data()), n);
            }
            bytes.Skip(bytes.Size());
        }
        auto byte = [&](size_t i) { return i < header.size() ? unsigned(uint8_t(header[i])) : 0u; };
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Sent.push_back({byte(8) << 8 | byte(9), byte(10) << 24 | byte(11) << 16 | byte(12) << 8 | byte(13), 0,
                          std::string()});
        return true;
    }
    std::vector<session_test::SSent> Sent() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Sent;
    }
    std::optional<session_test::SSent> LastOfType(unsigned type) {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (auto it = m_Sent.rbegin(); it != m_Sent.rend(); ++it)
            if (it->type == type) return *it;
        return std::nullopt;
    }
    std::optional<session_test::SSent> Last() {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Sent.empty()) return std::nullopt;
        return m_Sent.back();
    }
    std::vector<session_test::SSent> For(unsigned id) {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::vector<session_test::SSent> out;
        for (const auto& s : m_Sent)
            if (s.id == id) out.push_back(s);
        return out;
    }
    // Forgets what was sent, except the last ping and the last login request, which later
    // answers may refer to.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::vector<session_test::SSent> kept;
        for (unsigned type : {unsigned(msgtype::ping_request), unsigned(msgtype::cl_login5)})
            for (auto it = m_Sent.rbegin(); it != m_Sent.rend(); ++it)
                if (it->type == type) {
                    kept.push_back(*it);
                    break;
                }
        m_Sent = std::move(kept);
    }

private:
    std::mutex m_Lock;
    std::vector<session_test::SSent> m_Sent;
};

class CRigInventory : public IFileRequestsInventory {
public:
    void InvalidateThumbs(const std::string&) override {}
    void InvalidateThumbs(const std::string&, const std::list<std::string>&) override {}
    void PostFilterList(const CShareInfoFilterListPtr&) override {}
};

// The modules' threads log too: each line is composed under a lock, as the agent's own loggers
// do (FuzzSupport.h's logger serves single-threaded targets).
class CLockedDroppingLogger : public CDroppingLogger {
public:
    void WriteProlog(int level) override {
        m_Mutex.Lock();
        CDroppingLogger::WriteProlog(level);
    }
    void WriteEpilog() override {
        CDroppingLogger::WriteEpilog();
        m_Mutex.Unlock();
    }

private:
    CMutex m_Mutex;
};

class CServiceRig {
public:
    static constexpr const char* kSentinel = "velko-fuzz-sentinel";

    // The one rig of the process, made on first use and taken down when the main thread ends:
    // its event loop is thread-local, so the rig goes before it (a thread-local object made
    // after the loop is destroyed before it), while the modules' threads can still be halted.
    static CServiceRig& Get() {
        struct STeardown {
            ~STeardown() { delete Instance(); }
        };
        static CServiceRig* rig = [] {
            auto* made = new CServiceRig;
            Instance() = made;
            return made;
        }();
        static thread_local STeardown teardown;
        (void)teardown;
        return *rig;
    }

    const std::string& Root() const { return m_Root; }
    const std::string& Home() const { return m_Home; }
    CRigTransport& Transport() { return m_Transport; }
    CBasicProtocol& Session() { return *m_Session; }
    CTransferModule& Transfers() { return *m_Transfers; }
    CStoreModule& Store() { return *m_Store; }
    CConfiguration& Config() { return *m_Config; }
    platform::CVirtualClock& Clock() { return m_Clock; }
    int Wipes() const { return m_Wipes; }
    int Opens() const { return m_Opens; }

    std::string Expand(std::string body) const {
        ReplaceAll(body, "@H", m_Home);
        return body;
    }

    // The id a record asks for; lastOfType: the type mode 2 refers to.
    unsigned IdFor(uint8_t mode, unsigned lastOfType) {
        unsigned id = 0;
        switch (mode & 3) {
        case 1:
            if (auto last = m_Transport.Last()) id = last->id;
            break;
        case 2:
            if (auto last = m_Transport.LastOfType(lastOfType)) id = last->id;
            break;
        case 3:
            id = m_LastDelivered;
            break;
        }
        if (id == 0) id = ++m_NextId;
        m_LastDelivered = id;
        return id;
    }

    // Hands one message to the session as the connection would, and lets the main loop take it.
    void Deliver(unsigned type, unsigned id, const std::string& payload, uint16_t flags = 0) {
        m_Transport.incoming.push_back(CSmartPtr<CMessage*>(new CMessage(uint16_t(type), id, flags, payload)));
        m_Session->MessageReceived();
        Run();
    }

    // One pass of the loop: due timers and queued calls.
    void Run() {
        for (int i = 0; i < 3; ++i) m_Loop->RunInMode(0, false);
    }

    // Lets the modules' threads finish what the input started: the store engine's worker, and a
    // remote operation until its answer (to the id given) is sent.
    void Settle(unsigned awaitedId = 0) {
        Run();
        for (int i = 0; i < 3; ++i) {
            m_Store->Engine().PostAndWait([] {});
            Run();
        }
        if (awaitedId)
            velko::testing::WaitUntil(
                [&] {
                    m_Loop->RunInMode(0, false);
                    return !m_Transport.For(awaitedId).empty();
                },
                5.0);
        Run();
    }

    void Advance(double seconds) { velko::testing::AdvanceLoop(m_Clock, *m_Loop, seconds, 1, 3); }

    bool LoggedIn() const { return m_Session && m_Session->ConnectionStatus() == kConnectionStatusLoggedIn; }

    // Takes the session through a fresh login; false when the session would not log in.
    bool LogIn() {
        for (int attempt = 0; attempt < 3 && !LoggedIn(); ++attempt) {
            m_Session->Connect();
            Run();
            m_Session->ConnectionEstablished();
            Run();
            Deliver(msgtype::srv_login_token, ++m_NextId,
                    "<request id=\"srv_login_token\"><parameters><logintoken>tok</logintoken></parameters></request>");
            if (auto login = m_Transport.LastOfType(msgtype::cl_login5)) Deliver(msgtype::srv_ok, login->id, "<settings/>");
        }
        return LoggedIn();
    }

    // Logged in again, or made anew when the session will not log in any more (the input may
    // have told it to wait for hours, or to stop).
    void EnsureLoggedIn() {
        if (LoggedIn() || LogIn()) return;
        TearDownSession();
        BuildSession();
        VELKO_FUZZ_CHECK(LogIn());
    }

    // Puts the session back to the login exchange, the token request answered: the next
    // srv_ok or srv_error to the last cl_login5 is the login's verdict.
    void StartLogin() {
        m_Session->Disconnect();
        Run();
        m_Session->Connect();
        Run();
        m_Session->ConnectionEstablished();
        Run();
        Deliver(msgtype::srv_login_token, ++m_NextId,
                "<request id=\"srv_login_token\"><parameters><logintoken>tok</logintoken></parameters></request>");
    }

    // The files the service must never change are as made.
    void CheckUntouched() {
        for (const std::string& folder : m_Sentinels) {
            const std::string path = folder + "/" + kSentinel;
            VELKO_FUZZ_CHECK(ReadWhole(path) == path);
        }
    }

    // The input's effects below HOME removed, and what the next input finds put back: the
    // agent's own folders keep their sentinels, the rest of HOME is a small tree.
    void ResetFiles() {
        std::vector<std::string> paths = {m_Home + "/.local/share/Trash"};
        for (const std::string& name : Entries(m_Home))
            if (name != ".config" && name != ".local" && name != ".cache") paths.push_back(m_Home + "/" + name);
        for (const std::string& path : paths) {
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) RecursiveRemoveFolder(path);
            else unlink(path.c_str());
        }
        RecursiveRemoveFolder(m_Root + "/outside");
        MakeTree();
        SelectHome();
    }

    // Moves the clock past the transfer time-out so that transfers the input left open are let go.
    void ExpireTransfers() {
        velko::testing::AdvanceLoop(m_Clock, *m_Loop,
                                    CTransferModule::kTransferTimeout + CTransferModule::kTimeoutScanInterval + 60, 60, 3);
    }

    static void WriteWhole(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "wb");
        VELKO_FUZZ_CHECK(f != nullptr);
        VELKO_FUZZ_CHECK(fwrite(text.data(), 1, text.size(), f) == text.size());
        VELKO_FUZZ_CHECK(fclose(f) == 0);
    }
    static std::string ReadWhole(const std::string& path) {
        std::string text;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return "<missing>";
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        fclose(f);
        return text;
    }
    static std::set<std::string> Entries(const std::string& folder) {
        std::set<std::string> names;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
            closedir(d);
        }
        return names;
    }

    ~CServiceRig() {
        TearDownSession();
        platform::SetClock(nullptr);
        m_Settings.reset();
        umount2(m_Root.c_str(), MNT_DETACH);
        RecursiveRemoveFolder(m_Root);
        Instance() = nullptr;
    }

private:
    static CServiceRig*& Instance() {
        static CServiceRig* instance = nullptr;
        return instance;
    }

    CServiceRig() {
        static CLockedDroppingLogger logger;
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velko-fuzz-rig-XXXXXX";
        VELKO_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        char real[PATH_MAX];
        VELKO_FUZZ_CHECK(realpath(pattern.c_str(), real) != nullptr);
        m_Root = real;
        MountScratch(m_Root);
        m_Home = m_Root + "/home";
        VELKO_FUZZ_CHECK(CreateFolder(m_Home + "/.config/com.brimo.zmr", true));
        m_Settings.emplace(m_Home, &m_Manager);
        // The agent's local socket goes into the runtime folder.
        VELKO_FUZZ_CHECK(CreateFolder(m_Root + "/run", true));
        setenv("XDG_RUNTIME_DIR", (m_Root + "/run").c_str(), 1);
        SetSecretStoreBackend(platform::CSecretStore::kFilesOnly);
        platform::SetClock(&m_Clock);
        m_Loop = platform::CEventLoop::Current();
        WriteWhole(m_Home + "/.config/com.brimo.zmr/user_info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>rcid</key><string>R1</string><key>server</key><string>127.0.0.1</string>"
                   "</dict></plist>\n");
        // The web API goes to a loopback port where nothing listens.
        WriteWhole(m_Home + "/.config/com.brimo.zmr/server_info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>api_server</key><string>127.0.0.1:1</string></dict></plist>\n");
        BuildSession();
        RefuseUnlessConfined();
        for (const std::string& folder : AgentOwnFolders(*m_Config)) {
            // The product's folders (not the work area or the socket, which are the agent's to
            // empty).
            const size_t slash = folder.find_last_of('/');
            if (!Below(folder, m_Home) || folder.substr(slash + 1) != config::kProductFolderName) continue;
            VELKO_FUZZ_CHECK(CreateFolder(folder, true));
            WriteWhole(folder + "/" + kSentinel, folder + "/" + kSentinel);
            m_Sentinels.push_back(folder);
        }
        VELKO_FUZZ_CHECK(!m_Sentinels.empty());
        MakeTree();
        VELKO_FUZZ_CHECK(LogIn());
    }

    static bool Below(const std::string& path, const std::string& folder) {
        return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
    }

    // Every place the agent reads HOME from, and every folder it writes of its own, lies in the
    // private folder; otherwise a run could reach the user's files.
    void RefuseUnlessConfined() {
        const char* home = getenv("HOME");
        std::vector<std::pair<std::string, std::string>> places = {
            {"HOME", home ? home : ""},
            {"XDG_CONFIG_HOME", config::XdgConfigHome()},
            {"XDG_DATA_HOME", config::XdgDataHome()},
            {"XDG_STATE_HOME", config::XdgStateHome()},
            {"XDG_CACHE_HOME", config::XdgCacheHome()},
            {"the settings folder", m_Config->m_ConfigurationFolder},
            {"the restore folder", CTransferModule::DefaultRestoreFolder()},
        };
        for (const std::string& own : AgentOwnFolders(*m_Config)) places.push_back({"an own folder", own});
        for (const auto& [what, path] : places) {
            if (what == "HOME" ? path == m_Home : Below(path, m_Root)) continue;
            fprintf(stderr, "fuzz: %s (%s) is not inside the private folder %s: refusing to run\n", what.c_str(),
                    path.c_str(), m_Root.c_str());
            abort();
        }
    }

    void BuildSession() {
        m_Config = std::make_unique<CConfiguration>();
        m_Config->LoadSettings("1");
        m_Config->m_AuthenticationKey = "K3yzq";
        SelectHome();
        m_Session = std::make_unique<CBasicProtocol>();
        m_Session->SetNotifier(&m_Notifier);
        m_Session->SetReachabilitySourceFactory([] { return std::make_unique<session_test::CQuietReachability>(); });
        // A remote wipe removes nothing here: that it is asked for is all the run can see.
        m_Session->SetWipeFunctions({[this](CConfiguration*) {
                                         ++m_Wipes;
                                         return true;
                                     },
                                     [] {}});
        VELKO_FUZZ_CHECK(m_Session->Initialize(m_Config.get(), &m_Transport));
        m_Transfers = std::make_unique<CTransferModule>();
        m_Transfers->SetEventSink([](const std::string&, const auto&) {});
        // Nothing is handed to a desktop program.
        m_Transfers->SetOpener([this](const std::string&) {
            ++m_Opens;
            return true;
        });
        VELKO_FUZZ_CHECK(m_Transfers->Initialize(m_Config.get(), m_Session.get()));
        m_Store = std::make_unique<CStoreModule>();
        VELKO_FUZZ_CHECK(m_Store->Initialize(m_Config.get(), m_Session.get()));
        m_Requests = std::make_unique<CFileSystemRequests>(m_Config.get(), m_Session.get(), &m_Inventory);
        m_Requests->RegisterAuthenticatedHandlers();
        m_Requests->RegisterExcludedFilesHandler();
    }

    void TearDownSession() {
        if (m_Requests) {
            m_Requests->UnregisterAuthenticatedHandlers();
            m_Requests->UnregisterExcludedFilesHandler();
            m_Requests.reset();
        }
        if (m_Store) {
            m_Store->Halt();
            m_Store.reset();
        }
        if (m_Transfers) {
            m_Transfers->Halt();
            m_Transfers.reset();
        }
        if (m_Session) {
            m_Session->Halt();
            m_Session.reset();
        }
        m_Config.reset();
        if (m_Loop) Run();
        m_Transport.Clear();
        m_Transport.incoming.clear();
    }

    // HOME is the backup selection, and the service may reach it (the input may have changed
    // both). A selection is made once: a new one builds the product's fixed exclusions, which
    // would cost more than most inputs.
    void SelectHome() {
        m_Config->allow_remote_access = true;
        m_Config->remote_access = true;
        // The service's backup configuration edits the selection file; the next input starts
        // without its edits.
        unlink(GetConfigurationPath("storage_info.plist").c_str());
        if (!m_Selection) {
            m_Selection = new CFolderConfiguration;
            m_Selection->SetTopLevelPathStored(m_Home, true);
        }
        if (m_Config->m_StorageConfiguration->FolderConfiguration().Get() != m_Selection.Get())
            m_Config->m_StorageConfiguration->SetFolderConfiguration(m_Selection);
    }

    // HOME/Documents/{a.txt, sub/b.txt}, HOME/link-out -> the folder beside HOME.
    void MakeTree() {
        VELKO_FUZZ_CHECK(CreateFolder(m_Root + "/outside", true));
        WriteWhole(m_Root + "/outside/secret.txt", "secret");
        VELKO_FUZZ_CHECK(CreateFolder(m_Home + "/Documents/sub", true));
        WriteWhole(m_Home + "/Documents/a.txt", "alpha");
        WriteWhole(m_Home + "/Documents/sub/b.txt", "bravo");
        VELKO_FUZZ_CHECK(symlink((m_Root + "/outside").c_str(), (m_Home + "/link-out").c_str()) == 0);
    }

    std::string m_Root, m_Home;
    std::vector<std::string> m_Sentinels;
    CFolderConfiguration::Ptr m_Selection;
    std::optional<testing_config::CPrivateSettingsHome> m_Settings;
    session_test::CSilentManager m_Manager;
    platform::CVirtualClock m_Clock;
    platform::CEventLoop* m_Loop = nullptr;
    CRigTransport m_Transport;
    session_test::CFakeNotifier m_Notifier;
    CRigInventory m_Inventory;
    std::unique_ptr<CConfiguration> m_Config;
    std::unique_ptr<CBasicProtocol> m_Session;
    std::unique_ptr<CTransferModule> m_Transfers;
    std::unique_ptr<CStoreModule> m_Store;
    std::unique_ptr<CFileSystemRequests> m_Requests;
    unsigned m_NextId = 0x40000000;
    unsigned m_LastDelivered = 0;
    int m_Wipes = 0;
    int m_Opens = 0;
};

}  // namespace velko::fuzz

// Every target that includes the rig confines its writes before anything else runs. Its inputs
// reach the whole agent, whose coverage map is large: libFuzzer's entropic scheduling then spends
// three quarters of each run weighing features, so it is off unless the command line says.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    return velko::fuzz::InitializeConfinedTarget(argc, argv);
}
