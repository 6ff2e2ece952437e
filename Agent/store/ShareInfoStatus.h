#pragma once
// What the store engine asks of the file-system module's share storage: whether the inventory
// knows a file (0: neither pending nor on the service; 1: no database or a database error; 2, 3,
// 4: pending new, modified, obsolete; 5: on the service). The module installs the query while
// it holds a share storage and withdraws it when it halts; without one the engine goes by the
// storage configuration alone.
//
// Threads: installing and asking may happen on any thread; the query itself takes the share
// storage's own locks.
#include <functional>
#include <string>

namespace velko {

using TShareInfoStatusQuery = std::function<int(const std::string& path)>;

// Null withdraws the query.
void SetShareInfoStatusQuery(TShareInfoStatusQuery query);
// False when no share storage answers; otherwise its status of the path.
bool ShareInfoStatusOf(const std::string& path, int& status);

}  // namespace velko
