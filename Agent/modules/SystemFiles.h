#pragma once
// Which files the service may fetch by name, and how they are opened.
//
// A plain name is one file name (no "/", not "." or ".."), looked up directly in the account's
// configuration folder; the names of this product's log files (and their ".1" rotations) are
// found in the log folder when the configuration folder has no such file. The file is opened
// without following a final link and without waiting on a FIFO, and only a regular file is kept.
//
// Threads: any; nothing is shared.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velko {

// The log files the programs of this product write in the log folder.
const std::vector<std::string>& ProductLogNames();
bool IsProductLogName(const std::string& name);
// One file name: not empty, no "/", no NUL, not "." or "..".
bool IsSingleFileName(const std::string& name);

struct SOpenedFile {
    int fd = -1;       // open read-only, owned by the caller; -1 on failure
    int error = 0;     // errno value when fd is -1
    std::string path;  // the file's full path (for the replies and the chunk service)
};

// Opens name as the rules above say. Names that are not a single name, and files that are not
// regular, fail with EACCES without anything outside the two folders being opened.
SOpenedFile OpenSystemFile(const std::string& configurationFolder, const std::string& logFolder,
                           const std::string& name);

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

}  // namespace velko
