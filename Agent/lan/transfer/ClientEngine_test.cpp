// The client engine over real TLS on loopback against a small serving peer built from the same
// parts (listener, connection handler, upload handler): certificate registration before any
// connection, the connections list, pings, downloads of several sizes with their chunking, a
// dropped connection resumed by one reconnect, a failed reconnect, cache pushes, and Halt with
// transfers running both ways.
#include "Agent/lan/transfer/ClientEngine.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "Agent/lan/net/LanTestSupport.h"
#include "Agent/lan/net/TlsListener.h"
#include "Agent/lan/transfer/TransferTestSupport.h"
#include "common/data/Json.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Tls.h"

namespace velko::fsa {
namespace {

using velko::testing::WaitUntil;

// The service: every request is kept until the test answers; 241 is answered "srv_ok" for the
// signatures it knows, 232 adds the signature. Also the transfer side of the link (recording).
class CService : public lan_test::CRecordingLink {
public:
    // Only stores the request and returns its id, counting from 1. The handler runs when a test
    // calls Answer, so a test decides how long the engine waits for the service.
    uint32_t SendFsaRequest(uint16_t type, const std::string& body, TResponseHandler handler) override {
        std::lock_guard lock(m_Lock);
        const uint32_t id = ++m_Next;
        m_Open[id] = {type, body, std::move(handler)};
        if (type == kMsgSetCertSignature) ++registrations;
        return id;
    }
    // Erasing an id that is not there does nothing. A handler that Answer has already moved out of
    // the map is no longer reached from here and still runs.
    void ResetFsaResponseHandler(uint32_t id) override {
        std::lock_guard lock(m_Lock);
        m_Open.erase(id);
    }
    // Answers the open requests of the type (0: all).
    void Answer(uint16_t only = 0) {
        // The matching entries are moved out under the lock and their handlers called after it is
        // released. A handler that sends or resets a request takes m_Lock again, and std::mutex is
        // not recursive, so calling it under the lock would deadlock. Requests made by a handler
        // stay open until the next Answer, which is why Await answers on each poll.
        std::vector<std::pair<uint32_t, SOpen>> answering;
        {
            std::lock_guard lock(m_Lock);
            for (auto it = m_Open.begin(); it != m_Open.end();) {
                if (only == 0 || it->second.type == only) {
                    answering.emplace_back(it->first, std::move(it->second));
                    it = m_Open.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& [id, r] : answering) r.handler({uint16_t(kMsgServerOk), id, "{}"});
    }
    size_t OpenRequests(uint16_t type) {
        std::lock_guard lock(m_Lock);
        size_t n = 0;
        // The comparison adds 0 or 1, so n ends as the number of open requests of this type.
        for (const auto& [id, r] : m_Open) n += r.type == type;
        return n;
    }
    std::vector<lan_test::SItem> List(const std::string& list) {
        std::vector<lan_test::SItem> out;
        for (const auto& i : Items())
            if (i.list == list) out.push_back(i);
        return out;
    }
    int registrations = 0;  // guarded by m_Lock

private:
    struct SOpen {
        uint16_t type;
        std::string body;
        TResponseHandler handler;
    };
    // Guards the open requests and the registration count only. The recording base class has its
    // own m_Mutex for the transfer side, which the cache push test locks directly.
    std::mutex m_Lock;
    uint32_t m_Next = 0;
    std::map<uint32_t, SOpen> m_Open;
};

// Writes the high four bits of each byte first, so 0x3f gives "3f" and n bytes give 2n characters.
std::string Hex(const unsigned char* bytes, unsigned int n) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

std::string Md5Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), md, &length, EVP_md5(), nullptr);
    return Hex(md, length);
}

// A sink that counts the bytes, takes their MD5 as they come, and counts how often it was let go.
// It keeps no copy: it runs on the engine's thread, and growing a copy of a 64 MiB file there
// (under the thread sanitizer, every byte of every reallocation checked) took most of the
// transfer's time.
class CSink : public IFileTransferHandler {
public:
    explicit CSink(int64_t size) : m_Size(size), m_Md5(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_Md5, EVP_md5(), nullptr); }
    ~CSink() override { EVP_MD_CTX_free(m_Md5); }
    // Returns 0 while more is expected, 2 when the total is exactly the expected size and 1 when
    // the file ended at another size. With size 600000 and chunks of 262144, 262144 and 75712, the
    // first two return 0 and the third 2. A chunk of length 0 ends the file wherever it stands,
    // which is the only way an expected size of 0 is reported as complete.
    int DepositChunk(const void* data, uint32_t length) override {
        std::lock_guard lock(m_Lock);
        // Checked before told is raised below, so the chunk that ends the file is not counted,
        // only chunks that come after an end or an abort.
        if (told) ++afterTold;
        EVP_DigestUpdate(m_Md5, data, length);
        bytes += length;
        if (length == 0 || int64_t(bytes) >= m_Size) {
            // told and complete change under the same lock, so a test that has seen Told() above 0
            // also sees the final value of complete.
            ++told;
            complete = int64_t(bytes) == m_Size;
            return complete ? 2 : 1;
        }
        return 0;
    }
    uint64_t BytesCopied() override {
        std::lock_guard lock(m_Lock);
        return bytes;
    }
    // Raises the same counter as a finished file, so told == 1 means one ending in total, whether
    // by the last chunk or by an error.
    void Abort(const std::string& error) override {
        std::lock_guard lock(m_Lock);
        ++told;
        reason = error;
    }
    int Told() {
        std::lock_guard lock(m_Lock);
        return told;
    }
    // Whether exactly these bytes arrived (read once the sink was told).
    bool Holds(const std::string& expected) {
        std::lock_guard lock(m_Lock);
        if (bytes != expected.size()) return false;
        // EVP_DigestFinal_ex finishes the context it is given. Working on a copy leaves the
        // running digest usable for further chunks or another call of Holds.
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        EVP_MD_CTX_copy_ex(copy, m_Md5);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(copy, md, &length);
        EVP_MD_CTX_free(copy);
        return Hex(md, length) == Md5Hex(expected);
    }
    // The fields below are public and guarded by this lock while the engine may still call the
    // sink. The tests read them directly once Told() has shown an end or the engine has been
    // halted.
    std::mutex m_Lock;
    uint64_t bytes = 0;
    std::string reason;
    int told = 0;
    int afterTold = 0;
    bool complete = false;

private:
    int64_t m_Size;
    // Owned by the sink and freed in its destructor. The mutex member makes the sink impossible to
    // copy, so two sinks cannot free the same context.
    EVP_MD_CTX* m_Md5;
};

