// A service's favorites list of many entries applied to the sync database, as the agent does it
// (parse the list data, merge the snapshot into sync_list_favorites row by row, store the list's
// version, one transaction), side by side with the `sqlite3` command-line tool running the
// equivalent script: the same snapshot as INSERT OR REPLACE statements and the version row, in one
// transaction. Two cases:
//   - first load: an empty list table receives every entry;
//   - 1 % changed: the full snapshot again with one entry in a hundred changed. The agent writes
//     only the changed rows; the tool, knowing nothing of the stored rows, replaces every one.
// Both sides work on copies of the same database file with the same settings (WAL, synchronous
// NORMAL, exclusive locking) and their input as text; the copy is made outside the timing. The
// tool pays its process start-up (one process per round, a few milliseconds).
//
//     lists_bench [entries, default 100000] [rounds, default 3]
#include <fstream>

#include "Agent/sync/store/ListSnapshot.h"
#include "Agent/sync/store/SyncDb.h"
#include "bench/BenchSupport.h"
#include "platform/clock/Clock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using velko::bench::BestOf;
using velko::bench::Report;
using velko::testing::RunProgram;
using CTempDir = velko::testing::CTempFolder;
namespace vs = velko::sync;
namespace json = velko::json;

namespace {

// The favorites list's layout.
vs::SListTableDefinition Favorites() {
    vs::SListTableDefinition d;
    d.name = "favorites";
    const char* const integerColumns[] = {"usr", "cha", "ts", "sz", "lut", "per"};
    d.columns.push_back({"fid", "integer primary key", vs::LIST_KIND_INTEGER, true});
    d.columns.push_back({"par", "text default null", vs::LIST_KIND_JSON, false});
    d.columns.push_back({"typ", "text default null", vs::LIST_KIND_STRING, false});
    d.columns.push_back({"fn", "text default null", vs::LIST_KIND_STRING, false});
    for (const char* c : integerColumns) d.columns.push_back({c, "integer default null", vs::LIST_KIND_INTEGER, false});
    d.columns.push_back({"md5", "text default null", vs::LIST_KIND_STRING, false});
    for (const char* c : {"fav", "link", "lockts", "lockusr"})
        d.columns.push_back({c, "integer default null", vs::LIST_KIND_INTEGER, false});
    d.columns.push_back({"_cmd", "text default null", vs::LIST_KIND_JSON, false});
    d.DoIndex();
    return d;
}

struct SEntry {
    long long fid, usr, cha, ts, sz, lut, per;
    long long parent;
    std::string fn, md5;
};

std::vector<SEntry> MakeEntries(size_t count) {
    std::mt19937_64 rng(7);
    static const char hex[] = "0123456789abcdef";
    std::vector<SEntry> out(count);
    for (size_t i = 0; i < count; ++i) {
        SEntry& e = out[i];
        e.fid = 1000000 + static_cast<long long>(i) * 7;
        e.parent = 500000 + static_cast<long long>(rng() % 5000);
        e.usr = static_cast<long long>(rng() % 500);
        e.cha = static_cast<long long>(rng() % 100000);
        e.ts = 1700000000000LL + static_cast<long long>(rng() % 100000000);
        e.sz = static_cast<long long>(rng() % (1u << 30));
        e.lut = 1700000000LL + static_cast<long long>(rng() % 100000000);
        e.per = 1064;
        e.fn = "Report " + std::to_string(rng() % 100000) + " draft " + std::to_string(i) + ".docx";
        for (int k = 0; k < 32; ++k) e.md5 += hex[rng() % 16];
    }
    return out;
}

std::string Par(const SEntry& e) { return R"({"id":)" + std::to_string(e.parent) + R"(,"nm":"Folder )" + std::to_string(e.parent) + "\"}"; }

// The list data the service sends for the favorites list.
std::string Snapshot(const std::vector<SEntry>& entries, const std::string& md5) {
    std::string s = R"({"md5":")" + md5 + R"(","timestamp":1700000000,"items":[)";
    for (size_t i = 0; i < entries.size(); ++i) {
        const SEntry& e = entries[i];
        if (i) s += ',';
        s += R"({"fid":)" + std::to_string(e.fid) + R"(,"par":)" + Par(e) + R"(,"typ":"file","fn":")" + e.fn +
             R"(","usr":)" + std::to_string(e.usr) + R"(,"cha":)" + std::to_string(e.cha) + R"(,"ts":)" +
             std::to_string(e.ts) + R"(,"sz":)" + std::to_string(e.sz) + R"(,"lut":)" + std::to_string(e.lut) +
             R"(,"per":)" + std::to_string(e.per) + R"(,"md5":")" + e.md5 + R"(","fav":1,"link":0,"lockts":0,"lockusr":0})";
    }
    return s + "]}";
}

