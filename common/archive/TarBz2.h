#pragma once
// Writes a bzip2-compressed tar archive in process with libarchive (the crash and bug report
// archives): no program is run, so no file name can become a command.
//
// A member's file is opened without following a final symbolic link: a link is stored as a link
// (its target text, nothing it points to), so an archive never carries a file from outside the
// folders its members were chosen from. Folders, devices and FIFOs are skipped.
//
// The archive is written to archivePath itself (created or truncated, not through a final link);
// a caller that must never show half an archive writes to a temporary name and renames it.
//
// Threads: any; blocks while it reads the files. Nothing is shared between calls.
#include <string>
#include <vector>

#include "common/base/Result.h"

namespace velko {

struct STarMember {
    std::string path;  // the file to read
    std::string name;  // its name inside the archive (relative, no "..")
};

struct STarResult {
    int added = 0;                     // members written
    std::vector<std::string> skipped;  // paths that were missing, unreadable or of another type
};

// Fails (and removes what it wrote) when the archive itself cannot be written; a member that
// cannot be read is skipped and named in the result.
CResult<STarResult> WriteTarBz2(const std::string& archivePath, const std::vector<STarMember>& members);

}  // namespace velko
