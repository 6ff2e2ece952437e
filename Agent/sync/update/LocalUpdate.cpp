/*
 * Keeps, per item id, the modification time that was recorded too recently to rely on; a later
 * equal time then answers as racy until a new record replaces or erases it.
 */
#include "Agent/sync/update/LocalUpdate.h"

#include "platform/clock/Clock.h"

namespace velko::sync {

void CRacyItems::Record(long long itemId, long mtime, long now) {
    // With the window of 2, an mtime of 100 recorded at 101 is kept and at 102 erased; a future
    // mtime gives a negative difference and is kept.
    if (now - mtime < kRacyWindow)
        m_Items[itemId] = mtime;
    else
        m_Items.erase(itemId);
}

void CRacyItems::Record(long long itemId, long mtime) { Record(itemId, mtime, WallNow()); }

bool CRacyItems::IsRacy(long long itemId, long mtime) const {
    auto it = m_Items.find(itemId);
    return it != m_Items.end() && it->second == mtime;
}

long CRacyItems::WallNow() {
    return static_cast<long>(platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
}

}  // namespace velko::sync
