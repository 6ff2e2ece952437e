// The inotify watcher's file reports with the real storage roots and share-info database: a change
// of a few files reaches the inventory without a listing of their folder, and what it records is
// what a listing would have recorded (after the commit, the mirror equals the tree). Whatever the
// report cannot say exactly is listed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/FileSystem/FilesystemFsEventsWatcher.h"
#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "Agent/FileSystem/Storage.h"
#include "Agent/FileSystem/testing/WatcherTestSupport.h"
#include "platform/fsevents/testing/InjectingSource.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

using platform::testing::CInjectingSource;
using testing::CTempFolder;
using testing::WaitUntil;

// The storage roots, counting what reaches them: listings (the cost a file report saves) and
// file reports.
class CCountingAccess : public CStorageRootAccess {
public:
    // Only the note of the path is made under the lock; the real update runs after it is released,
    // so TakeListed never waits for a database write.
    void UpdatePath(Storage* storage, CDirectoryScannerResult& result) override {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Listed.push_back(result.m_Path);
        }
        CStorageRootAccess::UpdatePath(storage, result);
    }
    // Counts the call before passing it on, so a report the base class refuses with false is
    // counted too. A refused report therefore shows up as a file report and, if a listing follows,
    // also in the listed paths.
    bool UpdateFiles(Storage* storage, const std::string& folder, const std::vector<SChangedFile>& files) override {
        ++m_FileReports;
        return CStorageRootAccess::UpdateFiles(storage, folder, files);
    }
    // Swapping empties the record, so each call returns just the listings since the one before.
    // SetUp relies on this to drop the first scan's listings.
    std::vector<std::string> TakeListed() {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<std::string> out;
        out.swap(m_Listed);
        return out;
    }
    // Atomic because the reports raise it as they arrive while the test's thread resets and reads
    // it.
    std::atomic<int> m_FileReports{0};

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Listed;
};

// One row of the table at the end: a change to the tree and what the watcher may do about it. The
// test body is the same for every row.
struct SFileChange {
    const char* name;
    // Runs in the storage's root; may inject events through the watcher's source.
    std::function<void(const CTempFolder& tree, const std::string& root, CInjectingSource::SControl& control)> change;
    bool listed;  // a folder listing must follow; otherwise none may
    // Pending rows that must exist before the commit: relative path -> the service's old name.
    std::map<std::string, std::string> renamed;
};

// googletest finds this by argument lookup and prints the case's name in failures; without it the
// parameter would be shown as raw bytes.
void PrintTo(const SFileChange& c, std::ostream* out) { *out << c.name; }

