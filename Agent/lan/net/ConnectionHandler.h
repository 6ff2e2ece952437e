#pragma once
// One LAN peer connection as the engines see it: it owns the TLS connection, lets no message in
// or out before the service has vouched for the peer's certificate, numbers and queues outgoing
// messages, cuts the incoming bytes into messages and hands each to its client, and tells the
// client when the output has drained (how uploads pace their chunks).
//
// Threads: every operation runs as a task of the connection's task context on the engine's
// queue, or with that context held; OnSignatureVerificationFinished may come on any thread and
// only posts. The engine runtime, the context and the client belong to the engine and outlive
// the handler's Initialize..Halt. Destroying a handler halts it.
//
// Bounds: a frame announcing a length below 12 or above 4 MiB closes the connection; the peer
// check is given 15 s (kVerifyLimit) after the handshake, then the connection fails like any
// other attempt.
#include <cstdint>
#include <mutex>
#include <string>

#include "Agent/lan/Frame.h"
#include "Agent/lan/net/SignatureManager.h"
#include "Agent/lan/net/TlsConnection.h"

namespace velko::fsa {

// The parts of an engine a connection works with.
struct SEngineRuntime {
    CTaskQueue* queue = nullptr;
    CIoEventService* io = nullptr;
    CTimerService* timers = nullptr;
    CSignatureManager* signatures = nullptr;
};

class CConnectionHandler;

class CConnectionHandlerClient {
public:
    virtual void OnHandlerConnected(CConnectionHandler* handler) = 0;
    virtual void OnHandlerInvalidSignature(CConnectionHandler* handler) = 0;
    // The message object is reused for the next one: copy what is kept.
    virtual void OnHandlerDispatch(CConnectionHandler* handler, CMessage& message) = 0;
    virtual void OnHandlerOutputQueueEmpty(CConnectionHandler* handler) = 0;
    virtual void OnHandlerDisconnected(CConnectionHandler* handler) = 0;
    virtual void OnHandlerConnectionError(CConnectionHandler* handler, os::EStatusCode code) = 0;

protected:
    ~CConnectionHandlerClient() = default;
};

class CConnectionHandler : public CTlsConnectionClient, public CSignatureManagerClient {
public:
    enum EStatus { kConnecting = 0, kVerifying = 1, kDenied = 2, kApproved = 3, kClosed = 4, kHalted = 5 };
    static constexpr size_t kReadStep = 16384;
    static constexpr double kVerifyLimit = 15.0;

    CConnectionHandler() = default;
    ~CConnectionHandler();
    CConnectionHandler(const CConnectionHandler&) = delete;
    CConnectionHandler& operator=(const CConnectionHandler&) = delete;

    // False when the handler already has an engine.
    bool Initialize(SEngineRuntime* engine, int64_t peerId, CTaskContext* context, const STlsCertificate* own,
                    CConnectionHandlerClient* client);
    // The own certificate goes to the connection again at every start (a close frees it).
    void StartConnect(const std::string& host, uint16_t port, double timeoutSeconds);
    void StartAccept(int fd, CTlsContext* context) { m_Tls.StartAccept(fd, context); }
    void Shutdown() { m_Tls.Shutdown(); }
    // The id the message was sent with (a new one unless the message's id is 0), or 0 when the
    // connection is not approved.
    uint32_t Send(CMessage& message);
    void Halt();

    EStatus Status() const { return m_Status; }
    int64_t PeerId() const { return m_PeerId; }
    void SetPeerId(int64_t id) { m_PeerId = id; }
    int Descriptor() const { return m_Tls.Descriptor(); }
    uint64_t BytesReceived() const { return m_BytesReceived; }
    uint64_t BytesSent() const { return m_BytesSent; }
    CTlsConnection& Tls() { return m_Tls; }
    // For tests of the handshake and check bounds.
    void SetVerifyLimit(double seconds) { m_VerifyLimit = seconds; }

    // CTlsConnectionClient
    void OnConnectionEstablished(CTlsConnection* connection) override;
    void OnConnectionCanRead(CTlsConnection* connection) override;
    void OnConnectionCanWrite(CTlsConnection* connection) override;
    void OnConnectionDisconnected(CTlsConnection* connection) override;
    void OnConnectionError(CTlsConnection* connection, os::EStatusCode code) override;
    void OnConnectionDataReceived(CTlsConnection* connection, const void* bytes, size_t length) override;
    // CSignatureManagerClient
    void OnSignatureVerificationFinished(ESignatureVerificationResult result) override;

private:
    void ProcessSignatureVerification(ESignatureVerificationResult result);
    void SendOutputQueue();
    // Gives every whole message of the input queue to the client; false when a broken frame
    // closed the connection.
    bool DispatchMessages();
    void Fail(os::EStatusCode code);
    void OnVerifyTimeout();

    SEngineRuntime* m_Engine = nullptr;
    CTlsConnection m_Tls;
    CConnectionHandlerClient* m_Client = nullptr;
    CTaskContext* m_Context = nullptr;
    const STlsCertificate* m_Own = nullptr;
    CharBuffer m_Input{1024};
    CharBuffer m_Output{1024};
    CMessage m_Message;  // reused for every received message
    uint32_t m_Counter = 0;
    int64_t m_PeerId = 0;
    uint64_t m_BytesReceived = 0;
    uint64_t m_BytesSent = 0;
    CSimpleTask m_OutputEmptyTask;
    CTimerTask m_VerifyTimer;
    double m_VerifyLimit = kVerifyLimit;
    EStatus m_Status = kHalted;
    // Guards the hand-over of check results from other threads against Halt.
    std::mutex m_PostMutex;
    bool m_Accepting = false;  // guarded by m_PostMutex
};

}  // namespace velko::fsa
