/*
 * Runs Storage on a real share database, with a temporary folder tree, mount table and device list
 * standing for the machine. A test usually writes a row into the mirror, builds a Storage on it,
 * changes the tree or the mounts, calls an operation, and reads the result back from the pending
 * tables, the mirror or the recorded watcher calls. The scan tests add a real scanner on an event
 * loop: its listings reach UpdatePath through a small client, and the folders UpdatePath queues
 * come round the same loop. The full-disk tests switch a test VFS that has to be in place before
 * the database is opened.
 */
#include "Agent/FileSystem/Storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <utime.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/FileSystem/FilesystemWatcher.h"
#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "Agent/FileSystem/WatchedStorages.h"
#include "Agent/FileSystem/testing/FullDiskVfs.h"
#include "common/base/Logger.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/os/Paths.h"
#include "common/system/BlockDevices.h"
#include "platform/runloop/EventLoop.h"

namespace velko {
namespace {

using testing_sharedb::CShareDbFixture;

// Keeps the add and remove calls as text in the order they came, so a test can compare the whole
// history, including that nothing was told twice. The other overrides do nothing and start no
// scan.
class CRecordingWatcher : public CFilesystemWatcher {
public:
    bool Start(CDirectoryScanner*) override { return true; }
    void Halt() override {}
    void AddStorage(Storage* storage) override { events.push_back("add " + storage->Name()); }
    void RemoveStorage(Storage* storage) override { events.push_back("remove " + storage->Name()); }
    bool IsScanCompleted() const override { return true; }
    void StartFullRescan() override {}
    void RescanFolder(const std::string&, bool) override {}
    void SetConfiguration(CConfiguration&) override {}
    std::vector<std::string> events;
};

// Storage reaches its notification manager through a global accessor, so this one installs itself
// for as long as it lives and takes itself out again. It has to be created before the operation
// whose events are wanted.
class CRecordingNotifications : public INotificationManager {
public:
    CRecordingNotifications() { SetNotificationManager(this); }
    ~CRecordingNotifications() { SetNotificationManager(nullptr); }
    void AddClient(CNotificationClient*) override {}
    void RemoveClient(CNotificationClient*) override {}
    void NotifyAgentSettingsChanged(unsigned) override {}
    void NotifyAgentEvent(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& parameters) override {
        // The parameters are kept in the order given, so a comparison also fixes that order.
        events.emplace_back(name, parameters);
    }
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> events;
};

// An empty parent makes a disk, any other a partition; parent is dereferenced and must not be
// null. Device("sdb1", 8, 17, "sdb", ...) is a partition with device number 8:17, the number Mount
// writes into the mount table.
system::SBlockDevice Device(const char* name, unsigned maj, unsigned min, const char* parent,
                            std::map<std::string, std::string> props) {
    system::SBlockDevice d;
    d.sysname = name;
    d.devnum = makedev(maj, min);
    d.parent = parent;
    d.devtype = *parent ? "partition" : "disk";
    d.properties = std::move(props);
    return d;
}

// Serves both as the stick's file-system UUID in the device list and as the uuid of mirror rows. A
// renamed volume is found only because the two are equal.
constexpr const char* kSerial = "1234-ABCD";

// A machine of its own: media folders, a mount table and a USB stick (sdb1, file-system UUID
// 1234-ABCD) that a test mounts at a volume folder of its choice.
class StorageTest : public ::testing::Test {
protected:
    // Points each place a storage looks for volumes into the temporary tree, so the mounts and
    // devices of the machine running the test play no part. A test starts with no stick: the
    // closing Unmount writes a table with the root file system alone.
    void SetUp() override {
        db = &f.Open();
        volumes.mediaFolders = {machine.Path() + "/run/media", machine.Path() + "/media"};
        volumes.mountRoot = machine.MakeFolder("root");
        volumes.devices = &devices;
        Unmount();
    }

