/*
 * Gives tests a temporary folder that disappears with its object, small file helpers, and a guard
 * that restores an environment variable. An empty m_Path marks a folder that could not be created,
 * which the destructor and callers test for. The destructor first restores permissions and then
 * deletes, because deletion fails in folders that the owner cannot write or search.
 */
#include "tests/support/TempFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace velko::testing {

namespace {

// Makes every folder below path writable and searchable by its owner, so remove_all can empty
// folders a test made read-only. Links are not followed.
void MakeRemovable(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // This comes before opendir, which needs read permission, and before the recursion, whose
    // lstat calls need search permission.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(path.c_str(), st.st_mode | S_IRWXU);
    DIR* dir = opendir(path.c_str());
    if (!dir) return;
    std::vector<std::string> children;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") children.push_back(path + "/" + name);
    }
    closedir(dir);
    // Recursing only after closedir keeps one descriptor open at a time, however deep the tree is.
    for (const auto& child : children) MakeRemovable(child);
}

}  // namespace

CTempFolder::CTempFolder() : CTempFolder(std::string()) {}

CTempFolder::CTempFolder(const std::string& base) {
    std::error_code ec;
    std::string folder = base;
    if (folder.empty()) folder = std::filesystem::temp_directory_path(ec).string();
    // An unusable system temporary folder sets ec, and /tmp takes its place.
    if (ec || folder.empty()) folder = "/tmp";
    std::string pattern = folder + "/velko-test-XXXXXX";
    // mkdtemp replaces the six X characters in place and creates the folder with access for its
    // owner only.
    if (!mkdtemp(pattern.data())) return;
    // Links are resolved so that m_Path equals the real path that other programs may report.
    m_Path = std::filesystem::canonical(pattern, ec).string();
    if (ec) m_Path = pattern;
}

CTempFolder::~CTempFolder() {
    if (m_Path.empty()) return;
    MakeRemovable(m_Path);
    // The overload with an error code does not throw on a failed deletion, which matters in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
}

std::string CTempFolder::Write(const std::string& relative, const std::string& text) const {
    // The argument must not start with a slash: joining an absolute path would discard m_Path.
    std::filesystem::path p = std::filesystem::path(m_Path) / relative;
    std::filesystem::create_directories(p.parent_path());
    WriteFile(p.string(), text);
    return p.string();
}

std::string CTempFolder::MakeFolder(const std::string& relative) const {
    std::filesystem::path p = std::filesystem::path(m_Path) / relative;
    std::filesystem::create_directories(p);
    return p.string();
}

void CTempFolder::Link(const std::string& relative, const std::string& target) const {
    std::filesystem::path p = std::filesystem::path(m_Path) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_directory_symlink(target, p);
}

bool WriteFile(const std::string& path, const std::string& data) {
    // A failed open makes the write below do nothing and the result false.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    return bool(out);
}

// A missing or unreadable file gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    // A link reports its own mode, not its target's; 0 stands for a missing path.
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool Exists(const std::string& path) {
    struct stat st;
    // A link counts as existing even when its target is gone.
    return lstat(path.c_str(), &st) == 0;
}

// The delegated constructor runs first, so the old value is saved before the new one is set.
CEnvGuard::CEnvGuard(const char* name, const std::string& value) : CEnvGuard(name) {
    setenv(name, value.c_str(), 1);
}

CEnvGuard::CEnvGuard(const char* name) : m_Name(name) {
    if (const char* old = getenv(name)) {
        m_Had = true;
        // The value is copied before unsetenv, after which getenv's pointer may no longer be used.
        m_Old = old;
    }
    unsetenv(name);
}

CEnvGuard::~CEnvGuard() {
    // m_Had tells a variable that was set but empty from one that was not set at all.
    if (m_Had) setenv(m_Name.c_str(), m_Old.c_str(), 1);
    else unsetenv(m_Name.c_str());
}

}  // namespace velko::testing
