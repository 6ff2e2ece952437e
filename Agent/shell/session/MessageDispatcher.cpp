/*
 * Finds the handler for a received message, copies it under the mutex and calls the copy once the
 * lock is gone. DispatchMessage looks in the type table; the constructor's two entries lead srv_ok
 * and srv_error on to HandleResponse, which looks again by message id. Because the copy is called
 * after the lookup ends, removing a handler does not stop a call that another thread has already
 * picked up, so the target object must outlive such a call.
 */
#include "Agent/shell/session/MessageDispatcher.h"

#include <sstream>
#include <string>

#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko {

CMessageDispatcher::CMessageDispatcher() {
    RegisterHandler(msgtype::srv_ok, this, &CMessageDispatcher::HandleResponse);
    RegisterHandler(msgtype::srv_error, this, &CMessageDispatcher::HandleResponse);
}

void CMessageDispatcher::RegisterHandler(unsigned type, CTarget* object, Member member) {
    if (type >= kHandlerSlots) return;
    CMutexLock lock(m_Mutex);
    m_Handlers[type] = {object, member};
}

void CMessageDispatcher::UnregisterHandler(unsigned type) {
    if (type >= kHandlerSlots) return;
    CMutexLock lock(m_Mutex);
    // The lookups test only the object, so the member pointer may stay behind.
    m_Handlers[type].object = nullptr;
}

bool CMessageDispatcher::HasHandler(unsigned type) {
    if (type >= kHandlerSlots) return false;
    CMutexLock lock(m_Mutex);
    return m_Handlers[type].object != nullptr;
}

void CMessageDispatcher::RegisterResponseHandler(uint32_t id, CTarget* object, Member member) {
    CMutexLock lock(m_Mutex);
    m_Responses[id] = {object, member};
}

void CMessageDispatcher::RemoveResponseHandler(uint32_t id) {
    CMutexLock lock(m_Mutex);
    m_Responses.erase(id);
}

bool CMessageDispatcher::HasResponseHandler(uint32_t id) {
    CMutexLock lock(m_Mutex);
    return m_Responses.count(id) != 0;
}

size_t CMessageDispatcher::ResponseHandlerCount() {
    CMutexLock lock(m_Mutex);
    return m_Responses.size();
}

void CMessageDispatcher::Reset() {
    CMutexLock lock(m_Mutex);
    m_Responses.clear();
}

std::string CMessageDispatcher::Describe(const CMessage& message) {
    std::ostringstream out;
    out << "type=0x" << std::hex << message.Type() << ", ID=0x" << message.Id() << std::dec << " [size "
        << message.Payload().Size() << "]";
    return out.str();
}

bool CMessageDispatcher::DispatchMessage(CMessage& message) {
    SMessageHandler handler;
    // A type past the table leaves the handler empty and takes the unhandled path below.
    if (message.Type() < kHandlerSlots) {
        CMutexLock lock(m_Mutex);
        handler = m_Handlers[message.Type()];
    }
    if (handler.object) {
        (handler.object->*handler.member)(message);
        return true;
    }
    if (LogEnabled(4)) {
        VLOG(4, "Unhandled message: " << Describe(message));
        LogHexdump(4, message.Payload());
    }
    return false;
}

void CMessageDispatcher::HandleResponse(CMessage& reply) {
    SMessageHandler handler;
    {
        CMutexLock lock(m_Mutex);
        auto it = m_Responses.find(reply.Id());
        if (it == m_Responses.end()) {
            if (LogEnabled(2)) {
                VLOG(2, "Unhandled message response: " << Describe(reply));
                LogHexdump(2, reply.Payload());
            }
            // Still counts as dispatched: DispatchMessage returns true for a reply nobody waits
            // for.
            return;
        }
        handler = it->second;
        // Erased before the call, so a repeated reply finds nothing and the handler may register
        // the same id again.
        m_Responses.erase(it);
    }
    if (handler.object) (handler.object->*handler.member)(reply);
}

}  // namespace velko
