#pragma once
// Helpers of this folder's tests: the service emulator's Python frame code as an independent
// second implementation, run by argv.
#include <cstdlib>
#include <string>

#include "common/text/Buffer.h"
#include "common/text/testing/TestSupport.h"

namespace velko::transport_testing {

inline std::string ToString(const CBuffer& buffer) {
    return buffer.Empty() ? std::string() : std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

inline std::string EmulatorPath() {
    const char* source = getenv("VELKO_SOURCE_DIR");
    return source && *source ? std::string(source) + "/tests/emulator" : std::string();
}

// Runs a Python script with the emulator on its path, input bytes on standard input; returns
// the exit status and fills output with what it printed.
inline int RunEmulatorPython(const std::string& script, const std::string& input, std::string& output) {
    velko::testing::CTempDir dir;
    const std::string in = dir.File("in"), out = dir.File("out");
    velko::testing::WriteFile(in, input);
    const char* old = getenv("PYTHONPATH");
    const std::string saved = old ? old : "";
    setenv("PYTHONPATH", EmulatorPath().c_str(), 1);
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    const int rc = velko::testing::RunProgram({"python3", "-c", script}, in, out);
    if (old) setenv("PYTHONPATH", saved.c_str(), 1);
    else unsetenv("PYTHONPATH");
    output = velko::testing::ReadFile(out);
    return rc;
}

}  // namespace velko::transport_testing
