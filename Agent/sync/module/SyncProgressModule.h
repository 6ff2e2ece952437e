#pragma once
// One compact progress figure for the desktop programs, "sync_progress" ("infiles", "inbytes",
// "outfiles", "outbytes"): the engine's totals ("sync_status") minus what the running uploads
// and downloads have moved so far, file by file (the "sync_up_*" and "sync_dw_*" events). Many
// small progress events make at most two reports a second: the first change at once, then one
// trailing report when the 1 s timer fires. A disconnect or a new connection attempt reports
// zeros. The events may come from any program on the bus: negative figures are refused and the
// sums stop at the ends of the range.
//
// It hears the agent's own events through the notification manager, like the programs do.
// Main loop only (the manager's callbacks and the timer).
#include <cstdint>
#include <map>
#include <string>

#include "common/config/ConfigurationNotifications.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class CSyncProgressModule : public CTarget, public CNotificationClient {
public:
    // The totals of one "sync_status" event.
    struct SStatus {
        int64_t m_SendCount = 0;
        int64_t m_ReceiveCount = 0;
        int64_t m_SendSize = 0;
        int64_t m_ReceiveSize = 0;
    };
    // One transfer under way; 0 <= start offset <= transferred <= size.
    struct STransfer {
        int64_t m_Transferred = 0;
        int64_t m_Size = 0;
        int64_t m_Offset = 0;  // where it started
    };

    CSyncProgressModule();
    ~CSyncProgressModule();

    // Registers with the manager, which also carries the reports.
    void Initialize(INotificationManager& manager);
    void Halt();
    void Clear();

    void OnReportStatus() override;
    void OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) override;
    void OnConnectionStatusChanged(int status, const long& time) override;
    // Posts "sync_progress" now.
    void ReportStatus();

    // For tests and the dump.
    int64_t OutFiles() const { return m_OutFiles; }
    int64_t InFiles() const { return m_InFiles; }
    int64_t OutBytes() const { return m_OutBytes; }
    int64_t InBytes() const { return m_InBytes; }
    size_t Uploads() const { return m_Uploads.size(); }
    size_t Downloads() const { return m_Downloads.size(); }

private:
    // One direction: the files and bytes still to move and the transfers under way.
    struct SSide {
        int64_t* m_Files;
        int64_t* m_Bytes;
        std::map<std::string, STransfer>* m_Transfers;
        const char* m_NotFound;
    };
    SSide Up() { return {&m_OutFiles, &m_OutBytes, &m_Uploads, "Upload info not found: file ID "}; }
    SSide Down() { return {&m_InFiles, &m_InBytes, &m_Downloads, "Download info not found: file ID "}; }

    void UpdateStatus(const SStatus& status);
    void AddFile(SSide side, const std::string& id, int64_t size, int64_t offset);
    // amount: the bytes of this event, or with cumulative those moved since the start offset.
    void UpdateProgress(SSide side, const std::string& id, int64_t amount, bool cumulative);
    // Moves the transfer's figure (and the side's bytes) forward; false when nothing moved.
    bool Advance(SSide side, const std::string& id, int64_t amount, bool cumulative);
    void FileFinished(SSide side, const std::string& id, bool failed);
    void NotifyProgress();
    void OnReportTimer(CTimer*);

    INotificationManager* m_Manager = nullptr;
    int64_t m_OutFiles = 0;
    int64_t m_InFiles = 0;
    int64_t m_OutBytes = 0;
    int64_t m_InBytes = 0;
    std::map<std::string, STransfer> m_Uploads;
    std::map<std::string, STransfer> m_Downloads;
    CTimer m_ReportTimer;
    bool m_Ready = true;
};

}  // namespace velko
