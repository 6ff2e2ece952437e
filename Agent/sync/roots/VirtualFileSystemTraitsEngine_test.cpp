/*
 * Takes the engine's own virtual traits through a full run: a virtual project is registered,
 * content is planted in the old layout, the engine is restarted, and the file then gets a server
 * id through the items table. Table work goes through OnEngine, and the disk is checked from the
 * test after each step.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Agent/sync/roots/VfsProjectFolder.h"
#include "Agent/sync/roots/VirtualFileSystemTraits.h"
#include "Agent/sync/roots/testing/RootsTestSupport.h"
#include "Agent/sync/store/testing/TablesTestSupport.h"
#include "common/os/Paths.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using velko::testing::ReadFile;

using velko::testing::Exists;

void PutFile(const std::string& path, const std::string& content) {
    os::RecursiveCreateFolder(RemoveLastPathComponent(path));
    ASSERT_TRUE(velko::testing::WriteFile(path, content)) << path;
}

class VirtualTraitsEngineTest : public ::testing::Test, public testing::CRootsFixture {};

// The engine's own instance: it hears the items table, migrates and keeps content in step with
// the server id, and is what a virtual root's project folder works with.
TEST_F(VirtualTraitsEngineTest, TheEnginesVirtualTraitsServeItsVirtualRoots) {
    StartWith(testing::MakeConfig(m_Folder.Path()));
    ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    const std::string root = m_Folder.MakeFolder("adopted");
    const long long rootId = AddRoot(EXTERNAL_PROJECT_FOLDER, root + "/V", "900", FS_TYPE_VIRTUAL);
    long long fileId = 0;
    OnEngine([&] {
        CSyncItemPtr top = Engine().PathCache().FindItem(root + "/V");
        ASSERT_TRUE(top);
        CSyncItemPtr file = testing::CTablesFixture::NewItem(top->id(), ITEM_TYPE_FILE, "a.txt");
        Engine().ItemsDb().Create(file.Get(), NO_SYNC_OPERATION);
        // A fixed id makes the folder number predictable: 7200 / 1024 is 7, in the old layout and
        // below "l" alike.
        Engine().ItemsDb().Connection().executenonquery("update sync_items set id=7200 where id=" +
                                                        std::to_string(file->id()));
        fileId = 7200;
    });
    PutFile(root + "/7/7200", "main");
    // A numbered folder of the user's own; migration must not take it for an old content folder.
    PutFile(root + "/2023/1.jpg", "photo");

    // Migration runs at engine start, so files planted under a running engine need the restart.
    OnEngine([&] { Engine().RestartEngine(); });
    Settle();
    EXPECT_EQ(ReadFile(root + "/l/7/7200"), "main");
    EXPECT_FALSE(Exists(root + "/7"));
    EXPECT_EQ(ReadFile(root + "/2023/1.jpg"), "photo");

    bool virtualTraits = false;
    OnEngine([&] {
        CSyncItemPtr file = Engine().ItemsDb().Load(fileId);
        ASSERT_TRUE(file);
        file->set_srv_file_id("123456");
        // This update alone moves the file, from l/7/7200 to s/0/12/3456.
        Engine().ItemsDb().Update(file.Get(), NO_SYNC_OPERATION);
        CSmartPtr<CVfsProjectFolder*> folder(new CVfsProjectFolder(&Engine(), rootId, root, EXTERNAL_PROJECT_FOLDER));
        // Compared by address: the project folder must use the engine's registered instance, not a
        // second one.
        virtualTraits = &folder->Traits() == &Engine().FsTraits(FS_TYPE_VIRTUAL) &&
                        folder->Traits().Kind() == FS_TYPE_VIRTUAL;
    });
    EXPECT_EQ(ReadFile(root + "/s/0/12/3456"), "main");
    EXPECT_FALSE(Exists(root + "/l/7/7200"));
    EXPECT_TRUE(virtualTraits);
}

}  // namespace
}  // namespace velko::sync
