#include "Agent/FileSystem/JournalDb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Agent/FileSystem/ShareDbTestSupport.h"

namespace velko {
namespace {

using testing_sharedb::CShareDbFixture;

std::vector<CJournalDb::Entry> ReadAll(CJournalDb& journal) {
    std::vector<CJournalDb::Entry> entries;
    std::unique_ptr<sqlite3x::sqlite3_command> holder;
    sqlite3x::sqlite3_reader reader = journal.SelectAll(holder);
    CJournalDb::Entry entry;
    while (journal.GetNext(reader, entry)) entries.push_back(entry);
    return entries;
}

CDirectoryEntry* Item(const std::string& name, bool folder, int64_t size, uint64_t inode) {
    auto* item = new CDirectoryEntry;
    item->m_Name = name;
    item->m_Mode = folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    item->m_Size = size;
    item->m_ModificationTime = 77;
    item->m_Inode = inode;
    return item;
}

TEST(JournalDb, EveryOpeningStartsEmpty) {
    CShareDbFixture f;
    f.Open();
    f.Db().JournalDb().Append(CJournalDb::StorageOffline("S", "/s"));
    EXPECT_EQ(f.Db().JournalDb().Size(), 1);
    f.Close();
    f.Open();
    EXPECT_EQ(f.Db().JournalDb().Size(), 0);
}

TEST(JournalDb, FactoriesRoundTripInOrder) {
    CShareDbFixture f;
    f.Open();
    CJournalDb& journal = f.Db().JournalDb();
    CJournalDb::Entry written[] = {
        CJournalDb::UpdateFile("Docs", "/d", "/d/a.txt", 100, 5, NodeIdFromInt(0x20), CSerial(7)),
        CJournalDb::UpdateFolder("Docs", "/d", "/d/sub", 101, nullptr, CSerial(8)),
        CJournalDb::Delete("Docs", "/d", "", NodeIdFromInt(0x30)),
        CJournalDb::StorageOnline("Docs", "/d", 55),
        CJournalDb::StorageRenamed("Docs", "/d", "/e"),
    };
    for (const auto& entry : written) journal.Append(entry);
    auto read = ReadAll(journal);
    ASSERT_EQ(read.size(), 5u);
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].Str(), written[i].Str()) << i;
    EXPECT_EQ(read[1].size, -1);
    EXPECT_EQ(read[2].path, "");
    EXPECT_EQ(read[2].nodeId, NodeIdFromInt(0x30));
    EXPECT_EQ(read[4].operation, CJournalDb::OpStorageVolumeRenamed);
    EXPECT_EQ(read[4].newName, "/e");
    journal.Clear();
    EXPECT_EQ(journal.Size(), 0);
}

TEST(JournalDb, TextForm) {
    EXPECT_EQ(CJournalDb::UpdateFile("Docs", "/Users/x/Docs", "/a/b.txt", 100, 5, nullptr, CSerial(7)).Str(),
              "storageName=Docs storageRoot=/Users/x/Docs OpUpdateFile /a/b.txt t=100 s=5 nodeId=0x0 oldName= "
              "newName= serial=7");
    CJournalDb::Entry odd;
    odd.operation = 14;
    EXPECT_EQ(odd.Str(), "storageName= storageRoot=   t=0 s=0 nodeId=0x0 oldName= newName= serial=0");
}

TEST(JournalDb, FolderScanIsOneGroupWholeOrNotAtAll) {
    CShareDbFixture f;
    f.Open();
    CJournalDb& journal = f.Db().JournalDb();
    {
        CDirectoryScannerResult empty;
        empty.m_Path = "/d/sub";
        journal.Append("Docs", "/d", empty);
        auto rows = ReadAll(journal);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].operation, CJournalDb::OpFolderScanBegin);
        EXPECT_EQ(rows[0].path, "/d/sub");
        EXPECT_EQ(rows[1].operation, CJournalDb::OpFolderScanEnd);
        EXPECT_EQ(rows[1].path, "/d/sub");
        journal.Clear();
    }
    CDirectoryScannerResult result;
    result.m_Path = "/d";
    result.m_Entries.PushBack(Item("f.txt", false, 12, 3));
    result.m_Entries.PushBack(Item("dir", true, 4096, 4));
    journal.Append("Docs", "/d", result);
    auto rows = ReadAll(journal);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].Str(), CJournalDb::UpdateFile("Docs", "/d", "f.txt", 77, 12, nullptr, CSerial(3)).Str());
    EXPECT_EQ(rows[2].Str(), CJournalDb::UpdateFolder("Docs", "/d", "dir", 77, nullptr, CSerial(4)).Str());
    journal.Clear();
    // A failure in the middle of the group leaves nothing of it.
    f.Exec("create trigger refuse before insert on journal when new.path='bad' begin select raise(abort, 'no'); end");
    result.m_Entries.PushBack(Item("bad", false, 1, 5));
    EXPECT_THROW(journal.Append("Docs", "/d", result), sqlite3x::database_error);
    EXPECT_EQ(journal.Size(), 0);
}

// SQLite asks the authorizer about every statement it compiles, so the inserts it is asked about
// are the insert statements prepared.
int CountJournalInserts(void* count, int action, const char* table, const char*, const char*, const char*) {
    if (action == SQLITE_INSERT && table && std::string(table) == "journal") ++*static_cast<int*>(count);
    return SQLITE_OK;
}

TEST(JournalDb, RowsOfARunShareOnePreparedInsert) {
    CShareDbFixture f;
    f.Open();
    CJournalDb& journal = f.Db().JournalDb();
    CDirectoryScannerResult result;
    result.m_Path = "/d";
    for (int i = 0; i < 500; ++i) result.m_Entries.PushBack(Item("f" + std::to_string(i), false, i, 10 + i));
    int prepared = 0;
    sqlite3_set_authorizer(f.Db().Connection().db(), &CountJournalInserts, &prepared);
    journal.Append("Docs", "/d", result);
    journal.Append(CJournalDb::StorageOffline("Docs", "/d"));
    journal.Append("Docs", "/d", result);
    sqlite3_set_authorizer(f.Db().Connection().db(), nullptr, nullptr);
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(journal.Size(), 2 * 502 + 1);
    // A new run of the database (the table made again) prepares afresh and still appends.
    f.Close();
    f.Open();
    f.Db().JournalDb().Append(CJournalDb::StorageOffline("Docs", "/d"));
    EXPECT_EQ(f.Db().JournalDb().Size(), 1);
}

}  // namespace
}  // namespace velko
