#pragma once
// For this folder's tests: a share-info database in a temporary folder (removed afterwards) on
// a virtual clock, and small builders of mirror and pending rows.
#include <sqlite3.h>

#include <memory>
#include <string>

#include "Agent/FileSystem/DoghouseDb.h"
#include "Agent/FileSystem/JournalDb.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "common/base/Logger.h"
#include "common/os/Files.h"
#include "tests/support/TempFolder.h"
#include "platform/clock/Clock.h"

namespace velko::testing_sharedb {

// A virtual clock whose wall time starts at a plausible date.
inline constexpr double kAbsoluteStart = 800000000.0;  // 2026 in seconds since 2001

// Every reading moves the time on, so a commit of many folders sees seconds pass and the end of
// a batch come due.
class CTickingClock : public platform::CVirtualClock {
public:
    double Now() override {
        Advance(0.1);
        return CVirtualClock::Now();
    }
};

class CShareDbFixture {
public:
    explicit CShareDbFixture(bool cacheOn = true) : m_Clock(1000.0, kAbsoluteStart), m_CacheOn(cacheOn) {}

    std::string DbPath() const { return m_Folder / "share/shareinfo_1.db"; }
    const velko::testing::CTempFolder& Folder() const { return m_Folder; }
    platform::CVirtualClock& Clock() { return m_Clock; }

    CShareDb& Open() {
        m_Db = std::make_unique<CShareDb>(DbPath(), m_CacheOn, &m_Clock);
        m_Db->Init();
        return *m_Db;
    }
    void Close() { m_Db.reset(); }
    CShareDb& Db() { return *m_Db; }
    CServerDb& Mirror() { return m_Db->ServerDb(); }
    CUpdateDb& Pending() { return m_Db->UpdateDb(); }

    long long Int(const std::string& sql) { return m_Db->Connection().executeint64(sql); }
    std::string Text(const std::string& sql) { return m_Db->Connection().executestring(sql); }
    void Exec(const std::string& sql) { m_Db->Connection().executenonquery(sql); }

    // Mirror rows below a parent, made the way a commit makes them.
    CNodeFolderPtr MirrorFolder(const CNodeFolderPtr& parent, const std::string& name, int64_t mtime = 100) {
        UpFolderPtr pending(new UpFolder);
        pending->name = name;
        pending->mtime = mtime;
        return Mirror().CreateFolder(parent, pending);
    }
    CNodeFilePtr MirrorFile(const CNodeFolderPtr& parent, const std::string& name, int64_t size = 10,
                            int64_t mtime = 100) {
        UpFilePtr pending(new UpFile);
        pending->name = name;
        pending->size = size;
        pending->mtime = mtime;
        return Mirror().CreateFile(parent, pending);
    }

    // Pending rows.
    UpStoragePtr PendingStorage(const std::string& name, const std::string& root, EUpStorageStatus status,
                                int64_t rootMtime = 100) {
        UpStoragePtr storage(new UpStorage);
        storage->name = name;
        storage->root = root;
        storage->status = status;
        Pending().DbCreate(storage);
        Pending().GetAllStorages().push_back(storage);
        UpFolderPtr rootFolder(new UpFolder);
        rootFolder->name = root.substr(root.rfind('/') + 1);
        rootFolder->storageId = storage->id;
        rootFolder->mtime = rootMtime;
        rootFolder->state = UpNodeStateNull;
        Pending().DbCreate(rootFolder);
        return storage;
    }
    UpFolderPtr PendingRoot(const UpStoragePtr& storage) { return Pending().GetFolder(storage, storage->root); }
    UpFolderPtr PendingFolder(const UpFolderPtr& parent, const std::string& name, EUpNodeState state,
                              const std::string& nameOnServer = std::string(), int64_t mtime = 100) {
        UpFolderPtr folder(new UpFolder);
        folder->name = name;
        folder->storageId = parent->storageId;
        folder->parentId = parent->id;
        folder->state = state;
        folder->nameOnServer = nameOnServer;
        folder->mtime = mtime;
        if (!nameOnServer.empty()) folder->seq = Pending().NextRenameSeq();
        Pending().DbCreate(folder);
        folder->path = parent->path + "/" + name;
        return folder;
    }
    UpFilePtr PendingFile(const UpFolderPtr& parent, const std::string& name, EUpNodeState state, int64_t size = 10,
                          int64_t mtime = 100, const std::string& nameOnServer = std::string()) {
        UpFilePtr file(new UpFile);
        file->name = name;
        file->storageId = parent->storageId;
        file->parentId = parent->id;
        file->state = state;
        file->size = size;
        file->mtime = mtime;
        file->nameOnServer = nameOnServer;
        if (!nameOnServer.empty()) file->seq = Pending().NextRenameSeq();
        Pending().DbCreate(file);
        return file;
    }

private:
    velko::testing::CTempFolder m_Folder;
    platform::CVirtualClock m_Clock;
    bool m_CacheOn;
    std::unique_ptr<CShareDb> m_Db;
};

// A large pending update of one storage ("S" at "/s"), straight into the pending tables in one
// transaction: folders "d0", "d1", ... below the root, each with files of size 1 named
// filePrefix + "0", filePrefix + "1", ... Longer names make more pages for the same rows.
inline void FillPending(CShareDb& db, int folders, int filesPerFolder, const std::string& filePrefix = "f") {
    CUpdateDb& pending = db.UpdateDb();
    UpStoragePtr storage(new UpStorage);
    storage->name = "S";
    storage->root = "/s";
    storage->status = UpStorageOnline;
    pending.DbCreate(storage);
    pending.GetAllStorages().push_back(storage);
    UpFolderPtr root(new UpFolder);
    root->name = "s";
    root->storageId = storage->id;
    root->state = UpNodeStateNull;
    pending.DbCreate(root);
    sqlite3x::sqlite3_transaction transaction(db.Connection());
    for (int d = 0; d < folders; ++d) {
        UpFolderPtr folder(new UpFolder);
        folder->name = "d" + std::to_string(d);
        folder->storageId = storage->id;
        folder->parentId = root->id;
        pending.DbCreate(folder);
        for (int i = 0; i < filesPerFolder; ++i) {
            UpFilePtr file(new UpFile);
            file->name = filePrefix + std::to_string(i);
            file->size = 1;
            file->storageId = storage->id;
            file->parentId = folder->id;
            pending.DbCreate(file);
        }
    }
    transaction.commit();
}

// A database_error carrying exactly this SQLite result code, raised by a real statement.
inline sqlite3x::database_error ErrorWithCode(int code) {
    sqlite3x::sqlite3_connection connection;
    connection.open(":memory:");
    sqlite3_create_function(
        connection.db(), "fail", 1, SQLITE_UTF8, nullptr,
        [](sqlite3_context* context, int, sqlite3_value** values) {
            sqlite3_result_error(context, "failed on purpose", -1);
            sqlite3_result_error_code(context, sqlite3_value_int(values[0]));
        },
        nullptr, nullptr);
    sqlite3x::sqlite3_command command(connection, "select fail(?)");
    command.bind(1, code);
    try {
        command.executenonquery();
    } catch (const sqlite3x::database_error& e) {
        return e;
    }
    return sqlite3x::database_error("no error");
}

}  // namespace velko::testing_sharedb
