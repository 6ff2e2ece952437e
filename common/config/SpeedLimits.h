#pragma once
// Speed and bandwidth settings are KiB per second in 32-bit fields; the transport turns them into
// 32-bit bytes per second. A value from a settings file or from the service that does not fit
// must be clamped, not cut: 99999999999 cut to 32 bits is 1215752191, a plausible wrong limit.
#include <cstdint>
#include <string>

namespace velko::config {

// The largest limit whose byte rate still fits 32 bits.
constexpr long long kMaxSpeedKiBps = 0xffffffffLL / 1024;  // 4194303

// -1 (no limit) and values in [0, kMaxSpeedKiBps] stay; a larger value becomes kMaxSpeedKiBps
// and a value below -1 becomes -1, each with a warning naming `key` and where it came from.
int32_t ClampSpeedKiBps(long long value, const std::string& key, const std::string& source);

}  // namespace velko::config
