// The download cache on a started engine over a temporary tree: cache names, transfers and
// their replies, finished downloads handed to the scheduler, resume offsets, the clean-up on
// the virtual clock, and service ids that try to name a path outside the cache.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>

#include <dirent.h>

#include <map>
#include <mutex>

#include "Agent/sync/engine/FileCache.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"

namespace velko::sync {
namespace {

using testing::CEngineFixture;
using testing::MakeConfig;
using Strings = std::vector<std::string>;

// The agent side with the transfer calls recorded and the cached files read from disk.
class CCacheAgent : public testing::CRecordingAgent {
public:
    void RequestDownloadFile(const SDownloadRequest& request) override {
        Note("Download(" + std::to_string(request.m_TransferId) + "," + request.m_DestinationPath + ")");
    }
    void AbortDownload(uint32_t transferId) override { Note("AbortDownload(" + std::to_string(transferId) + ")"); }
    os::EStatusCode GetDownloadFileInfo(CDirectoryEntry& entry, const std::string& path) override {
        return entry.Load(path) == 0 ? os::kSuccess : os::kFileNotFound;
    }
    void SendClientMessage(uint16_t type, uint32_t msgId, const void* body, uint32_t length, int) override {
        Note("Send(" + std::to_string(type) + "," + std::to_string(msgId) + "," +
             std::string(static_cast<const char*>(body ? body : ""), length) + ")");
    }
    Strings Take() {
        std::lock_guard<std::mutex> g(m_Lock);
        Strings out;
        out.swap(m_Notes);
        return out;
    }

private:
    void Note(const std::string& what) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Notes.push_back(what);
    }
    std::mutex m_Lock;
    Strings m_Notes;  // guarded by m_Lock
};

// Every entry below a folder with its size and mtime, for "nothing was touched".
void Walk(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>& out) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // The database is the engine's own business.
        if (name == "." || name == ".." || name.rfind("sync_", 0) == 0) continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        // A folder's own times change with what is removed from it, which the test compares by
        // its entries instead.
        out[prefix + name] =
            S_ISDIR(st.st_mode) ? std::string("folder") : std::to_string(st.st_size) + "/" + std::to_string(st.st_mtime);
        if (S_ISDIR(st.st_mode)) Walk(path, prefix + name + "/", out);
    }
    ::closedir(dir);
}

class FileCacheTest : public ::testing::Test, public CEngineFixture {
protected:
    void SetUp() override {
        m_Core->Initialize(nullptr, &m_Cache, &m_Cache, MakeConfig(m_Folder.Path()));
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        m_RootPath = m_Folder.File("root");
        ASSERT_EQ(::mkdir(m_RootPath.c_str(), 0755), 0);
        OnEngine([&] {
            CSyncRootPtr root(new CSyncRoot(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, m_RootPath, true));
            Engine().ProjectsDb().Create(root.Get());
            CSyncProjectPtr project(new CSyncProject());
            project->set_root_id(root->id());
            project->set_name("P");
            CSyncItemPtr folder = NewItem(0, ITEM_TYPE_FOLDER, "P");
            folder->set_srv_file_id("900");
            Engine().ItemsDb().CreateProject(project.Get(), folder.Get(), SRV_PROJECT_CREATE);
            m_ProjectFolderId = folder->id();
            // The cache's folders are the project folders': the root's is there at once.
            Engine().ProjectFolders().ReconcileRoots(false);
        });
        m_CacheFolder = m_RootPath + "/.FileCache";
        m_Cache.Take();
    }
    void TearDown() override { m_Core->Halt(); }