    std::string Media(const std::string& relative) const { return machine.Path() + "/media/" + relative; }
    // The stick appears at media/u/<label> (its folder made by the "mount").
    void Mount(const std::string& label) {
        std::string point = machine.MakeFolder("media/u/" + label);
        // The table is written whole, so at most one stick is mounted at a time. The third field,
        // 8:17, leads from the mount point to sdb1 in the device list and from there to its UUID.
        machine.Write("root/proc/self/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                  "3 1 8:17 / " + point + " rw - vfat /dev/sdb1 rw\n");
    }
    void Unmount(const std::string& label = "") {
        // The folder has to go as well as the table line, because Reconcile takes a volume as
        // unmounted when its folder is missing. Everything below it goes too, so a test that
        // mounts again must make its root anew. A failed ASSERT leaves only this function: the
        // table is then not rewritten and the test goes on.
        if (!label.empty()) {
            ASSERT_EQ(RecursiveRemoveFolder(Media("u/" + label)), 0);
        }
        machine.Write("root/proc/self/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
    }
    // A storage the service has accepted, with its root folder in the mirror.
    std::unique_ptr<Storage> Known(const std::string& root, const std::string& name, int32_t status = kStorageOnline,
                                   const std::string& uuid = "") {
        // Only the database gets the root here. Whether it exists on disk is up to the test, which
        // is how a storage on an absent volume is set up.
        CNodeStoragePtr row = f.Mirror().CreateStorage(root, name, 100);  // with its root folder
        row->status = status;
        row->uuid = uuid;
        f.Mirror().DbWrite(row);
        // The row is read back by name after the write, so the storage starts from the status and
        // uuid the mirror now holds.
        auto storage = std::make_unique<Storage>(*db, f.Mirror().GetStorageByName(name));
        storage->SetVolumes(&volumes);
        return storage;
    }
    EUpStorageStatus PendingStatus(const std::string& name) {
        UpStoragePtr s = f.Pending().GetStorageByName(name);
        // Without a pending row the result is -1, so a test expecting a status reports a mismatch
        // instead of following a null pointer.
        return s ? s->status : static_cast<EUpStorageStatus>(-1);
    }

    // Declared first and so destroyed last: db points at the database this fixture opened.
    CShareDbFixture f;
    CShareDb* db = nullptr;
    testing::CTempFolder machine;
    // Each disk has a serial and each partition a UUID. The tests expect the UUID of sdb1 for the
    // stick, not the "STICK" of the disk above it.
    system::CStaticBlockDevices devices{{
        Device("sda", 8, 0, "", {{"ID_SERIAL_SHORT", "INTERNAL"}}),
        Device("sda1", 8, 1, "sda", {{"ID_FS_UUID", "root-uuid"}}),
        Device("sdb", 8, 16, "", {{"ID_SERIAL_SHORT", "STICK"}, {"ID_BUS", "usb"}}),
        Device("sdb1", 8, 17, "sdb", {{"ID_FS_UUID", kSerial}}),
    }};
    // Storages made by Known keep a pointer to this, so it must outlive them; they are locals of
    // the test bodies, while this belongs to the fixture.
    SStorageVolumes volumes;
    CRecordingWatcher watcher;
};

// For "/media/ann/USB/Docs/x" the user's name starts at index 7, the slash after it is at 10 and
// the one after the volume at 14, so the first 14 characters are the result. With no slash after
// the volume the whole path is returned.
TEST(StorageVolumeFolder, VolumeFolderBelowTheMediaFolders) {
    const std::vector<std::string> media = {"/run/media", "/media"};
    // The empty results each stop at another check: no slash after the user, nothing after that
    // slash, the media folder itself, a media folder matched only as part of a component or only
    // further down the path, and an empty user name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/media/ann/USB/Docs/x", "/media/ann/USB"},
        {"/media/ann/USB", "/media/ann/USB"},
        {"/run/media/ann/Stick/a", "/run/media/ann/Stick"},
        {"/media/ann", ""},
        {"/media/ann/", ""},
        {"/media", ""},
        {"/mediax/ann/USB", ""},
        {"/home/ann/media/ann/USB", ""},
        {"/media//USB/a", ""},
    };
    for (const auto& [path, folder] : cases) EXPECT_EQ(RemovableVolumeFolder(path, media), folder) << path;
}

// Takes one storage through mounted, unmounted and mounted again while its mirror row stays on
// line, so the later steps depend on what the earlier ones left in the pending store.
TEST_F(StorageTest, RemovableVolumeGoesOffLineUnwatchedAndComesBackWatched) {
    Mount("USB");
    std::string root = machine.MakeFolder("media/u/USB/Docs");
    auto storage = Known(root, "Docs");

    storage->Reconcile(&watcher, false);
    EXPECT_EQ(watcher.events, (std::vector<std::string>{"add Docs"}));
    // On line as the service has it: nothing pending, the volume's serial recorded.
    EXPECT_EQ(f.Pending().GetStorageByName("Docs"), nullptr);
    EXPECT_EQ(f.Mirror().GetStorageByName("Docs")->uuid, kSerial);

    Unmount("USB");
    // The root is missing and the table has no mount with the stick's serial, so the rename check
    // fails and the missing volume folder decides. The change is recorded as on line with time 0
    // and then off line, which gives the "went off line" status.
    storage->Reconcile(&watcher, false);
    EXPECT_EQ(watcher.events.back(), "remove Docs");
    EXPECT_EQ(PendingStatus("Docs"), UpStorageWentOffline);
    // The mirror row still says on line, so the same two changes are recorded a second time; the
    // status must come out the same.
    storage->Reconcile(&watcher, false);  // still away: stays off line
    EXPECT_EQ(PendingStatus("Docs"), UpStorageWentOffline);

    // Back before the service heard of it: nothing is left to report.
    Mount("USB");
    // Mount makes only the volume's folder. Without the root below it, Reconcile would find the
    // volume present but the folder gone and report the storage deleted.
    ASSERT_TRUE(CreateFolder(root, true));
    storage->Reconcile(&watcher, false);
    EXPECT_EQ(watcher.events.back(), "add Docs");
    // The mirror never left the on-line status, so it is the pending off-line row alone that makes
    // Reconcile record the return.
    EXPECT_EQ(PendingStatus("Docs"), UpStorageOnline);
}

TEST_F(StorageTest, VolumeTheServiceHasOffLineComesBackWithItsModificationTime) {
    // The root is not made yet, and its volume folder does not exist either.
    std::string root = Media("u/USB/Docs");
    auto storage = Known(root, "Docs", kStorageOffline, kSerial);
    storage->Reconcile(&watcher, false);
    EXPECT_EQ(watcher.events, (std::vector<std::string>{"remove Docs"}));
    EXPECT_EQ(f.Pending().GetStorageByName("Docs"), nullptr);  // already off line on the service

    Mount("USB");
    machine.MakeFolder("media/u/USB/Docs");
    struct utimbuf times{1700000000, 1700000000};
    // Set after the folder is made and before Reconcile, which reads the time with stat and passes
    // it on.
    ASSERT_EQ(utime(root.c_str(), &times), 0);
    storage->Reconcile(&watcher, false);
    EXPECT_EQ(watcher.events.back(), "add Docs");
    UpStoragePtr pending = f.Pending().GetStorageByName("Docs");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status, UpStorageBackOnline);
    // The time ends up on the pending row of the root folder, not on that of the storage.
    EXPECT_EQ(f.Pending().GetFolder(pending, root)->mtime, 1700000000);
}

// The old roots are never made; only their mirror rows name them. For "OLD/a/b" the part below the
// volume folder is "/a/b", and added to the mount of the stick it gives "NEW/a/b". For "OLD" that
// part is empty and the mount folder itself is the new root.
TEST_F(StorageTest, RenamedVolumeIsFoundBySerial) {
    struct SCase {
        const char* name;
        const char* oldRoot;   // below media/u
        const char* newRoot;   // below media/u, made on the renamed volume
    };
    const SCase cases[] = {
        {"Docs", "OLD/Docs", "NEW/Docs"},
        {"Deep", "OLD/a/b", "NEW/a/b"},
        {"Whole", "OLD", "NEW"},  // the volume's top folder follows the volume
    };
    // One mount serves all the cases; each then adds its folder below it.
    Mount("NEW");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine.MakeFolder(std::string("media/u/") + c.newRoot);
        auto storage = Known(Media(std::string("u/") + c.oldRoot), c.name, kStorageOnline, kSerial);
        storage->Reconcile(&watcher, false);
        // The old root no longer exists, so a renamed storage is taken from the watcher, not added
        // under its new path.
        EXPECT_EQ(watcher.events.back(), std::string("remove ") + c.name);
        EXPECT_EQ(storage->RenameTarget(), Media(std::string("u/") + c.newRoot));
        UpStoragePtr pending = f.Pending().GetStorageByName(c.name);
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->status, UpStorageRenamed);
        EXPECT_EQ(pending->newRoot, Media(std::string("u/") + c.newRoot));
    }

