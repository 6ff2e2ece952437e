/*
 * Builds a SQLite io method table whose entries recover the underlying file through `Real` and
 * repeat the call on that file's own table, returning its result code unchanged. `Real` is a
 * template argument, so the lambdas capture nothing and convert to the plain function pointers
 * SQLite expects. It runs twice per forwarded call, so it must be cheap and give the same file
 * both times.
 */
#pragma once
// For a SQLite VFS over another: io methods that hand every call to the file underneath. A
// wrapper fills a table with these, then replaces the calls it handles itself.
#include <sqlite3.h>

namespace sqlite3x {

// `Real` gives the file underneath a wrapper's file; `version` is that file's methods' version.
template <sqlite3_file* (*Real)(sqlite3_file*)>
void ForwardFileMethods(sqlite3_io_methods& m, int version) {
    // Clears the whole table, so a wrapper's own methods must be set after this call; entries
    // above `version` stay null.
    m = sqlite3_io_methods{};
    // SQLite reads iVersion to decide which later entries exist, so it must not exceed what the
    // file underneath implements.
    m.iVersion = version;
    // Closes only the file underneath; a wrapper that owns other resources has to release them in
    // its own xClose.
    m.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
    m.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
        return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
    };
    m.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
        return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); };
    m.xSync = [](sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); };
    m.xLock = [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xLock(Real(f), lock); };
    m.xUnlock = [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xUnlock(Real(f), lock); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    };
    m.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); };
    // Shared memory methods, used for WAL. With version 2 these are set while xFetch and xUnfetch
    // stay null.
    if (version >= 2) {
        m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
            return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
        };
        m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
        };
        m.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
        m.xShmUnmap = [](sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); };
    }
    if (version >= 3) {
        // Hands out the lower file's memory directly, bypassing xRead: a wrapper that changes data
        // in xRead must replace this too, or pass a version below 3.
        m.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
            return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
        };
        m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* p) {
            return Real(f)->pMethods->xUnfetch(Real(f), offset, p);
        };
    }
}

}  // namespace sqlite3x