// Eight bytes per store: a 64 MiB file is made byte by byte slowly under the thread sanitizer.
std::string Content(size_t n, uint32_t seed) {
    // A linear congruential sequence in wrapping 32-bit arithmetic, so the same size and seed give
    // the same bytes on each run. With seed 1, x becomes 1103527590, which shifted right by 16 is
    // 0x41C6, and the first byte is 0xC6.
    std::string s(n, '\0');
    uint32_t x = seed;
    char* out = s.data();
    size_t i = 0;
    // Stops while fewer than eight bytes remain: for n = 13 one word is stored and five bytes are
    // left for the loop below. For n = 0 neither loop runs and the string stays empty.
    for (; i + 8 <= n; i += 8) {
        char word[8];
        for (char& c : word) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 16);
        }
        std::memcpy(out + i, word, 8);
    }
    // Carries on with the same x, so the bytes follow the same sequence as if all had been made
    // one at a time.
    for (; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 16);
    }
    return s;
}

// The serving peer: approves clients, answers pings, serves the files of a folder by server id
// (from the request's offset, within its range), accepts or refuses cache pushes, and can drop a
// connection after a number of chunks.
class CServingPeer final : public CTlsListenerClient {
public:
    // One accepted connection with everything that serves it. Members are destroyed in reverse
    // order, so the upload handler goes before the connection it sends through, that before the
    // message handler it points to, and the task context last.
    struct SConn final : public CConnectionHandlerClient {
        CServingPeer* peer = nullptr;
        CSmartPtr<CTaskContext*> context{new CTaskContext};
        CConnectionHandler handler;
        std::unique_ptr<CConnectionPeer> connection;
        std::unique_ptr<CUploadHandler> upload;
        int requests = 0;
        std::vector<std::string> received;  // payloads of what the client sent
        void OnHandlerConnected(CConnectionHandler*) override {}
        void OnHandlerInvalidSignature(CConnectionHandler*) override {}
        void OnHandlerDispatch(CConnectionHandler*, CMessage& m) override { peer->Dispatch(*this, m); }
        void OnHandlerOutputQueueEmpty(CConnectionHandler*) override {
            // Drains before the first file request, such as after the approval answer, leave the
            // flag alone because requests is still 0. The exchange takes the flag in one step, so
            // a single connection is dropped and the one that replaces it is served normally.
            // Returning here keeps any chunk from being queued after Halt.
            if (requests > 0 && peer->dropMidFile.exchange(false)) {
                handler.Halt();  // gone mid-file, without a goodbye
                return;
            }
            // Each drain of the output queue asks for more chunks, which is what keeps a transfer
            // going. Stop resets upload, hence the check.
            if (upload) upload->QueueChunks();
        }
        void OnHandlerDisconnected(CConnectionHandler*) override {}
        void OnHandlerConnectionError(CConnectionHandler*, os::EStatusCode) override {}
    };

