/*
 * Reads the deployed team key, packs the diagnostic archive and empties an account's folder. The
 * functions keep no state between them; each returns its outcome, and failures are reported in the
 * result or the log instead of being thrown here. The key and the clean-up both open their target
 * first and then work through that descriptor, so a path exchanged in the meantime does not
 * redirect them. The archive goes to the desktop folder unless the caller names a path.
 */
#include "client/statusapp/AccountFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "client/common/ProgramConfig.h"
#include "client/common/SystemHelpers.h"
#include "client/common/reports/CrashReportFiles.h"
#include "common/archive/AllFiles.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"
#include "common/os/RemoveTree.h"
#include "common/runtime/FatalSignal.h"
#include "common/runtime/StatePaths.h"

namespace velko::client {
namespace {

// 65536 bytes. Checked against the file's size first and again while reading, because the file can
// grow in between.
constexpr size_t kMaxTeamKey = 64 * 1024;

// stat follows links, so a link to a folder counts as one.
bool IsExistingFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string HomeFolder() {
    const char* home = getenv("HOME");
    // An unset or relative HOME gives "/", so the result is an absolute path in every case.
    return home && home[0] == '/' ? home : std::string("/");
}

bool EndsWith(const std::string& text, const std::string& end) {
    // The length is compared first, since the subtraction would wrap around for a text shorter
    // than its ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void TeamKeyNotFound(const std::string& path, const std::string& reason) {
    VLOG(3, "INFO: Team key not found at " << path << "\n" << reason);
}

}  // namespace

std::optional<std::string> TeamKey(const std::string& path, const STeamKeyRule& rule) {
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // hanging on a FIFO without a writer; the regular-file check then turns the FIFO away.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        TeamKeyNotFound(path, strerror(errno));
        return std::nullopt;
    }
    // Judged on the opened file, so a file swapped in after the check is never read.
    struct stat st {};
    std::string refusal;
    if (fstat(fd, &st) != 0) refusal = strerror(errno);
    else if (!S_ISREG(st.st_mode)) refusal = "not a regular file";
    else if (st.st_uid != rule.owner) refusal = "refused: owned by uid " + std::to_string(st.st_uid);
    else if (st.st_mode & (S_IWGRP | S_IWOTH)) refusal = "refused: writable by others";
    else if (st.st_size > static_cast<off_t>(kMaxTeamKey)) refusal = "refused: too large";
    std::string key;
    if (refusal.empty()) {
        char buffer[4096];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            // A signal can interrupt the read before any data arrives; that is no error, so it is
            // tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) refusal = strerror(errno);
            if (n <= 0) break;
            key.append(buffer, static_cast<size_t>(n));
            if (key.size() > kMaxTeamKey) {
                refusal = "refused: too large";
                break;
            }
        }
    }
    close(fd);
    if (!refusal.empty()) {
        TeamKeyNotFound(path, refusal);
        return std::nullopt;
    }
    // Only line feeds go, so "AB12\nCD34\n" becomes "AB12CD34" while blanks and carriage returns
    // stay. An empty file yields an empty key, not nullopt.
    key.erase(std::remove(key.begin(), key.end(), '\n'), key.end());
    return key;
}

std::string DesktopFolder(const std::function<std::string()>& desktopQuery) {
    std::string answer = desktopQuery ? desktopQuery() : runTaskWithArguments("/usr/bin/xdg-user-dir", {"DESKTOP"});
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    if (!answer.empty() && answer[0] == '/' && IsExistingFolder(answer)) return answer;
    const std::string home = HomeFolder();
    if (IsExistingFolder(home + "/Desktop")) return home + "/Desktop";
    return home;
}

SAllFilesZipResult CreateAllFilesZip(const std::optional<std::string>& archivePath) {
    SAllFilesZipResult result;
    result.path = archivePath ? *archivePath : DesktopFolder() + "/allFiles.zip";
    SAllFilesOptions options;
    const std::string crashFolder = GetCrashReportsFolder();
    if (!crashFolder.empty()) options.crashFiles = reports::CrashFilesIn(crashFolder, {});
    const std::vector<std::string> files =
        AllFilesList(GetConfigurationNsPath(), GetLogFolder(), GetLastPathComponent(result.path), options);
    std::ostringstream list;
    // The stream position is 0 only before the first name, so the blanks fall between names and
    // not in front.
    for (const std::string& file : files) list << (list.tellp() > 0 ? " " : "") << file;
    VLOG(3, "INFO: generating allfiles.zip: " << result.path << " " << list.str());
    result.archive = WriteFlatZip(result.path, files);
    VLOG(3, "INFO: allfiles.zip generated: " << (result.archive.written ? "written, " : "failed, ")
                                              << result.archive.added << " files, " << result.archive.skipped
                                              << " skipped" << (result.archive.error.empty() ? "" : ", ")
                                              << result.archive.error);
    return result;
}

SAccountCleanup RemoveAccountOwnFiles(const std::string& accountFolder, ECleanup what) {
    SAccountCleanup result;
    int folderFd = open(accountFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) {
        int error = errno;
        struct stat st {};
        // O_DIRECTORY answers a link with ENOTDIR: say what it is.
        if (error == ENOTDIR && lstat(accountFolder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) error = ELOOP;
        // A folder that does not exist has nothing to remove and counts as success.
        result.error = error == ENOENT ? 0 : error;
        return result;
    }
    std::vector<std::string> names;
    // closedir also closes the descriptor it was given, so the listing gets a duplicate and
    // folderFd stays open for the removals. Names are collected first so that nothing is deleted
    // while the directory is being read.
    if (int listFd = dup(folderFd); listFd >= 0) {
        if (DIR* dir = fdopendir(listFd)) {
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(std::move(name));
            }
            closedir(dir);
        } else {
            result.error = errno;
            close(listFd);
        }
    } else {
        result.error = errno;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st {};
        // An entry that has vanished since the listing ends up in neither list.
        if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool folder = S_ISDIR(st.st_mode);
        // The folder names protect folders only: a folder "account_2" stays, a plain file
        // "account_2" is removed. Links stay in both modes.
        const bool keep = S_ISLNK(st.st_mode) || (what == ECleanup::kKeepSettings && EndsWith(name, ".plist")) ||
                          (folder && (name.compare(0, 8, "account_") == 0 || name == "Local"));
        if (keep) {
            result.kept.push_back(name);
            continue;
        }
        if (int rc = RemoveTreeAt(folderFd, name, false); rc != 0) {
            VLOG(1, "Could not remove " << accountFolder << "/" << name << ": " << strerror(rc));
            // Keeps the first error, including one from the listing, while the loop goes on with
            // the other entries.
            if (result.error == 0) result.error = rc;
            continue;
        }
        result.removed.push_back(name);
    }
    close(folderFd);
    return result;
}

}  // namespace velko::client
