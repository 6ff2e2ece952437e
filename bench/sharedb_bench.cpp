// The share-info database under a large accepted update: committing the pending tree of N files
// into the server mirror (one transaction, pages of 100 pending rows, the mirror's seven indexes,
// the pause every 5 s) and writing the complete inventory from the mirror, beside the `sqlite3`
// command-line tool doing the same inserts as a SQL script in one transaction on the same schema
// and pragma, and selecting the same rows into a file.
//
//     sharedb_bench [files, default 100000] [folders, default 1000]
//
// The tool's side pays its process start-up (a few milliseconds) and parses SQL text; ours reads
// the pending rows from the same file. Also printed: the database's bytes per file after the
// commit (goal: at most 1 KB).
#include <cinttypes>
#include <fstream>

#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "bench/BenchSupport.h"
#include "common/data/Xml.h"
#include "common/os/Files.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using velko::bench::NowSeconds;
using velko::bench::Report;
using velko::testing::CTempDir;

namespace {

const char* const kSchema =
    "pragma synchronous=0;"
    "create table storages (id integer primary key, path text not null, status integer not null, name text not "
    "null, uuid text);"
    "create table folders (id integer primary key, serial integer, parentId integer not null, storageId integer "
    "not null, name text not null, nodeId integer, mtime integer not null, metaInfo text, flags integer not null, "
    "doghouseId integer);"
    "create table files (id integer primary key, serial integer, parentId integer not null, storageId integer not "
    "null, name text not null, mtime integer not null, thumbStatus integer not null, size integer not null, nodeId "
    "integer, flags integer, metaInfo text, lastBackupTime integer not null, allowanceCounter integer);"
    "create index IdxFolders_StorageId_NodeId on folders(storageId, nodeId);"
    "create index IdxFolders_ParentId_Name on folders(parentId, name);"
    "create index IdxFolders_Serial on folders(serial);"
    "create index IdxFiles_ParentId_Name on files(parentId, name);"
    "create index IdxFiles_StorageId_NodeId on files(storageId, nodeId);"
    "create index IdxFiles_Serial on files(serial);"
    "create index IdxFiles_ThumbStatus_Size on files(thumbStatus, size);";

// Both sides take their names, sizes and times from these four functions, so the rows stay
// comparable. The names hold no quote character, which lets the script put them into SQL literals
// unescaped.
std::string FolderName(int folder) {
    return "Folder " + std::to_string(folder);
}
std::string FileName(int file) {
    return "document-" + std::to_string(file) + ".pdf";
}
// Spreads sizes over 1000 to 5000999: file 200000 gives 7400000 % 5000000 = 2400000, plus 1000 =
// 2401000.
int64_t Size(int file) {
    return 1000 + int64_t(file) * 37 % 5000000;
}
int64_t Mtime(int file) {
    return 1700000000 + file;
}

}  // namespace