// The same entries as the tool's script.
bool WriteScript(const std::string& path, const std::vector<SEntry>& entries, const std::string& md5) {
    std::ofstream sql(path);
    sql << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\nPRAGMA locking_mode=EXCLUSIVE;\nBEGIN;\n";
    for (const SEntry& e : entries) {
        sql << "INSERT OR REPLACE INTO sync_list_favorites (fid,par,typ,fn,usr,cha,ts,sz,lut,per,md5,fav,link,lockts,"
               "lockusr) VALUES ("
            << e.fid << ",'" << Par(e) << "','file','" << e.fn << "'," << e.usr << "," << e.cha << "," << e.ts << ","
            << e.sz << "," << e.lut << "," << e.per << ",'" << e.md5 << "',1,0,0,0);\n";
    }
    sql << "INSERT OR REPLACE INTO sync_lists (list_id,lid,md5,timestamp,last_updated) VALUES ((SELECT list_id FROM "
           "sync_lists WHERE lid='favorites'),'favorites','"
        << md5 << "',1700000000,strftime('%s','now'));\nCOMMIT;\n";
    return bool(sql);
}

bool Copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    std::remove((to + "-wal").c_str());
    std::remove((to + "-shm").c_str());
    return bool(out);
}

bool OursApply(const std::string& db, const vs::SListTableDefinition& definition, const std::string& text) {
    try {
        vs::CSyncDb c;
        c.Open(db);
        rapidjson::Document update;
        if (!json::ParseObject(update, text)) return false;
        vs::ApplyListUpdate(c, definition, vs::ListKeyMember(definition), update, update.GetAllocator(),
                              [](vs::EListEntryChange, const rapidjson::Value&) {});
        return true;
    } catch (const std::exception& e) {
        fprintf(stderr, "apply: %s\n", e.what());
        return false;
    }
}

// The rows and their total size, to check that both sides stored the same.
std::string Summary(const std::string& db) {
    try {
        vs::CSyncDb c;
        c.Open(db);
        return std::to_string(c.executeint64("select count(*) from sync_list_favorites")) + " rows, size sum " +
               std::to_string(c.executeint64("select sum(sz) from sync_list_favorites")) + ", md5 " +
               c.executestring("select md5 from sync_lists where lid='favorites'");
    } catch (const std::exception& e) {
        return std::string("unreadable: ") + e.what();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = size_t(velko::bench::ArgInt(argc, argv, 1, 100000, 100, 2000000));
    const int rounds = velko::bench::ArgInt(argc, argv, 2, 3, 1, 100);
    CTempDir dir;
    if (dir.Path().empty()) {
        fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const vs::SListTableDefinition definition = Favorites();
    std::vector<SEntry> entries = MakeEntries(count);
    std::vector<SEntry> changed = entries;
    for (size_t i = 0; i < changed.size(); i += 100) {
        changed[i].sz += 1;
        changed[i].lut += 60;
    }
    const std::string firstText = Snapshot(entries, "md5-first");
    const std::string changedText = Snapshot(changed, "md5-changed");
    const std::string empty = dir.File("empty.db"), loaded = dir.File("loaded.db"), work = dir.File("work.db");
    const std::string firstScript = dir.File("first.sql"), changedScript = dir.File("changed.sql");
    if (!WriteScript(firstScript, entries, "md5-first") || !WriteScript(changedScript, changed, "md5-changed")) {
        fprintf(stderr, "cannot write the scripts\n");
        return 1;
    }
    try {
        vs::CSyncDb c;
        c.Open(empty);
        vs::CListTable(c, definition).CreateTable();
    } catch (const std::exception& e) {
        fprintf(stderr, "cannot create the database: %s\n", e.what());
        return 1;
    }
    velko::bench::PrintMachine();
    printf("%zu favorites entries (%.1f MB of list data), best of %d rounds\n", count, double(firstText.size()) / 1e6,
           rounds);
    bool ok = true;
    auto check = [&](const char* who, const std::string& expected) {
        const std::string got = Summary(work);
        if (got != expected) {
            fprintf(stderr, "%s stored %s, expected %s\n", who, got.c_str(), expected.c_str());
            ok = false;
        }
    };
    // Each round starts from a fresh copy; copying is not timed.
    auto timed = [&](const std::string& from, const std::function<bool()>& apply) {
        double best = 1e30;
        for (int r = 0; r < rounds; ++r) {
            if (!Copy(from, dir.File("work.db"))) ok = false;
            const double start = velko::bench::NowSeconds();
            if (!apply()) ok = false;
            best = std::min(best, velko::bench::NowSeconds() - start);
        }
        return best;
    };

    const double oursFirst = timed(empty, [&] { return OursApply(work, definition, firstText); });
    const std::string firstSummary = Summary(work);
    if (!Copy(work, loaded)) return 1;
    const double toolFirst = timed(empty, [&] { return RunProgram({"sqlite3", "-batch", "-bail", work}, firstScript) == 0; });
    check("sqlite3, first load", firstSummary);

    const double oursChanged = timed(loaded, [&] { return OursApply(work, definition, changedText); });
    const std::string changedSummary = Summary(work);
    const double toolChanged =
        timed(loaded, [&] { return RunProgram({"sqlite3", "-batch", "-bail", work}, changedScript) == 0; });
    check("sqlite3, 1 % changed", changedSummary);
    printf("stored: first load %s; after the change %s\n", firstSummary.c_str(), changedSummary.c_str());

    Report("list snapshot, first load", double(count), "rows/s", oursFirst, "sqlite3 < insert-or-replace", toolFirst);
    Report("list snapshot, 1% changed", double(count), "rows/s", oursChanged, "sqlite3 < insert-or-replace",
           toolChanged);
    printf("ratio > 1: ours is faster\n");
    return ok ? 0 : 1;
}
