#include "common/data/WalBatchVfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/data/SqliteFileForward.h"

namespace sqlite3x {

namespace {

constexpr int kFrameHeaderSize = 24;
constexpr sqlite3_int64 kLogHeaderSize = 32;
// Bytes gathered before they go out even without a commit: a transaction larger than the page
// cache spills its frames early, and they need not wait in memory for its end.
constexpr size_t kGatherLimit = 1 << 20;
// SQLite's own VFS writes no more than 128 KiB less one byte in one call (it reports a larger
// write as a full disk).
constexpr size_t kMostAWrite = 64 * 1024;
// Log bytes written between two starts of their writeback.
constexpr size_t kWritebackStep = 1 << 20;

struct SGather {
    std::vector<unsigned char> bytes;
    sqlite3_int64 start = 0;
    // Where the log's frames end, gathered ones too: SQLite appends there and rewrites below.
    sqlite3_int64 end = 0;
    // The last write was a new commit frame's header: its page, next, ends the transaction.
    bool commitPending = false;
    // A descriptor of the log of our own, to start its writeback (-1: none), and the bytes
    // written since the last start.
    int writebackFd = -1;
    size_t unstarted = 0;
};

struct SFile {
    sqlite3_file base;
    sqlite3_file* real;  // lies right after this struct
    SGather* gather;
};

sqlite3_vfs* Under(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
SFile* Wrapped(sqlite3_file* file) { return reinterpret_cast<SFile*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Wrapped(file)->real; }

int Flush(sqlite3_file* file) {
    SFile* f = Wrapped(file);
    SGather& gather = *f->gather;
    if (gather.bytes.empty()) return SQLITE_OK;
    int rc = SQLITE_OK;
    for (size_t done = 0; done < gather.bytes.size() && rc == SQLITE_OK; done += kMostAWrite) {
        const size_t amount = std::min(kMostAWrite, gather.bytes.size() - done);
        rc = f->real->pMethods->xWrite(f->real, gather.bytes.data() + done, static_cast<int>(amount),
                                       gather.start + static_cast<sqlite3_int64>(done));
    }
    gather.unstarted += gather.bytes.size();
    // Kept or failed, the bytes are the VFS's now: SQLite rolls back a log write that failed and
    // never counts the frames it held.
    gather.bytes.clear();
    if (rc == SQLITE_OK && gather.writebackFd >= 0 && gather.unstarted >= kWritebackStep) {
        // A checkpoint first syncs the log, and waits for every page of it still dirty. Started
        // here, their writeback runs while the engine works, and the checkpoint waits for the
        // last megabyte only. It does not wait, and a failure only leaves the work to the sync.
        sync_file_range(gather.writebackFd, 0, 0, SYNC_FILE_RANGE_WRITE);
        gather.unstarted = 0;
    }
    return rc;
}

bool IsCommitFrameHeader(const void* data, int amount, sqlite3_int64 offset) {
    if (amount != kFrameHeaderSize || offset < kLogHeaderSize) return false;
    // Bytes 4-7: the database's size in pages after a commit, 0 in any other frame.
    const unsigned char* header = static_cast<const unsigned char*>(data);
    return (header[4] | header[5] | header[6] | header[7]) != 0;
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    SGather& gather = *Wrapped(file)->gather;
    const bool endsCommit = gather.commitPending;
    gather.commitPending = false;
    if (!gather.bytes.empty() && offset != gather.start + static_cast<sqlite3_int64>(gather.bytes.size())) {
        // Not where the last write ended (SQLite writes over a frame of its open transaction):
        // what came before goes first, so the two reach the file in SQLite's order.
        const int rc = Flush(file);
        if (rc != SQLITE_OK) return rc;
    }
    if (gather.bytes.empty()) gather.start = offset;
    // The log's header starts it anew: after a checkpoint SQLite writes over the old frames.
    if (offset == 0) gather.end = 0;
    const bool appended = offset >= gather.end;
    gather.end = std::max(gather.end, offset + amount);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    gather.bytes.insert(gather.bytes.end(), bytes, bytes + amount);
    if (endsCommit) return Flush(file);
    if (IsCommitFrameHeader(data, amount, offset)) {
        // A new commit frame's page comes next. A commit header written over an old one is the
        // last step of a commit that rewrote the checksums of frames it had spilled before:
        // nothing follows it.
        if (!appended) return Flush(file);
        gather.commitPending = true;
        return SQLITE_OK;
    }
    return gather.bytes.size() >= kGatherLimit ? Flush(file) : SQLITE_OK;
}

int Close(sqlite3_file* file) {
    const int flushed = Flush(file);
    const int rc = Real(file)->pMethods->xClose(Real(file));
    if (Wrapped(file)->gather->writebackFd >= 0) ::close(Wrapped(file)->gather->writebackFd);
    delete Wrapped(file)->gather;
    Wrapped(file)->gather = nullptr;
    return flushed != SQLITE_OK ? flushed : rc;
}

// A call of the file underneath, made once what is gathered has gone out.
template <auto Method, typename... Args>
int AfterFlush(sqlite3_file* f, Args... args) {
    const int rc = Flush(f);
    return rc != SQLITE_OK ? rc : (Real(f)->pMethods->*Method)(Real(f), args...);
}

// The log's methods: everything but a write is handed down, after what is gathered.
const sqlite3_io_methods* LogMethods(int version) {
    static sqlite3_io_methods methods[4];
    static const bool made = [] {
        for (int v = 1; v <= 3; ++v) {
            sqlite3_io_methods& m = methods[v];
            ForwardFileMethods<&Real>(m, v);
            m.xClose = &Close;
            m.xWrite = &Write;
            m.xRead = &AfterFlush<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>;
            m.xTruncate = &AfterFlush<&sqlite3_io_methods::xTruncate, sqlite3_int64>;
            m.xSync = &AfterFlush<&sqlite3_io_methods::xSync, int>;
            m.xFileSize = &AfterFlush<&sqlite3_io_methods::xFileSize, sqlite3_int64*>;
            m.xFileControl = &AfterFlush<&sqlite3_io_methods::xFileControl, int, void*>;
            if (v >= 3) m.xFetch = &AfterFlush<&sqlite3_io_methods::xFetch, sqlite3_int64, int, void**>;
        }
        return true;
    }();
    (void)made;
    return &methods[version < 1 ? 1 : version > 3 ? 3 : version];
}

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    sqlite3_vfs* under = Under(vfs);
    if (!(flags & SQLITE_OPEN_WAL)) {
        // Any other file is the VFS's own, in the room SQLite made for ours.
        return under->xOpen(under, name, file, flags, outFlags);
    }
    SFile* wrapped = Wrapped(file);
    wrapped->base.pMethods = nullptr;
    wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
    wrapped->gather = nullptr;
    const int rc = under->xOpen(under, name, wrapped->real, flags, outFlags);
    if (!wrapped->real->pMethods) return rc;  // nothing to close
    wrapped->gather = new (std::nothrow) SGather;
    if (!wrapped->gather) {
        wrapped->real->pMethods->xClose(wrapped->real);
        return SQLITE_NOMEM;
    }
    if (name) wrapped->gather->writebackFd = ::open(name, O_RDONLY | O_CLOEXEC);
    wrapped->base.pMethods = LogMethods(wrapped->real->pMethods->iVersion);
    return rc;
}

sqlite3_vfs* MakeVfs(const char* name, sqlite3_vfs* under) {
    sqlite3_vfs* vfs = new sqlite3_vfs(*under);
    vfs->zName = name;
    vfs->pAppData = under;
    vfs->pNext = nullptr;
    vfs->szOsFile = static_cast<int>(sizeof(SFile)) + under->szOsFile;
    vfs->xOpen = &Open;
    vfs->xDelete = [](sqlite3_vfs* v, const char* path, int syncDir) {
        return Under(v)->xDelete(Under(v), path, syncDir);
    };
    vfs->xAccess = [](sqlite3_vfs* v, const char* path, int flags, int* out) {
        return Under(v)->xAccess(Under(v), path, flags, out);
    };
    vfs->xFullPathname = [](sqlite3_vfs* v, const char* path, int size, char* out) {
        return Under(v)->xFullPathname(Under(v), path, size, out);
    };
    vfs->xDlOpen = [](sqlite3_vfs* v, const char* path) { return Under(v)->xDlOpen(Under(v), path); };
    vfs->xDlError = [](sqlite3_vfs* v, int size, char* out) { Under(v)->xDlError(Under(v), size, out); };
    vfs->xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) -> void (*)(void) {
        return Under(v)->xDlSym(Under(v), handle, symbol);
    };
    vfs->xDlClose = [](sqlite3_vfs* v, void* handle) { Under(v)->xDlClose(Under(v), handle); };
    vfs->xRandomness = [](sqlite3_vfs* v, int size, char* out) { return Under(v)->xRandomness(Under(v), size, out); };
    vfs->xSleep = [](sqlite3_vfs* v, int micros) { return Under(v)->xSleep(Under(v), micros); };
    vfs->xCurrentTime = [](sqlite3_vfs* v, double* out) { return Under(v)->xCurrentTime(Under(v), out); };
    vfs->xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
        return Under(v)->xGetLastError(Under(v), size, out);
    };
    if (under->iVersion >= 2 && under->xCurrentTimeInt64) {
        vfs->xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
            return Under(v)->xCurrentTimeInt64(Under(v), out);
        };
    }
    if (under->iVersion >= 3) {
        // SQLite's own tests swap system calls through these; the calls are the VFS's.
        vfs->xSetSystemCall = under->xSetSystemCall
                                  ? +[](sqlite3_vfs* v, const char* call,
                                        sqlite3_syscall_ptr fn) { return Under(v)->xSetSystemCall(Under(v), call, fn); }
                                  : nullptr;
        vfs->xGetSystemCall =
            under->xGetSystemCall
                ? +[](sqlite3_vfs* v, const char* call) { return Under(v)->xGetSystemCall(Under(v), call); }
                : nullptr;
        vfs->xNextSystemCall =
            under->xNextSystemCall
                ? +[](sqlite3_vfs* v, const char* call) { return Under(v)->xNextSystemCall(Under(v), call); }
                : nullptr;
    }
    return vfs;
}

}  // namespace

const char* RegisterWalBatchVfs(const char* name, sqlite3_vfs* under) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (!under) return nullptr;
    if (sqlite3_vfs* found = sqlite3_vfs_find(name)) return found->xOpen == &Open ? name : nullptr;
    // Registered for the life of the process: SQLite keeps the pointer.
    sqlite3_vfs* vfs = MakeVfs(name, under);
    if (sqlite3_vfs_register(vfs, 0) != SQLITE_OK) {
        delete vfs;
        return nullptr;
    }
    return name;
}

const char* WalBatchVfs() {
    static const char* const name = [] {
        if (sqlite3_initialize() != SQLITE_OK) return static_cast<const char*>(nullptr);
        return RegisterWalBatchVfs("velko-wal-batch", sqlite3_vfs_find(nullptr));
    }();
    return name;
}

}  // namespace sqlite3x
