#pragma once
// Consistent copies of SQLite databases that other connections may be writing: VACUUM INTO
// writes the committed content (write-ahead log included) compacted into a new file, so a copy
// never holds half a transaction and the source is only read.
//
// A database whose owner holds it with locking_mode=EXCLUSIVE cannot be read by anyone else:
// such a copy fails as busy (SQLITE_BUSY -> EBUSY) once the busy time-out has passed, and
// only the owner's own connection could make it (DatabaseSnapshotWriter).
//
// The copy's connection knows the sync database's "utf8ci" comparison, so its indexes are rebuilt
// in the order the agent reads them.
//
// Threads: any; blocks while it copies. Nothing is shared between calls.
#include <functional>
#include <optional>
#include <string>

#include "common/base/Result.h"

namespace velko {

struct SOpenedFile {
    int fd = -1;       // open read-only, owned by the caller; -1 on failure
    int error = 0;     // errno value when fd is -1
    std::string path;  // the file's full path (for the replies and the chunk service)
};

// Writes the database at databasePath to target with VACUUM INTO on a connection of the
// database's owner: nullopt when no owner holds that database open, else whether it worked.
using DatabaseSnapshotWriter = std::function<std::optional<bool>(const std::string& databasePath,
                                                                 const std::string& target)>;

// Writes a consistent copy of the SQLite database at databasePath (committed content,
// write-ahead log included) with VACUUM INTO to a new private file, opens it and unlinks it:
// the returned descriptor is the only reference. The owner's writer makes the copy when it holds
// the database (an owner may hold it exclusively, so that no other connection can read it);
// otherwise a read-only connection of our own does, and the source is only read.
SOpenedFile SnapshotDatabase(const std::string& databasePath, const std::string& temporaryFolder,
                             const DatabaseSnapshotWriter& owner = {});

// Writes the compacted copy to target (which must not exist yet) through a read-only connection
// of our own, waiting at most busyTimeoutMs for a writer's lock. The error's code is an errno
// value: EBUSY when another connection holds the database (an exclusive owner), ENOENT when it
// cannot be opened, EIO otherwise. A failed copy leaves no target behind.
CResult<void> SnapshotDatabaseTo(const std::string& databasePath, const std::string& target,
                                 int busyTimeoutMs = 5000);

}  // namespace velko
