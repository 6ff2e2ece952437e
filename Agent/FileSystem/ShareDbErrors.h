#pragma once
// The exceptions of the share-info database besides sqlite3x::database_error.
//
// DbError: stored data that must not occur (a status out of range, a broken parent chain).
// The owner records it with CShareDb::SetDbError, which asks for the file to be rebuilt.
// UpdateLogicException: the pending-update logic found an inconsistency; it is recorded as an
// error without the rebuild mark. CHECK_LOGIC logs the failed check's source and line at level 2
// before throwing it; nothing done before the check is undone.
#include <stdexcept>
#include <string>

namespace velko {

class DbError : public std::runtime_error {
public:
    explicit DbError(const std::string& message) : std::runtime_error(message) {}
};

class UpdateLogicException : public std::runtime_error {
public:
    UpdateLogicException() : std::runtime_error(std::string()) {}
};

// Logs "CHECK_LOGIC failed: <source>:<line>" (and " [<path>]" when a path is given), then throws
// UpdateLogicException.
[[noreturn]] void CheckLogicFailed(const char* source, int line, const std::string* path);

}  // namespace velko

// The failure names the checking file by its path from the source root without the extension
// ("Agent/FileSystem/UpdateDb").
#define CHECK_LOGIC(condition)                                                    \
    do {                                                                          \
        if (!(condition)) ::velko::CheckLogicFailed(__FILE__, __LINE__, nullptr); \
    } while (0)
#define CHECK_LOGIC_PATH(condition, path)                                         \
    do {                                                                          \
        if (!(condition)) {                                                       \
            const std::string velko_check_path_(path);                            \
            ::velko::CheckLogicFailed(__FILE__, __LINE__, &velko_check_path_); \
        }                                                                         \
    } while (0)
