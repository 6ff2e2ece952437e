// The sync database's items table and the path cache on a realistic project tree: N items (depth
// up to 8 below the sync root, 10 to 50 entries per folder, some 7 % of the items folders) created
// through CItemsDb::Create in transactions of 1,000, then M random paths (files and folders)
// resolved to items through CPathCache::FindItem with the engine's limit of 50 cached folders.
//
//     pathcache_bench [items, default 1000000] [lookups, default 100000]
//
// Beside it, in the same run, the `sqlite3` shell executes the same INSERT statements (the same
// values, transactions of 1,000) on the same schema and connection settings, with NOCASE in place
// of "utf8ci" (the shell cannot load ours), and resolves each path with one nested SELECT over
// (parent_id, name). The shell's side pays its process start-up (printed) and parses SQL text;
// ours keeps its insert and look-up statements prepared and keeps its connection, so its page
// cache is warm. The
// database's size per item after a checkpoint is printed too (goal: at most 1 KB).
//
// Last, the path cache's memory per cached folder, at depth 1 and at depth 20 below a project
// folder: 2,000 folders of each (names of 12 bytes), all held by a cache whose limit keeps them,
// measured as the growth of the heap in use (glibc's mallinfo2) while they are loaded.
#include <malloc.h>

#include <cinttypes>
#include <fstream>
#include <random>
#include <sstream>

#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "Agent/sync/store/SyncDb.h"
#include "bench/BenchSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using velko::bench::NowSeconds;
using velko::bench::Report;
namespace vsync = velko::sync;

namespace {

// Shared by the root record, PathOf and the script's sync_roots row, so these must agree. It has
// no trailing slash because PathOf puts a "/" before each name.
const char kRootPath[] = "/home/user/Sync";
const int kBatch = 1000;

// A parent sits at a lower index than its children, because MakeTree adds a folder before its
// content. Creating entries in index order therefore finds the parent's id already set.
struct SEntry {
    int m_Parent;  // index into the entries, -1 for a project folder
    bool m_Folder;
    int m_Depth;   // 1 for a project folder
    std::string m_Name;
    // Stays 0 until main has created the item. After that the children, the shell's script and
    // both look-up checks read it.
    long long m_Id = 0;
};

// Builds the tree breadth first: the queue holds the indices of folders still to be filled. The
// fixed seed makes runs with the same count work on the same tree.
std::vector<SEntry> MakeTree(size_t count) {
    static const char* const stems[] = {"Report", "invoice", "Scan", "IMG", "notes", "Budget", "draft", "Meeting minutes",
                                        "photo", "Contract", "summary", "Plan"};
    static const char* const extensions[] = {".pdf", ".docx", ".jpg", ".xlsx", ".txt", ".png", ".pptx", ""};
    static const char* const folders[] = {"Archive", "Clients", "Drafts", "Photos", "Q", "Invoices", "Design", "Old"};
    std::mt19937_64 rng(150);
    std::vector<SEntry> entries;
    entries.reserve(count);
    std::vector<size_t> queue;
    for (const char* name : {"Marketing", "Engineering", "Finance", "Shared", "Legal"}) {
        if (entries.size() == count) break;
        queue.push_back(entries.size());
        entries.push_back({-1, true, 1, name});
    }
    // Also ends when the queue runs dry, so the result can be smaller than count. Callers must use
    // the size of the returned vector.
    for (size_t next = 0; next < queue.size() && entries.size() < count; ++next) {
        const size_t folder = queue[next];
        const int here = static_cast<int>(10 + rng() % 41);
        for (int k = 0; k < here && entries.size() < count; ++k) {
            const int depth = entries[folder].m_Depth + 1;
            // Entries at depth 8 are always files, so no folder is queued there and the tree
            // cannot grow deeper.
            const bool isFolder = depth < 8 && rng() % 100 < 15;
            // The position k is part of each name, as in "Photos 3" or "Scan 417-3.pdf", so
            // siblings never share a name and a path leads to exactly one entry.
            std::string name = isFolder ? std::string(folders[rng() % 8]) + " " + std::to_string(k)
                                        : std::string(stems[rng() % 12]) + " " + std::to_string(rng() % 10000) + "-" +
                                              std::to_string(k) + extensions[rng() % 8];
            // Taken before the push_back below, the size is the index the new entry is about to
            // get.
            if (isFolder) queue.push_back(entries.size());
            entries.push_back({static_cast<int>(folder), isFolder, depth, std::move(name)});
        }
    }
    return entries;
}

// Not a digest of anything, just 32 hex digits derived from the index, so that both databases
// store the same text. The products wrap at 64 bits: index 0 gives 32 zeros, index 1 gives
// 9e3779b97f4a7c15c2b2ae3d27d4eb4f.
std::string Md5Of(size_t i) {
    char text[40];
    snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, uint64_t(uint64_t(i) * 0x9E3779B97F4A7C15ull),
             uint64_t(uint64_t(i) * 0xC2B2AE3D27D4EB4Full));
    return text;
}

