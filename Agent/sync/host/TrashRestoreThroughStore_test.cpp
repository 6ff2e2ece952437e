// A file changed inside a root's trash, with the snapshot taken for real: the engine's undelete
// command asks the sync host for a cache copy, the host hands it to the real store module (its
// worker, copy and signature), and the result map the store gives decides between refreshing the
// trash record (the same content, only touched) and putting the file back where it was (any other
// content, or a record whose content is unknown). The engine runs on the real clock behind a real
// session to the service emulator on loopback, as in the agent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/store/StoreModule.h"
#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/commands/UndeleteCommand.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/engine/testing/SessionBridge.h"
#include "Agent/sync/files/DeletedFile.h"
#include "Agent/sync/host/ContentTransfers.h"
#include "Agent/sync/roots/ProjectFolder.h"
#include "common/os/Files.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

// The session bridge whose cache requests and push aborts go to the host's content transfers,
// as the two-way sync module forwards them.
class CStoreBridge : public testing::CSessionSyncBridge {
public:
    void RequestCacheFile(const SCacheRequest& request) override {
        CSessionSyncBridge::RequestCacheFile(request);
        if (m_Transfers) m_Transfers->RequestCacheFile(request);
    }
    void AbortPush(int64_t requestId, const std::string& path) override {
        CSessionSyncBridge::AbortPush(requestId, path);
        if (m_Transfers) m_Transfers->AbortPush(requestId, path);
    }
    CContentTransfers* m_Transfers = nullptr;  // set before the engine starts
};

class TrashRestoreThroughStoreTest : public session_test::CLoggedInSessionTest {
protected:
    testing::CLevelLogger m_Log{4};

