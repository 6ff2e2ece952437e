// The server engine over real TLS on loopback, with peers built from a bare connection handler
// that send what a test gives them: has-file checks, pings, a peer id claimed by a second agent
// with another certificate, and Halt with peers connected.
#include "Agent/lan/server/ServerEngine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "Agent/lan/Payloads.h"
#include "Agent/lan/net/HandlerTestSupport.h"
#include "Agent/lan/net/LanTestSupport.h"
#include "Agent/lan/server/ServerAdapters.h"
#include "Agent/lan/server/ServerTestSupport.h"
#include "Agent/lan/transfer/TransferTestSupport.h"
#include "common/base/Logger.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Tls.h"

namespace velko::fsa {
namespace {

using velko::testing::WaitUntil;

// The service: every peer check and registration is answered "srv_ok" when the test asks.
class CService : public lan_test::CRecordingLink {
public:
    uint32_t SendFsaRequest(uint16_t, const std::string&, TResponseHandler handler) override {
        std::lock_guard lock(m_Lock);
        const uint32_t id = ++m_Next;
        m_Open[id] = std::move(handler);
        return id;
    }
    void ResetFsaResponseHandler(uint32_t id) override {
        std::lock_guard lock(m_Lock);
        m_Open.erase(id);
    }
    void Answer() {
        std::map<uint32_t, TResponseHandler> open;
        {
            std::lock_guard lock(m_Lock);
            open.swap(m_Open);
        }
        for (auto& [id, handler] : open) handler({uint16_t(kMsgServerOk), id, "{}"});
    }

private:
    std::mutex m_Lock;
    uint32_t m_Next = 0;
    std::map<uint32_t, TResponseHandler> m_Open;
};

// A peer's side of one connection.
struct SPeer {
    SPeer(lan_test::CRuntime& runtime, CService& service, const STlsCertificate& cert) : m_Runtime(runtime), m_Cert(cert) {
        registry.SetLink(&service);
        registry.RegisterClient(&signatures);
        registry.SetConnected(true);
        engine = {&runtime.queue, &runtime.io, &runtime.timers, &signatures};
    }
    ~SPeer() {
        m_Runtime.Run(context.Get(), [this] { handler.Halt(); });
        signatures.Halt();
        registry.UnregisterClient(&signatures);
    }
    void Connect(uint16_t port) {
        m_Runtime.Run(context.Get(), [this, port] {
            handler.Initialize(&engine, 0, context.Get(), &m_Cert, &recorder);
            handler.StartConnect("127.0.0.1", port, 5.0);
        });
    }
    // The handler's status belongs to its context: read there.
    int Status() {
        std::atomic<int> status{-1};
        m_Runtime.Run(context.Get(), [&] { status = int(handler.Status()); });
        return status.load();
    }
    bool Approved() { return Status() == CConnectionHandler::kApproved; }
    void Send(EMessageType type, const std::string& payload) {
        m_Runtime.Run(context.Get(), [this, type, payload] {
            CMessage m(type);
            m.SetPayload(payload);
            handler.Send(m);
        });
    }
    std::vector<std::string> Of(EMessageType type) {
        std::vector<std::string> out;
        for (const auto& r : recorder.Received())
            if (r.type == int(type)) out.push_back(r.payload);
        return out;
    }

