#pragma once
// The temporaries of downloads under way (".<name>.part-<16 hex digits>" beside the file they
// become), listed one path a line in a small file of the account's settings folder while they
// exist, so that the ones a killed agent left behind are removed at the next start, exactly
// those and without walking the backed-up folders they lie in.
//
// Threads: any; one process-wide lock guards the list. Failures to write the list are logged and
// otherwise ignored (the download itself goes on).
#include <string>

namespace velko::partial_files {

// The list file (the transfer module sets the account's "partial_downloads" at its start);
// until it is set nothing is listed.
void SetListPath(const std::string& path);
// Whether name has the temporaries' exact form.
bool IsTemporaryName(const std::string& name);
void Add(const std::string& path);
void Remove(const std::string& path);
// At start: removes every listed temporary that is still a regular file of that form, then
// empties the list. Returns how many files were removed.
int RemoveLeftovers();

}  // namespace velko::partial_files