    void BeforeInitialize() override {
        m_Config->work_path = m_Files.Path() + "/work";
        m_Session->SetTimeScale(1.0);
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Store = std::make_unique<CStoreModule>();
        ASSERT_TRUE(m_Store->Initialize(m_Config.get(), m_Session.get()));
        m_StoreContent = std::make_unique<CStoreModuleContent>(*m_Store);
        m_Results = std::make_unique<CCoreTransferResults>(m_Core);
        m_Transfers = std::make_unique<CContentTransfers>(m_Results.get(), m_StoreContent.get(), m_Session.get(), nullptr);
        m_Bridge.m_Transfers = m_Transfers.get();
        m_Bridge.Initialize(m_Session.get(), &m_Core);
        m_Core.Initialize(nullptr, &m_Bridge, &m_Bridge, testing::MakeConfig(m_Files.MakeFolder("config")));
        ASSERT_TRUE(Pump([&] { return m_Core.Engine().Status() == CUpdateEngine::ENGINE_STARTED; }));
        m_RootPath = m_Files.MakeFolder("mpf");
        OnEngine([&] {
            OfferCommandKinds();
            m_RootId = testing::AddRoot(Engine(), m_RootPath);
            testing::AddProject(Engine(), m_RootId, "Proj", "p1", PERM_OWNER);
        });
        ASSERT_TRUE(Pump([&] {
            bool found = false;
            OnEngine([&] { found = bool(Engine().ProjectFolders().ProjectFolder(m_RootId)); });
            return found;
        }));
        ::mkdir((m_RootPath + "/Proj").c_str(), 0700);
        m_Trash = m_RootPath + "/.Trash";
        ::mkdir(m_Trash.c_str(), 0700);
    }
    void TearDown() override {
        m_Core.Halt();
        m_Bridge.Halt();
        if (m_Transfers) m_Transfers->Detach();
        if (m_Store) m_Store->Halt();
        StopSession();
    }
    CUpdateEngine& Engine() { return m_Core.Engine(); }
    // Runs fn on the engine thread while the main loop keeps turning.
    void OnEngine(std::function<void()> fn) {
        std::atomic<bool> done{false};
        Engine().CallQueue().Call([&] {
            fn();
            done = true;
        });
        ASSERT_TRUE(Pump([&] { return done.load(); }));
    }
    // The trashed file with its record (time 1, size 6, the content keys given); what is on
    // disk is `content`, so the trash sees a change and asks for a snapshot.
    void TrashAndChange(const std::string& name, const std::string& content, const std::string& md5,
                        const std::string& signature) {
        ASSERT_TRUE(velko::testing::WriteFile(m_Trash + "/" + name, content));
        OnEngine([&] {
            CDeletedFile row;
            row.set_root_id(m_RootId);
            row.set_original_path(m_RootPath + "/Proj/" + name);
            row.set_name(name);
            row.set_mtime(1);
            row.set_size(6);
            if (!md5.empty()) row.set_md5(md5);
            if (!signature.empty()) row.set_signature(signature);
            row.Create(Engine().ItemsDb().Connection());
            CProjectFolderPtr folder = Engine().ProjectFolders().ProjectFolder(m_RootId);
            ASSERT_TRUE(folder);
            CDirectoryEntry entry;
            ASSERT_EQ(entry.Load(m_Trash + "/" + name), 0);
            folder->Trash().CheckFileModified(row, entry);
        });
    }
    // "mtime/size" of the trash record, "-" once it is gone.
    std::string Record(const std::string& name) {
        std::string out;
        OnEngine([&] {
            CDeletedFilePtr row = CDeletedFile::FindByName(Engine().ItemsDb().Connection(), name);
            out = row ? std::to_string(row->mtime()) + "/" + std::to_string(row->size()) : std::string("-");
        });
        return out;
    }
    size_t Undeletes() {
        size_t n = 0;
        OnEngine([&] {
            auto count = [&n](CCommand* c) {
                n += c->Kind() == CUndeleteCommand::UNDELETE_COMMAND;
                return true;
            };
            Engine().UpdateScheduler().Traverse(count);
        });
        return n;
    }
    static bool Exists(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    // Regular files left in the store's work folder (its cache copies and their digests).
    size_t WorkFiles() {
        size_t n = 0;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(m_Config->work_path, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            n += it->is_regular_file();
        return n;
    }

    CStoreBridge m_Bridge;
    CTwoWaySyncCore m_Core;
    std::unique_ptr<CStoreModule> m_Store;
    std::unique_ptr<CStoreModuleContent> m_StoreContent;
    std::unique_ptr<CCoreTransferResults> m_Results;
    std::unique_ptr<CContentTransfers> m_Transfers;
    std::string m_RootPath, m_Trash;
    int64_t m_RootId = 0;
};

TEST_F(TrashRestoreThroughStoreTest, TheRealSnapshotDecidesBetweenRefreshAndRestore) {
    const std::string edited = "edited later";
    const std::string editedMd5 = "09955063fb0875b141bf410623e49bed";  // md5sum of the text
    struct SCase {
        const char* what;
        std::string md5, signature;  // the record's content keys
        bool restored;
    } cases[] = {
        {"same content, only touched", editedMd5, "", false},
        // A plain file's signature is its MD5; the store then sends no signature of its own.
        {"same content, signature recorded as the MD5", editedMd5, editedMd5, false},
        {"other content", "0123456789abcdef0123456789abcdef", "", true},
        {"other content by its signature", editedMd5, "sig-of-the-old-content", true},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(++n) + ".txt";
        const std::string inTrash = m_Trash + "/" + name, original = m_RootPath + "/Proj/" + name;
        ASSERT_NO_FATAL_FAILURE(TrashAndChange(name, edited, c.md5, c.signature));
        ASSERT_TRUE(Pump([&] { return Undeletes() == 0; })) << m_Log.All();
        if (c.restored) {
            EXPECT_EQ(velko::testing::ReadFile(original), edited);
            EXPECT_FALSE(Exists(inTrash));
            EXPECT_EQ(Record(name), "-");
        } else {
            struct stat st {};
            ASSERT_EQ(::stat(inTrash.c_str(), &st), 0);
            EXPECT_EQ(Record(name), std::to_string(st.st_mtime) + "/" + std::to_string(edited.size()));
            EXPECT_FALSE(Exists(original));
        }
        // The snapshot is the store's work copy: dropped once it has answered.
        EXPECT_TRUE(Pump([&] { return WorkFiles() == 0; })) << WorkFiles();
    }
    // A record without content keys is restored without a snapshot.
    ASSERT_NO_FATAL_FAILURE(TrashAndChange("plain.txt", edited, "", ""));
    EXPECT_EQ(velko::testing::ReadFile(m_RootPath + "/Proj/plain.txt"), edited);
    EXPECT_EQ(Record("plain.txt"), "-");
}

}  // namespace
}  // namespace velko::sync