// Compares two maps of the same form, one read from the disk and one from the database's mirror,
// before and after a change. The worker runs on a virtual clock, so a case has to move time itself
// through CloseWindow.
class WatcherFileReports : public ::testing::TestWithParam<SFileChange>, protected testing::CWorkerFixture {
protected:
    // Builds the tree first, then the watcher and the storage, and ends with a committed mirror
    // and cleared counters, so that a test sees only the effects of its own change.
    void SetUp() override {
        m_Root = m_Tree.MakeFolder("Docs");
        m_Tree.Write("Docs/a/f1", "first");
        m_Tree.Write("Docs/a/f2", "second");
        m_Tree.Write("Docs/b/g", "third");
        // Must be set before the watcher starts, or the watcher would make its usual source and
        // there would be no control to inject events through. The control is shared: the source
        // and m_Controls both hold it.
        CFsEventsWatcher::SetSourceFactoryForTests([this] {
            auto control = std::make_shared<CInjectingSource::SControl>();
            std::lock_guard<std::mutex> g(m_ControlsLock);
            m_Controls.push_back(control);
            return std::make_unique<CInjectingSource>(control);
        });
        CFolderConfiguration::Ptr folders(new CFolderConfiguration());
        folders->SetPathStored(m_Root, true);
        CStorageConfiguration::Ptr config(new CStorageConfiguration());
        config->SetFolderConfiguration(folders);
        m_Db = &m_Share.Open();
        // Runs on the worker because CRunLoop::Current() has to be the worker's loop, the one the
        // storage is then given. The watcher is started before Reconcile receives it.
        OnWorker([&] {
            m_Watcher = std::make_unique<CFilesystemFsEventsWatcher>(m_Access);
            m_Watcher->SetStorageConfiguration(config);
            m_Watcher->Start(&m_Scanner);
            m_Storage = std::make_unique<Storage>(*m_Db, m_Root, "Docs");
            m_Storage->SetWorkerLoop(CRunLoop::Current().Get());
            m_Storage->Reconcile(m_Watcher.get(), false);
        });
        ASSERT_TRUE(Quiesce());
        // The service holds the tree: what follows is measured against a complete mirror.
        Commit();
        // The first scan listed folders of its own; left in the record, they would fail every case
        // that expects no listing.
        m_Access.TakeListed();
        m_Access.m_FileReports = 0;
    }
    // What runs on the worker is halted and released there while its loop still exists. The
    // watcher object goes only after the worker has stopped, and the factory is taken back last,
    // because its lambda captures this fixture.
    void TearDown() override {
        OnWorker([&] {
            m_Watcher->Halt();
            m_Storage.reset();
        });
        StopWorker();
        m_Watcher.reset();
        CFsEventsWatcher::SetSourceFactoryForTests(nullptr);
    }
    // Stands in for a finished upload: moves the pending updates into the mirror under the
    // database's mutex. If the mirror has no row named "Docs", the storage keeps the row it had.
    void Commit() {
        OnWorker([&] {
            CMutexLock lock(m_Db->Mutex());
            m_Db->ServerDb().CommitUpdates(nullptr);
            // The storage keeps the mirror's row it was made with; a commit may have made it.
            if (CNodeStoragePtr row = m_Db->ServerDb().GetStorageByName("Docs")) m_Storage->SetServerStorage(row);
        });
    }
    // The order matters: the loop first reads the kernel events already queued, then the clock
    // jumps 3.1 virtual seconds so that timers due by then run, and Quiesce waits for the scans
    // and reports that follow. Moving the clock first could leave events unread until after the
    // jump.
    void CloseWindow() {
        SettleLoop(m_Watcher->WatcherLoop().Get());
        Advance(3.1, m_Watcher->WatcherLoop().Get());
        ASSERT_TRUE(Quiesce());
    }
    // Returns the control of the first source made; at() throws if the watcher has made none.
    CInjectingSource::SControl& Control() {
        std::lock_guard<std::mutex> g(m_ControlsLock);
        return *m_Controls.at(0);
    }

    // "path size mtime" for every file, "path/ mtime" for every folder below the root.
    std::map<std::string, std::string> OnDisk() {
        std::map<std::string, std::string> out;
        // A std::function rather than a plain lambda, because the walk calls itself by name for
        // subfolders.
        std::function<void(const std::string&)> walk = [&](const std::string& folder) {
            std::vector<std::string> names;
            if (DIR* dir = opendir(folder.c_str())) {
                while (dirent* d = readdir(dir)) names.push_back(d->d_name);
                closedir(dir);
            }
            for (const std::string& name : names) {
                // Leaves out hidden names, which the mirror is not expected to hold, and with them
                // "." and "..", which would make the walk endless.
                if (name[0] == '.') continue;
                const std::string path = folder + "/" + name;
                struct stat st {};
                // lstat does not follow links, so a symbolic link is neither folder nor regular
                // file here and is left out. A name that vanished since readdir is skipped.
                if (lstat(path.c_str(), &st) != 0) continue;
                // The extra one drops the slash: with the root "/t/Docs", the path "/t/Docs/a/f1"
                // becomes "a/f1". This needs a root without a slash at its end.
                const std::string relative = path.substr(m_Root.size() + 1);
                if (S_ISDIR(st.st_mode)) {
                    out[relative + "/"] = std::to_string(st.st_mtime);
                    walk(path);
                } else if (S_ISREG(st.st_mode)) {
                    // A file of 5 bytes with mtime 100 becomes "5 100"; InMirror must build its
                    // text in the same way.
                    out[relative] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtime);
                }
            }
        };
        walk(m_Root);
        return out;
    }
    // Builds the same map as OnDisk from the folders and files tables, on the worker and under the
    // database's mutex, so that no update falls between the queries.
    std::map<std::string, std::string> InMirror() {
        std::map<std::string, std::string> out;
        OnWorker([&] {
            CMutexLock lock(m_Db->Mutex());
            auto& connection = m_Db->Connection();
            // Loaded whole before any path is built, since a folder's path needs its parents,
            // which the query may return in any order.
            std::map<long long, std::pair<long long, std::string>> folders;  // id -> parent, name
            {
                sqlite3x::sqlite3_command command(connection, "select id, parentId, name from folders");
                sqlite3x::sqlite3_reader reader = command.executereader();
                while (reader.read()) folders[reader.getint64(0)] = {reader.getint64(1), reader.getstring(2)};
            }
            // Climbs from a folder to the row whose parent is 0, putting each name in front. With
            // rows 1 (parent 0, "Docs"), 2 (parent 1, "a") and 3 (parent 2, "x"), id 3 gives "x",
            // then "a/x", and stops at 1, whose name is not added. An unknown id ends the climb as
            // well.
            auto relative = [&](long long id) {
                std::string path;
                while (folders.count(id) && folders[id].first != 0) {
                    path = folders[id].second + (path.empty() ? "" : "/" + path);
                    id = folders[id].first;
                }
                return path;
            };
            {
                sqlite3x::sqlite3_command command(connection, "select id, parentId, mtime from folders");
                sqlite3x::sqlite3_reader reader = command.executereader();
                // A row with parent 0 is skipped because OnDisk has no entry for the root itself.
                while (reader.read())
                    if (reader.getint64(1) != 0) out[relative(reader.getint64(0)) + "/"] = std::to_string(reader.getint64(2));
            }
            sqlite3x::sqlite3_command command(connection, "select parentId, name, size, mtime from files");
            sqlite3x::sqlite3_reader reader = command.executereader();
            while (reader.read()) {
                const std::string folder = relative(reader.getint64(0));
                // A file directly in the root has an empty folder path and must not get a leading
                // slash, or its key would differ from OnDisk's.
                out[(folder.empty() ? "" : folder + "/") + reader.getstring(1)] =
                    std::to_string(reader.getint64(2)) + " " + std::to_string(reader.getint64(3));
            }
        });
        return out;
    }

    CTempFolder m_Tree;
    testing_sharedb::CShareDbFixture m_Share;
    CShareDb* m_Db = nullptr;
    std::string m_Root;
    // Declared before the watcher, which is constructed with it, so that it is destroyed after the
    // watcher.
    CCountingAccess m_Access;
    std::unique_ptr<CFilesystemFsEventsWatcher> m_Watcher;
    std::unique_ptr<Storage> m_Storage;
    std::mutex m_ControlsLock;
    std::vector<std::shared_ptr<CInjectingSource::SControl>> m_Controls;
};

