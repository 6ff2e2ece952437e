/*
 * Reads and writes the small JSON text that ties a lock to the computer that took it.
 * SmartLockDetails builds the text from an rcid, and setLockDetails compares the text of an
 * incoming lock with the own rcid.
 */
#include "client/collaboration/Lock.h"

#include "common/base/Logger.h"
#include "common/data/Json.h"
#include "common/text/LogText.h"

namespace velko::collab {

void Lock::setLockDetails(const std::string& details, const std::string& rcid) {
    if (details.empty()) return;
    if (details.size() > kMaxLockDetails) {
        VLOG(1, "ERROR: Error parsing JSON: lock details of " << details.size() << " bytes");
        return;
    }
    rapidjson::Document document;
    if (!json::Parse(document, details)) {
        VLOG(1, "ERROR: Error parsing JSON: " << LogText(details));
        return;
    }
    if (!document.IsObject()) {
        smartLock = false;
        return;
    }
    auto member = document.FindMember("badge_origin");
    // Built with the explicit length, so a zero character inside the JSON string takes part in the
    // comparison instead of cutting it short.
    smartLock = member != document.MemberEnd() && member->value.IsString() &&
                rcid == std::string(member->value.GetString(), member->value.GetStringLength());
}

std::string SmartLockDetails(const std::string& rcid) {
    rapidjson::Document document;
    document.SetObject();
    // The allocator makes the value copy the text, so the document does not point into rcid.
    document.AddMember("badge_origin", rapidjson::Value(rcid.c_str(), static_cast<rapidjson::SizeType>(rcid.size()),
                                                        document.GetAllocator()),
                       document.GetAllocator());
    return json::ToString(document);
}

}  // namespace velko::collab
