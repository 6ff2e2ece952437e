#include "Agent/store/ChunkModule.h"

namespace velko {

class CChunkMessage : public CReferenceCounted {};

const char* CChunkService::EnumString(int result) {
    switch (result) {
        case SUCCEEDED: return "CChunkService::SUCCEEDED";
        case ABORTED: return "CChunkService::ABORTED";
        case FAILED: return "CChunkService::FAILED";
        case REMOVED: return "CChunkService::REMOVED";
        default: return "<UNKNOWN>";
    }
}

unsigned CChunkService::SendChunkedMessage(const std::string&, const CSmartPtr<CMessageProvider*>&,
                                           const CSmartPtr<CContentProvider*>&) {
    return 0;
}

void SetFileUploadedHook(TFileUploadedHook) {}

CChunkModule::CChunkModule() : CProtocolModule("Chunk Module"), m_Timer(this, &CChunkModule::SendTimeout) {}
CChunkModule::~CChunkModule() = default;
bool CChunkModule::Initialize(CConfiguration*, CBasicProtocol*) { return true; }
void CChunkModule::Halt() {}
void CChunkModule::InternalDump(CInternalDump&) {}
void CChunkModule::UpdateStoreStatus() {}
unsigned CChunkModule::StartRequest(unsigned, const CChunkRequest&) { return 0; }
void CChunkModule::RequestContinue(unsigned) {}
void CChunkModule::AbortRequest(unsigned, const char*) {}
void CChunkModule::AbortRequestByFilename(const std::string&, const char*) {}
void CChunkModule::RemoveRequest(unsigned) {}
void CChunkModule::OnAuthenticated() {}
void CChunkModule::OnDisconnected() {}
void CChunkModule::OnOutputEmpty() {}
void CChunkModule::OnPropertiesChanged(const TStringMap&) {}
void CChunkModule::OnReportStatus() {}
void CChunkModule::OnAgentEvent(const std::string&, const std::map<std::string, std::string>&) {}
void CChunkModule::SendTimeout(CTimer*) {}
size_t CChunkModule::ProviderCount() { return 0; }
unsigned long long CChunkModule::StoreStoredBytes() { return 0; }
unsigned long CChunkModule::StoreStoredFiles() { return 0; }

}  // namespace velko