    // Another volume's serial, or the same path missing on the renamed volume: off line.
    auto other = Known(Media("u/OLD/Other"), "Other", kStorageOnline, "FFFF-0000");
    // Here the serial does lead to the mount at NEW, but NEW/Missing does not exist, so the
    // candidate is passed over. For the storage before it no device has the serial and there is no
    // candidate at all. In both cases the folder OLD is missing, which makes them off line rather
    // than deleted.
    auto missing = Known(Media("u/OLD/Missing"), "Missing", kStorageOnline, kSerial);
    other->Reconcile(&watcher, false);
    missing->Reconcile(&watcher, false);
    EXPECT_EQ(PendingStatus("Other"), UpStorageWentOffline);
    EXPECT_EQ(PendingStatus("Missing"), UpStorageWentOffline);
    // The target is set only once a candidate is found on disk, so a search that failed leaves it
    // empty.
    EXPECT_TRUE(missing->RenameTarget().empty());
}

TEST_F(StorageTest, DeletedOrRemovedRootIsReportedDeletedAndUnwatched) {
    // This path lies below neither media folder, so a missing root cannot be waiting for a volume
    // and counts as deleted.
    std::string root = machine.MakeFolder("home/ann/Docs");
    auto storage = Known(root, "Docs");
    storage->Reconcile(&watcher, false);
    ASSERT_EQ(RecursiveRemoveFolder(root), 0);
    storage->Reconcile(&watcher, false);
    // Comparing the whole list also shows that the removal is told once: the deletion branch calls
    // the watcher itself and leaves nothing to tell at the end of Reconcile.
    EXPECT_EQ(watcher.events, (std::vector<std::string>{"add Docs", "remove Docs"}));
    EXPECT_EQ(PendingStatus("Docs"), UpStorageDeletedOnline);

    // A folder dropped from the configuration, although it exists.
    std::string kept = machine.MakeFolder("home/ann/Kept");
    auto removed = Known(kept, "Kept");
    // The removed flag is looked at before the disk, so it wins although the folder exists.
    removed->Reconcile(&watcher, true);
    EXPECT_EQ(watcher.events.back(), "remove Kept");
    EXPECT_EQ(PendingStatus("Kept"), UpStorageDeletedOnline);

    // A new folder the service never saw: on line as new, with no server row.
    std::string fresh = machine.MakeFolder("home/ann/Fresh");
    // Built from a path and a name, with no mirror row under that name either, so Reconcile goes
    // on with a null server row.
    Storage added(*db, fresh, "Fresh");
    added.SetVolumes(&volumes);
    added.Reconcile(&watcher, false);
    EXPECT_EQ(PendingStatus("Fresh"), UpStorageNew);
    EXPECT_EQ(watcher.events.back(), "add Fresh");
    // A null watcher is allowed. As the mirror has no row, the deletion ends in a status of its
    // own instead of the one used for storages the service knows.
    added.Reconcile(nullptr, true);
    EXPECT_EQ(PendingStatus("Fresh"), UpStorageNewGone);
}

