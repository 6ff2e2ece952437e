#include "client/statusapp/AfterUpdate.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using velko::testing::CTempFolder;
using velko::testing::ReadFile;

// A start after another version (or none) counts once; the stamp then names this version.
TEST(AfterUpdate, AVersionChangeCountsOnceAndIsRecorded) {
    struct SCase {
        const char* name;
        const char* recorded;  // nullptr: no stamp yet
        bool changed;
    } cases[] = {
        {"first start", nullptr, true},
        {"same version", "8.4.2.3\n", false},
        {"same version without a newline", "8.4.2.3", false},
        {"older version", "8.4.2.2\n", true},
        {"empty stamp", "", true},
    };
    for (const SCase& c : cases) {
        CTempFolder root;
        const std::string stamp = root / kLastStartedVersionFile;
        if (c.recorded) root.Write(kLastStartedVersionFile, c.recorded);
        EXPECT_EQ(TakeVersionChange(stamp, "8.4.2.3"), c.changed) << c.name;
        EXPECT_EQ(ReadFile(stamp), c.changed ? std::string("8.4.2.3\n") : std::string(c.recorded)) << c.name;
        EXPECT_FALSE(TakeVersionChange(stamp, "8.4.2.3")) << c.name << ": the next start";
    }
}

TEST(AfterUpdate, NoStampFileOrOneThatCannotBeWritten) {
    EXPECT_FALSE(TakeVersionChange("", "8.4.2.3"));
    CTempFolder root;
    // The folder is missing: counted, and asked about again next time.
    const std::string stamp = root / "missing/last_started_version";
    EXPECT_TRUE(TakeVersionChange(stamp, "8.4.2.3"));
    EXPECT_TRUE(TakeVersionChange(stamp, "8.4.2.3"));
}

}  // namespace
}  // namespace velko::statusapp