// Makes an SQL string literal by doubling each single quote: O'Neil becomes 'O''Neil'.
std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Climbs from the entry to its project folder, putting each name in front: "Plan 12-0" inside
// "Finance" gives /home/user/Sync/Finance/Plan 12-0.
std::string PathOf(const std::vector<SEntry>& entries, size_t i) {
    std::string path;
    for (int at = static_cast<int>(i); at >= 0; at = entries[at].m_Parent) path = "/" + entries[at].m_Name + path;
    return kRootPath + path;
}

// One nested SELECT: the innermost level finds the project folder, each outer one a child by name.
std::string NestedSelect(const std::vector<SEntry>& entries, size_t i) {
    // Collected from the entry upwards, so the loop below walks it backwards to start at the
    // project folder.
    std::vector<int> chain;
    for (int at = static_cast<int>(i); at >= 0; at = entries[at].m_Parent) chain.push_back(at);
    // Project folders are stored with parent_id 0, so 0 is the innermost parent. For Finance/Plan
    // the first pass wraps it into the select for Finance, the second wraps that into the select
    // for Plan.
    std::string sql = "0";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        sql = "(select id from sync_items where parent_id=" + sql + " and name=" + Quote(entries[*it].m_Name) + ")";
    // A path that is not found makes the select yield NULL, which the shell prints as an empty
    // line. Output line k thus still belongs to look-up k.
    return "select " + sql + ";\n";
}

