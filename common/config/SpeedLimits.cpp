/*
 * Forces a configured speed into the range the settings can carry, and logs the key, source and
 * replacement when the value had to change.
 */
#include "common/config/SpeedLimits.h"

#include "common/base/Logger.h"

namespace velko::config {

int32_t ClampSpeedKiBps(long long value, const std::string& key, const std::string& source) {
    long long clamped = value;
    if (value > kMaxSpeedKiBps) clamped = kMaxSpeedKiBps;
    else if (value < -1) clamped = -1;
    if (clamped != value) {
        VLOG(2, key << " " << value << " from " << source << " is out of range (-1 to " << kMaxSpeedKiBps
                    << " KiB/s); using " << clamped);
    }
    // Lossless, as clamped now lies between -1 and 4194303.
    return static_cast<int32_t>(clamped);
}

}  // namespace velko::config