// Makes one change, closes the window, and checks in turn how the change arrived, what is pending,
// and what the mirror holds after the commit.
TEST_P(WatcherFileReports, RecordsWhatAListingWouldAndListsOnlyWhenItMust) {
    const SFileChange& c = GetParam();
    // Without this check, a mirror that was already wrong would look like a fault of the change.
    ASSERT_EQ(InMirror(), OnDisk()) << "the mirror before the change";
    c.change(m_Tree, m_Root, Control());
    // Waits in real time for the kernel to deliver the first event; the virtual clock stands still
    // meanwhile. CloseWindow then reads the rest of the events before it moves the clock.
    ASSERT_TRUE(WaitUntil([&] { return m_Watcher->PendingEventCount() >= 1; }));
    CloseWindow();
    const std::vector<std::string> listed = m_Access.TakeListed();
    if (c.listed) {
        EXPECT_FALSE(listed.empty()) << "the change needs a listing";
    } else {
        // The message is built only when the check fails, and then the list has an element, so
        // front() is valid.
        EXPECT_TRUE(listed.empty()) << "listed " << listed.size() << " folder(s), first " << listed.front();
        // An empty list alone would also be seen if the change had been missed altogether.
        EXPECT_GT(m_Access.m_FileReports.load(), 0);
    }
    for (const auto& renamed : c.renamed) {
        const std::string path = m_Root + "/" + renamed.first;
        // Stays in place when there is no row, so the comparison fails with a readable text
        // instead of a null access.
        std::string nameOnServer = "(no pending row)";
        OnWorker([&] {
            CMutexLock lock(m_Db->Mutex());
            if (UpFilePtr file = m_Share.Pending().GetFile(path)) nameOnServer = file->nameOnServer;
        });
        EXPECT_EQ(nameOnServer, renamed.second) << path << ": a rename is sent as a rename";
    }
    Commit();
    EXPECT_EQ(InMirror(), OnDisk());
    // Starts as true so that the check fails if the worker never sets it.
    bool failed = true;
    OnWorker([&] { failed = m_Db->HasDbError(); });
    EXPECT_FALSE(failed);
}