TEST_F(StorageTest, ScanRefusedByPolicyAsksForAccessOncePerScanAndChangesNothing) {
    // Level 3, as the scanner failure is logged there.
    CMemoryLogger log(3);
    CRecordingNotifications notifications;
    std::string root = machine.MakeFolder("home/ann/Docs");
    auto storage = Known(root, "Docs");
    // Of the four errors only EPERM asks for access, and it comes twice, which gives the two
    // events expected below. EACCES and EIO are just logged.
    for (int error : {EPERM, EACCES, EPERM, EIO}) {
        CDirectoryScannerResult result;
        result.m_Path = root + "/private";
        result.m_Error = error;
        storage->UpdatePath(result);
    }
    ASSERT_EQ(notifications.events.size(), 2u);
    for (const auto& [name, values] : notifications.events) {
        EXPECT_EQ(name, "add-fda");
        EXPECT_EQ(values, (std::vector<std::pair<std::string, std::string>>{{"storage-path", root},
                                                                           {"scanner-path", root + "/private"}}));
    }
    // On Linux EPERM is 1 and EACCES is 13.
    EXPECT_TRUE(log.Contains("Scanner failed in " + root + "/private with errorcode=1"));
    EXPECT_TRUE(log.Contains("Scanner failed in " + root + "/private with errorcode=13"));
    // UpdatePath returns on an error result before it touches the pending store, so a folder that
    // could not be read is not taken for an empty one.
    EXPECT_EQ(f.Int("select count(*) from upstorages"), 0);
    EXPECT_EQ(f.Int("select count(*) from journal"), 0);
}