    // The peer has its own registry and signature manager but shares the service with the client
    // under test. Certificate checks from both ends therefore wait in the same map, and one Answer
    // call covers both.
    CServingPeer(lan_test::CRuntime& runtime, CService& service, const STlsCertificate& cert, const std::string& folder)
        : m_Runtime(runtime), m_Service(service), m_Cert(cert), m_Folder(folder) {
        m_Registry.SetLink(&service);
        m_Registry.RegisterClient(&m_Signatures);
        m_Registry.SetConnected(true);
        m_Engine = {&runtime.queue, &runtime.io, &runtime.timers, &m_Signatures};
        m_Context = CTlsContext::Create(cert);
    }
    ~CServingPeer() { Stop(); }
    // With port 0 the system picks a free port, so tests read Port() after Start instead of
    // relying on a fixed number.
    bool Start(uint16_t port = 0) { return m_Listener->Start("127.0.0.1", port, &m_Runtime.queue, &m_Runtime.io, m_Context, this); }
    uint16_t Port() { return m_Listener->Port(); }
    // Ends only the listener. Connections already accepted stay in m_Conns and go on working,
    // which the failed reconnect test relies on.
    void StopListening() { m_Listener->Shutdown(); }
    // The listener goes first so that no connection is added after the list is taken. Connections
    // are then ended one by one, and the signature manager they use is halted and unregistered
    // last. The flag makes a second call harmless, since a test may call Stop before the
    // destructor does.
    void Stop() {
        if (m_Stopped) return;
        m_Stopped = true;
        m_Listener->Shutdown();
        std::vector<SConn*> conns;
        {
            std::lock_guard lock(m_Mutex);  // not while waiting: their tasks take it
            // The plain pointers stay valid without the lock because entries are only ever added
            // to m_Conns, and the peer owns them until it is destroyed.
            for (auto& c : m_Conns) conns.push_back(c.get());
        }
        for (SConn* conn : conns) {
            // Runs in the connection's own context, so the teardown takes its turn among that
            // connection's tasks. The upload handler is dropped before Halt because it sends
            // through this handler.
            m_Runtime.Run(conn->context.Get(), [conn] {
                conn->upload.reset();
                conn->handler.Halt();
            });
        }
        m_Signatures.Halt();
        m_Registry.UnregisterClient(&m_Signatures);
    }
    void OnListenerConnectionRequest(int fd, const std::string&, uint16_t, CTlsContext* context) override {
        // The task below captures a copy of this pointer, which keeps the TLS context alive until
        // StartAccept has been given it.
        CSmartPtr<CTlsContext*> keep(context);
        std::lock_guard lock(m_Mutex);
        m_Conns.push_back(std::make_unique<SConn>());
        SConn* conn = m_Conns.back().get();
        conn->peer = this;
        conn->connection = std::make_unique<CConnectionPeer>(&conn->handler, &m_Runtime.queue, conn->context.Get());
        conn->upload = std::make_unique<CUploadHandler>(&m_Service, conn->connection.get());
        // All parts of the connection are in place before the task is submitted. Initialize and
        // StartAccept run in the connection's context, the same one its posted calls use.
        m_Runtime.queue.Submit([this, conn, fd, keep] {
            conn->handler.Initialize(&m_Engine, 0, conn->context.Get(), &m_Cert, conn);
            conn->handler.StartAccept(fd, keep.Get());
        }, conn->context.Get());
    }
    void OnListenerDisconnected() override {}
    void OnListenerError(os::EStatusCode) override {}

