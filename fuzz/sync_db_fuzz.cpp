// A damaged sync database, opened (and carried forward when its version is older) and walked as
// the engine walks it: roots, projects, every item's path both ways, the folders' children, the
// dirty and locked files, attributes and locks, and the removal of a project's items.
//
// Each run starts from a small database the store itself writes (a master root with two
// projects, nested folders, files named locally and by the service, an attribute, a conflict
// record). The input is a list of changes: row edits made through SQL first (a cell set to NULL,
// an integer, a text or a blob; a row deleted; the version changed), then raw changes of the
// closed file (bytes of a page set, the file cut after a page). Every failure must be one of the
// store's own (sqlite3x::database_error for what SQLite refuses, CConsistencyError for rows that
// contradict each other); any other exception, a crash or a hang is a fault. A path built from
// the rows never leaves its parent's path. The files live in a folder of the run's own, removed
// when the target exits normally.
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "Agent/sync/store/SyncDb.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "fuzz/FuzzSupport.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using namespace velko::sync;

namespace {

constexpr size_t kMaxItemsWalked = 400;

struct STable {
    std::string name;
    std::vector<std::string> columns;
};

// The consumed input, byte by byte; zeros once it is used up.
class CReader {
public:
    CReader(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}
    bool More() const { return m_Offset < m_Size; }
    uint8_t Byte() { return m_Offset < m_Size ? m_Data[m_Offset++] : 0; }
    uint16_t Short() {
        const uint8_t low = Byte();
        return uint16_t(low | (Byte() << 8));
    }
    std::string Bytes(size_t count) {
        std::string out;
        while (count-- > 0 && More()) out += static_cast<char>(Byte());
        return out;
    }

private:
    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_Offset = 0;
};

CSyncItemPtr NewItem(long long parentId, ESyncItemType type, const std::string& name) {
    CSyncItemPtr item(new CSyncItem(type, name));
    item->set_parent_id(parentId);
    item->set_mtime(10);
    item->set_size(type == ITEM_TYPE_FILE ? 100 : 0);
    item->set_status(InSync);
    item->set_flags(0);
    item->set_permissions(PERM_UPDATE);
    return item;
}

// A project with folders three deep, local and service names, and a few rows of the side tables.
void FillProject(CItemsDb& items, const CSyncRoot& root, const std::string& name, int files) {
    CSyncProjectPtr project(new CSyncProject());
    project->set_root_id(root.id());
    project->set_name(name);
    CSyncItemPtr folder = NewItem(0, ITEM_TYPE_FOLDER, name);
    folder->set_srv_file_id("srv-" + name);
    items.CreateProject(project.Get(), folder.Get(), SRV_PROJECT_CREATE);
    long long parent = folder->id();
    for (int depth = 0; depth < 3; ++depth) {
        CSyncItemPtr sub = NewItem(parent, ITEM_TYPE_FOLDER, "folder " + std::to_string(depth));
        if (depth == 1) {
            sub->set_name_null();
            sub->set_server_name("Server Folder");
        }
        items.Create(sub.Get(), NO_SYNC_OPERATION);
        for (int i = 0; i < files; ++i) {
            CSyncItemPtr file = NewItem(sub->id(), ITEM_TYPE_FILE, "file " + std::to_string(i) + " of a rather long name.txt");
            file->set_srv_file_id("srv-" + name + "-" + std::to_string(depth) + "-" + std::to_string(i));
            file->set_md5("0123456789abcdef0123456789abcdef");
            if (i == 1) file->set_status(AgentDirty);
            items.Create(file.Get(), NO_SYNC_OPERATION);
            if (i == 0) {
                items.SetAttribute(*file, "fuzz", 3);
                items.CreateConflictRecord(*file, "srv-conflict");
            }
        }
        parent = sub->id();
    }
}

struct SSeed {
    velko::testing::CTempFolder folder;
    std::string bytes;
    std::vector<STable> tables;
};

std::string ReadWhole(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    VELKO_FUZZ_CHECK(f != nullptr);
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    fclose(f);
    return out;
}

void WriteWhole(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    VELKO_FUZZ_CHECK(fd >= 0);
    VELKO_FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()));
    close(fd);
}

