// The sync database's name collation "utf8ci" (ICU case folding and normalisation, an ASCII
// shortcut) against SQLite's built-in NOCASE (ASCII-only case folding), on names shaped like a
// synced project's: mixed scripts, composed and decomposed accents, emoji, 5 % not valid UTF-8.
//
//     collation_bench [names, default 1000000] [rounds, default 3]
//
// Two comparisons, both in this one process (neither side pays a process start-up):
//   - sorting the names in memory with each comparison function (std::sort);
//   - building an index on a table of the names with "collate utf8ci" and "collate nocase".
// NOCASE does less work (it folds only A-Z and never treats é and e + U+0301 as equal), so the
// ratio is the price of correct names; there is no goal.
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Agent/sync/store/SyncDb.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "bench/BenchSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using velko::bench::BestOf;
using velko::bench::Report;

namespace {

// NOCASE as SQLite defines it: ASCII case folding over the common length, then the shorter first.
int NoCase(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    const int r = sqlite3_strnicmp(a.data(), b.data(), static_cast<int>(n));
    if (r) return r;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::vector<std::string> MakeNames(size_t count) {
    std::mt19937_64 rng(36);
    static const char* const latin[] = {"Report", "report", "Budget", "draft", "Final", "notes", "IMG", "Scan",
                                        "Invoice", "meeting", "Photo", "backup", "Plan", "summary", "Q3", "v2"};
    static const char* const other[] = {
        "caf\xC3\xA9",                        // café, composed
        "cafe\xCC\x81",                       // café, decomposed (as some file systems store it)
        "\xC3\x9C" "bersicht",                // Übersicht
        "Stra\xC3\x9F" "e",                   // Straße
        "\xD0\x9E\xD1\x82\xD1\x87\xD0\xB5\xD1\x82",  // Отчет
        "\xCE\xA3\xCF\x87\xCE\xAD\xCE\xB4\xCE\xB9\xCE\xBF",  // Σχέδιο
        "\xE8\xB3\x87\xE6\x96\x99",           // 資料
        "\xE3\x83\xAC\xE3\x83\x9D\xE3\x83\xBC\xE3\x83\x88",  // レポート
        "\xED\x9A\x8C\xEC\x9D\x98",           // 회의
        "\xF0\x9F\x93\x81",                   // folder emoji
        "se\xC3\xB1or",                       // señor
        "\xC4\xB0stanbul",                    // İstanbul
    };
    static const char* const extensions[] = {".txt", ".pdf", ".docx", ".JPG", ".xlsx", "", ".png", ".md"};
    std::vector<std::string> names;
    names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string name;
        const int parts = int(1 + rng() % 3);
        for (int p = 0; p < parts; ++p) {
            if (p) name += (rng() % 2) ? " " : "_";
            if (rng() % 10 < 3) name += other[rng() % 12];
            else name += latin[rng() % 16];
        }
        if (rng() % 100 < 5) {
            // Not UTF-8: Latin-1 bytes from an old archive or another system.
            name += (rng() % 2) ? "_r\xE9sum\xE9" : "_\xFC\xDF";
        }
        name += " " + std::to_string(rng() % 100000);
        name += extensions[rng() % 8];
        names.push_back(std::move(name));
    }
    return names;
}

// Seconds to build the index on a fresh table of the names; a negative value on failure.
double TimeIndex(const std::string& path, const std::vector<std::string>& names, const char* collation) {
    std::remove(path.c_str());
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    try {
        velko::sync::CSyncDb db;  // registers utf8ci; the same settings serve both sides
        db.Open(path);
        db.executenonquery("create table names (id integer primary key, name text)");
        {
            sqlite3x::sqlite3_transaction t(db);
            sqlite3x::sqlite3_command insert(db, "insert into names (name) values (?)");
            for (const std::string& n : names) {
                insert.bind(1, n);
                insert.executenonquery();
            }
            t.commit();
        }
        const double start = velko::bench::NowSeconds();
        db.executenonquery(std::string("create index names_index on names (name collate ") + collation + ")");
        return velko::bench::NowSeconds() - start;
    } catch (const sqlite3x::database_error& e) {
        fprintf(stderr, "index %s: %s\n", collation, e.what());
        return -1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = size_t(velko::bench::ArgInt(argc, argv, 1, 1000000, 1000, 20000000));
    const int rounds = velko::bench::ArgInt(argc, argv, 2, 3, 1, 100);
    velko::testing::CTempDir dir;
    if (dir.Path().empty()) {
        fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::vector<std::string> names = MakeNames(count);
    size_t invalid = 0;
    for (const std::string& n : names) invalid += velko::sync::IsWellFormedUtf8(n.data(), n.size()) ? 0 : 1;
    velko::bench::PrintMachine();
    printf("%zu names (%.1f %% not UTF-8), best of %d rounds, both sides in this process\n", count,
           100.0 * double(invalid) / double(count), rounds);
    bool ok = true;

    std::vector<std::string> sorted;
    const double oursSort = BestOf(rounds, &ok, [&] {
        sorted = names;
        std::sort(sorted.begin(), sorted.end(),
                  [](const std::string& a, const std::string& b) { return velko::sync::Utf8CaseInsensitiveCompare(a, b) < 0; });
        return true;
    });
    // The result must be ordered, or the timing means nothing.
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (velko::sync::Utf8CaseInsensitiveCompare(sorted[i - 1], sorted[i]) > 0) {
            fprintf(stderr, "utf8ci sort is not ordered at %zu\n", i);
            ok = false;
            break;
        }
    }
    const double theirsSort = BestOf(rounds, &ok, [&] {
        sorted = names;
        std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return NoCase(a, b) < 0; });
        return true;
    });
    Report("sort names", double(count), "names/s", oursSort, "NOCASE (sqlite3_strnicmp)", theirsSort);

    const std::string path = dir.File("names.db");
    double oursIndex = 1e30, theirsIndex = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const double ours = TimeIndex(path, names, "utf8ci");
        const double theirs = TimeIndex(path, names, "nocase");
        if (ours < 0 || theirs < 0) ok = false;
        else {
            oursIndex = std::min(oursIndex, ours);
            theirsIndex = std::min(theirsIndex, theirs);
        }
    }
    Report("create index on names", double(count), "names/s", oursIndex, "SQLite NOCASE index", theirsIndex);
    if (!ok) {
        fprintf(stderr, "a step failed\n");
        return 1;
    }
    return 0;
}
