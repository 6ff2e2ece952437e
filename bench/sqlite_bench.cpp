// Inserts and indexed selects through the sqlite3x wrapper (one prepared statement with bound
// parameters, reused for every row) side by side with the `sqlite3` command-line tool doing the
// same work on the same schema with the same settings (rollback journal, synchronous FULL, set
// explicitly on both sides):
//   - one transaction: ours inserts every row in one transaction; the tool runs a SQL script of
//     the same INSERT statements wrapped in BEGIN/COMMIT, and `.import` of the rows as CSV (its
//     fast path, also one transaction, a prepared statement of its own).
//   - a transaction per batch: the same, committed every `batch` rows on both sides; then one
//     fsync per commit dominates both sides.
// Selects look rows up by their indexed path: ours through one prepared statement, the tool
// running a script of the same SELECT statements; then both sides with the lookups grouped 1000
// to a read transaction (the tool's script wraps each group in BEGIN/COMMIT).
//
//     sqlite_bench [rows, default 200000] [rows per batch, default 1000] [rounds, default 3]
//
// The sync engine's way: a new command for every lookup, made from the statement's text, 1000 to a
// transaction, with the connection's kept statements (keepstatements: prepared once, found again
// by text) and with every command prepared afresh; both against the tool's script of the same
// SELECT statements in the same transactions (which parses every one).
//
// Each round starts from a new database file in a temporary folder and creates the schema in the
// timed part on both sides. The tool pays its process start-up (one process per round, a few
// milliseconds); ours opens its connection in every round. The database file is in the page
// cache for the selects (warm). The best round of each counts.
#include <cinttypes>
#include <fstream>

#include "bench/BenchSupport.h"
#include "common/data/Sqlite3x.h"
#include "common/data/WalBatchVfs.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Network.h"
#include "tests/support/TempFolder.h"

using velko::bench::BestOf;
using velko::bench::Report;
using velko::testing::RunProgram;
using CTempDir = velko::testing::CTempFolder;

namespace {

const char* const kSchema =
    "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT NOT NULL, size INTEGER NOT NULL, "
    "modified INTEGER NOT NULL, md5 TEXT NOT NULL);"
    "CREATE UNIQUE INDEX files_path ON files (path);";

struct SRow {
    int64_t id;
    std::string path;
    int64_t size;
    int64_t modified;
    std::string md5;
};

// Paths like a backup inventory's, in an order unrelated to their sort order. No quotes or
// commas, so the same text serves SQL literals and CSV fields.
std::vector<SRow> MakeRows(size_t count) {
    std::mt19937_64 rng(11);
    static const char* parts[] = {"Documents", "Projects", "Photos", "2023", "2024", "Reports", "src", "Archive",
                                  "clients",   "drafts",   "final",  "img", "notes", "build", "tmp", "old"};
    static const char hex[] = "0123456789abcdef";
    std::vector<SRow> rows;
    rows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        SRow r;
        r.id = int64_t(i + 1);
        r.path = "/home/user";
        for (int d = int(2 + rng() % 4); d > 0; --d) r.path += std::string("/") + parts[rng() % 16];
        r.path += "/file-" + std::to_string(rng() % 1000000) + "-" + std::to_string(i) + ".dat";
        r.size = int64_t(rng() % (1u << 30));
        r.modified = int64_t(1600000000 + rng() % 100000000);
        for (int k = 0; k < 32; ++k) r.md5 += hex[rng() % 16];
        rows.push_back(std::move(r));
    }
    return rows;
}

void Fresh(const std::string& path) {
    std::remove(path.c_str());
    std::remove((path + "-journal").c_str());
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
}

