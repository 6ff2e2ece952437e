/*
 * Gives the master project folder its icon and sidebar entry, and reads back what is already
 * there. CheckMasterProjectFolderIcon and ReplaceMasterProjectFolderIcon hold g_CheckMutex; the
 * other functions take no lock. An icon goes two ways, through GIO metadata and through a
 * .directory file edited line by line, and a read prefers the metadata. Bookmarks are read as
 * lines, matched by resolved path and written back whole. Both files are written under a temporary
 * name and then renamed, so a reader sees the old content or the new, not half of it.
 */
#include "client/statusapp/syncerrors/MasterFolderIcon.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::statusapp {

namespace {

// Two checks may run at once on the thread pool: one at a time reads and rewrites the bookmarks.
std::mutex g_CheckMutex;

bool IsExistingFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ResolvedBookmarkPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer)) return buffer;
    // A path that does not resolve, such as a deleted folder, falls back to its text without
    // trailing slashes: "/a/b//" gives "/a/b", and "/" stays.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The local path a bookmark line names; none for other schemes and undecodable lines.
std::optional<std::string> LinePath(const std::string& line) {
    const std::string uri = line.substr(0, line.find(' '));
    if (uri.rfind("file://", 0) != 0) return std::nullopt;
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!path) return std::nullopt;
    std::string result(path);
    g_free(path);
    return result;
}

bool ReadLines(const std::string& file, std::vector<std::string>& lines) {
    std::ifstream in(file);
    if (!in) return false;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return true;
}

bool WriteLines(const std::string& file, const std::vector<std::string>& lines) {
    const size_t slash = file.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = file.substr(0, slash);
        g_mkdir_with_parents(folder.c_str(), 0700);
    }
    const std::string temporary = file + ".velko-tmp";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (!out) return false;
    bool ok = true;
    for (const std::string& line : lines) ok = ok && std::fprintf(out, "%s\n", line.c_str()) >= 0;
    // The data is forced to disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    ok = ok && std::fflush(out) == 0 && fsync(fileno(out)) == 0;
    ok = std::fclose(out) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), file.c_str()) != 0) {
        std::remove(temporary.c_str());
        VLOG(1, "Could not write the bookmarks file " << LogText(file));
        return false;
    }
    return true;
}

constexpr char kDirectoryFile[] = ".directory";
constexpr char kDesktopEntryGroup[] = "[Desktop Entry]";
// A folder's settings file is small; a larger one is left alone.
constexpr size_t kMaxDirectoryFileBytes = 64 * 1024;

