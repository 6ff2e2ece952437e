// The desktop programs' include filter (every file category plus ten user patterns) deciding
// 1,000,000 file names, against `grep -c -i -E` with the equivalent expression over the same
// names, in the same run. Both count the names that match; the counts must agree.
//
//     filter_bench [names]        (default 1,000,000)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "client/common/FilenameFilter.h"
#include "common/config/FilterConfiguration.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using velko::bench::BestOf;
using velko::bench::Report;
using velko::client::zmr_FilterList;

namespace {

// Covers prefix, suffix, infix, exact and single-character forms; main gives the same list to the
// filter and, through ToEre, to grep, so an edit here changes both sides.
const std::vector<std::string> kUserPatterns = {"report*", "*.bak",   "IMG_????.*", "draft-*",   "*~",
                                                "notes.txt", "*.tmp", "budget*",    "Scan*.pdf", "*.log"};

// A shell wildcard as an extended regular expression ("*" any run, "?" one character).
std::string ToEre(const std::string& pattern) {
    std::string out;
    for (char c : pattern) {
        if (c == '*') out += ".*";
        else if (c == '?') out += '.';
        else if (std::string(".[]()|^$+{}\\").find(c) != std::string::npos) (out += '\\') += c;
        else out += c;
    }
    return out;
}

std::vector<std::string> Names(size_t count) {
    // The fixed seed gives the same names in every run. The order of the draws below is part of
    // that: adding or moving one changes all names after it.
    std::mt19937_64 rng(7);
    static const char* kExtensions[] = {"doc", "PDF", "jpg", "mp3", "mov", "exe", "o",   "txt", "zip", "log",
                                        "bak", "tmp", "cpp", "h",   "dat", "mpa", "raw", "psd", "iso", "plist"};
    static const char* kStems[] = {"report", "IMG_", "draft-", "budget", "Scan", "notes", "photo", "build", "x"};
    std::vector<std::string> names;
    names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // The moduli 9 here and 20 below must equal the lengths of the two arrays.
        std::string name = kStems[rng() % 9];
        name += std::to_string(rng() % 10000);
        if (rng() % 10) name += std::string(".") + kExtensions[rng() % 20];
        // The tilde goes after any extension, so "notes12.log~" matches "*~" but no longer
        // "*.log".
        if (rng() % 50 == 0) name += "~";
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = size_t(velko::bench::ArgInt(argc, argv, 1, 1000000, 1000, 50000000));
    velko::bench::PrintMachine();

    std::vector<std::string> patterns;
    zmr_FilterList list(true);
    for (int c = 0; c < velko::kCategoryCount; ++c) {
        auto categoryPatterns = velko::FileCategoryPatterns(static_cast<velko::EFileCategory>(c));
        list.addFilters(c + 1, categoryPatterns);
        patterns.insert(patterns.end(), categoryPatterns.begin(), categoryPatterns.end());
    }
    list.addFilters(8, kUserPatterns);
    patterns.insert(patterns.end(), kUserPatterns.begin(), kUserPatterns.end());
    // The group makes "^" and "$" apply to each alternative; without it they would bind only to
    // the first and the last.
    std::string expression = "^(";
    for (size_t i = 0; i < patterns.size(); ++i) expression += (i ? "|" : "") + ToEre(patterns[i]);
    expression += ")$";

    velko::testing::CTempFolder temp;
    std::string text;
    // The last name needs its newline too: the loop below counts a name only when it finds one,
    // while grep would count an unterminated line.
    for (const auto& name : Names(count)) (text += name) += '\n';
    const std::string file = temp.Write("names", text);

    // Ours reads the same file and splits it into names, as grep does.
    size_t ours = 0;
    bool ok = true;
    const double oursTime = BestOf(5, &ok, [&] {
        std::string data = velko::testing::ReadFile(file);
        // Reset in each round, or the count would add up over the rounds and never equal grep's.
        ours = 0;
        size_t start = 0;
        int type = 0;
        // For "a\nbc\n" this takes [0,1), then [2,4), and the search from 5 ends the loop.
        for (size_t end; (end = data.find('\n', start)) != std::string::npos; start = end + 1)
            if (list.isIncluded(std::string_view(data.data() + start, end - start), &type)) ++ours;
        return true;
    });

    size_t theirs = 0;
    const double grepTime = BestOf(5, &ok, [&] {
        velko::testing::CChildProcess grep;
        if (!grep.Start({"grep", "-c", "-i", "-E", expression, file})) return false;
        grep.ReadUntil([](const std::string&) { return false; }, 600);
        // grep exits with 1 when nothing matches, so zero matches also counts as a failed run.
        bool done = grep.Wait() == 0;
        // The leading "0" keeps stoul from throwing on empty output and leaves a real count
        // unchanged.
        theirs = std::stoul("0" + grep.Output());
        return done;
    });

    printf("%zu names, %zu patterns; matched: ours %zu, grep %zu\n", count, patterns.size(), ours, theirs);
    if (!ok || ours != theirs) {
        printf("the counts differ or a run failed: no comparison\n");
        return 1;
    }
    Report("include filter, names", double(count) / 1e6, "M/s", oursTime, "grep -c -i -E", grepTime);
    printf("ratio > 1: ours is faster\n");
    return 0;
}
