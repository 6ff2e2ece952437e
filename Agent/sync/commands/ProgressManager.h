#pragma once
// What is still to be sent to the service and what is still to come from it: a send count and
// size (files waiting for upload, from the folder-status table) and a receive count and size
// (files waiting for download: from the service's answer to "cl_sync_req_updateinfo" (176), or,
// in transit mode, counted from the engine's own download starts). Each change goes to the agent
// as one SProgressStatus (the "sync_status" event).
//
// The send side is recomputed from the database on a 3 s tick only when something changed; the
// tick stops after six idle ticks or when nothing is left to send. Update-info requests are
// spaced by the size and the movement of the service's pending count, one at a time: a 300 s
// timer guards the unanswered request and sends it again when no answer came.
//
// Engine thread only; every timer lives on the engine loop.
#include <cstdint>
#include <map>
#include <string>

#include "Agent/sync/engine/TransferMonitor.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/engine/UpdateEngineClient.h"
#include "Agent/sync/store/FolderStatusDb.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "common/data/InternalDump.h"
#include "common/runtime/RunLoop.h"

namespace velko::sync {

class CProgressManager : public CTarget,
                         public CTransferMonitorClient,
                         public CFolderStatusDbClient,
                         public CProjectsDbClient,
                         public CUpdateEngineClient,
                         private CNoncopyable {
public:
    static constexpr uint16_t kUpdateInfoType = 176;
    static constexpr double kResponseTimeout = 300.0;
    // A download at least this large, counted in transit mode, asks for the folders' details.
    static constexpr int64_t kLargeDownload = 10485760;
    // Requests are never spaced further apart than this, whatever the counts.
    static constexpr long kMaxRequestSpacing = 1200;

    CProgressManager();
    ~CProgressManager();

    void Initialize(CUpdateEngine* engine) override;
    void Halt() override;
    void OnNotifyEngineStarted() override;
    void OnNotifyConnected(bool connected) override;

    // --- the engine's calls ---
    // The service's update batch begins; params may hold "pending".
    void NotifyUpdatesStart(const StringMap& params);
    void NotifyUpdatesComplete();
    void NotifySingleUpdate();
    void CheckRequestUpdateInfo();
    void NotifyLocalChanges();
    void RequestUpdateInfo(bool details);
    void InternalDump(CInternalDump& dump) const;

    // --- transfer monitor ---
    void TransferItemCacheStarted(const std::string& path, CSyncItem* item, int64_t size) override;
    void TransferItemSendStarted(const std::string& path, CSyncItem* item, int64_t size) override;
    void TransferItemSendFinished(const std::string& path, CSyncItem* item, int64_t size,
                                  const char* error) override;
    void TransferItemReceiveStarted(const std::string& path, CSyncItem* item, int64_t size) override;
    void TransferItemReceived(const std::string& path, CSyncItem* item, int64_t size) override;
    void TransferItemReceiveDropped(const std::string& path, CSyncItem* item, int64_t size) override;

    // --- tables ---
    void OnFolderStatusPreUpdate(CFolderStatus* status) override;
    void OnProjectDeleted(CSyncProject* project) override;

    // Seconds between update-info requests for a pending count P announced after L.
    static long CalculateRequestInfoDelay(long pending, long last);
    // Reads an update-info answer; false (figures unchanged) when it is not one.
    bool ParseUpdateInfo(const std::string& body);

    // Files and bytes still waiting to be sent and received.
    int64_t SendCount() const { return m_SendCount; }
    int64_t SendSize() const { return m_SendSize; }
    int64_t ReceiveCount() const { return m_ReceiveCount; }
    int64_t ReceiveSize() const { return m_ReceiveSize; }
    bool TransitMode() const { return m_TransitMode; }
    bool ResponseTimerArmed() const { return m_ResponseTimer.IsRegistered(); }
    bool RequestInfoTimerArmed() const { return m_RequestInfoTimer.IsRegistered(); }
    bool LocalUpdateTimerArmed() const { return m_LocalUpdateTimer.IsRegistered(); }

private:
    bool UpdateSendStatus();
    void CalculateSendStatus();
    void StartLocalUpdateTimer();
    void OnLocalUpdateTimer(CTimer*);
    bool UpdateReceiveStatus(int64_t count, int64_t size);
    void UpdateItemReceived(int64_t size, bool dropped = false);
    void FireStatusChangeNotification();
    void OnResponseTimer(CTimer*);
    void OnRequestInfoTimer(CTimer*);
    bool HandleRespUpdateInfo(uint16_t type, uint32_t msgId, const std::string& body);
    void UpdateDownloadCounts(const std::map<std::string, long>& counts);
    void NotifyNoUpdatesExpected(bool afterDrop = false);
    void PerformNoUpdatesExpected();

    int m_LocalChanges = 1;
    int m_UploadIdleCount = 0;
    CTimer m_RequestInfoTimer;
    CTimer m_ResponseTimer;
    int64_t m_ReceiveSize = 0;
    int64_t m_SendSize = 0;
    int64_t m_ReceiveCount = 0;
    int64_t m_SendCount = 0;
    bool m_TransitMode = true;
    int64_t m_BytesReceiving = 0;
    bool m_ForceNotification = true;
    bool m_ClearAbandoned = false;
    long long m_UpdateInfoTime = 0;  // whole seconds of the monotonic clock; 0: never since connect
    long m_LastPendingCount = 0;
    CTimer m_LocalUpdateTimer;
    int m_ReceivedSinceInfo = 0;
    bool m_RequestedDetails = false;
    bool m_TimerDetails = false;
    // Whether the engine's lists hold this manager (the engine's own client list is for life).
    bool m_Registered = false;
};

}  // namespace velko::sync
