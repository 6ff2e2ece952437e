#pragma once
// For tests: a SQLite VFS over the default one whose writes fail with SQLITE_FULL, as on a disk
// without room, while the switch is on. Files opened through it see everything else unchanged.
// Register it (once per process, any thread) and open a database with its name.
#include <sqlite3.h>

#include <atomic>
#include <cstring>

#include "common/data/SqliteFileForward.h"

namespace velko::testing_sharedb {

class CFullDiskVfs {
public:
    static constexpr const char* kName = "velko-full-disk";

    // Registers the VFS (not as the default) and returns its name.
    static const char* Register() {
        static const bool registered = [] {
            static sqlite3_vfs vfs;
            sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
            vfs = *real;
            vfs.zName = kName;
            vfs.pAppData = real;
            vfs.szOsFile = static_cast<int>(sizeof(SFile)) + real->szOsFile;
            vfs.xOpen = &Open;
            vfs.pNext = nullptr;
            return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
        }();
        return registered ? kName : nullptr;
    }
    static void SetFull(bool full) { Full().store(full); }
    // Writes refused since the start.
    static long Refused() { return RefusedCount().load(); }

private:
    struct SFile {
        sqlite3_file base;
        sqlite3_file* real;  // lies right after this struct
    };

    static std::atomic<bool>& Full() {
        static std::atomic<bool> full{false};
        return full;
    }
    static std::atomic<long>& RefusedCount() {
        static std::atomic<long> count{0};
        return count;
    }
    static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<SFile*>(file)->real; }

    static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        sqlite3_vfs* real = static_cast<sqlite3_vfs*>(vfs->pAppData);
        SFile* wrapped = reinterpret_cast<SFile*>(file);
        wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
        wrapped->base.pMethods = nullptr;
        int rc = real->xOpen(real, name, wrapped->real, flags, outFlags);
        if (wrapped->real->pMethods) wrapped->base.pMethods = Methods(wrapped->real->pMethods->iVersion);
        return rc;
    }

    static const sqlite3_io_methods* Methods(int version) {
        static sqlite3_io_methods methods[4];
        static const bool made = [] {
            for (int v = 1; v <= 3; ++v) {
                sqlite3_io_methods& m = methods[v];
                sqlite3x::ForwardFileMethods<&Real>(m, v);
                m.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
                    if (Full().load()) {
                        ++RefusedCount();
                        return SQLITE_FULL;
                    }
                    return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
                };
            }
            return true;
        }();
        (void)made;
        return &methods[version < 1 ? 1 : version > 3 ? 3 : version];
    }
};

}  // namespace velko::testing_sharedb