    static CSyncItemPtr NewItem(long long parentId, ESyncItemType type, const std::string& name) {
        CSyncItemPtr item(new CSyncItem(type, name));
        item->set_parent_id(parentId);
        item->set_mtime(10);
        item->set_size(type == ITEM_TYPE_FILE ? 100 : 0);
        item->set_status(InSync);
        item->set_flags(0);
        item->set_permissions(PERM_UPDATE);
        return item;
    }
    // A file of the project with the service's id and lut.
    CSyncItemPtr AddFile(const std::string& name, const std::string& fileId, const std::string& lut,
                         ESyncItemStatus status = InSync) {
        CSyncItemPtr item = NewItem(m_ProjectFolderId, ITEM_TYPE_FILE, name);
        item->set_srv_file_id(fileId);
        item->set_srv_lut(lut);
        item->set_status(status);
        OnEngine([&] { Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION); });
        return item;
    }
    CFileCache& Cache() { return Engine().FileCache(); }
    static SDownloadRequest Request(uint32_t transferId, uint32_t msgId) {
        SDownloadRequest r;
        r.m_TransferId = transferId;
        r.m_MessageId = msgId;
        r.m_Size = 10;
        r.m_Mtime = 1234;
        r.m_Fspid = 9;
        return r;
    }
    std::string WriteCacheFile(const std::string& name, const std::string& text, double ageSeconds = 0) {
        ::mkdir(m_CacheFolder.c_str(), 0755);
        const std::string path = m_CacheFolder + "/" + name;
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        const long now = long(m_Clock.AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
        os::SetFileTime(path, now - long(ageSeconds));
        return path;
    }
    static bool Exists(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    CCacheAgent m_Cache;
    std::string m_RootPath;
    std::string m_CacheFolder;
    long long m_ProjectFolderId = 0;
};

TEST(FileCacheNames, NamesAreIdDashLutWithTheRenditionsExtensionAndOnlyDecimalKeysNameAFile) {
    EXPECT_EQ(CFileCache::GenerateFilename("17", REQ_TYPE_ORIGINAL, "abc"), "17-abc");
    EXPECT_EQ(CFileCache::GenerateFilename("17", REQ_TYPE_PDF, "abc"), "17-abc.pdf");
    EXPECT_EQ(CFileCache::GenerateFilename("17", REQ_TYPE_IMG, "abc"), "17-abc.jpg");

    struct SKey {
        const char* id;
        const char* lut;
        bool valid;
    } keys[] = {
        {"17", "123", true},  {"0", "0", true},       {"..", "1", false},  {"1/2", "3", false},
        {"../x", "1", false}, {"1", "../x", false},   {"", "1", false},    {"1", "", false},
        {"1", "abc", false},  {"-1", "2", false},     {"1 ", "2", false},  {"123456789012345678901", "1", false},
    };
    for (const SKey& k : keys) EXPECT_EQ(CFileCache::IsValidCacheKey(k.id, k.lut), k.valid) << k.id << " " << k.lut;

    struct SName {
        const char* name;
        bool cache;
    } names[] = {
        {"17-123", true},        {"17-123.pdf", true},   {"17-123.jpg", true},    {"17-123.txt", false},
        {"project_list_1-2", false}, {"17", false},      {"-1", false},           {"1-", false},
        {"a-1", false},          {"1-2.pdf.jpg", false}, {"1-2-3", false},        {".watcher-1", false},
        {"1-2.pdf.tmp", false},  {"1-2.", false},
    };
    for (const SName& n : names) EXPECT_EQ(CFileCache::IsCacheFileName(n.name), n.cache) << n.name;
}

TEST_F(FileCacheTest, AnExternalProjectsDownloadsAreCachedInItsOwnFolder) {
    // Its root records the folder above the project; the project folder places downloads from
    // its own ".FileCache", so that is where they must be looked for.
    const std::string external = m_Folder.File("Linked");
    ASSERT_EQ(::mkdir(external.c_str(), 0755), 0);
    const std::string cached = Read<std::string>([&] {
        CSyncRootPtr root =
            Engine().PathCache().CreateProjectRootForProjectPath(external, FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, false);
        CSyncProjectPtr project(new CSyncProject());
        project->set_root_id(root->id());
        project->set_name("Linked");
        CSyncItemPtr folder = NewItem(0, ITEM_TYPE_FOLDER, "Linked");
        folder->set_srv_file_id("950");
        Engine().ItemsDb().CreateProject(project.Get(), folder.Get(), SRV_PROJECT_CREATE);
        CSyncItemPtr file = NewItem(folder->id(), ITEM_TYPE_FILE, "a.txt");
        file->set_srv_file_id("951");
        file->set_srv_lut("7");
        Engine().ItemsDb().Create(file.Get(), NO_SYNC_OPERATION);
        Engine().ProjectFolders().ReconcileRoots(false);
        return Cache().GetCachePath(file.Get(), REQ_TYPE_ORIGINAL);
    });
    EXPECT_EQ(cached, external + "/.FileCache/951-7");
    // The master project folder's projects keep theirs in the master folder.
    CSyncItemPtr file = AddFile("b.txt", "17", "3");
    EXPECT_EQ(Read<std::string>([&] { return Cache().GetCachePath(file.Get(), REQ_TYPE_ORIGINAL); }),
              m_CacheFolder + "/17-3");
}

TEST_F(FileCacheTest, DownloadsAreRegisteredByTransferIdAndCommittedOrAbortedByExactType) {
    CSyncItemPtr item = AddFile("a.doc", "17", "123");
    OnEngine([&] {
        SDownloadRequest pdf = Request(1, 501);
        EXPECT_TRUE(Cache().RequestDownload(m_CacheFolder, item.Get(), REQ_TYPE_PDF, pdf));
        EXPECT_EQ(pdf.m_DestinationPath, m_CacheFolder + "/17-123.pdf");
        EXPECT_TRUE(Cache().InTransfer(item.Get(), ALL_REQ_TYPES));
        EXPECT_TRUE(Cache().InTransfer(item.Get(), REQ_TYPE_PDF, "17-123.pdf"));
        EXPECT_FALSE(Cache().InTransfer(item.Get(), REQ_TYPE_ORIGINAL));
        EXPECT_EQ(Cache().GetTransferFileId(item->id(), "17-123.pdf", REQ_TYPE_PDF), 1u);
        EXPECT_EQ(Cache().GetTransferFileId(item->id(), "17-123.pdf", REQ_TYPE_ORIGINAL), 0u);
        // The same item and type again: the earlier registration is forgotten.
        SDownloadRequest again = Request(2, 502);
        EXPECT_TRUE(Cache().RequestDownload(m_CacheFolder, item.Get(), REQ_TYPE_PDF, again));
        EXPECT_EQ(Cache().TransferCount(), 1u);
        // A reused transfer id replaces its registration.
        SDownloadRequest reused = Request(2, 503);
        EXPECT_TRUE(Cache().RequestDownload(m_CacheFolder, item.Get(), REQ_TYPE_ORIGINAL, reused));
        EXPECT_EQ(Cache().TransferCount(), 1u);
        EXPECT_FALSE(Cache().CommitDownload(item->id(), REQ_TYPE_PDF));
        EXPECT_FALSE(Cache().CommitDownload(item->id(), ALL_REQ_TYPES));
        EXPECT_TRUE(Cache().CommitDownload(item->id(), REQ_TYPE_ORIGINAL));
        EXPECT_EQ(Cache().TransferCount(), 0u);
    });
    EXPECT_TRUE(Exists(m_CacheFolder));
    EXPECT_EQ(m_Cache.Take(), (Strings{"Download(1," + m_CacheFolder + "/17-123.pdf)",
                                       "Download(2," + m_CacheFolder + "/17-123.pdf)",
                                       "Download(2," + m_CacheFolder + "/17-123)", "Send(32,503,)",
                                       "AbortDownload(2)"}));

    // Aborts answer "ABORTED" and release the transfer; only a forgetting one drops it.
    OnEngine([&] {
        SDownloadRequest a = Request(3, 601);
        SDownloadRequest b = Request(4, 602);
        Cache().RequestDownload(m_CacheFolder, item.Get(), REQ_TYPE_IMG, a);
        Cache().RequestDownload(m_CacheFolder, item.Get(), REQ_TYPE_ORIGINAL, b);
        Cache().AbortRequest(item->id(), REQ_TYPE_IMG, false);
        EXPECT_EQ(Cache().TransferCount(), 2u);
        Cache().AbortRequest(item->id(), ALL_REQ_TYPES, true);
        EXPECT_EQ(Cache().TransferCount(), 1u);
        Cache().AbortRequests();
        EXPECT_EQ(Cache().TransferCount(), 0u);
    });
    EXPECT_EQ(m_Cache.Take(),
              (Strings{"Download(3," + m_CacheFolder + "/17-123.jpg)", "Download(4," + m_CacheFolder + "/17-123)",
                       "Send(4,601,ABORTED)", "AbortDownload(3)", "Send(4,601,ABORTED)", "AbortDownload(3)",
                       "Send(4,602,ABORTED)", "AbortDownload(4)"}));
}

TEST_F(FileCacheTest, AFinishedDownloadReachesTheSchedulerWithItsParameters) {
    CSyncItemPtr item = AddFile("b.doc", "18", "77");
    OnEngine([&] {
        SDownloadRequest r = Request(7, 5);
        Cache().RequestDownload(m_CacheFolder, item.Get(), REQ_TYPE_PDF, r);
        SDownloadRequest o = Request(8, 6);
        Cache().RequestDownload(m_CacheFolder, item.Get(), REQ_TYPE_ORIGINAL, o);
    });
    m_Log.Clear();
    m_Core->OnDownloadRequestFinished(7, os::kSuccess, "sig", "", "0.5");
    m_Core->OnDownloadRequestFinished(8, os::kIoError, "", "disk", "");
    m_Core->OnDownloadRequestFinished(99, os::kSuccess, "", "", "");
    Settle();
    const std::string rid = "RID " + std::to_string(item->id());
    EXPECT_EQ(m_Log.Count("Update command not found for file response: " + rid +
                              " rt DOWNLOAD_RESPONSE status SUCCESS params entropy=0.5 fspid=9 lut=77 msgid=5 "
                              "mtime=1234 reqType=PDF signature=sig size=10",
                          4),
              1u)
        << m_Log.All();
    EXPECT_EQ(m_Log.Count(rid + " rt DOWNLOAD_RESPONSE status IO_ERROR params errortext=disk fspid=9 lut=77 msgid=6 "
                                "mtime=1234 size=10",
                          4),
              1u);
    EXPECT_EQ(m_Log.Count("Sync download request not found: fileid 99", 4), 1u);
    EXPECT_EQ(Read<size_t>([&] { return Cache().TransferCount(); }), 0u);
}

TEST_F(FileCacheTest, ResumeOffsetsArePartialSizeAlreadyPlacedOrZero) {
    CSyncItemPtr partial = AddFile("p.doc", "30", "5", ServerDirty);
    CSyncItemPtr placed = AddFile("q.doc", "31", "6", InSync);
    CSyncItemPtr waiting = AddFile("r.doc", "32", "7", ServerDirty);
    WriteCacheFile("30-5", "12345");
    WriteCacheFile("40-1.pdf", "123");  // no item: found through the roots' folders
    struct SCase {
        const char* id;
        const SContentReqType* type;
        const char* lut;
        long long offset;
    } cases[] = {
        {"30", REQ_TYPE_ORIGINAL, "5", 5}, {"31", REQ_TYPE_ORIGINAL, "6", -1}, {"31", REQ_TYPE_ORIGINAL, "8", 0},
        {"32", REQ_TYPE_ORIGINAL, "7", 0}, {"40", REQ_TYPE_PDF, "1", 3},        {"40", REQ_TYPE_ORIGINAL, "1", 0},
        {"41", REQ_TYPE_ORIGINAL, "1", 0},
    };
    for (const SCase& c : cases) {
        EXPECT_EQ(Read<long long>([&] { return Cache().GetPartialInfo(c.id, c.type, 0, c.lut); }), c.offset)
            << c.id << " " << c.lut;
    }
    OnEngine([&] {
        EXPECT_TRUE(Cache().Exists(partial.Get(), REQ_TYPE_ORIGINAL, 5, long(m_Clock.AbsoluteNow() +
                                                                          platform::kAbsoluteTimeIntervalSince1970),
                                   "5"));
        EXPECT_FALSE(Cache().Exists(partial.Get(), REQ_TYPE_ORIGINAL, 6, 0, "5"));
        EXPECT_FALSE(Cache().Exists(partial.Get(), REQ_TYPE_PDF, 5, 0, "5"));
        EXPECT_EQ(Cache().GetCachePath(placed.Get(), REQ_TYPE_IMG), m_CacheFolder + "/31-6.jpg");
        CDirectoryEntry entry;
        EXPECT_TRUE(Cache().GetFileInfo(partial.Get(), REQ_TYPE_ORIGINAL, entry));
        EXPECT_EQ(entry.m_Size, 5);
        EXPECT_FALSE(Cache().GetFileInfo(waiting.Get(), REQ_TYPE_ORIGINAL, entry));
    });
}

TEST_F(FileCacheTest, HostileServiceIdsNameNoFileAndTouchNothing) {
    // What "../x" and friends would reach from the cache folder.
    CSyncItemPtr hostile = AddFile("h.doc", "../../x", "1", ServerDirty);
    WriteCacheFile("1-1", "keep");
    m_Folder.Write("x-1", "outside");
    m_Folder.Write("root/x-1", "outside");
    std::map<std::string, std::string> before;
    Walk(m_Folder.Path(), "", before);
    struct SCase {
        const char* id;
        const char* lut;
    } cases[] = {{"..", "1"}, {"1/2", "1"}, {"../x", "1"}, {"../../x", "1"}, {"1", "../1"}, {"1", "1/../../x"}};
    for (const SCase& c : cases) {
        EXPECT_EQ(Read<long long>([&] { return Cache().GetPartialInfo(c.id, REQ_TYPE_ORIGINAL, 0, c.lut); }), 0)
            << c.id << " " << c.lut;
    }
    OnEngine([&] {
        SDownloadRequest r = Request(1, 2);
        EXPECT_FALSE(Cache().RequestDownload(m_CacheFolder, hostile.Get(), REQ_TYPE_ORIGINAL, r));
        EXPECT_EQ(Cache().GetCachePath(hostile.Get(), REQ_TYPE_ORIGINAL), "");
        EXPECT_FALSE(Cache().Exists(hostile.Get(), REQ_TYPE_ORIGINAL, 7, 0, "1"));
        CDirectoryEntry entry;
        EXPECT_FALSE(Cache().GetFileInfo(hostile.Get(), REQ_TYPE_ORIGINAL, entry));
        Cache().CleanUp();
    });
    EXPECT_TRUE(m_Cache.Take().empty());
    std::map<std::string, std::string> after;
    Walk(m_Folder.Path(), "", after);
    // The clean-up removed only the one obsolete cache file (no item has id 1). The root's
    // project folder starts on its own meanwhile, writing its list files (through a temporary
    // ".project_list_*.tmp") and ".Trash": those are its business, not the cache's.
    before.erase("root/.FileCache/1-1");
    for (auto* walk : {&before, &after}) {
        for (auto it = walk->begin(); it != walk->end();) {
            const std::string name = it->first.substr(it->first.rfind('/') + 1);
            const bool listFile = name.rfind("project_list_", 0) == 0 || name.rfind(".project_list_", 0) == 0;
            it = listFile || name == ".Trash" ? walk->erase(it) : std::next(it);
        }
    }
    EXPECT_EQ(before, after);
}

TEST_F(FileCacheTest, CleanUpDeletesFilesOfItemsNotWaitingKeepsWaitingOnesAWeekAndOnlyItsOwnNames) {
    constexpr double kDay = 86400;
    // A file's wait counts from its last inode change too, which is now in real time: the
    // virtual wall clock is set a month past the real one, so that the ages below are told by
    // the files' times.
    const double realNow = double(std::time(nullptr)) - platform::kAbsoluteTimeIntervalSince1970;
    m_Clock.JumpWallClock(realNow - m_Clock.AbsoluteNow() + 30 * kDay);
    AddFile("insync", "17", "1", InSync);
    AddFile("old", "18", "1", ServerDirty);
    AddFile("young", "19", "1", ServerDirty);
    AddFile("pending", "20", "1", PendingUpdate);
    struct SFile {
        const char* name;
        double age;
        bool afterDisconnected;  // still there after a clean-up while disconnected
        bool afterConnected;     // … and after one while connected with sync enabled
    } files[] = {
        {"17-1", 0, false, false},           // in sync: deleted however new
        {"17-1.pdf", 0, false, false},
        {"18-1", 8 * kDay, true, false},     // waiting, older than a week: only while connected
        {"19-1", 6 * kDay, true, true},      // waiting, younger than a week
        {"20-1.jpg", 8 * kDay, true, false},
        {"21-1", 0, false, false},           // no item
        {"project_list_1-2", 30 * kDay, true, true},
        {"nodash", 30 * kDay, true, true},
        {"1-2.tmp", 30 * kDay, true, true},
        {".watcher-test", 30 * kDay, true, true},
    };
    for (const SFile& f : files) WriteCacheFile(f.name, "x", f.age);
    OnEngine([&] { Cache().CleanUp(); });
    for (const SFile& f : files) EXPECT_EQ(Exists(m_CacheFolder + "/" + f.name), f.afterDisconnected) << f.name;

    // A second clean-up within 900 s is deferred to the end of the spacing, not skipped.
    m_Core->SetConnected(true);
    Settle();
    m_Log.Clear();
    OnEngine([&] { Cache().CleanUp(); });
    EXPECT_EQ(m_Log.Count("Delay file cache cleanup 900 s", 4), 1u);
    EXPECT_TRUE(Read<bool>([&] { return Cache().CleanupTimerArmed(); }));
    EXPECT_TRUE(Exists(m_CacheFolder + "/18-1"));
    Advance(899, 100);
    EXPECT_TRUE(Exists(m_CacheFolder + "/18-1"));
    Advance(2);
    EXPECT_TRUE(WaitFor([&] { return !Exists(m_CacheFolder + "/18-1"); }));
    Settle();
    for (const SFile& f : files) EXPECT_EQ(Exists(m_CacheFolder + "/" + f.name), f.afterConnected) << f.name;
    EXPECT_FALSE(Read<bool>([&] { return Cache().CleanupTimerArmed(); }));
}

// A download just finished carries the service's time of the file, years back, and waits for
// its commit: the clean-up that follows the last download must leave it.
TEST_F(FileCacheTest, AJustCachedDownloadWithAnOldServiceTimeIsKept) {
    const double realNow = double(std::time(nullptr)) - platform::kAbsoluteTimeIntervalSince1970;
    m_Clock.JumpWallClock(realNow - m_Clock.AbsoluteNow());
    AddFile("late", "22", "3", PendingUpdate);
    WriteCacheFile("22-3", "x", 9 * 365 * 86400.0);
    m_Core->SetConnected(true);
    Settle();
    OnEngine([&] { Cache().CleanUp(); });
    EXPECT_TRUE(Exists(m_CacheFolder + "/22-3"));
    EXPECT_EQ(m_Log.Count("delete old cached file"), 0u);
}

}  // namespace
}  // namespace velko::sync
