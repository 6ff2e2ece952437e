/*
 * Takes one peer connection through its states: the TLS handshake leads from kConnecting to
 * kVerifying, the signature check to kApproved or kDenied, and a disconnect, an error or Halt to
 * kClosed or kHalted. Reading, dispatching and sending all require kApproved. Outgoing messages
 * are serialized into m_Output and pushed until TLS takes no more; incoming bytes collect in
 * m_Input until whole frames can be cut from them. Initialize must come before a start, and Halt
 * clears m_Engine, which lets Initialize accept an engine again.
 */
#include "Agent/lan/net/ConnectionHandler.h"

#include <cerrno>

#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::fsa {

CConnectionHandler::~CConnectionHandler() { Halt(); }

bool CConnectionHandler::Initialize(SEngineRuntime* engine, int64_t peerId, CTaskContext* context,
                                    const STlsCertificate* own, CConnectionHandlerClient* client) {
    if (m_Engine || !engine) return false;
    m_Engine = engine;
    m_Client = client;
    m_Context = context;
    m_Own = own;
    m_PeerId = peerId;
    m_Status = kConnecting;
    m_Input.Clear();
    m_Output.Clear();
    m_Counter = 0;
    m_BytesReceived = 0;
    m_BytesSent = 0;
    m_Tls.Initialize(context, engine->queue, engine->io, engine->timers, this);
    if (own) m_Tls.SetCertificate(*own);
    m_OutputEmptyTask.SetContext(context);
    m_OutputEmptyTask.m_Function = [this] {
        // The task runs later than the drain that queued it, so the client and the status are
        // checked again here.
        if (m_Client && m_Status == kApproved) m_Client->OnHandlerOutputQueueEmpty(this);
    };
    m_VerifyTimer.SetContext(context);
    m_VerifyTimer.m_Function = [this](CTimerTask*) { OnVerifyTimeout(); };
    // Opened last, when the members that a posted check result uses are in place.
    std::lock_guard lock(m_PostMutex);
    m_Accepting = true;
    return true;
}

void CConnectionHandler::StartConnect(const std::string& host, uint16_t port, double timeoutSeconds) {
    if (m_Own) m_Tls.SetCertificate(*m_Own);
    m_Tls.StartConnect(host, port, timeoutSeconds);
}

uint32_t CConnectionHandler::Send(CMessage& message) {
    if (m_Status != kApproved) {
        VLOG(4, "FSA message not sent (" << int(m_Status) << ") type=" << message.Type() << " id=" << message.Id());
        return 0;
    }
    // Id 0 marks an unnumbered message and stays 0, so the counter skips that value when it wraps:
    // after 4294967295 the next id is 1. For an unnumbered message the returned 0 therefore does
    // not tell success from failure.
    if (message.Id() != 0) message.SetId(++m_Counter == 0 ? ++m_Counter : m_Counter);
    const bool wasEmpty = m_Output.Size() == 0;
    VLOG(4, "FSA send message conn=" << Descriptor() << " type=" << message.Type() << " id=" << message.Id()
                                     << " size=" << message.Payload().Size() << " wasEmpty=" << (wasEmpty ? 1 : 0));
    if (!message.StreamOut(m_Output)) {
        VLOG(1, "FSA message too large to send conn=" << Descriptor() << " type=" << message.Type());
        return 0;
    }
    // If bytes were already waiting, TLS had stopped taking them, and OnConnectionCanWrite sends
    // the new message after them in order.
    if (wasEmpty) SendOutputQueue();
    return message.Id();
}

void CConnectionHandler::SendOutputQueue() {
    if (m_Status != kApproved) return;
    while (m_Output.Size() > 0) {
        // TLS may take part of the queue. With 1000 bytes waiting and 600 taken, 400 stay at the
        // front for the next pass.
        const size_t taken = m_Tls.Send(m_Output.Data(), size_t(m_Output.Size()));
        if (taken == 0) return;  // OnConnectionCanWrite goes on
        m_BytesSent += taken;
        m_Output.TrimLeft(taken);
        // The status can change during the send; after a close or Halt the queue must not be
        // pushed further or reported as drained.
        if (m_Status != kApproved) return;
    }
    m_Engine->queue->Submit(&m_OutputEmptyTask);
}

