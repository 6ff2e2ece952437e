// Files of older versions, written by plain SQL in the layouts those versions had, opened and
// carried to "36".
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/SqliteRecord.h"
#include "Agent/sync/store/SyncDb.h"
#include "Agent/sync/store/SyncItem.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "Agent/sync/store/testing/SyncDbTestSupport.h"
#include "common/base/Logger.h"

namespace velko::sync {
namespace {

using testing::CClockScope;
using velko::testing::CTempDir;
using velko::testing::ReadFile;

// --- old layouts ------------------------------------------------------------------------------------

std::string ItemsTable(int v) {
    // Builds the item table up to the newest columns version v had. The checks add columns in the
    // order the versions introduced them, so version 12 gets permissions, content_flags and
    // original_name but not srv_last_mod_user_id. There is no filekey column here, since the step
    // from 35 to 36 creates it.
    std::string s =
        "create table sync_items (id integer primary key autoincrement, parent_id integer not null, "
        "item_type integer not null, name text default null collate utf8ci, server_name text default null collate "
        "utf8ci, mtime integer not null, size integer not null, status integer not null, flags integer not null "
        "default 0, node_id integer, watcher_id integer, srv_file_id text, srv_lut text, srv_last_mod_user text, "
        "lock_id integer default null, md5 text default null, signature text default null";
    if (v >= 11) s += ", permissions integer not null default 0, content_flags integer not null default 0";
    if (v >= 12) s += ", original_name text default null";
    if (v >= 16) s += ", srv_last_mod_user_id integer not null default 0";
    return s + ")";
}

std::string ProjectsTable(int v) {
    // Up to version 16 a project carries a permissions column, and version 16 puts owner_id behind
    // it. From 17 on permissions is gone and external is the last column. Tests that insert whole
    // rows without naming columns depend on this order.
    if (v <= 16) {
        return std::string("create table sync_projects (id integer primary key, folder_id integer not null, name text "
                           "not null, path text not null, owner text, quota_status text, permissions integer") +
               (v == 16 ? ", owner_id integer)" : ")");
    }
    return "create table sync_projects (id integer primary key, folder_id integer not null, name text not null, "
           "path text not null, owner text, quota_status text, owner_id integer, external integer not null default 0)";
}

std::string ProjectInfoTable(int v) {
    // An empty string means that there is no table to create; WriteOldFile skips empty statements,
    // so the list there can name this function for any version.
    if (v >= 26) return "";  // created by Open in the current layout
    std::string s =
        "create table project_info (fileid text primary key, name text not null collate utf8ci, owner text not null, "
        "total_size integer not null default 0, total_files integer not null default 0, total_folders integer not "
        "null default 0, readonly integer not null, subscribed integer not null, known integer not null default 0, "
        "out_of_quota integer not null default 0";
    // Each column has a default, so the tests can insert just the five required fields and name a
    // later column only when its value matters.
    if (v >= 12) s += ", archived integer not null default 0";
    if (v >= 16) s += ", owner_id integer not null default 0";
    if (v >= 18) s += ", encrypted_message text default null";
    if (v >= 19) s += ", partial integer not null default 0";
    if (v >= 25) s += ", fullshare integer not null default 0";
    return s + ")";
}

std::string DeletedFilesTable(int v) {
    std::string s =
        "create table deleted_files (id integer primary key, original_path text not null, name text not null, "
        "watcher_id integer, mtime integer not null, size integer not null, last_update integer not null";
    // Rows are inserted by position in the tests, so the number of values must fit the version: 7
    // for version 9, and 9 for version 29, which also has signature and md5 but not yet root_id.
    if (v >= 10) s += ", signature text default null";
    if (v >= 14) s += ", md5 text default null";
    if (v >= 30) s += ", root_id integer not null default 0";
    if (v >= 31) s += ", movable integer not null default 0";
    if (v >= 32) s += ", filekey text default null";
    return s + ")";
}

std::string FileLocksTable(int v) {
    std::string s =
        "create table file_locks (item_id integer primary key, lock_id integer not null, holder text not null, "
        "expires integer not null, status integer not null, lock_time integer not null";
    // A version 9 row has 6 values, a version 20 row 7 with holder_id, and a version 32 row 9 with
    // lock_type and details.
    if (v >= 16) s += ", holder_id integer not null default 0";
    if (v >= 21) s += ", lock_type text default 'velko', details text default null";
    return s + ")";
}

std::string FolderStatusTable(int v) {
    // From version 23 parent_id stands second, not at the end. A version 20 row (10,2,0,0,0)
    // therefore means a download count of 2, while in the newer layout the second value would be
    // the parent.
    if (v >= 23) {
        return "create table folder_status (folder_id integer primary key, parent_id integer not null, download_count "
               "integer not null, upload_count integer not null, upload_size integer not null, count_set_time integer "
               "not null, local_count integer not null, local_size integer not null)";
    }
    return std::string("create table folder_status (folder_id integer primary key, download_count integer not null, "
                       "upload_count integer not null, upload_size integer not null, count_set_time integer not "
                       "null") +
           (v == 22 ? ", local_count integer not null default 0, local_size integer not null default 0)" : ")");
}

// A file of version v as that version's agent left it, in WAL mode like every file Open touched.
// Tables that version did not have yet are left for Open to create.
void WriteOldFile(const std::string& path, int v, const std::vector<std::string>& rows) {
    // Tests that loop over versions write to the same path again. With the earlier file still
    // there, the first create table would fail because the table exists.
    std::remove(path.c_str());
    sqlite3x::sqlite3_connection db;
    db.open(path);
    db.executenonquery("pragma journal_mode=WAL");
    // A collation belongs to the connection and is not stored in the file. Without this
    // registration SQLite rejects the create table statements that name utf8ci.
    sqlite3_create_collation(db.db(), "utf8ci", SQLITE_UTF8, nullptr, &Utf8CaseInsensitiveCollate);
    std::vector<std::string> sql = {
        "create table sync_properties (name text not null primary key, value text not null)",
        "insert into sync_properties values ('version', '" + std::to_string(v) + "')",
        "insert into sync_properties values ('vacuum_timestamp', '0')",
        ItemsTable(v),
        "create index sync_items_parent_id_index on sync_items (parent_id)",
        "create unique index sync_items_file_id_uindex on sync_items (srv_file_id)",
        "create trigger delete_conflict_record2 delete on sync_items begin delete from conflict_records where "
        "sync_item_id=old.id; end",
        ProjectsTable(v),
        ProjectInfoTable(v),
        DeletedFilesTable(v),
        FileLocksTable(v),
        "create unique index deleted_files_name_index on deleted_files (name)",
        "create index deleted_files_watcher_id_index on deleted_files (watcher_id)",
        "create unique index file_locks_lock_id_index on file_locks (lock_id)",
        "create index file_locks_expires_index on file_locks (expires)",
        "create table sync_lists (list_id integer primary key, lid text not null, md5 text default null, timestamp "
        "integer default null, last_updated integer not null)",
        "create table conflict_records (sync_item_id integer primary key, file_id text not null, created integer "
        "not null)",
        "create table sync_attributes (item_id integer not null, name text not null, value text not null)",
        FolderStatusTable(v),
    };
    // Indexes that depend on the version come after the base list, because their tables and
    // columns must exist first. For example folder_status has no parent_id to index before version
    // 23.
    sql.push_back("create unique index sync_list_uindex on sync_lists (lid)");
    if (v >= 23) sql.push_back("create index folder_status_parent_id_index on folder_status (parent_id)");
    // Below version 14 the md5 indexes are left out, as the step from 13 to 14 creates them. The
    // failure test relies on this when it adds sync_items_md5_index to a version 9 file itself.
    if (v >= 14) {
        sql.push_back("create index deleted_files_md5_index on deleted_files (md5)");
        sql.push_back("create index sync_items_md5_index on sync_items (md5)");
    }
    if (v >= 13) sql.push_back("create unique index sync_attributes_uindex on sync_attributes (item_id,name)");
    // The upgrade has to remove this table, which is why it is written for versions up to 23 and
    // looked for again in ExpectCurrentLayout.
    if (v <= 23) sql.push_back("create table sync_list_items (list_id integer, data text)");
    if (v >= 29) {
        sql.push_back("create table sync_roots (id integer primary key, fs_type integer not null, root_type integer "
                      "not null, path text not null, is_default integer not null default 0)");
    }
    // The caller's statements run last, when the tables are in place. They need not be inserts:
    // tests also pass a create index or a create table here.
    sql.insert(sql.end(), rows.begin(), rows.end());
    for (const std::string& s : sql) {
        if (!s.empty()) db.executenonquery(s);
    }
    // Closing the last connection moves the WAL content into the main file, so a test can read the
    // complete database from that one file before Open touches it.
    db.close();
}

std::vector<std::string> DeclaredColumns(sqlite3x::sqlite3_connection& db, const std::string& table) {
    std::vector<std::string> columns;
    sqlite3x::sqlite3_command info(db, "pragma table_info(" + table + ")");
    sqlite3x::sqlite3_reader r = info.executereader();
    while (r.read()) {
        std::string type = r.getstring(2);
        // Type names keep the spelling of their create statement, so INTEGER and integer would
        // differ as text although SQLite treats them alike. The cast to unsigned char is needed
        // because tolower is undefined for negative values.
        for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        columns.push_back(r.getstring(1) + " " + type + (r.getint(3) ? " not null" : ""));
    }
    return columns;
}

// Rows of a query as "a|b|c" lines, NULL as "NULL".
std::vector<std::string> Rows(sqlite3x::sqlite3_connection& db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3x::sqlite3_command select(db, sql);
    sqlite3x::sqlite3_reader r = select.executereader();
    while (r.read()) {
        std::string line;
        for (int c = 0; c < select.columncount(); ++c) {
            if (c) line += '|';
            // NULL is tested before the value is read as text, so that it stays distinct from an
            // empty string: a NULL field shows as "a|NULL|b" and an empty one as "a||b".
            line += r.gettype(c) == SQLITE_NULL ? std::string("NULL") : r.getstring(c);
        }
        out.push_back(line);
    }
    return out;
}

// Gives each test its own directory and clock. The old file is written to Path() and then opened
// there. A test that also needs a new file for comparison uses another name in the same directory.
class SyncDbUpgradeTest : public ::testing::Test {
protected:
    std::string Path() const { return m_Dir.File("sync_r1.db"); }
    std::string Version(CSyncDb& db) { return CSyncProperties(db).Get("version"); }

