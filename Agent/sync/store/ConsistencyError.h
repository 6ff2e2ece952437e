#pragma once
// An inconsistency of the sync database (a row that must exist is missing), as opposed to a
// failing statement (sqlite3x::database_error). The engine's exception policy tells the two
// apart.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace velko::sync {

// What a walk up the parents that meets an item twice reports.
inline constexpr char kParentCycle[] = "Sync item parent cycle";

class CConsistencyError : public std::runtime_error {
public:
    // what(): "<message> [itemId=<id> path=<path>]".
    CConsistencyError(const std::string& message, int64_t itemId, const std::string& path)
        : std::runtime_error(message + " [itemId=" + std::to_string(itemId) + " path=" + path + "]"),
          m_Message(message), m_ItemId(itemId), m_Path(path) {}

    const std::string& Message() const { return m_Message; }
    int64_t ItemId() const { return m_ItemId; }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Message;
    int64_t m_ItemId;
    std::string m_Path;
};

}  // namespace velko::sync
