#include "Agent/store/transfer/PartialFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::partial_files {

namespace {

// Made on first use and never destroyed: nothing of ours runs before main or after its end.
struct SState {
    std::mutex lock;
    std::string listPath;          // guarded by lock
    std::set<std::string> paths;   // guarded by lock: the list as last written
    bool loaded = false;           // guarded by lock
};
SState& State() {
    static SState* state = new SState;
    return *state;
}

const std::string& ListPath() { return State().listPath; }

void Load() {
    if (State().loaded) return;
    State().loaded = true;
    std::ifstream in(ListPath());
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) State().paths.insert(line);
}

// Written whole beside the list and renamed over it: a kill leaves the old list or the new one.
// Not synced: only a crash of the whole machine can lose it, and that leaves a few stray files.
void Save() {
    const std::string path = ListPath();
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const std::string& p : State().paths) out << p << '\n';
        out.flush();
        if (!out) {
            VLOG(2, "Cannot write the list of partial downloads " << path << ": " << strerror(errno));
            unlink(temporary.c_str());
            return;
        }
    }
    if (State().paths.empty()) {
        unlink(temporary.c_str());
        unlink(path.c_str());
        return;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        VLOG(2, "Cannot replace the list of partial downloads " << path << ": " << strerror(errno));
        unlink(temporary.c_str());
    }
}

bool IsHex(const std::string& text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

void SetListPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(State().lock);
    State().listPath = path;
    State().paths.clear();
    State().loaded = false;
}

bool IsTemporaryName(const std::string& name) {
    // "." + at least one character + ".part-" + 16 lower-case hexadecimal digits.
    constexpr size_t kTail = 6 + 16;
    if (name.size() < 2 + kTail || name[0] != '.') return false;
    const size_t tail = name.size() - kTail;
    return name.compare(tail, 6, ".part-") == 0 && IsHex(name.substr(tail + 6));
}

void Add(const std::string& path) {
    std::lock_guard<std::mutex> lock(State().lock);
    if (State().listPath.empty()) return;
    Load();
    if (State().paths.insert(path).second) Save();
}

void Remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(State().lock);
    if (State().listPath.empty()) return;
    Load();
    if (State().paths.erase(path) != 0) Save();
}

int RemoveLeftovers() {
    std::lock_guard<std::mutex> lock(State().lock);
    if (State().listPath.empty()) return 0;
    State().loaded = false;
    State().paths.clear();
    Load();
    int removed = 0;
    for (const std::string& path : State().paths) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) continue;
        const std::string folder = path.substr(0, slash), name = path.substr(slash + 1);
        if (!IsTemporaryName(name)) continue;
        int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) continue;
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            unlinkat(dir, name.c_str(), 0) == 0) {
            ++removed;
            VLOG(3, "Removed the partial download " << LogText(path) << " of an earlier run");
        }
        close(dir);
    }
    State().paths.clear();
    Save();
    return removed;
}

}  // namespace velko::partial_files
