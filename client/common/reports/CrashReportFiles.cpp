/*
 * Packs crash files, logs and database copies into one tar.bz2 archive and works out its names on
 * disk and on the crash server. An archive starts as a ".pending" file and takes its final name
 * only when it is written; CollectArchives uses that suffix to tell ready archives from
 * interrupted ones. Crash files are deleted last, after the rename, so a failed build can be
 * repeated. The functions keep no changing state between calls: the folder itself is the record,
 * and isQueued, where given, spares files that wait for upload.
 */
#include "client/common/reports/CrashReportFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <fnmatch.h>

#include "common/archive/TarBz2.h"
#include "common/base/Logger.h"
#include "common/os/FileSystem.h"
#include "common/data/DatabaseSnapshot.h"
#include "common/text/Strings.h"

namespace velko::reports {
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
// The size test comes first: without it the unsigned subtraction would wrap for a text shorter
// than the suffix.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
// lstat looks at the entry itself, so a symbolic link with a missing target still counts as a
// taken name.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}
bool IsRegular(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Names directly inside folder, in name order ("." and ".." left out; none for a folder that
// cannot be read).
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    (void)os::ListFolderEntries(names, folder, nullptr);
    return names;
}

std::string LastComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Clears one level only, which fits the flat scratch folder of BuildCrashArchive; rmdir fails
// while anything is left inside.
void RemoveTree(const std::string& folder) {
    for (const std::string& name : Names(folder)) unlink((folder + "/" + name).c_str());
    rmdir(folder.c_str());
}

}  // namespace

SReportTypeInfo ReportTypeInfo(long type) {
    switch (type) {
        case kBugReport: return {"bugreport", "bug%20reports/mac"};
        case kDatabaseRebuildReport: return {"dbrebuild", "db%20rebuilds/mac"};
        default: return {"crash", "mac"};
    }
}

std::string ReportUserPart(const SReportUser& user) {
    return user.userId.empty() ? user.userName : user.userId + "_" + user.email;
}

std::string RemoteFileName(const SReportUser& user, long type, long long timestamp) {
    return ReportUserPart(user) + "_" + ReportTypeInfo(type).kindWord + "_" + std::to_string(timestamp) + ".tar.bz2";
}

// The folder from ReportTypeInfo is escaped already and goes in as it is; a second pass would turn
// "%20" into "%2520". Escaping turns slashes in the user part into "%2F", so it stays within one
// path component.
std::string RemotePath(const SReportUser& user, long type, long long timestamp) {
    const SReportTypeInfo info = ReportTypeInfo(type);
    return std::string("/crashlogs/") + info.remoteFolder + "/" + PercentEncodeQueryComponent(kProductVersion) + "/" +
           PercentEncodeQueryComponent(kProductAbbreviation) + "/" +
           PercentEncodeQueryComponent(ReportUserPart(user)) + "_" + info.kindWord + "_" + std::to_string(timestamp) +
           ".tar.bz2";
}

const std::vector<std::string>& CrashFilePrefixes() {
    // The settings program is a program of its own here (no host application to crash with).
    static const std::vector<std::string> prefixes = {"zmrAgent", "Brimo Quillfen", "Orsetta", "zmrPreferencePane"};
    return prefixes;
}

// The prefix is tested on the bare name, isQueued on the full path; an empty isQueued counts every
// file as not queued. Archives begin with "Quillfen", which matches none of the prefixes.
std::vector<std::string> CrashFilesIn(const std::string& folder,
                                      const std::function<bool(const std::string&)>& isQueued) {
    std::vector<std::string> files;
    for (const std::string& name : Names(folder)) {
        const bool ours = std::any_of(CrashFilePrefixes().begin(), CrashFilePrefixes().end(),
                                      [&](const std::string& prefix) { return StartsWith(name, prefix); });
        const std::string path = folder + "/" + name;
        if (ours && !(isQueued && isQueued(path))) files.push_back(path);
    }
    return files;
}

std::string NextArchiveName(const std::string& folder) {
    std::string path = folder + "/" + kArchiveBaseName + ".tar.bz2";
    // Each round replaces a taken name by the next: with the plain name, " 1" and " 2" present, n
    // = 3 yields " 3", which is free and ends the loop. After n = 11 there is no further look, and
    // the rename in BuildCrashArchive replaces that archive.
    for (int n = 1; n <= 11 && Exists(path); ++n)
        path = folder + "/" + kArchiveBaseName + " " + std::to_string(n) + ".tar.bz2";
    return path;
}

void DeleteCrashFiles(const std::vector<std::string>& files, const std::function<bool(const std::string&)>& isQueued) {
    for (const std::string& file : files)
        if (!(isQueued && isQueued(file)) && unlink(file.c_str()) != 0 && errno != ENOENT)
            VLOG(1, "Failed to delete crash file " << file << ": " << strerror(errno));
}

std::vector<std::string> CollectArchives(const std::string& folder) {
    std::vector<std::string> ready;
    for (const std::string& name : Names(folder)) {
        if (!StartsWith(name, kArchiveBaseName)) continue;
        const std::string path = folder + "/" + name;
        // A name ending in ".tar.bz2.pending" fails this test, so a half-written archive cannot be
        // returned as ready.
        if (EndsWith(name, ".tar.bz2")) {
            ready.push_back(path);
        } else if (EndsWith(name, ".tar.bz2.pending")) {
            // Its writing was interrupted: half an archive is never sent.
            VLOG(1, "Deleting interrupted crash report " << path);
            unlink(path.c_str());
        }
    }
    return ready;
}

CResult<SCrashArchive> BuildCrashArchive(const SCrashArchiveSources& sources,
                                         const std::function<bool(const std::string&)>& isQueued) {
    SCrashArchive result;
    result.path = NextArchiveName(sources.reportsFolder);
    const std::string pending = result.path + ".pending";
    std::string scratch = sources.reportsFolder + "/.crash-report-XXXXXX";
    // mkdtemp overwrites the six X in place, so scratch must be a writable buffer and holds the
    // real folder name afterwards.
    if (!mkdtemp(scratch.data())) return PosixError("create scratch folder in " + sources.reportsFolder, errno);

    std::vector<STarMember> members;
    std::vector<std::string> removeAfter;
    // Without the emptiness test, an unset logPath would make the second candidate a bare ".1" in
    // the working directory.
    for (const std::string& log : {sources.logPath, sources.logPath + ".1"})
        if (!sources.logPath.empty() && IsRegular(log)) members.push_back({log, LastComponent(log)});

    // Databases: compacted copies, taken through SQLite so that a copy never holds half a
    // transaction; the agent's files are only read.
    auto addDatabase = [&](const std::string& name, bool removeSource) {
        const std::string source = sources.configurationFolder + "/" + name;
        const std::string copy = scratch + "/" + name;
        CResult<void> copied = SnapshotDatabaseTo(source, copy, sources.busyTimeoutMs);
        if (copied) {
            members.push_back({copy, name});
        } else if (copied.Error().code == EBUSY) {
            VLOG(1, "Crash report: " << source << " is held by a running agent, left out");
            result.leftOut.push_back(source);
            return;
        } else {
            VLOG(1, "Crash report: no compacted copy of " << source << ": " << copied.Error().Text());
            // A damaged database is what a ".core" file usually is: it goes in as it is.
            if (removeSource) members.push_back({source, name});
        }
        // Only noted here; the unlink waits until the archive has its final name. The busy case
        // returned earlier, so a held ".core" file is not deleted.
        if (removeSource) removeAfter.push_back(source);
    };
    const std::set<std::string> configNames = Names(sources.configurationFolder);
    // fnmatch has to match the whole name, so "shareinfo_1.db.core" fits the second pattern but
    // not the first, and no file is added twice.
    const struct {
        const char* pattern;
        bool removeSource;
    } kDatabases[] = {{"shareinfo_*.db", false}, {"shareinfo_*.db.core", true}, {"sync_*.db", false}};
    for (const auto& kind : kDatabases)
        for (const std::string& name : configNames)
            if (fnmatch(kind.pattern, name.c_str(), FNM_PERIOD) == 0 &&
                IsRegular(sources.configurationFolder + "/" + name))
                addDatabase(name, kind.removeSource);

    for (const std::string& crash : sources.crashFiles) members.push_back({crash, LastComponent(crash)});

    CResult<STarResult> written = WriteTarBz2(pending, members);
    // The copies are needed until the archive is written; removing them before the error check
    // covers both outcomes.
    RemoveTree(scratch);
    if (!written) return written.Error();
    for (const std::string& skipped : written->skipped) VLOG(1, "Crash report: " << skipped << " not archived");
    if (rename(pending.c_str(), result.path.c_str()) != 0) {
        // unlink may change errno, so the rename's error is saved first.
        const int error = errno;
        unlink(pending.c_str());
        return PosixError("rename " + pending, error);
    }
    for (const std::string& path : removeAfter) unlink(path.c_str());
    DeleteCrashFiles(sources.crashFiles, isQueued);
    return result;
}

}  // namespace velko::reports
