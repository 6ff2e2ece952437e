/*
 * Answers image requests with an error reply without reading their payload. Initialize joins the
 * session as a client, a login registers the two handlers with its dispatcher, and a disconnect or
 * Halt takes them out.
 */
#include "Agent/modules/ImageModule.h"

#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/MessageTypes.h"

namespace velko {

bool CImageModule::Initialize(CConfiguration* configuration, ISession* session) {
    m_Configuration = configuration;
    m_Session = session;
    if (m_Session) m_Session->AddClient(this);
    return true;
}

// The handlers go first, since RemoveHandlers reaches the dispatcher through m_Session. Clearing
// m_Session turns a second Halt, such as the destructor's, into a no-op.
void CImageModule::Halt() {
    if (!m_Session) return;
    RemoveHandlers();
    m_Session->RemoveClient(this);
    m_Session = nullptr;
    m_Configuration = nullptr;
}

void CImageModule::OnAuthenticated() {
    if (!m_Session) return;
    CMessageDispatcher& d = m_Session->Dispatcher();
    d.RegisterHandler(msgtype::req_image, this, &CImageModule::HandleImageRequest);
    d.RegisterHandler(msgtype::srv_req_image2, this, &CImageModule::HandleImageRequest2);
    m_HandlersInstalled = true;
}

void CImageModule::OnDisconnected() { RemoveHandlers(); }

void CImageModule::RemoveHandlers() {
    if (!m_Session || !m_HandlersInstalled) return;
    CMessageDispatcher& d = m_Session->Dispatcher();
    d.UnregisterHandler(msgtype::req_image);
    d.UnregisterHandler(msgtype::srv_req_image2);
    m_HandlersInstalled = false;
}

// m_Session needs no check: handlers are registered only with a session, and Halt unregisters them
// before clearing it.
void CImageModule::HandleImageRequest(CMessage& message) { m_Session->SendErrorReply(message.Id(), "DISABLED", 0); }

void CImageModule::HandleImageRequest2(CMessage& message) { m_Session->SendErrorReply(message.Id(), "DISABLED", 0); }

}  // namespace velko
