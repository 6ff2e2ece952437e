// The store status half of the chunk module: what the uploads need of it until the status
// notifications, the quota polling and their events are in place.
#include "Agent/store/ChunkModule.h"

#include "common/base/Logger.h"
#include "common/data/InternalDump.h"

namespace velko {

void CChunkModule::UpdateStoreStatus() {}

void CChunkModule::StartPolling(double interval, double firstDelay) {
    VLOG(4, "Storage Status poll settings: initial " << firstDelay << " interval " << interval);
    m_PollingInterval = interval;
}

void CChunkModule::OnAuthenticated() { m_Authenticated = true; }

void CChunkModule::OnDisconnected() {
    m_Authenticated = false;
    CMutexLock lock(m_Mutex);
    CleanupProviders();
}

void CChunkModule::OnPropertiesChanged(const TStringMap&) {}

void CChunkModule::OnReportStatus() {}

void CChunkModule::OnAgentEvent(const std::string&, const std::map<std::string, std::string>&) {}

void CChunkModule::InternalDumpStatus(CInternalDump& dump) {
    dump.Dump("m_Authenticated", m_Authenticated);
    dump.Dump("m_PollingInterval", m_PollingInterval);
    dump.Dump("m_StoreTotalBytes", m_StoreTotalBytes);
    dump.Dump("m_StoreStoredBytes", m_StoreStoredBytes);
    dump.Dump("m_StoreTotalFiles", m_StoreTotalFiles);
    dump.Dump("m_StoreStoredFiles", m_StoreStoredFiles);
}

}  // namespace velko