    lan_test::CRuntime& m_Runtime;
    const STlsCertificate& m_Cert;
    CServerConnection registry;
    CSignatureManager signatures{registry};
    SEngineRuntime engine;
    CSmartPtr<CTaskContext*> context{new CTaskContext};
    CConnectionHandler handler;
    lan_test::CRecorder recorder;
};

const std::string kMd5 = "0123456789abcdef0123456789abcdef";

// The transfer service's side of a push into the cache: writes the request's cache file and ends
// it when the announced size arrived.
class CFileSink : public IFileTransferHandler {
public:
    CFileSink(std::string path, int64_t size) : m_Path(std::move(path)), m_Size(size), m_File(m_Path, std::ios::binary) {}
    int DepositChunk(const void* data, uint32_t length) override {
        m_File.write(static_cast<const char*>(data), length);
        m_Written += length;
        if (length != 0 && m_Written < m_Size) return 0;
        m_File.close();
        delete this;
        return 2;
    }
    uint64_t BytesCopied() override { return uint64_t(m_Written); }
    void Abort(const std::string&) override {
        m_File.close();
        std::filesystem::remove(m_Path);
        delete this;
    }

private:
    std::string m_Path;
    int64_t m_Size;
    std::ofstream m_File;
    int64_t m_Written = 0;
};

class CSinkLink : public lan_test::CRecordingLink {
public:
    IFileTransferHandler* InitLanDownload(const DownloadRequest& request) override {
        return new CFileSink(request.cacheFilePath, request.size);
    }
};

// The cache's rows, read by the test while the engine's threads write them.
class CLockedRecords : public ICachedFileRecords {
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

std::string ChunkPayload(uint32_t transferId, uint32_t chunkId, const std::string& data) {
    std::string b;
    for (uint32_t v : {transferId, chunkId})
        for (int s = 24; s >= 0; s -= 8) b += char((v >> s) & 0xFF);
    return b + data;
}

std::string PushRequest(uint32_t id, const std::string& md5, int64_t size) {
    return "{\"transferid\":" + std::to_string(id) + ",\"projectid\":\"p\",\"parentid\":\"d\",\"md5\":\"" + md5 +
           "\",\"size\":" + std::to_string(size) +
           ",\"timestamp\":1,\"projectpath\":\"p/f\",\"changedbyid\":3,\"key\":\"k\"}";
}

// TCP connections that never speak, from a loopback address of their own; closed with the object.
class CSilentConnections {
public:
    ~CSilentConnections() {
        for (int fd : m_Fds) ::close(fd);
    }
    bool Open(const char* from, uint16_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        m_Fds.push_back(fd);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
               connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    // How many the server has closed.
    size_t Closed() const {
        size_t n = 0;
        for (int fd : m_Fds) {
            char byte;
            const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            n += got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        return n;
    }

private:
    std::vector<int> m_Fds;
};

class ServerEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The logger is the process's: installed before any thread of the engine runs and
        // removed after the last one ended.
        m_Log = std::make_unique<CMemoryLogger>(3);
        for (const char* name : {"server", "a", "b"})
            ASSERT_TRUE(velko::testing::MakeCertificate(m_Dir / name, {}, std::string("/CN=zmr-lan-") + name));
        ASSERT_TRUE(lan_test::LoadCertificate(m_Dir / "server", m_ServerCert));
        ASSERT_TRUE(lan_test::LoadCertificate(m_Dir / "a", m_CertA));
        ASSERT_TRUE(lan_test::LoadCertificate(m_Dir / "b", m_CertB));
        m_Registry.SetLink(&m_Service);
        m_Registry.SetConnected(true);
        m_Content.synced[kMd5] = "key1";
        m_Engine = std::make_unique<CServerEngine>(9, &m_Service, &m_Registry, &m_ServerCert, &m_Content, &m_Cache,
                                                   &m_Keys, 2);
        // Halt's pauses: the virtual clock does not move by itself.
        m_Engine->SetSleep([](double) { std::this_thread::yield(); });
        ASSERT_TRUE(m_Engine->Listen("127.0.0.1", 0));
        ASSERT_NE(m_Engine->Port(), 0);
    }
    // A new engine over the given LAN cache (which outlives it).
    void Restart(ILanCacheView* cache) {
        m_Peers.clear();
        m_Engine->Halt();
        m_Engine = std::make_unique<CServerEngine>(9, &m_Service, &m_Registry, &m_ServerCert, &m_Content, cache,
                                                   &m_Keys, 2);
        m_Engine->SetSleep([](double) { std::this_thread::yield(); });
        ASSERT_TRUE(m_Engine->Listen("127.0.0.1", 0));
    }
    void TearDown() override {
        m_Peers.clear();
        if (m_Engine) m_Engine->Halt();
        m_Engine.reset();
        m_Runtime.Stop();
        m_Log.reset();
    }
    bool Await(const std::function<bool()>& done) {
        return WaitUntil([&] {
            m_Service.Answer();
            return done();
        }, 30.0);
    }
    SPeer& Named(const STlsCertificate& cert, int64_t id, const std::string& name = "peer") {
        m_Peers.push_back(std::make_unique<SPeer>(m_Runtime, m_Service, cert));
        SPeer& peer = *m_Peers.back();
        peer.Connect(m_Engine->Port());
        EXPECT_TRUE(Await([&] { return peer.Approved() && !peer.Of(fsa_connection_approved).empty(); }));
        peer.Send(fsa_connection_approved, "{\"name\":\"" + name + "\",\"rcid\":" + std::to_string(id) + "}");
        return peer;
    }
    // A peer connected with the certificate, approved or closed by the server, that never says
    // who it is.
    SPeer& Unnamed(const STlsCertificate& cert) {
        m_Peers.push_back(std::make_unique<SPeer>(m_Runtime, m_Service, cert));
        SPeer& peer = *m_Peers.back();
        peer.Connect(m_Engine->Port());
        EXPECT_TRUE(Await([&] { return !peer.Of(fsa_connection_approved).empty() || Gone(peer); }));
        return peer;
    }
    static bool Gone(SPeer& peer) {
        return peer.recorder.Has("disconnected") || peer.Status() >= CConnectionHandler::kClosed;
    }
    bool Pongs(SPeer& peer, const std::string& n) {
        peer.Send(fsa_ping, n);
        return Await([&] {
            auto pongs = peer.Of(fsa_pong);
            return !pongs.empty() && pongs.back() == n;
        });
    }