    void Dispatch(SConn& conn, CMessage& m) {
        {
            // The lock covers just this record. The push chunk branch further down takes m_Mutex
            // again, so holding it through the whole method would deadlock there.
            std::lock_guard lock(m_Mutex);
            // Kept as the type number, a colon and the payload, so tests can match strings such as
            // "4:2" or pick out file requests by the prefix "6:".
            conn.received.push_back(std::to_string(int(m.Type())) + ":" + m.GetPayloadString());
        }
        if (m.Type() == fsa_connection_approved) {
            CMessage answer(fsa_connection_approved);
            answer.SetPayload("CacheOn");
            conn.handler.Send(answer);
        } else if (m.Type() == fsa_ping) {
            CMessage pong(fsa_pong);
            pong.SetPayload(m.GetPayloadString());
            conn.handler.Send(pong);
        } else if (m.Type() == fsa_req_receive_file) {
            const SPayload p = ReadPayload(m, ESide::kClient);
            SContentInfo info;
            // The server id is used as a file name inside the folder, so a test offers a file
            // simply by writing it there under the id it will request.
            info.secondPath = m_Folder + "/" + p.String("serverid");
            conn.upload->StartStreamingTransfer(std::make_unique<CStreamingSourceHandlerClient>(),
                                                uint32_t(p.Uint64("transferid")), p.String("projectid"),
                                                p.String("serverid"), info, p.Int64("offset"), p.Int64("range"),
                                                p.Int64("chunkOffset"), p.String("md5"));
        } else if (m.Type() == fsa_req_abort_receive) {
            conn.upload->HandleAbort(m);
        } else if (m.Type() == fsa_req_send_file) {
            const SPayload p = ReadPayload(m, ESide::kClient);
            // Any server id but this one is accepted, with offset 0 to ask for the file from its
            // start. The same flag picks the payload here and the message type below, so the two
            // always match.
            const bool wanted = p.String("serverid") != "not-needed";
            std::string json;
            if (wanted) {
                WritePayload(fsa_start_send_file, ESide::kClient, {{"transferid", p.Uint64("transferid")}, {"offset", int64_t(0)}}, json);
            } else {
                WritePayload(fsa_receive_error, ESide::kClient,
                             {{"transferid", p.Uint64("transferid")}, {"error", std::string("NOT_NEEDED")}}, json);
            }
            CMessage answer(wanted ? fsa_start_send_file : fsa_receive_error);
            answer.SetPayload(json);
            conn.handler.Send(answer);
        } else if (m.Type() == fsa_push_chunk) {
            std::lock_guard lock(m_Mutex);
            pushed += m.Payload().Size() - kChunkHeaderSize;
        }
        // Raised once the transfer has been started, so from the next drain of the output queue
        // on, dropMidFile can take effect.
        if (m.Type() == fsa_req_receive_file) ++conn.requests;
    }
    // Ordered by connection and then by arrival, not by time across connections. The first entry
    // is the first message of the first connection, and requests made after a reconnect come
    // behind those of the dropped connection.
    std::vector<std::string> Received() {
        std::lock_guard lock(m_Mutex);
        std::vector<std::string> out;
        for (auto& c : m_Conns)
            for (auto& r : c->received) out.push_back(r);
        return out;
    }
    // Counts connections ever accepted, dropped ones included, so one reconnect shows as 2.
    size_t Connections() {
        std::lock_guard lock(m_Mutex);
        return m_Conns.size();
    }

    // The drain after the first chunk of a requested file drops the connection.
    std::atomic<bool> dropMidFile{false};
    uint64_t pushed = 0;       // guarded by m_Mutex

private:
    lan_test::CRuntime& m_Runtime;
    CService& m_Service;
    const STlsCertificate& m_Cert;
    std::string m_Folder;
    CServerConnection m_Registry;
    // Built from m_Registry, so it must stay declared after it.
    CSignatureManager m_Signatures{m_Registry};
    SEngineRuntime m_Engine;
    CSmartPtr<CTlsContext*> m_Context;
    CSmartPtr<CTlsListener*> m_Listener{new CTlsListener};
    std::mutex m_Mutex;
    // Holding each entry through a unique_ptr keeps its address fixed while others are added.
    // Tasks, handlers and Stop all keep plain pointers to entries.
    std::deque<std::unique_ptr<SConn>> m_Conns;
    bool m_Stopped = false;
};

// Joins one client engine to one serving peer on loopback, with a service that answers only when
// told to. A connection therefore moves on only as far as a test lets it: first the certificate
// registration is answered, then the certificate checks, and after that transfers run without
// further answers until a reconnect needs new checks.
class ClientEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(velko::testing::MakeCertificate(m_Dir / "client", {}, "/CN=zmr-lan-1"));
        ASSERT_TRUE(velko::testing::MakeCertificate(m_Dir / "server", {}, "/CN=zmr-lan-2"));
        ASSERT_TRUE(lan_test::LoadCertificate(m_Dir / "client", m_ClientCert));
        ASSERT_TRUE(lan_test::LoadCertificate(m_Dir / "server", m_ServerCert));
        m_Files = m_Dir.MakeFolder("files");
        m_Peer = std::make_unique<CServingPeer>(m_Runtime, m_Service, m_ServerCert, m_Files);
        ASSERT_TRUE(m_Peer->Start());
        // The registry is linked and logged in before the engine exists, so Start finds a live
        // service and the registration request is already open when a test body begins.
        m_Registry.SetLink(&m_Service);
        m_Registry.SetConnected(true);
        m_Engine = std::make_unique<CClientEngine>(1, "client-one", &m_Service, &m_Registry, &m_ClientCert, 2);
        ASSERT_TRUE(m_Engine->Start());
    }
    // The engine is halted while the peer and the runtime still work. The peer must go before the
    // runtime stops, because its Stop runs tasks on the runtime's queue. The null check matters
    // when a failed ASSERT in SetUp returned before the engine was made.
    void TearDown() override {
        if (m_Engine) m_Engine->Halt();
        m_Engine.reset();
        m_Peer.reset();
        m_Runtime.Stop();
    }
    // Waits while the service answers the peer checks (and, with `registration`, 232).
    bool Await(const std::function<bool()>& done, bool registration = true) {
        return WaitUntil([&] {
            m_Service.Answer(kMsgVerifyCertSignature);
            if (registration) m_Service.Answer(kMsgSetCertSignature);
            return done();
        }, 30.0);
    }
    // Whatever peer id is given, the connection goes to the same serving peer, so Connected(2) and
    // Connected(3) give two records and two connections to one process.
    bool Connected(int64_t peer = 2) {
        m_Engine->Connect(peer, "peer", "127.0.0.1", m_Peer->Port());
        return Await([&] { return m_Engine->State(peer) == CClientEngine::kConnected; });
    }
    // The file name is passed in both places that take it, so the peer's lookup by server id finds
    // what the test wrote under "files/". The sink is only borrowed and must live until it has
    // been told.
    SLanFileRequest Request(const std::string& file, int64_t size, CSink* sink, uint32_t serverTransferId = 1,
                            int64_t peer = 2) {
        return SLanFileRequest(m_Dir / "dest", 100 + serverTransferId, serverTransferId, file, size, 1600000000, "md5",
                               "proj", file, peer, "key", 0, false, false, -1, -1, sink);
    }

    velko::testing::CTempFolder m_Dir;
    lan_test::CRuntime m_Runtime;
    STlsCertificate m_ClientCert, m_ServerCert;
    std::string m_Files;
    CService m_Service;
    CServerConnection m_Registry;
    // A deque never moves its elements when one is added at the end, so the engine's pointers and
    // the tests' references stay valid. Declared before m_Engine, it is also destroyed after it.
    std::deque<CSink> m_Sinks;  // outlive the engine
    std::unique_ptr<CServingPeer> m_Peer;
    std::unique_ptr<CClientEngine> m_Engine;
};

