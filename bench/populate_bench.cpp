// Populating a project import from a local folder (the tray's project loader: every file of the
// tree copied into the staging folder in 65,536-byte blocks with its MD5 computed over the same
// blocks, each digest recorded in the import database) beside what a user would do for the same
// result: `cp -r` of the tree, then `md5sum` over every copied file. Same source tree, on the
// same file system as both destinations, read once before so that every side reads it from the
// page cache; the dirty pages of the previous copies are written out (untimed) before each side.
// The loader reads each file once; the tools read the copy a second time.
//
//     populate_bench [MiB (default 2048)] [rounds (default 3)]
#include <cstdio>
#include <string>

#include "Agent/sync/import/ProjectImport.h"
#include "bench/BenchSupport.h"
#include "client/statusapp/import/ProjectLoader.h"
#include "common/os/RemoveTree.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;

namespace {

// Records the digests as the import window does.
class CRecorder : public statusapp::IProjectLoaderDelegate {
public:
    explicit CRecorder(sync::CProjectImport& db) : m_Db(db) {}
    void ProjectLoaderChanged() override {}
    bool Md5Calculated(const std::string& md5, const std::string& relativePath) override {
        ++Files;
        return m_Db.AddFile(relativePath, md5) == os::kSuccess;
    }
    size_t Files = 0;

private:
    sync::CProjectImport& m_Db;
};

// Files of 4 KiB to 8 MiB (most of them small, most bytes in the large ones) in folders of 50.
size_t MakeTree(const std::string& root, int mib) {
    const std::string block = bench::MixedData(8 << 20);
    const size_t sizes[] = {4096, 32768, 262144, 1 << 20, 8 << 20};
    size_t total = 0, files = 0;
    const size_t wanted = size_t(mib) << 20;
    while (total < wanted) {
        const size_t size = std::min(sizes[files % 5], wanted - total);
        const std::string folder = root + "/f" + std::to_string(files / 50);
        if (files % 50 == 0) mkdir(folder.c_str(), 0755);
        FILE* f = fopen((folder + "/file" + std::to_string(files) + ".bin").c_str(), "wb");
        if (!f) return 0;
        fwrite(block.data() + (files * 4099) % (block.size() - size + 1), 1, size, f);
        fclose(f);
        total += size;
        ++files;
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    const int mib = bench::ArgInt(argc, argv, 1, 2048, 1, 16384);
    const int rounds = bench::ArgInt(argc, argv, 2, 3, 1, 20);
    bench::PrintMachine();
    velko::testing::CTempFolder tmp;
    const std::string source = tmp.Path() + "/Source";
    mkdir(source.c_str(), 0755);
    const size_t files = MakeTree(source, mib);
    if (files == 0) return 1;
    velko::testing::RunProgram({"sh", "-c", "find \"$0\" -type f -exec cat {} + > /dev/null", source});

    const std::string root = tmp.Path() + "/Root";
    const std::string theirs = tmp.Path() + "/Theirs";
    mkdir(root.c_str(), 0755);
    bool ok = true;
    double oursTime = 1e30, theirsTime = 1e30;
    for (int r = 0; r < rounds; ++r) {
        sync::CProjectImport db;
        db.Initialize(root);
        db.Cleanup();
        RemoveTree(theirs, false);
        ::sync();
        oursTime = std::min(oursTime, bench::BestOf(1, &ok, [&] {
            if (db.Initialize(root) != os::kSuccess) return false;
            CRecorder recorder(db);
            statusapp::CProjectLoader loader(&recorder);
            loader.SetTargetPath(db.ImportPath());
            loader.StartForPath(source);
            loader.Wait();
            db.Halt();
            return loader.ProgressStatus() == statusapp::kLoaderFinished && recorder.Files == files;
        }));
        ::sync();
        theirsTime = std::min(theirsTime, bench::BestOf(1, &ok, [&] {
            return velko::testing::RunProgram({"cp", "-r", "--reflink=never", source, theirs}) == 0 &&
                   velko::testing::RunProgram({"sh", "-c", "cd \"$0\" && find . -type f -exec md5sum {} + > \"$1\"",
                                               theirs, tmp.Path() + "/sums.txt"}) == 0;
        }));
    }
    sync::CProjectImport check;
    if (!ok || check.Open(root) != os::kSuccess ||
        check.Connection().executeint("select count(*) from files") != static_cast<int>(files)) {
        fprintf(stderr, "a run failed\n");
        return 1;
    }
    check.Halt();
    printf("populate from a local tree of %d MiB in %zu files, best of %d\n", mib, files, rounds);
    bench::Report("project loader (copy + MD5 + import.db)", mib, "MB/s", oursTime, "cp -r; md5sum", theirsTime);
    return 0;
}