// A client that hands every listing to its storage, as the watchers' controllers do.
class CStorageClient : public CDirectoryScannerClient {
public:
    explicit CStorageClient(Storage& storage) : m_Storage(storage) {}
    bool IsDirectoryScanExcluded(const std::string&, const CDirectoryEntry&) override { return false; }
    size_t ListingPartSize() override { return partSize; }
    // The order matters: the path is noted first, so paths also holds listings that could not be
    // stored, and the hook runs right before UpdatePath, so it can fill the disk for exactly this
    // folder.
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) override {
        paths.push_back(result->m_Path);
        if (beforeUpdate) beforeUpdate(result->m_Path);
        m_Storage.UpdatePath(*result);
    }
    std::vector<std::string> paths;
    size_t partSize = 0;
    std::function<void(const std::string&)> beforeUpdate;

private:
    Storage& m_Storage;
};

TEST_F(StorageTest, ScannedFoldersReachThePendingTablesAndTheirRescansAreQueued) {
    std::string root = machine.MakeFolder("home/ann/Docs");
    machine.Write("home/ann/Docs/top.txt", "t");
    machine.Write("home/ann/Docs/sub/inner.txt", "i");
    machine.Write("home/ann/Docs/sub/deeper/leaf.txt", "l");
    auto storage = Known(root, "Docs");
    storage->Reconcile(&watcher, false);

    platform::CEventLoop loop(&f.Clock());
    CRunLoop runLoop(&loop);
    CDirectoryScanner scanner;
    scanner.SetSleepFactor(0);
    scanner.Initialize(runLoop);
    CStorageClient client(*storage);
    // Only the root, alone: the pending store asks for the new subfolder's whole subtree.
    scanner.AddScanRequest(&client, root, false, 0);
    // A single pass delivers the root's listing and leaves the requests it caused in the queue,
    // where they can be looked at before they run.
    ASSERT_EQ(loop.RunInMode(0, true), platform::CEventLoop::kRunHandledSource);
    auto queued = scanner.QueuedRequests();
    ASSERT_FALSE(queued.empty());
    for (const auto& q : queued) {
        // The root was asked for with priority 0; its follow-ups get 3 because this is not a
        // catch-up scan, whose priority would be kept.
        EXPECT_EQ(q.priority, 3);
        EXPECT_EQ(q.client, &client);
    }
    // Runs the loop until it has nothing more to handle. The bound keeps a scan that goes on
    // queueing itself from hanging the test.
    for (int i = 0; i < 100 && loop.RunInMode(0, true) == platform::CEventLoop::kRunHandledSource; ++i) {
    }
    EXPECT_EQ(client.paths.front(), root);
    EXPECT_TRUE(f.Pending().GetFile(root + "/top.txt"));
    EXPECT_TRUE(f.Pending().GetFile(root + "/sub/inner.txt"));
    EXPECT_TRUE(f.Pending().GetFile(root + "/sub/deeper/leaf.txt"));
    EXPECT_FALSE(db->HasDbError());
}

// The share database on a disk that is full while the test says so.
class StorageFullDiskTest : public StorageTest {
protected:
    void SetUp() override {
        // Must come before the base set-up, which opens the database.
        CShareDb::SetVfsForTests(testing_sharedb::CFullDiskVfs::Register());
        StorageTest::SetUp();
    }
    void TearDown() override {
        // Room is made first so that closing can write, and the VFS is given back only after the
        // database that used it is closed.
        testing_sharedb::CFullDiskVfs::SetFull(false);
        f.Close();
        CShareDb::SetVfsForTests(nullptr);
    }
};