void RemoveDatabase(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

const SSeed& Seed() {
    static SSeed seed;
    static const bool made = [] {
        VELKO_FUZZ_CHECK(!seed.folder.Path().empty());
        const std::string path = seed.folder.File("seed.db");
        {
            CSyncDb db;
            db.Open(path);
            CProjectsDb projects(db);
            CItemsDb items(db, &projects);
            projects.Initialize();
            CSyncRootPtr master(new CSyncRoot(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, "/srv/Sync", true));
            projects.Create(master.Get());
            FillProject(items, *master, "P", 3);
            FillProject(items, *master, "Q", 3);
            CSyncRootPtr external(new CSyncRoot(FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, "/home/ann/Ext", false));
            projects.Create(external.Get());
            FillProject(items, *external, "Ext", 1);
            db.Close();
        }
        seed.bytes = ReadWhole(path);
        sqlite3* raw = nullptr;
        VELKO_FUZZ_CHECK(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
        sqlite3_stmt* tables = nullptr;
        VELKO_FUZZ_CHECK(sqlite3_prepare_v2(raw, "select name from sqlite_master where type='table' order by name", -1,
                                            &tables, nullptr) == SQLITE_OK);
        while (sqlite3_step(tables) == SQLITE_ROW) {
            STable table{reinterpret_cast<const char*>(sqlite3_column_text(tables, 0)), {}};
            sqlite3_stmt* columns = nullptr;
            const std::string info = "select name from pragma_table_info('" + table.name + "')";
            VELKO_FUZZ_CHECK(sqlite3_prepare_v2(raw, info.c_str(), -1, &columns, nullptr) == SQLITE_OK);
            while (sqlite3_step(columns) == SQLITE_ROW)
                table.columns.push_back(reinterpret_cast<const char*>(sqlite3_column_text(columns, 0)));
            sqlite3_finalize(columns);
            if (!table.columns.empty()) seed.tables.push_back(table);
        }
        sqlite3_finalize(tables);
        sqlite3_close(raw);
        RemoveDatabase(path);
        VELKO_FUZZ_CHECK(seed.bytes.size() >= 4096 && !seed.tables.empty());
        return true;
    }();
    (void)made;
    return seed;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// One SQL change; a change SQLite refuses (a constraint) is left out.
void ApplyRowEdit(sqlite3* db, CReader& in, const std::vector<STable>& tables, uint8_t kind) {
    const STable& table = tables[in.Byte() % tables.size()];
    const std::string& column = table.columns[in.Byte() % table.columns.size()];
    const int row = in.Byte();
    std::string sql;
    if (kind == 3) {
        sql = "delete from " + Quoted(table.name) + " where rowid=(select rowid from " + Quoted(table.name) +
              " order by rowid limit 1 offset ?2)";
    } else if (kind == 4) {
        sql = "update sync_properties set value=?1 where name='version'";
    } else {
        sql = "update " + Quoted(table.name) + " set " + Quoted(column) + "=?1 where rowid=(select rowid from " +
              Quoted(table.name) + " order by rowid limit 1 offset ?2)";
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return;
    }
    sqlite3_bind_int(statement, 2, row % 64);
    if (kind == 4) {
        const std::string version = std::to_string(9 + in.Byte() % 30);
        sqlite3_bind_text(statement, 1, version.data(), int(version.size()), SQLITE_TRANSIENT);
    } else if (kind != 3) {
        const uint8_t value = in.Byte();
        switch (value % 5) {
            case 0: sqlite3_bind_null(statement, 1); break;
            case 1: sqlite3_bind_int(statement, 1, int8_t(in.Byte())); break;
            case 2: {
                long long big = 0;
                for (int i = 0; i < 8; ++i) big = (big << 8) | in.Byte();
                sqlite3_bind_int64(statement, 1, big);
                break;
            }
            case 3: {
                const std::string text = in.Bytes(in.Byte() % 64);
                sqlite3_bind_text(statement, 1, text.data(), int(text.size()), SQLITE_TRANSIENT);
                break;
            }
            default: {
                const std::string blob = in.Bytes(in.Byte() % 64);
                sqlite3_bind_blob(statement, 1, blob.data(), int(blob.size()), SQLITE_TRANSIENT);
                break;
            }
        }
    }
    (void)sqlite3_step(statement);
    sqlite3_finalize(statement);
}

// Builds the damaged file from the seed and the input.
void MakeDamagedFile(const std::string& path, const uint8_t* data, size_t size) {
    const SSeed& seed = Seed();
    RemoveDatabase(path);
    WriteWhole(path, seed.bytes);
    struct SRawChange {
        uint8_t kind;
        uint8_t page;
        uint16_t offset;
        std::string bytes;
    };
    std::vector<SRawChange> raw;
    CReader in(data, size);
    sqlite3* db = nullptr;
    while (in.More()) {
        const uint8_t kind = in.Byte() % 7;
        if (kind <= 4) {
            if (!db) {
                VELKO_FUZZ_CHECK(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK);
                sqlite3_create_collation(db, "utf8ci", SQLITE_UTF8, nullptr, &Utf8CaseInsensitiveCollate);
                sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
            }
            ApplyRowEdit(db, in, seed.tables, kind);
        } else {
            SRawChange change{kind, in.Byte(), in.Short(), {}};
            if (kind == 5) change.bytes = in.Bytes(1 + in.Byte() % 8);
            raw.push_back(change);
        }
    }
    if (db) {
        sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
        VELKO_FUZZ_CHECK(sqlite3_close(db) == SQLITE_OK);
    }
    if (raw.empty()) return;
    std::string bytes = ReadWhole(path);
    RemoveDatabase(path);
    const size_t pageSize = 4096;
    for (const SRawChange& change : raw) {
        const size_t pages = bytes.size() / pageSize;
        if (pages == 0) break;
        const size_t page = change.page % pages;
        if (change.kind == 5) {
            const size_t at = page * pageSize + change.offset % pageSize;
            for (size_t i = 0; i < change.bytes.size() && at + i < bytes.size(); ++i) bytes[at + i] = change.bytes[i];
        } else {
            // Cut after the page (the header page stays).
            bytes.resize((page + 1) * pageSize);
        }
    }
    WriteWhole(path, bytes);
}

bool IsWithin(const std::string& path, const std::string& parentPath) {
    if (path.size() <= parentPath.size() + 1 || path.compare(0, parentPath.size(), parentPath) != 0 ||
        path[parentPath.size()] != '/')
        return false;
    return IsSafePathComponent(std::string_view(path).substr(parentPath.size() + 1));
}

void Walk(CSyncDb& db) {
    CProjectsDb projects(db);
    CItemsDb items(db, &projects);
    projects.Initialize();
    CPathCache cache;
    // A small limit, so that folders leave the tree and come back during the walk.
    cache.Initialize(items, projects, 4);
    struct SHalt {
        CPathCache& cache;
        ~SHalt() { cache.Halt(); }
    } halt{cache};

    projects.TraverseRoots([&](CSyncRoot* root) {
        (void)cache.Path(root);
        (void)items.GetRootFolder(*root);
        // The project list names each project's folder inside its root.
        for (const SProjectListEntry& entry : projects.ProjectsInSyncRoot(root, true))
            if (!entry.ServerId.empty()) VELKO_FUZZ_CHECK(IsWithin(entry.Path, root->path()));
    });
    std::vector<const SProjectNode*> nodes;
    projects.Traverse([&](const SProjectNode& node) { nodes.push_back(&node); });
    for (const SProjectNode* node : nodes) {
        (void)cache.Path(node);
        if (node->m_Project) (void)cache.Path(node->m_Project.Get());
    }

    std::vector<long long> ids;
    {
        sqlite3x::sqlite3_command command(db, "select id from sync_items order by id limit 400");
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read() && ids.size() < kMaxItemsWalked) ids.push_back(reader.getint64(0));
    }
    for (long long id : ids) {
        CSyncItemPtr item = items.Load(id);
        if (!item) continue;
        const std::string path = cache.Path(item.Get());
        (void)cache.ParentPath(item.Get());
        (void)cache.ProjectPath(item.Get());
        (void)cache.ProjectIdForItem(item.Get());
        (void)items.IsParentValid(*item);
        (void)items.IsAnyParentObsolete(*item);
        (void)items.Attribute(*item, "fuzz", 0);
        SSyncLockInfo lock;
        items.LoadLockInfo(*item, lock);
        if (item->IsFolder()) {
            size_t children = 0;
            items.TraverseFolder(id, [&](CSyncItem*) { ++children; });
        }
        if (path.empty()) continue;
        (void)cache.FindItem(path);
        (void)cache.FindProjectForPath(path);
        // A project folder's path is its root's and its name, whatever its parent column says.
        if (item->parent_id() != 0 && !projects.FindForRoot(item->id())) {
            CSyncItemPtr parent = items.Load(item->parent_id());
            if (parent) {
                const std::string parentPath = cache.Path(parent.Get());
                if (!parentPath.empty() && parent->IsFolder()) VELKO_FUZZ_CHECK(IsWithin(path, parentPath));
            }
        }
    }
    items.TraverseDirtyFiles([&](CSyncItem* item) { (void)cache.Path(item); });
    items.TraverseLockedFiles([&](CSyncItem* item) { (void)cache.Path(item); });
    cache.Invalidate();
    for (const char* path : {"/srv/Sync/P/folder 0/Server Folder/folder 2/file 0 of a rather long name.txt",
                             "/srv/Sync/Q", "/home/ann/Ext", "/srv/Sync/P/../Q"})
        (void)cache.FindItem(path);

    // A project's items removed, as a deleted project's are, and then given back.
    if (!nodes.empty() && nodes.front()->m_Project) {
        const long long folder = nodes.front()->m_Project->folder_id();
        sqlite3x::sqlite3_transaction transaction(db);
        items.DeleteSubitems(folder);
        transaction.rollback();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    const std::string path = Seed().folder.File("sync_r1.db");
    MakeDamagedFile(path, data, size);
    {
        CSyncDb db;
        try {
            db.Open(path);
            if (db.IsValidVersion()) Walk(db);
        } catch (const sqlite3x::database_error&) {
        } catch (const CConsistencyError&) {
        }
    }
    RemoveDatabase(path);
    return 0;
}
