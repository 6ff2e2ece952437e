/*
 * Converts an earlier product's configuration into this product's: settings, autostart entry,
 * folder and secret key. Rebrand first rules out the cases where nothing may be touched, then
 * adapts the settings while they are still in the old folder, and moves that folder in one piece.
 * Only after the move does it read the key, delete the old secret items and store the key again.
 * The existence of the target folder is what keeps a later run from converting twice. The file
 * helpers below work without following links, so a link in the tree is moved or removed as such.
 */
#include "client/common/reports/Rebrander.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "common/base/Logger.h"
#include "common/os/FileSystem.h"
#include "common/config/ConfigStore.h"

namespace velko::reports {
namespace {

bool PathExists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link that leads nowhere still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

bool IsInside(const std::string& path, const std::string& folder) {
    // The added slash keeps siblings apart: `/a/bc` is not inside `/a/b`. An empty folder contains
    // nothing.
    return !folder.empty() && (path == folder || path.rfind(folder + "/", 0) == 0);
}

std::set<std::string> FolderNames(const std::string& folder) {
    std::set<std::string> names;
    (void)os::ListFolderEntries(names, folder, nullptr);
    return names;
}

// A path that is already gone counts as removed. A link is unlinked itself, and its target stays.
bool RemoveFolderTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
    bool ok = true;
    // The call stands before `&& ok`, so the other entries are still removed after one has failed.
    for (const std::string& name : FolderNames(path)) ok = RemoveFolderTree(path + "/" + name) && ok;
    return rmdir(path.c_str()) == 0 && ok;
}

bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
    const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    // O_EXCL makes the copy fail instead of overwriting a file that is already there. The umask
    // may still take away some of the mode bits.
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    bool ok = out >= 0;
    char buffer[1 << 16];
    while (ok) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // write may take only part of the buffer, so the rest is offered again from `done`.
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    // The original is deleted after the copy, so data that could not be brought to disk must count
    // as a failure.
    if (out >= 0 && fsync(out) != 0) ok = false;
    if (out >= 0) close(out);
    close(in);
    return ok;
}

// Links are copied as links, never followed; only folders, files and links are carried.
bool CopyTree(const std::string& from, const std::string& to) {
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        // Some file systems report a link's size as 0, so 4096 is assumed then. readlink adds no
        // terminator, hence the resize to the length it returned.
        std::string target(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = readlink(from.c_str(), target.data(), target.size());
        if (n < 0) return false;
        target.resize(size_t(n));
        return symlink(target.c_str(), to.c_str()) == 0;
    }
    if (S_ISREG(st.st_mode)) return CopyFile(from, to, st.st_mode);
    // Sockets, pipes and devices are left out and do not make the copy fail.
    if (!S_ISDIR(st.st_mode)) return true;
    if (mkdir(to.c_str(), st.st_mode & 07777) != 0) return false;
    for (const std::string& name : FolderNames(from))
        if (!CopyTree(from + "/" + name, to + "/" + name)) return false;
    return true;
}

// rename, or across file systems a copy that is removed again when it is incomplete.
bool MoveFolder(const std::string& from, const std::string& to, std::string& error) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    // Only a move between file systems is worth a copy; any other rename error would meet the copy
    // as well.
    if (errno != EXDEV) {
        error = strerror(errno);
        return false;
    }
    if (!CopyTree(from, to)) {
        error = std::string("copy failed: ") + strerror(errno);
        RemoveFolderTree(to);
        return false;
    }
    // The target is complete by now, so leftovers of the source are only logged and the move
    // counts as done.
    if (!RemoveFolderTree(from)) VLOG(1, "WARNING: Rebrander could not remove " << from << " after copying it");
    return true;
}

// Owns the property tree and destroys it at the end of the scope, so it must not be copied: both
// copies would destroy the same tree.
struct SSettings {
    plist_t dict = nullptr;
    ~SSettings() { DestroyProperties(dict); }
    // Gives an empty string for a missing tree or key, so callers test only for empty.
    std::string String(const char* key) const {
        std::string value;
        return dict && GetStringProperty(dict, key, value) ? value : std::string();
    }
};

std::string CurrentUserName() {
    const char* user = getenv("USER");
    return user ? user : "";
}

}  // namespace

SRebrandConfig EarlierProduct() {
    return {MapLibraryPath("~/Library/Preferences/com.pellorin.rqn"), "Drunvale", "com.pellorin.rqn"};
}

// Leaves defaultServer empty; the caller has to fill it in before Rebrand, which writes it into
// the settings as it stands.
SRebrandSetup DefaultRebrandSetup(std::function<bool()> autostartInstalled, std::function<bool()> installAutostart) {
    SRebrandSetup setup;
    setup.target = GetConfigurationPath();
    // A trailing slash is cut, so `/x/conf/` becomes `/x/conf`, the form that IsInside compares
    // and that file names are appended to.
    if (!setup.target.empty() && setup.target.back() == '/') setup.target.pop_back();
    setup.alternativeFolder = MapLibraryPath("~/Library/Preferences/com.velko.configs/com.brimo.zmr");
    setup.autostartFolder = MapLibraryPath("~/Library/Preferences/autostart");
    setup.autostartInstalled = std::move(autostartInstalled);
    setup.installAutostart = std::move(installAutostart);
    return setup;
}