    CTempDir m_Dir;
    CClockScope m_Clock;
};

// Every table of an upgraded file has the layout of a new file: the same columns in the same order
// with the same types and NOT NULL constraints, and the same number of indexes and triggers.
void ExpectCurrentLayout(CSyncDb& db, const std::string& freshPath) {
    // The reference is a file that Open creates from nothing, so the expected layout is not
    // written out here and follows the schema when it changes.
    CSyncDb fresh;
    fresh.Open(freshPath);
    // SQLite makes sqlite_sequence by itself for autoincrement tables, so it is left out. A table
    // missing from the upgraded file is still noticed: its column list is empty and differs from
    // the fresh one.
    for (const std::string& table : Rows(fresh, "select name from sqlite_master where type='table' and name!='sqlite_sequence'")) {
        EXPECT_EQ(DeclaredColumns(db, table), DeclaredColumns(fresh, table)) << table;
        for (const char* type : {"index", "trigger"}) {
            // Automatic indexes of primary key and unique constraints have no sql text and are not
            // counted. Only the number is compared, so an index of the wrong columns would not
            // show here.
            const std::string count = "select count(*) from sqlite_master where type='" + std::string(type) +
                                      "' and tbl_name='" + table + "' and sql is not null";
            EXPECT_EQ(db.executeint(count), fresh.executeint(count)) << table << " " << type;
        }
    }
    // The loop above goes through the tables of the new file and cannot see leftovers. This query
    // finds the old_ tables that a rebuild should have dropped, and the retired list table.
    EXPECT_EQ(Rows(db, "select name from sqlite_master where name like 'old_%' or name='sync_list_items'"),
              std::vector<std::string>());
}

TEST_F(SyncDbUpgradeTest, Version9WithoutProjectsTakesEveryStepToTheCurrentLayout) {
    // The file has no sync_projects rows, because a file this old that holds projects is not
    // upgraded at all. The other rows each give one of the steps something to convert, fill in or
    // discard.
    WriteOldFile(Path(), 9,
                 {
                     // A top folder whose name ends in backslashes, a sub-folder and files below it.
                     "insert into sync_items (id,parent_id,item_type,name,mtime,size,status,flags,srv_file_id) values "
                     "(1,0,2,'Top\\\\',1,0,0,0,'f1')",
                     "insert into sync_items (id,parent_id,item_type,name,mtime,size,status,flags,srv_file_id) values "
                     "(2,1,2,'Sub',1,0,0,0,'f2')",
                     "insert into sync_items (id,parent_id,item_type,name,mtime,size,status,flags,srv_file_id,"
                     "lock_id) values (3,1,1,'a.txt',1,100,0,0,'f3',77)",
                     // Waiting to upload (status AgentDirty, notify-dirty).
                     "insert into sync_items (id,parent_id,item_type,name,mtime,size,status,flags,srv_file_id) values "
                     "(4,2,1,'b.txt',1,30,1,1024,'f4')",
                     // Obsolete: not counted.
                     "insert into sync_items (id,parent_id,item_type,name,mtime,size,status,flags,srv_file_id) values "
                     "(5,2,1,'c.txt',1,7,3,0,'f5')",
                     "insert into sync_attributes values (3,'fileKey','key-3')",
                     "insert into sync_attributes values (3,'other','x')",
                     "insert into sync_attributes values (99,'orphan','gone')",
                     "insert into deleted_files values (1,'/home/u/Sync/x.txt','x.txt',0,1,2,3)",
                     "insert into file_locks values (3,77,'holder',0,0,5)",
                     "insert into folder_status values (1,4,0,0,0)",
                     "insert into sync_lists values (1,'favorites','m',1,2)",
                     "insert into project_info (fileid,name,owner,readonly,subscribed) values ('p1','P1','o',0,1)",
                     "insert into project_info (fileid,name,owner,readonly,subscribed) values ('p2','P2','o',1,0)",
                 });
    // The log must exist before Open, since the step messages are written while the file is being
    // opened.
    CMemoryLogger log(6);
    CSyncDb db;
    db.Open(Path());
    EXPECT_EQ(Version(db), "36");
    EXPECT_TRUE(db.IsValidVersion());
    // From 9 to 35 there are 27 steps, and each must report itself. A step that is skipped would
    // be named by the loop value printed on failure.
    for (int from = 9; from < 36; ++from) {
        EXPECT_TRUE(log.Contains("Sync upgrade db version " + std::to_string(from) + " -> " + std::to_string(from + 1)))
            << from;
    }
    ExpectCurrentLayout(db, m_Dir.File("fresh.db"));

    // The two trailing backslashes of the top folder are gone. Item 3 has received its key from
    // the attribute table, and the columns that version 9 lacked hold their defaults.
    EXPECT_EQ(Rows(db, "select id,name,permissions,content_flags,srv_last_mod_user_id,filekey from sync_items order by id"),
              (std::vector<std::string>{"1|Top|0|0|0|NULL", "2|Sub|0|0|0|NULL", "3|a.txt|0|0|0|key-3",
                                        "4|b.txt|0|0|0|NULL", "5|c.txt|0|0|0|NULL"}));
    // Of three attributes one is left: fileKey moved into the filekey column, and the one of item
    // 99 went because no such item exists.
    EXPECT_EQ(Rows(db, "select item_id,name,value from sync_attributes"), std::vector<std::string>{"3|other|x"});
    // The first seven values are the old row unchanged. Behind them come signature and md5 as
    // NULL, root_id 0, movable 0 and filekey NULL. With no project there is no root to assign, so
    // root_id stays 0.
    EXPECT_EQ(Rows(db, "select * from deleted_files"),
              std::vector<std::string>{"1|/home/u/Sync/x.txt|x.txt|0|1|2|3|NULL|NULL|0|0|NULL"});
    // The lock survives the step from 32 to 33 because item 3 carries the same lock id, 77. The
    // last three values are the defaults of holder_id, lock_type and details.
    EXPECT_EQ(Rows(db, "select * from file_locks"), std::vector<std::string>{"3|77|holder|0|0|5|0|velko|NULL"});
    // Local figures bottom-up: Sub holds b.txt (waiting to upload), Top a.txt plus Sub's row; the
    // stored download count survives the rebuild.
    EXPECT_EQ(Rows(db, "select * from folder_status order by folder_id"),
              (std::vector<std::string>{"1|0|4|1|30|0|2|130", "2|1|0|1|30|0|1|30"}));
    // The list row is not carried over; the upgrade leaves this table empty.
    EXPECT_EQ(Rows(db, "select count(*) from sync_lists"), std::vector<std::string>{"0"});
    // The permissions come from the old readonly flag: p1 with 0 gets 60, p2 with 1 gets 30.
    EXPECT_EQ(Rows(db, "select fileid,permissions,archived,fullshare,last_modified from project_info order by fileid"),
              (std::vector<std::string>{"p1|60|0|0|0", "p2|30|0|0|0"}));
}

TEST_F(SyncDbUpgradeTest, Version20CarriesProjectsIntoRootsAndRecountsFolders) {
    // The lock ids of item 11 and its lock row are both 5, so that the later lock cleaning keeps
    // the row. The project has a path, from which the step to 29 has to make a root.
    WriteOldFile(Path(), 20,
                 {
                     "insert into sync_projects values (4,10,'Alpha','/home/u/Sync','me','ok',7,0)",
                     "insert into sync_items (id,parent_id,item_type,name,mtime,size,status,flags,srv_file_id,"
                     "permissions) values (10,0,2,'Alpha',1,0,0,0,'f10',1084)",
                     "insert into sync_items (id,parent_id,item_type,name,mtime,size,status,flags,srv_file_id,"
                     "permissions,content_flags,lock_id) values (11,10,1,'in.txt',1,5,0,0,'f11',1084,0,5)",
                     // Filtered content does not count locally.
                     "insert into sync_items (id,parent_id,item_type,name,mtime,size,status,flags,srv_file_id,"
                     "permissions,content_flags) values (12,10,1,'skip.txt',1,9,0,0,'f12',1084,4)",
                     "insert into folder_status values (10,2,0,0,0)",
                     // The counters of a folder that is gone.
                     "insert into folder_status values (99,1,0,0,0)",
                     "insert into file_locks values (11,5,'h',0,0,1,3)",
                     "insert into project_info (fileid,name,owner,readonly,subscribed,archived,owner_id,partial) "
                     "values ('f10','Alpha','me',0,1,1,7,1)",
                 });
    CMemoryLogger log(6);
    CSyncDb db;
    db.Open(Path());
    ASSERT_TRUE(db.IsValidVersion());
    // The upgrade starts at the version stored in the file; a step below it must not run again.
    EXPECT_FALSE(log.Contains("Sync upgrade db version 19 -> 20"));
    EXPECT_TRUE(log.Contains("Sync upgrade db version 20 -> 21"));
    EXPECT_TRUE(log.Contains("Sync db upgrade added root: ID=1 external=0 fstype="));
    EXPECT_TRUE(log.Contains("Sync db upgrade add project: ID=4 folder_id=10 root_id=1 name=Alpha owner_id=7 quota_status=ok"));
    ExpectCurrentLayout(db, m_Dir.File("fresh.db"));

    // The project's path has become root 1. The values are id, fs_type, root_type, path and
    // is_default; root_type is 0 because the project was not external.
    EXPECT_EQ(Rows(db, "select * from sync_roots"), std::vector<std::string>{"1|1|0|/home/u/Sync|1"});
    // The path has left the project row. The third value, 1, is now the id of the root that holds
    // it.
    EXPECT_EQ(Rows(db, "select * from sync_projects"), std::vector<std::string>{"4|10|1|Alpha|me|ok|7"});
    // One file of 5 bytes counts, since skip.txt is filtered. The download count of 2 is kept, and
    // the row of folder 99 is gone because no such item exists.
    EXPECT_EQ(Rows(db, "select * from folder_status"), std::vector<std::string>{"10|0|2|0|0|0|1|5"});
    EXPECT_EQ(Rows(db, "select * from file_locks"), std::vector<std::string>{"11|5|h|0|0|1|3|velko|NULL"});
    // Values already present in version 20 (archived 1, owner_id 7, partial 1) must come through
    // the table's rebuilds, while fullshare, added later, starts at 0.
    EXPECT_EQ(Rows(db, "select fileid,permissions,archived,owner_id,partial,fullshare from project_info"),
              std::vector<std::string>{"f10|60|1|7|1|0"});
    EXPECT_FALSE(db.HasTable("sync_list_items"));
}

TEST_F(SyncDbUpgradeTest, Version28GivesProjectsOfOnePathOneMasterRootAndEachExternalOneOfItsOwn) {
    // Two projects share a path and are not external, the third is external. This gives both
    // branches of the root step a case, and project 5 also brings a NULL quota status.
    WriteOldFile(Path(), 28,
                 {
                     "insert into sync_projects values (3,30,'One','/home/u/Sync','alice','ok',1,0)",
                     "insert into sync_projects values (5,50,'Two','/home/u/Sync','bob',NULL,2,0)",
                     "insert into sync_projects values (8,80,'Ext','/media/x/Ext','carol','over',3,1)",
                 });
    CSyncDb db;
    db.Open(Path());
    ASSERT_TRUE(db.IsValidVersion());
    // Three projects give two roots: the shared path is stored once and marked as default, and the
    // external path gets root_type 1 and is not the default.
    EXPECT_EQ(Rows(db, "select * from sync_roots order by id"),
              (std::vector<std::string>{"1|1|0|/home/u/Sync|1", "2|1|1|/media/x/Ext|0"}));
    // Projects 3 and 5 both point to root 1, project 8 to root 2. The NULL quota status of project
    // 5 has become an empty string, seen as the two bars after bob.
    EXPECT_EQ(Rows(db, "select * from sync_projects order by id"),
              (std::vector<std::string>{"3|30|1|One|alice|ok|1", "5|50|1|Two|bob||2", "8|80|2|Ext|carol|over|3"}));
}

TEST_F(SyncDbUpgradeTest, Version29GivesADeletedFileTheHighestRootThatHoldsIt) {
    // The first deleted file lies below both root 1 and root 3. The third shares the characters of
    // "/Users/u/Sync" with root 1 but lies in another folder, Syncy, so a plain prefix comparison
    // would give it a wrong root.
    WriteOldFile(Path(), 29,
                 {
                     "insert into sync_roots values (1,1,0,'/Users/u/Sync',1)",
                     "insert into sync_roots values (3,1,1,'/Users/u/Sync/a',0)",
                     "insert into sync_roots values (2,1,1,'/Users/u/Syncx',0)",
                     "insert into deleted_files values (1,'/Users/u/Sync/a/b.txt','b',0,1,2,3,NULL,NULL)",
                     "insert into deleted_files values (2,'/Users/u/Sync/c.txt','c',0,1,2,3,NULL,NULL)",
                     "insert into deleted_files values (3,'/Users/u/Syncy/d.txt','d',0,1,2,3,NULL,NULL)",
                 });
    CSyncDb db;
    db.Open(Path());
    ASSERT_TRUE(db.IsValidVersion());
    // File 1 fits roots 1 and 3 and gets 3, the higher id. File 2 fits root 1 alone. File 3 fits
    // none and gets 0.
    EXPECT_EQ(Rows(db, "select id,root_id,movable from deleted_files order by id"),
              (std::vector<std::string>{"1|3|0", "2|1|0", "3|0|0"}));
}

// The step deleted lock rows that no longer matched their item and left the items' lock ids:
// every later load of such a lock failed ("nothing to read"), an unsubscription among them.
TEST_F(SyncDbUpgradeTest, Version32ClearsTheLockIdOfAnItemWhoseLockRowItDeletes) {
    // The lock id is put into the statement as SQL text, so "NULL" becomes a real NULL and "5" a
    // number.
    auto file = [](int id, const char* lockId) {
        return std::string("insert into sync_items (id,parent_id,item_type,name,mtime,size,status,lock_id) values (") +
               std::to_string(id) + ",1,1,'f" + std::to_string(id) + "',1,1,0," + lockId + ")";
    };
    WriteOldFile(Path(), 32,
                 {
                     "insert into sync_items (id,parent_id,item_type,name,mtime,size,status) values (1,0,2,'P',1,0,0)",
                     file(2, "5"),     // its row matches: kept
                     file(3, "6"),     // its row names another lock: both go
                     file(4, "8"),     // no row at all
                     file(5, "NULL"),  // no lock
                     "insert into file_locks values (2,5,'h',0,1,1,3,'velko',NULL)",
                     "insert into file_locks values (3,7,'h',0,1,1,3,'velko',NULL)",
                     // The row of an item that is gone.
                     "insert into file_locks values (9,9,'h',0,1,1,3,'velko',NULL)",
                 });
    CSyncDb db;
    db.Open(Path());
    ASSERT_TRUE(db.IsValidVersion());
    // Item 2 agrees with its row on lock 5 and keeps it. Item 3 says 6 while its row says 7, and
    // item 4 names lock 8 without a row, so both are cleared. Item 5 had none to begin with.
    EXPECT_EQ(Rows(db, "select id,lock_id from sync_items where id>1 order by id"),
              (std::vector<std::string>{"2|5", "3|NULL", "4|NULL", "5|NULL"}));
    // The row of item 3 goes because of the differing lock id, that of item 9 because the item
    // does not exist.
    EXPECT_EQ(Rows(db, "select item_id,lock_id from file_locks"), std::vector<std::string>{"2|5"});
}

TEST_F(SyncDbUpgradeTest, Version34AddsRestrictedOnlyToAGroupsListThatLacksIt) {
    // The groups table is optional in a file of this version. Without it the step must neither
    // fail nor create the table; with it the step adds the missing column.
    for (bool withGroups : {false, true}) {
        SCOPED_TRACE(withGroups);
        std::vector<std::string> rows;
        if (withGroups) {
            rows = {"create table sync_list_groups(id integer primary key,nm text default null)",
                    "insert into sync_list_groups values (1,'g')"};
        }
        WriteOldFile(Path(), 34, rows);
        CSyncDb db;
        db.Open(Path());
        EXPECT_TRUE(db.IsValidVersion());
        EXPECT_EQ(db.HasTableColumn("sync_list_groups", "restricted"), withGroups);
        if (withGroups) {
            // The existing group keeps its values and gets 0 for the new column.
            EXPECT_EQ(Rows(db, "select * from sync_list_groups"), std::vector<std::string>{"1|g|0"});
        }
    }
}

TEST_F(SyncDbUpgradeTest, Version35MovesKeyAttributesOfAnyCaseIntoTheFilekeyColumn) {
    // The two key attributes differ in case, and item 7 also has an attribute that is no key. The
    // file is one step from the end, so the result shows this step alone.
    WriteOldFile(Path(), 35,
                 {
                     "insert into sync_items (id,parent_id,item_type,name,mtime,size,status) values (7,0,1,'a',1,9,0)",
                     "insert into sync_items (id,parent_id,item_type,name,mtime,size,status) values (8,0,1,'b',1,9,0)",
                     "insert into sync_attributes values (7,'fileKey','k1')",
                     "insert into sync_attributes values (7,'size','9')",
                     "insert into sync_attributes values (8,'FILEKEY','k8')",
                 });
    CSyncDb db;
    db.Open(Path());
    ASSERT_TRUE(db.IsValidVersion());
    EXPECT_EQ(Rows(db, "select id,filekey from sync_items order by id"), (std::vector<std::string>{"7|k1", "8|k8"}));
    // Moved attributes are deleted from their table, so a key is not stored twice; "size" stays
    // where it was.
    EXPECT_EQ(Rows(db, "select * from sync_attributes"), std::vector<std::string>{"7|size|9"});
}

TEST_F(SyncDbUpgradeTest, Version16OrOlderWithProjectsKeepsItsVersionForARebuild) {
    // 16 is the last version for which projects block the upgrade; the version 20 test shows a
    // file with projects going through.
    for (int v : {9, 16}) {
        SCOPED_TRACE(v);
        // The columns are named because the two layouts differ: version 16 has an owner_id that
        // version 9 lacks.
        WriteOldFile(Path(), v, {"insert into sync_projects (id,folder_id,name,path) values (1,2,'P','/p')"});
        CMemoryLogger log(6);
        CSyncDb db;
        // Open does not throw for such a file. The caller has to ask IsValidVersion to learn that
        // the database cannot be used as it is.
        db.Open(Path());
        EXPECT_EQ(Version(db), std::to_string(v));
        EXPECT_FALSE(db.IsValidVersion());
        EXPECT_FALSE(log.Contains("Sync upgrade db version"));
        // The old rows are still readable after Open, so what a rebuild may need from them is not
        // lost.
        EXPECT_EQ(Rows(db, "select id,name,path from sync_projects"), std::vector<std::string>{"1|P|/p"});
    }
    // Without projects nothing stands in the way.
    WriteOldFile(Path(), 16, {});
    CSyncDb db;
    db.Open(Path());
    EXPECT_TRUE(db.IsValidVersion());
}

TEST_F(SyncDbUpgradeTest, FailureInAMiddleStepLeavesTheFileByteForByte) {
    // The index step "13" -> "14" creates already exists: steps 9 to 13 have run when it fails.
    WriteOldFile(Path(), 9,
                 {"create index sync_items_md5_index on sync_items (md5)",
                  "insert into sync_items (id,parent_id,item_type,name,mtime,size,status) values (1,0,1,'a',1,2,0)"});
    // Read after WriteOldFile has closed its connection, so the main file is complete and can
    // serve as the reference.
    const std::string before = ReadFile(Path());
    ASSERT_FALSE(before.empty());
    CMemoryLogger log(6);
    {
        // The inner block ends the life of the database object before the files are read again.
        CSyncDb db;
        // The steps share one fate: when the step to 14 fails, the work of steps 9 to 13 must be
        // undone too. If each step were committed on its own, the file would be left at version
        // 13.
        EXPECT_THROW(db.Open(Path()), sqlite3x::database_error);
        EXPECT_FALSE(db.isopen());
    }
    // These two messages prove that the failure came in the middle. The message of a step is
    // written before its work is finished, so the failing step is in the log as well.
    EXPECT_TRUE(log.Contains("Sync upgrade db version 12 -> 13"));
    EXPECT_TRUE(log.Contains("Sync upgrade db version 13 -> 14"));
    EXPECT_TRUE(log.Contains("Failed sync db open"));
    // The contents are compared as a condition, so a failure prints the short message and not two
    // binary files.
    EXPECT_TRUE(ReadFile(Path()) == before) << "the file changed";
    // Pages left in the WAL would become part of the database at the next open, so an unchanged
    // main file alone would not prove that the steps were undone.
    EXPECT_TRUE(ReadFile(Path() + "-wal").empty());
}

TEST_F(SyncDbUpgradeTest, InterruptedRebuildResumesFromTheOldTable) {
    CSyncDb db;
    db.Open(Path());
    // A rebuild cut off after the rename and the new table's creation.
    db.executenonquery("create table old_conflict_records (sync_item_id integer primary key, file_id text not null, "
                       "created integer not null, legacy text)");
    db.executenonquery("insert into old_conflict_records values (4,'f4',9,'x')");
    db.executenonquery("insert into conflict_records values (5,'partial',1)");
    // While an old_ table exists it is the source, and the half-filled new table is thrown away.
    // So row 5 disappears and row 4 is copied again. The map gives an SQL expression for a column,
    // here turning created from 9 into 10; legacy has no counterpart and is dropped.
    db.UpgradeTableSchema("conflict_records", &CSyncDb::CreateConflictRecords, {{"created", "created+1"}});
    EXPECT_EQ(Rows(db, "select * from conflict_records"), std::vector<std::string>{"4|f4|10"});
    EXPECT_FALSE(db.HasTable("old_conflict_records"));
}

TEST_F(SyncDbUpgradeTest, TableOperations) {
    CSyncDb db;
    db.Open(Path());
    EXPECT_TRUE(db.HasTableColumn("sync_items", "filekey"));
    // The name is compared exactly, although SQLite itself ignores case in column names. Callers
    // must use the spelling of the create statement.
    EXPECT_FALSE(db.HasTableColumn("sync_items", "FILEKEY"));
    // A missing table gives false and no exception, so a step can ask about a column without first
    // checking for the table.
    EXPECT_FALSE(db.HasTableColumn("no_such_table", "id"));
    // The second argument is the whole column definition. SQLite accepts a NOT NULL column here
    // only with a default that is not NULL.
    db.AddTableColumn("sync_lists", "extra integer not null default 3");
    EXPECT_TRUE(db.HasTableColumn("sync_lists", "extra"));
    // Adding a column twice is an error, so code that may meet an existing column has to check
    // with HasTableColumn first.
    EXPECT_THROW(db.AddTableColumn("sync_lists", "extra integer"), sqlite3x::database_error);
    // DropAll leaves the automatic index of a constraint with its table.
    db.executenonquery("create table t (a integer unique, b text)");
    db.executenonquery("create index t_b on t (b)");
    db.executenonquery("create trigger t_tr after delete on t begin select 1; end");
    // SQLite refuses to drop the index behind a unique constraint, so DropAll has to pass over it
    // or the call would fail.
    db.DropAll("index", "t");
    db.DropAll("trigger", "t");
    EXPECT_EQ(Rows(db, "select type,name from sqlite_master where tbl_name='t' order by name"),
              (std::vector<std::string>{"index|sqlite_autoindex_t_1", "table|t"}));
    // An index name holding a quote is still one name.
    db.executenonquery("create index \"we\"\"ird\" on t (b)");
    // The index is named we"ird. If its name were put into the drop statement without doubling the
    // quote, the statement would end in the middle of the name.
    db.DropAll("index", "t");
    EXPECT_EQ(db.executeint("select count(*) from sqlite_master where name='we\"ird'"), 0);
}

// --- walks along parent links ----------------------------------------------------------------------

class SyncDbWalkTest : public SyncDbUpgradeTest {
protected:
    // The walks run on a new file in the current layout, and the tests call the upgrade methods
    // directly instead of going through Open's steps.
    void SetUp() override { m_Db.Open(Path()); }
    // In these rows type 2 is a folder and type 1 a file, and parent 0 stands for the top level.
    // Permissions start at 0, so a changed value must come from the method under test.
    void Item(long long id, long long parent, int type, const char* name, int status = 0, long long size = 0) {
        SqliteExecute(m_Db,
                      "insert into sync_items (id,parent_id,item_type,name,mtime,size,status,permissions) values "
                      "(?,?,?,?,1,?,?,0)",
                      id, parent, type, name, size, status);
    }
    // Checks the message as well as the type, so another consistency error does not pass for a
    // detected cycle. An exception of another type leaves the function and fails the test.
    static bool IsCycle(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const CConsistencyError& e) {
            return e.Message() == "Sync item parent cycle";
        }
        return false;
    }
    // Belongs to the derived class and is therefore destroyed before the base class's directory
    // object.
    CSyncDb m_Db;
};

TEST_F(SyncDbWalkTest, FolderPermissionsReachEveryLevelAndStopAtACycle) {
    Item(1, 0, 2, "P");
    Item(2, 1, 2, "A");
    Item(3, 2, 2, "B");
    Item(4, 3, 1, "f");
    Item(5, 0, 1, "other");
    // The current project table no longer has the permissions column that this old step reads, so
    // it is added and filled by hand before the call.
    m_Db.executenonquery("insert into sync_projects (id,folder_id,root_id,name) values (1,1,1,'P')");
    m_Db.executenonquery("alter table sync_projects add column permissions integer");
    m_Db.executenonquery("update sync_projects set permissions=1");
    m_Db.UpgradeToFolderPermissions();
    // The project's value reaches its folder 1 and, over two more folder levels, file 4. Item 5
    // lies outside the project and keeps 0.
    EXPECT_EQ(Rows(m_Db, "select id,permissions from sync_items order by id"),
              (std::vector<std::string>{"1|1084", "2|1084", "3|1084", "4|1084", "5|0"}));
    // Called for one folder, the walk replaces values set earlier: file 4, three levels down, goes
    // from 1084 to 1054.
    m_Db.UpgradeFolderPermissions(1, PERM_ACCESS);
    EXPECT_EQ(Rows(m_Db, "select permissions from sync_items where id=4"), std::vector<std::string>{"1054"});

    // Two kinds of loop: an item that is its own parent, and two items that are each other's
    // parent. Without a check the walk would never end.
    Item(10, 10, 2, "self");
    Item(11, 12, 2, "x");
    Item(12, 11, 2, "y");
    EXPECT_TRUE(IsCycle([&] { m_Db.UpgradeFolderPermissions(10, PERM_ACCESS); }));
    EXPECT_TRUE(IsCycle([&] { m_Db.UpgradeFolderPermissions(11, PERM_ACCESS); }));
}

TEST_F(SyncDbWalkTest, LocalSizesSumBottomUpAndStopAtACycle) {
    Item(1, 0, 2, "P");
    Item(2, 1, 2, "A");
    Item(3, 2, 2, "B");
    Item(4, 3, 1, "deep", 0, 1000);
    Item(5, 2, 1, "mid", 0, 100);
    Item(6, 1, 1, "top", 0, 10);
    // A folder with status 5 is left out together with its content, so the 50000 bytes below it
    // must not turn up in a sum.
    Item(7, 1, 2, "placeholder", 5);
    Item(8, 7, 1, "hidden", 0, 50000);
    // A stale row is corrected, not duplicated; the download count stays.
    m_Db.executenonquery("insert into folder_status values (2,1,6,0,0,0,99,99)");
    m_Db.UpgradeToLocalSizes(0, 0);
    // From the bottom: B has 1 file with 1000 bytes, A adds 100 for 2 files and 1100, P adds 10
    // for 3 files and 1110. The wrong 99s of folder 2 are replaced while its download count of 6
    // stays, and folder 7 gets no row.
    EXPECT_EQ(Rows(m_Db, "select * from folder_status order by folder_id"),
              (std::vector<std::string>{"1|0|0|0|0|0|3|1110", "2|1|6|0|0|0|2|1100", "3|2|0|0|0|0|1|1000"}));

    Item(11, 12, 2, "x");
    Item(12, 11, 2, "y");
    // Items 11 and 12 name each other as parent and cannot be reached from the top level, so the
    // walk has to start at 11 to meet the loop.
    EXPECT_TRUE(IsCycle([&] { m_Db.UpgradeToLocalSizes(0, 11); }));
}

// --- local names -------------------------------------------------------------------------------------

TEST_F(SyncDbWalkTest, LocalNamesFollowTheNameRules) {
    // One item before and after the call. The expected text shows the outcome: a server_name with
    // flag 2 is a rename still to be done, and content flag 64 marks an item whose original name
    // stays mapped.
    struct SCase {
        const char* what;
        int type;
        const char* name;
        const char* original;
        uint32_t flags;
        int status;
        // After: name|server_name|flags|content_flags|original_name.
        const char* expected;
    };
    // For "Taken 5.txt" the wanted "Taken.txt" belongs to item 200, so the number 1 is tried and
    // is free. The result differs from the original, so the mapping stays with flag 64. "Report
    // 3.txt" gets exactly its original back, so that field is cleared and no flag 64 is set.
    const SCase cases[] = {
        {"renamed locally to something else: kept, mapped", 1, "Notes.txt", "Report.txt", 0, 0,
         "Notes.txt|NULL|0|64|Report.txt"},
        {"a numbered name goes back to the original", 1, "Report 3.txt", "Report.txt", 0, 0,
         "Report 3.txt|Report.txt|2|0|NULL"},
        {"an invalid original gets its valid form and stays mapped", 1, "_profile 2.txt", ".profile.txt", 0, 0,
         "_profile 2.txt|_profile.txt|2|64|.profile.txt"},
        {"a sibling holds the name: the next free number", 1, "Taken 5.txt", "Taken.txt", 0, 0,
         "Taken 5.txt|Taken 1.txt|2|64|Taken.txt"},
        {"a sibling about to be renamed does not hold its name", 1, "Moving 2.txt", "Moving.txt", 0, 0,
         "Moving 2.txt|Moving.txt|2|0|NULL"},
        {"a folder whose name begins with the valid name stays", 2, "A_B", "A/B", 0, 0, "A_B|NULL|0|64|A/B"},
        {"a folder with a valid original stays whatever its name", 2, "Other", "Docs", 0, 0, "Other|NULL|0|64|Docs"},
        {"a folder renamed away from an invalid original gets its valid form", 2, "Z", "X/Y", 0, 0,
         "Z|X_Y|2|64|X/Y"},
        {"a rename waiting to be sent is left alone", 1, "Report 4.txt", "Report.txt", 0x800, 0,
         "Report 4.txt|NULL|2048|0|Report.txt"},
        {"an obsolete item is left alone", 1, "Report 5.txt", "Report.txt", 0, 3, "Report 5.txt|NULL|0|0|Report.txt"},
    };
    // The helper items have ids from 100 up, out of the way of the cases, which are numbered from
    // 1. They share the parent 100 with the cases, as a name is taken only among siblings.
    Item(100, 0, 2, "P");
    Item(200, 100, 1, "Taken.txt");
    // Flag 2 marks this sibling as about to be renamed, so its present name counts as free for the
    // case "Moving 2.txt".
    SqliteExecute(m_Db, "insert into sync_items (id,parent_id,item_type,name,mtime,size,status,flags,permissions) values "
                        "(201,100,1,'Moving.txt',1,0,0,2,0)");
    long long id = 1;
    for (const SCase& c : cases) {
        SqliteExecute(m_Db,
                      "insert into sync_items (id,parent_id,item_type,name,mtime,size,status,flags,permissions,"
                      "original_name) values (?,100,?,?,1,0,?,?,0,?)",
                      id++, c.type, std::string(c.name), c.status, static_cast<long long>(c.flags),
                      std::string(c.original));
    }
    // One call handles all cases together, so they can influence each other as siblings. A new
    // case must not claim a name that another one expects to get.
    m_Db.UpgradeLocalNames();
    id = 1;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Rows(m_Db, "select name,server_name,flags,content_flags,original_name from sync_items where id=" +
                                 std::to_string(id++)),
                  std::vector<std::string>{c.expected});
    }
}

