/*
 * Lists the agent's own folders as absolute paths without a trailing slash, and tests whether a
 * path lies at or below one of them. Path and folder are each compared in two forms, as written
 * and with links resolved, and one match among the four pairs is enough. Nothing is cached, so
 * links are resolved anew at each test.
 */
#include "Agent/store/transfer/OwnFolders.h"

#include <climits>
#include <cstdlib>

#include "common/os/PathContainment.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/config/ConfigurationFolders.h"
#include "common/os/Paths.h"

namespace velko {

namespace {

// The real path of the longest existing leading part, with the rest appended as written.
std::string ResolveExistingPart(const std::string& path) {
    // Climbs one component per round. With "/a" a link to "/x" and nothing below it, "/a/b/c"
    // gathers the tail "/b/c" and gives "/x/b/c".
    std::string head = path;
    std::string tail;
    while (!head.empty() && head != "/") {
        char real[PATH_MAX];
        if (realpath(head.c_str(), real)) {
            std::string resolved = real;
            // The tail brings its own leading slash, so a kept "/" would give "//b".
            if (resolved == "/") resolved.clear();
            return resolved + tail;
        }
        const size_t slash = head.find_last_of('/');
        if (slash == std::string::npos) break;
        tail = head.substr(slash) + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
    return path;
}

}  // namespace

std::vector<std::string> AgentOwnFolders(const CConfiguration& configuration) {
    std::vector<std::string> folders = {
        configuration.m_ConfigurationFolder,
        MapLibraryPath("~/Library/Preferences/com.brimo.zmr"),
        MapLibraryPath("~/Library/Preferences/com.velko.configs"),
        configuration.Copy(&CConfiguration::work_path),
        configuration.Copy(&CConfiguration::apiserver_socket_path),
    };
    for (const std::string& base : {config::XdgDataHome(), config::XdgStateHome(), config::XdgCacheHome()})
        if (!base.empty()) folders.push_back(base + "/" + config::kProductFolderName);
    std::vector<std::string> result;
    for (std::string folder : folders) {
        RemoveLastSlashFromPath(folder);
        // Unset and relative entries are dropped, and so is "/", below which every absolute path
        // would count as the agent's own.
        if (folder.size() > 1 && folder[0] == '/') result.push_back(folder);
    }
    return result;
}

bool LiesInOwnFolders(const std::string& path, const std::vector<std::string>& folders) {
    return LiesInOwnFolders(path, ResolveExistingPart(path), folders);
}

bool LiesInOwnFolders(const std::string& path, const std::string& real, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        const std::string realFolder = ResolveExistingPart(folder);
        for (const std::string* p : {&path, &real})
            for (const std::string* f : {&folder, &realFolder})
                if (StartsWithPath(*p, *f)) return true;
    }
    return false;
}

}  // namespace velko