// Listings the full disk could not take are kept, subtrees with them, and listed again once
// there is room, parents before their subfolders, without the scanner's pause: every file
// arrives, no listing is dropped for want of its parent's row, and nothing is listed in vain
// while the disk is full.
TEST_F(StorageFullDiskTest, ListingsTheDiskCouldNotTakeAreCaughtUpParentsFirstAndNothingIsDropped) {
    enum EStart { kWalk, kSingleThenNewFolder };
    struct SCase {
        const char* name;
        EStart start;
        const char* fullAt;  // "": full from the start; else from the delivery of this folder
        std::vector<const char*> notListedWhileFull;
    };
    // A refused listing abandons its walk. In the first case that is the root's, so no subfolder
    // is reached. In the second "/sub" has a request of its own and is still delivered, which is
    // why it is not named. In the third the root is stored and only what lies below "/sub" is cut
    // off; "/sub2" is left open.
    const std::vector<SCase> cases = {
        {"the root's walk", kWalk, "", {"/sub", "/sub2", "/sub/deeper"}},
        {"the root alone, then the new folder's walk", kSingleThenNewFolder, "", {"/sub2", "/sub/deeper"}},
        {"full in the middle of the walk", kWalk, "/sub", {"/sub/deeper"}},
    };
    const std::vector<std::string> files = {"/top.txt", "/sub/inner.txt", "/sub/deeper/leaf.txt", "/sub2/x.txt"};
    // The cases share one database and one tree, so each gets a folder and a storage name of its
    // own: Docs1, Docs2, Docs3.
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMemoryLogger log(4);
        const std::string root = machine.MakeFolder("home/ann/Docs" + std::to_string(++n));
        for (const std::string& file : files) machine.Write("home/ann/Docs" + std::to_string(n) + file, "x");
        auto storage = Known(root, "Docs" + std::to_string(n));
        storage->Reconcile(&watcher, false);

        platform::CEventLoop loop(&f.Clock());
        CRunLoop runLoop(&loop);
        CDirectoryScanner scanner;
        std::vector<double> sleeps;
        // Pauses are noted instead of slept, so the test stays fast and can tell whether the
        // scanner wanted one.
        scanner.SetSleepFunction([&](double seconds) { sleeps.push_back(seconds); });
        scanner.Initialize(runLoop);
        scanner.SetSleepFactor(2);
        CStorageClient client(*storage);
        client.partSize = kListingPartSize;
        bool roomAgain = false;
        client.beforeUpdate = [&](const std::string& path) {
            // The catch-up delivers "/sub" again; without the roomAgain check the hook would fill
            // the disk a second time.
            if (!roomAgain && *c.fullAt && path == root + c.fullAt) testing_sharedb::CFullDiskVfs::SetFull(true);
            f.Clock().Advance(0.01);  // each folder takes a little time: an ordinary one then sleeps
        };
        auto drain = [&] {
            for (int i = 0; i < 1000 && loop.RunInMode(0, true) == platform::CEventLoop::kRunHandledSource; ++i) {
            }
        };

        // Only now, because creating the storage's rows and reconciling it have to write to the
        // database.
        if (!*c.fullAt) testing_sharedb::CFullDiskVfs::SetFull(true);
        if (c.start == kWalk) {
            scanner.AddScanRequest(&client, root, true, 3);
        } else {
            scanner.AddScanRequest(&client, root, false, 3);
            scanner.AddScanRequest(&client, root + "/sub", true, 3);
        }
        drain();
        EXPECT_TRUE(db->DiskFull());
        // A full disk has a mark of its own and does not count as a database failure, which would
        // have the owner save or rebuild the database.
        EXPECT_FALSE(db->HasDbError());
        for (const char* folder : c.notListedWhileFull)
            EXPECT_EQ(std::count(client.paths.begin(), client.paths.end(), root + folder), 0) << folder;

        // Room again: what the owner does when the mark clears.
        testing_sharedb::CFullDiskVfs::SetFull(false);
        roomAgain = true;
        // From here on paths and sleeps describe the catch-up alone.
        client.paths.clear();
        sleeps.clear();
        // Taken parents first, because a subfolder listed before its parent has a row would be
        // dropped. Each entry keeps whether its subtree is wanted. The catch-up pace and priority
        // 2 pass on to follow-up requests in UpdatePath.
        for (const auto& [path, recursive] : db->TakeDiskFullRescans().ParentsFirst())
            scanner.AddScanRequest(&client, path, recursive, 2, CDirectoryScanner::ScanPaceCatchUp);
        drain();
        EXPECT_FALSE(db->DiskFull());
        for (const std::string& file : files) EXPECT_TRUE(f.Pending().GetFile(root + file)) << file;
        // A folder must come after the first listing of its parent. Where the parent was not part
        // of the catch-up, as above the root, there is nothing to compare.
        for (size_t i = 0; i < client.paths.size(); ++i) {
            const std::string parent = RemoveLastPathComponent(client.paths[i]);
            const auto first = std::find(client.paths.begin(), client.paths.end(), parent);
            if (first != client.paths.end()) {
                EXPECT_LT(first - client.paths.begin(), long(i)) << client.paths[i];
            }
        }
        EXPECT_TRUE(sleeps.empty()) << sleeps.size() << " pauses";
        EXPECT_FALSE(log.Contains("Ignored scan, parent folder not in share db")) << ::testing::PrintToString(log.Lines());
        EXPECT_FALSE(db->HasDbError());
        // Stopped while the client still exists; declared after the scanner, the client is
        // destroyed before it.
        scanner.Halt();
    }
}

