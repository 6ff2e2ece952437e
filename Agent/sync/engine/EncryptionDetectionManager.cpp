// The encryption guard's rule, its halt of sync and the ring of recent deletions.
#include "Agent/sync/engine/EncryptionDetectionManager.h"

#include "Agent/sync/commands/UploadFileCommand.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

// One ring for the whole process: it outlives each engine and guard, so its entries carry over
// until overwritten or reset.
CDeletedFileTimes deletedFileTimes;

// Walks back from the newest entry, the slot before the write position, and stops at the first
// empty or too old one. An age equal to span no longer counts: with span 50, 49 s counts and 50 s
// ends the walk.
int CDeletedFileTimes::ItemsDeletedInTimespan(int span) const {
    const time_t now = platform::UnixNow();
    int slot = m_WritePosition == 0 ? kSlots - 1 : m_WritePosition - 1;
    int count = 0;
    for (int passed = 0; passed < kSlots; ++passed) {
        const SSlot& s = m_Slots[slot];
        if (s.tag == 0 || s.time == -1) break;
        const time_t age = now - s.time;
        if (age >= span) break;
        ++count;
        VLOG(4, "ItemsDeletedInTimespan, time span:" << age);
        slot = slot == 0 ? kSlots - 1 : slot - 1;
    }
    VLOG(3, "ItemsDeletedInTimespan, result:" << count);
    return count;
}

void CDeletedFileTimes::RecordForTests(int64_t tag, time_t when) {
    const int slot = m_WritePosition % kSlots;
    m_Slots[slot] = SSlot{tag, when};
    m_WritePosition = (slot + 1) % kSlots;
}

// The write position kSlots stands for an unused ring: the walk starts at slot 49 and finds it
// empty, and the first record goes to 50 % 50 = slot 0.
void CDeletedFileTimes::ResetForTests() {
    for (SSlot& s : m_Slots) s = SSlot{};
    m_WritePosition = kSlots;
}

CEncryptionDetectionManager::CEncryptionDetectionManager()
    : m_DelayTimer(this, &CEncryptionDetectionManager::OnDelayTimer) {}

CEncryptionDetectionManager::~CEncryptionDetectionManager() {
    if (m_Engine) Halt();
    m_HeldUploads.clear();
    m_DelayTimer.Unregister();
}

void CEncryptionDetectionManager::Initialize(CUpdateEngine* engine) {
    if (m_Engine) return;
    CUpdateEngineClient::Initialize(engine);
}

void CEncryptionDetectionManager::Halt() {
    if (!m_Engine) return;
    CUpdateEngineClient::Halt();
    StopDelayTimer();
}

void CEncryptionDetectionManager::OnNotifyEngineStarted() { StopDelayTimer(); }

void CEncryptionDetectionManager::OnNotifyConnected(bool connected) {
    // Sync may have been enabled again while offline, so a halted guard disables it at each new
    // connection.
    if (connected && m_Halted && m_Engine) m_Engine->SetSyncEnabled(false);
}

bool CEncryptionDetectionManager::ShouldBeDelayed(CUploadFileCommand* command, const std::string*, CSyncItem*) {
    if (!m_HoldUploadsForTests) return false;
    HoldUploadForTests(command);
    return true;
}

void CEncryptionDetectionManager::StopDelayTimer() {
    VLOG(3, "CEncryptionDetectionManager stop delay timer valid=" << (m_DelayTimer.IsRegistered() ? 1 : 0));
    m_DelayTimer.Unregister();
}

void CEncryptionDetectionManager::OnDelayTimer(CTimer*) {
    StopDelayTimer();
    VLOG(3, "CEncryptionDetectionManager OnDelayTimer");
    if (!m_Engine || !m_Engine->UpdateScheduler().m_Connected || m_Halted) return;
    // Both limits are needed: at least 16 held uploads and more than 10 recent deletions, so 11 at
    // the least. A positive halt count stands in for the deletions, not for the held uploads.
    if (int(m_HeldUploads.size()) >= kHeldUploadsThreshold &&
        (deletedFileTimes.ItemsDeletedInTimespan(kBurstWindow) > kBurstThreshold || m_HaltCount > 0)) {
        HaltSync();
        return;
    }
    if (!m_Blocking) return;
    VLOG(4, "CEncryptionDetectionManager OnDelayTimer, unblocking");
    m_Blocking = false;
    std::vector<SHeldUpload> held;
    // The list is emptied before the restarts, so an upload held again meanwhile goes into the
    // member list and cannot disturb this loop.
    held.swap(m_HeldUploads);
    for (const SHeldUpload& upload : held) {
        VLOG(4, "CEncryptionDetectionManager OnDelayTimer, restarting: ItemId = " << upload.m_ItemId);
        // False means the scheduler no longer holds the command; the log line uses the copied item
        // id because the pointer may be dangling.
        if (!ProcessInScheduler(m_Engine->UpdateScheduler(), upload.m_Command, true))
            VLOG(3, "CEncryptionDetectionManager OnDelayTimer, upload gone: ItemId = " << upload.m_ItemId);
    }
}

// Leaves m_Blocking and the held uploads as they are, so nothing held is released by a halt.
void CEncryptionDetectionManager::HaltSync() {
    VLOG(4, "CEncryptionDetectionManager ShouldBeDelayed, halting sync");
    m_Halted = true;
    StopDelayTimer();
    if (!m_Engine) return;
    m_Engine->SetSyncEnabled(false);
    m_Engine->ReportEncryptionDetected(StringMap());
}

void CEncryptionDetectionManager::HoldUploadForTests(CUploadFileCommand* command) {
    m_Blocking = true;
    m_HeldUploads.push_back({command, command->m_ItemId});
}

}  // namespace velko::sync
