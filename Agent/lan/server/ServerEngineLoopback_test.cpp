// The server engine over TLS on loopback with the peer written from the protocol's description
// (tests/emulator/zmremu/lanclient.py) as its client, driven line by line: has-file checks and
// served files, key checks of content being received into the LAN cache (asked of a stand-in of
// the service that confirms only the key it issued), pushes naming paths, a second agent stating
// the first one's id, one peer's share of the connections, and Halt with transfers running both
// ways. The real LAN cache and key-check managers sit behind the engine; the sync module is a
// stand-in over real files.
#include "Agent/lan/server/ServerEngine.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "Agent/lan/server/ServerAdapters.h"
#include "Agent/lan/transfer/TransferTestSupport.h"
#include "Agent/lan/net/LanTestSupport.h"
#include "common/base/Logger.h"
#include "common/data/Json.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Tls.h"

namespace velko::fsa {
namespace {

using velko::testing::WaitUntil;

constexpr uint16_t kMsgServerError = 7;  // "srv_error"

// Byte i of a seed's content, as the Python client makes pushed content; eight bytes per store,
// which the thread sanitizer checks once instead of eight times.
std::string Content(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    char* out = s.data();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        char word[8];
        for (char& c : word) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 16);
        }
        std::memcpy(out + i, word, 8);
    }
    for (; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 16);
    }
    return s;
}

// The service: peer checks and registrations are answered "srv_ok" by a thread of the fixture;
// key questions (236) wait until the test answers them, and only the key issued for that file id
// and md5 is confirmed. Also the transfer side of the link: real streaming sources over files,
// and sinks that write the cache's files and count how often each was told it ended.
class CLoopbackService : public lan_test::CRecordingLink {
public:
    struct SQuestion {
        int64_t fileId = 0;
        std::string md5, key;
    };
    class CSink : public IFileTransferHandler {
    public:
        CSink(CLoopbackService& service, std::string path, int64_t size)
            : m_Service(service), m_Path(std::move(path)), m_Size(size), m_File(m_Path, std::ios::binary) {}
        int DepositChunk(const void* data, uint32_t length) override {
            m_File.write(static_cast<const char*>(data), length);
            m_Written += length;
            if (length != 0 && m_Written < m_Size) return 0;
            m_File.close();
            Told();
            return m_Written == m_Size ? 2 : 1;
        }
        uint64_t BytesCopied() override { return uint64_t(m_Written); }
        void Abort(const std::string&) override {
            m_File.close();
            std::filesystem::remove(m_Path);
            Told();
        }

    private:
        void Told() {
            m_Service.SinkTold(m_Path);
            delete this;
        }
        CLoopbackService& m_Service;
        std::string m_Path;
        int64_t m_Size;
        std::ofstream m_File;
        int64_t m_Written = 0;
    };

