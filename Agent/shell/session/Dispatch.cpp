// Draining the received messages and the helpers through which the session and the modules send.
#include <cstring>

#include "Agent/shell/session/BasicProtocol.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko {

// Takes received messages off the transport, passes them to the dispatcher, and builds what the
// session sends. DispatchMessages loops until the transport returns null; DispatchOne keeps a
// handler's exception to its own message, so the loop goes on with the next one. An exception from
// NextMessage itself is not caught here and ends the pass. The send helpers end in
// m_Transport->Send and, unlike the loop, need the transport to be set already.
void CBasicProtocolBase::DispatchMessages() {
    if (!m_Transport) return;
    while (CSmartPtr<CMessage*> message = m_Transport->NextMessage()) DispatchOne(*message);
}

void CBasicProtocolBase::DispatchOne(CMessage& message) {
    try {
        // The reply to an unknown message is sent inside the try too, so a throw while sending it
        // is treated like a throwing handler.
        if (!m_Dispatcher.DispatchMessage(message)) SendErrorReply(message.Id(), "Unknown message", 0);
        return;
    } catch (...) {
        uint64_t count = 0;
        if (CountSwallowedException("message handler", &count)) {
            VLOG(1, "Message handler failed: " << CMessageDispatcher::Describe(message) << SwallowedRepeats(count));
        }
    }
    // Replies (srv_ok, srv_error) and messages without an id have nobody waiting for an answer.
    const unsigned type = message.Type();
    if (message.Id() == 0 || type == msgtype::srv_ok || type == msgtype::srv_error) return;
    try {
        // Needs its own try: a throw from here would leave DispatchMessages and end the pass with
        // messages still queued.
        SendErrorReply(message.Id(), "Internal error", 0);
    } catch (...) {
        LogSwallowedException("message handler error reply");
    }
}

bool CBasicProtocolBase::SendErrorReply(unsigned id, const std::string& text, unsigned flags) {
    VLOG(4, "ErrorReply: MsgId " << id << ": " << text);
    return m_Transport->Send(CMessage(msgtype::cl_error, id, uint16_t(flags), text));
}

bool CBasicProtocolBase::SendMessage(const CMessage& message) { return m_Transport->Send(message); }

bool CBasicProtocolBase::SendMessage(unsigned short type, unsigned id, CSmartPtr<CContentProvider*> content,
                                     unsigned flags) {
    CSmartPtr<CMessageProvider*> provider(new CMessageProvider(type, id, uint16_t(flags)));
    provider->AddProvider(content);
    return m_Transport->Send(CSmartPtr<CPayloadProvider*>(provider.Get()));
}

bool CBasicProtocolBase::SendCompressedMessage(unsigned flags, unsigned short type, unsigned id,
                                               CSmartPtr<CContentProvider*> content, unsigned long long size) {
    CSmartPtr<CMessageProvider*> provider(new CMessageProvider(type, id, uint16_t(flags)));
    // When the payload cannot be set, nothing is sent and the caller gets false.
    if (!provider->SetCompressedPayload(content, size)) return false;
    return m_Transport->Send(CSmartPtr<CPayloadProvider*>(provider.Get()));
}

CSmartPtr<CFileContentProvider*> CBasicProtocolBase::CreateFileProvider(unsigned flags, unsigned id,
                                                                        const std::string& path, bool exclusiveLock) {
    CSmartPtr<CFileContentProvider*> provider(new CFileContentProvider);
    if (int error = provider->Initialize(path, exclusiveLock); error != 0) {
        // The request is answered here under its own id, so a caller that gets the null pointer
        // must not send a second error.
        SendErrorReply(id, strerror(error), flags);
        return CSmartPtr<CFileContentProvider*>();
    }
    return provider;
}

}  // namespace velko
