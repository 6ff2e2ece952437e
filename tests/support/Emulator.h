#pragma once
// The service emulator (tests/emulator, Python) for the tests: as a background service on
// loopback ports, or its modules run by a script as an independent second implementation.
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::testing {

// The source tree (VELKO_SOURCE_DIR, set by CTest), else ".".
std::string SourceDir();
// The emulator's folder in the source tree; empty when CTest did not say where that is.
std::string EmulatorPath();

// `python3 -m zmremu --ports 0,0 --state-dir DIR`, or a Python script (given as `script`) that
// writes the same state file; its state folder is a temporary folder of its own.
class CEmulator {
public:
    bool Start(const std::vector<std::string>& extraArgs = {}, const std::string& script = {});
    // The events.jsonl lines written so far, each whole: a reader can see one write of the
    // emulator's half done, and what follows the last newline is a line still being written.
    std::string Events() {
        std::string text = ReadFile(m_Dir.File("events.jsonl"));
        size_t end = text.rfind('\n');
        text.resize(end == std::string::npos ? 0 : end + 1);
        return text;
    }
    std::string Log() { return ReadFile(m_Dir.File("emulator.log")); }
    std::string Dir() const { return m_Dir.Path(); }
    // One JSON request on the emulator's control socket; its answer line ("" when unreachable).
    std::string Control(const std::string& request) const;
    void Stop() { m_Process.Stop(); }

    std::vector<int> ports;
    std::string cert, key, fingerprint;

private:
    CTempFolder m_Dir;
    CChildProcess m_Process;
};

// Runs a Python script with the emulator on its path, input bytes on standard input; returns
// the exit status and fills output with what it printed.
int RunEmulatorPython(const std::string& script, const std::string& input, std::string& output);

}  // namespace velko::testing
