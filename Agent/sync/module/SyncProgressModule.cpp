#include "Agent/sync/module/SyncProgressModule.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"

namespace velko {

namespace events = contract::events;

namespace {

constexpr int kStatusDisconnected = 1;
constexpr int kStatusConnecting = 2;

// A decimal value of the event; missing or not a number: 0. Any program on the bus can post
// these events: a negative value is refused (nullopt), so that what a file moved stays between
// its start offset and its size, and no subtraction turns into an addition.
std::optional<int64_t> Number(const std::map<std::string, std::string>& parameters, const char* key) {
    auto it = parameters.find(key);
    if (it == parameters.end()) return 0;
    int64_t value = 0;
    const std::string& text = it->second;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)p;
    if (ec != std::errc()) return 0;
    if (value < 0) return std::nullopt;
    return value;
}

// Sums and differences of the figures stop at the ends of the range instead of wrapping.
int64_t Add(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t Subtract(int64_t a, int64_t b) {
    int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b > 0 ? INT64_MIN : INT64_MAX;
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
    if (name == events::kSyncStatus) {
        const auto sendCount = Number(p, "send-count"), receiveCount = Number(p, "receive-count");
        const auto sendSize = Number(p, "send-size"), receiveSize = Number(p, "receive-size");
        if (!sendCount || !receiveCount || !sendSize || !receiveSize) {
            VLOG(3, "Sync status with a negative figure ignored");
            return;
        }
        UpdateStatus({*sendCount, *receiveCount, *sendSize, *receiveSize});
        return;
    }
    const bool up = name.rfind("sync_up_", 0) == 0;
    const bool down = name.rfind("sync_dw_", 0) == 0;
    if (!up && !down) return;
    auto id = p.find("file-id");
    if (id == p.end()) return;
    const SSide side = up ? Up() : Down();
    const std::string what = name.substr(8);
    if (what == "file_start") {
        const auto size = Number(p, "size"), offset = Number(p, "start-offset");
        if (!size || !offset) {
            VLOG(3, "Transfer start with a negative figure ignored: file ID " << id->second);
            return;
        }
        AddFile(side, id->second, *size, *offset);
    } else if (what == "file_end") {
        const auto result = Number(p, "result");
        // An upload's end carries what was sent in all: the progress merged away before it
        // counts too.
        const auto sent = up && p.count("sent") != 0 ? Number(p, "sent") : std::nullopt;
        if (sent) Advance(side, id->second, *sent, true);
        FileFinished(side, id->second, !result || *result != 0);
    } else if (what == "progress") {
        // The upload events of one file are merged while they wait to be posted, so their
        // chunk sizes do not add up to what was sent: the figure sent so far ("processed")
        // does. The download events are not merged.
        const bool cumulative = up && p.count("processed") != 0;
        const auto amount = Number(p, cumulative ? "processed" : up ? "count" : "chunk-size");
        if (!amount) {
            VLOG(3, "Transfer progress with a negative figure ignored: file ID " << id->second);
            return;
        }
        UpdateProgress(side, id->second, *amount, cumulative);
    }
}

void CSyncProgressModule::UpdateStatus(const SStatus& status) {
    m_OutFiles = status.m_SendCount;
    m_InFiles = status.m_ReceiveCount;
    m_OutBytes = status.m_SendSize;
    for (const auto& [id, transfer] : m_Uploads) m_OutBytes = Subtract(m_OutBytes, transfer.m_Transferred);
    m_InBytes = status.m_ReceiveSize;
    for (const auto& [id, transfer] : m_Downloads) m_InBytes = Subtract(m_InBytes, transfer.m_Transferred);
    NotifyProgress();
}

void CSyncProgressModule::AddFile(SSide side, const std::string& id, int64_t size, int64_t offset) {
    // What is moved of a file never exceeds its size, so that no entry counts below zero.
    offset = std::min(offset, size);
    (*side.m_Transfers)[id] = {offset, size, offset};
    if (*side.m_Bytes < size || *side.m_Files < 1) {
        // The totals do not hold this file yet: count what is under way instead.
        *side.m_Files = static_cast<int64_t>(side.m_Transfers->size());
        *side.m_Bytes = 0;
        for (const auto& [key, transfer] : *side.m_Transfers)
            *side.m_Bytes = Add(*side.m_Bytes, transfer.m_Size - transfer.m_Transferred);
    } else {
        *side.m_Bytes = Subtract(*side.m_Bytes, offset);
    }
    NotifyProgress();
}

void CSyncProgressModule::UpdateProgress(SSide side, const std::string& id, int64_t amount, bool cumulative) {
    if (!side.m_Transfers->count(id)) {
        VLOG(3, side.m_NotFound << id << " amount " << amount);
        return;
    }
    if (Advance(side, id, amount, cumulative)) NotifyProgress();
}

bool CSyncProgressModule::Advance(SSide side, const std::string& id, int64_t amount, bool cumulative) {
    auto it = side.m_Transfers->find(id);
    if (it == side.m_Transfers->end()) return false;
    STransfer& transfer = it->second;
    // Cumulative: the bytes moved since the start offset. Either way the file's figure stops at
    // its size and never goes back.
    const int64_t reached = cumulative ? Add(transfer.m_Offset, amount) : Add(transfer.m_Transferred, amount);
    const int64_t moved = std::min(reached, transfer.m_Size) - transfer.m_Transferred;
    if (moved <= 0) return false;
    transfer.m_Transferred += moved;
    *side.m_Bytes = Subtract(*side.m_Bytes, moved);
    return true;
}

void CSyncProgressModule::FileFinished(SSide side, const std::string& id, bool failed) {
    auto it = side.m_Transfers->find(id);
    if (it == side.m_Transfers->end()) return;
    if (failed) *side.m_Bytes = Add(*side.m_Bytes, it->second.m_Transferred);
    else *side.m_Files = Subtract(*side.m_Files, 1);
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
    m_Manager->NotifyAgentEvent(events::kSyncProgress, {{events::kInfiles, std::to_string(m_InFiles)},
                                                        {events::kInbytes, std::to_string(m_InBytes)},
                                                        {events::kOutfiles, std::to_string(m_OutFiles)},
                                                        {events::kOutbytes, std::to_string(m_OutBytes)}});
}

}  // namespace velko
