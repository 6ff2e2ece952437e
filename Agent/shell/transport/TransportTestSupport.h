#pragma once
// Helpers of this folder's tests: buffer contents as text, and the service emulator's Python
// frame code as an independent second implementation (shared test support).
#include <string>

#include "common/text/Buffer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempFolder.h"

namespace velko::transport_testing {

using velko::testing::EmulatorPath;
using velko::testing::RunEmulatorPython;

inline std::string ToString(const CBuffer& buffer) {
    return buffer.Empty() ? std::string() : std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

}  // namespace velko::transport_testing
