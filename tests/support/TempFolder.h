#pragma once
// A private temporary folder for one test, removed with everything in it when the object goes,
// also when the test fails (folders a test left unwritable are made writable first). Files are
// written and read whole.
#include <sys/types.h>

#include <string>

namespace velko::testing {

class CTempFolder;
// The name older tests use.
using CTempDir = CTempFolder;

class CTempFolder {
public:
    // Below the temporary folder ($TMPDIR, else /tmp), or below base.
    CTempFolder();
    explicit CTempFolder(const std::string& base);
    ~CTempFolder();
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    // The folder's canonical path; empty when it could not be made.
    const std::string& Path() const { return m_Path; }
    std::string File(const std::string& relative) const { return m_Path + "/" + relative; }
    std::string operator/(const std::string& relative) const { return File(relative); }

    // Below the folder, creating the folders on the way; each returns the full path.
    std::string Write(const std::string& relative, const std::string& text) const;
    std::string MakeFolder(const std::string& relative) const;
    void Link(const std::string& relative, const std::string& target) const;

private:
    std::string m_Path;
};

bool WriteFile(const std::string& path, const std::string& data);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The lstat mode of path (type and permission bits), 0 when it does not exist.
mode_t ModeOf(const std::string& path);
// Whether path names anything, a dangling link too.
bool Exists(const std::string& path);

// Sets (or with no value removes) an environment variable and restores it on destruction.
class CEnvGuard {
public:
    CEnvGuard(const char* name, const std::string& value);
    explicit CEnvGuard(const char* name);
    ~CEnvGuard();
    CEnvGuard(const CEnvGuard&) = delete;
    CEnvGuard& operator=(const CEnvGuard&) = delete;

private:
    std::string m_Name;
    bool m_Had = false;
    std::string m_Old;
};

}  // namespace velko::testing
