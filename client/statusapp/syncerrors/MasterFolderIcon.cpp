#include "client/statusapp/syncerrors/MasterFolderIcon.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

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
    ok = ok && std::fflush(out) == 0 && fsync(fileno(out)) == 0;
    ok = std::fclose(out) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), file.c_str()) != 0) {
        std::remove(temporary.c_str());
        VLOG(1, "Could not write the bookmarks file " << LogText(file));
        return false;
    }
    return true;
}

}  // namespace

std::string GtkBookmarksPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base = config && *config == '/' ? config : std::string();
    if (base.empty()) {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.config";
    }
    return base + "/gtk-3.0/bookmarks";
}

std::optional<std::string> FolderCustomIcon(const std::string& folder) {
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

bool SetFolderCustomIcon(const std::string& folder, const std::string& iconFile) {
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

bool AddToSidebar(const std::string& folder, const std::string& bookmarksFile) {
    std::vector<std::string> lines;
    ReadLines(bookmarksFile, lines);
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
    const std::lock_guard<std::mutex> lock(g_CheckMutex);
    if (!settings.syncEnabled || !IsExistingFolder(settings.masterFolder)) return;
    if (!FolderCustomIcon(settings.masterFolder)) SetFolderCustomIcon(settings.masterFolder, settings.iconFile);
    if (!IsInSidebar(settings.masterFolder, settings.bookmarksFile))
        AddToSidebar(settings.masterFolder, settings.bookmarksFile);
}

void ReplaceMasterProjectFolderIcon(const SMasterFolderIconSettings& settings) {
    const std::lock_guard<std::mutex> lock(g_CheckMutex);
    if (!settings.syncEnabled || !IsExistingFolder(settings.masterFolder)) return;
    SetFolderCustomIcon(settings.masterFolder, settings.iconFile);
}

}  // namespace velko::statusapp
