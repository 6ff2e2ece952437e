#include "Agent/sync/update/ServerUpdate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/store/FileLock.h"
#include "Agent/sync/update/testing/ServerUpdateTestSupport.h"

namespace velko::sync {
namespace {

using testing::CServerUpdateFixture;

constexpr uint32_t kNone = 0;

std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : ",") + part;
    return out;
}

std::string ReplaceIds(std::string text, long long existing, long long incoming) {
    for (auto [key, id] : {std::pair<char, long long>{'E', existing}, {'I', incoming}}) {
        for (size_t at = text.find(std::string(":") + key + ":"); at != std::string::npos;
             at = text.find(std::string(":") + key + ":"))
            text.replace(at + 1, 1, std::to_string(id));
    }
    return text;
}

// One existing row met by one incoming row, and what must come of it.
struct SCollisionCase {
    const char* label;
    // the existing row
    ESyncItemType existingType;
    int status;
    uint32_t flags;
    const char* existingId;          // null: never sent to the service
    const char* existingName;        // null: not placed locally (server name "a.txt")
    const char* existingServerName;  // null: none
    const char* existingMd5;
    long existingMtime;
    bool onDisk;
    // the incoming row
    ESyncItemType incomingType;
    const char* incomingId;
    const char* incomingName;
    const char* incomingMd5;
    long incomingMtime;
    long expectedMtime;
    long long expectedSize;
    // the outcome
    const char* error;  // the consistency error's message
    bool resultIsExisting;
    int existingStatus;  // after; -1 when the row is gone
    uint32_t existingFlags;
    uint32_t incomingFlags;  // when the incoming row was inserted
    const char* ops;         // E: the existing row's id, I: the incoming row's
};

constexpr ESyncItemType F = ITEM_TYPE_FILE;
constexpr ESyncItemType D = ITEM_TYPE_FOLDER;
constexpr uint32_t RU = FLAG_REQ_UPDATE;

