#pragma once
// Writes a flat zip archive (every member under its file name only, no folders) from a list of
// files, in process with libarchive: no program is run, so no file name can become a command.
//
// The archive is written to a temporary file beside the target and renamed over it once
// complete, so a reader never sees half an archive and an archive left over under the same
// name is replaced, never extended.
//
// Threads: any; blocks while it reads the files. Nothing is shared between calls.
#include <string>
#include <vector>

namespace velko {

struct SFlatZipResult {
    bool written = false;   // the archive is in place
    int added = 0;          // members written
    int skipped = 0;        // files missing, unreadable, not regular, or a repeated name
    std::string error;      // what failed when the archive could not be written
};

// Adds each file of `files` that opens (without following a final symbolic link) as a regular
// file, under its last path component; a name already in the archive is skipped, as are files
// that cannot be read. An empty archive is still written.
SFlatZipResult WriteFlatZip(const std::string& archivePath, const std::vector<std::string>& files);

}  // namespace velko