// The lines of folder/.directory: false when it is missing, not a regular file (a link is not
// followed), too large or unreadable.
bool ReadDirectoryFile(int folder, std::vector<std::string>& lines) {
    // O_NONBLOCK keeps the open from waiting when the name is a FIFO with no writer; the S_ISREG
    // test then rejects it.
    const int fd = openat(folder, kDirectoryFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    std::string text;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxDirectoryFileBytes;
    if (ok) {
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            // The limit is tested again while reading, because the file may grow after fstat.
            if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxDirectoryFileBytes) {
                ok = false;
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (!ok) return false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return true;
}

bool IsGroupHeader(const std::string& line) { return !line.empty() && line.front() == '['; }
bool IsIconLine(const std::string& line) { return line.rfind("Icon=", 0) == 0; }

// The Icon= value of the [Desktop Entry] group; none when there is none.
std::optional<std::string> DirectoryFileIcon(const std::string& folder) {
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    std::vector<std::string> lines;
    const bool read = ReadDirectoryFile(dir, lines);
    close(dir);
    if (!read) return std::nullopt;
    bool inEntry = false;
    for (const std::string& line : lines) {
        // Only the exact header line opens the group, and any other header ends it. 5 is the
        // length of "Icon=", so "Icon=old" gives "old" and an empty value counts as no icon.
        if (IsGroupHeader(line)) inEntry = line == kDesktopEntryGroup;
        else if (inEntry && IsIconLine(line) && line.size() > 5) return line.substr(5);
    }
    return std::nullopt;
}

// Sets Icon= in the folder's .directory (KDE's file managers read it), keeping its other groups
// and lines. The file is written beside itself and renamed over the old one, so a link in its
// place is replaced, never written through.
bool SetDirectoryFileIcon(const std::string& folder, const std::string& iconFile) {
    // A line break in the path would end the Icon= line early and put the rest into the file as
    // lines of their own.
    if (iconFile.find('\n') != std::string::npos || iconFile.find('\r') != std::string::npos) return false;
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    std::vector<std::string> lines;
    ReadDirectoryFile(dir, lines);
    const std::string iconLine = "Icon=" + iconFile;
    bool inEntry = false, done = false;
    for (size_t i = 0; i < lines.size() && !done; ++i) {
        if (IsGroupHeader(lines[i])) {
            if (inEntry) {  // the group ends without an Icon= line
                // For "[Desktop Entry]", "Comment=x", "[Dolphin]" the line goes in at index 2,
                // before "[Dolphin]". lines[i] is then the new line itself, so inEntry turns false
                // below, which no longer matters because done ends the loop.
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), iconLine);
                done = true;
            }
            inEntry = lines[i] == kDesktopEntryGroup;
        } else if (inEntry && IsIconLine(lines[i])) {
            lines[i] = iconLine;
            done = true;
        }
    }
    if (!done && inEntry) {
        lines.push_back(iconLine);
    } else if (!done) {
        // No entry group at all, so one goes in front. A file with "[Dolphin]" and "ViewMode=1"
        // now has four lines and gets a blank one at index 2; an empty file has just the two new
        // lines and needs none.
        lines.insert(lines.begin(), {std::string(kDesktopEntryGroup), iconLine});
        if (lines.size() > 2) lines.insert(lines.begin() + 2, std::string());
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";

    char temporary[] = ".directory.velko-XXXXXX";
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        // sizeof counts the closing null, so the loop covers indexes 17 to 22 of the 24 bytes, the
        // six X characters. The bound 36 is exclusive and matches 26 letters and 10 digits.
        for (size_t i = sizeof temporary - 7; i < sizeof temporary - 1; ++i)
            temporary[i] = kLetters[static_cast<size_t>(g_random_int_range(0, 36))];
        fd = openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // O_EXCL makes a taken name fail with EEXIST, the one error for which another random name
        // helps.
        if (fd < 0 && errno != EEXIST) break;
    }
    bool ok = fd >= 0;
    // write may take only part of the text, so the loop goes on from what was written; zero bytes
    // counts as a failure instead of looping forever.
    for (size_t written = 0; ok && written < text.size();) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<size_t>(n);
    }
    if (fd >= 0) {
        ok = ok && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
        ok = ok && renameat(dir, temporary, dir, kDirectoryFile) == 0;
        if (!ok) unlinkat(dir, temporary, 0);
    }
    close(dir);
    if (!ok) VLOG(2, "The master project folder's .directory was not written: " << LogText(folder));
    return ok;
}

}  // namespace

std::string GtkBookmarksPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored like an unset one. With HOME unset as well the result
    // is "/.config/gtk-3.0/bookmarks".
    std::string base = config && *config == '/' ? config : std::string();
    if (base.empty()) {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.config";
    }
    return base + "/gtk-3.0/bookmarks";
}

std::optional<std::string> FolderCustomIcon(const std::string& folder) {
    std::optional<std::string> icon = FolderMetadataIcon(folder);
    return icon ? icon : DirectoryFileIcon(folder);
}

bool SetFolderCustomIcon(const std::string& folder, const std::string& iconFile) {
    // Both: GTK's file managers read the metadata, KDE's the .directory file.
    const bool metadata = SetFolderMetadataIcon(folder, iconFile);
    // Both results are taken before the ||, which would otherwise skip the .directory file once
    // the metadata succeeded.
    const bool directory = SetDirectoryFileIcon(folder, iconFile);
    return metadata || directory;
}

