#pragma once
// The crash report files of the desktop programs: where the programs' crash files lie, the
// names of the archives that carry them, the archive's members, and the remote names the
// archives get on the crash server.
//
// Threads: any; blocks while it reads and writes files. Nothing is shared between calls.
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/base/Result.h"

namespace velko::reports {

// Report types and their places on the server.
enum EReportType : long { kCrashReport = 0, kBugReport = 1, kDatabaseRebuildReport = 2 };
struct SReportTypeInfo {
    const char* kindWord;      // in the remote file name
    const char* remoteFolder;  // below "crashlogs/", already percent-escaped
};
// Any other type is treated like a crash report.
SReportTypeInfo ReportTypeInfo(long type);

inline constexpr const char* kProductVersion = "8.4.2.3";
inline constexpr const char* kProductAbbreviation = "zmr";
inline constexpr const char* kArchiveBaseName = "Quillfen Crash Report";

// Whose report it is: the default account's settings.
struct SReportUser {
    std::string userId;
    std::string email;
    std::string userName;
};
// "<userId>_<email>" when a user id is set, else the user name.
std::string ReportUserPart(const SReportUser& user);

// "<user part>_<kind word>_<timestamp>.tar.bz2" (not escaped).
std::string RemoteFileName(const SReportUser& user, long type, long long timestamp);
// "/crashlogs/<folder>/<version>/<abbreviation>/<name>" with version, abbreviation and the user
// part percent-escaped (UTF-8), ready to follow "ftp://host".
std::string RemotePath(const SReportUser& user, long type, long long timestamp);

// The programs whose crash files are reported, by the start of the file names their handlers
// write ("zmrAgent_...crash").
const std::vector<std::string>& CrashFilePrefixes();

// Entries directly inside folder whose names begin with one of the prefixes and for which
// isQueued answers false; in name order.
std::vector<std::string> CrashFilesIn(const std::string& folder,
                                      const std::function<bool(const std::string&)>& isQueued);

// The next free archive name in folder: "Quillfen Crash Report.tar.bz2", else with " 1" ... " 11"
// before ".tar.bz2"; the name with 11 is used even when it exists.
std::string NextArchiveName(const std::string& folder);

// What goes into one crash archive.
struct SCrashArchiveSources {
    std::string reportsFolder;             // where the archive is made
    std::string logPath;                   // the agent's log; its ".1" goes along
    std::string configurationFolder;       // shareinfo_*.db, shareinfo_*.db.core, sync_*.db
    std::vector<std::string> crashFiles;   // full paths
    int busyTimeoutMs = 0;                 // how long a database copy waits for a writer's lock
};

struct SCrashArchive {
    std::string path;                  // the archive, renamed from its ".pending" name
    std::vector<std::string> leftOut;  // databases that a running agent holds
};

// Builds the archive (".pending" while written, then renamed). Databases go in as compacted
// copies (VACUUM INTO, so the agent's own files are only read); a database a running agent holds
// exclusively is left out with a log line. The "shareinfo_*.db.core" files are removed once
// archived, as are the crash files (unless isQueued). Fails when the archive cannot be written;
// the pending file is then removed and the crash files stay for the next check.
CResult<SCrashArchive> BuildCrashArchive(const SCrashArchiveSources& sources,
                                         const std::function<bool(const std::string&)>& isQueued = {});

// Deletes each path for which isQueued answers false.
void DeleteCrashFiles(const std::vector<std::string>& files, const std::function<bool(const std::string&)>& isQueued);

// The folder's archives: the ready ones (".tar.bz2", in name order) are returned; interrupted ones
// (".tar.bz2.pending") are deleted.
std::vector<std::string> CollectArchives(const std::string& folder);

}  // namespace velko::reports