const SCollisionCase kCollisions[] = {
    {"InSync, same id and md5: merged", F, InSync, kNone, "f1", "a.txt", nullptr, "m1", 10, true, F, "f1", "a.txt",
     "m1", 10, 0, -1, nullptr, true, InSync, kNone, 0, "update:E:24"},
    {"InSync, same id, other md5: waits for the download", F, InSync, kNone, "f1", "a.txt", nullptr, "m1", 10, true, F,
     "f1", "a.txt", "m2", 20, 0, -1, nullptr, true, ServerDirty, RU, 0, "update:E:0"},
    {"InSync, never sent: another file id", F, InSync, kNone, nullptr, "a.txt", nullptr, "m1", 10, true, F, "f1",
     "a.txt", "m1", 10, 0, -1, "Update of item with different fileid", true, InSync, kNone, 0, ""},
    {"InSync, other id: the incoming one takes a free name", F, InSync, kNone, "f9", "a.txt", nullptr, "m1", 10, true,
     F, "f1", "a.txt", "m1", 10, 0, -1, nullptr, false, InSync, kNone, RU, "create:I:0"},
    {"InSync folder, same id: nothing to do", D, InSync, kNone, "f1", "d", nullptr, nullptr, 10, true, D, "f1", "d",
     nullptr, 10, 0, 0, nullptr, true, InSync, kNone, 0, ""},
    {"same id, folder against file: type mismatch", D, InSync, kNone, "f1", "a.txt", nullptr, nullptr, 10, true, F,
     "f1", "a.txt", "m1", 10, 0, -1, "Item type mismatch", true, InSync, kNone, 0, ""},
    {"AgentDirty never sent, same mtime and size: merged", F, AgentDirty, FLAG_NOTIFY_DIRTY, nullptr, "a.txt", nullptr,
     nullptr, 10, true, F, "f1", "a.txt", "m1", 10, 0, -1, nullptr, true, InSync, kNone, 0, "update:E:24"},
    {"AgentDirty, change made against the local version: in place", F, AgentDirty, FLAG_NOTIFY_DIRTY, "f1", "a.txt",
     nullptr, "m1", 10, true, F, "f1", "a.txt", "m2", 20, 10, 5, nullptr, true, ServerDirty, RU, 0, "update:E:0"},
    {"AgentDirty, no expected size: conflict", F, AgentDirty, FLAG_NOTIFY_DIRTY, "f1", "a.txt", nullptr, "m1", 10,
     true, F, "f1", "a.txt", "m2", 20, 10, -1, nullptr, false, AgentDirty, FLAG_CONFLICT | FLAG_NOTIFY_DIRTY,
     RU | FLAG_CONFLICT, "update:E:0,create:I:0"},
    {"DirtyRejected never sent, other mtime: conflict", F, DirtyRejected, kNone, nullptr, "a.txt", nullptr, nullptr,
     10, true, F, "f1", "a.txt", "m2", 20, 0, -1, nullptr, false, AgentDirty, FLAG_CONFLICT | FLAG_NOTIFY_DIRTY,
     RU | FLAG_CONFLICT, "update:E:0,create:I:0"},
    {"AgentDirty folder never sent: folder merge", D, AgentDirty, kNone, nullptr, "d", nullptr, nullptr, 10, true, D,
     "f1", "d", nullptr, 10, 0, 0, nullptr, true, InSync, FLAG_MERGE, 0, "update:E:0"},
    {"AgentDirty folder, other id: both kept in conflict", D, AgentDirty, kNone, "f9", "d", nullptr, nullptr, 10, true,
     D, "f1", "d", nullptr, 10, 0, 0, nullptr, false, AgentDirty, FLAG_CONFLICT, RU | FLAG_CONFLICT,
     "update:E:0,create:I:0"},
    {"ServerDirty being renamed away: the new one waits in conflict", F, ServerDirty, FLAG_REQ_RENAME, "f9", "a.txt",
     "b.txt", "m1", 10, true, F, "f1", "a.txt", "m2", 10, 0, -1, nullptr, false, ServerDirty, FLAG_REQ_RENAME,
     RU | FLAG_CONFLICT, "create:I:0"},
    {"ServerDirty, same id: the newer version", F, ServerDirty, RU, "f1", "a.txt", nullptr, "m1", 10, true, F, "f1",
     "a.txt", "m2", 20, 0, -1, nullptr, true, ServerDirty, RU, 0, "update:E:0"},
    {"PendingUpdate with missing and local copy: flags reduced", F, PendingUpdate, FLAG_MISSING | FLAG_LOCAL_COPY,
     "f1", "a.txt", nullptr, "m1", 10, true, F, "f1", "a.txt", "m2", 20, 0, -1, nullptr, true, ServerDirty, RU, 0,
     "update:E:0"},
    {"AgentObsolete: replaced", F, AgentObsolete, kNone, "f1", "a.txt", nullptr, "m1", 10, true, F, "f1", "a.txt",
     "m2", 20, 0, -1, nullptr, false, -1, 0, RU, "delete:E:0,create:I:0"},
    {"NewPlaceholder: filled in", F, NewPlaceholder, kNone, nullptr, "a.txt", nullptr, nullptr, 10, false, F, "f1",
     "a.txt", "m2", 20, 0, -1, nullptr, true, ServerDirty, RU, 0, "update:E:0"},
    {"PendingDelete on disk, same content: merged", F, PendingDelete, kNone, "f1", "a.txt", nullptr, "m1", 10, true, F,
     "f1", "a.txt", "m1", 20, 0, -1, nullptr, true, InSync, kNone, 0, "update:E:24"},
    {"PendingDelete in the trash, same name: takes the version", F, PendingDelete, kNone, "f1", "a.txt", nullptr, "m1",
     10, false, F, "f1", "a.txt", "m1", 20, 0, -1, nullptr, true, ServerDirty, RU, 0, "update:E:0"},
    {"PendingDelete, name equal in letter case only", F, PendingDelete, kNone, "f9", "A.TXT", nullptr, "m1", 10, false,
     F, "f1", "a.txt", "m2", 20, 0, -1, nullptr, true, ServerDirty, RU | FLAG_REQ_RENAME, 0, "update:E:0"},
    {"PendingDelete, same id under another name: forgets its server side", F, PendingDelete, kNone, "f1", "old.txt",
     nullptr, "m1", 10, false, F, "f1", "a.txt", "m2", 20, 0, -1, nullptr, false, PendingDelete, kNone, RU,
     "update:E:0,create:I:0"},
    {"PendingDelete never placed: replaced", F, PendingDelete, kNone, "f1", nullptr, nullptr, "m1", 10, false, F, "f1",
     "a.txt", "m2", 20, 0, -1, nullptr, false, -1, 0, RU, "delete:E:0,create:I:0"},
    {"unknown status: already exists", F, 9, kNone, "f1", "a.txt", nullptr, "m1", 10, true, F, "f1", "a.txt", "m2", 20,
     0, -1, "Request create item which already exists", true, 9, kNone, 0, ""},
    {"InSync, names equal in letter case only: merged, renamed", F, InSync, kNone, "f1", "a.txt", nullptr, "m1", 10,
     true, F, "f1", "A.txt", "m1", 10, 0, -1, nullptr, true, ServerDirty, FLAG_REQ_RENAME, 0, "update:E:24"},
};

class CollisionTest : public ::testing::TestWithParam<SCollisionCase> {};

