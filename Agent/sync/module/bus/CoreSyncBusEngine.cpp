/*
 * Converts between the text form of a violation list, which the bus carries, and the list object
 * the facade works on, one method for each direction.
 */
#include "Agent/sync/module/bus/CoreSyncBusEngine.h"

#include <sstream>

#include "Agent/sync/encoding/TextEncoding.h"
#include "Agent/sync/perms/ViolationList.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::sync {

void CCoreSyncBusEngine::FixPermissions(const std::string& violations, const std::string& defaultFolder) {
    perms::CViolationListPtr list(new perms::CViolationList());
    std::istringstream text(violations);
    try {
        list->Unserialize(text);
    } catch (const CTextDecodingException& e) {
        // The list keeps the violations read before the failure: those are fixed.
        VLOG(1, "Exception in CViolationList.Unserialize: " << e.what());
    }
    // Runs after a decoding failure too, so the facade is called even when nothing could be read.
    m_Core.FixPermissions(list, defaultFolder);
}

std::optional<std::string> CCoreSyncBusEngine::GetPermissionsViolationList(bool disableMove, int limit) {
    perms::CViolationListPtr list = m_Core.GetPermissionsViolationList(disableMove, limit);
    // Lets the caller tell a missing list from one that merely has no entries.
    if (!list) return std::nullopt;
    std::ostringstream text;
    list->Serialize(text);
    return text.str();
}

}  // namespace velko::sync
