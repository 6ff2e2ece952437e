#include "Agent/sync/module/bus/CoreSyncBusEngine.h"

#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::sync {

namespace {

// The violation list's text form, once the list can write it.
template <class List>
std::string ViolationText(List& list) {
    if constexpr (requires { list.Serialize(); }) return list.Serialize();
    else return std::string();
}

}  // namespace

void CCoreSyncBusEngine::FixPermissions(const std::string& violations, const std::string& defaultFolder) {
    // The violation list cannot be read back from its text yet: the request is only logged.
    VLOG(3, "Fix permissions requested (not carried out yet): default folder " << LogText(defaultFolder) << ", "
                                                                               << violations.size() << " bytes");
}

std::optional<std::string> CCoreSyncBusEngine::GetPermissionsViolationList(bool disableMove, int limit) {
    perms::CViolationListPtr list = m_Core.GetPermissionsViolationList(disableMove, limit);
    if (!list) return std::nullopt;
    return ViolationText(*list);
}

}  // namespace velko::sync
