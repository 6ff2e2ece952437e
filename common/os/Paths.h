#pragma once
// The agent's path vocabulary: a component view of a path and free functions that split, join
// and normalise "/"-separated byte-string paths. "~" stands for the value of HOME.
#include <map>
#include <string>
#include <vector>

namespace velko {

// Component view of a path string. Holds a reference: the string must outlive the parsed path
// and stay unchanged while it is used.
class CParsedPath {
public:
    // Absolute paths are parsed from offset 1, so the leading "/" belongs to no component.
    CParsedPath(const std::string& path, unsigned start);

    size_t ComponentCount() const { return m_Offsets.empty() ? 0 : m_Offsets.size() - 1; }
    std::string GetComponent(size_t i) const;
    bool ContainsComponent(const std::string& name) const;
    // The path must have at least one component.
    std::string GetLast() const;
    bool IsHidden() const;
    // Looks at the whole string, not only the parsed part: bytes 1-8 and 10-25.
    bool ContainsUnprintableAscii() const;

    const std::string& Path() const { return m_Path; }
    const std::vector<unsigned>& Offsets() const { return m_Offsets; }

private:
    const std::string& m_Path;
    // Start of each component, then one end mark (one past the separator position).
    std::vector<unsigned> m_Offsets;
};

std::string GetLastPathComponent(const std::string& path);
std::string RemoveLastPathComponent(const std::string& path);
std::string GetFilenameExtension(const std::string& name);
void RemoveLastSlashFromPath(std::string& path);
std::string NormalizePath(const std::string& path);
std::vector<std::string> SplitPath(const std::string& path);
bool SplitPath(const std::string& path, std::string& folder, std::string& name);
std::string CreatePath(const std::string& parent, const std::string& name);
std::string ExpandTildeInPath(const char* path);
std::string ExpandTildeInPath(const std::string& path);
std::string AbbreviateTildeInPath(const std::string& path);
// Symbolic links, "." and ".." resolved by the system; the input unchanged when that fails.
std::string GetAbsolutePath(const std::string& path);
std::string ExpandPropertiesInPath(const std::map<std::string, std::string>& properties,
                                   const std::string& path);

}  // namespace velko