TEST_P(CollisionTest, CreateItemResolvesTheCollisionByTheExistingStatus) {
    const SCollisionCase& c = GetParam();
    CServerUpdateFixture f;
    const long long parent = f.m_Project->id();
    if (c.onDisk && c.existingName) f.WriteFile(std::string("P/") + c.existingName, "hello");

    long long existingId = 0, resultId = 0, incomingId = 0, rowsBefore = 0, rowsAfter = 0;
    std::string error, ops;
    CSyncItemPtr existingAfter, result;
    f.Run([&] {
        CSyncItemPtr existing = f.AddRow(parent, c.existingType, c.existingName ? c.existingName : "a.txt",
                                         ESyncItemStatus(c.status), c.flags, c.existingId, c.existingMd5,
                                         c.existingMtime);
        if (!c.existingName) {
            existing->set_name_null();
            existing->set_server_name("a.txt");
        }
        if (c.existingServerName) existing->set_server_name(c.existingServerName);
        f.E().ItemsDb().Update(existing.Get(), NO_SYNC_OPERATION);
        existingId = existing->id();

        CSyncItemPtr incoming(new CSyncItem(parent, c.incomingType, ServerDirty, c.incomingName, c.incomingId, "2",
                                            EItemPermissions(PERM_SUBSCRIBED + PERM_PROJECT_UPDATE), RU, 0));
        incoming->set_mtime(c.incomingMtime);
        incoming->set_size(c.incomingType == ITEM_TYPE_FILE ? 5 : 0);
        if (c.incomingMd5) incoming->set_md5(c.incomingMd5);
        rowsBefore = f.CountRows();
        f.m_Recorder.m_Seen.clear();
        try {
            result = f.Update().CreateItem(incoming.Get(), c.expectedMtime, c.expectedSize, "");
        } catch (const CFileExistsError&) {
            error = "unexpected CFileExistsError";
        } catch (const CConsistencyError& e) {
            error = e.Message();
            EXPECT_EQ(existingId, e.ItemId());
        }
        ops = Join(f.m_Recorder.m_Seen);
        incomingId = incoming->IsPresent(CSyncItem::COL_ID) ? incoming->id() : 0;
        if (result) resultId = result->id();
        existingAfter = f.E().ItemsDb().Load(existingId);
        if (result) result = f.Load(resultId);
        rowsAfter = f.CountRows();
    });

    EXPECT_EQ(c.error ? c.error : "", error);
    EXPECT_EQ(ReplaceIds(c.ops, existingId, incomingId), ops);
    if (c.existingStatus < 0) {
        EXPECT_FALSE(existingAfter);
    } else {
        ASSERT_TRUE(existingAfter);
        EXPECT_EQ(c.existingStatus, int(existingAfter->status())) << existingAfter->Dump();
        EXPECT_EQ(FlagsString(c.existingFlags), FlagsString(existingAfter->flags())) << existingAfter->Dump();
    }
    if (c.error) {
        EXPECT_EQ(rowsBefore, rowsAfter);
        return;
    }
    ASSERT_TRUE(result);
    if (c.resultIsExisting) {
        EXPECT_EQ(existingId, resultId);
        EXPECT_EQ(rowsBefore, rowsAfter);
        if (c.existingType == ITEM_TYPE_FILE && c.incomingId && c.existingStatus >= 0) {
            EXPECT_EQ(c.incomingId, existingAfter->srv_file_id()) << existingAfter->Dump();
        }
    } else {
        EXPECT_NE(existingId, resultId);
        EXPECT_EQ(incomingId, resultId);
        EXPECT_EQ(FlagsString(c.incomingFlags), FlagsString(result->flags())) << result->Dump();
        EXPECT_EQ(c.existingStatus < 0 ? rowsBefore : rowsBefore + 1, rowsAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, CollisionTest, ::testing::ValuesIn(kCollisions),
                         [](const ::testing::TestParamInfo<SCollisionCase>& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// A folder row that the collision rules would replace while rows still lie below it, or whose
// server id comes back for an item under itself.
struct SReplacedFolderCase {
    const char* label;
    int status;               // the existing folder "d", server file id "d1", one file below it
    bool placed;              // false: no local name, server name "d"
    ESyncItemType incomingType;
    const char* incomingId;
    bool underExisting;       // the incoming item is announced inside the existing folder
    const char* error;
    bool existingKept;
};

const SReplacedFolderCase kReplacedFolders[] = {
    {"pending delete never placed, same id: kept for the row below", PendingDelete, false, D, "d1", false, nullptr,
     true},
    {"pending delete never placed, file of the same name: kept", PendingDelete, false, F, "f7", false, nullptr, true},
    {"obsolete, same id: kept for the row below", AgentObsolete, true, D, "d1", false, nullptr, true},
    {"pending delete never placed, announced inside itself", PendingDelete, false, D, "d1", true,
     "Sync item parent cycle", true},
    {"obsolete, announced inside itself", AgentObsolete, true, D, "d1", true, "Sync item parent cycle", true},
    {"placeholder folder met by a file of its name: stays a folder", NewPlaceholder, true, F, "f7", false, nullptr,
     true},
    {"file announced inside itself: type mismatch", PendingDelete, false, F, "d1", true, "Item type mismatch", true},
};

class ReplacedFolderTest : public ::testing::TestWithParam<SReplacedFolderCase> {};

TEST_P(ReplacedFolderTest, NoRowIsLeftOutsideItsProject) {
    const SReplacedFolderCase& c = GetParam();
    CServerUpdateFixture f;
    const long long project = f.m_Project->id();
    std::string error, outside, duplicate;
    long long existingId = 0, childId = 0, rowsBefore = 0, rowsAfter = 0;
    CSyncItemPtr existingAfter;
    f.Run([&] {
        CSyncItemPtr existing = f.AddRow(project, D, "d", ESyncItemStatus(c.status), kNone, "d1");
        if (!c.placed) {
            existing->set_name_null();
            existing->set_server_name("d");
            f.E().ItemsDb().Update(existing.Get(), NO_SYNC_OPERATION);
        }
        existingId = existing->id();
        childId = f.AddRow(existingId, F, "x.txt", ServerDirty, RU, "f5", "m1")->id();
        const long long parent = c.underExisting ? existingId : project;
        CSyncItemPtr incoming(new CSyncItem(parent, c.incomingType, ServerDirty, "d", c.incomingId, "2",
                                            EItemPermissions(PERM_SUBSCRIBED + PERM_PROJECT_UPDATE), RU, 0));
        incoming->set_mtime(20);
        incoming->set_size(c.incomingType == ITEM_TYPE_FILE ? 5 : 0);
        rowsBefore = f.CountRows();
        try {
            f.Update().CreateItem(incoming.Get(), 0, -1, "");
        } catch (const CConsistencyError& e) {
            error = e.Message();
        }
        rowsAfter = f.CountRows();
        existingAfter = f.Load(existingId);
        sqlite3x::sqlite3_command orphans(f.E().SyncDb(),
                                          "select id from sync_items c where parent_id!=0 and not exists "
                                          "(select 1 from sync_items p where p.id=c.parent_id)");
        sqlite3x::sqlite3_reader reader = orphans.executereader();
        if (reader.read()) outside = std::to_string(reader.getint64(0));
        sqlite3x::sqlite3_command twice(f.E().SyncDb(),
                                        "select srv_file_id from sync_items where srv_file_id is not null "
                                        "group by srv_file_id having count(*) > 1");
        sqlite3x::sqlite3_reader again = twice.executereader();
        if (again.read()) duplicate = again.getstring(0);
    });
    EXPECT_EQ(c.error ? c.error : "", error);
    EXPECT_EQ("", outside);
    EXPECT_EQ("", duplicate);
    ASSERT_EQ(c.existingKept, bool(existingAfter));
    if (existingAfter) {
        EXPECT_TRUE(existingAfter->IsFolder()) << existingAfter->Dump();
    }
    EXPECT_EQ(rowsBefore + (c.error ? 0 : 1), rowsAfter);
    if (!c.error) {
        // The row below keeps its parent; the replaced folder no longer claims the server's item.
        EXPECT_EQ(existingId, f.Load(childId)->parent_id());
        if (std::string(c.incomingId) == "d1") {
            EXPECT_FALSE(existingAfter->has_srv_file_id()) << existingAfter->Dump();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplacedFolderTest, ::testing::ValuesIn(kReplacedFolders),
                         [](const ::testing::TestParamInfo<SReplacedFolderCase>& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

SServerCreateFile Download(CSyncItem* parent, const std::string& id, const std::string& name, long mtime,
                           long long size, const std::string& md5) {
    SServerCreateFile r;
    r.m_RootId = 7;
    r.m_Parent = parent;
    r.m_ServerFileId = id;
    r.m_ServerLut = "3";
    r.m_Name = name;
    r.m_Size = size;
    r.m_Mtime = mtime;
    r.m_Md5 = md5;
    r.m_LastModUserId = 77;
    return r;
}

TEST(ServerUpdateTest, DownloadOverANeverUploadedFileOfTheSameMtimeAndSizeMergesWithoutDownload) {
    CServerUpdateFixture f;
    f.Run([&] {
        CSyncItemPtr local = f.AddRow(f.m_Project->id(), F, "a.txt", AgentDirty, FLAG_NOTIFY_DIRTY, nullptr, nullptr,
                                      100, 5);
        CSyncItemPtr result = f.Update().CreateFile(Download(f.m_Project.Get(), "f1", "a.txt", 100, 5, "m1"));
        ASSERT_TRUE(result);
        EXPECT_EQ(local->id(), result->id());
        CSyncItemPtr row = f.Load(local->id());
        EXPECT_EQ(InSync, row->status());
        EXPECT_EQ(0u, row->flags());
        EXPECT_EQ("f1", row->srv_file_id());
        EXPECT_EQ("3", row->srv_lut());
        EXPECT_EQ("m1", row->md5());
        EXPECT_EQ(77, row->srv_last_mod_user_id());
        EXPECT_EQ("<none>", f.Attribute(*row, "file-download"));
        EXPECT_EQ(2, f.CountRows());
    });
}

TEST(ServerUpdateTest, DownloadOverANeverUploadedFileOfAnotherMtimeMakesAConflict) {
    CServerUpdateFixture f;
    f.Run([&] {
        CSyncItemPtr local = f.AddRow(f.m_Project->id(), F, "a.txt", AgentDirty, FLAG_NOTIFY_DIRTY, nullptr, nullptr,
                                      100, 5);
        CSyncItemPtr result = f.Update().CreateFile(Download(f.m_Project.Get(), "f1", "a.txt", 101, 5, "m1"));
        ASSERT_TRUE(result);
        EXPECT_NE(local->id(), result->id());
        CSyncItemPtr row = f.Load(local->id());
        EXPECT_EQ(AgentDirty, row->status());
        EXPECT_EQ(uint32_t(FLAG_CONFLICT | FLAG_NOTIFY_DIRTY), row->flags());
        EXPECT_FALSE(row->has_srv_file_id());
        CSyncItemPtr server = f.Load(result->id());
        EXPECT_EQ(ServerDirty, server->status());
        EXPECT_EQ(uint32_t(FLAG_REQ_UPDATE | FLAG_CONFLICT), server->flags());
        EXPECT_FALSE(server->has_name());
        EXPECT_EQ("a.txt", server->server_name());
        EXPECT_EQ("2:m11:30:101:5:7:0:", f.Attribute(*server, "file-download"));
    });
}

TEST(ServerUpdateTest, ChangeMadeAgainstTheLocalVersionUpdatesInPlaceAndMinusOneSizeNeverQualifies) {
    struct SCase {
        long long expectedSize;
        bool inPlace;
    };
    for (const SCase& c : {SCase{5, true}, SCase{-1, false}}) {
        SCOPED_TRACE(c.expectedSize);
        CServerUpdateFixture f;
        f.Run([&] {
            CSyncItemPtr local =
                f.AddRow(f.m_Project->id(), F, "a.txt", AgentDirty, FLAG_NOTIFY_DIRTY, "f1", "m0", 100, 5);
            SServerCreateFile request = Download(f.m_Project.Get(), "f1", "a.txt", 200, 9, "m1");
            request.m_ExpectedMtime = 100;
            request.m_ExpectedSize = c.expectedSize;
            CSyncItemPtr result = f.Update().CreateFile(request);
            CSyncItemPtr row = f.Load(local->id());
            if (c.inPlace) {
                EXPECT_EQ(local->id(), result->id());
                EXPECT_EQ(ServerDirty, row->status());
                EXPECT_EQ(uint32_t(FLAG_REQ_UPDATE), row->flags());
                EXPECT_EQ("2:m11:30:200:9:7:0:", f.Attribute(*row, "file-download"));
                EXPECT_EQ(2, f.CountRows());
            } else {
                EXPECT_NE(local->id(), result->id());
                EXPECT_EQ(AgentDirty, row->status());
                EXPECT_EQ(uint32_t(FLAG_CONFLICT | FLAG_NOTIFY_DIRTY), row->flags());
                EXPECT_EQ(3, f.CountRows());
            }
        });
    }
}

TEST(ServerUpdateTest, SetServerDirtyKeepsALocalRenameAsNotifyRenameAndReportsMissingOnce) {
    struct SCase {
        uint32_t incomingFlags;
        uint32_t expected;
    };
    const SCase cases[] = {
        {FLAG_REQ_UPDATE, FLAG_REQ_UPDATE | FLAG_NOTIFY_RENAME},
        {FLAG_REQ_UPDATE | FLAG_REQ_RENAME, FLAG_REQ_UPDATE | FLAG_REQ_RENAME},
    };
    for (const SCase& c : cases) {
        CServerUpdateFixture f;
        f.Run([&] {
            CSyncItemPtr local = f.AddRow(f.m_Project->id(), F, "mine.txt", InSync,
                                          FLAG_NOTIFY_RENAME | FLAG_MISSING | FLAG_MERGE | FLAG_CONFLICT, "f1", "m0");
            local->set_server_name("old.txt");
            f.E().ItemsDb().Update(local.Get(), NO_SYNC_OPERATION);
            f.E().ItemsDb().SetAttribute(*local, "local-copy", "D3:abc12:5:0:1:");
            CSyncItemPtr incoming(new CSyncItem(f.m_Project->id(), F, ServerDirty, "new.txt", "f1", "4",
                                                PERM_SUBSCRIBED, c.incomingFlags, 0));
            CServerUpdate update = f.Update();
            EXPECT_FALSE(update.MissingContent());
            update.SetServerDirty(local.Get(), incoming.Get());
            EXPECT_TRUE(update.MissingContent());
            CSyncItemPtr row = f.Load(local->id());
            EXPECT_EQ(ServerDirty, row->status());
            EXPECT_EQ(FlagsString(c.expected | FLAG_CONFLICT), FlagsString(row->flags()));
            EXPECT_EQ("mine.txt", row->name());
            EXPECT_EQ("new.txt", row->server_name());
            EXPECT_EQ("4", row->srv_lut());
            EXPECT_EQ("<none>", f.Attribute(*row, "local-copy"));
        });
    }
}

TEST(ServerUpdateTest, ANewFolderUnderAParentWithoutDownloadsAsksForUpdateInformationOnce) {
    CServerUpdateFixture f;
    long long childCount = -1, parentCount = -1;
    f.Run([&] { f.E().FolderStatusDb().UpdateDownloadCount(f.m_Project->id(), 0, 0); });
    const std::string asked = "Request update info details=1";
    f.m_Engine.m_Log.Clear();
    f.Run([&] {
        CSyncItemPtr folder =
            f.Update().CreateFolder(f.m_Project.Get(), "d1", 50, "Sub", EItemPermissions(PERM_SUBSCRIBED), 3);
        childCount = f.E().FolderStatusDb().GetDownloadCount(folder->id());
        EXPECT_EQ(ServerDirty, folder->status());
        EXPECT_EQ(uint32_t(FLAG_REQ_UPDATE), folder->flags());
    });
    EXPECT_EQ(3, childCount);
    EXPECT_EQ(f.m_Engine.m_Log.Count(asked, 3), 1u);

    // A folder with nothing to download counts its parent down instead, and asks nothing.
    f.m_Engine.m_Log.Clear();
    f.Run([&] {
        f.E().FolderStatusDb().UpdateDownloadCount(f.m_Project->id(), 2, 100);
        f.Update().CreateFolder(f.m_Project.Get(), "d2", 50, "Empty", EItemPermissions(PERM_SUBSCRIBED), 0);
        parentCount = f.E().FolderStatusDb().GetDownloadCount(f.m_Project->id());
    });
    EXPECT_EQ(1, parentCount);
    EXPECT_EQ(f.m_Engine.m_Log.Count(asked, 3), 0u);
}

TEST(ServerUpdateTest, FolderAndFileNamesFromTheServiceKeepTheirBytesAndFilteredParentsPassTheFlagOn) {
    CServerUpdateFixture f;
    f.Run([&] {
        // A name that is not NFC stays as sent: Linux file names are bytes.
        const std::string decomposed = "Cafe\xcc\x81";
        CSyncItemPtr folder =
            f.Update().CreateFolder(f.m_Project.Get(), "d1", 50, decomposed, EItemPermissions(PERM_SUBSCRIBED), 1);
        EXPECT_EQ(decomposed, folder->server_name());
        EXPECT_EQ(0u, folder->content_flags() & CONTENT_FLAG_FILTER);

        folder->SetContentFlag(CONTENT_FLAG_FILTER);
        f.E().ItemsDb().Update(folder.Get(), NO_SYNC_OPERATION);
        CSyncItemPtr sub =
            f.Update().CreateFolder(folder.Get(), "d2", 50, "Sub", EItemPermissions(PERM_SUBSCRIBED), 1);
        EXPECT_NE(0u, sub->content_flags() & CONTENT_FLAG_FILTER);
    });
}

TEST(ServerUpdateTest, CreateConflictMovesTheLockToTheIncomingRow) {
    CServerUpdateFixture f;
    f.Run([&] {
        CSyncItemPtr local = f.AddRow(f.m_Project->id(), F, "a.txt", AgentDirty, FLAG_NOTIFY_DIRTY, "f1", "m0");
        CFileLock lock(local->id(), 55, 9, "holder@example.com", 1000, 900, "edit", "details", FILE_LOCK_LOCKED);
        lock.Create(f.E().SyncDb());
        local->set_lock_id(55);
        f.E().ItemsDb().Update(local.Get(), NO_SYNC_OPERATION);

        CSyncItemPtr incoming(new CSyncItem(f.m_Project->id(), F, ServerDirty, "a.txt", "f1", "4", PERM_SUBSCRIBED,
                                            FLAG_REQ_UPDATE, 0));
        CSyncItemPtr result = f.Update().CreateConflict(local.Get(), incoming.Get());
        CSyncItemPtr row = f.Load(local->id());
        EXPECT_FALSE(row->has_lock_id());
        EXPECT_FALSE(row->has_srv_file_id());
        CSyncItemPtr server = f.Load(result->id());
        EXPECT_EQ(55, server->lock_id());
        CFileLock moved(f.E().SyncDb(), server->id());
        EXPECT_EQ(55, moved.lock_id());
        EXPECT_EQ("holder@example.com", moved.holder());
        EXPECT_EQ(9, moved.holder_id());
    });
}

TEST(ServerUpdateTest, CreateConflictOverALockIdWithoutItsRecordStillAppliesTheVersion) {
    CServerUpdateFixture f;
    f.Run([&] {
        CSyncItemPtr local = f.AddRow(f.m_Project->id(), F, "a.txt", AgentDirty, FLAG_NOTIFY_DIRTY, "f1", "m0");
        local->set_lock_id(56);
        f.E().ItemsDb().Update(local.Get(), NO_SYNC_OPERATION);
        CSyncItemPtr incoming(new CSyncItem(f.m_Project->id(), F, ServerDirty, "a.txt", "f1", "4", PERM_SUBSCRIBED,
                                            FLAG_REQ_UPDATE, 0));
        CSyncItemPtr result = f.Update().CreateConflict(local.Get(), incoming.Get());
        ASSERT_TRUE(result);
        EXPECT_FALSE(f.Load(local->id())->has_lock_id());
        CSyncItemPtr server = f.Load(result->id());
        EXPECT_FALSE(server->has_lock_id());
        EXPECT_EQ(uint32_t(FLAG_REQ_UPDATE | FLAG_CONFLICT), server->flags());
    });
    EXPECT_EQ(1u, f.m_Engine.m_Log.Count("Sync conflict: no lock record for lock id 56", 1));
}

TEST(ServerUpdateTest, CommitItemCreatedTakesThePendingVersionAndNamesTheWayTheContentCame) {
    struct SCase {
        const char* label;
        uint32_t flags;
        uint32_t contentFlags;
        const char* attribute;
        int operation;
        const char* md5;  // after; null: NULL
        const char* signature;
    };
    const SCase cases[] = {
        {"downloaded", FLAG_REQ_UPDATE, 0, "3:new1:73:sig1:5:3:2:k1", SRV_FILE_UPDATED, "new", "sig"},
        {"copied", FLAG_LOCAL_COPY, CONTENT_FLAG_ORIGIN, "3:new1:73:sig1:5:3:0:", SRV_FILE_COPIED, "new", "sig"},
        {"attribute cut short keeps md5 and signature", FLAG_REQ_UPDATE, 0, "3:new1:73:sig1:5:3:", SRV_FILE_UPDATED,
         "old", "oldsig"},
        {"filtered: nothing fetched", FLAG_REQ_UPDATE, CONTENT_FLAG_FILTER, "3:new1:73:sig1:5:3:0:", SRV_FILE_UPDATED,
         nullptr, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        CServerUpdateFixture f;
        f.Run([&] {
            CSyncItemPtr item = f.AddRow(f.m_Project->id(), F, "a.txt", PendingUpdate, c.flags, "f1", "old");
            item->set_signature("oldsig");
            item->set_content_flags(c.contentFlags);
            f.E().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
            f.E().ItemsDb().SetAttribute(*item, "file-download", c.attribute);
            f.E().ItemsDb().SetAttribute(*item, "local-copy", "F3:new4:5:0:1:");
            f.m_Recorder.m_Seen.clear();
            f.Update().CommitItemCreated(item.Get());
            CSyncItemPtr row = f.Load(item->id());
            EXPECT_EQ(InSync, row->status());
            EXPECT_EQ(0u, row->flags());
            EXPECT_EQ(0u, row->content_flags() & CONTENT_FLAG_ORIGIN);
            EXPECT_EQ(c.md5 != nullptr, row->has_md5());
            if (c.md5) {
                EXPECT_EQ(c.md5, row->md5());
            }
            EXPECT_EQ(c.signature != nullptr, row->has_signature());
            if (c.signature) {
                EXPECT_EQ(c.signature, row->signature());
            }
            if (c.contentFlags & CONTENT_FLAG_FILTER) {
                EXPECT_EQ(c.attribute, f.Attribute(*row, "file-download"));
            } else {
                EXPECT_EQ("<none>", f.Attribute(*row, "file-download"));
                EXPECT_EQ("<none>", f.Attribute(*row, "local-copy"));
            }
            ASSERT_FALSE(f.m_Recorder.m_Seen.empty());
            EXPECT_EQ("update:" + std::to_string(item->id()) + ":" + std::to_string(c.operation),
                      f.m_Recorder.m_Seen.front());
        });
    }
}

TEST(ServerUpdateTest, CommitItemCreatedOfAFolderTakesTheServerNameAsLocalName) {
    CServerUpdateFixture f;
    f.Run([&] {
        CSyncItemPtr folder =
            f.Update().CreateFolder(f.m_Project.Get(), "d1", 50, "Sub", EItemPermissions(PERM_SUBSCRIBED), 0);
        f.m_Recorder.m_Seen.clear();
        f.Update().CommitItemCreated(folder.Get());
        CSyncItemPtr row = f.Load(folder->id());
        EXPECT_EQ(InSync, row->status());
        EXPECT_EQ("Sub", row->name());
        EXPECT_FALSE(row->has_server_name());
        EXPECT_EQ("update:" + std::to_string(folder->id()) + ":" + std::to_string(SRV_FOLDER_CREATE),
                  Join(f.m_Recorder.m_Seen));
    });
}

TEST(ServerUpdateTest, ImportItemTakesTheDiskStateAndIsRememberedAsUpdated) {
    CServerUpdateFixture f;
    f.Run([&] {
        CSyncItemPtr item(new CSyncItem(f.m_Project->id(), F, InSync, "listed.txt", "f5", "1", PERM_SUBSCRIBED, 0, 0));
        CDirectoryEntry entry;
        entry.m_Name = "listed.txt";
        entry.m_ModificationTime = 1234;
        entry.m_Size = 42;
        entry.m_Inode = 9001;
        f.m_Recorder.m_Seen.clear();
        f.Update().ImportItem(item.Get(), entry);
        CSyncItemPtr row = f.Load(item->id());
        EXPECT_EQ("listed.txt", row->name());
        EXPECT_FALSE(row->has_server_name());
        EXPECT_EQ(1234, row->mtime());
        EXPECT_EQ(42, row->size());
        EXPECT_EQ(9001, row->node_id());
        ASSERT_FALSE(f.m_Recorder.m_Seen.empty());
        EXPECT_EQ("create:" + std::to_string(item->id()) + ":" + std::to_string(CL_FILE_IMPORTED),
                  f.m_Recorder.m_Seen.front());
    });
}

// Which predicate recognises which row.
struct SPredicateCase {
    const char* label;
    ESyncItemType type;
    bool top;  // a project root folder
    ESyncItemStatus status;
    uint32_t flags;
    uint32_t contentFlags;
    bool hasName;
    // expected: folder create, download, regular copy, vfs copy, file delete, folder delete, rename, map name
    const char* expected;
};

const SPredicateCase kPredicates[] = {
    {"new folder", D, false, ServerDirty, FLAG_REQ_UPDATE, 0, false, "10000000"},
    {"new project root folder", D, true, ServerDirty, FLAG_REQ_UPDATE, 0, false, "00000000"},
    {"file to download", F, false, ServerDirty, FLAG_REQ_UPDATE, 0, false, "01000000"},
    {"file downloading", F, false, PendingUpdate, 0, 0, true, "01000000"},
    {"file to copy", F, false, ServerDirty, FLAG_LOCAL_COPY, 0, true, "00100000"},
    {"file to delete", F, false, PendingDelete, 0, 0, true, "00001000"},
    {"unsubscribed file", F, false, PendingDelete, FLAG_UNSUBSCRIBE, 0, true, "00000000"},
    {"folder to delete", D, false, PendingDelete, FLAG_UNSUBSCRIBE, 0, true, "00000100"},
    {"rename", F, false, InSync, FLAG_REQ_RENAME, CONTENT_FLAG_MAP_NAME, true, "00000010"},
    {"name to report", F, false, InSync, 0, CONTENT_FLAG_MAP_NAME, true, "00000001"},
    {"name to report, not placed", F, false, InSync, 0, CONTENT_FLAG_MAP_NAME, false, "00000000"},
    {"nothing waits", F, false, InSync, 0, 0, true, "00000000"},
};

TEST(ServerUpdateTest, PredicatesRecogniseTheRowsAServerChangeWaitsOn) {
    CServerUpdateFixture f;
    for (const SPredicateCase& c : kPredicates) {
        SCOPED_TRACE(c.label);
        std::string got;
        f.Run([&] {
            CSyncItemPtr item = f.AddRow(c.top ? 0 : f.m_Project->id(), c.type, std::string("x-") + c.label, c.status,
                                         c.flags, "f-pred");
            item->set_content_flags(c.contentFlags);
            if (!c.hasName) {
                item->set_name_null();
                item->set_server_name(std::string("x-") + c.label);
            }
            f.E().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
            bool (*const predicates[])(CCommandContext&) = {
                IsFolderCreateRequest, IsFileDownloadRequest, IsRegularFileCopyRequest, IsVfsFileCopyRequest,
                IsFileDeleteRequest,   IsFolderDeleteRequest, IsItemRenameRequest,      IsMapLocalNameUpdate};
            for (auto predicate : predicates) {
                CCommandContext context(&f.E(), item->id());
                got += predicate(context) ? '1' : '0';
            }
            f.E().ItemsDb().Delete(item.Get(), NO_SYNC_OPERATION);
        });
        EXPECT_EQ(c.expected, got);
    }
}

}  // namespace
}  // namespace velko::sync
