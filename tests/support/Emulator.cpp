/*
 * Starts the Python emulator, or a script in its place, and learns its ports and certificate data
 * from the state file it writes. Start must succeed before the public fields mean anything.
 * Control talks to the running process over a Unix socket in the same temporary folder, one
 * connection per request. RunEmulatorPython is separate: it runs a script to its end with the
 * emulator's modules importable.
 */
#include "tests/support/Emulator.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/Waits.h"

namespace velko::testing {

namespace {

// A text search, not a JSON parser: it returns what stands between the first two quotes after the
// key's colon, with escapes left undecoded. A missing key gives an empty string.
std::string JsonString(const std::string& json, const std::string& key) {
    size_t k = json.find("\"" + key + "\"");
    if (k == std::string::npos) return {};
    size_t q1 = json.find('"', json.find(':', k) + 1);
    size_t q2 = json.find('"', q1 + 1);
    return json.substr(q1 + 1, q2 - q1 - 1);
}

std::vector<int> JsonInts(const std::string& json, const std::string& key) {
    std::vector<int> out;
    size_t k = json.find("\"" + key + "\"");
    if (k == std::string::npos) return out;
    size_t b = json.find('[', k), e = json.find(']', b);
    std::string list = json.substr(b + 1, e - b - 1);
    size_t pos = 0;
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        // For "[81, 82]" the pieces are "81" and " 82"; atoi skips the leading space.
        out.push_back(atoi(list.substr(pos, comma - pos).c_str()));
        pos = comma + 1;
    }
    return out;
}

std::vector<std::string> PythonEnvironment() {
    // The second variable keeps Python from writing bytecode caches into the source tree.
    return {"PYTHONPATH=" + SourceDir() + "/tests/emulator", "PYTHONDONTWRITEBYTECODE=1"};
}

}  // namespace

std::string SourceDir() {
    const char* source = getenv("VELKO_SOURCE_DIR");
    return source && *source ? source : ".";
}

std::string EmulatorPath() {
    const char* source = getenv("VELKO_SOURCE_DIR");
    return source && *source ? std::string(source) + "/tests/emulator" : std::string();
}

bool CEmulator::Start(const std::vector<std::string>& extraArgs, const std::string& script) {
    std::vector<std::string> argv = {"python3"};
    // extraArgs apply only to the module form. A script finds the state folder in sys.argv[1].
    if (script.empty()) {
        argv.insert(argv.end(), {"-m", "zmremu", "--ports", "0,0", "--state-dir", m_Dir.Path()});
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    } else {
        argv.insert(argv.end(), {"-c", script, m_Dir.Path()});
    }
    if (!m_Process.Start(argv, m_Dir.File("emulator.log"), PythonEnvironment())) return false;
    std::string state = m_Dir.File("state.json");
    // Ready when the state file appears, failed when the emulator ends; the limit only
    // guards a hang (a start takes over 20 s on a loaded machine: interpreter, key generation).
    if (!WaitUntil([&] { return access(state.c_str(), R_OK) == 0 || !m_Process.Running(); }, 180.0)) return false;
    // If the process ended without a state file, this text is empty, the fields below come out
    // empty and the final check fails.
    std::string json = ReadFile(state);
    ports = JsonInts(json, "ports");
    cert = JsonString(json, "cert");
    key = JsonString(json, "key");
    fingerprint = JsonString(json, "fingerprint");
    // At least two ports are required, matching the two requested with "0,0".
    return ports.size() >= 2 && fingerprint.size() == 64;
}

int RunEmulatorPython(const std::string& script, const std::string& input, std::string& output) {
    CTempFolder dir;
    const std::string in = dir.File("in"), out = dir.File("out");
    // Passing input and output through files avoids the deadlock of two full pipes, whatever their
    // size.
    WriteFile(in, input);
    const int rc = RunProgram({"python3", "-c", script}, in, out, "", PythonEnvironment());
    output = ReadFile(out);
    return rc;
}

std::string CEmulator::Control(const std::string& request) const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Dir() + "/control.sock";
    // The structure starts zeroed and the last byte is never written, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = request + "\n";
        // An incomplete write leaves the answer empty, as a failed connection does.
        if (write(fd, line.data(), line.size()) == ssize_t(line.size())) {
            char buffer[65536];
            ssize_t n;
            // The answer may arrive in pieces, so reading goes on until a newline, the end of the
            // stream or an error.
            while (answer.find('\n') == std::string::npos && (n = read(fd, buffer, sizeof buffer)) > 0)
                answer.append(buffer, size_t(n));
        }
    }
    close(fd);
    return answer;
}

}  // namespace velko::testing
