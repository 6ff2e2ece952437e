#include "Agent/sync/update/LocalUpdate.h"

#include "Agent/sync/engine/standins/StandinClient.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

void CRacyItems::Record(long long itemId, long mtime, long now) {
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

// Unsubscribing is announced only until it is built.
void CLocalUpdate::UnsubscribeProject(const std::string& path) {
    StandinAnnounce("LocalUpdate.UnsubscribeProject(" + path + ")");
}

void CLocalUpdate::UnsubscribeProjectId(const std::string& projectId, const std::string& folderId) {
    StandinAnnounce("LocalUpdate.UnsubscribeProjectId(" + projectId + "," + folderId + ")");
}

}  // namespace velko::sync
