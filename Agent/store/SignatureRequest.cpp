/*
 * Computes a file's content signature on the engine's pool and hands it to the callback on the
 * worker.
 */
#include "Agent/store/SignatureRequest.h"

#include "Agent/store/StoreEngine.h"
#include "Agent/store/signatures/Signatures.h"

namespace velko {

CSignatureRequest::CSignatureRequest(CStoreEngine* engine, const SSignatureRequest& request)
    : CStoreRequest(engine, 0, 0, request.path, 0, 0), m_Type(request.type), m_Callback(request.callback) {}

void CSignatureRequest::Start() {
    m_Engine->AddRequest(this);
    m_Engine->Process(this);
}

int CSignatureRequest::ProcessFile() {
    m_Signature = CSignatureTask::ProcessFileType(m_Type, m_Filename);
    // After an abort, -1 makes the pool skip the completion.
    return IsAborted() ? -1 : 0;
}

void CSignatureRequest::OnProcessFileFinished(int) {
    // Keeps the members alive for the callback after the list's reference is gone.
    CStoreRequestPtr keep(this);
    m_Engine->RemoveRequest(this);
    if (m_Callback) m_Callback(m_RequestFilename, m_Signature);
}

}  // namespace velko