int main(int argc, char** argv) {
    int files = velko::bench::ArgInt(argc, argv, 1, 100000, 100, 10000000);
    // With the file count as its upper limit, every folder gets at least one file; the lower limit
    // of 1 keeps the divisions by folders valid.
    int folders = velko::bench::ArgInt(argc, argv, 2, 1000, 1, files);
    velko::bench::PrintMachine();
    CTempDir dir;
    const std::string root = "/home/user/Documents";

    // Ours: the pending tree of an accepted update, then the commit and the complete inventory.
    velko::CShareDb db(dir.Path() + "/shareinfo_1.db", true);
    db.Init();
    double commitSeconds = 0, inventorySeconds = 0;
    long long dbBytes = 0;
    {
        // Held while the pending rows are written, committed and read back as XML, and released at
        // the end of this block, before db.Halt().
        velko::CMutexLock lock(db.Mutex());
        velko::CUpdateDb& pending = db.UpdateDb();
        velko::UpStoragePtr storage(new velko::UpStorage);
        storage->name = "Documents";
        storage->root = root;
        storage->status = velko::UpStorageNew;
        {
            // Filling the pending tables is preparation and is not timed. The inner scope ends
            // this transaction before CommitUpdates starts its own on the database, since SQLite
            // does not nest BEGIN.
            sqlite3x::sqlite3_transaction transaction(db.Connection());
            // Parents are created before their children throughout, because each child copies the
            // id of a row already passed to DbCreate.
            pending.DbCreate(storage);
            velko::UpFolderPtr top(new velko::UpFolder);
            top->name = "Documents";
            top->storageId = storage->id;
            top->mtime = 1700000000;
            pending.DbCreate(top);
            int file = 0;
            for (int f = 0; f < folders; ++f) {
                velko::UpFolderPtr folder(new velko::UpFolder);
                folder->name = FolderName(f);
                folder->storageId = storage->id;
                folder->parentId = top->id;
                folder->mtime = 1700000000 + f;
                // Folder serials count up from 1000000 and file serials from 2000000; the script
                // writes the same numbers.
                folder->serial = velko::CSerial(uint64_t(1000000 + f));
                pending.DbCreate(folder);
                // The remainder goes to the first folders, one file each: 105 files in 10 folders
                // give five folders of 11 and five of 10.
                int here = files / folders + (f < files % folders ? 1 : 0);
                // The file number runs on across folders instead of restarting, so names and
                // serials are unique in the whole tree and the loops end at exactly the requested
                // count.
                for (int i = 0; i < here; ++i, ++file) {
                    velko::UpFilePtr row(new velko::UpFile);
                    row->name = FileName(file);
                    row->storageId = storage->id;
                    row->parentId = folder->id;
                    row->size = Size(file);
                    row->mtime = Mtime(file);
                    row->serial = velko::CSerial(uint64_t(2000000 + file));
                    pending.DbCreate(row);
                }
            }
            transaction.commit();
        }
        // The storage row was written directly through DbCreate, so the storage is also put into
        // this list by hand, ahead of the commit.
        pending.GetAllStorages().push_back(storage);
        double start = NowSeconds();
        db.ServerDb().CommitUpdates(nullptr);
        commitSeconds = NowSeconds() - start;
        // Taken after the clock is read and before the inventory is written, so it shows the size
        // the commit left.
        dbBytes = db.DbFileSize();

        start = NowSeconds();
        std::ofstream out(dir.Path() + "/inventory.xml");
        velko::XmlWriter writer(out);
        // The outer element is written by hand: GenerateXml adds the content for the one storage,
        // between this start and the matching WriteEndElement.
        writer.WriteStartElement("desktop", false);
        writer.WriteAttribute("operation", "init");
        writer.WriteCloseElement();
        db.ServerDb().GenerateXml(db.ServerDb().GetStorageByName("Documents"), writer);
        writer.WriteEndElement();
        // Closing before the clock is read makes the flush of the stream's buffer part of the
        // measured time.
        out.close();
        inventorySeconds = NowSeconds() - start;
    }
    db.Halt();

    // The tool: the same rows as one SQL script in one transaction.
    std::string toolDb = dir.Path() + "/tool.db";
    std::string script = dir.Path() + "/inserts.sql";
    {
        // The scope closes the stream, so the whole script is on disk before sqlite3 reads it.
        // Writing it is not timed.
        std::ofstream sql(script);
        // Only the inserts share the transaction; the schema statements before "begin" commit one
        // by one, within the tool's timed run.
        sql << kSchema << "\nbegin;\n";
        // NULL lets SQLite number the rows. In a new database the storage and the top folder both
        // get id 1, which the literal 1s below rely on.
        sql << "insert into storages values(NULL,'" << root << "',0,'Documents','');\n";
        sql << "insert into folders values(NULL,0,0,1,'Documents',0,1700000000,'',0,-1);\n";
        int file = 0;
        for (int f = 0; f < folders; ++f) {
            sql << "insert into folders values(NULL," << 1000000 + f << ",1,1,'" << FolderName(f) << "',0,"
                << 1700000000 + f << ",'',0,-1);\n";
            // Must stay the same split as on our side, or the two trees differ in shape.
            int here = files / folders + (f < files % folders ? 1 : 0);
            for (int i = 0; i < here; ++i, ++file)
                sql << "insert into files values(NULL," << 2000000 + file << "," << f + 2 << ",1,'" << FileName(file)
                    << "'," << Mtime(file) << ",1," << Size(file) << ",0,0,'',0,-1);\n";
        }
        sql << "commit;\n";
    }
    double start = NowSeconds();
    // The script is the tool's standard input. With -bail it stops at the first failing statement
    // and returns an error code, so a partial load is not reported as a result.
    int rc = velko::testing::RunProgram({"sqlite3", "-batch", "-bail", toolDb}, script);
    double toolInsertSeconds = NowSeconds() - start;
    start = NowSeconds();
    // Reads the database the previous run made, so the order of the two runs matters. The join
    // yields one line per file, grouped by folder; the top folder has no files and adds none.
    int rc2 = velko::testing::RunProgram({"sqlite3", "-batch", toolDb,
                   "select f.name, f.mtime, f.size, f.metaInfo from folders d join files f on f.parentId = d.id "
                   "order by d.id"},
                  "/dev/null", dir.Path() + "/tool-select.txt");
    double toolSelectSeconds = NowSeconds() - start;
    // Both codes are checked after both runs, so a failure of either prints no figures at all,
    // ours included.
    if (rc != 0 || rc2 != 0) {
        fprintf(stderr, "sqlite3 failed (%d, %d)\n", rc, rc2);
        return 1;
    }
    // Each time comes from a single run, not from the best of several rounds.
    Report("commit accepted update", files, "files/s", commitSeconds, "sqlite3 script inserts", toolInsertSeconds);
    Report("complete inventory", files, "files/s", inventorySeconds, "sqlite3 select to file", toolSelectSeconds);
    printf("commit %.3f s, inventory %.3f s (%lld bytes); sqlite3 inserts %.3f s, select %.3f s (with start-up)\n",
           commitSeconds, inventorySeconds, static_cast<long long>(velko::GetFileSize(dir.Path() + "/inventory.xml")),
           toolInsertSeconds, toolSelectSeconds);
    // The casts keep the fraction until %.0f rounds it: 60000000 bytes for 100000 files print as
    // 600.
    printf("database %lld bytes for %d files: %.0f bytes per file (goal <= 1024); sqlite3's file %.0f bytes per file\n",
           dbBytes, files, double(dbBytes) / files, double(velko::GetFileSize(toolDb)) / files);
    return 0;
}
