#pragma once
// Stand-in of the engine's command scheduler: keeps the connection flag and the sync switch the
// engine reads, and records what the engine asks of it.
#include <cstdint>
#include <string>

#include <map>

#include "Agent/sync/engine/standins/RecordingClient.h"
#include "common/data/InternalDump.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

// The kind of transfer result handed to ProcessFileResponse (the commands' own enumeration).
enum EFileResponseType : int32_t {
    CACHE_RESPONSE = 0,
    DOWNLOAD_RESPONSE = 1,
    UPLOAD_RESPONSE = 2,
    UPLOAD_ABORTED = 3,
    COPY_RESPONSE = 4,
};

class CUpdateScheduler : public CRecordingClient {
public:
    CUpdateScheduler() : CRecordingClient("UpdateScheduler", kEngineStarted | kEngineStopped | kEngineRestart | kConnected) {}

    void OnNotifyConnected(bool connected) override {
        m_Connected = connected;
        CRecordingClient::OnNotifyConnected(connected);
    }

    void SetSyncEnabled(bool enabled) {
        m_SyncEnabled = enabled;
        Record(enabled ? "SetSyncEnabled(1)" : "SetSyncEnabled(0)");
    }
    // Drops every queued command.
    void Clear() { Record("Clear"); }
    // Queues the reset command.
    void RequestSyncReset() { Record("RequestSyncReset"); }
    // An answer without a one-shot handler: the command waiting for the id takes it.
    void ProcessResponse(uint16_t type, uint32_t msgId, const std::string& body) {
        Record("ProcessResponse(" + std::to_string(type) + "," + std::to_string(msgId) + "," +
               std::to_string(body.size()) + ")");
    }
    void ProcessWaitingRequests() {}
    // A transfer's result for the command waiting under the item id.
    void ProcessFileResponse(long long itemId, EFileResponseType type, os::EStatusCode status,
                             const std::map<std::string, std::string>& params) {
        Record("ProcessFileResponse(" + std::to_string(itemId) + "," + std::to_string(int(type)) + "," +
               std::to_string(int(status)) + "," + std::to_string(params.size()) + ")");
    }

    void InternalDump(CInternalDump& dump) const {
        dump.Dump("m_Connected", m_Connected);
        dump.Dump("m_SyncEnabled", m_SyncEnabled);
    }

    bool m_Connected = false;
    bool m_SyncEnabled = true;
};

}  // namespace velko::sync
