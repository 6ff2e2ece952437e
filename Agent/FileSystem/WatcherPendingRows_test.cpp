// The inotify watcher with the real storage roots and share-info database: folder events through
// the scanner into pending rows.
#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "Agent/FileSystem/FilesystemFsEventsWatcher.h"
#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "Agent/FileSystem/Storage.h"
#include "Agent/FileSystem/testing/WatcherTestSupport.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

using testing::WaitUntil;

// Needs no counting and no injected events: it uses the plain storage roots and the watcher's
// usual source, and looks at pending rows without ever committing them.
class WatcherPendingRows : public ::testing::Test, protected testing::CWorkerFixture {
protected:
    // The first file is written before the watcher starts, so only the first scan can find it.
    // Quiesce makes sure that scan has ended before a test begins.
    void SetUp() override {
        m_Root = m_Tree.MakeFolder("Docs");
        m_Tree.Write("Docs/first.txt", "1");
        CFolderConfiguration::Ptr folders(new CFolderConfiguration());
        folders->SetPathStored(m_Root, true);
        CStorageConfiguration::Ptr config(new CStorageConfiguration());
        config->SetFolderConfiguration(folders);
        m_Db = &m_Share.Open();
        // Made on the worker, whose loop CRunLoop::Current() hands to the storage.
        OnWorker([&] {
            m_Watcher = std::make_unique<CFilesystemFsEventsWatcher>(m_Access);
            m_Watcher->SetStorageConfiguration(config);
            m_Watcher->Start(&m_Scanner);
            m_Storage = std::make_unique<Storage>(*m_Db, m_Root, "Docs");
            m_Storage->SetWorkerLoop(CRunLoop::Current().Get());
            // The storage reports itself on line and registers with the watcher.
            m_Storage->Reconcile(m_Watcher.get(), false);
        });
        ASSERT_TRUE(Quiesce());
    }
    // The watcher is halted and the storage released on the worker while it still runs; the
    // watcher object itself goes after the worker has stopped.
    void TearDown() override {
        OnWorker([&] {
            m_Watcher->Halt();
            m_Storage.reset();
        });
        StopWorker();
        m_Watcher.reset();
    }
    // Events already queued are read before the virtual clock jumps, so that they belong to the
    // window being closed.
    void CloseWindow() {
        SettleLoop(m_Watcher->WatcherLoop().Get());
        Advance(3.1, m_Watcher->WatcherLoop().Get());
        ASSERT_TRUE(Quiesce());
    }
    // The lookup runs on the worker and takes a path relative to the root. A missing row gives
    // false.
    bool Pending(const std::string& relative) {
        bool found = false;
        OnWorker([&] { found = m_Share.Pending().GetFile(m_Root + "/" + relative) != nullptr; });
        return found;
    }

    testing::CTempFolder m_Tree;
    testing_sharedb::CShareDbFixture m_Share;
    CShareDb* m_Db = nullptr;
    std::string m_Root;
    CStorageRootAccess m_Access;
    std::unique_ptr<CFilesystemFsEventsWatcher> m_Watcher;
    std::unique_ptr<Storage> m_Storage;
};

TEST_F(WatcherPendingRows, FirstScanAndLaterChangesBecomePendingRows) {
    EXPECT_TRUE(Pending("first.txt"));

    // A subtree made and filled at once is recorded whole.
    m_Tree.Write("Docs/new/a/b/deep.txt", "2");
    // Whichever folders the watcher came to know in time, both files must be found.
    m_Tree.Write("Docs/new/top.txt", "3");
    ASSERT_TRUE(WaitUntil([&] { return m_Watcher->PendingEventCount() >= 1; }));
    CloseWindow();
    EXPECT_TRUE(Pending("new/top.txt"));
    EXPECT_TRUE(Pending("new/a/b/deep.txt"));

    // A folder renamed in the tree and changed afterwards is recorded under its new path.
    ASSERT_EQ(rename((m_Root + "/new").c_str(), (m_Root + "/renamed").c_str()), 0);
    // Lets the rename be handled before the next write, so the later event tests the path known
    // afterwards.
    CloseWindow();
    m_Tree.Write("Docs/renamed/a/b/after.txt", "4");
    ASSERT_TRUE(WaitUntil([&] { return m_Watcher->PendingEventCount() >= 1; }));
    CloseWindow();
    EXPECT_TRUE(Pending("renamed/a/b/after.txt"));
    // This file was not touched after the rename; its row must have followed the folder.
    EXPECT_TRUE(Pending("renamed/a/b/deep.txt"));
    // A row here would mean that the event was recorded under the folder's former path.
    EXPECT_FALSE(Pending("new/a/b/after.txt"));
    bool failed = true;
    OnWorker([&] { failed = m_Db->HasDbError(); });
    EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace velko
