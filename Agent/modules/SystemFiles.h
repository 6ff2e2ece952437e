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

#include "common/archive/AllFiles.h"       // ProductLogNames, IsProductLogName
#include "common/data/DatabaseSnapshot.h"  // SOpenedFile, SnapshotDatabase

namespace velko {

// One file name: not empty, no "/", no NUL, not "." or "..".
bool IsSingleFileName(const std::string& name);

// Opens name as the rules above say. Names that are not a single name, and files that are not
// regular, fail with EACCES without anything outside the two folders being opened.
SOpenedFile OpenSystemFile(const std::string& configurationFolder, const std::string& logFolder,
                           const std::string& name);

}  // namespace velko
