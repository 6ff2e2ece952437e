/*
 * Sorts mounts and paths into allowed and refused by comparing the kind GetVolumeType reports with
 * the caller's flags. Each query reads the mount table, wraps the device source in a CDevices and
 * passes the kind to RefusedByFlags; the path queries first find the mount through TypeOfPath.
 * They differ on kinds without a flag: the mount list adds virtual volumes but not unknown ones,
 * IsVolumeExcluded refuses neither, and the path filter drops both.
 */
#include "client/prefpane/VolumeEligibility.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "client/common/AgentSettings.h"
#include "common/base/Logger.h"
#include "common/system/Mounts.h"
#include "common/system/Volumes.h"

namespace velko::prefpane {

namespace {

bool LiveRoot(const std::string& root) { return root.empty() || root == "/"; }

// The devices of the sources, opened once per call when the caller gave none.
class CDevices {
public:
    // Copying the shared pointer keeps the caller's devices alive as long as this object, so the
    // reference from Get holds for the whole query.
    explicit CDevices(const SVolumeSources& sources) : m_Given(sources.devices) {}
    system::IBlockDevices& Get() {
        if (m_Given) return *m_Given;
        if (!m_Owned) m_Owned = system::CreateUdevBlockDevices();
        return *m_Owned;
    }

private:
    std::shared_ptr<system::IBlockDevices> m_Given;
    std::unique_ptr<system::IBlockDevices> m_Owned;
};

// The path as the mount table sees it; nothing when it does not exist. On the live system
// links are resolved, so a link into another volume counts for that volume; below a fixture root
// the path is taken as written.
std::optional<std::string> ResolvedPath(const std::string& root, const std::string& path) {
    // An empty or relative path ends up like a missing one: not excluded, and kept by the filter.
    if (path.empty() || path[0] != '/') return std::nullopt;
    if (LiveRoot(root)) {
        char resolved[PATH_MAX];
        // Any failure counts as missing, for instance a parent folder that may not be searched.
        if (!realpath(path.c_str(), resolved)) return std::nullopt;
        return std::string(resolved);
    }
    struct stat st {};
    if (stat(system::RootedPath(root, path).c_str(), &st) != 0) return std::nullopt;
    // Trailing slashes go, as realpath would drop them: "/mnt/nfs//" becomes "/mnt/nfs", while "/"
    // stays whole.
    std::string lexical = path;
    while (lexical.size() > 1 && lexical.back() == '/') lexical.pop_back();
    return lexical;
}

// The refusals every function shares: a kind of drive whose switch is off.
bool RefusedByFlags(EVolumeType type, unsigned flags) {
    // With flags 5 (read-only and external), a network volume gives 5 & 2 = 0 and is refused.
    // Internal, virtual and unknown volumes have no switch and fall to the default, so callers
    // must judge the last two themselves.
    switch (type) {
        case kVolumeExternal: return !(flags & kAllowExternal);
        case kVolumeNetwork: return !(flags & kAllowNetwork);
        case kVolumeReadOnly: return !(flags & kAllowReadOnly);
        default: return false;
    }
}

// The kind of the volume holding path; nothing when the path does not exist, unknown when no
// mount holds it.
std::optional<EVolumeType> TypeOfPath(const std::vector<system::SMountEntry>& mounts, const std::string& root,
                                      const std::string& path, CDevices& devices,
                                      std::map<int, EVolumeType>* cache) {
    const std::optional<std::string> resolved = ResolvedPath(root, path);
    if (!resolved) return std::nullopt;
    const system::SMountEntry* mount = system::FindMountForPath(mounts, *resolved);
    if (!mount) return kVolumeUnknown;
    if (cache) {
        // The key is the mount id, so a second path on the same mount skips the device look-up.
        // Paths that are missing or have no mount returned earlier and are never cached.
        auto known = cache->find(mount->mountId);
        if (known != cache->end()) return known->second;
    }
    const EVolumeType type = GetVolumeType(*mount, false, devices.Get());
    if (cache) (*cache)[mount->mountId] = type;
    return type;
}

}  // namespace

unsigned AllowedVolumeFlags(const client::zmrAgentSettings& settings) {
    unsigned flags = 0;
    if (settings.allowReadonlyDriveShares()) flags |= kAllowReadOnly;
    if (settings.allowNetworkDriveShares()) flags |= kAllowNetwork;
    if (settings.allowExternalDriveShares()) flags |= kAllowExternal;
    return flags;
}

std::vector<std::string> GetExcludedVolumes(unsigned flags, const SVolumeSources& sources) {
    const std::vector<system::SMountEntry> mounts = system::ReadMountInfo(sources.root);
    std::vector<std::string> excluded;
    if (mounts.empty()) return excluded;
    CDevices devices(sources);
    for (const system::SMountEntry& mount : mounts) {
        if (mount.mountPoint == "/") continue;
        const EVolumeType type = GetVolumeType(mount, false, devices.Get());
        if (type == kVolumeVirtual || RefusedByFlags(type, flags)) excluded.push_back(mount.mountPoint);
    }
    return excluded;
}

bool IsVolumeExcluded(unsigned flags, const std::string& path, const SVolumeSources& sources) {
    const std::vector<system::SMountEntry> mounts = system::ReadMountInfo(sources.root);
    CDevices devices(sources);
    const std::optional<EVolumeType> type = TypeOfPath(mounts, sources.root, path, devices, nullptr);
    // No type means the path could not be resolved, and that is not a refusal.
    return type && RefusedByFlags(*type, flags);
}

std::vector<std::string> FilterAllowedVolumePaths(unsigned flags, const std::vector<std::string>& paths,
                                                  const SVolumeSources& sources) {
    // The mask ignores any bits beyond the three switches. Returning here skips the mount table
    // entirely, so unknown and virtual volumes pass too, which they would not with flags 6.
    if ((flags & kAllowAllVolumes) == kAllowAllVolumes) return paths;
    const std::vector<system::SMountEntry> mounts = system::ReadMountInfo(sources.root);
    CDevices devices(sources);
    std::map<int, EVolumeType> cache;
    std::vector<std::string> kept;
    for (const std::string& path : paths) {
        const std::optional<EVolumeType> type = TypeOfPath(mounts, sources.root, path, devices, &cache);
        // The missing type is tested first because the rest dereferences it, as does the log line
        // in the else branch. The flagged kinds are named one by one since RefusedByFlags also
        // answers false for unknown and virtual volumes, which would otherwise be kept.
        if (!type || *type == kVolumeInternal ||
            ((*type == kVolumeExternal || *type == kVolumeNetwork || *type == kVolumeReadOnly) &&
             !RefusedByFlags(*type, flags))) {
            kept.push_back(path);
        } else {
            VLOG(4, "Volume of " << path << " is not allowed (" << VolumeTypeName(*type) << ")");
        }
    }
    return kept;
}

}  // namespace velko::prefpane