TEST(BaseNameStartsWith, Cases) {
    struct SCase {
        const char* name;
        const char* base;
        bool expected;
    };
    // The part before the extension must begin with that of the base, and the extensions must be
    // equal. "Report 3.txt" fits "Report.txt", but not "Report", which has no extension. The order
    // of the arguments matters: "Rep.txt" does not begin with "Report".
    const SCase cases[] = {
        {"Report 3.txt", "Report.txt", true}, {"Report 3.pdf", "Report.txt", false},
        {"Report.txt", "Report.txt", true},   {"Rep.txt", "Report.txt", false},
        {"Folder 2", "Folder", true},         {"Fold", "Folder", false},
        {"Report 3.txt", "Report", false},    {"Report", "Report.txt", false},
        {"Other 3.txt", "Report.txt", false},
    };
    for (const SCase& c : cases) EXPECT_EQ(BaseNameStartsWith(c.name, c.base), c.expected) << c.name << " / " << c.base;
}

// --- vacuum --------------------------------------------------------------------------------------------

class SyncDbVacuumTest : public SyncDbUpgradeTest {
protected:
    // About 100 pages of rows, then `freed` of them deleted.
    void Fill(int freed) {
        m_Db.executenonquery("create table filler (b blob)");
        // One transaction around the 100 inserts means one commit instead of 100.
        sqlite3x::sqlite3_transaction t(m_Db);
        for (int i = 0; i < 100; ++i) SqliteExecute(m_Db, "insert into filler values (zeroblob(3000))");
        t.commit();
        // Row ids start at 1, so this removes the first rows, and 0 removes none. Deleted rows do
        // not make the file smaller; their emptied pages go to the free list, which the vacuum
        // check looks at.
        SqliteExecute(m_Db, "delete from filler where rowid<=?", freed);
    }
    double FreeShare() {
        // Both counts are integers, and without the casts the division would give 0 whenever some
        // page is in use.
        return static_cast<double>(m_Db.executeint64("pragma freelist_count")) /
               static_cast<double>(m_Db.executeint64("pragma page_count"));
    }
    void SetLastVacuum(long long secondsAgo) {
        // The platform clock counts from another starting point than 1970. The offset turns its
        // value into the whole Unix seconds in which the timestamp property is kept.
        const long long now = static_cast<long long>(
            std::floor(platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970));
        SqliteExecute(m_Db, "update sync_properties set value=? where name='vacuum_timestamp'", now - secondsAgo);
    }
    long long LastVacuum() { return CSyncProperties(m_Db).Get("vacuum_timestamp", 0L); }