TEST_F(StorageTest, SingleNodeChangesIdsUploadsAndThumbnails) {
    std::string root = machine.MakeFolder("home/ann/Docs");
    auto storage = Known(root, "Docs");
    CNodeFolderPtr rootFolder = f.Mirror().GetFolder(storage->ServerStorage(), root);
    // Exists in the mirror only, with size 10 and modification time 500; no such file is on disk.
    CNodeFilePtr known = f.MirrorFile(rootFolder, "known.txt", 10, 500);
    known->nodeId = NodeIdFromInt(77);
    f.Mirror().DbWrite(known);

    std::string added = machine.Write("home/ann/Docs/new.txt", "12345");
    struct stat st;
    ASSERT_EQ(stat(added.c_str(), &st), 0);
    storage->UpdateNode(added, st, NodeIdFromInt(5));
    UpFilePtr file = f.Pending().GetFile(added);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 5);
    EXPECT_EQ(file->state, UpNodeStateNew);

    std::string out;
    EXPECT_TRUE(storage->PathForId(NodeIdFromInt(77), out));
    EXPECT_EQ(out, root + "/known.txt");
    // An id the mirror does not hold gives false and leaves out as it was.
    EXPECT_FALSE(storage->PathForId(NodeIdFromInt(78), out));
    // Id 77 is in the mirror, but a storage without a server row has nothing to search in and
    // answers false at once.
    Storage unaccepted(*db, root + "/x", "X");
    EXPECT_FALSE(unaccepted.PathForId(NodeIdFromInt(77), out));

    // The mirror has time 500, so 499 must not mark the file as uploaded.
    storage->NotifyFileUploaded(root + "/known.txt", 499);  // another version's content
    EXPECT_EQ(f.Mirror().GetFile(storage->ServerStorage(), root + "/known.txt")->flags & kFileUploaded, 0);
    storage->NotifyFileUploaded(root + "/known.txt", 500);
    CNodeFilePtr uploaded = f.Mirror().GetFile(storage->ServerStorage(), root + "/known.txt");
    EXPECT_NE(uploaded->flags & kFileUploaded, 0);
    EXPECT_EQ(uploaded->lastBackupTime, db->UnixNow());

    // A name with no file behind it must not keep the others from being marked.
    storage->InvalidateThumbs(root, {"known.txt", "absent.txt"});
    EXPECT_EQ(f.Mirror().GetFile(storage->ServerStorage(), root + "/known.txt")->thumbStatus, 1);

    storage->DeleteNode(root + "/known.txt");
    UpFilePtr gone = f.Pending().GetFile(root + "/known.txt");
    ASSERT_TRUE(gone);
    // The mirror knows this file, so its removal has to stay pending until the service is told.
    EXPECT_EQ(gone->state, UpNodeStateObsolete);
    storage->DeleteNode(NodeIdFromInt(5));
    EXPECT_FALSE(f.Pending().GetFile(added));  // new, then gone: nothing left to tell
    EXPECT_FALSE(db->HasDbError());
}

// A watcher's id follows the file's device and inode, so a second name of the same file (a hard
// link) comes with the id and the serial of the first: the first name still stands and must stay.
TEST_F(StorageTest, ANewHardLinkIsANewFileAndTheFirstNameStays) {
    std::string root = machine.MakeFolder("home/ann/Docs");
    auto storage = Known(root, "Docs");
    const std::string first = machine.Write("home/ann/Docs/a.txt", "12345");
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    // The link made below has the same inode, so it is reported with this very id.
    const void* id = NodeIdFromInt(static_cast<int64_t>(st.st_ino));
    CNodeFolderPtr rootFolder = f.Mirror().GetFolder(storage->ServerStorage(), root);
    // Size and time match the file on disk, so nothing about the first name has changed.
    CNodeFilePtr known = f.MirrorFile(rootFolder, "a.txt", 5, static_cast<int64_t>(st.st_mtime));
    known->nodeId = id;
    known->serial = CSerial(static_cast<uint64_t>(st.st_ino));
    f.Mirror().DbWrite(known);

    struct SCase {
        const char* name;
        std::string link;
    } cases[] = {
        {"beside it", root + "/b.txt"},
        {"in another folder", machine.MakeFolder("home/ann/Docs/sub") + "/c.txt"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::link(first.c_str(), c.link.c_str()), 0);
        struct stat linked;
        ASSERT_EQ(stat(c.link.c_str(), &linked), 0);
        storage->UpdateNode(c.link, linked, id);
        UpFilePtr added = f.Pending().GetFile(c.link);
        ASSERT_TRUE(added);
        EXPECT_FALSE(added->rfrom);
        UpFilePtr kept = f.Pending().GetFile(first);
        // A name that did not change needs no pending row, so null is fine. If there is one, it
        // must neither mark the file obsolete nor have rfrom set.
        EXPECT_TRUE(!kept || (kept->state != UpNodeStateObsolete && !kept->rfrom));
    }
    EXPECT_FALSE(db->HasDbError());
}