// A failed ASSERT leaves only this function, not the test that called it. An existing target is
// replaced, which the "rename over another file" case depends on.
void Rename(const std::string& root, const char* from, const char* to) {
    ASSERT_EQ(rename((root + "/" + from).c_str(), (root + "/" + to).c_str()), 0);
}

// Each file's mtime moves a minute on, so that a change within the second the tree was made
// still shows in the mirror.
void Touch(const std::string& path, int seconds) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Counts from the file's own mtime, not from the clock: 1000 with 60 seconds gives 1060.
    // Access and modification time are both set, with no fraction of a second.
    struct timespec times[2] = {{st.st_mtime + seconds, 0}, {st.st_mtime + seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, WatcherFileReports,
    ::testing::Values(
        SFileChange{"create", [](auto& t, auto&, auto&) { t.Write("Docs/a/new", "new file"); }, false, {}},
        SFileChange{"write",
                    [](auto& t, auto& root, auto&) {
                        // The new text has another length, so the size changes along with the
                        // mtime that Touch moves.
                        t.Write("Docs/a/f1", "first, longer now");
                        Touch(root + "/a/f1", 60);
                    },
                    false,
                    {}},
        SFileChange{"touch", [](auto&, auto& root, auto&) { Touch(root + "/b/g", 120); }, false, {}},
        SFileChange{"delete", [](auto&, auto& root, auto&) { ASSERT_EQ(unlink((root + "/a/f1").c_str()), 0); },
                    false,
                    {}},
        SFileChange{"rename in the folder", [](auto&, auto& root, auto&) { Rename(root, "a/f1", "a/renamed"); }, false,
                    {{"a/renamed", "f1"}}},
        SFileChange{"rename over another file", [](auto&, auto& root, auto&) { Rename(root, "a/f1", "a/f2"); }, false,
                    {{"a/f2", "f1"}}},
        SFileChange{"move to another folder", [](auto&, auto& root, auto&) { Rename(root, "a/f1", "b/f1"); }, false,
                    {}},
        SFileChange{"several changes in two folders",
                    [](auto& t, auto& root, auto&) {
                        // Both folders change within one window, and "b/h" is first renamed and
                        // then rewritten, so its recorded size must be that of the new content and
                        // not of the renamed file.
                        t.Write("Docs/a/new", "n");
                        ASSERT_EQ(unlink((root + "/a/f2").c_str()), 0);
                        Rename(root, "b/g", "b/h");
                        t.Write("Docs/b/h", "rewritten after the rename");
                    },
                    false,
                    {}},
        SFileChange{"hidden file and a real one",
                    [](auto& t, auto&, auto&) {
                        // The hidden file must neither force a listing nor reach the mirror, and
                        // must not keep its visible neighbour from being reported.
                        t.Write("Docs/a/.hidden", "h");
                        t.Write("Docs/a/shown", "s");
                    },
                    false,
                    {}},
        SFileChange{"file replaced by a folder",
                    [](auto& t, auto& root, auto&) {
                        // The file has to go before a folder can take its name. One name then
                        // stands for a removed file and a new folder with content.
                        ASSERT_EQ(unlink((root + "/a/f1").c_str()), 0);
                        t.Write("Docs/a/f1/inside", "i");
                    },
                    true,
                    {}},
        SFileChange{"burst above the bound",
                    [](auto& t, auto&, auto&) {
                        // The <= writes one file more than a report may hold: a bound of 4 would
                        // give indexes 0 to 4, which is 5 files.
                        for (size_t i = 0; i <= CFsEventsStorageController::kMaxFilesPerReport; ++i)
                            t.Write("Docs/b/burst" + std::to_string(i), "x");
                    },
                    true,
                    {}},
        SFileChange{"lost events",
                    [](auto& t, auto& root, auto& control) {
                        // Whether the kernel's events are read before the overflow or not, the
                        // overflow's listing covers them.
                        t.Write("Docs/a/unseen", "u");
                        // A deletion in a second folder, so that listing only the folder with the
                        // new file would leave a stale row for "b/g".
                        ASSERT_EQ(unlink((root + "/b/g").c_str()), 0);
                        control.InjectOverflow();
                    },
                    true,
                    {}}),
    [](const ::testing::TestParamInfo<SFileChange>& info) {
        // googletest accepts only letters, digits and underscores here, so "rename in the folder"
        // becomes "rename_in_the_folder". Case names must still differ after this change.
        std::string name;
        for (const char* p = info.param.name; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

}  // namespace
}  // namespace velko