    void SetUp() override { m_Db.Open(Path()); }
    CSyncDb m_Db;
};

TEST_F(SyncDbVacuumTest, VacuumsOnlyWhenAnHourHasPassedAndPagesAreFreeOrTwoWeeksHavePassed) {
    struct SCase {
        int freed;
        long long ago;
        bool vacuums;
    };
    // The pairs sit on the limits: 3600 seconds is not enough and neither is 1296000, which is 15
    // times 86400, while 1296001 is. With more than 15 days gone the vacuum runs even with no rows
    // deleted.
    const SCase cases[] = {
        {30, 2 * 3600, true},          // 30 of about 100 pages free
        {10, 2 * 3600, false},         // a tenth free
        {30, 3600, false},             // exactly an hour: not yet
        {0, 1296001, true},            // more than 15 days
        {0, 1296000, false},           // exactly 15 days
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.freed) + " freed, " + std::to_string(c.ago) + " s ago");
        // Removes what the previous case left. The plain vacuum empties the free list, so that the
        // share of free pages comes from this case's deletions.
        m_Db.executenonquery("drop table if exists filler");
        m_Db.executenonquery("vacuum");
        Fill(c.freed);
        // The pages of the other tables and indexes count in the total too, so 30 deleted rows are
        // not exactly 30 percent. The check makes sure that the case really lies on its side of
        // 0.2.
        if (c.freed == 30) {
            ASSERT_GT(FreeShare(), 0.2);
        }
        if (c.freed == 10) {
            ASSERT_LT(FreeShare(), 0.2);
        }
        SetLastVacuum(c.ago);
        const long long before = LastVacuum();
        CMemoryLogger log(6);
        EXPECT_EQ(m_Db.CheckAndVacuum(), c.vacuums);
        EXPECT_EQ(log.Contains("Sync db perform vacuuming..."), c.vacuums);
        EXPECT_EQ(log.Contains("Sync db vacuuming finished"), c.vacuums);
        if (c.vacuums) {
            // The value before was the current time minus c.ago, so adding it gives the current
            // time again. This holds exactly only while the test's clock does not move on.
            EXPECT_EQ(LastVacuum(), before + c.ago);
            EXPECT_EQ(m_Db.executeint("pragma freelist_count"), 0);
        } else {
            // A refused vacuum must leave the timestamp alone. If it were renewed on each check,
            // the waiting time would start again and might never run out.
            EXPECT_EQ(LastVacuum(), before);
        }
    }
}