    uint32_t SendFsaRequest(uint16_t type, const std::string& body, TResponseHandler handler) override {
        std::lock_guard lock(m_Lock);
        const uint32_t id = ++m_Next;
        m_Open[id] = {type, body, std::move(handler)};
        if (type == kMsgSyncVerifyFileKey) {
            rapidjson::Document doc;
            doc.Parse(body.c_str());
            SQuestion q;
            if (doc.IsObject() && doc.HasMember("fileid") && doc["fileid"].IsInt64()) q.fileId = doc["fileid"].GetInt64();
            if (doc.IsObject() && doc.HasMember("md5") && doc["md5"].IsString()) q.md5 = doc["md5"].GetString();
            if (doc.IsObject() && doc.HasMember("filekey") && doc["filekey"].IsString()) q.key = doc["filekey"].GetString();
            m_Questions.push_back(q);
        }
        return id;
    }
    void ResetFsaResponseHandler(uint32_t id) override {
        std::lock_guard lock(m_Lock);
        m_Open.erase(id);
    }
    IFileTransferHandler* InitLanDownload(const DownloadRequest& request) override {
        {
            std::lock_guard lock(m_Lock);
            ++m_Sinks;
        }
        return new CSink(*this, request.cacheFilePath, request.size);
    }
    // Answers the open requests: key questions only when `keys` is set.
    void Answer(bool keys) {
        std::vector<std::pair<uint32_t, SOpen>> answering;
        {
            std::lock_guard lock(m_Lock);
            for (auto it = m_Open.begin(); it != m_Open.end();) {
                if (keys || it->second.type != kMsgSyncVerifyFileKey) {
                    answering.emplace_back(it->first, std::move(it->second));
                    it = m_Open.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& [id, r] : answering) {
            uint16_t type = kMsgServerOk;
            if (r.type == kMsgSyncVerifyFileKey) type = Issued(r.body) ? kMsgServerOk : kMsgServerError;
            r.handler({type, id, "{}"});
        }
    }
    void Issue(int64_t fileId, const std::string& md5, const std::string& key) {
        std::lock_guard lock(m_Lock);
        m_Issued[std::to_string(fileId) + "|" + md5] = key;
    }
    std::vector<SQuestion> Questions() {
        std::lock_guard lock(m_Lock);
        return m_Questions;
    }
    size_t OpenQuestions() {
        std::lock_guard lock(m_Lock);
        size_t n = 0;
        for (const auto& [id, r] : m_Open) n += r.type == kMsgSyncVerifyFileKey;
        return n;
    }
    void SinkTold(const std::string& path) {
        std::lock_guard lock(m_Lock);
        ++m_Told[path];
    }
    std::map<std::string, int> Told() {
        std::lock_guard lock(m_Lock);
        return m_Told;
    }
    int SinksMade() {
        std::lock_guard lock(m_Lock);
        return m_Sinks;
    }

private:
    struct SOpen {
        uint16_t type = 0;
        std::string body;
        TResponseHandler handler;
    };
    bool Issued(const std::string& body) {
        rapidjson::Document doc;
        doc.Parse(body.c_str());
        if (!doc.IsObject() || !doc.HasMember("fileid") || !doc.HasMember("md5") || !doc.HasMember("filekey"))
            return false;
        std::lock_guard lock(m_Lock);
        auto found = m_Issued.find(std::to_string(doc["fileid"].GetInt64()) + "|" + doc["md5"].GetString());
        return found != m_Issued.end() && found->second == doc["filekey"].GetString();
    }

    std::mutex m_Lock;
    uint32_t m_Next = 0;
    std::map<uint32_t, SOpen> m_Open;
    std::vector<SQuestion> m_Questions;
    std::map<std::string, std::string> m_Issued;  // "fileid|md5" -> key
    std::map<std::string, int> m_Told;             // cache file -> ends told
    int m_Sinks = 0;
};

// Two-way sync's synced files: real files by md5 and key.
class CSyncedFiles : public ILanContentSource {
public:
    bool GetFileContentInfo(const std::string&, const std::string& md5, const std::string& key, SContentInfo& info,
                            bool fromCache) override {
        std::lock_guard lock(m_Lock);
        auto found = m_Files.find(md5);
        // Asked with the cache, synced content counts as well.
        (void)fromCache;
        if (found == m_Files.end() || found->second.key != key) return false;
        info.secondPath = found->second.path;
        info.size = found->second.size;
        return true;
    }
    bool HasPendingUpload(const std::string&) override { return false; }
    void VerifyCachedFiles(const std::string&) override {}
    void Add(const std::string& md5, const std::string& key, const std::string& path, int64_t size) {
        std::lock_guard lock(m_Lock);
        m_Files[md5] = {key, path, size};
    }

private:
    struct SFile {
        std::string key, path;
        int64_t size = 0;
    };
    std::mutex m_Lock;
    std::map<std::string, SFile> m_Files;
};

class CRows : public ICachedFileRecords {
public:
    std::vector<SCachedFileRow> List() override {
        std::lock_guard lock(m_Mutex);
        return m_Rows;
    }
    bool Has(const std::string& md5) override {
        std::lock_guard lock(m_Mutex);
        for (const auto& r : m_Rows)
            if (r.md5 == md5) return true;
        return false;
    }
    void Record(const SCachedFileRow& row) override {
        Remove(row.md5);
        std::lock_guard lock(m_Mutex);
        m_Rows.push_back(row);
    }
    void Remove(const std::string& md5) override {
        std::lock_guard lock(m_Mutex);
        std::erase_if(m_Rows, [&](const SCachedFileRow& r) { return r.md5 == md5; });
    }

private:
    std::mutex m_Mutex;
    std::vector<SCachedFileRow> m_Rows;
};

// One Python client process: commands go to its standard input, its lines are read in order.
class CPyClient {
public:
    bool Start(const std::string& dir, const std::string& cert, int64_t rcid, uint16_t port) {
        const char* source = getenv("VELKO_SOURCE_DIR");
        if (!source) return false;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        m_In = fds[1];
        velko::testing::CChildProcess::SOptions options;
        options.captureOutput = true;
        options.in = {fds[0], "", false};
        options.err = {-1, dir + "/" + cert + "-client.log", true};
        options.env = {std::string("PYTHONPATH=") + source + "/tests/emulator", "PYTHONDONTWRITEBYTECODE=1"};
        const bool started = m_Process.Start({"python3", "-m", "zmremu.lanclient", "--port", std::to_string(port), "--cert",
                                              dir + "/" + cert + ".crt", "--key", dir + "/" + cert + ".key", "--peer-cert",
                                              dir + "/server.crt", "--name", cert, "--rcid", std::to_string(rcid)},
                                             options);
        ::close(fds[0]);
        return started;
    }
    ~CPyClient() { Quit(); }
    void Say(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(m_In, text.data(), text.size()), ssize_t(text.size()));
    }
    // The next line not read yet that starts with the prefix (lines before it are passed over);
    // empty when none comes in time.
    std::string Next(const std::string& prefix, double seconds = 60.0) {
        std::string found;
        m_Process.ReadUntil([&](const std::string& out) {
            size_t at = m_Read;
            while (true) {
                const size_t end = out.find('\n', at);
                if (end == std::string::npos) return false;
                const std::string line = out.substr(at, end - at);
                at = end + 1;
                if (line.rfind(prefix, 0) == 0) {
                    found = line;
                    m_Read = at;
                    return true;
                }
            }
        }, seconds);
        return found;
    }
    std::string Ask(const std::string& command, const std::string& prefix) {
        Say(command);
        return Next(prefix);
    }
    const std::string& Output() const { return m_Process.Output(); }
    int Quit() {
        if (m_In < 0) return -1;
        if (::write(m_In, "quit\n", 5) != 5) {
        }
        ::close(m_In);
        m_In = -1;
        return m_Process.WaitExit(30.0);
    }

private:
    velko::testing::CChildProcess m_Process;
    int m_In = -1;
    size_t m_Read = 0;
};

class ServerEngineLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The logger is the process's: installed before any thread of the engine runs and
        // removed after the last one ended.
        m_Log = std::make_unique<CMemoryLogger>(4);
        for (const char* name : {"server", "a", "b"})
            ASSERT_TRUE(velko::testing::MakeCertificate(m_Dir / name, {}, std::string("/CN=zmr-lan-") + name));
        ASSERT_TRUE(lan_test::LoadCertificate(m_Dir / "server", m_ServerCert));
        m_Registry.SetLink(&m_Service);
        m_Registry.SetConnected(true);
        m_CacheFolder = m_Dir / "cache/.LanCache";
        m_Cache = std::make_unique<CCacheManager>(&m_Service, &m_Rows, true, m_CacheFolder, int64_t(64) << 20,
                                                  [](const std::string&) { return int64_t(-1); });
        m_CacheView = std::make_unique<CCacheManagerView>(*m_Cache);
        m_Engine = std::make_unique<CServerEngine>(9, &m_Service, &m_Registry, &m_ServerCert, &m_Synced,
                                                   m_CacheView.get(), &m_KeysView, 2);
        // Halt's pauses in real time: the peers answer its shutdowns by themselves.
        m_Engine->SetSleep([](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
        ASSERT_TRUE(m_Engine->Listen("127.0.0.1", 0));
        m_Answering = std::thread([this] {
            while (!m_Stop.load()) {
                m_Service.Answer(false);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void TearDown() override {
        m_Clients.clear();
        if (m_Engine) m_Engine->Halt();
        m_Engine.reset();
        m_Stop = true;
        if (m_Answering.joinable()) m_Answering.join();
        m_Keys.Halt();
        m_Cache->Halt();
        m_Runtime.Stop();
        m_Log.reset();
    }
    CPyClient& Client(const std::string& cert, int64_t rcid) {
        m_Clients.push_back(std::make_unique<CPyClient>());
        CPyClient& c = *m_Clients.back();
        EXPECT_TRUE(c.Start(m_Dir.Path(), cert, rcid, m_Engine->Port()));
        EXPECT_EQ(c.Next("approved"), "approved CacheOn") << c.Output();
        return c;
    }
    // A synced file of the size; its md5.
    std::string Synced(const std::string& name, size_t size, const std::string& key) {
        const std::string content = Content(size, uint32_t(size) + 1);
        const std::string path = m_Dir.Write("synced/" + name, content);
        const std::string md5 = Md5Hex(content);
        m_Synced.Add(md5, key, path, int64_t(size));
        return md5;
    }
    static std::string Md5Hex(const std::string& data) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
        static const char* kHex = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < n; ++i) {
            out += kHex[md[i] >> 4];
            out += kHex[md[i] & 15];
        }
        return out;
    }

    std::unique_ptr<CMemoryLogger> m_Log;
    velko::testing::CTempFolder m_Dir;
    lan_test::CRuntime m_Runtime;
    STlsCertificate m_ServerCert;
    CLoopbackService m_Service;
    CServerConnection m_Registry;
    CSyncedFiles m_Synced;
    CRows m_Rows;
    std::string m_CacheFolder;
    CFileKeyVerificationManager m_Keys{m_Registry};
    CFileKeyVerifierView m_KeysView{m_Keys};
    std::unique_ptr<CCacheManager> m_Cache;
    std::unique_ptr<CCacheManagerView> m_CacheView;
    std::unique_ptr<CServerEngine> m_Engine;
    std::atomic<bool> m_Stop{false};
    std::thread m_Answering;
    std::vector<std::unique_ptr<CPyClient>> m_Clients;
};

TEST_F(ServerEngineLoopbackTest, SyncedFilesAreServedWholeAndChecksAnsweredByMd5AndKey) {
    struct Case {
        const char* name;
        size_t size;
    };
    const Case cases[] = {{"one", 1}, {"chunks", 600000}, {"several", 3 * 262144 + 17}};
    CPyClient& peer = Client("a", 7);
    uint32_t tid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string md5 = Synced(c.name, c.size, "key-" + std::string(c.name));
        EXPECT_EQ(peer.Ask("check s " + md5 + " key-" + c.name, "hasfile"), "hasfile key-" + std::string(c.name) + " yes");
        EXPECT_EQ(peer.Ask("check s " + md5 + " key-other", "hasfile"), "hasfile key-other no");
        ++tid;
        peer.Say("get " + std::to_string(tid) + " s " + md5 + " key-" + c.name + " " + std::to_string(c.size));
        // The data chunks and the empty end chunk.
        const size_t chunks = (c.size + 262143) / 262144 + 1;
        EXPECT_EQ(peer.Ask("wait " + std::to_string(tid), "file " + std::to_string(tid)),
                  "file " + std::to_string(tid) + " " + md5 + " " + std::to_string(c.size) + " " +
                      std::to_string(chunks));
    }
    // Content nobody has, a wrong key, an md5 that is no md5.
    struct Refused {
        std::string md5, key, error;
    };
    const std::string known = Md5Hex(Content(1, 2));
    const Refused refused[] = {
        {std::string(32, 'e'), "key-one", "FILE_NOT_FOUND"},
        {known, "key-other", "FILE_NOT_FOUND"},
        {"../../x", "key-one", "INVALID_REQUEST"},
    };
    for (const auto& r : refused) {
        ++tid;
        peer.Say("get " + std::to_string(tid) + " s " + r.md5 + " " + r.key);
        EXPECT_EQ(peer.Ask("wait " + std::to_string(tid), "error " + std::to_string(tid)),
                  "error " + std::to_string(tid) + " " + r.error)
            << r.md5;
    }
    EXPECT_TRUE(m_Service.Questions().empty());
    EXPECT_EQ(m_Service.Open(), 0u);  // every source given back
}

// Content being received into the cache is served to another peer only with a key the service
// confirms; questions with different keys are asked apart, equal ones merged. No key reaches the
// log.
TEST_F(ServerEngineLoopbackTest, KeysForContentBeingReceivedAreAskedOfTheServicePerKey) {
    const size_t size = 4 * 262144;
    const std::string md5 = Md5Hex(Content(size, 5));
    m_Service.Issue(44, md5, "issued-key-3f9a");
    CPyClient& writer = Client("a", 7);
    // The first chunk only: the push stays open.
    EXPECT_EQ(writer.Ask("push 1 " + md5 + " " + std::to_string(size) + " 5 writer-key-77c1 1", "pushed"), "pushed 1 0");
    ASSERT_TRUE(WaitUntil([&] { return m_Engine->DownloadInProgress(int64_t(size), md5); }));
    CPyClient& reader = Client("b", 8);
    const std::string sizeText = " " + std::to_string(size);
    reader.Say("get 1 44 " + md5 + " wrong-key-a1b2" + sizeText);
    reader.Say("get 2 44 " + md5 + " wrong-key-c3d4" + sizeText);
    reader.Say("get 3 44 " + md5 + " wrong-key-a1b2" + sizeText);
    ASSERT_TRUE(WaitUntil([&] { return m_Service.OpenQuestions() == 2; }));
    // The third shares the first one's question; give it time to have asked one of its own.
    reader.Say("check s " + md5 + " writer-key-77c1");
    EXPECT_EQ(reader.Next("hasfile"), "hasfile writer-key-77c1 no");
    const auto questions = m_Service.Questions();
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].key, "wrong-key-a1b2");
    EXPECT_EQ(questions[1].key, "wrong-key-c3d4");
    for (const auto& q : questions) {
        EXPECT_EQ(q.fileId, 44);
        EXPECT_EQ(q.md5, md5);
    }
    m_Service.Answer(true);
    for (int t = 1; t <= 3; ++t)
        EXPECT_EQ(reader.Ask("wait " + std::to_string(t), "error " + std::to_string(t)),
                  "error " + std::to_string(t) + " FILE_NOT_FOUND");
    EXPECT_EQ(m_Service.OpenQuestions(), 0u);
    for (const char* key : {"issued-key-3f9a", "writer-key-77c1", "wrong-key-a1b2", "wrong-key-c3d4"}) {
        for (const auto& line : m_Log->Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
    EXPECT_TRUE(m_Log->Contains("FSA start verify file key"));
}

TEST_F(ServerEngineLoopbackTest, PushesThatNameAPathAreRefusedAndWriteNothing) {
    CPyClient& peer = Client("a", 7);
    const std::string cases[] = {"../../x", "../../xxxxxxxxxxxxxxxxxxxxxxxxxxxx", "/etc/passwd",
                                 "0123456789abcdef0123456789abcde/"};
    uint32_t tid = 0;
    for (const auto& md5 : cases) {
        ++tid;
        EXPECT_EQ(peer.Ask("push " + std::to_string(tid) + " " + md5 + " 200000 1 k", "refused " + std::to_string(tid)),
                  "refused " + std::to_string(tid) + " INVALID_REQUEST")
            << md5;
    }
    EXPECT_EQ(peer.Ask("ping after", "pong"), "pong after");
    EXPECT_EQ(m_Service.SinksMade(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(m_CacheFolder));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_Dir.Path()))
        names.push_back(entry.path().lexically_relative(m_Dir.Path()).string());
    for (const auto& name : names) EXPECT_EQ(name.find('x'), std::string::npos) << name;
}

TEST_F(ServerEngineLoopbackTest, AnImpostorStatingTheOwnersIdIsClosedAndTheOwnersLinkStays) {
    CPyClient& owner = Client("a", 7);
    EXPECT_EQ(owner.Ask("ping 1", "pong"), "pong 1");
    CPyClient& impostor = Client("b", 7);
    EXPECT_EQ(impostor.Next("closed"), "closed") << impostor.Output();
    EXPECT_EQ(owner.Ask("ping 2", "pong"), "pong 2");
    EXPECT_TRUE(WaitUntil([&] { return m_Engine->RecordCount() == 1; }));
}

// A peer opening 63 more connections with its certificate and id 0 keeps four; another peer
// still gets in.
TEST_F(ServerEngineLoopbackTest, APeerOpeningSixtyFourConnectionsHoldsFourAndOthersStillGetIn) {
    CPyClient& peer = Client("a", 7);
    const std::string opened = peer.Ask("open 63", "opened");
    int ok = -1, refused = -1;
    ASSERT_EQ(sscanf(opened.c_str(), "opened %d %d", &ok, &refused), 2) << opened;
    EXPECT_EQ(ok + refused, 63);
    EXPECT_GE(ok, int(CServerPeers::kPerPeer) - 1);
    EXPECT_TRUE(WaitUntil([&] { return m_Engine->RecordCount() == CServerPeers::kPerPeer; }));
    EXPECT_EQ(peer.Ask("ping 3", "pong"), "pong 3");
    CPyClient& other = Client("b", 8);
    EXPECT_EQ(other.Ask("ping 4", "pong"), "pong 4");
    EXPECT_EQ(m_Engine->RecordCount(), CServerPeers::kPerPeer + 1);
}

// Halt while uploads to a peer that stopped reading and pushes into the cache are under way: the
// peer that reads nothing never answers the shutdown, so its record is still there after Halt's
// looks and goes with Halt itself.
TEST_F(ServerEngineLoopbackTest, HaltWithTransfersRunningBothWaysEndsEachOnce) {
    CPyClient& pusher = Client("a", 7);
    CPyClient& reader = Client("b", 8);
    // More than the socket buffers between them hold, so the uploads cannot end by themselves.
    const size_t size = 12u << 20;
    std::vector<std::string> md5s;
    for (int i = 0; i < 3; ++i) md5s.push_back(Synced("big" + std::to_string(i), size, "k"));
    EXPECT_EQ(reader.Ask("pause", "paused"), "paused");
    for (int i = 0; i < 3; ++i) reader.Say("get " + std::to_string(i + 1) + " s " + md5s[size_t(i)] + " k");
    for (uint32_t i = 1; i <= 3; ++i) {
        const std::string md5 = Md5Hex(Content(size, i));
        EXPECT_EQ(pusher.Ask("push " + std::to_string(i) + " " + md5 + " " + std::to_string(size) + " " +
                                 std::to_string(i) + " k 2",
                             "pushed " + std::to_string(i)),
                  "pushed " + std::to_string(i) + " 0");
    }
    ASSERT_TRUE(WaitUntil([&] { return m_Cache->ActiveCount() == 3 && m_Service.Open() == 3; }));
    m_Engine->Halt();
    EXPECT_EQ(m_Engine->RecordCount(), 0u);
    EXPECT_EQ(pusher.Next("closed"), "closed");
    EXPECT_EQ(m_Service.SinksMade(), 3);
    const auto told = m_Service.Told();
    EXPECT_EQ(told.size(), 3u);
    for (const auto& [path, count] : told) EXPECT_EQ(count, 1) << path;
    EXPECT_EQ(m_Cache->ActiveCount(), 0u);
    EXPECT_EQ(m_Service.Open(), 0u);  // every upload's source given back
    EXPECT_TRUE(m_Rows.List().empty());
    EXPECT_TRUE(std::filesystem::is_empty(m_CacheFolder));
    reader.Say("resume");
    EXPECT_EQ(reader.Next("closed"), "closed");
}

}  // namespace
}  // namespace velko::fsa