    std::unique_ptr<CMemoryLogger> m_Log;
    velko::testing::CTempFolder m_Dir;
    lan_test::CRuntime m_Runtime;
    STlsCertificate m_ServerCert, m_CertA, m_CertB;
    CService m_Service;
    CServerConnection m_Registry;
    lan_test::CFakeContent m_Content;
    lan_test::CFakeCache m_Cache;
    lan_test::CFakeVerifier m_Keys;
    std::unique_ptr<CServerEngine> m_Engine;
    std::vector<std::unique_ptr<SPeer>> m_Peers;
};

TEST_F(ServerEngineTest, HasFileChecksAskTheSyncModuleOnlyWithAValidMd5) {
    SPeer& peer = Named(m_CertA, 7);
    struct Case {
        std::string md5, key, noCache;
        const char* hasfile;
    };
    const Case cases[] = {
        {kMd5, "key1", "", "yes"},
        {"0123456789ABCDEF0123456789ABCDEF", "key1", "", "yes"},
        {kMd5, "other", "", "no"},
        {"../../x", "key1", "", "no"},
    };
    size_t answers = 0;
    for (const auto& c : cases) {
        m_Content.asked.clear();
        peer.Send(fsa_req_has_file_check, "{\"serverid\":\"f1\",\"md5\":\"" + c.md5 + "\",\"key\":\"" + c.key + "\"}");
        ASSERT_TRUE(Await([&] { return peer.Of(fsa_response_file_check).size() > answers; })) << c.md5;
        ++answers;
        EXPECT_EQ(peer.Of(fsa_response_file_check).back(),
                  "{\"key\":\"" + c.key + "\",\"hasfile\":\"" + c.hasfile + "\"}")
            << c.md5;
        std::lock_guard lock(m_Content.mutex);
        EXPECT_EQ(m_Content.asked.size(), c.md5 == "../../x" ? 0u : 1u) << c.md5;
    }
    peer.Send(fsa_req_has_file_check, "{\"serverid\":\"f1\",\"md5\":\"" + kMd5 + "\",\"key\":\"k\",\"noCache\":\"1\"}");
    ASSERT_TRUE(Await([&] { return peer.Of(fsa_response_file_check).size() > answers; }));
    std::lock_guard lock(m_Content.mutex);
    EXPECT_EQ(m_Content.asked.back(), "f1|" + kMd5 + "|k|sync");
}

// A file-key update of a cached file reaches the LAN cache as the request it describes, without
// an answer; one whose payload fails is dropped. The logged payload shows no key.
TEST_F(ServerEngineTest, FileKeyUpdatesReachTheCacheAndInvalidOnesAreDropped) {
    SPeer& peer = Named(m_CertA, 7);
    struct Case {
        std::string payload;
        std::string update;  // empty: dropped
    };
    const Case cases[] = {
        {"{\"projectid\":\"p\",\"serverid\":\"s1\",\"md5\":\"" + kMd5 +
             "\",\"key\":\"new-key-5e1d\",\"size\":200000,\"projectpath\":\"/p/f\"}",
         kMd5 + "|new-key-5e1d|p|s1|200000|/p/f"},
        // Server id and key may be missing.
        {"{\"projectid\":\"p\",\"md5\":\"" + kMd5 + "\",\"size\":7,\"projectpath\":\"/p/g\"}",
         kMd5 + "||p||7|/p/g"},
        {"{\"projectid\":\"p\",\"md5\":\"" + kMd5 + "\",\"key\":\"k\",\"size\":-1,\"projectpath\":\"/p\"}", ""},
        {"{\"projectid\":\"p\",\"md5\":\"" + kMd5 + "\",\"key\":7,\"size\":1,\"projectpath\":\"/p\"}", ""},
        {"{\"md5\":\"" + kMd5 + "\",\"size\":1,\"projectpath\":\"/p\"}", ""},
        {"{\"projectid\":\"p\",\"md5\":5,\"size\":1,\"projectpath\":\"/p\"}", ""},
        {"not json", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const size_t before = m_Cache.Updates().size();
        peer.Send(fsa_update_cache_filekey, c.payload);
        // The pong comes after the update was handled: one connection's messages run in order.
        ASSERT_TRUE(Pongs(peer, std::to_string(++n))) << c.payload;
        const auto updates = m_Cache.Updates();
        if (c.update.empty()) {
            EXPECT_EQ(updates.size(), before) << c.payload;
        } else {
            ASSERT_EQ(updates.size(), before + 1) << c.payload;
            EXPECT_EQ(updates.back(), c.update);
        }
    }
    EXPECT_TRUE(peer.Of(fsa_receive_error).empty());
    EXPECT_TRUE(peer.Of(fsa_send_error).empty());
    size_t logged = 0;
    for (const auto& line : m_Log->Lines()) {
        logged += line.find("Handle update cache filekey: ") != std::string::npos;
        EXPECT_EQ(line.find("new-key-5e1d"), std::string::npos) << line;
    }
    EXPECT_EQ(logged, std::size(cases));
}

TEST_F(ServerEngineTest, AnImpostorWithAnotherCertificateIsClosedAndTheFirstLinkStays) {
    SPeer& first = Named(m_CertA, 7, "a");
    ASSERT_TRUE(Pongs(first, "1"));
    SPeer& impostor = Named(m_CertB, 7, "b");
    ASSERT_TRUE(Await([&] { return impostor.recorder.Has("disconnected") || impostor.Status() >= CConnectionHandler::kClosed; }));
    EXPECT_TRUE(Pongs(first, "2"));
    EXPECT_TRUE(Await([&] { return m_Engine->RecordCount() == 1; }));
    // The owner's own new connection does replace the old one.
    SPeer& again = Named(m_CertA, 7, "a");
    ASSERT_TRUE(Pongs(again, "3"));
    EXPECT_TRUE(Await([&] { return m_Engine->RecordCount() == 1; }));
}

TEST_F(ServerEngineTest, PeersWithoutAnIdReplaceNobody) {
    SPeer& one = Named(m_CertA, 0);
    SPeer& two = Named(m_CertB, 0);
    ASSERT_TRUE(Pongs(one, "1"));
    ASSERT_TRUE(Pongs(two, "2"));
    EXPECT_EQ(m_Engine->RecordCount(), 2u);
}

// A host renewing silent TCP connections: it holds at most an address's share of the listener,
// a peer from elsewhere gets in, and the silent ones go at the handshake limit.
TEST_F(ServerEngineTest, SilentConnectionsFromOneAddressCannotKeepAPeerOut) {
    CSilentConnections silent;
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(silent.Open("127.0.0.2", m_Engine->Port())) << i;
    // Each beyond the address's share took the place of the oldest.
    ASSERT_TRUE(WaitUntil([&] {
        const size_t share = CServerPeers::kPerAddress;
        return silent.Closed() == 70 - share && m_Engine->RecordCount() == share;
    })) << silent.Closed() << " closed, " << m_Engine->RecordCount() << " records";
    SPeer& peer = Named(m_CertA, 7);
    ASSERT_TRUE(Pongs(peer, "1"));
    m_Runtime.clock.Advance(CServerPeers::kHandshakeLimit + 0.5);
    EXPECT_TRUE(WaitUntil([&] { return silent.Closed() == 70 && m_Engine->RecordCount() == 1; }));
    EXPECT_TRUE(Pongs(peer, "2"));
}

// A peer whose certificate the service vouches for, connecting again and again without saying
// who it is: it holds at most four connections, another peer gets in, and the unnamed ones go at
// the limit for the hello.
TEST_F(ServerEngineTest, AVouchedPeerCannotHoldEverySlot) {
    for (int i = 0; i < 6; ++i) Unnamed(m_CertA);
    ASSERT_TRUE(Await([&] { return m_Engine->RecordCount() == CServerPeers::kPerPeer; })) << m_Engine->RecordCount();
    SPeer& other = Named(m_CertB, 8);
    ASSERT_TRUE(Pongs(other, "1"));
    EXPECT_EQ(m_Engine->RecordCount(), CServerPeers::kPerPeer + 1);
    m_Runtime.clock.Advance(CServerPeers::kHelloLimit - 1);
    ASSERT_TRUE(Pongs(other, "2"));
    EXPECT_EQ(m_Engine->RecordCount(), CServerPeers::kPerPeer + 1);
    m_Runtime.clock.Advance(1.5);
    EXPECT_TRUE(Await([&] { return m_Engine->RecordCount() == 1; }));
    EXPECT_TRUE(Pongs(other, "3"));
}

// A peer that asks for nothing is closed after the idle limit; one whose request is under way
// (here waiting for the service's word on its file key) stays, and goes idle once it is answered.
TEST_F(ServerEngineTest, IdleConnectionsCloseAndOnesWithARequestUnderWayStay) {
    const std::string md5 = "fedcba9876543210fedcba9876543210";
    m_Cache.receiving[md5] = "writer-key";
    SPeer& idle = Named(m_CertA, 7);
    SPeer& asking = Named(m_CertB, 8);
    asking.Send(fsa_req_receive_file, "{\"transferid\":1,\"projectid\":\"p\",\"serverid\":\"s\",\"md5\":\"" + md5 +
                                          "\",\"key\":\"reader-key\",\"timestamp\":0,\"size\":10,"
                                          "\"chunkOffset\":-1,\"range\":-1,\"offset\":0}");
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(m_Keys.mutex);
        return m_Keys.waiting.size() == 1;
    }));
    m_Runtime.clock.Advance(CServerPeers::kIdleLimit - 1);
    ASSERT_TRUE(Pongs(idle, "1"));  // a ping is no use: it keeps nothing open
    EXPECT_EQ(m_Engine->RecordCount(), 2u);
    m_Runtime.clock.Advance(2);
    EXPECT_TRUE(Await([&] { return Gone(idle) && m_Engine->RecordCount() == 1; }));
    EXPECT_TRUE(Pongs(asking, "2"));
    ASSERT_TRUE(m_Keys.Answer(false));
    ASSERT_TRUE(Await([&] { return !asking.Of(fsa_send_error).empty(); }));
    m_Runtime.clock.Advance(CServerPeers::kIdleLimit + 1);
    EXPECT_TRUE(Await([&] { return Gone(asking) && m_Engine->RecordCount() == 0; }));
}

TEST_F(ServerEngineTest, PushesIntoTheCacheAreWrittenUnderTheirMd5OrRefusedBeforeAnyFile) {
    const std::string folder = m_Dir / "cache/.LanCache";
    CSinkLink sinks;
    CLockedRecords rows;
    CCacheManager cache(&sinks, &rows, true, folder, 10 * CCacheManager::kMinimumSize,
                        [](const std::string&) { return int64_t(-1); });
    CCacheManagerView view(cache);
    Restart(&view);
    SPeer& peer = Named(m_CertA, 7);
    ASSERT_TRUE(Pongs(peer, "1"));
    EXPECT_EQ(peer.Of(fsa_connection_approved).back(), "CacheOn");

    struct Refused {
        std::string payload, error;
    };
    const Refused refused[] = {
        {PushRequest(11, "../../x", 200000), "INVALID_REQUEST"},
        {PushRequest(12, "../../xxxxxxxxxxxxxxxxxxxxxxxxxxxx", 200000), "INVALID_REQUEST"},
        {PushRequest(13, kMd5, CCacheManager::kMinimumSize - 1), "NOT_NEEDED"},
        {"{\"transferid\":14,\"md5\":\"" + kMd5 + "\"}", "INVALID_REQUEST"},
    };
    size_t errors = 0;
    for (const auto& r : refused) {
        peer.Send(fsa_req_send_file, r.payload);
        ASSERT_TRUE(Await([&] { return peer.Of(fsa_receive_error).size() > errors; })) << r.payload;
        EXPECT_NE(peer.Of(fsa_receive_error).back().find("\"error\":\"" + r.error + "\""), std::string::npos)
            << r.payload << " " << peer.Of(fsa_receive_error).back();
        ++errors;
    }
    EXPECT_TRUE(peer.Of(fsa_start_send_file).empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    for (const auto& entry : std::filesystem::directory_iterator(m_Dir / "cache"))
        EXPECT_EQ(entry.path().filename(), ".LanCache");

    // An upper-case md5 names the file in lower case; the content arrives in two chunks.
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    const std::string data(size_t(CCacheManager::kMinimumSize) + 5000, 'q');
    peer.Send(fsa_req_send_file, PushRequest(20, upper, int64_t(data.size())));
    ASSERT_TRUE(Await([&] { return !peer.Of(fsa_start_send_file).empty(); }));
    EXPECT_EQ(peer.Of(fsa_start_send_file).back(), "{\"transferid\":20,\"offset\":0}");
    EXPECT_TRUE(WaitUntil([&] { return m_Engine->DownloadInProgress(int64_t(data.size()), upper); }));
    peer.Send(fsa_push_chunk, ChunkPayload(20, 0, data.substr(0, 70000)));
    peer.Send(fsa_push_chunk, ChunkPayload(20, 1, data.substr(70000)));
    ASSERT_TRUE(Await([&] { return rows.Has(kMd5); }));
    // The row is written just before the transfer leaves the list.
    EXPECT_TRUE(WaitUntil([&] { return !m_Engine->DownloadInProgress(int64_t(data.size()), kMd5); }));
    std::ifstream in(folder + "/" + kMd5, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(written == data);
    EXPECT_EQ(peer.Of(fsa_receive_error).size(), errors);
    // The cache must go after the engine that writes into it.
    m_Peers.clear();
    m_Engine->Halt();
    m_Engine.reset();
}

TEST_F(ServerEngineTest, HaltClosesConnectedPeersAndListsEveryRecordGone) {
    SPeer& one = Named(m_CertA, 7);
    SPeer& two = Named(m_CertB, 8);
    ASSERT_TRUE(Pongs(one, "1"));
    ASSERT_TRUE(Pongs(two, "2"));
    // Halt's pauses move the virtual clock; these peers never answer the TLS shutdown, so their
    // records go by the shutdown's own limit, counted from the moment each shutdown started. The
    // clock moves only once both shutdowns are under way (their close reached the peers), and once
    // it has passed the limit the removal that follows is waited for in real time: the number of
    // looks then depends on the engine alone, not on how soon its threads got to run.
    const double start = m_Runtime.clock.Now();
    int pauses = 0;
    m_Engine->SetSleep([&](double seconds) {
        if (pauses++ == 0) {
            EXPECT_TRUE(WaitUntil([&] { return one.recorder.Has("disconnected") && two.recorder.Has("disconnected"); }));
        }
        m_Runtime.clock.Advance(seconds);
        if (m_Runtime.clock.Now() >= start + CTlsConnection::kShutdownTimeout) {
            EXPECT_TRUE(WaitUntil([&] { return m_Engine->RecordCount() == 0; }));
        }
    });
    m_Engine->Halt();
    // 2.0 s in 50 ms pauses: 40, or 41 when the sum of the pauses falls just short of the limit.
    EXPECT_GE(pauses, 40);
    EXPECT_LE(pauses, 41);
    EXPECT_EQ(m_Engine->RecordCount(), 0u);
    int added = 0, removed = 0;
    for (const auto& item : m_Service.Items()) {
        if (item.list != LIST_CONNECTIONS) continue;
        added += item.op == LIST_ITEM_ADDED;
        removed += item.op == LIST_ITEM_REMOVED;
    }
    EXPECT_EQ(added, 2);
    EXPECT_EQ(removed, 2);
}

}  // namespace
}  // namespace velko::fsa