std::optional<std::string> FolderMetadataIcon(const std::string& folder) {
    GFile* file = g_file_new_for_path(folder.c_str());
    GError* error = nullptr;
    GFileInfo* info = g_file_query_info(file, kCustomIconAttribute, G_FILE_QUERY_INFO_NONE, nullptr, &error);
    std::optional<std::string> icon;
    if (info) {
        const char* value = g_file_info_get_attribute_string(info, kCustomIconAttribute);
        if (value && *value) icon = value;
        g_object_unref(info);
    } else {
        g_clear_error(&error);
    }
    g_object_unref(file);
    return icon;
}

bool SetFolderMetadataIcon(const std::string& folder, const std::string& iconFile) {
    // The attribute is given a URI, and the conversion fails for a relative path, so iconFile must
    // be absolute.
    gchar* uri = g_filename_to_uri(iconFile.c_str(), nullptr, nullptr);
    if (!uri) return false;
    GFile* file = g_file_new_for_path(folder.c_str());
    GError* error = nullptr;
    const gboolean set = g_file_set_attribute_string(file, kCustomIconAttribute, uri, G_FILE_QUERY_INFO_NONE,
                                                     nullptr, &error);
    if (!set) {
        VLOG(2, "The master project folder keeps its icon: " << (error ? error->message : "unknown error"));
        g_clear_error(&error);
    }
    g_object_unref(file);
    g_free(uri);
    return set;
}

bool IsInSidebar(const std::string& folder, const std::string& bookmarksFile) {
    std::vector<std::string> lines;
    if (!ReadLines(bookmarksFile, lines)) return false;
    const std::string target = ResolvedBookmarkPath(folder);
    for (const std::string& line : lines) {
        const std::optional<std::string> path = LinePath(line);
        if (path && ResolvedBookmarkPath(*path) == target) return true;
    }
    return false;
}

// Does not look for an existing entry: a second call adds a second line, so a caller that wants
// just one asks IsInSidebar first.
bool AddToSidebar(const std::string& folder, const std::string& bookmarksFile) {
    std::vector<std::string> lines;
    ReadLines(bookmarksFile, lines);
    // Encoding turns a space into %20, which LinePath relies on when it cuts the line at the first
    // space.
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (!uri) return false;
    lines.emplace_back(uri);
    g_free(uri);
    return WriteLines(bookmarksFile, lines);
}

bool RemoveFromSidebar(const std::string& folder, const std::string& bookmarksFile) {
    std::vector<std::string> lines;
    if (!ReadLines(bookmarksFile, lines)) return false;
    const std::string target = ResolvedBookmarkPath(folder);
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        const std::optional<std::string> path = LinePath(*it);
        if (path && ResolvedBookmarkPath(*path) == target) {
            lines.erase(it);
            WriteLines(bookmarksFile, lines);
            return true;
        }
    }
    return false;
}

void CheckMasterProjectFolderIcon(const SMasterFolderIconSettings& settings) {
    // Held from the lookups to the writes, so a second check waits and then finds the entry the
    // first one added. The mutex is not recursive: this function must not call
    // ReplaceMasterProjectFolderIcon.
    const std::lock_guard<std::mutex> lock(g_CheckMutex);
    if (!settings.syncEnabled || !IsExistingFolder(settings.masterFolder)) return;
    // An icon found in either place, the user's own included, keeps both from being written.
    if (!FolderCustomIcon(settings.masterFolder)) SetFolderCustomIcon(settings.masterFolder, settings.iconFile);
    if (!IsInSidebar(settings.masterFolder, settings.bookmarksFile))
        AddToSidebar(settings.masterFolder, settings.bookmarksFile);
}

void ReplaceMasterProjectFolderIcon(const SMasterFolderIconSettings& settings) {
    const std::lock_guard<std::mutex> lock(g_CheckMutex);
    if (!settings.syncEnabled || !IsExistingFolder(settings.masterFolder)) return;
    // No lookup first, and the sidebar is left as it is, so an entry the user removed does not
    // return here.
    SetFolderCustomIcon(settings.masterFolder, settings.iconFile);
}

}  // namespace velko::statusapp
