#include "Agent/sync/files/DeletedFile.h"

#include <gtest/gtest.h>

#include <string>

namespace velko::sync {
namespace {

TEST(DeletedFile, DumpShowsEveryColumnButMovableAndNeverTheKey) {
    CDeletedFile file;
    file.set_original_path("/p/a.txt");
    file.set_name("a-1.txt");
    file.set_mtime(5);
    file.set_size(12);
    file.set_root_id(3);
    file.set_movable(1);
    EXPECT_EQ(file.Dump(),
              " id=<n/a> original_path=/p/a.txt name=a-1.txt watcher_id=<n/a> mtime=5 size=12 last_update=<n/a>"
              " signature=<n/a> md5=<n/a> root_id=3 filekey=<n/a>");
    file.set_filekey("9f2c4e7a51d0b3c8");
    const std::string dump = file.Dump();
    EXPECT_NE(dump.find(" root_id=3 filekey=<set>"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("9f2c4e7a51d0b3c8"), std::string::npos) << dump;
}

}  // namespace
}  // namespace velko::sync
