#pragma once
// For the fuzz targets that let the service's messages act on files: the process gets a private
// mount namespace in which every mount is read-only except the folders it must write (TMPDIR,
// where the private HOME is made, the working folder and the folders libFuzzer was given for
// new inputs and findings). The agent lets the service name restore destinations and extend the
// backup selection anywhere the user may write, by design; a fuzzer finds "/" soon, and the run
// must not be able to follow it. Called from LLVMFuzzerInitialize, while the process has one
// thread (a mount namespace cannot be unshared later).
//
// As root the namespace is required: the target refuses to run without it. An unprivileged user
// gets one through a user namespace where the system allows it, else runs with a warning:
// writes then reach at most the user's own files.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velko::fuzz {

namespace confinement_detail {

inline bool WriteProcFile(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

inline bool AtOrBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// Mount points as /proc/self/mountinfo lists them (field 5, octal escapes undone).
inline std::vector<std::string> MountPoints() {
    std::vector<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        std::string decoded;
        for (size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded += char(strtol(point.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        points.push_back(decoded);
    }
    return points;
}

inline std::string RealFolder(const std::string& path) {
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) return {};
    struct stat st {};
    if (stat(real, &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return real;
    std::string folder = real;
    const size_t slash = folder.find_last_of('/');
    return slash == 0 ? "/" : folder.substr(0, slash);
}

}  // namespace confinement_detail

// The folders that stay writable: TMPDIR (or /tmp), the working folder, and every folder (or the
// folder of every file or prefix) named in libFuzzer's arguments.
inline std::vector<std::string> WritableFolders(int argc, char** argv) {
    using namespace confinement_detail;
    std::vector<std::string> candidates;
    const char* tmp = getenv("TMPDIR");
    candidates.push_back(tmp && *tmp ? tmp : "/tmp");
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) candidates.push_back(cwd);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!arg.empty() && arg[0] == '-') {
            const size_t eq = arg.find('=');
            if (eq == std::string::npos) continue;
            arg = arg.substr(eq + 1);
            // A prefix such as "dir/crash-" names its folder.
            struct stat st {};
            if (stat(arg.c_str(), &st) != 0) {
                const size_t slash = arg.find_last_of('/');
                if (slash == std::string::npos) continue;
                arg = slash == 0 ? "/" : arg.substr(0, slash);
            }
        }
        candidates.push_back(arg);
    }
    std::vector<std::string> folders;
    for (const std::string& c : candidates) {
        const std::string real = RealFolder(c);
        if (!real.empty() && real != "/") folders.push_back(real);
    }
    return folders;
}

// True once ConfineWrites gave the process its private view.
inline bool& WritesConfined() {
    static bool confined = false;
    return confined;
}

// Inside the private view, a memory file system on folder: the many small files an input makes
// and removes then cost no disk work (a busy disk made them take most of each run), and what is
// left goes with the process. False, changing nothing, without the private view.
inline bool MountScratch(const std::string& folder) {
    if (!WritesConfined()) return false;
    return mount("velko-fuzz", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0700") == 0;
}

inline void ConfineWrites(int argc, char** argv) {
    using namespace confinement_detail;
    const std::vector<std::string> writable = WritableFolders(argc, argv);
    const bool root = geteuid() == 0;
    bool entered = unshare(CLONE_NEWNS) == 0;
    if (!entered && !root) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        entered = unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && WriteProcFile("/proc/self/setgroups", "deny") &&
                  WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
                  WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    if (entered) entered = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (entered) {
        for (const std::string& folder : writable) {
            if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                fprintf(stderr, "fuzz: cannot keep %s writable: %s\n", folder.c_str(), strerror(errno));
                entered = false;
            }
        }
    }
    if (entered) {
        for (const std::string& point : MountPoints()) {
            bool keep = false;
            for (const std::string& folder : writable) keep = keep || AtOrBelow(point, folder);
            if (keep) continue;
            struct statvfs vfs {};
            if (statvfs(point.c_str(), &vfs) != 0) continue;  // hidden under another mount
            unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
            if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
            if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
            if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
            if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
            if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
            if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
            if (mount(nullptr, point.c_str(), nullptr, flags, nullptr) != 0 && (vfs.f_flag & ST_RDONLY) == 0) {
                fprintf(stderr, "fuzz: cannot make %s read-only: %s\n", point.c_str(), strerror(errno));
                entered = false;
            }
        }
    }
    if (entered) {
        // The proof: a file outside the writable folders cannot be made.
        const int fd = open("/velko-fuzz-write-probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            unlink("/velko-fuzz-write-probe");
            entered = false;
        }
    }
    if (entered) {
        // The working folder was taken before the writable mounts were laid over it: taken
        // again, relative paths (libFuzzer's logs and findings) reach the writable mount.
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) && chdir(cwd) != 0) fprintf(stderr, "fuzz: chdir %s: %s\n", cwd, strerror(errno));
        WritesConfined() = true;
        return;
    }
    if (root) {
        fprintf(stderr,
                "fuzz: running as root without a private read-only view of the file system: refusing to run "
                "(the service's messages may name any path)\n");
        abort();
    }
    fprintf(stderr,
            "fuzz: no private mount namespace: the service's messages may reach any file this user can write\n");
}

// The LLVMFuzzerInitialize of targets whose inputs reach a large part of the agent: confined
// writes first, then libFuzzer's entropic scheduling off unless the command line asks for it
// (with a large coverage map it spends three quarters of each run weighing features).
inline int InitializeConfinedTarget(int* argc, char*** argv) {
    ConfineWrites(*argc, *argv);
    static std::vector<char*> arguments(*argv, *argv + *argc);
    bool given = false;
    for (char* a : arguments) given = given || strncmp(a, "-entropic=", 10) == 0;
    if (!given) {
        static char entropic[] = "-entropic=0";
        arguments.insert(arguments.begin() + 1, entropic);
        arguments.push_back(nullptr);
        *argc = int(arguments.size() - 1);
        *argv = arguments.data();
    }
    return 0;
}

}  // namespace velko::fuzz