TEST_F(ClientEngineTest, AConnectionWaitsForTheRegistrationThenConnectsAndListsItsStates) {
    // Sent by the engine's Start in SetUp, and left open because nothing has called Answer yet.
    EXPECT_EQ(m_Service.OpenRequests(kMsgSetCertSignature), 1u);
    m_Engine->Connect(2, "peer", "127.0.0.1", m_Peer->Port());
    EXPECT_EQ(m_Engine->State(2), CClientEngine::kPostponed);
    // No traffic: the peer sees no connection while the registration is unanswered.
    EXPECT_FALSE(WaitUntil([&] { return m_Peer->Connections() > 0; }, 0.3));
    ASSERT_TRUE(Await([&] { return m_Service.List(LIST_CONNECTIONS).size() >= 3; }));
    const auto items = m_Service.List(LIST_CONNECTIONS);
    std::vector<std::string> texts;
    for (const auto& i : items) texts.push_back(std::to_string(i.op) + " " + i.json);
    // The first item, with op 0, carries host, port and name. The later ones, with op 1, carry
    // just the id and the new state.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "0 {\"rcid\":2,\"stat\":\"postponed\",\"host\":\"127.0.0.1\",\"port\":" +
                             std::to_string(m_Peer->Port()) + ",\"name\":\"peer\"}",
                         "1 {\"rcid\":2,\"stat\":\"connecting\"}", "1 {\"rcid\":2,\"stat\":\"connected\"}"}));
    EXPECT_EQ(m_Peer->Received().at(0), "3:{\"name\":\"client-one\",\"rcid\":1}");
    // Connected: another Connect changes nothing, even with another port.
    m_Engine->Connect(2, "peer", "127.0.0.1", 1);
    EXPECT_FALSE(WaitUntil([&] { return m_Service.List(LIST_CONNECTIONS).size() > 3; }, 0.3));
    // Every login registers the certificate again.
    m_Registry.SetConnected(false);
    m_Registry.SetConnected(true);
    // The first registration was answered inside Await, so the one open now can only come from the
    // second login.
    EXPECT_EQ(m_Service.OpenRequests(kMsgSetCertSignature), 1u);
}

// A peer named again (listed twice, or listed and named by a download) while it waits for the
// registration or while its connection is being made keeps that one connection.
TEST_F(ClientEngineTest, APeerNamedAgainWhileConnectingIsConnectedOnce) {
    m_Engine->Connect(2, "peer", "127.0.0.1", m_Peer->Port());
    m_Engine->Connect(2, "peer", "127.0.0.1", m_Peer->Port());
    EXPECT_EQ(m_Engine->State(2), CClientEngine::kPostponed);
    EXPECT_FALSE(WaitUntil([&] { return m_Peer->Connections() > 0; }, 0.3));
    // Registered: the connection is made; named again while the certificates are being checked.
    m_Service.Answer(kMsgSetCertSignature);
    // Only the registration has been answered. Await would also answer the certificate checks and
    // let the connection finish, so WaitUntil is used to hold it in the connecting state for the
    // next Connect.
    ASSERT_TRUE(WaitUntil([&] { return m_Peer->Connections() == 1; }));
    m_Engine->Connect(2, "peer", "127.0.0.1", m_Peer->Port());
    EXPECT_EQ(m_Engine->State(2), CClientEngine::kConnecting);
    ASSERT_TRUE(Await([&] { return m_Engine->State(2) == CClientEngine::kConnected; }));
    EXPECT_EQ(m_Peer->Connections(), 1u);
    EXPECT_EQ(m_Peer->Received(), (std::vector<std::string>{"3:{\"name\":\"client-one\",\"rcid\":1}"}));
}

