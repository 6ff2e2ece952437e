#pragma once
// The members of the all-files support archive ("allfiles.zip" the service fetches from the agent,
// "allFiles.zip" the tray application writes for the user): an account's configuration folder's
// regular files, this product's logs with their ".1" rotations, and, when the caller passes them,
// the desktop programs' crash report files. WriteFlatZip (FlatZip.h) writes the archive.
//
// Threads: any; blocks while it lists the folder. Nothing is shared between calls.
#include <string>
#include <vector>

namespace velko {

// The log files the programs of this product write in the log folder, each followed by its
// ".1" rotation.
const std::vector<std::string>& ProductLogNames();
bool IsProductLogName(const std::string& name);

struct SAllFilesOptions {
    // Full paths added after the logs, in this order (the crash report files of the desktop
    // programs; the agent sends none).
    std::vector<std::string> crashFiles;
};

// The regular files directly inside folder (not hidden, no link, not archiveName, the archive
// being replaced), sorted by name; then every product log in logFolder (none for an empty
// logFolder; missing ones are skipped by the writer); then options.crashFiles.
std::vector<std::string> AllFilesList(const std::string& folder, const std::string& logFolder,
                                      const std::string& archiveName, const SAllFilesOptions& options = {});

}  // namespace velko