// Runs every statement of a text (sqlite3x runs a command's first only).
void ExecAll(sqlite3x::sqlite3_connection& c, const char* sql) {
    if (sqlite3_exec(c.db(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw sqlite3x::database_error(c);
}

const char* const kInsert = "INSERT INTO files (id, path, size, modified, md5) VALUES (?,?,?,?,?)";

void InsertRow(sqlite3x::sqlite3_command& insert, const SRow& r) {
    insert.bind(1, (long long)r.id);
    insert.bind(2, r.path);
    insert.bind(3, (long long)r.size);
    insert.bind(4, (long long)r.modified);
    insert.bind(5, r.md5);
    insert.executenonquery();
}

// The row as the tool's scripts insert it.
std::string InsertText(const SRow& r) {
    return "INSERT INTO files (id, path, size, modified, md5) VALUES (" + std::to_string(r.id) + ",'" + r.path +
           "'," + std::to_string(r.size) + "," + std::to_string(r.modified) + ",'" + r.md5 + "');\n";
}

// The same on both sides: these are SQLite's defaults, set so that neither side depends on them.
const char* const kSettings = "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;";

// The sync database's settings, on both sides of the small commits.
const char* const kLogSettings =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA locking_mode=EXCLUSIVE; "
    "PRAGMA wal_autocheckpoint=16384;";

// The sync engine's kind of write: many small transactions, each a new row and a change to an
// older one.
const char* const kSmallUpdate = "UPDATE files SET size = size + 1 WHERE id = ?";

bool OursSmallCommits(const std::string& db, const std::vector<SRow>& rows, size_t commits, const char* vfs) {
    try {
        sqlite3x::sqlite3_connection c;
        c.open(db, 0, vfs);
        ExecAll(c, kLogSettings);
        ExecAll(c, kSchema);
        sqlite3x::sqlite3_command insert(c, kInsert);
        sqlite3x::sqlite3_command update(c, kSmallUpdate);
        for (size_t i = 0; i < commits; ++i) {
            sqlite3x::sqlite3_transaction t(c);
            InsertRow(insert, rows[i]);
            update.bind(1, (long long)rows[i / 2].id);
            update.executenonquery();
            t.commit();
        }
    } catch (const sqlite3x::database_error& e) {
        fprintf(stderr, "small commits: %s\n", e.what());
        return false;
    }
    return true;
}

bool WriteSmallCommitsScript(const std::string& path, const std::vector<SRow>& rows, size_t commits) {
    std::ofstream sql(path);
    sql << kLogSettings << "\n" << kSchema << "\n";
    for (size_t i = 0; i < commits; ++i) {
        sql << "BEGIN;\n" << InsertText(rows[i]) << "UPDATE files SET size = size + 1 WHERE id = " << rows[i / 2].id
            << ";\nCOMMIT;\n";
    }
    return bool(sql);
}

// Inserts the rows through one prepared statement, committing every `batch` rows.
bool OursInsert(const std::string& db, const std::vector<SRow>& rows, size_t batch) {
    try {
        sqlite3x::sqlite3_connection c;
        c.open(db);
        ExecAll(c, kSettings);
        ExecAll(c, kSchema);
        sqlite3x::sqlite3_command insert(c, kInsert);
        for (size_t at = 0; at < rows.size(); at += batch) {
            sqlite3x::sqlite3_transaction t(c);
            for (size_t i = at; i < std::min(rows.size(), at + batch); ++i) InsertRow(insert, rows[i]);
            t.commit();
        }
    } catch (const sqlite3x::database_error& e) {
        fprintf(stderr, "insert: %s\n", e.what());
        return false;
    }
    return true;
}

// The tool's script: settings, schema, then the INSERT statements in transactions of `batch`.
bool WriteScript(const std::string& path, const std::vector<SRow>& rows, size_t batch) {
    std::ofstream sql(path);
    sql << kSettings << "\n" << kSchema << "\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i % batch == 0) sql << "BEGIN;\n";
        sql << InsertText(rows[i]);
        if (i % batch == batch - 1 || i + 1 == rows.size()) sql << "COMMIT;\n";
    }
    return bool(sql);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = size_t(velko::bench::ArgInt(argc, argv, 1, 200000, 1000, 10000000));
    const size_t batch = size_t(velko::bench::ArgInt(argc, argv, 2, 1000, 1, 10000000));
    const int rounds = velko::bench::ArgInt(argc, argv, 3, 3, 1, 100);
    const size_t lookups = std::min<size_t>(count, 50000);

    CTempDir dir;
    if (dir.Path().empty()) {
        fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::vector<SRow> rows = MakeRows(count);
    const std::string db = dir.File("inventory.db");
    const std::string scriptOne = dir.File("insert-one-transaction.sql");
    const std::string scriptBatched = dir.File("insert-batched.sql");
    const std::string csv = dir.File("rows.csv");
    const std::string selects = dir.File("select.sql");
    const std::string selectsGrouped = dir.File("select-grouped.sql");
    const std::string scriptSmall = dir.File("small-commits.sql");
    const size_t smallCommits = std::min<size_t>(count, 20000);
    std::vector<size_t> probe(lookups);
    {
        std::mt19937_64 rng(5);
        for (auto& p : probe) p = size_t(rng() % count);
        std::ofstream c(csv), s(selects), g(selectsGrouped);
        for (const SRow& r : rows) c << r.id << "," << r.path << "," << r.size << "," << r.modified << "," << r.md5 << "\n";
        for (size_t i = 0; i < probe.size(); ++i) {
            const std::string select = "SELECT id, size, modified FROM files WHERE path = '" + rows[probe[i]].path + "';\n";
            s << select;
            if (i % 1000 == 0) g << "BEGIN;\n";
            g << select;
            if (i % 1000 == 999 || i + 1 == probe.size()) g << "COMMIT;\n";
        }
        if (!c || !s || !g || !WriteScript(scriptOne, rows, count) || !WriteScript(scriptBatched, rows, batch) ||
            !WriteSmallCommitsScript(scriptSmall, rows, smallCommits)) {
            fprintf(stderr, "cannot write the scripts\n");
            return 1;
        }
    }
    velko::bench::PrintMachine();
    printf("%zu rows, in one transaction and in batches of %zu, %zu indexed lookups, best of %d rounds\n", count,
           batch, lookups, rounds);
    bool ok = true;

    auto countRows = [&]() -> long long {
        try {
            sqlite3x::sqlite3_connection c;
            c.open(db);
            return c.executeint64("SELECT count(*) FROM files");
        } catch (const sqlite3x::database_error& e) {
            fprintf(stderr, "%s\n", e.what());
            return -1;
        }
    };
    auto check = [&](const char* who) {
        if (countRows() != (long long)count) {
            fprintf(stderr, "%s did not load every row\n", who);
            ok = false;
        }
    };

    // Small commits to the log: ours with each commit's log in one write (the sync database's
    // VFS), and with SQLite's own two writes a page; the tool with its own.
    auto countSmall = [&](const char* who) {
        try {
            sqlite3x::sqlite3_connection c;
            c.open(db);
            // Every row, and every commit's change to an older one.
            long long sizes = (long long)smallCommits;
            for (size_t i = 0; i < smallCommits; ++i) sizes += rows[i].size;
            if (c.executeint64("SELECT count(*) FROM files") != (long long)smallCommits ||
                c.executeint64("SELECT sum(size) FROM files") != sizes)
                throw sqlite3x::database_error("rows or changes missing");
        } catch (const sqlite3x::database_error& e) {
            fprintf(stderr, "%s: %s\n", who, e.what());
            ok = false;
        }
    };
    double oursLogBatched = BestOf(rounds, &ok, [&] {
        Fresh(db);
        return OursSmallCommits(db, rows, smallCommits, sqlite3x::WalBatchVfs());
    });
    countSmall("ours, small commits");
    double oursLogPlain = BestOf(rounds, &ok, [&] {
        Fresh(db);
        return OursSmallCommits(db, rows, smallCommits, nullptr);
    });
    countSmall("ours, small commits, SQLite's VFS");
    double toolLog = BestOf(rounds, &ok, [&] {
        Fresh(db);
        return RunProgram({"sqlite3", "-batch", "-bail", db}, scriptSmall) == 0;
    });
    countSmall("sqlite3, small commits");

    double oursOne = BestOf(rounds, &ok, [&] {
        Fresh(db);
        return OursInsert(db, rows, count);
    });
    check("ours, one transaction");
    double toolOne = BestOf(rounds, &ok, [&] {
        Fresh(db);
        return RunProgram({"sqlite3", "-batch", "-bail", db}, scriptOne) == 0;
    });
    check("sqlite3, one transaction");
    double toolImport = BestOf(rounds, &ok, [&] {
        Fresh(db);
        return RunProgram({"sqlite3", "-batch", "-bail", "-csv", db, kSettings, kSchema, ".import " + csv + " files"}) == 0;
    });
    check("sqlite3 .import");
    double oursBatched = BestOf(rounds, &ok, [&] {
        Fresh(db);
        return OursInsert(db, rows, batch);
    });
    check("ours, batched");
    double toolBatched = BestOf(rounds, &ok, [&] {
        Fresh(db);
        return RunProgram({"sqlite3", "-batch", "-bail", db}, scriptBatched) == 0;
    });
    check("sqlite3, batched");

    // The database the last step left behind serves both sides' lookups.
    double oursSelect = BestOf(rounds, &ok, [&] {
        try {
            sqlite3x::sqlite3_connection c;
            c.open(db);
            sqlite3x::sqlite3_command select(c, "SELECT id, size, modified FROM files WHERE path = ?");
            long long found = 0;
            for (size_t p : probe) {
                select.bind(1, rows[p].path);
                sqlite3x::sqlite3_reader reader = select.executereader();
                if (reader.read() && reader.getint64(0) == rows[p].id) ++found;
                velko::bench::Touch(&found);
            }
            return found == (long long)probe.size();
        } catch (const sqlite3x::database_error& e) {
            fprintf(stderr, "select: %s\n", e.what());
            return false;
        }
    });
    // The same lookups, 1000 to a read transaction: the shared lock and the check that the file
    // did not change are then taken once per group instead of once per statement.
    double oursSelectGrouped = BestOf(rounds, &ok, [&] {
        try {
            sqlite3x::sqlite3_connection c;
            c.open(db);
            sqlite3x::sqlite3_command select(c, "SELECT id, size, modified FROM files WHERE path = ?");
            long long found = 0;
            for (size_t at = 0; at < probe.size(); at += 1000) {
                sqlite3x::sqlite3_transaction t(c);
                for (size_t i = at; i < std::min(probe.size(), at + 1000); ++i) {
                    select.bind(1, rows[probe[i]].path);
                    sqlite3x::sqlite3_reader reader = select.executereader();
                    if (reader.read() && reader.getint64(0) == rows[probe[i]].id) ++found;
                }
                t.commit();
            }
            return found == (long long)probe.size();
        } catch (const sqlite3x::database_error& e) {
            fprintf(stderr, "select: %s\n", e.what());
            return false;
        }
    });
    // A command per lookup, as the sync engine makes them, 1000 to a transaction as the engine
    // works inside its transactions: capacity 0 prepares each one.
    auto commandPerLookup = [&](size_t capacity) {
        try {
            sqlite3x::sqlite3_connection c;
            c.open(db);
            c.keepstatements(capacity);
            long long found = 0;
            for (size_t at = 0; at < probe.size(); at += 1000) {
                sqlite3x::sqlite3_transaction t(c);
                for (size_t i = at; i < std::min(probe.size(), at + 1000); ++i) {
                    sqlite3x::sqlite3_command select(c, "SELECT id, size, modified FROM files WHERE path = ?");
                    select.bind(1, rows[probe[i]].path);
                    sqlite3x::sqlite3_reader reader = select.executereader();
                    if (reader.read() && reader.getint64(0) == rows[probe[i]].id) ++found;
                }
                t.commit();
            }
            return found == (long long)probe.size();
        } catch (const sqlite3x::database_error& e) {
            fprintf(stderr, "select: %s\n", e.what());
            return false;
        }
    };
    double oursKept = BestOf(rounds, &ok, [&] { return commandPerLookup(128); });
    double oursPerCall = BestOf(rounds, &ok, [&] { return commandPerLookup(0); });
    const std::string selectOut = dir.File("select.out");
    auto answered = [&](const char* what) {
        std::ifstream in(selectOut);
        size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        if (lines != probe.size()) {
            fprintf(stderr, "sqlite3 answered %zu of %zu lookups (%s)\n", lines, probe.size(), what);
            ok = false;
        }
    };
    double toolSelect = BestOf(rounds, &ok, [&] { return RunProgram({"sqlite3", "-batch", "-bail", db}, selects, selectOut) == 0; });
    answered("one by one");
    double toolSelectGrouped = BestOf(
        rounds, &ok, [&] { return RunProgram({"sqlite3", "-batch", "-bail", db}, selectsGrouped, selectOut) == 0; });
    answered("1000 to a transaction");

    Report("sqlite insert, one txn", double(count), "rows/s", oursOne, "sqlite3 < BEGIN..COMMIT", toolOne);
    Report("sqlite insert, one txn", double(count), "rows/s", oursOne, "sqlite3 .import csv", toolImport);
    Report("sqlite insert, txn/batch", double(count), "rows/s", oursBatched, "sqlite3 < same txns", toolBatched);
    Report("sqlite small commits, log", double(smallCommits), "txn/s", oursLogBatched, "sqlite3 < same txns", toolLog);
    Report("sqlite small commits, log", double(smallCommits), "txn/s", oursLogBatched, "ours, SQLite's own VFS",
           oursLogPlain);
    Report("sqlite indexed select", double(lookups), "ops/s", oursSelect, "sqlite3 < select.sql", toolSelect);
    Report("sqlite select, 1000/txn", double(lookups), "ops/s", oursSelectGrouped, "sqlite3 < same 1000/txn",
           toolSelectGrouped);
    Report("sqlite cmd/lookup, kept", double(lookups), "ops/s", oursKept, "sqlite3 < same 1000/txn",
           toolSelectGrouped);
    Report("sqlite cmd/lookup, kept", double(lookups), "ops/s", oursKept, "ours, prepared per call",
           oursPerCall);
    Report("sqlite cmd/lookup, per call", double(lookups), "ops/s", oursPerCall, "sqlite3 < same 1000/txn",
           toolSelectGrouped);
    printf("the tool pays its process start-up in every round; ours pays its connection's opening\n");
    printf("ratio > 1: ours is faster\n");
    return ok ? 0 : 1;
}