// Size of the database itself, without the write-ahead log beside it: 1,000 pages of 4,096 bytes
// are 4,096,000 bytes.
long long FileBytes(sqlite3x::sqlite3_connection& db) {
    return db.executeint64("pragma page_count") * db.executeint64("pragma page_size");
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// Bytes of heap per folder the cache holds, with folders at depth 1 and at depth 20 below a
// project folder of their own (created here in the same database).
void ReportCacheMemory(vsync::CSyncDb& db, vsync::CProjectsDb& projects, vsync::CItemsDb& items,
                       const vsync::CSyncRootPtr& root) {
    const int kFolders = 2000;
    const int kDepth = 20;
    // Creates one folder below the given parent and returns its id, which is read only after
    // Create. Callers need an open transaction to keep thousands of these calls quick.
    auto folder = [&](long long parent, const std::string& name) {
        vsync::CSyncItemPtr item(new vsync::CSyncItem(vsync::ITEM_TYPE_FOLDER, name));
        item->set_parent_id(parent);
        item->set_server_name(name);
        item->set_mtime(1700000000);
        item->set_size(0);
        item->set_status(vsync::InSync);
        item->set_flags(0);
        item->set_permissions(vsync::PERM_UPDATE);
        items.Create(item.Get(), vsync::SRV_FOLDER_CREATE);
        return item->id();
    };
    // Every number used here has at most five digits, so each name is 12 bytes and the two groups
    // differ in depth, not in name length.
    auto name = [](int i) {
        char text[16];
        snprintf(text, sizeof text, "Folder %05d", i);
        return std::string(text);
    };
    std::vector<long long> shallow, deep;
    long long chainEnd = 0;
    {
        sqlite3x::sqlite3_transaction transaction(db);
        vsync::CSyncProjectPtr project(new vsync::CSyncProject());
        project->set_root_id(root->id());
        project->set_name("Memory");
        vsync::CSyncItemPtr top(new vsync::CSyncItem(vsync::ITEM_TYPE_FOLDER, "Memory"));
        top->set_parent_id(0);
        top->set_server_name("Memory");
        top->set_mtime(1700000000);
        top->set_size(0);
        top->set_status(vsync::InSync);
        top->set_flags(0);
        top->set_permissions(vsync::PERM_UPDATE);
        items.CreateProject(project.Get(), top.Get(), vsync::SRV_PROJECT_CREATE);
        for (int i = 0; i < kFolders; ++i) shallow.push_back(folder(top->id(), name(i)));
        chainEnd = top->id();
        // Adds 19 folders, one inside the other, so the folders created next in the last of them
        // lie at depth 20. Numbers from 90001 keep the first link from clashing with its siblings
        // 0 to 1999 in the project folder.
        for (int d = 1; d < kDepth; ++d) chainEnd = folder(chainEnd, name(90000 + d));
        for (int i = 0; i < kFolders; ++i) deep.push_back(folder(chainEnd, name(i)));
        transaction.commit();
    }
    // A fresh cache with a limit far above the roughly 4,000 folders loaded, so that nothing has
    // to be dropped while the heap is measured.
    vsync::CPathCache cache;
    cache.Initialize(items, projects, 1000000);
    std::string path;
    // Divides the heap growth by the number of ids. The ids and the path string live outside the
    // lambda, so the growth is mostly what the cache keeps.
    auto load = [&](const std::vector<long long>& ids) {
        const size_t before = HeapInUse();
        for (long long id : ids) cache.PathForFolder(id, path);
        return double(HeapInUse() - before) / double(ids.size());
    };
    const double atOne = load(shallow);
    // Resolves the deep folders' common parent first, so that whatever the cache keeps for it is
    // already in the heap when the second measurement starts.
    cache.PathForFolder(chainEnd, path);
    const double atTwenty = load(deep);
    printf("path cache memory: %.0f bytes per cached folder at depth 1, %.0f at depth %d (%d folders each, "
           "names of 12 bytes, heap in use; %zu folders cached)\n",
           atOne, atTwenty, kDepth, kFolders, cache.IndexSize());
    cache.Halt();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = size_t(velko::bench::ArgInt(argc, argv, 1, 1000000, 1000, 20000000));
    const size_t lookups = size_t(velko::bench::ArgInt(argc, argv, 2, 100000, 1, 10000000));
    velko::bench::PrintMachine();
    velko::testing::CTempDir dir;
    if (dir.Path().empty()) {
        fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    std::vector<SEntry> entries = MakeTree(count);
    size_t folderCount = 0;
    int maxDepth = 0;
    for (const SEntry& e : entries) {
        folderCount += e.m_Folder ? 1 : 0;
        maxDepth = std::max(maxDepth, e.m_Depth);
    }
    printf("%zu items (%zu folders, depth up to %d below the root), %zu look-ups, transactions of %d\n",
           entries.size(), folderCount, maxDepth, lookups, kBatch);
    // The next output comes only after all inserts, and stdout is fully buffered when it goes to a
    // file or pipe.
    fflush(stdout);

    // --- ours ---
    vsync::CSyncDb db;
    // The database is declared before the objects built on it, so it is destroyed after them.
    db.Open(dir.File("sync_1.db"));
    vsync::CProjectsDb projects(db);
    projects.Initialize();
    vsync::CItemsDb items(db, &projects);
    vsync::CPathCache cache;
    cache.Initialize(items, projects, 50);
    vsync::CSyncRootPtr root(new vsync::CSyncRoot(vsync::FS_TYPE_REGULAR, vsync::MASTER_PROJECT_FOLDER, kRootPath, true));
    projects.Create(root.Get());
    // The returned state is handed back to resume_create_logs once the timed inserts are done.
    const bool logs = vsync::CSyncItem::suspend_create_logs();
    // Derives every value from the index, so the script below can write the same ones. The parent
    // must have been created already, since its id is read here.
    auto makeItem = [&](size_t i) {
        const SEntry& e = entries[i];
        vsync::CSyncItemPtr item(new vsync::CSyncItem(e.m_Folder ? vsync::ITEM_TYPE_FOLDER : vsync::ITEM_TYPE_FILE, e.m_Name));
        item->set_parent_id(e.m_Parent < 0 ? 0 : entries[e.m_Parent].m_Id);
        item->set_server_name(e.m_Name);
        item->set_mtime(long(1700000000 + i));
        // The remainder is taken before the addition, so sizes run from 1,000 to 5,000,999: index
        // 200,000 gives 7,400,000 % 5,000,000 + 1,000 = 2,401,000.
        item->set_size(e.m_Folder ? 0 : (long long)(1000 + i * 37 % 5000000));
        item->set_status(vsync::InSync);
        item->set_flags(0);
        std::string fileId = "F";
        fileId += std::to_string(1000000000 + i);
        item->set_srv_file_id(fileId);
        item->set_srv_lut(std::to_string(1700000000 + i));
        if (!e.m_Folder) item->set_md5(Md5Of(i));
        item->set_permissions(vsync::PERM_UPDATE);
        return item;
    };
    double start = NowSeconds();
    // The last batch may be short: 2,500 entries make transactions of 1,000, 1,000 and 500.
    for (size_t first = 0; first < entries.size(); first += kBatch) {
        sqlite3x::sqlite3_transaction transaction(db);
        for (size_t i = first; i < std::min(entries.size(), first + kBatch); ++i) {
            // Building the item counts towards our time, while the shell's script is written
            // before its clock starts.
            vsync::CSyncItemPtr item = makeItem(i);
            if (entries[i].m_Parent < 0) {
                vsync::CSyncProjectPtr project(new vsync::CSyncProject());
                project->set_root_id(root->id());
                project->set_name(entries[i].m_Name);
                items.CreateProject(project.Get(), item.Get(), vsync::SRV_PROJECT_CREATE);
            } else {
                items.Create(item.Get(), vsync::SRV_FOLDER_CREATE);
            }
            // Must be stored before the next entry is built, as that one may be a child of this
            // item.
            entries[i].m_Id = item->id();
        }
        transaction.commit();
    }
    const double oursInsert = NowSeconds() - start;
    vsync::CSyncItem::resume_create_logs(logs);
    // Runs after the clock has stopped. It moves the log's content into the database file and
    // empties the log before the size is taken.
    db.executenonquery("pragma wal_checkpoint(TRUNCATE)");
    const long long oursBytes = FileBytes(db);

    // --- the shell's script: the same schema with NOCASE, the same settings and values ---
    const std::string toolDb = dir.File("tool.db");
    const std::string insertScript = dir.File("inserts.sql");
    {
        // The enclosing block closes the stream, which flushes the script to disk before the shell
        // reads it.
        std::ofstream sql(insertScript);
        sql << "pragma synchronous=NORMAL;\npragma journal_mode=WAL;\npragma locking_mode=EXCLUSIVE;\n";
        // Tables come first because indexes need them, then creation order. SQLite's internal
        // objects are left out, as it makes them itself and refuses such names in a CREATE
        // statement.
        sqlite3x::sqlite3_command schema(db,
                                         "select sql from sqlite_master where sql is not null and name not like "
                                         "'sqlite_%' order by type!='table', rowid");
        sqlite3x::sqlite3_reader reader = schema.executereader();
        while (reader.read()) {
            std::string ddl = reader.getstring(0);
            // Ends because the replacement does not contain the searched text. Both are six
            // characters long.
            for (size_t at; (at = ddl.find("utf8ci")) != std::string::npos;) ddl.replace(at, 6, "nocase");
            sql << ddl << ";\n";
        }
        sql << "insert into sync_roots values(" << root->id() << ",1,0," << Quote(kRootPath) << ",1);\n";
        for (size_t first = 0; first < entries.size(); first += kBatch) {
            sql << "begin;\n";
            // The shell assigns the item ids itself, while parent_id is taken from our run.
            // Inserting in the same order into an empty table gives both sides the same ids, and
            // the check of the shell's look-ups relies on it.
            for (size_t i = first; i < std::min(entries.size(), first + kBatch); ++i) {
                const SEntry& e = entries[i];
                sql << "insert into sync_items values(NULL," << (e.m_Parent < 0 ? 0 : entries[e.m_Parent].m_Id) << ","
                    << (e.m_Folder ? 2 : 1) << "," << Quote(e.m_Name) << "," << Quote(e.m_Name) << ","
                    << 1700000000 + i << "," << (e.m_Folder ? 0 : 1000 + i * 37 % 5000000) << ",0,0,NULL,NULL,'F"
                    << 1000000000 + i << "','" << 1700000000 + i << "',NULL,NULL,"
                    << (e.m_Folder ? std::string("NULL") : Quote(Md5Of(i))) << ",NULL," << int(vsync::PERM_UPDATE)
                    << ",0,NULL,0,NULL);\n";
                // Has to follow its item's insert directly, because last_insert_rowid() names the
                // latest row inserted.
                if (e.m_Parent < 0)
                    sql << "insert into sync_projects (root_id,folder_id,name) values(" << root->id() << ",last_insert_rowid(),"
                        << Quote(e.m_Name) << ");\n";
            }
            sql << "commit;\n";
        }
    }
    start = NowSeconds();
    // With -bail the shell stops at the first failing statement and exits with a nonzero code, so
    // a partly filled database is not reported as a result.
    int rc = velko::testing::RunProgram({"sqlite3", "-batch", "-bail", toolDb}, insertScript, "", dir.File("insert.err"));
    const double theirsInsert = NowSeconds() - start;
    if (rc != 0) {
        fprintf(stderr, "sqlite3 inserts failed (%d); see the script's errors\n", rc);
        std::ifstream err(dir.File("insert.err"));
        std::string line;
        for (int n = 0; n < 5 && std::getline(err, line); ++n) fprintf(stderr, "  %s\n", line.c_str());
        return 1;
    }
    Report("create items", double(entries.size()), "items/s", oursInsert, "sqlite3 script inserts", theirsInsert);

    // --- look-ups ---
    std::mt19937_64 rng(22);
    std::vector<size_t> picks(lookups);
    // Drawn from the entries really made. An entry can be picked more than once.
    for (size_t& p : picks) p = size_t(rng() % entries.size());
    std::vector<std::string> paths;
    paths.reserve(lookups);
    // Built ahead of time, so that the look-up clock does not include putting paths together.
    for (size_t p : picks) paths.push_back(PathOf(entries, p));
    const std::string selectScript = dir.File("selects.sql");
    {
        std::ofstream sql(selectScript);
        for (size_t p : picks) sql << NestedSelect(entries, p);
    }
    size_t wrong = 0;
    start = NowSeconds();
    for (size_t k = 0; k < lookups; ++k) {
        vsync::CSyncItemPtr item = cache.FindItem(paths[k]);
        // A missing item and a wrong one both count, so a fast but incorrect cache cannot pass.
        if (!item || item->id() != entries[picks[k]].m_Id) ++wrong;
    }
    const double oursLookup = NowSeconds() - start;
    // Read before Halt, while the cache is still in use.
    const size_t cached = cache.IndexSize();
    cache.Halt();

    start = NowSeconds();
    rc = velko::testing::RunProgram({"sqlite3", "-batch", "-bail", toolDb}, selectScript, dir.File("selects.out"));
    const double theirsLookup = NowSeconds() - start;
    size_t theirsWrong = 0;
    {
        std::ifstream out(dir.File("selects.out"));
        std::string line;
        size_t k = 0;
        for (; std::getline(out, line) && k < lookups; ++k)
            if (line != std::to_string(entries[picks[k]].m_Id)) ++theirsWrong;
        // Look-ups without an output line count as wrong: 99,990 lines for 100,000 look-ups add
        // 10.
        theirsWrong += lookups - k;
    }
    if (rc != 0 || wrong || theirsWrong) {
        fprintf(stderr, "look-ups failed: sqlite3 exit %d, %zu wrong of ours, %zu wrong of the shell's\n", rc, wrong,
                theirsWrong);
        return 1;
    }
    Report("find item by path", double(lookups), "paths/s", oursLookup, "sqlite3 nested selects", theirsLookup);

    // A trivial statement on an in-memory database approximates the shell's start-up. It is only
    // printed, not subtracted from the shell's times.
    start = NowSeconds();
    velko::testing::RunProgram({"sqlite3", "-batch", ":memory:", "select 1"});
    const double startUp = NowSeconds() - start;
    long long theirsBytes = 0;
    {
        // Opened only after the shell has exited, since its script asks for exclusive locking.
        sqlite3x::sqlite3_connection tool;
        tool.open(toolDb);
        tool.executenonquery("pragma wal_checkpoint(TRUNCATE)");
        theirsBytes = FileBytes(tool);
    }
    printf("ours: create %.2f s, look-ups %.2f s (%zu folders cached at the end); sqlite3: inserts %.2f s, selects "
           "%.2f s, each with one process start-up of about %.1f ms\n",
           oursInsert, oursLookup, cached, theirsInsert, theirsLookup, startUp * 1000);
    printf("database after a checkpoint: %lld bytes, %.0f bytes per item (goal <= 1024); the shell's file %.0f bytes "
           "per item\n",
           oursBytes, double(oursBytes) / double(entries.size()), double(theirsBytes) / double(entries.size()));
    // Comes last because it adds a project and some 4,000 folders to our database, after its size
    // and the look-ups have been measured.
    ReportCacheMemory(db, projects, items, root);
    return 0;
}