TEST_F(ClientEngineTest, APingRoundTripIsReported) {
    ASSERT_TRUE(Connected());
    m_Engine->Ping(2);
    ASSERT_TRUE(Await([&] {
        for (const auto& i : m_Service.List(LIST_CONNECTIONS))
            if (i.json.find("\"ping\":") != std::string::npos) return true;
        return false;
    }));
    // With a single connection the last entry is the latest message, here the ping with its
    // payload.
    EXPECT_EQ(m_Peer->Received().back(), "4:2");
    m_Engine->Ping(9);  // no such peer: nothing
}

TEST_F(ClientEngineTest, FilesOfEverySizeArriveWhole) {
    ASSERT_TRUE(Connected());
    // Covers an empty file, a single byte, exactly 256 KiB, a size that is no multiple of it
    // (600000 leaves 75712 after two such pieces) and 64 MiB.
    const size_t sizes[] = {0, 1, 262144, 600000, 64u << 20};
    uint32_t n = 0;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(++n);
        const std::string content = Content(size, n);
        m_Dir.Write("files/" + name, content);
        CSink& sink = m_Sinks.emplace_back(int64_t(size));
        ASSERT_TRUE(m_Engine->BeginFileTransfer(Request(name, int64_t(size), &sink, n)));
        ASSERT_TRUE(WaitUntil([&] { return sink.Told() > 0; }, 120.0));
        EXPECT_TRUE(sink.complete);
        EXPECT_TRUE(sink.Holds(content));
        EXPECT_EQ(sink.told, 1);
    }
    // Each ended without an error.
    size_t ended = 0;
    for (const auto& i : m_Service.List(LIST_TRANSFERS)) {
        // Keeps the closing items of downloads, which carry "dir":1; cache pushes carry "dir":0.
        if (i.op != LIST_ITEM_REMOVED || i.json.find("\"dir\":1") == std::string::npos) continue;
        ++ended;
        EXPECT_EQ(i.json.find("error"), std::string::npos) << i.json;
    }
    // Without this count the check for errors would also pass if no closing item had been
    // recorded.
    EXPECT_EQ(ended, std::size(sizes));
}

TEST_F(ClientEngineTest, ADroppedConnectionIsReconnectedOnceAndTheDownloadResumesWhereTheSinkStopped) {
    ASSERT_TRUE(Connected());
    const std::string content = Content(3 * 262144 + 5000, 7);
    m_Dir.Write("files/big", content);
    m_Peer->dropMidFile = true;
    CSink& sink = m_Sinks.emplace_back(int64_t(content.size()));
    ASSERT_TRUE(m_Engine->BeginFileTransfer(Request("big", int64_t(content.size()), &sink)));
    // Await rather than WaitUntil, because the reconnect cannot finish until its certificate
    // checks are answered.
    ASSERT_TRUE(Await([&] { return sink.Told() > 0; }));
    EXPECT_TRUE(sink.complete);
    EXPECT_TRUE(sink.Holds(content));
    EXPECT_EQ(m_Peer->Connections(), 2u);
    // The second request went out with id 1 again and the sink's offset.
    std::vector<std::string> requests;
    for (const auto& r : m_Peer->Received())
        if (r.rfind("6:", 0) == 0) requests.push_back(r);
    ASSERT_EQ(requests.size(), 2u);
    const SPayload second = ReadPayload(lan_test::Message(fsa_req_receive_file, requests[1].substr(2)), ESide::kClient);
    EXPECT_EQ(second.Uint64("transferid"), 1u);
    // An offset strictly between 0 and the file size shows that some data had arrived before the
    // drop and that the download was not started over.
    EXPECT_GT(second.Int64("offset"), 0);
    EXPECT_LT(second.Int64("offset"), int64_t(content.size()));
    EXPECT_EQ(m_Engine->State(2), CClientEngine::kConnected);
}

