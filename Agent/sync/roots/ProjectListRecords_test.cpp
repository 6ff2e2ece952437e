/*
 * Checks the mapping between engine entries and list file records by a full trip through a real
 * file. Each case converts its entries, stores them, compares the file's bytes, then loads them
 * with a second object and converts them back. Comparing bytes as well as entries catches a wrong
 * letter that writing and reading would both agree on.
 */
#include "Agent/sync/roots/ProjectListRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

SProjectListEntry Entry(EFsType fs, ESyncRootType root, const std::string& id, const std::string& path,
                        bool isDefault = false) {
    SProjectListEntry e;
    e.FsType = fs;
    e.RootType = root;
    e.ServerId = id;
    e.Path = path;
    e.IsDefault = isDefault;
    return e;
}

// The engine's entries as the file holds them and as they come back: the file's letters keep the
// engine's kinds, a kind without a letter is written as "X" and read back as regular or external.
TEST(ProjectListRecords, EngineEntriesThroughTheFile) {
    struct SCase {
        const char* name;
        std::vector<SProjectListEntry> written;
        std::string bytes;
        std::vector<SProjectListEntry> read;
    };
    // In the second case FS_TYPE_NULL and the cast 7 both reach the default branches of
    // ToProjectListRecord, hence "XX". The regular kind that comes back must come from Load,
    // because FromProjectListRecord would turn Other storage into FS_TYPE_NULL.
    const SCase cases[] = {
        {"roots and projects of both kinds",
         {Entry(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, "", "/home/jo/Projects", true),
          Entry(FS_TYPE_VIRTUAL, EXTERNAL_PROJECT_FOLDER, "p2", "/media/jo/Beta")},
         "RM:default:/home/jo/Projects\nVE:p2:/media/jo/Beta\n",
         {Entry(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, "", "/home/jo/Projects", true),
          Entry(FS_TYPE_VIRTUAL, EXTERNAL_PROJECT_FOLDER, "p2", "/media/jo/Beta")}},
        {"other kinds are written as X",
         {Entry(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, "", "/r", true),
          Entry(FS_TYPE_NULL, static_cast<ESyncRootType>(7), "p3", "/r/x")},
         "RM:default:/r\nXX:p3:/r/x\n",
         {Entry(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, "", "/r", true),
          Entry(FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, "p3", "/r/x")}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        velko::testing::CTempFolder folder;
        contract::CProjectListFile out("R1", folder.Path(), "");
        out.m_Entries = ToProjectListRecords(c.written);
        out.m_Loaded = true;
        out.Store();
        EXPECT_EQ(velko::testing::ReadFile(folder / "project_list_R1"), c.bytes);
        // A fresh object, so the entries compared below have passed through the file and are not
        // those still held by out.
        contract::CProjectListFile in("R1", folder.Path(), "");
        ASSERT_TRUE(in.Load());
        std::vector<SProjectListEntry> back;
        for (const contract::SProjectListRecord& record : in.m_Entries) back.push_back(FromProjectListRecord(record));
        EXPECT_EQ(back, c.read);
    }
}

}  // namespace
}  // namespace velko::sync
