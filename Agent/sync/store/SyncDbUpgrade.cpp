// The upgrade of older sync database files, step by step to "36", and the occasional vacuum.
//
// Every step runs inside Open's transaction: a failing statement anywhere rolls all steps back and
// the file keeps its version. Table and column names in the statements are the system's own;
// nothing read from a row becomes SQL text except the names of indexes and triggers, which are
// quoted.
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "common/os/PathContainment.h"
#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/FolderStatusDb.h"
#include "Agent/sync/store/NameBuilders.h"
#include "Agent/sync/store/SqliteRecord.h"
#include "Agent/sync/store/SyncDb.h"
#include "Agent/sync/store/SyncItem.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "common/base/Logger.h"
#include "common/os/FileSystem.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

// A sync_projects row of the layout before sync roots, read by position.
struct SProjectOld27 {
    long long id = 0;
    long long folder_id = 0;
    // Not a column of the old row. It stays 0 until UpgradeToSyncRoots finds or inserts a root,
    // and that method reads 0 as "no root chosen yet".
    long long root_id = 0;
    std::string name;
    std::string path;
    std::string owner;
    std::string quota_status;
    long long owner_id = 0;
    int external = 0;
};

namespace {

// Doubles embedded double quotes: the name stays one identifier whatever it holds.
std::string QuoteIdentifier(const std::string& name) {
    // For example, the name a"b becomes "a""b". A single embedded quote would otherwise end the
    // identifier early and turn the rest into SQL.
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

bool IsEmptyTable(CSyncDb& db, const char* table) {
    return db.executeint(std::string("select count(*) from ") + table) == 0;
}

// --- the steps ------------------------------------------------------------------------------------

void Step9(CSyncDb& db) { db.AddTableColumn("deleted_files", "signature text default null"); }

// The permissions column must exist before UpgradeToFolderPermissions runs, because that walk
// writes into it. Rows outside every project folder keep the default 0.
void Step10(CSyncDb& db) {
    if (!db.HasTableColumn("deleted_files", "signature")) db.AddTableColumn("deleted_files", "signature text default null");
    if (!db.HasTableColumn("sync_items", "permissions")) {
        db.AddTableColumn("sync_items", "permissions integer not null default 0");
        db.UpgradeToFolderPermissions();
    }
    db.AddTableColumn("sync_items", "content_flags integer not null default 0");
}

// original_name starts as NULL in existing rows. UpgradeLocalNames, run from Step28, visits just
// the rows where it is not NULL.
void Step11(CSyncDb& db) {
    db.AddTableColumn("sync_items", "original_name text default null");
    db.AddTableColumn("project_info", "archived integer not null default 0");
}

// With no defaults given, CopyTable carries over the columns both layouts share, and the others
// take the column default of the new table.
void Step12(CSyncDb& db) { db.UpgradeTableSchema("sync_attributes", &CSyncDb::CreateSyncAttributes, {}); }

// The md5 column of deleted_files has to be added before its index can name it.
void Step13(CSyncDb& db) {
    db.AddTableColumn("deleted_files", "md5 text default null");
    db.executenonquery("create index deleted_files_md5_index on deleted_files (md5)");
    db.executenonquery("create index sync_items_md5_index on sync_items (md5)");
}

// A file that came through Step10 already has the column and is left alone. Otherwise the rebuild
// fills it with 0 first, and the walk then sets the values below the project folders.
void Step14(CSyncDb& db) {
    if (db.HasTableColumn("sync_items", "permissions")) return;
    db.UpgradeTableSchema("sync_items", &CSyncDb::CreateItems, {{"permissions", "0"}});
    db.UpgradeToFolderPermissions();
}

void Step15(CSyncDb& db) {
    db.AddTableColumn("sync_projects", "owner_id integer");
    db.AddTableColumn("sync_items", "srv_last_mod_user_id integer not null default 0");
    db.AddTableColumn("project_info", "owner_id integer not null default 0");
    db.AddTableColumn("file_locks", "holder_id integer not null default 0");
}

// Upgrade lets a file reach this step only with an empty sync_projects, so the rebuild moves no
// rows here. CreateProjects already gives the table a root_id, which later makes
// UpgradeToSyncRoots return at once for such a file.
void Step16(CSyncDb& db) { db.UpgradeTableSchema("sync_projects", &CSyncDb::CreateProjects, {{"external", "0"}}); }

void Step17(CSyncDb& db) { db.AddTableColumn("project_info", "encrypted_message text default null"); }

void Step18(CSyncDb& db) { db.AddTableColumn("project_info", "partial integer not null default 0"); }

// Removes every trailing backslash from the names directly below parent 0, so "Work\" becomes
// "Work". The second statement adds the PERM_SUBSCRIBED bits to values numerically above
// PERM_PROJECT_RESTRICTED_LIST; the other bits of those values stay as they were.
void Step19(CSyncDb& db) {
    db.executenonquery("update sync_items set name=rtrim(name, '\\') where parent_id=0");
    SqliteExecute(db, "update sync_items set permissions=(permissions|?) where permissions>?",
                  static_cast<int>(PERM_SUBSCRIBED), static_cast<int>(PERM_PROJECT_RESTRICTED_LIST));
}

// SQLite gives existing rows the default of an added column, so every lock already in the file
// gets the type 'velko' and no details.
void Step20(CSyncDb& db) {
    db.AddTableColumn("file_locks", "lock_type text default 'velko'");
    db.AddTableColumn("file_locks", "details text default null");
}

// The presence of local_count stands for both columns. They start at 0, and the real figures come
// from the walk in Step22.
void Step21(CSyncDb& db) {
    if (db.HasTableColumn("folder_status", "local_count")) return;
    db.AddTableColumn("folder_status", "local_count integer not null default 0");
    db.AddTableColumn("folder_status", "local_size  integer not null default 0");
}

void Step22(CSyncDb& db) {
    if (!db.HasTableColumn("folder_status", "parent_id")) {
        // A row whose folder is gone would get no parent and fail the rebuild (parent_id is NOT
        // NULL), so the whole upgrade; a later step removes such rows anyway.
        db.executenonquery(
            "delete from folder_status where not exists (select id from sync_items where "
            "folder_status.folder_id=sync_items.id)");
        // The expression is evaluated once for each copied row while the source is called
        // old_folder_status, the name UpgradeTableSchema gives it, so the two must agree. A row
        // for folder 7 takes the parent_id that item 7 has in sync_items.
        db.UpgradeTableSchema("folder_status", &CSyncDb::CreateFolderStatus,
                              {{"parent_id", "(select parent_id from sync_items where id=old_folder_status.folder_id)"}});
    }
    // Runs even when parent_id was already there, since Step21 leaves the local figures at 0. It
    // must follow the rebuild, because the walk adds up sub-folders through
    // folder_status.parent_id.
    db.UpgradeToLocalSizes(0, 0);
}

void Step23(CSyncDb& db) {
    if (db.HasTable("sync_list_items")) db.Drop("table", "sync_list_items");
    // Every list is fetched anew from the service.
    db.executenonquery("delete from sync_lists");
}

void Step24(CSyncDb& db) { db.AddTableColumn("project_info", "fullshare integer not null default 0"); }

void Step25(CSyncDb& db) {
    // Rebuilds every index that uses the utf8ci collation, so that the stored order agrees with
    // the comparison function now registered. An index sorted by other rules would miss rows in
    // lookups.
    db.executenonquery("reindex utf8ci");
    // The new permissions value is worked out from the old readonly column: 0 gives 60, while 1
    // gives 30. A NULL readonly also ends in the else branch and gives 30.
    db.UpgradeTableSchema("project_info", &CSyncDb::CreateProjectInfo,
                          {{"permissions", "case when readonly=0 then 60 else 30 end"}});
}

// For versions that need no change of the file. They still need an entry in kSteps, because a gap
// would stop the chain at that version.
void VersionOnly(CSyncDb&) {}

void Step28(CSyncDb& db) {
    if (!db.HasTableColumn("project_info", "fullshare") || !db.HasTableColumn("project_info", "last_modified")) {
        // An entry in the defaults wins over a column of the same name in the source, so after
        // this rebuild permissions, last_modified and fullshare are 0 in every row, whatever the
        // old table held.
        db.UpgradeTableSchema("project_info", &CSyncDb::CreateProjectInfo,
                              {{"last_modified", "0"}, {"fullshare", "0"}, {"permissions", "0"}});
    }
    db.UpgradeToSyncRoots();
    db.UpgradeLocalNames();
}

// Each deleted file takes the highest-numbered root that contains it (component-wise).
void AssignDeletedFileRoots(CSyncDb& db) {
    std::map<long long, std::string> roots;
    {
        sqlite3x::sqlite3_command select(db, "select id, path from sync_roots");
        sqlite3x::sqlite3_reader r = select.executereader();
        while (r.read()) roots[r.getint64(0)] = r.getstring(1);
    }
    std::vector<std::pair<long long, std::string>> files;
    {
        sqlite3x::sqlite3_command select(db, "select id, original_path from deleted_files");
        sqlite3x::sqlite3_reader r = select.executereader();
        while (r.read()) files.emplace_back(r.getint64(0), r.getstring(1));
    }
    sqlite3x::sqlite3_command update(db, "update deleted_files set root_id=? where id=?");
    for (const auto& [id, path] : files) {
        // The map runs through the roots by ascending id and does not stop at a match, so a later
        // match overwrites an earlier one. With root 1 at /a and root 4 at /a/b, the file /a/b/c
        // is first given 1 and then 4. A file below no root keeps root_id 0.
        for (const auto& [rootId, rootPath] : roots) {
            if (!StartsWithPath(path, rootPath)) continue;
            update.bind(1, rootId);
            update.bind(2, id);
            update.executenonquery();
        }
    }
}

void Step29(CSyncDb& db) {
    // A column that exists is taken as already assigned, so the roots chosen for earlier rows are
    // not worked out again.
    if (db.HasTableColumn("deleted_files", "root_id")) return;
    db.AddTableColumn("deleted_files", "root_id integer not null default 0");
    AssignDeletedFileRoots(db);
}

void Step30(CSyncDb& db) {
    // SQLite refuses to add a column name twice, and that error would roll back the whole upgrade,
    // hence the test first.
    if (!db.HasTableColumn("deleted_files", "movable")) db.AddTableColumn("deleted_files", "movable integer not null default 0");
}

void Step31(CSyncDb& db) {
    if (!db.HasTableColumn("deleted_files", "filekey")) db.AddTableColumn("deleted_files", "filekey text default null");
}

void Step32(CSyncDb& db) {
    db.executenonquery(
        "delete from folder_status where not exists (select id from sync_items where "
        "folder_status.folder_id=sync_items.id)");
    // A lock row survives only if its item exists and carries the same lock id. If item 5 holds
    // lock id A and the row for item 5 says B, the row is deleted here, and the next statement
    // sets the item's lock_id to NULL.
    db.executenonquery(
        "delete from file_locks where not exists (select id from sync_items where sync_items.id=file_locks.item_id "
        "and sync_items.lock_id= file_locks.lock_id)");
    // An item keeps no lock id whose row is gone: every reader of the lock would fail on it.
    db.executenonquery(
        "update sync_items set lock_id=null where lock_id is not null and not exists (select item_id from "
        "file_locks where file_locks.item_id=sync_items.id and file_locks.lock_id=sync_items.lock_id)");
    // A record is kept only while its item exists with a status other than 0, so records of items
    // with status 0 go as well as those of missing items.
    db.executenonquery(
        "delete from conflict_records where not exists (select id from sync_items where "
        "sync_items.id=conflict_records.sync_item_id and sync_items.status!=0)");
    db.executenonquery(
        "delete from sync_attributes where not exists (select id from sync_items where "
        "sync_items.id=sync_attributes.item_id)");
    // The rows are tidied before the rebuild, so the statements above work on the old layout and
    // must name only columns that it has.
    db.UpgradeTableSchema("sync_items", &CSyncDb::CreateItems, {});
}

// Does the same rebuild as the end of Step32, for files that start at version 33 and never ran
// that step. For a file coming from Step32 the layout does not change.
void Step33(CSyncDb& db) { db.UpgradeTableSchema("sync_items", &CSyncDb::CreateItems, {}); }

void Step34(CSyncDb& db) {
    if (db.HasTable("sync_list_groups") && !db.HasTableColumn("sync_list_groups", "restricted"))
        db.AddTableColumn("sync_list_groups", "restricted integer not null default 0");
}

// File keys move from the attributes into their own column; the last matching attribute wins.
void Step35(CSyncDb& db) {
    // The rebuilds of Step32 and Step33 use the current layout, so the column may exist by now; a
    // file starting at 35 may still lack it.
    if (!db.HasTableColumn("sync_items", "filekey")) db.AddTableColumn("sync_items", "filekey text default null");
    std::vector<std::pair<long long, std::string>> keys;
    {
        // The pattern matches any attribute name with "key" anywhere in it, and SQLite's LIKE
        // ignores ASCII case by default. The rows are collected first, so no read of the table is
        // open during the writes below.
        sqlite3x::sqlite3_command select(db, "select item_id, value from sync_attributes where name like ?");
        select.bind(1, std::string("%key%"));
        sqlite3x::sqlite3_reader r = select.executereader();
        while (r.read()) keys.emplace_back(r.getint64(0), r.getstring(1));
    }
    sqlite3x::sqlite3_command update(db, "update sync_items set filekey=? where id=?");
    for (const auto& [id, value] : keys) {
        update.bind(1, value);
        update.bind(2, id);
        update.executenonquery();
    }
    // Must use the same pattern as the select above and come after the copying: a wider one would
    // delete attributes whose values were never moved. A matching attribute whose item is gone
    // updates nothing and is deleted too.
    SqliteExecute(db, "delete from sync_attributes where name like ?", "%key%");
}

// One link of the upgrade chain. Versions are compared as text, and run must leave the file in the
// state the step starting at "to" expects; Upgrade itself writes the new version.
struct SStep {
    const char* from;
    const char* to;
    void (*run)(CSyncDb&);
};

// Order matters: Upgrade passes through this array once, so a step's "to" has to be the "from" of
// a later entry. A new step goes at the end, and kSyncDbVersion has to move with it.
const SStep kSteps[] = {
    {"9", "10", Step9},          {"10", "11", Step10},        {"11", "12", Step11}, {"12", "13", Step12},
    {"13", "14", Step13},        {"14", "15", Step14},        {"15", "16", Step15}, {"16", "17", Step16},
    {"17", "18", Step17},        {"18", "19", Step18},        {"19", "20", Step19}, {"20", "21", Step20},
    {"21", "22", Step21},        {"22", "23", Step22},        {"23", "24", Step23}, {"24", "25", Step24},
    {"25", "26", Step25},        {"26", "27", VersionOnly},   {"27", "28", VersionOnly},
    {"28", "29", Step28},        {"29", "30", Step29},        {"30", "31", Step30}, {"31", "32", Step31},
    {"32", "33", Step32},        {"33", "34", Step33},        {"34", "35", Step34}, {"35", "36", Step35},
};

// Versions whose sync_projects predates the rebuild of step "16": its projects cannot be given the
// root the current layout requires, so the step would fail (or lose them) with rows present.
bool IsBeforeRootLayout(const std::string& version) {
    // The number is parsed only for versions found in the table, so "16" gives true and "17"
    // false, while an unknown text or "36" falls through to false.
    for (const SStep& step : kSteps) {
        if (version == step.from) return std::atoi(step.from) <= 16;
    }
    return false;
}

// The current column names of sync_items, in table order.
struct CColumnNames {
    // Visitor for CSyncItem::Visit that collects names and ignores the values. It is a template
    // because the fields have different types.
    template <class T>
    void operator()(CSqliteRecordBase&, int, const char* name, T&) {
        m_Names.push_back(name);
    }
    std::vector<std::string> m_Names;
};

}  // namespace

void CSyncDb::Upgrade() {
    CSyncProperties properties(*this);
    // Throws "nothing to read" when the file has no version property, which ends the upgrade
    // before anything is changed.
    const std::string start = properties.Get("version");
    if (IsBeforeRootLayout(start) && HasTable("sync_projects") && !IsEmptyTable(*this, "sync_projects")) {
        VLOG(2, "Sync db version " << start << " holds projects that cannot be upgraded; left for a rebuild");
        return;
    }
    for (const SStep& step : kSteps) {
        // The version is read anew for every entry, which is what links the steps. A file at "34"
        // skips the entries before it, runs Step34, is then stored as "35", and so matches the
        // next entry and ends at "36". A file at "36" or with an unknown version matches nothing.
        if (properties.Get("version") != step.from) continue;
        VLOG(3, "Sync upgrade db version " << step.from << " -> " << step.to);
        step.run(*this);
        SqliteExecute(*this, kSetPropertySql, "version", step.to);
    }
}

// --- table operations -----------------------------------------------------------------------------

void CSyncDb::AddTableColumn(const std::string& table, const std::string& definition) {
    // SQLite accepts an added NOT NULL column only with a default that is not NULL, so such a
    // definition has to bring one, as those in the steps above do.
    executenonquery("alter table " + table + " add column " + definition);
}

bool CSyncDb::HasTableColumn(const std::string& table, const std::string& column) {
    sqlite3x::sqlite3_command info(*this, "pragma table_info(" + table + ")");
    sqlite3x::sqlite3_reader r = info.executereader();
    while (r.read()) {
        if (r.getstring(1) == column) return true;
    }
    return false;
}

// The type goes in as a bare SQL keyword, such as table, index or trigger, and so must not come
// from data; only the name is quoted.
void CSyncDb::Drop(const std::string& type, const std::string& name) {
    executenonquery("drop " + type + " " + QuoteIdentifier(name));
}

void CSyncDb::DropAll(const std::string& type, const std::string& table) {
    std::vector<std::string> names;
    {
        // The sql field is NULL for the indexes SQLite makes itself for UNIQUE and PRIMARY KEY
        // constraints, and dropping one of those is an error.
        sqlite3x::sqlite3_command select(*this,
                                         "select name from sqlite_master where type=? and tbl_name=? and sql is not null");
        select.bind(1, type);
        select.bind(2, table);
        sqlite3x::sqlite3_reader r = select.executereader();
        while (r.read()) names.push_back(r.getstring(0));
    }
    // The drops wait until the reader is closed, because SQLite does not drop objects while a
    // select on the same connection is still running.
    for (const std::string& name : names) Drop(type, name);
}

void CSyncDb::RenameTable(const std::string& from, const std::string& to) {
    executenonquery("alter table " + from + " rename to " + to);
}

// Deletes the rows only; the table and its layout stay, unlike with Drop.
void CSyncDb::DeleteTable(const std::string& table) { executenonquery("delete from " + table); }

// Builds one insert-select from the target's columns. With target columns id, name, external, a
// source that has id and name, and the default external = 0, it runs "insert into t
// (id,name,external) select id,name,0 from old_t". Source columns the target lacks are left
// behind, and a defaults entry for a column the target lacks is ignored.
void CSyncDb::CopyTable(const std::string& source, const std::string& target, const CDefaults& defaults) {
    std::vector<std::string> targetColumns;
    {
        sqlite3x::sqlite3_command info(*this, "pragma table_info(" + target + ")");
        sqlite3x::sqlite3_reader r = info.executereader();
        while (r.read()) targetColumns.push_back(r.getstring(1));
    }
    std::string columns;
    std::string values;
    for (const std::string& c : targetColumns) {
        std::string value;
        // The defaults are looked up first, so an entry replaces the old value even when the
        // source has the column. That is how a step resets or converts a column.
        if (auto it = defaults.find(c); it != defaults.end()) value = it->second;
        else if (HasTableColumn(source, c)) value = c;
        else continue;
        if (!columns.empty()) {
            columns += ',';
            values += ',';
        }
        columns += c;
        values += value;
    }
    executenonquery("insert into " + target + " (" + columns + ") select " + values + " from " + source);
}

void CSyncDb::UpgradeTableSchema(const std::string& table, CTableCreator creator, const CDefaults& defaults) {
    const std::string old = "old_" + table;
    // Indexes keep their names when their table is renamed, and index names are unique in the
    // database. Left in place, they would clash with indexes of the same name created for the new
    // table.
    DropAll("index", table);
    DropAll("trigger", table);
    // If the old_ table already exists, it holds the rows to be carried over, so it is not
    // replaced. The emptying of the new table that follows then keeps half-copied rows from
    // appearing twice.
    if (!HasTable(old)) RenameTable(table, old);
    // Both tables exist only when an earlier rebuild was cut off after the rename.
    if (HasTable(table)) DeleteTable(table);
    else (this->*creator)();
    // The old table is dropped only after the copy. A row that breaks a constraint of the new
    // layout throws here, while the old rows still exist.
    CopyTable(old, table, defaults);
    Drop("table", old);
}

// --- migrations -----------------------------------------------------------------------------------

void CSyncDb::UpgradeToFolderPermissions() {
    std::vector<std::pair<long long, long>> projects;
    {
        sqlite3x::sqlite3_command select(*this, "select folder_id,permissions from sync_projects");
        sqlite3x::sqlite3_reader r = select.executereader();
        while (r.read()) projects.emplace_back(r.getint64(0), static_cast<long>(r.getint64(1)));
    }
    // A project permission of exactly 1 becomes PERM_DELETE, and any other value PERM_ACCESS, for
    // the project's folder and everything below it. If one project folder lies inside another, the
    // project read later decides for the shared part.
    for (const auto& [folder, permissions] : projects)
        UpgradeFolderPermissions(folder, permissions == 1 ? PERM_DELETE : PERM_ACCESS);
}

void CSyncDb::UpgradeFolderPermissions(long long folder, long permissions) {
    // Each visit writes the folder and its direct children, files included, so files need no visit
    // of their own. The numbered parameter ?2 is bound once and used twice.
    sqlite3x::sqlite3_command update(*this, "update sync_items set permissions=?1 where id=?2 or parent_id=?2");
    sqlite3x::sqlite3_command folders(*this, "select id from sync_items where parent_id=? and item_type=?");
    std::set<long long> seen;
    std::vector<long long> pending{folder};
    while (!pending.empty()) {
        const long long current = pending.back();
        pending.pop_back();
        // With one parent per item, a folder can come up twice only if the parent links form a
        // loop, which would otherwise keep the walk going without end.
        if (!seen.insert(current).second) throw CConsistencyError(kParentCycle, current, std::string());
        update.bind(1, static_cast<long long>(permissions));
        update.bind(2, current);
        update.executenonquery();
        std::vector<long long> children;
        folders.bind(1, current);
        folders.bind(2, static_cast<int>(ITEM_TYPE_FOLDER));
        {
            sqlite3x::sqlite3_reader r = folders.executereader();
            while (r.read()) children.push_back(r.getint64(0));
        }
        // Reversed onto the stack: sub-folders are visited in the order read.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
}

void CSyncDb::UpgradeToLocalSizes(long long parent, long long folder) {
    // A folder that is AgentObsolete or NewPlaceholder is not entered, so nothing below it is
    // visited either.
    sqlite3x::sqlite3_command folders(*this,
                                      "select id from sync_items where parent_id=? and item_type=? and status not in (?,?)");
    // Besides those two statuses, files with the CONTENT_FLAG_FILTER bit are left out of both the
    // count and the size.
    sqlite3x::sqlite3_command files(*this,
                                    "select status,flags,size from sync_items where parent_id=? and item_type=? and "
                                    "status not in (?,?) and (content_flags & ?)=0");
    sqlite3x::sqlite3_command sums(*this,
                                   "select sum(local_count), sum(local_size), sum(upload_count), sum(upload_size) "
                                   "from folder_status where parent_id=?");
    sqlite3x::sqlite3_command row(*this, "select * from folder_status where folder_id=?");

    // A frame is met twice: first unexpanded, when its sub-folders are pushed above it, and again
    // once they are all finished, when its own figures are computed. The parent is kept for the
    // row that may have to be created.
    struct SFrame {
        long long parent;
        long long folder;
        bool expanded;
    };
    // Depth first, children before their folder: a folder sums rows that are already up to date.
    std::set<long long> seen{folder};
    std::vector<SFrame> stack{{parent, folder, false}};
    while (!stack.empty()) {
        if (!stack.back().expanded) {
            stack.back().expanded = true;
            // Copied out of the frame because the push_back calls below can move the stack's
            // storage.
            const long long current = stack.back().folder;
            std::vector<long long> children;
            folders.bind(1, current);
            folders.bind(2, static_cast<int>(ITEM_TYPE_FOLDER));
            folders.bind(3, static_cast<int>(AgentObsolete));
            folders.bind(4, static_cast<int>(NewPlaceholder));
            {
                sqlite3x::sqlite3_reader r = folders.executereader();
                while (r.read()) children.push_back(r.getint64(0));
            }
            for (auto it = children.rbegin(); it != children.rend(); ++it) {
                if (!seen.insert(*it).second) throw CConsistencyError(kParentCycle, *it, std::string());
                stack.push_back({current, *it, false});
            }
            continue;
        }
        const SFrame frame = stack.back();
        stack.pop_back();
        // Folder 0 is the starting point above the top-level items and not an item itself, so no
        // totals are stored for it.
        if (frame.folder == 0) continue;

        long long localCount = 0, localSize = 0, uploadCount = 0, uploadSize = 0;
        files.bind(1, frame.folder);
        files.bind(2, static_cast<int>(ITEM_TYPE_FILE));
        files.bind(3, static_cast<int>(AgentObsolete));
        files.bind(4, static_cast<int>(NewPlaceholder));
        files.bind(5, static_cast<int>(CONTENT_FLAG_FILTER));
        {
            sqlite3x::sqlite3_reader r = files.executereader();
            while (r.read()) {
                const int status = r.getint(0);
                const long long flags = r.getint64(1);
                const long long size = r.getint64(2);
                ++localCount;
                localSize += size;
                // A file counts as an upload only with one of these two statuses and the notify
                // flag together. It has already been counted as local above, so the upload figures
                // are part of the local ones.
                if ((status == AgentDirty || status == DirtyRejected) && (flags & FLAG_NOTIFY_DIRTY) != 0) {
                    ++uploadCount;
                    uploadSize += size;
                }
            }
        }
        // Adds the sub-folders' rows, which were written before this folder's turn. If folder 5
        // holds files of 100 and 50 bytes and sub-folder 6 one file of 30, folder 6 is stored with
        // count 1 and size 30, and then folder 5 with count 3 and size 180.
        sums.bind(1, frame.folder);
        {
            sqlite3x::sqlite3_reader r = sums.executereader();
            if (r.read()) {
                localCount += r.getint64(0);
                localSize += r.getint64(1);
                uploadCount += r.getint64(2);
                uploadSize += r.getint64(3);
            }
        }
        row.bind(1, frame.folder);
        CFolderStatusPtr status;
        {
            sqlite3x::sqlite3_reader r = row.executereader();
            if (r.read()) status = CFolderStatusPtr(new CFolderStatus(r));
        }
        // An existing row is corrected even when its figures fall to 0, while a folder without a
        // row gets one only if it has local files. Leaving out an empty folder's row does not
        // change its parent's sums.
        if (status) {
            auto set = [&](int column, auto& field, long long value) {
                using T = std::decay_t<decltype(field)>;
                // The comparison is made after the cast to the field's own type, and Set is called
                // just for figures that differ.
                if (field == static_cast<T>(value)) return;
                status->Set(column, field, static_cast<T>(value));
            };
            set(CFolderStatus::COL_LOCAL_COUNT, status->m_LocalCount, localCount);
            set(CFolderStatus::COL_LOCAL_SIZE, status->m_LocalSize, localSize);
            set(CFolderStatus::COL_UPLOAD_COUNT, status->m_UploadCount, uploadCount);
            set(CFolderStatus::COL_UPLOAD_SIZE, status->m_UploadSize, uploadSize);
            status->Update(*this);
        } else if (localCount != 0) {
            CFolderStatus created;
            created.m_FolderId = frame.folder;
            created.m_ParentId = frame.parent;
            created.m_DownloadCount = 0;
            created.m_UploadCount = static_cast<long>(uploadCount);
            created.m_UploadSize = uploadSize;
            created.m_CountSetTime = 0;
            created.m_LocalCount = static_cast<long>(localCount);
            created.m_LocalSize = localSize;
            created.Create(*this);
        }
    }
}

void CSyncDb::UpgradeToSyncRoots() {
    // root_id marks the current layout. Reading such a table by the old positions below would put
    // values into the wrong fields.
    if (HasTableColumn("sync_projects", "root_id")) return;
    std::vector<SProjectOld27> projects;
    {
        sqlite3x::sqlite3_command select(*this, "select * from sync_projects");
        sqlite3x::sqlite3_reader r = select.executereader();
        const int columns = select.columncount();
        // A NULL or a column beyond the end of the row reads as an empty text or 0, so shorter
        // rows are accepted. A table with seven columns has no field 7, and its projects count as
        // not external.
        auto text = [&](int c) { return c < columns && r.gettype(c) != SQLITE_NULL ? r.getstring(c) : std::string(); };
        auto number = [&](int c) { return c < columns && r.gettype(c) != SQLITE_NULL ? r.getint64(c) : 0LL; };
        while (r.read()) {
            SProjectOld27 p;
            p.id = number(0);
            p.folder_id = number(1);
            p.name = text(2);
            p.path = text(3);
            p.owner = text(4);
            p.quota_status = text(5);
            p.owner_id = number(6);
            p.external = static_cast<int>(number(7));
            projects.push_back(std::move(p));
        }
    }
    for (SProjectOld27& p : projects) {
        // Projects that are not external share the master root with the same path, including one
        // inserted for an earlier project in this loop. An external project is not looked up and
        // gets a root of its own.
        if (p.external == 0) {
            sqlite3x::sqlite3_command find(*this, "select id from sync_roots where root_type=? and path=?");
            find.bind(1, static_cast<int>(MASTER_PROJECT_FOLDER));
            find.bind(2, p.path);
            sqlite3x::sqlite3_reader r = find.executereader();
            if (r.read()) p.root_id = r.getint64(0);
        }
        if (p.root_id != 0) continue;
        const ESyncRootType type = p.external != 0 ? EXTERNAL_PROJECT_FOLDER : MASTER_PROJECT_FOLDER;
        // A NULL id lets SQLite assign the number, which insertid returns; it has to be read
        // before another insert on this connection.
        SqliteExecute(*this, "insert into sync_roots (id,fs_type,root_type, path) values (null,?,?,?)",
                      static_cast<int>(FS_TYPE_REGULAR), static_cast<int>(type), p.path);
        p.root_id = insertid();
        VLOG(3, "Sync db upgrade added root: ID=" << p.root_id << " external=" << p.external
                                                  << " fstype=" << EnumString(FS_TYPE_REGULAR) << " path=" << p.path);
    }
    // By now the rows live only in memory and in the open transaction, so a failure in the inserts
    // below relies on the rollback to bring the old table back. The path and the external mark are
    // not copied, as the root now holds them as path and root_type.
    Drop("table", "sync_projects");
    CreateProjects();
    for (const SProjectOld27& p : projects) {
        SqliteExecute(*this,
                      "insert into sync_projects (id,folder_id,root_id,name,owner,quota_status,owner_id)  values "
                      "(?,?,?,?,?,?,?)",
                      p.id, p.folder_id, p.root_id, p.name, p.owner, p.quota_status, p.owner_id);
        VLOG(3, "Sync db upgrade add project: ID=" << p.id << " folder_id=" << p.folder_id << " root_id=" << p.root_id
                                                   << " name=" << p.name << " owner_id=" << p.owner_id
                                                   << " quota_status=" << p.quota_status);
    }
    // The master root with the lowest id becomes the default. Without any master root, min gives
    // NULL, which equals no id, and no row changes.
    SqliteExecute(*this, "update sync_roots set is_default=1 where id=(select min(id) from sync_roots where root_type=?)",
                  static_cast<int>(MASTER_PROJECT_FOLDER));
}

void CSyncDb::UpgradeLocalNames() {
    // The item record reads the current layout by position; a column this file does not have yet
    // reads as NULL.
    CSyncItem probe;
    CColumnNames names;
    probe.Visit(names);
    std::string list;
    for (const std::string& name : names.m_Names) {
        if (!list.empty()) list += ',';
        list += HasTableColumn("sync_items", name) ? name : std::string("NULL");
    }
    // Each run of the scan yields one item, the next above the last id, so no read is open while
    // the item is updated and a changed row is not met again.
    sqlite3x::sqlite3_command scan(*this, "select " + list +
                                              " from sync_items where original_name is not null and id>? order by id");
    sqlite3x::sqlite3_command byName(*this,
                                     "select id from sync_items where id!=?1 and parent_id=?2 and name=?3 and status not "
                                     "in (?4,?5) and (flags&?6)=0");
    sqlite3x::sqlite3_command byServerName(*this,
                                           "select id from sync_items where id!=?1 and parent_id=?2 and server_name=?3 "
                                           "and status not in (?4,?5) and (flags&?6)=0");
    // Tells whether another item in the same folder uses the name. Obsolete items and those
    // waiting for deletion do not count, nor do items carrying the given flag; the item itself is
    // excluded by id.
    auto taken = [&](sqlite3x::sqlite3_command& command, const CSyncItem& item, const std::string& name, uint32_t flag) {
        command.bind(1, item.id());
        command.bind(2, item.parent_id());
        command.bind(3, name);
        command.bind(4, static_cast<int>(AgentObsolete));
        command.bind(5, static_cast<int>(PendingDelete));
        command.bind(6, static_cast<long long>(flag));
        sqlite3x::sqlite3_reader r = command.executereader();
        return r.read();
    };

    long long lastId = 0;
    for (;;) {
        CSyncItemPtr item;
        scan.bind(1, lastId);
        {
            sqlite3x::sqlite3_reader r = scan.executereader();
            if (!r.read()) break;
            item = CSyncItemPtr(new CSyncItem(r));
        }
        // Moved forward before any continue; otherwise a skipped item would be fetched again and
        // again.
        lastId = item->id();
        if (item->status() == AgentObsolete || item->status() == PendingDelete || item->HasFlag(FLAG_NOTIFY_RENAME))
            continue;

        const std::string original = item->original_name();
        const std::string valid = os::ValidFilename(original);
        const std::string current = item->HasFlag(FLAG_REQ_RENAME) ? item->ServerSideName() : item->LocalName();
        // A folder keeps its name if the original is a valid file name or the current name begins
        // with the valid form. A file keeps it unless the current name is the valid name, plain or
        // with an addition: for "Report.txt", the file "Notes.txt" stays, while "Report 3.txt"
        // goes on to the search for a free name below.
        const bool stays = item->IsFolder() ? (valid == original || current.compare(0, valid.size(), valid) == 0)
                                            : !BaseNameStartsWith(current, valid);
        if (stays) {
            item->SetContentFlag(CONTENT_FLAG_MAP_NAME);
            item->Update(*this);
            continue;
        }
        std::string candidate = valid;
        // The plain valid name is tried first, then the numbers 1 to 49, and after that random
        // numbers from 0 to 65535, so a crowded folder does not mean trying every number in turn.
        // A candidate must be free as a name and as a server name.
        for (int n = 1; taken(byName, *item, candidate, FLAG_REQ_RENAME) ||
                        taken(byServerName, *item, candidate, FLAG_NOTIFY_RENAME);
             ++n) {
            const int counter = n < 50 ? n : static_cast<int>(random() & 0xFFFF);
            candidate = item->IsFolder() ? FolderName(valid, 0, counter, std::string())
                                         : FileName(valid, 0, counter, std::string());
        }
        // "Report 3.txt" asks for a rename to "Report.txt" if that is free. A file already called
        // "Report.txt" finds its own name free, since it is excluded from the search, and needs no
        // rename.
        if (current != candidate) {
            item->set_server_name(candidate);
            item->SetFlag(FLAG_REQ_RENAME);
        }
        // The original name is kept, with the mapping flag, only where it differs from the chosen
        // name by more than case. Otherwise it is set to NULL, and the item no longer matches the
        // scan.
        if (original.empty() != candidate.empty() || Utf8CaseInsensitiveCompare(original, candidate) != 0)
            item->SetContentFlag(CONTENT_FLAG_MAP_NAME);
        else
            item->set_original_name_null();
        item->Update(*this);
    }
}

bool BaseNameStartsWith(const std::string& name, const std::string& base) {
    const size_t nameDot = FileExtensionPosition(name.data(), name.size());
    const size_t baseDot = FileExtensionPosition(base.data(), base.size());
    // Position 0 stands for "no extension". Without one on either side a plain prefix is enough,
    // so "README 2" matches "README".
    if (nameDot == 0 && baseDot == 0) return name.compare(0, base.size(), base) == 0;
    // Rejects a name whose part before the extension is shorter than the base's, and the cases
    // where just one of the two has an extension.
    if (nameDot < baseDot || baseDot == 0) return false;
    // The text before the base's extension must match, and the extensions must be equal byte for
    // byte: "Report 3.txt" matches "Report.txt", but "Report 3.TXT" does not.
    return name.compare(0, baseDot, base, 0, baseDot) == 0 && name.compare(nameDot, std::string::npos, base, baseDot) == 0;
}

// --- vacuum ---------------------------------------------------------------------------------------

bool CSyncDb::CheckAndVacuum() {
    try {
        // Called whenever sync falls idle, which can be once per file: within the hour after the
        // last vacuum the answer is no whatever the pages say, so the time is read first.
        const long long last = CSyncProperties(*this).Get("vacuum_timestamp", 0L);
        const long long now = platform::UnixNow();
        // Exactly 3600 seconds after the last vacuum the answer is still no. A file never vacuumed
        // has 0 here and passes both time tests, while a clock set back to before the stored time
        // gives no.
        if (!(last + 3600 < now)) return false;
        const long long pages = executeint64("pragma page_count");
        // Keeps the division below from dividing by zero.
        if (pages == 0) return false;
        const long long freePages = executeint64("pragma freelist_count");
        // 1296000 seconds are the 15 days. Of 1000 pages, 201 free ones are enough for a vacuum,
        // but 200 are not, because the share must exceed 0.2.
        if (!(static_cast<double>(freePages) / static_cast<double>(pages) > 0.2 || last + 1296000 < now)) return false;
        VLOG(3, "Sync db perform vacuuming...");
        // SQLite refuses to vacuum inside a transaction; the error would end in the catch below
        // and give false.
        executenonquery("vacuum");
        VLOG(3, "Sync db vacuuming finished");
        // Written only after success, so a failed vacuum does not start the one-hour pause and the
        // next call may try again. The clock is read anew because the vacuum itself can take long.
        SqliteExecute(*this, kSetPropertySql, "vacuum_timestamp", platform::UnixNow());
        return true;
    } catch (const std::exception& e) {
        VLOG(2, "Sync db vacuum failed: " << e.what());
        return false;
    }
}

}  // namespace velko::sync
