/*
 * Runs project records against a real database file in a temporary folder. The first test checks
 * that columns never set are stored as null and are absent after a reload. The second follows one
 * record through create, update and delete, and changes the row by direct SQL in between to prove
 * that Update leaves untouched columns alone. Both also check the logged text.
 */
#include "Agent/sync/store/SyncProject.h"

#include <gtest/gtest.h>

#include "Agent/sync/store/SyncDb.h"
#include "Agent/sync/store/testing/SyncDbTestSupport.h"
#include "common/base/Logger.h"

namespace velko::sync {
namespace {

class SyncProjectTest : public ::testing::Test {
protected:
    void SetUp() override { m_Db.Open(m_Dir.File("sync_r1.db")); }

    // Declared before m_Db so that the database is destroyed first, while its folder still exists.
    velko::testing::CTempDir m_Dir;
    testing::CClockScope m_Clock;
    CSyncDb m_Db;
};

TEST_F(SyncProjectTest, CreateWithThreeColumnsInsertsNullForTheOthers) {
    CMemoryLogger log(6);
    CSyncProjectPtr project(new CSyncProject());
    project->set_folder_id(10);
    project->set_root_id(2);
    project->set_name("Plans");
    project->Create(m_Db);
    EXPECT_EQ(project->id(), 1);
    EXPECT_EQ(project->m_ChangedColumns, 0u);
    // Two spaces follow the colon because the log prefix ends with one and Dump starts with
    // another.
    EXPECT_TRUE(log.Contains("Create project:  id=1 folder_id=10 root_id=2 name=Plans quota_status=<n/a>"));
    EXPECT_EQ(m_Db.executeint("select count(*) from sync_projects where owner is null and quota_status is null "
                              "and owner_id is null"),
              1);
    CSyncProject loaded(m_Db, 1);
    EXPECT_FALSE(loaded.has_owner());
    EXPECT_FALSE(loaded.has_owner_id());
    EXPECT_EQ(loaded.name(), "Plans");
}

TEST_F(SyncProjectTest, UpdateWritesOnlyTheNameAndMissingRowsFail) {
    CSyncProjectPtr project(new CSyncProject());
    project->set_folder_id(10);
    project->set_root_id(2);
    project->set_name("Plans");
    project->set_owner("anna");
    project->Create(m_Db);
    // Changes the row behind the record's back: the object still holds the owner "anna", so an
    // Update that wrote every column would put it back over "bert".
    m_Db.executenonquery("update sync_projects set owner='bert', quota_status='full'");
    // Create left no changed columns, so there is nothing to write.
    EXPECT_FALSE(project->Update(m_Db));
    project->set_name("Plans 2");
    EXPECT_TRUE(project->Update(m_Db));
    EXPECT_EQ(m_Db.executeint("select count(*) from sync_projects where name='Plans 2' and owner='bert' and "
                              "quota_status='full'"),
              1);
    // The name column compares with utf8ci.
    EXPECT_EQ(m_Db.executeint("select count(*) from sync_projects where name='PLANS 2'"), 1);

    // Leaves a change pending for the Update after the delete; without one that call could return
    // false, as above, before it noticed the missing row.
    project->set_owner_null();
    CMemoryLogger log(6);
    project->Delete(m_Db);
    EXPECT_TRUE(log.Contains("Delete project:  id=1 "));
    EXPECT_EQ(project->id(), 0);
    try {
        project->Update(m_Db);
        // Reached if nothing was thrown, which would otherwise let the test pass.
        ADD_FAILURE() << "updated a missing row";
    } catch (const sqlite3x::database_error& e) {
        EXPECT_STREQ(e.what(), "update of non-existent sync_project");
    }
    try {
        CSyncProject missing(m_Db, 1);
        ADD_FAILURE() << "loaded a missing row";
    } catch (const sqlite3x::database_error& e) {
        EXPECT_STREQ(e.what(), "nothing to read");
    }
}

}  // namespace
}  // namespace velko::sync
