/*
 * Copies a live SQLite database into a private folder and hands back a descriptor to the copy,
 * whose name is already gone from disk. SnapshotDatabase asks the owner's writer first and falls
 * back to SnapshotDatabaseTo only when no owner answers.
 */
#include "common/data/DatabaseSnapshot.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/base/Logger.h"
#include "common/data/Utf8Collation.h"

namespace velko {

CResult<void> SnapshotDatabaseTo(const std::string& databasePath, const std::string& target, int busyTimeoutMs) {
    sqlite3* db = nullptr;
    // Even a failed open usually leaves a handle behind, needed for the message and to be closed;
    // it stays null only when memory ran out. Each later step runs only while rc is SQLITE_OK.
    int rc = sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    sqlite3_stmt* vacuum = nullptr;
    if (rc == SQLITE_OK) sqlite3_busy_timeout(db, busyTimeoutMs);
    // The sync database's indexes order names by "utf8ci": the copy rebuilds them.
    if (rc == SQLITE_OK && !RegisterUtf8Collation(db)) rc = sqlite3_errcode(db);
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &vacuum, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(vacuum, 1, target.c_str(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_step(vacuum) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
    // Taken before the finalize and close below, because the message belongs to the connection.
    std::string reason = rc == SQLITE_OK ? "" : (db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_finalize(vacuum);
    sqlite3_close(db);
    if (rc == SQLITE_OK) return Success();
    if (rc != SQLITE_CANTOPEN) unlink(target.c_str());  // a half-written copy is no copy
    // The low byte is the primary code: an extended code such as 517 (SQLITE_BUSY_SNAPSHOT) masks
    // to 5, SQLITE_BUSY.
    const int code = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED ? EBUSY
                     : rc == SQLITE_CANTOPEN                                    ? ENOENT
                                                                                : EIO;
    return SError{"snapshot " + databasePath, reason, code};
}

SOpenedFile SnapshotDatabase(const std::string& databasePath, const std::string& temporaryFolder,
                             const DatabaseSnapshotWriter& owner) {
    SOpenedFile result;
    result.path = databasePath;
    std::string folder = temporaryFolder + "/.snapshot-XXXXXX";
    if (!mkdtemp(folder.data())) {
        result.error = errno;
        return result;
    }
    const std::string target = folder + "/snapshot.db";
    // An owner that answers false ends in EIO without a second try; only nullopt leads to our own
    // connection.
    const std::optional<bool> written = owner ? owner(databasePath, target) : std::nullopt;
    if (written) {
        if (!*written) {
            VLOG(1, "Snapshot of " << databasePath << " by its owner failed");
            result.error = EIO;
        }
    } else {
        CResult<void> copied = SnapshotDatabaseTo(databasePath, target);
        if (!copied) {
            VLOG(1, "Snapshot of " << databasePath << " failed: " << copied.Error().Text());
            result.error = copied.Error().code == ENOENT ? ENOENT : EIO;
        }
    }
    if (result.error == 0) {
        // Opened before the unlink below: the descriptor then keeps the content alive without a
        // name. The clean-up runs after failures too, and rmdir needs the folder empty.
        result.fd = open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (result.fd < 0) result.error = errno;
    }
    unlink(target.c_str());
    rmdir(folder.c_str());
    return result;
}

}  // namespace velko
