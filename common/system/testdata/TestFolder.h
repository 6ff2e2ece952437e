/*
 * Makes a uniquely named folder on construction and deletes its whole tree on destruction, with
 * helpers that take paths relative to it and create missing parent folders.
 */
#pragma once
// A temporary folder for one test, removed with everything in it afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velko::testing {

class CTestFolder {
public:
    CTestFolder() {
        // mkdtemp replaces the six X's in place, so it needs this writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "velko-system-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        // The canonical form has no links, so it compares equal to paths that the tested code
        // resolves. On failure the path stays empty and the destructor removes nothing.
        m_Path = made ? std::filesystem::canonical(made).string() : std::string();
    }
    ~CTestFolder() {
        // With an error code, remove_all reports failures there and does not throw them out of the
        // destructor.
        std::error_code ignored;
        if (!m_Path.empty()) std::filesystem::remove_all(m_Path, ignored);
    }
    const std::string& Path() const { return m_Path; }

    // Writes text to a file below the folder, creating the folders on the way.
    std::string Write(const std::string& relative, const std::string& text) const {
        std::filesystem::path p = std::filesystem::path(m_Path) / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p.string();
    }
    std::string MakeFolder(const std::string& relative) const {
        std::filesystem::path p = std::filesystem::path(m_Path) / relative;
        std::filesystem::create_directories(p);
        return p.string();
    }
    void Link(const std::string& relative, const std::string& target) const {
        std::filesystem::path p = std::filesystem::path(m_Path) / relative;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_directory_symlink(target, p);
    }

private:
    std::string m_Path;
};

}  // namespace velko::testing
