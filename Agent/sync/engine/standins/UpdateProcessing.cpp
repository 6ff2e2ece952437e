#include "Agent/sync/engine/standins/UpdateProcessing.h"

#include "Agent/sync/engine/standins/StandinClient.h"

namespace velko::sync {

namespace {
void Announce(const std::string& what) { StandinAnnounce(what); }
}  // namespace

// Defined here until the server update holds them.
bool CServerUpdate::GetFileContentInfo(const std::string& a, const std::string& b, const std::string& c,
                                       SContentInfo&, bool flag) {
    Announce("ServerUpdate.GetFileContentInfo(" + a + "," + b + "," + c + "," + (flag ? "1" : "0") + ")");
    return false;
}

void CServerUpdate::SetProjectRoot(const std::string& projectId, EFsType type, const std::string& path) {
    Announce("ServerUpdate.SetProjectRoot(" + projectId + "," + std::to_string(int(type)) + "," + path + ")");
}

bool CServerUpdate::ResolveWithLocalCacheItem(CSyncItem* item, const std::string*, const std::string*) {
    Announce("ServerUpdate.ResolveWithLocalCacheItem(" + std::to_string(item->id()) + ")");
    return false;
}

void CPermissionsUpdate::GenerateViolations(bool disableMove, perms::CViolationList* list, int, std::string&) {
    Announce(std::string("PermissionsUpdate.GenerateViolations(") + (disableMove ? "1" : "0") + "," +
           std::to_string(list ? list->m_MaxCount : 0) + ")");
}

void CPermissionsUpdate::FixViolations(perms::CViolationList* list, const std::string& defaultFolder) {
    Announce("PermissionsUpdate.FixViolations(" + std::to_string(list ? list->m_Paths.size() : 0) + "," +
           defaultFolder + ")");
}

// Merging a pending download with the local file until the server update defines it: weak, so
// that the real definition takes its place without a change here. Merges nothing: the local
// update then makes a conflict item.
__attribute__((weak)) bool CServerUpdate::MergeWithLocalFile(CSyncItem* item, const CDirectoryEntry&) {
    StandinAnnounce("ServerUpdate.MergeWithLocalFile(" + std::to_string(item->id()) + ")");
    return false;
}

}  // namespace velko::sync
