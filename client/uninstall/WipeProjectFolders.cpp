/*
 * Turns one account's project list into a set of folders to delete, then deletes them and finally
 * the master folder. The selection is complete before the first deletion: every listed path has by
 * then passed the marker test and the check against the master folder. Each deletion goes through
 * RemoveFolderChecked, which asks FolderRemovalRefusal right before it calls RemoveTree. The
 * master folder needs no marker, but its turn comes only when at least one listed folder
 * qualified.
 */
#include "client/uninstall/WipeProjectFolders.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "client/common/SystemHelpers.h"
#include "common/base/Logger.h"
#include "common/contract/ProjectListFile.h"
#include "common/os/RemoveTree.h"
#include "common/os/WipeRefusal.h"

namespace velko::uninstall {

namespace {

bool IsRealFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether `inner` is `outer` or lies below it, by whole components.
bool IsAtOrBelow(const std::string& inner, const std::string& outer) {
    const std::vector<std::string> a = PathComponents(inner), b = PathComponents(outer);
    // An outer path with more components cannot contain the inner one, and this test also keeps
    // a[i] in range below.
    if (b.size() > a.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

const char* FolderRemovalRefusal(const std::string& path) {
    if (const char* reason = WipeRefusalReason(path)) return reason;
    if (client::IsSystemPath(path)) return "system folder";
    return nullptr;
}

bool HoldsAccountMarker(const std::string& folder, const std::string& rcid) {
    // With an empty rcid the marker name would be the bare prefix, and with an empty folder the
    // cache path would start at the root.
    if (rcid.empty() || folder.empty()) return false;
    const std::string cache = folder + "/" + contract::kFileCacheFolderName;
    return IsRealFolder(folder) && IsRealFolder(cache) &&
           IsRegularFile(cache + "/" + contract::kProjectListFilePrefix + rcid);
}

int RemoveFolderChecked(const std::string& path, std::string* refusal) {
    if (const char* reason = FolderRemovalRefusal(path)) {
        if (refusal) *refusal = reason;
        return EPERM;
    }
    return RemoveTree(BelowResolvedHome(path), false);
}

int WipeProjectFolders(const std::string& rcid, const std::string& configFolder, const std::string& masterFolder,
                       SWipeReport* report) {
    SWipeReport local;
    SWipeReport& out = report ? *report : local;
    if (rcid.empty()) return kWipeNothingFound;
    contract::CProjectListFile list(rcid, configFolder, masterFolder);
    if (!list.Load()) return kWipeNothingFound;

    std::vector<std::string> collected;
    std::set<std::string> seen;
    for (const contract::SProjectListRecord& entry : list.m_Entries) {
        if (entry.ProjectId.empty() || entry.Path.empty()) continue;
        const std::string& path = entry.Path;
        // A path listed twice is handled and reported once.
        if (!seen.insert(path).second) continue;
        // A folder without its own marker is left, whatever its parent holds: the list may be
        // stale or name a folder someone else uses now.
        if (!HoldsAccountMarker(path, rcid)) {
            // Projects of the master folder have no cache of their own: they go with it.
            if (masterFolder.empty() || !IsAtOrBelow(path, masterFolder))
                out.refused.emplace_back(path, "no marker of this account");
            continue;
        }
        // With the master folder /home/u/work/master, a listed /home/u/work is refused although it
        // holds the marker, because deleting it would take the master folder along. The master
        // folder itself passes if it is listed and marked.
        if (!masterFolder.empty() && IsAtOrBelow(masterFolder, path) && path != masterFolder) {
            out.refused.emplace_back(path, "contains the master project folder");
            continue;
        }
        collected.push_back(path);
    }
    if (collected.empty()) return kWipeNothingFound;

    int status = 0;
    auto remove = [&](const std::string& path) {
        std::string refusal;
        const int result = RemoveFolderChecked(path, &refusal);
        if (!refusal.empty()) {
            out.refused.emplace_back(path, refusal);
            VLOG(1, "UNINSTALL: refused to delete " << path << ": " << refusal);
        } else if (result == 0) {
            out.removed.push_back(path);
        }
        // A refusal counts as a failure too, since it arrives as EPERM. ENOENT leaves status alone
        // and adds nothing to the report. A later success does not clear an earlier error.
        if (result != 0 && result != ENOENT && result != EBADF) status = result;
    };
    for (const std::string& path : collected) remove(path);
    if (!masterFolder.empty()) remove(masterFolder);
    return status;
}

}  // namespace velko::uninstall
