// The store status half of the chunk module: its session and program events, the quota poll
// schedule that follows the uploads and the store counters are handed to the attached
// CStoreStatus (StoreStatus.h), which the store engine owns beside the module.
#include <map>
#include <mutex>

#include "Agent/store/ChunkModule.h"
#include "Agent/store/StoreStatus.h"
#include "common/base/Logger.h"
#include "common/data/InternalDump.h"

namespace velko {

namespace {

std::mutex g_StatusLock;
// Guarded by g_StatusLock; made on first use and never destroyed.
std::map<const CChunkModule*, CStoreStatus*>& Statuses() {
    static auto* statuses = new std::map<const CChunkModule*, CStoreStatus*>;
    return *statuses;
}

CStoreStatus* StatusOf(const CChunkModule* module) {
    std::lock_guard<std::mutex> lock(g_StatusLock);
    auto it = Statuses().find(module);
    return it == Statuses().end() ? nullptr : it->second;
}

}  // namespace

void AttachStoreStatus(CChunkModule& module, CStoreStatus* status) {
    {
        std::lock_guard<std::mutex> lock(g_StatusLock);
        if (status) Statuses()[&module] = status;
        else Statuses().erase(&module);
    }
    // The status learns where the counters are from the module itself.
    if (status) module.OnPropertiesChanged({});
}

void CChunkModule::UpdateStoreStatus() {
    if (CStoreStatus* status = StatusOf(this)) status->UpdateStoreStatus();
}

void CChunkModule::StartPolling(double interval, double firstDelay) {
    m_PollingInterval = interval;
    if (CStoreStatus* status = StatusOf(this)) status->StartPolling(interval, firstDelay);
    else VLOG(4, "Storage Status poll settings: initial " << firstDelay << " interval " << interval);
}

void CChunkModule::OnAuthenticated() {
    m_Authenticated = true;
    CStoreStatus* status = StatusOf(this);
    if (status) status->OnAuthenticated();
    // Login arms the idle schedule: the next upload switches to the upload pace again.
    CMutexLock lock(m_Mutex);
    m_PollingInterval = status ? status->PollingInterval() : 0;
}

void CChunkModule::OnDisconnected() {
    m_Authenticated = false;
    {
        CMutexLock lock(m_Mutex);
        CleanupProviders();
    }
    if (CStoreStatus* status = StatusOf(this)) status->OnDisconnected();
}

void CChunkModule::OnPropertiesChanged(const TStringMap& properties) {
    CStoreStatus* status = StatusOf(this);
    if (!status) return;
    if (!status->UploadsAttached()) {
        status->AttachUploads(m_Mutex,
                              {&m_StoreTotalBytes, &m_StoreStoredBytes, &m_StoreTotalFiles, &m_StoreStoredFiles},
                              [this] {
                                  unsigned long long sent = 0;
                                  for (const auto& provider : m_Providers) sent += provider.sentBytes;
                                  return sent;
                              });
    }
    status->OnPropertiesChanged(properties);
}

void CChunkModule::OnReportStatus() {
    if (CStoreStatus* status = StatusOf(this)) status->OnReportStatus();
}

void CChunkModule::OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) {
    if (CStoreStatus* status = StatusOf(this)) status->OnAgentEvent(name, parameters);
}

void CChunkModule::InternalDumpStatus(CInternalDump& dump) {
    if (CStoreStatus* status = StatusOf(this)) {
        status->InternalDump(dump);
        return;
    }
    dump.Dump("m_Authenticated", m_Authenticated);
    dump.Dump("m_PollingInterval", m_PollingInterval);
    dump.Dump("m_StoreTotalBytes", m_StoreTotalBytes);
    dump.Dump("m_StoreStoredBytes", m_StoreStoredBytes);
    dump.Dump("m_StoreTotalFiles", m_StoreTotalFiles);
    dump.Dump("m_StoreStoredFiles", m_StoreStoredFiles);
}

}  // namespace velko
