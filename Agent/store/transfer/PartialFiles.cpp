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

std::mutex g_Lock;
std::string g_ListPath;          // guarded by g_Lock
std::set<std::string> g_Paths;   // guarded by g_Lock: the list as last written
bool g_Loaded = false;           // guarded by g_Lock

const std::string& ListPath() { return g_ListPath; }

void Load() {
    if (g_Loaded) return;
    g_Loaded = true;
    std::ifstream in(ListPath());
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) g_Paths.insert(line);
}

// Written whole beside the list and renamed over it: a kill leaves the old list or the new one.
// Not synced: only a crash of the whole machine can lose it, and that leaves a few stray files.
void Save() {
    const std::string path = ListPath();
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const std::string& p : g_Paths) out << p << '\n';
        out.flush();
        if (!out) {
            VLOG(2, "Cannot write the list of partial downloads " << path << ": " << strerror(errno));
            unlink(temporary.c_str());
            return;
        }
    }
    if (g_Paths.empty()) {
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
    std::lock_guard<std::mutex> lock(g_Lock);
    g_ListPath = path;
    g_Paths.clear();
    g_Loaded = false;
}

bool IsTemporaryName(const std::string& name) {
    // "." + at least one character + ".part-" + 16 lower-case hexadecimal digits.
    constexpr size_t kTail = 6 + 16;
    if (name.size() < 2 + kTail || name[0] != '.') return false;
    const size_t tail = name.size() - kTail;
    return name.compare(tail, 6, ".part-") == 0 && IsHex(name.substr(tail + 6));
}

void Add(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_Lock);
    if (g_ListPath.empty()) return;
    Load();
    if (g_Paths.insert(path).second) Save();
}

void Remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_Lock);
    if (g_ListPath.empty()) return;
    Load();
    if (g_Paths.erase(path) != 0) Save();
}

int RemoveLeftovers() {
    std::lock_guard<std::mutex> lock(g_Lock);
    if (g_ListPath.empty()) return 0;
    g_Loaded = false;
    g_Paths.clear();
    Load();
    int removed = 0;
    for (const std::string& path : g_Paths) {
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
    g_Paths.clear();
    Save();
    return removed;
}

}  // namespace velko::partial_files