void CConnectionHandler::OnConnectionEstablished(CTlsConnection* connection) {
    if (m_Status != kConnecting) return;
    const SCertificateInfo info = connection->PeerCertInfo();
    // Set before the check starts, since ProcessSignatureVerification drops a result that finds
    // any other status.
    m_Status = kVerifying;
    // The service gets kVerifyLimit to vouch for the peer; a check that never ends would hold
    // the connection and its descriptor for ever.
    if (m_Engine->timers && m_VerifyLimit > 0) m_Engine->timers->Schedule(m_VerifyTimer, m_VerifyLimit, 0);
    // The clock's own epoch is shifted to 1970, which gives Unix seconds for the certificate's
    // expiry.
    const long now = long(platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
    if (m_Engine->signatures) {
        m_Engine->signatures->Verify(info, this, now);
    } else {
        // Without a signature manager nobody can vouch for the peer, so the connection is denied
        // along the same path as a failed check.
        OnSignatureVerificationFinished(SIGNATURE_SERVER_DISCONNECTED);
    }
}

void CConnectionHandler::OnSignatureVerificationFinished(ESignatureVerificationResult result) {
    // Halt clears m_Accepting under this lock before it cancels the context's tasks. A result is
    // thus either queued in time to be cancelled or dropped here, and m_Engine is still set when
    // it is used.
    std::lock_guard lock(m_PostMutex);
    if (!m_Accepting) return;
    m_Engine->queue->Submit([this, result] { ProcessSignatureVerification(result); }, m_Context);
}

void CConnectionHandler::ProcessSignatureVerification(ESignatureVerificationResult result) {
    if (m_Status != kVerifying) {
        VLOG(1, "OnSignatureVerificationFinished called out of order, status " << int(m_Status));
        return;
    }
    // A cancelled check decides nothing: the status stays kVerifying and the limit timer keeps
    // running.
    if (result == SIGNATURE_REQ_CANCELLED) return;
    if (m_Engine->timers) m_Engine->timers->Cancel(m_VerifyTimer);
    if (result == SIGNATURE_VALID) {
        VLOG(4, "TLS peer approved conn=" << Descriptor());
        // Approved before the client is told, so that it can send from inside OnHandlerConnected.
        // The read has to be posted because OnConnectionCanRead ignored the events that came
        // during the check.
        m_Status = kApproved;
        // Bytes that came while the check ran are read now.
        m_Engine->queue->Submit([this] { OnConnectionCanRead(&m_Tls); }, m_Context);
        if (m_Client) m_Client->OnHandlerConnected(this);
        return;
    }
    VLOG(4, "TLS peer denied conn=" << Descriptor() << " sr: " << EnumString(result));
    if (m_Client) m_Client->OnHandlerInvalidSignature(this);
    m_Status = kDenied;
}

void CConnectionHandler::OnVerifyTimeout() {
    if (m_Status != kVerifying) return;
    VLOG(1, "FSA peer check timeout conn=" << Descriptor());
    if (m_Engine->signatures) m_Engine->signatures->Cancel(this);
    Fail(os::StatusCodeForErrno(ETIMEDOUT));
}

void CConnectionHandler::Fail(os::EStatusCode code) {
    // The status is kClosed before the client hears of the failure, so a later disconnect or error
    // notice is ignored and the failure is not reported twice.
    m_Tls.Close();
    m_Status = kClosed;
    if (m_Client) m_Client->OnHandlerConnectionError(this, code);
}

void CConnectionHandler::OnConnectionCanRead(CTlsConnection*) {
    if (m_Status != kApproved) {
        VLOG(4, "FSA connection handler read event ignored, status=" << int(m_Status));
        return;
    }
    // Reads until TLS has nothing more to give, dispatching after each step of up to 16384 bytes
    // so that whole messages do not pile up in m_Input.
    while (m_Status == kApproved) {
        uint8_t* room = m_Input.Reserve(kReadStep);
        if (!room) {
            VLOG(1, "FSA input buffer cannot grow conn=" << Descriptor());
            Fail(os::kOutOfMemory);
            return;
        }
        const size_t n = m_Tls.Receive(room, kReadStep);
        if (n == 0) return;
        m_Input.Commit(n);
        m_BytesReceived += n;
        if (!DispatchMessages()) return;
    }
}

bool CConnectionHandler::DispatchMessages() {
    // The client may halt or close the connection from inside OnHandlerDispatch, so the status is
    // checked before each message. That case returns true, and the caller's own status check ends
    // its loop.
    while (m_Status == kApproved) {
        const EFrameStatus status = m_Message.Take(m_Input);
        if (status == EFrameStatus::kIncomplete) return true;
        if (status == EFrameStatus::kBroken) {
            // A length below 12 or above 4 MiB: the stream cannot be framed any more.
            VLOG(1, "FSA broken frame conn=" << Descriptor() << ", closing");
            Fail(os::kFailure);
            return false;
        }
        if (m_Client) m_Client->OnHandlerDispatch(this, m_Message);
    }
    return true;
}

void CConnectionHandler::OnConnectionCanWrite(CTlsConnection*) { SendOutputQueue(); }

void CConnectionHandler::OnConnectionDisconnected(CTlsConnection*) {
    // kHalted is also the state before Initialize, so this check keeps the null m_Engine from
    // being used below.
    if (m_Status == kClosed || m_Status == kHalted) return;
    if (m_Engine->timers) m_Engine->timers->Cancel(m_VerifyTimer);
    m_Status = kClosed;
    if (m_Client) m_Client->OnHandlerDisconnected(this);
}

void CConnectionHandler::OnConnectionError(CTlsConnection*, os::EStatusCode code) {
    if (m_Status == kClosed || m_Status == kHalted) return;
    if (m_Engine->timers) m_Engine->timers->Cancel(m_VerifyTimer);
    m_Status = kClosed;
    if (m_Client) m_Client->OnHandlerConnectionError(this, code);
}

void CConnectionHandler::OnConnectionDataReceived(CTlsConnection*, const void* bytes, size_t length) {
    if (m_Status != kApproved) return;
    // The second way in for bytes: TLS hands them over directly, and the posted task cuts them
    // into messages after this callback has returned.
    m_BytesReceived += length;
    m_Input.Append(bytes, length);
    m_Engine->queue->Submit([this] { DispatchMessages(); }, m_Context);
}

void CConnectionHandler::Halt() {
    if (!m_Engine) return;
    SEngineRuntime* engine = m_Engine;
    {
        std::lock_guard lock(m_PostMutex);
        m_Accepting = false;
    }
    // Set before the close, so that a disconnect or error notice arriving from here on returns
    // early.
    m_Status = kHalted;
    m_Tls.Close();
    // After this no check result is reported to this handler any more.
    if (engine->signatures) engine->signatures->Cancel(this);
    if (engine->timers) engine->timers->Cancel(m_VerifyTimer);
    engine->queue->Cancel(&m_OutputEmptyTask);
    // Drops the queued reads, dispatches and check results, whose lambdas hold this handler's
    // address. It comes after m_Accepting is cleared, so no check result can be queued behind it.
    if (m_Context) engine->queue->CancelContext(m_Context);
    m_Client = nullptr;
    m_Engine = nullptr;
}

}  // namespace velko::fsa