TEST_F(ClientEngineTest, AFailedReconnectRemovesTheRecordAndEndsItsDownloadsOnce) {
    ASSERT_TRUE(Connected());
    m_Dir.Write("files/big", Content(3 * 262144, 3));
    m_Peer->dropMidFile = true;
    // The open connection still takes the request below. Only after dropMidFile ends it does the
    // engine try the port again, and by then nothing listens there.
    m_Peer->StopListening();  // the reconnect finds nobody
    CSink& sink = m_Sinks.emplace_back(3 * 262144);
    ASSERT_TRUE(m_Engine->BeginFileTransfer(Request("big", 3 * 262144, &sink)));
    // A state of -1 means that the engine has no record of this peer any more.
    ASSERT_TRUE(Await([&] { return m_Engine->State(2) == -1; }));
    ASSERT_TRUE(WaitUntil([&] { return sink.Told() > 0; }));
    EXPECT_EQ(sink.told, 1);
    EXPECT_EQ(sink.reason, "FSA_DISCONNECTED");
    const auto items = m_Service.List(LIST_CONNECTIONS);
    EXPECT_EQ(items.back().op, LIST_ITEM_REMOVED);
    EXPECT_EQ(items.back().json, "{\"rcid\":2,\"stat\":\"halted\"}");
    // Without a record a request is refused and its sink told at once.
    CSink& late = m_Sinks.emplace_back(10);
    EXPECT_FALSE(m_Engine->BeginFileTransfer(Request("big", 10, &late)));
    EXPECT_EQ(late.told, 1);
    EXPECT_EQ(late.reason, "FSA_DISCONNECTED");
}

TEST_F(ClientEngineTest, CachePushesGoToConnectedPeersAndEndAtOnceForOthers) {
    ASSERT_TRUE(Connected(2));
    ASSERT_TRUE(Connected(3));
    // A third record whose peer takes the connection and never answers the handshake.
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding with port 0 lets the system choose; getsockname then writes the chosen port back
    // into address, in network byte order.
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket listens but accept is never called. The system completes the TCP connection from
    // the backlog, so the client connects and then waits for a handshake answer that does not
    // come.
    ASSERT_EQ(listen(silent, 4), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Closes the socket on every way out from here, including a failed ASSERT, which returns from
    // the test.
    struct SClose {
        int fd;
        ~SClose() { close(fd); }
    } closeSilent{silent};
    m_Engine->Connect(4, "silent", "127.0.0.1", ntohs(address.sin_port));
    const std::string content = Content(600000, 5);
    const std::string path = m_Dir.Write("push", content);
    // One call makes one push for each record, so the three records give the three endings awaited
    // below.
    m_Engine->BeginCacheUpload(path, "proj", "parent", "srv", "md5", "key", "/p", "ann", 7);
    ASSERT_TRUE(WaitUntil([&] {
        size_t ended = 0;
        for (const auto& i : m_Service.List(LIST_TRANSFERS)) ended += i.op == LIST_ITEM_REMOVED;
        return ended == 3;
    }));
    std::map<std::string, std::string> ends;
    for (const auto& i : m_Service.List(LIST_TRANSFERS)) {
        if (i.op != LIST_ITEM_REMOVED) continue;
        // The key with its quotes and colon is 13 characters long, so at points to the number,
        // which runs to the next comma or brace. From {"dir":0,"transferid":3,"error":...} this
        // takes "3".
        const size_t at = i.json.find("\"transferid\":") + 13;
        ends[i.json.substr(at, i.json.find_first_of(",}", at) - at)] = i.json;
    }
    // Transfer ids are consecutive over the records; the record still being checked could not
    // be told, so its push ended at once and gave its file back.
    EXPECT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends["3"], "{\"dir\":0,\"transferid\":3,\"error\":\"FSA_DISCONNECTED\"}");
    EXPECT_EQ(ends["1"], "{\"dir\":0,\"transferid\":1}");
    EXPECT_EQ(ends["2"], "{\"dir\":0,\"transferid\":2}");
    // Polled, so a file given back after its closing item was recorded still counts. The fields
    // belong to the recording base class and are read under its own mutex.
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard lock(m_Service.m_Mutex);
        return m_Service.open.empty() && m_Service.released == 3;
    }));
}

TEST_F(ClientEngineTest, HaltWithTransfersRunningBothWaysTellsEverySinkOnce) {
    ASSERT_TRUE(Connected(2));
    ASSERT_TRUE(Connected(3));
    const std::string content = Content(8u << 20, 9);
    m_Dir.Write("files/big", content);
    const std::string path = m_Dir.Write("push", content);
    for (int i = 0; i < 10; ++i) {
        CSink& sink = m_Sinks.emplace_back(int64_t(content.size()));
        // 2 + i % 2 alternates between peers 2 and 3, so each gets five of the ten downloads,
        // under transfer ids 1 to 10.
        m_Engine->BeginFileTransfer(Request("big", int64_t(content.size()), &sink, uint32_t(i + 1), 2 + i % 2));
    }
    for (int i = 0; i < 5; ++i) m_Engine->BeginCacheUpload(path, "proj", "parent", "srv", "md5", "key", "/p", "ann", 7);
    // Nothing is awaited first, so the transfers are cut off at whatever stage they have reached.
    // The sinks are read below without their lock, which relies on the engine being done with them
    // when Halt returns.
    m_Engine->Halt();
    // The peer's upload handlers work through the same service, so their files must be returned
    // before the count of open files can be 0.
    m_Peer->Stop();  // its sources go back too
    for (CSink& sink : m_Sinks) {
        EXPECT_EQ(sink.told, 1);
        EXPECT_EQ(sink.afterTold, 0);
    }
    EXPECT_EQ(m_Service.CRecordingLink::Open(), 0u);
    EXPECT_EQ(m_Engine->RecordCount(), 0u);
}

