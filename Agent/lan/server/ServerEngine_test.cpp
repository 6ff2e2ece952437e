// The server engine over real TLS on loopback, with peers built from a bare connection handler
// that send what a test gives them: has-file checks, pings, a peer id claimed by a second agent
// with another certificate, and Halt with peers connected.
#include "Agent/lan/server/ServerEngine.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "Agent/lan/Payloads.h"
#include "Agent/lan/net/HandlerTestSupport.h"
#include "Agent/lan/net/LanTestSupport.h"
#include "Agent/lan/server/ServerTestSupport.h"
#include "Agent/lan/transfer/TransferTestSupport.h"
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

class ServerEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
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
    void TearDown() override {
        m_Peers.clear();
        if (m_Engine) m_Engine->Halt();
        m_Engine.reset();
        m_Runtime.Stop();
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
    bool Pongs(SPeer& peer, const std::string& n) {
        peer.Send(fsa_ping, n);
        return Await([&] {
            auto pongs = peer.Of(fsa_pong);
            return !pongs.empty() && pongs.back() == n;
        });
    }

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