// A full disk keeps the pending tables from taking a removal by id: the folder that held the
// node is listed again once there is room, not the whole storage.
TEST_F(StorageFullDiskTest, ARemovalByIdThatTheFullDiskRefusedListsOnlyItsFolderAgain) {
    std::string root = machine.MakeFolder("home/ann/Docs");
    machine.MakeFolder("home/ann/Docs/sub");
    auto storage = Known(root, "Docs");
    CNodeFolderPtr rootFolder = f.Mirror().GetFolder(storage->ServerStorage(), root);
    CNodeFolderPtr sub = f.MirrorFolder(rootFolder, "sub");
    CNodeFilePtr known = f.MirrorFile(sub, "known.txt", 10, 500);
    known->nodeId = NodeIdFromInt(77);
    f.Mirror().DbWrite(known);

    // The mirror rows above had to be written first; from here the database cannot grow.
    testing_sharedb::CFullDiskVfs::SetFull(true);
    // The pending store fails, so DeleteNode looks up id 77 in the mirror, finds
    // root/sub/known.txt and keeps its parent, root/sub, for a plain listing. An empty path would
    // have kept the whole root, recursively.
    storage->DeleteNode(NodeIdFromInt(77));
    testing_sharedb::CFullDiskVfs::SetFull(false);
    // The database keeps its mark although the disk has room again, as nothing has been written
    // since.
    EXPECT_TRUE(db->DiskFull());
    EXPECT_EQ(db->TakeDiskFullRescans().ParentsFirst(),
              (std::vector<std::pair<std::string, bool>>{{root + "/sub", false}}));
    EXPECT_FALSE(db->HasDbError());
}

TEST_F(StorageTest, DatabaseFailureStopsOnlyTheWorkersLoop) {
    CMemoryLogger log(1);
    std::string root = machine.MakeFolder("home/ann/Docs");
    auto storage = Known(root, "Docs");
    std::string added = machine.Write("home/ann/Docs/a.txt", "a");
    struct stat st;
    ASSERT_EQ(stat(added.c_str(), &st), 0);
    // Makes each UpdateNode fail with a database error other than a full disk, which is the kind
    // that stops the worker's loop.
    f.Exec("drop table upfiles");

    // From another thread: recorded, logged, the worker's loop untouched.
    platform::CEventLoop worker(&f.Clock());
    // This loop belongs to the test's own thread, which plays the worker further down.
    storage->SetWorkerLoop(&worker);
    std::thread other([&] { storage->UpdateNode(added, st, nullptr); });
    other.join();
    EXPECT_TRUE(db->HasDbError());
    EXPECT_TRUE(log.Contains("database_error: Agent/FileSystem/Storage("));

    // On the worker: its loop stops.
    bool ran = false;
    // UpdateNode has to run from inside the loop, on its thread, for the failure to stop it.
    worker.AddTimer(worker.Now(), 0, [&] {
        ran = true;
        storage->UpdateNode(added, st, nullptr);
    });
    // Keeps something for the loop to wait for, so that it does not end for lack of timers.
    worker.AddTimer(worker.Now() + 3600, 0, [] {});
    // The result tells a stop from a run that reached its time limit.
    EXPECT_EQ(worker.RunInMode(7200, false), platform::CEventLoop::kRunStopped);
    EXPECT_TRUE(ran);
}

TEST(StoragePaths, RootIsResolvedAndContainmentIsByComponents) {
    testing::CTempFolder folder;
    std::string real = folder.MakeFolder("real");
    folder.Link("link", real);
    CShareDbFixture f;
    // Built from the link: the root is the folder it leads to, while Path keeps the link as it was
    // given.
    Storage storage(f.Open(), folder.File("link"), "Docs");
    EXPECT_EQ(storage.Root(), real);
    EXPECT_EQ(storage.Path(), folder.File("link"));
    EXPECT_TRUE(storage.IsInShare(real));
    EXPECT_TRUE(storage.IsInShare(real + "/a/b"));
    // Shares its first characters with the root but is another folder beside it.
    EXPECT_FALSE(storage.IsInShare(real + "2/a"));
}

}  // namespace
}  // namespace velko