// The peer written from the protocol's description (tests/emulator/zmremu/lanfiles.py) as the
// server: files of several sizes, a ping, and a connection it drops mid-file, which one reconnect
// and a request from the sink's offset (with id 1 again) get over.
TEST_F(ClientEngineTest, DownloadsFromTheIndependentPeerSurviveADroppedConnection) {
    const char* source = getenv("VELKO_SOURCE_DIR");
    ASSERT_TRUE(source) << "VELKO_SOURCE_DIR names the source tree";
    const std::string files = m_Dir.MakeFolder("pyfiles");
    const size_t sizes[] = {0, 1, 262144, 600000};
    std::vector<std::string> contents;
    for (size_t size : sizes) {
        contents.push_back(Content(size, uint32_t(size)));
        m_Dir.Write("pyfiles/f" + std::to_string(size), contents.back());
    }
    const std::string bigContent = Content(3 * 262144 + 10, 77);
    m_Dir.Write("pyfiles/big", bigContent);
    velko::testing::CChildProcess peer;
    velko::testing::CChildProcess::SOptions options;
    options.captureOutput = true;
    options.err = {-1, m_Dir / "lanfiles.log", false};
    options.env = {std::string("PYTHONPATH=") + source + "/tests/emulator"};
    // The script entry makes the peer drop "big" part way, and the two connections are the first
    // one and its reconnect. Once both have closed the process is expected to exit by itself.
    ASSERT_TRUE(peer.Start({"python3", "-m", "zmremu.lanfiles", "--cert", m_Dir / "server.crt", "--key",
                            m_Dir / "server.key", "--peer-cert", m_Dir / "client.crt", "--folder", files, "--script",
                            "big=drop:1", "--connections", "2"},
                           options));
    // Waits for a whole line so that the port number cannot be read half written.
    ASSERT_TRUE(peer.ReadUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, 30.0));
    // Skips the five characters before the port; atoi stops at the end of the line and gives 0 if
    // no number is there, which the next check catches.
    const int port = atoi(peer.Output().c_str() + 5);
    ASSERT_GT(port, 0) << peer.Output();
    m_Engine->Connect(5, "python", "127.0.0.1", uint16_t(port));
    ASSERT_TRUE(Await([&] { return m_Engine->State(5) == CClientEngine::kConnected; }));
    m_Engine->Ping(5);
    ASSERT_TRUE(Await([&] {
        for (const auto& i : m_Service.List(LIST_CONNECTIONS))
            if (i.json.find("\"ping\":") != std::string::npos) return true;
        return false;
    }));
    for (size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        CSink& sink = m_Sinks.emplace_back(int64_t(sizes[i]));
        const std::string name = "f" + std::to_string(sizes[i]);
        ASSERT_TRUE(m_Engine->BeginFileTransfer(Request(name, int64_t(sizes[i]), &sink, uint32_t(i + 1), 5)));
        ASSERT_TRUE(WaitUntil([&] { return sink.Told() > 0; }, 60.0));
        EXPECT_TRUE(sink.complete);
        EXPECT_TRUE(sink.Holds(contents[i]));
    }
    CSink& sink = m_Sinks.emplace_back(int64_t(bigContent.size()));
    ASSERT_TRUE(m_Engine->BeginFileTransfer(Request("big", int64_t(bigContent.size()), &sink, 9, 5)));
    ASSERT_TRUE(Await([&] { return sink.Told() > 0; }));
    EXPECT_TRUE(sink.complete);
    EXPECT_TRUE(sink.Holds(bigContent));
    EXPECT_EQ(sink.told, 1);
    EXPECT_EQ(m_Engine->State(5), CClientEngine::kConnected);
    EXPECT_TRUE(peer.ReadUntilContains("closed", 20.0)) << peer.Output();  // the first connection
    m_Engine->Disconnect(5);
    EXPECT_TRUE(peer.ReadUntil([](const std::string& out) {
        // With no "closed" both searches give npos and with one they give the same position, so
        // they differ only once the word has appeared twice, for the dropped connection and for
        // the one just disconnected.
        return out.find("closed") != out.rfind("closed");
    }, 30.0)) << peer.Output();
    EXPECT_EQ(peer.WaitExit(20.0), 0);
}

}  // namespace
}  // namespace velko::fsa
