#include "Agent/sync/engine/standins/UpdateProcessing.h"

#include "Agent/sync/engine/standins/StandinClient.h"

namespace velko::sync {

namespace {
void Announce(const std::string& what) { StandinAnnounce(what); }
}  // namespace

void CPermissionsUpdate::GenerateViolations(bool disableMove, perms::CViolationList* list, int, std::string&) {
    Announce(std::string("PermissionsUpdate.GenerateViolations(") + (disableMove ? "1" : "0") + "," +
           std::to_string(list ? list->m_MaxCount : 0) + ")");
}

void CPermissionsUpdate::FixViolations(perms::CViolationList* list, const std::string& defaultFolder) {
    Announce("PermissionsUpdate.FixViolations(" + std::to_string(list ? list->m_Paths.size() : 0) + "," +
           defaultFolder + ")");
}

}  // namespace velko::sync
