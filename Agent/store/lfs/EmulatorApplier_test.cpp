// Deltas of the engine applied by the service emulator's own applier (Python, written from the
// format alone): both sides must agree on every record for each edit, calculator and size.
#include <gtest/gtest.h>

#include "Agent/store/lfs/LfsTesting.h"
#include "tests/support/Emulator.h"

namespace lfs {
namespace {

using velko::testing::CTempFolder;

// Gives two lowercase digits per byte, so 0xa7 becomes "a7". Taking each character as unsigned
// keeps c >> 4 within 0 to 15; a negative char would index before the table.
std::string Md5Hex(const std::string& raw) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Jobs for all edits and modes are gathered first and go to a single Python run on its standard
// input; the rebuilt files are compared afterwards.
TEST(LfsEmulatorApplier, RebuildsEveryEditExactly) {
    if (velko::testing::EmulatorPath().empty()) GTEST_SKIP() << "VELKO_SOURCE_DIR not set";
    CTempFolder dir;
    std::string jobs;
    std::vector<std::pair<std::string, std::string>> expected;  // output path, content
    int n = 0;
    for (const auto& edit : lfs::testing::EditTable()) {
        const std::string prev = lfs::testing::Signature(dir, edit.base);
        for (int mode : {0, 1, 3}) {
            const auto run = lfs::testing::Delta(dir, prev, edit.changed, mode);
            // The counter runs on across edits and modes, so no two jobs share a file name in the
            // folder.
            const std::string id = std::to_string(n++);
            const std::string base = dir.Write("base" + id, edit.base);
            const std::string delta = dir.Write("delta" + id, run.delta);
            // Five tab-separated fields in the order the script unpacks them; a tab or line break
            // within a field would break the split.
            jobs += base + "\t" + delta + "\t" + dir.File("out" + id) + "\t" + Md5Hex(run.md5) + "\t" + edit.name +
                    ", mode " + std::to_string(mode) + "\n";
            expected.emplace_back(dir.File("out" + id), edit.changed);
        }
    }
    const std::string script =
        "import sys\n"
        "from zmremu import lfsdelta\n"
        "failed = 0\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    base, delta, out, md5, name = line.split('\\t')\n"
        "    try:\n"
        "        lfsdelta.apply_file(base, delta, out, md5)\n"
        "    except lfsdelta.DeltaError as e:\n"
        "        failed += 1\n"
        "        print(name + ': ' + str(e))\n"
        "print('failed', failed)\n";
    std::string output;
    // The script counts DeltaError and goes on; another exception ends it with a non-zero code,
    // which stops the test here.
    ASSERT_EQ(velko::testing::RunEmulatorPython(script, jobs, output), 0) << output;
    EXPECT_EQ(output, "failed 0\n");
    for (const auto& [path, content] : expected) {
        // EXPECT_TRUE keeps a mismatch from printing both file contents; the path is enough.
        EXPECT_TRUE(velko::testing::ReadFile(path) == content) << path;
    }
    EXPECT_EQ(n, int(lfs::testing::EditTable().size() * 3));
}

}  // namespace
}  // namespace lfs
