/*
 * Gives upload results their names and wraps a whole-file send in a CChunkRequest for
 * StartRequest, which the providing class implements.
 */
#include "Agent/shell/services/ChunkService.h"

namespace velko {

const char* CChunkService::EnumString(int result) {
    switch (result) {
        case SUCCEEDED: return "CChunkService::SUCCEEDED";
        case ABORTED: return "CChunkService::ABORTED";
        case FAILED: return "CChunkService::FAILED";
        case REMOVED: return "CChunkService::REMOVED";
        default: return "<UNKNOWN>";
    }
}

unsigned CChunkService::SendChunkedMessage(const std::string& filename, const CSmartPtr<CMessageProvider*>& message,
                                           const CSmartPtr<CContentProvider*>& content) {
    CChunkRequest request;
    request.filename = filename;
    request.message = message;
    request.content = content;
    // With md5 left empty, the digest grows in this state chunk by chunk; each upload needs its
    // own.
    request.md5State = CSmartPtr<CResumableMd5*>(new CResumableMd5(std::string()));
    return StartRequest(0, request);
}

}  // namespace velko