bool Rebrand(const SRebrandSetup& setup) {
    const std::string& target = setup.target;
    if (IsInside(target, setup.alternativeFolder)) {
        VLOG(1, "INFO: alternative config in use, skipping rebranding");
        return false;
    }
    if (PathExists(target)) return false;
    const SRebrandConfig& config = setup.config;
    const std::string& old = config.configPath;
    if (old.empty() || !PathExists(old)) return true;

    const std::string oldSettingsPath = old + "/user_info.plist";
    SSettings settings;
    {
        CResult<plist_t> loaded = LoadProperties(oldSettingsPath);
        // Unreadable settings do not stop the conversion: an empty tree takes their place, and the
        // `rebrander` switch then defaults to on.
        settings.dict = loaded ? *loaded : CreateEmptyProperties();
    }
    if (!GetBoolPropertyWithDefault(settings.dict, "rebrander", true)) {
        VLOG(1, "INFO: Rebrander is turned off");
        return false;
    }
    // The changes are written to the old folder before the move, so the new folder appears with
    // adapted settings.
    SetStringProperty(settings.dict, "config_label", config.serviceName.c_str());
    SetStringProperty(settings.dict, "cell_id", "");
    SetStringProperty(settings.dict, "server", setup.defaultServer.c_str());
    CResult<void> stored = StoreProperties(oldSettingsPath, settings.dict);
    if (!stored) VLOG(1, "ERROR: Rebrander could not adapt the settings: " << stored.Error().Text());

    if (unlink((old + "/server_info.plist").c_str()) != 0)
        VLOG(1, "INFO: Rebrander could not reset network configuration: " << strerror(errno));

    // The result is ignored, as the user may have no such entry.
    if (!setup.autostartFolder.empty()) unlink((setup.autostartFolder + "/" + config.autostartName + ".desktop").c_str());
    // Installs the entry only when both functions are given and the first says it is not there
    // yet.
    if (setup.autostartInstalled && setup.installAutostart && !setup.autostartInstalled() && !setup.installAutostart())
        VLOG(1, "WARNING: Rebrander could not install the autostart entry");

    std::string error;
    if (!MoveFolder(old, target, error)) {
        VLOG(1, "ERROR: Rebrander was unable to change config dir from: " << old << " to: " << target
                                                                          << " error: " << error);
        // Returns before any secret is touched, so the key stays under its earlier label along
        // with the folder that could not be moved.
        return true;  // the next earlier product, had there been one
    }
    VLOG(1, "INFO: Rebrander changed config dir from: " << old << " to: " << target);

    // The earlier item, read without storing it again.
    const std::string label = config.serviceName;
    // The tree loaded before the move is still in memory, so these values need no second read.
    const std::string rcid = settings.String("rcid");
    std::string userName = settings.String("user");
    if (userName.empty()) userName = CurrentUserName();
    std::string key;
    if (!rcid.empty()) {
        CResult<std::string> read = ReadSecret(label, rcid);
        if (read) key = *read;
    }
    // The item may be filed under the rcid or under the user's name; the name is tried only when
    // the rcid gave no key.
    if (key.empty() && !userName.empty()) {
        CResult<std::string> read = ReadSecret(label, userName);
        if (read) key = *read;
    }

    // The key is held in memory by now. Deleting must come before storing: the moved settings
    // normally carry the earlier label, so the new item can have the same label and rcid as the
    // old one and would be deleted with it.
    CResult<void> cleaned = DeleteSecret(label, userName);
    if (cleaned && !rcid.empty()) cleaned = DeleteSecret(label, rcid);
    if (!cleaned) {
        VLOG(1, "Rebrander can't delete old keychain items");
        return false;
    }

    if (!key.empty()) {
        SSettings moved;
        CResult<plist_t> loaded = LoadProperties(target + "/user_info.plist");
        if (loaded) moved.dict = *loaded;
        std::string newLabel = moved.String("config_label");
        if (newLabel.empty()) newLabel = "Quillfen";
        const std::string newRcid = moved.String("rcid");
        CResult<void> storedKey =
            newRcid.empty() ? CResult<void>(SError{"store key", "no rcid", 0}) : StoreSecret(newLabel, newRcid, key);
        if (storedKey)
            VLOG(1, "INFO: Rebrander copied key chain item from: " << label << " to: " << newLabel);
        else
            VLOG(1, "ERROR: Rebrander was unable to store new keychain item: " << newLabel);
    } else {
        VLOG(1, "ERROR: Unable to get privileges to read keychain, deleting configuration completely");
        // Without its key the moved configuration is dropped. The old folder is normally gone too,
        // so the next run finds nothing to convert.
        if (!RemoveFolderTree(target)) VLOG(1, "ERROR: Unable to delete configuration: " << strerror(errno));
    }
    return true;
}

}  // namespace velko::reports
