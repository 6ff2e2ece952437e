#pragma once
// Guards against syncing a mass encryption of the user's files to the service: while uploads are
// held back, a burst of local deletions (more than 10 within 50 s, with at least 16 uploads held)
// halts sync altogether; without one the held uploads are released in the order they were held.
//
// No upload is held: ShouldBeDelayed answers false (the upload asks it after every snapshot and
// sends the entropy text with the push, for the service to judge), nothing arms the delay timer
// or records deletions, so the rule never fires in the agent. Tests reach the rule through the
// ForTests seams.
//
// The held uploads are the scheduler's commands; the guard keeps plain pointers with their item
// ids and hands back only those the scheduler still holds, so a held upload that finished
// meanwhile is never touched.
//
// Engine thread only.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "Agent/sync/engine/UpdateEngineClient.h"
#include "common/runtime/RunLoop.h"

namespace velko::sync {

class CSyncItem;
class CUploadFileCommand;

// The times of the latest local deletions, in a ring of 50 slots.
class CDeletedFileTimes {
public:
    static constexpr int kSlots = 50;
    struct SSlot {
        int64_t tag = 0;   // 0: empty
        time_t time = -1;  // -1: none
    };

    // How many of the latest deletions are younger than span seconds.
    int ItemsDeletedInTimespan(int span) const;

    // Test seam: records one deletion at the time given (seconds since 1970).
    void RecordForTests(int64_t tag, time_t when);
    void ResetForTests();

private:
    SSlot m_Slots[kSlots];
    int32_t m_WritePosition = kSlots;
};

extern CDeletedFileTimes deletedFileTimes;

class CEncryptionDetectionManager : public CTarget, public CUpdateEngineClient, private CNoncopyable {
public:
    static constexpr int kHeldUploadsThreshold = 16;
    static constexpr int kBurstWindow = 50;
    static constexpr int kBurstThreshold = 10;

    CEncryptionDetectionManager();
    ~CEncryptionDetectionManager();

    void Initialize(CUpdateEngine* engine) override;
    void Halt() override;
    void OnNotifyEngineStarted() override;
    void OnNotifyConnected(bool connected) override;

    bool IsBlocking() const { return m_Blocking; }
    bool IsHalted() const { return m_Halted; }
    bool ShouldBeDelayed(CUploadFileCommand* command, const std::string* text, CSyncItem* item);
    void StopDelayTimer();
    void HaltSync();
    void OnDelayTimer(CTimer*);

    // Test seams: hold an upload (blocking), make ShouldBeDelayed hold every upload that asks,
    // set the halt count, run the timer's check now.
    void HoldUploadForTests(CUploadFileCommand* command);
    void SetHoldUploadsForTests(bool hold) { m_HoldUploadsForTests = hold; }
    void SetHaltCountForTests(int32_t count) { m_HaltCount = count; }
    void FireDelayTimerForTests() { OnDelayTimer(&m_DelayTimer); }
    size_t HeldUploads() const { return m_HeldUploads.size(); }

private:
    CTimer m_DelayTimer;
    bool m_Blocking = false;
    bool m_Halted = false;
    int32_t m_HaltCount = 0;
    struct SHeldUpload {
        CUploadFileCommand* m_Command;
        int64_t m_ItemId;
    };
    std::vector<SHeldUpload> m_HeldUploads;
    bool m_HoldUploadsForTests = false;
};

}  // namespace velko::sync
