#pragma once
// Stand-in of the command that restores a changed file from a root's trash once its content is
// known: the trash file's path and the content key (signature, else md5) it waits for. Replaced,
// not extended, when the sync commands land.
#include <string>

namespace velko::sync {

class CUndeleteCommand {
public:
    static constexpr const char* KIND = "UndeleteCommand";

    CUndeleteCommand(std::string path, std::string contentKey)
        : m_Path(std::move(path)), m_ContentKey(std::move(contentKey)) {}
    const char* Kind() const { return KIND; }
    const std::string& Path() const { return m_Path; }

    std::string m_Path;
    std::string m_ContentKey;
};

}  // namespace velko::sync
