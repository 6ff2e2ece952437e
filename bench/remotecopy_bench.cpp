// The service's remote copy (srv_copy_item) of one large file inside the backup selection: the
// folder walk without links, the copy into a hidden temporary file in 16 KiB blocks and the
// rename over the destination, beside `cp` copying the same file to a new name in the same
// folder. Both read a file the page cache holds (it is read once before); both write a new file
// (no sync: the copy syncs only when it replaces an existing file). cp pays its process start.
// Rounds alternate; dirty pages are written out before each copy.
//
//     remotecopy_bench [MiB (default 256)] [rounds (default 3)]
#include <cstdio>
#include <string>

#include "Agent/FileSystem/ConfinedPaths.h"
#include "bench/BenchSupport.h"
#include "common/os/Files.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;

int main(int argc, char** argv) {
    const int mib = bench::ArgInt(argc, argv, 1, 256, 1, 8192);
    const int rounds = bench::ArgInt(argc, argv, 2, 3, 1, 20);
    bench::PrintMachine();
    velko::testing::CTempFolder tmp;
    const std::string folder = tmp.MakeFolder("selected");
    const std::string source = folder + "/source.bin";
    {
        const std::string block = bench::MixedData(1 << 20);
        FILE* f = fopen(source.c_str(), "wb");
        if (!f) return 1;
        for (int i = 0; i < mib; ++i) fwrite(block.data(), 1, block.size(), f);
        fclose(f);
    }
    // Warm: both sides read from the page cache.
    velko::testing::RunProgram({"cat", source}, "", "/dev/null");

    CStorageConfiguration selection;
    CFolderConfiguration::Ptr folders(new CFolderConfiguration());
    folders->SetPathStored(folder, true);
    selection.SetFolderConfiguration(folders);

    bool ok = true;
    const std::string ours = folder + "/ours.bin", theirs = folder + "/theirs.bin";
    // Rounds alternate, and the dirty pages of the previous copy are written out (untimed) before
    // each one, so neither side pays the other's write-back.
    double oursTime = 1e30, theirsTime = 1e30;
    for (int r = 0; r < rounds; ++r) {
        unlink(ours.c_str());
        sync();
        oursTime = std::min(oursTime, bench::BestOf(1, &ok, [&] {
            CConfinedEntry from, to;
            return from.Open(selection, source) == 0 && to.Open(selection, ours) == 0 && CopyConfined(from, to) == 0;
        }));
        unlink(theirs.c_str());
        sync();
        theirsTime = std::min(theirsTime, bench::BestOf(1, &ok, [&] {
            return velko::testing::RunProgram({"cp", "--reflink=never", source, theirs}) == 0;
        }));
    }
    if (!ok || GetFileSize(ours) != GetFileSize(source) || GetFileSize(theirs) != GetFileSize(source)) {
        fprintf(stderr, "a copy failed\n");
        return 1;
    }
    printf("remote copy of %d MiB, best of %d\n", mib, rounds);
    bench::Report("remote copy (new file)", mib, "MB/s", oursTime, "cp --reflink=never", theirsTime);
    return 0;
}
