#include "Agent/sync/module/SyncProgressModule.h"

#include <charconv>

#include "common/base/Logger.h"

namespace velko {

namespace {

constexpr int kStatusDisconnected = 1;
constexpr int kStatusConnecting = 2;

// A decimal value of the event; missing or not a number: 0.
int64_t Number(const std::map<std::string, std::string>& parameters, const char* key) {
    auto it = parameters.find(key);
    if (it == parameters.end()) return 0;
    int64_t value = 0;
    const std::string& text = it->second;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)p;
    return ec == std::errc() ? value : 0;
}

}  // namespace

CSyncProgressModule::CSyncProgressModule() : m_ReportTimer(this, &CSyncProgressModule::OnReportTimer) {}

CSyncProgressModule::~CSyncProgressModule() { Halt(); }

void CSyncProgressModule::Initialize(INotificationManager& manager) {
    Clear();
    m_Ready = true;
    m_Manager = &manager;
    manager.AddClient(this);
}

void CSyncProgressModule::Halt() {
    m_ReportTimer.Unregister();
    if (!m_Manager) return;
    m_Manager->RemoveClient(this);
    m_Manager = nullptr;
}

void CSyncProgressModule::Clear() {
    m_OutFiles = m_InFiles = m_OutBytes = m_InBytes = 0;
    m_Uploads.clear();
    m_Downloads.clear();
}

void CSyncProgressModule::OnReportStatus() { ReportStatus(); }

void CSyncProgressModule::OnConnectionStatusChanged(int status, const long&) {
    if (status != kStatusDisconnected && status != kStatusConnecting) return;
    Clear();
    NotifyProgress();
}

void CSyncProgressModule::OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& p) {
    if (name == "sync_status") {
        UpdateStatus({Number(p, "send-count"), Number(p, "receive-count"), Number(p, "send-size"),
                      Number(p, "receive-size")});
        return;
    }
    const bool up = name.rfind("sync_up_", 0) == 0;
    const bool down = name.rfind("sync_dw_", 0) == 0;
    if (!up && !down) return;
    auto id = p.find("file-id");
    if (id == p.end()) return;
    const SSide side = up ? Up() : Down();
    const std::string what = name.substr(8);
    if (what == "file_start") AddFile(side, id->second, Number(p, "size"), Number(p, "start-offset"));
    else if (what == "file_end") FileFinished(side, id->second, Number(p, "result") != 0);
    else if (what == "progress") UpdateProgress(side, id->second, Number(p, up ? "count" : "chunk-size"));
}

void CSyncProgressModule::UpdateStatus(const SStatus& status) {
    m_OutFiles = status.m_SendCount;
    m_InFiles = status.m_ReceiveCount;
    m_OutBytes = status.m_SendSize;
    for (const auto& [id, transfer] : m_Uploads) m_OutBytes -= transfer.m_Transferred;
    m_InBytes = status.m_ReceiveSize;
    for (const auto& [id, transfer] : m_Downloads) m_InBytes -= transfer.m_Transferred;
    NotifyProgress();
}

void CSyncProgressModule::AddFile(SSide side, const std::string& id, int64_t size, int64_t offset) {
    (*side.m_Transfers)[id] = {offset, size};
    if (*side.m_Bytes < size || *side.m_Files < 1) {
        // The totals do not hold this file yet: count what is under way instead.
        *side.m_Files = static_cast<int64_t>(side.m_Transfers->size());
        *side.m_Bytes = 0;
        for (const auto& [key, transfer] : *side.m_Transfers) *side.m_Bytes += transfer.m_Size - transfer.m_Transferred;
    } else {
        *side.m_Bytes -= offset;
    }
    NotifyProgress();
}

void CSyncProgressModule::UpdateProgress(SSide side, const std::string& id, int64_t amount) {
    auto it = side.m_Transfers->find(id);
    if (it == side.m_Transfers->end()) {
        VLOG(3, side.m_NotFound << id << " amount " << amount);
        return;
    }
    it->second.m_Transferred += amount;
    *side.m_Bytes -= amount;
    NotifyProgress();
}

void CSyncProgressModule::FileFinished(SSide side, const std::string& id, bool failed) {
    auto it = side.m_Transfers->find(id);
    if (it == side.m_Transfers->end()) return;
    if (failed) *side.m_Bytes += it->second.m_Transferred;
    else --*side.m_Files;
    side.m_Transfers->erase(it);
    NotifyProgress();
}

void CSyncProgressModule::NotifyProgress() {
    if (!m_Ready) return;  // the trailing report carries this change
    m_ReportTimer.RegisterAsTimer(1.0, 0);
    m_Ready = false;
    ReportStatus();
}

void CSyncProgressModule::OnReportTimer(CTimer*) {
    m_Ready = true;
    ReportStatus();
}

void CSyncProgressModule::ReportStatus() {
    if (!m_Manager) return;
    m_Manager->NotifyAgentEvent("sync_progress", {{"infiles", std::to_string(m_InFiles)},
                                                  {"inbytes", std::to_string(m_InBytes)},
                                                  {"outfiles", std::to_string(m_OutFiles)},
                                                  {"outbytes", std::to_string(m_OutBytes)}});
}

}  // namespace velko