TEST_F(SyncDbVacuumTest, RightAfterAVacuumNothingIsTouched) {
    Fill(50);
    SetLastVacuum(2 * 3600);
    ASSERT_TRUE(m_Db.CheckAndVacuum());
    // Done before the two files are read, so the pages this delete writes belong to the reference
    // and not to the difference.
    m_Db.executenonquery("delete from filler");  // more free pages do not matter within the hour
    const std::string db = ReadFile(Path());
    const std::string wal = ReadFile(Path() + "-wal");
    EXPECT_FALSE(m_Db.CheckAndVacuum());
    // With the timestamp just renewed, the call must write nothing at all, neither to the database
    // nor to its WAL.
    EXPECT_TRUE(ReadFile(Path()) == db);
    EXPECT_TRUE(ReadFile(Path() + "-wal") == wal);
}

TEST_F(SyncDbVacuumTest, WithinTheHourOnlyTheTimeIsRead) {
    // Asked whenever sync falls idle, often once per file: the pages are counted only once a
    // vacuum could be due.
    struct SCase {
        long long ago;
        std::vector<std::string> statements;
    };
    const std::vector<SCase> cases = {
        {10, {"select value from sync_properties where name=?"}},
        {3600, {"select value from sync_properties where name=?"}},
        {2 * 3600,
         {"select value from sync_properties where name=?", "pragma page_count", "pragma freelist_count"}},
    };
    // Ten deleted rows keep the free share too low for a vacuum. In the two-hour case the page
    // counts are therefore read, yet the answer is still false and no vacuum appears among the
    // statements.
    Fill(10);
    for (const SCase& c : cases) {
        SetLastVacuum(c.ago);
        std::vector<std::string> seen;
        // SQLite takes a plain function pointer, and a lambda converts to one only without
        // captures. The vector therefore travels as the context pointer. Tracing starts after
        // SetLastVacuum, so the update there is not recorded.
        sqlite3_trace_v2(
            m_Db.db(), SQLITE_TRACE_STMT,
            [](unsigned, void* context, void* statement, void*) {
                // sqlite3_sql gives the text as it was prepared, with the question mark in place
                // of the bound value, which is what the expected lists contain.
                static_cast<std::vector<std::string>*>(context)->push_back(
                    sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
                return 0;
            },
            &seen);
        EXPECT_FALSE(m_Db.CheckAndVacuum()) << c.ago;
        // The trace must be removed before the vector goes out of scope at the end of this pass;
        // the connection lives on and would write to a dead object.
        sqlite3_trace_v2(m_Db.db(), 0, nullptr, nullptr);
        EXPECT_EQ(seen, c.statements) << c.ago;
    }
}

TEST_F(SyncDbVacuumTest, FailuresGiveFalse) {
    // The name is the primary key, so the existing entry has to be removed before the unreadable
    // value can be inserted.
    m_Db.executenonquery("delete from sync_properties where name='vacuum_timestamp'");
    m_Db.executenonquery("insert into sync_properties values ('vacuum_timestamp', 'not a number')");
    // A text reads as 0: fifteen days have long passed.
    EXPECT_TRUE(m_Db.CheckAndVacuum());
    sqlite3x::sqlite3_transaction open(m_Db);  // vacuum cannot run inside a transaction
    // The vacuum just before renewed the time. Setting it back 20 days makes another one due, so
    // the call gets as far as the vacuum statement and fails there, not at the time check.
    SetLastVacuum(20 * 86400);
    // The SQLite error does not reach the caller; it is answered with false, just like a vacuum
    // that is not due.
    EXPECT_FALSE(m_Db.CheckAndVacuum());
    // Ends the transaction before the connection is closed, and also takes back the time set
    // inside it.
    open.rollback();
    m_Db.Close();
    // A closed database gives false as well, so the check may be called without asking whether the
    // file is open.
    EXPECT_FALSE(m_Db.CheckAndVacuum());
}

}  // namespace
}  // namespace velko::sync
