#pragma once
// The sync engine's agent side over a real session, for tests: what the engine sends goes out
// through the session (CBasicProtocol) and its connection manager, answers come back to the
// core's HandleResponseMessage, and the session's login and disconnection reach the core's
// SetConnected. Everything else is recorded as by CRecordingAgent.
//
// Threads: the engine calls SendRequest and SendClientMessage on its own thread; they hand the
// sending to the main loop (the test's thread, which pumps it) and never wait for it, so the
// main loop may wait for the engine (HandleResponseMessage) without a deadlock. Request ids come
// from a counter of their own, far above the session's, so the two never meet on a connection.
#include <atomic>

#include "Agent/shell/session/BasicProtocol.h"
#include "Agent/shell/transport/Message.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"

namespace velko::sync::testing {

class CSessionSyncBridge : public CRecordingAgent, public CTarget, public CBasicProtocolClient {
public:
    static constexpr uint32_t kFirstRequestId = 0x40000000;

    // Main thread. The session, the core and this object live until Halt.
    void Initialize(CBasicProtocol* session, CTwoWaySyncCore* core) {
        m_Session = session;
        m_Core = core;
        CRunLoop loop = CRunLoop::Current();
        m_MainQueue.Initialize(loop);
        session->AddClient(this);
    }
    // Main thread, after the core's Halt: nothing reaches the session any more.
    void Halt() {
        if (m_Session) m_Session->RemoveClient(this);
        m_MainQueue.Halt();
        m_Session = nullptr;
    }

    // CBasicProtocolClient (main thread)
    void OnAuthenticated() override { m_Core->SetConnected(true); }
    void OnDisconnected() override { m_Core->SetConnected(false); }

    // CTwoWaySyncCoreClient (engine thread)
    uint32_t SendRequest(uint16_t type, const void* body, uint32_t length, int flags) override {
        CRecordingAgent::SendRequest(type, body, length, flags);
        const uint32_t id = m_NextId.fetch_add(1);
        std::string payload(static_cast<const char*>(body), length);
        m_MainQueue.Call([this, type, id, payload, flags] {
            if (!m_Session) return;
            m_Session->Dispatcher().RegisterResponseHandler(id, this, &CSessionSyncBridge::OnReply);
            if (!m_Session->SendMessage(CMessage(type, id, uint16_t(flags), payload)))
                m_Session->Dispatcher().RemoveResponseHandler(id);
        });
        return id;
    }
    void SendClientMessage(uint16_t type, uint32_t msgId, const void* body, uint32_t length, int flags) override {
        CRecordingAgent::SendClientMessage(type, msgId, body, length, flags);
        std::string payload(static_cast<const char*>(body ? body : ""), length);
        m_MainQueue.Call([this, type, msgId, payload, flags] {
            if (m_Session) m_Session->SendMessage(CMessage(type, msgId, uint16_t(flags), payload));
        });
    }

    // The session's reply (srv_ok or srv_error) to a request the engine sent: main thread.
    void OnReply(CMessage& reply) {
        const std::string body = reply.PayloadString();
        ++m_Replies;
        m_Core->HandleResponseMessage(reply.Type(), reply.Id(), body.data(), uint32_t(body.size()));
    }
    int Replies() const { return m_Replies.load(); }

private:
    CBasicProtocol* m_Session = nullptr;
    CTwoWaySyncCore* m_Core = nullptr;
    CCallQueueForLoop m_MainQueue;
    std::atomic<uint32_t> m_NextId{kFirstRequestId};
    std::atomic<int> m_Replies{0};
};

}  // namespace velko::sync::testing
