// Randomised rounds on a real folder tree: files and folders are created, written, renamed, moved
// and deleted; the changed folders are listed and applied (in some rounds while an update is in
// flight, so they are journalled and replayed after the commit); the pending rows are committed
// to the mirror, the rescans they ask for are done, and then the mirror must equal the tree.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "Agent/fsbase/DirectoryScannerResult.h"
#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "Agent/FileSystem/UpdateDb.h"

namespace velko {
namespace {

namespace fs = std::filesystem;
using testing_sharedb::CShareDbFixture;
using List = std::vector<std::string>;

// The leading dot also covers the "." and ".." entries that readdir delivers.
bool Ignored(const std::string& name) { return name.empty() || name[0] == '.'; }

// The folder listing the directory scanner delivers: hidden names and anything but regular files
// and folders left out, links not followed.
CDirectoryScannerResultPtr ListFolder(const std::string& path, bool recursive) {
    CDirectoryScannerResultPtr result(new CDirectoryScannerResult);
    result->m_Path = path;
    result->m_Recursive = recursive;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        // The error is kept in the result, because an empty list alone would read as a folder
        // whose content was all deleted.
        result->m_Error = errno;
        return result;
    }
    while (dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (Ignored(name)) continue;
        struct stat info {};
        // An entry may vanish between readdir and lstat; it is then left out as if it had gone
        // earlier.
        if (::lstat((path + "/" + name).c_str(), &info) != 0) continue;
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
        auto* entry = new CDirectoryEntry;
        entry->m_Name = name;
        entry->m_Mode = info.st_mode;
        entry->m_ModificationTime = info.st_mtime;
        // The size of a directory depends on the file system, so folders report 0.
        entry->m_Size = S_ISREG(info.st_mode) ? info.st_size : 0;
        entry->m_Inode = info.st_ino;
        result->m_Entries.PushBack(entry);
    }
    ::closedir(dir);
    return result;
}

// Uses lstat, so a link to a folder does not count as one. The walks below rely on this, since the
// tree may hold links to its own root.
bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegular(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Drives one seeded run. Mutate changes the real tree and notes the touched folders, ApplyChanges
// lists those folders into the pending tables or the journal, and Commit and Settle carry the
// result into the mirror. DiskTree and MirrorTree then give both sides in the same text form for
// the comparison.
class CRandomTree {
public:
    explicit CRandomTree(unsigned seed) : m_Random(seed), m_Mixed(seed % 2 == 1) {
        f.Open();
        m_Root = f.Folder().MakeFolder("tree");
    }

    // The tree by the scanner's rules: "relative size mtime" for files, "relative/" for folders.
    List DiskTree() {
        List tree;
        std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                               const std::string& rel) {
            for (const auto& item : fs::directory_iterator(path)) {
                const std::string name = item.path().filename().string();
                if (Ignored(name)) continue;
                struct stat info {};
                if (::lstat(item.path().c_str(), &info) != 0) continue;
                if (S_ISDIR(info.st_mode)) {
                    tree.push_back(rel + "/" + name + "/");
                    walk(item.path().string(), rel + "/" + name);
                } else if (S_ISREG(info.st_mode)) {
                    tree.push_back(rel + "/" + name + " " + std::to_string(info.st_size) + " " +
                                   std::to_string(info.st_mtime));
                }
            }
        };
        walk(m_Root, "");
        // Directory iteration has no defined order, so both trees are sorted before they are
        // compared.
        std::sort(tree.begin(), tree.end());
        return tree;
    }
    List MirrorTree() {
        // Without this the comparison could see cached objects in place of the rows that were
        // committed.
        f.Mirror().ClearFolderCache();
        f.Mirror().ClearFileCache();
        List tree;
        CNodeStoragePtr storage = f.Mirror().GetStorageByName("T");
        if (!storage) return tree;
        std::function<void(const CNodeFolderPtr&, const std::string&)> walk = [&](const CNodeFolderPtr& folder,
                                                                                  const std::string& rel) {
            for (long long i = 0; CNodeFilePtr file = f.Mirror().GetSubfile(folder, i); ++i)
                tree.push_back(rel + "/" + file->name + " " + std::to_string(file->size) + " " +
                               std::to_string(file->mtime));
            for (long long j = 0; CNodeFolderPtr child = f.Mirror().GetSubfolder(folder, j); ++j) {
                tree.push_back(rel + "/" + child->name + "/");
                walk(child, rel + "/" + child->name);
            }
        };
        walk(f.Mirror().GetFolder(storage, m_Root), "");
        std::sort(tree.begin(), tree.end());
        return tree;
    }

    void Scan(const std::string& path, bool recursive, CScanRequest& request) {
        CDirectoryScannerResultPtr result = ListFolder(path, recursive);
        // The folder went away before it was listed. Nothing is applied here; the listing of its
        // parent reports the loss.
        if (result->m_Error) return;
        f.Pending().Proc("T", m_Root, *result, &request);
    }
    // Does the rescans a request asks for, and those they ask for in turn.
    void Drain(CScanRequest& request) {
        for (int pass = 0; !request.IsEmpty(); ++pass) {
            // Stops a request that keeps asking for the same folders. The assertion only leaves
            // this function, and the failure is recorded for the test.
            ASSERT_LT(pass, 100) << "rescans never end";
            // Works on a copy, because each Scan below may add new folders to the request while
            // the lists are being walked.
            CScanRequest current = request;
            request.Clear();
            for (const std::string& path : current.Nonrecursive())
                if (IsFolder(path)) Scan(path, false, request);
            for (const std::string& top : current.Recursive()) {
                if (!IsFolder(top)) continue;
                // An explicit stack; each folder is applied before its subfolders, so a child's
                // listing finds its parent already known.
                std::vector<std::string> stack{top};
                while (!stack.empty()) {
                    std::string path = stack.back();
                    stack.pop_back();
                    Scan(path, true, request);
                    for (const auto& item : fs::directory_iterator(path))
                        if (!Ignored(item.path().filename().string()) && IsFolder(item.path().string()))
                            stack.push_back(item.path().string());
                }
            }
        }
    }
    // Commits what is pending (the service accepted it), replays the journal, rescans.
    void Commit(CScanRequest& request) {
        // The order matters. Once the flag is down, rows without a change are pruned and the rest
        // go to the mirror. The journal comes after that, because its entries describe changes
        // made after the committed state. The rescans come last and cover what both the commit and
        // the replay asked for.
        f.Db().SetUpdateInFlight(false);
        f.Pending().CleanupTree();
        f.Mirror().CommitUpdates(&request);
        f.Pending().ProcJournal(&request);
        Drain(request);
    }
    // Until nothing is pending and nothing is to be rescanned.
    void Settle(CScanRequest& request) {
        for (int pass = 0;; ++pass) {
            ASSERT_LT(pass, 20) << "never settles";
            Commit(request);
            // Rows with parentId 0 and state 0 are allowed to remain: a storage's root row is no
            // change by itself. Each pass commits before it tests, so there is at least one
            // commit.
            if (request.IsEmpty() && f.Int("select count(*) from upfiles") == 0 &&
                f.Int("select count(*) from upfolders where parentId!=0 or state!=0") == 0)
                break;
        }
    }

    // --- mutations ---
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_Random); }
    // The root is a prefix of each other path and so stays at index 0 after the sort, which lets
    // callers spare it by picking from index 1. Sorting also makes a pick depend on the seed and
    // not on the directory's order. The iterator does not descend into links to folders.
    std::vector<std::string> Folders() {
        std::vector<std::string> folders{m_Root};
        for (const auto& item : fs::recursive_directory_iterator(m_Root))
            if (IsFolder(item.path().string()) && !Ignored(item.path().filename().string()))
                folders.push_back(item.path().string());
        std::sort(folders.begin(), folders.end());
        return folders;
    }
    std::vector<std::string> Files() {
        std::vector<std::string> files;
        for (const auto& item : fs::recursive_directory_iterator(m_Root))
            if (IsRegular(item.path().string()) && !Ignored(item.path().filename().string()))
                files.push_back(item.path().string());
        std::sort(files.begin(), files.end());
        return files;
    }
    // With odd seeds files and folders share their names, so one may take the other's place.
    std::string FileName() { return (m_Mixed ? "n" : "f") + std::to_string(Pick(6)); }
    // With odd seeds n0 to n3 can be files or folders, while n4 and n5 can only be files. So few
    // names make clashes and reuse frequent.
    std::string FolderName() { return (m_Mixed ? "n" : "d") + std::to_string(Pick(4)); }
    static std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }
    void Changed(const std::string& folder) { m_Changed.insert(folder); }
    void Note(const std::string& what) { m_Ops.push_back(what); }
    // Expects a path at or below the root; the root itself gives an empty string.
    std::string Rel(const std::string& path) const { return path.substr(m_Root.size()); }
    void Write(const std::string& path) {
        // From 0 to 39 bytes, so empty files occur too.
        std::string data(static_cast<size_t>(Pick(40)), 'x');
        // Truncates in place, so a file that is written again keeps its inode and with it its
        // identity.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(fd);
        // Few distinct times, so equal sizes and times meet as they do after a plain rename.
        struct timespec times[2] = {{1700000000 + Pick(3), 0}, {1700000000 + Pick(3), 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    // A folder's new path: pending changes recorded under the old one follow it, as the watcher's
    // reports follow a moved folder.
    void Moved(const std::string& from, const std::string& to) {
        // With /t/d1 moved to /t/d2, a noted /t/d1/d0 becomes /t/d2/d0. The slash in the
        // comparison keeps /t/d10 out of it. A new set is built because the elements of a set
        // cannot be changed in place.
        std::set<std::string> moved;
        for (const std::string& path : m_Changed)
            moved.insert(path == from || path.compare(0, from.size() + 1, from + "/") == 0 ? to + path.substr(from.size())
                                                                                          : path);
        m_Changed.swap(moved);
    }
    // Makes at most one change. A draw that does not fit the tree, such as a name already taken,
    // returns without doing anything, so the number of calls is only an upper limit for the number
    // of changes.
    void Mutate() {
        const std::vector<std::string> folders = Folders();
        const std::vector<std::string> files = Files();
        // New files and new folders get two of the ten draws each, the other kinds one each.
        switch (Pick(10)) {
            case 0:
            case 1: {  // new file
                const std::string folder = folders[Pick(static_cast<int>(folders.size()))];
                const std::string path = folder + "/" + FileName();
                // symlink_status looks at the name itself, so a link counts as taken whatever it
                // points to.
                if (fs::exists(fs::symlink_status(path))) return;
                Write(path);
                Note("new " + Rel(path));
                Changed(folder);
                break;
            }
            case 2: {  // written
                if (files.empty()) return;
                const std::string path = files[Pick(static_cast<int>(files.size()))];
                Write(path);
                Note("write " + Rel(path));
                Changed(Parent(path));
                break;
            }
            case 3: {  // renamed or moved, possibly over another file
                if (files.empty()) return;
                const std::string from = files[Pick(static_cast<int>(files.size()))];
                // Half of the draws rename within the folder; the others pick a folder, which may
                // happen to be the same one.
                const std::string folder = Pick(2) ? Parent(from) : folders[Pick(static_cast<int>(folders.size()))];
                const std::string to = folder + "/" + FileName();
                // A regular file at the target is allowed and gets replaced by the rename, so one
                // known file takes the place of another. A folder there would make the rename
                // fail.
                if (to == from || IsFolder(to) || (fs::exists(fs::symlink_status(to)) && !IsRegular(to))) return;
                ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
                Note("mv " + Rel(from) + " " + Rel(to));
                Changed(Parent(from));
                Changed(folder);
                break;
            }
            case 4: {  // deleted
                if (files.empty()) return;
                const std::string path = files[Pick(static_cast<int>(files.size()))];
                ::unlink(path.c_str());
                Note("rm " + Rel(path));
                Changed(Parent(path));
                break;
            }
            case 5:
            case 6: {  // new folder
                const std::string folder = folders[Pick(static_cast<int>(folders.size()))];
                // Counts the slashes below the root: /d0/d1/d2 has three, so nothing new is made
                // inside it. Moving folders can still nest them deeper.
                if (std::count(folder.begin() + static_cast<long>(m_Root.size()), folder.end(), '/') >= 3) return;
                const std::string path = folder + "/" + FolderName();
                if (fs::exists(fs::symlink_status(path))) return;
                ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
                Note("mkdir " + Rel(path));
                Changed(folder);
                break;
            }
            case 7: {  // folder renamed or moved
                if (folders.size() < 2) return;
                const std::string from = folders[1 + Pick(static_cast<int>(folders.size()) - 1)];
                const std::string folder = Pick(2) ? Parent(from) : folders[Pick(static_cast<int>(folders.size()))];
                // A folder cannot be moved into itself or below itself; rename would refuse it.
                if (folder == from || folder.compare(0, from.size() + 1, from + "/") == 0) return;
                const std::string to = folder + "/" + FolderName();
                if (fs::exists(fs::symlink_status(to))) return;
                ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
                Note("mvdir " + Rel(from) + " " + Rel(to));
                // Notes made earlier in the round would otherwise keep the old path, and
                // ApplyChanges would skip them as folders that no longer exist.
                Moved(from, to);
                Changed(Parent(from));
                Changed(folder);
                break;
            }
            case 8: {  // folder deleted
                if (folders.size() < 2) return;
                const std::string path = folders[1 + Pick(static_cast<int>(folders.size()) - 1)];
                // Removes links themselves and not what they point to, so a link to the root
                // inside this folder does no harm to the tree. Noted paths below the folder stay
                // in the set and are skipped when they are listed.
                fs::remove_all(path);
                Note("rmdir " + Rel(path));
                Changed(Parent(path));
                break;
            }
            case 9: {  // what the scanner must not list: hidden names, links, pipes
                const std::string folder = folders[Pick(static_cast<int>(folders.size()))];
                const int kind = Pick(3);
                const std::string path = folder + "/" + (kind == 0 ? ".hidden" : kind == 1 ? "link" : "pipe");
                if (fs::exists(fs::symlink_status(path))) return;
                if (kind == 0) Write(path);
                if (kind == 1) {
                    // Points back at the root, so a walk that followed links would go round in a
                    // circle.
                    ASSERT_EQ(::symlink(m_Root.c_str(), path.c_str()), 0);
                }
                if (kind == 2) {
                    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
                }
                // The folder is reported although nothing that may be listed was added to it.
                Changed(folder);
                break;
            }
        }
    }
    // A round's changes as the watcher would report them: the changed folders, listed now.
    void ApplyChanges(CScanRequest& request) {
        std::vector<std::string> folders(m_Changed.begin(), m_Changed.end());
        m_Changed.clear();
        // The order of the reports must not matter: after a move either the old or the new folder
        // may be listed first.
        std::shuffle(folders.begin(), folders.end(), m_Random);
        std::string order = f.Db().UpdateInFlight() ? "scan in flight:" : "scan:";
        for (const std::string& folder : folders) order += " " + Rel(folder);
        Note(order);
        for (const std::string& folder : folders)
            if (IsFolder(folder)) Scan(folder, false, request);
        // While an update is in flight the rescans are left in the request; Commit does them after
        // the replay.
        if (!f.Db().UpdateInFlight()) Drain(request);
    }

    CShareDbFixture f;
    // The source of each random choice, so a seed repeats its run. The standard does not fix how
    // distributions and shuffle use the generator, so another standard library may give another
    // sequence.
    std::mt19937 m_Random;
    bool m_Mixed;
    std::string m_Root;
    // Absolute paths. As a set it lists a folder once however often it was touched in the round.
    std::set<std::string> m_Changed;
    std::vector<std::string> m_Ops;
};

class RandomRounds : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomRounds, MirrorEqualsTheTreeAfterEveryRound) {
    CRandomTree t(GetParam());
    CScanRequest request;
    // These changes happen before the storage is known, and the folders noted here are listed once
    // more in the first round.
    for (int i = 0; i < 12; ++i) t.Mutate();
    t.f.Pending().Proc(CJournalDb::StorageOnline("T", t.m_Root, 0));
    // Only the root is listed directly; the subfolders get in through the rescans that Drain works
    // off.
    t.Scan(t.m_Root, false, request);
    t.Drain(request);
    t.Settle(request);
    ASSERT_EQ(t.MirrorTree(), t.DiskTree()) << "initial";

    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int changes = 1 + t.Pick(5);
        for (int i = 0; i < changes; ++i) t.Mutate();
        t.ApplyChanges(request);
        if (t.Pick(3) == 0) {
            // An update with these changes is with the service; what happens meanwhile is
            // journalled and replayed once it is accepted.
            t.f.Db().SetUpdateInFlight(true);
            for (int i = 0; i < changes; ++i) t.Mutate();
            t.ApplyChanges(request);
            t.Commit(request);
        }
        t.Settle(request);
        // The list of operations is printed only if the comparison fails, and it is cleared here
        // so that it covers a single round.
        std::string ops;
        for (const std::string& op : t.m_Ops) ops += op + "\n";
        t.m_Ops.clear();
        ASSERT_EQ(t.MirrorTree(), t.DiskTree()) << ops;
        ASSERT_EQ(t.f.Int("select count(*) from journal"), 0);
    }
}

// The end is excluded, so the seeds are 1 to 16, half of them odd.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomRounds, ::testing::Range(1u, 17u));

}  // namespace
}  // namespace velko
