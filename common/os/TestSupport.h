/*
 * Ties test state to object lifetime: constructors make a folder or change a variable, and
 * destructors undo it even when a test returns early. The free functions work on whole files and
 * report failure through their result, not through a test assertion.
 */
#pragma once
// Helpers for this folder's tests: a temporary folder removed afterwards, environment variables
// restored afterwards, small file writers and readers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/os/Files.h"

namespace velko::testing_os {

class CTempFolder {
public:
    // An empty TMPDIR counts as unset. mkdtemp writes the final name into pattern itself; if it
    // fails, m_Path stays empty and the destructor removes nothing.
    CTempFolder() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/velko-os-XXXXXX";
        if (mkdtemp(pattern.data())) m_Path = pattern;
    }
    ~CTempFolder() {
        if (!m_Path.empty()) RecursiveRemoveFolder(m_Path);
    }
    const std::string& Path() const { return m_Path; }
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

class CEnvGuard {
public:
    CEnvGuard(const char* name, const std::string& value) : m_Name(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = getenv(name)) m_Old = old;
        setenv(name, value.c_str(), 1);
    }
    ~CEnvGuard() {
        if (m_Old) setenv(m_Name.c_str(), m_Old->c_str(), 1);
        else unsetenv(m_Name.c_str());
    }

private:
    std::string m_Name;
    // Empty optional means the variable was not set, which differs from set to "": the first is
    // undone with unsetenv, the second with setenv.
    std::optional<std::string> m_Old;
};

// The lstat mode of path (type and permission bits), 0 when it does not exist.
inline mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Replaces existing content; a short write counts as failure.
inline bool WriteFile(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteExact(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return ok;
}

// Returns "" for a file that cannot be opened as well as for an empty one, so a test that must
// tell them apart needs another check.
inline std::string ReadFile(const std::string& path) {
    std::string result;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(n));
    close(fd);
    return result;
}

}  // namespace velko::testing_os
