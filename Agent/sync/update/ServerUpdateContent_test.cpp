#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Agent/sync/files/DeletedFile.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "Agent/sync/update/testing/ServerUpdateTestSupport.h"

namespace velko::sync {
namespace {

using testing::CServerUpdateFixture;

constexpr ESyncItemType kFile = ITEM_TYPE_FILE;

const char kDownloadGolden[] = "3:abc1:70:100:5:3:0:";
const char kLocalCopyGolden[] = "D3:abc12:5:0:1:";

TEST(ContentAttributesTest, EncodingsMatchTheGoldenTextsByteForByte) {
    SFileDownloadAttr download;
    download.m_Md5 = "abc";
    download.m_Lut = "7";
    download.m_Mtime = 100;
    download.m_Size = 5;
    download.m_RootId = 3;
    EXPECT_EQ(kDownloadGolden, Encode(download));

    LocalCopyAttr copy;
    copy.m_Kind = 'D';
    copy.m_Md5 = "abc";
    copy.m_SourceId = 12;
    copy.m_Size = 5;
    copy.m_TrashFallback = true;
    EXPECT_EQ(kLocalCopyGolden, Encode(copy));

    LocalCopyAttr read;
    ASSERT_TRUE(Decode(kLocalCopyGolden, read));
    EXPECT_EQ('D', read.m_Kind);
    EXPECT_EQ("abc", read.m_Md5);
    EXPECT_EQ(12, read.m_SourceId);
    EXPECT_EQ(5, read.m_Size);
    EXPECT_EQ("", read.m_Signature);
    EXPECT_TRUE(read.m_TrashFallback);
    ASSERT_TRUE(Decode("F2:mm40:7:3:sig0:", read));
    EXPECT_EQ('F', read.m_Kind);
    EXPECT_EQ(40, read.m_SourceId);
    EXPECT_EQ("sig", read.m_Signature);
    EXPECT_FALSE(read.m_TrashFallback);
}

TEST(ContentAttributesTest, EveryTextCutShortReadsAsAbsentWithItsLogLine) {
    CServerUpdateFixture f;
    const std::string download = kDownloadGolden;
    const std::string copy = kLocalCopyGolden;
    f.Run([&] {
        CSyncItemPtr item = f.AddRow(f.m_Project->id(), kFile, "a.txt", ServerDirty, FLAG_REQ_UPDATE, "f1", "m1");
        f.E().ItemsDb().SetAttribute(*item, "file-download", download);
        const SFileDownloadAttr whole = FileDownloadParams(f.E().ItemsDb(), *item);
        EXPECT_TRUE(whole.m_Valid);
        EXPECT_EQ("abc", whole.m_Md5);
        EXPECT_EQ("7", whole.m_Lut);
        EXPECT_EQ(100, whole.m_Mtime);
        EXPECT_EQ(5, whole.m_Size);
        EXPECT_EQ(3, whole.m_RootId);
        for (size_t length = 1; length < download.size(); ++length) {
            const std::string cut = download.substr(0, length);
            f.E().ItemsDb().SetAttribute(*item, "file-download", cut);
            f.m_Engine.m_Log.Clear();
            EXPECT_FALSE(f.Update().FileDownloadParams(item.Get()).m_Valid) << cut;
            EXPECT_EQ(1u, f.m_Engine.m_Log.Count("Failed to decode file download attribute: " + cut, 1)) << cut;
        }
    });
    for (size_t length = 1; length < copy.size(); ++length) {
        const std::string cut = copy.substr(0, length);
        LocalCopyAttr read;
        f.m_Engine.m_Log.Clear();
        EXPECT_FALSE(Decode(cut, read)) << cut;
        EXPECT_EQ(1u, f.m_Engine.m_Log.Count("Failed to decode local copy attribute: " + cut, 1)) << cut;
    }
    LocalCopyAttr read;
    EXPECT_FALSE(Decode("", read));
}

// A pending download of content "mm" (5 bytes) with two trash files and two synced files of that
// content.
class LocalCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        f.Run([&] {
            m_Item = f.AddRow(f.m_Project->id(), kFile, "want.txt", ServerDirty, FLAG_REQ_UPDATE | FLAG_MISSING, "f1");
            SFileDownloadAttr attr;
            attr.m_Md5 = "mm";
            attr.m_Lut = "2";
            attr.m_Mtime = 100;
            attr.m_Size = 5;
            attr.m_RootId = f.m_RootId;
            f.E().ItemsDb().SetAttribute(*m_Item, "file-download", Encode(attr));
            m_Trash1 = AddTrash("t1");
            m_Trash2 = AddTrash("t2");
            m_Synced1 = f.AddRow(f.m_Project->id(), kFile, "s1.txt", InSync, 0, "f2", "mm")->id();
            m_Synced2 = f.AddRow(f.m_Project->id(), kFile, "s2.txt", ServerDirty, FLAG_REQ_UPDATE, "f3", "mm")->id();
        });
    }
    long long AddTrash(const std::string& name) {
        CDeletedFile row;
        row.set_name(name);
        row.set_original_path(f.m_RootPath + "/P/" + name);
        row.set_mtime(1);
        row.set_size(5);
        row.set_md5("mm");
        row.set_signature("sig-" + name);
        row.set_root_id(f.m_RootId);
        row.Create(f.E().SyncDb());
        return row.id();
    }
    // "t1", "t2", "s1", "s2" (with "!" when not ready, "m" when movable), or "none".
    std::string Next(bool next) {
        std::string out;
        f.Run([&] {
            const SLocalCopySource source = f.Update().LocalCopySource(m_Item.Get(), next);
            if (!source.m_Found) {
                out = "none";
                return;
            }
            EXPECT_EQ(100, source.m_Mtime);
            EXPECT_EQ(5, source.m_Size);
            const std::string name = source.m_Path.substr(source.m_Path.rfind('/') + 1);
            out = name.substr(0, 2) + (source.m_Ready ? "" : "!") + (source.m_Movable ? "m" : "");
        });
        return out;
    }
    void SetCandidate(const std::string& text) {
        f.Run([&] { f.E().ItemsDb().SetAttribute(*m_Item, "local-copy", text); });
    }

    CServerUpdateFixture f;
    CSyncItemPtr m_Item;
    long long m_Trash1 = 0, m_Trash2 = 0, m_Synced1 = 0, m_Synced2 = 0;
};

TEST_F(LocalCopyTest, ResolveLocalCopyPrefersTheTrashAndSwitchesTheItemToACopy) {
    bool resolved = false, again = true;
    std::string attribute;
    // It opens its own transaction.
    f.RunBare([&] {
        resolved = f.Update().ResolveLocalCopy(m_Item.Get());
        again = f.Update().ResolveLocalCopy(m_Item.Get());
    });
    f.RunBare([&] {
        CSyncItemPtr row = f.Load(m_Item->id());
        EXPECT_EQ(ServerDirty, row->status());
        EXPECT_EQ(uint32_t(FLAG_LOCAL_COPY), row->flags());
        attribute = f.Attribute(*row, "local-copy");
    });
    EXPECT_TRUE(resolved);
    EXPECT_FALSE(again);  // it already has a candidate
    EXPECT_EQ("D2:mm" + std::to_string(m_Trash1) + ":5:6:sig-t11:", attribute);
}

TEST_F(LocalCopyTest, ResolveLocalCopyTakesAnotherSyncedFileWhenTheTrashHasNone) {
    std::string attribute;
    f.RunBare([&] {
        f.E().SyncDb().executenonquery("delete from deleted_files");
        EXPECT_TRUE(f.Update().ResolveLocalCopy(m_Item.Get()));
        attribute = f.Attribute(*f.Load(m_Item->id()), "local-copy");
    });
    EXPECT_EQ("F2:mm" + std::to_string(m_Synced1) + ":5:0:1:", attribute);
}

TEST_F(LocalCopyTest, NextWalksTheTrashThenTheSyncedFilesAndNeverFallsBackAfterTheTrashWasExhausted) {
    f.RunBare([&] { ASSERT_TRUE(f.Update().ResolveLocalCopy(m_Item.Get())); });
    std::vector<std::string> seen{Next(false)};
    for (int i = 0; i < 5; ++i) seen.push_back(Next(true));
    EXPECT_EQ((std::vector<std::string>{"t1", "t2", "s1", "s2!", "none", "none"}), seen);
}

TEST_F(LocalCopyTest, SyncedFilesFirstFallBackToTheTrashOnce) {
    SetCandidate("F2:mm" + std::to_string(m_Synced1) + ":5:0:1:");
    std::vector<std::string> seen{Next(false)};
    for (int i = 0; i < 7; ++i) seen.push_back(Next(true));
    EXPECT_EQ((std::vector<std::string>{"s1", "s2!", "t1", "t2", "s1", "s2!", "none", "none"}), seen);
}

TEST_F(LocalCopyTest, ANewerServerVersionStartsTheSearchOverInTheTrash) {
    SetCandidate("F3:old" + std::to_string(m_Synced2) + ":9:0:0:");
    EXPECT_EQ("t1", Next(true));
}

TEST(ContentTest, MergeWithLocalFileOfTheSameSizeAndMtimeLeavesTheContentComparisonToTheUpload) {
    struct SCase {
        const char* label;
        const char* name;
        long mtime;
        long long size;
        const char* attribute;
        bool merged;
    };
    // The pending version: md5 "srv", mtime 100, size 5.
    const SCase cases[] = {
        {"plain file, other content of equal size and mtime", "a.txt", 100, 5, "3:srv1:20:100:5:1:0:", true},
        {"document with a content signature", "a.ppt", 100, 5, "3:srv1:20:100:5:1:0:", true},
        {"other mtime", "a.txt", 101, 5, "3:srv1:20:100:5:1:0:", false},
        {"other size", "a.txt", 100, 6, "3:srv1:20:100:5:1:0:", false},
        {"attribute cut short", "a.txt", 100, 5, "3:srv1:20:100:5:1:0", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        CServerUpdateFixture f;
        f.Run([&] {
            CSyncItemPtr item = f.AddRow(f.m_Project->id(), kFile, c.name, ServerDirty, FLAG_REQ_UPDATE | FLAG_CONFLICT,
                                         "f1", "old", 50, 3);
            f.E().ItemsDb().SetAttribute(*item, "file-download", c.attribute);
            CDirectoryEntry entry;
            entry.m_Name = c.name;
            entry.m_ModificationTime = c.mtime;
            entry.m_Size = c.size;
            entry.m_Inode = 77;
            f.m_Recorder.m_Seen.clear();
            EXPECT_EQ(c.merged, f.Update().MergeWithLocalFile(item.Get(), entry));
            CSyncItemPtr row = f.Load(item->id());
            if (!c.merged) {
                EXPECT_EQ(ServerDirty, row->status());
                EXPECT_TRUE(f.m_Recorder.m_Seen.empty());
                return;
            }
            // Never InSync on size and mtime alone: the upload compares the content and commits
            // an equal one without sending it.
            EXPECT_EQ(AgentDirty, row->status());
            EXPECT_EQ(uint32_t(FLAG_NOTIFY_DIRTY), row->flags());
            EXPECT_EQ("srv", row->md5());
            EXPECT_EQ(100, row->mtime());
            EXPECT_EQ(5, row->size());
            EXPECT_EQ(77, row->node_id());
            EXPECT_EQ("<none>", f.Attribute(*row, "file-download"));
            EXPECT_EQ("update:" + std::to_string(item->id()) + ":" + std::to_string(CL_FILE_MERGED),
                      f.m_Recorder.m_Seen.back());
        });
    }
}

TEST(ContentTest, RequestFileContentFetchesFilteredOrForcedFilesAndPurgeSparesLocalChanges) {
    struct SCase {
        const char* label;
        ESyncItemStatus status;
        uint32_t flags;
        uint32_t contentFlags;
        bool force;
        ESyncItemStatus statusAfter;
        uint32_t flagsAfter;
    };
    const SCase requests[] = {
        {"InSync, not filtered, not forced: nothing", InSync, 0, 0, false, InSync, 0},
        {"InSync forced: missing", InSync, FLAG_MERGE, 0, true, ServerDirty, FLAG_MISSING},
        {"InSync filtered", InSync, 0, CONTENT_FLAG_FILTER, false, ServerDirty, FLAG_MISSING},
        {"ServerDirty waiting for its download", ServerDirty, FLAG_REQ_UPDATE, CONTENT_FLAG_FILTER, false, ServerDirty,
         FLAG_REQ_UPDATE},
        {"ServerDirty renamed", ServerDirty, FLAG_REQ_RENAME, CONTENT_FLAG_FILTER, false, ServerDirty,
         FLAG_REQ_RENAME | FLAG_MISSING},
        {"AgentDirty with a local change", AgentDirty, FLAG_NOTIFY_DIRTY, CONTENT_FLAG_FILTER, false, AgentDirty,
         FLAG_NOTIFY_DIRTY},
        {"AgentDirty", AgentDirty, 0, CONTENT_FLAG_FILTER, false, AgentDirty, FLAG_MISSING},
        {"PendingDelete", PendingDelete, 0, CONTENT_FLAG_FILTER, true, PendingDelete, 0},
    };
    CServerUpdateFixture f;
    for (const SCase& c : requests) {
        SCOPED_TRACE(c.label);
        f.Run([&] {
            CSyncItemPtr item =
                f.AddRow(f.m_Project->id(), kFile, c.label, c.status, c.flags, (std::string("f-") + c.label).c_str(), "m1");
            item->set_content_flags(c.contentFlags);
            f.E().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
            f.Update().RequestFileContent(item.Get(), c.force);
            CSyncItemPtr row = f.Load(item->id());
            EXPECT_EQ(c.statusAfter, row->status());
            EXPECT_EQ(FlagsString(c.flagsAfter), FlagsString(row->flags()));
            if (c.force || c.contentFlags) {
                EXPECT_EQ(0u, row->content_flags() & CONTENT_FLAG_FILTER);
            }
        });
    }
    f.Run([&] {
        CSyncItemPtr changed =
            f.AddRow(f.m_Project->id(), kFile, "changed.pdf", AgentDirty, FLAG_NOTIFY_DIRTY, "f-changed", "m1");
        CSyncItemPtr plain = f.AddRow(f.m_Project->id(), kFile, "plain.pdf", InSync, 0, "f-plain", "m2");
        plain->set_content_flags(CONTENT_FLAG_PDF | CONTENT_FLAG_IMG | CONTENT_FLAG_MAP_NAME);
        plain->set_signature("sig");
        f.E().ItemsDb().Update(plain.Get(), NO_SYNC_OPERATION);
        f.Update().PurgeFileContent(changed.Get());
        f.Update().PurgeFileContent(plain.Get());
        CSyncItemPtr a = f.Load(changed->id()), b = f.Load(plain->id());
        EXPECT_EQ(0u, a->content_flags());
        EXPECT_EQ("m1", a->md5());
        EXPECT_EQ(uint32_t(CONTENT_FLAG_FILTER | CONTENT_FLAG_MAP_NAME), b->content_flags());
        EXPECT_FALSE(b->has_md5());
        EXPECT_FALSE(b->has_signature());
    });
}

TEST(ContentTest, SetItemPendingKeepsAnUnreadableVersionSoTheCommitKeepsTheItemsMd5) {
    CServerUpdateFixture f;
    f.Run([&] {
        CSyncItemPtr item = f.AddRow(f.m_Project->id(), kFile, "a.txt", ServerDirty, FLAG_REQ_UPDATE, "f1", "m-old");
        f.E().ItemsDb().SetAttribute(*item, "file-download", "3:new1:7");
        const std::string signature = "sig";
        f.Update().SetItemPending(item.Get(), &signature);
        CSyncItemPtr row = f.Load(item->id());
        EXPECT_EQ(PendingUpdate, row->status());
        EXPECT_EQ(0u, row->flags());
        EXPECT_EQ("3:new1:7", f.Attribute(*row, "file-download"));
        f.Update().CommitItemCreated(row.Get());
        EXPECT_EQ("m-old", f.Load(item->id())->md5());
    });
}

TEST(ContentTest, SetItemPendingStoresTheGivenOrTheCopySourcesSignature) {
    struct SCase {
        const char* label;
        const char* signature;  // given
        uint32_t flags;
        const char* expected;
    };
    const SCase cases[] = {
        {"given", "given", FLAG_REQ_UPDATE, "3:new1:75:given1:5:3:0:"},
        {"from the copy source", nullptr, FLAG_LOCAL_COPY, "3:new1:76:srcsig1:5:3:0:"},
        {"none", nullptr, FLAG_REQ_UPDATE, "3:new1:70:1:5:3:0:"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        CServerUpdateFixture f;
        f.Run([&] {
            CSyncItemPtr item = f.AddRow(f.m_Project->id(), kFile, "a.txt", ServerDirty, c.flags, "f1");
            f.E().ItemsDb().SetAttribute(*item, "file-download", "3:new1:73:old1:5:3:0:");
            f.E().ItemsDb().SetAttribute(*item, "local-copy", "F3:new4:5:6:srcsig1:");
            const std::string given = c.signature ? c.signature : "";
            f.Update().SetItemPending(item.Get(), c.signature ? &given : nullptr);
            EXPECT_EQ(c.expected, f.Attribute(*f.Load(item->id()), "file-download"));
        });
    }
}

TEST(ContentTest, ResolveWithLocalCacheItemCommitsTheWaitingServerRowWhenTheContentIsTheServers) {
    CServerUpdateFixture f;
    f.Run([&] {
        CSyncItemPtr local = f.AddRow(f.m_Project->id(), kFile, "a.txt", AgentDirty, FLAG_NOTIFY_DIRTY, nullptr, nullptr,
                                      300, 5);
        local->set_node_id(4242);
        f.E().ItemsDb().Update(local.Get(), NO_SYNC_OPERATION);
        CSyncItemPtr server = f.AddRow(f.m_Project->id(), kFile, "x", ServerDirty, FLAG_REQ_UPDATE | FLAG_CONFLICT, "f1");
        server->set_name_null();
        server->set_server_name("a.txt");
        f.E().ItemsDb().Update(server.Get(), NO_SYNC_OPERATION);
        f.E().ItemsDb().SetAttribute(*server, "file-download", "2:m11:20:100:5:3:0:");

        const std::string md5 = "m1", other = "m2";
        EXPECT_FALSE(f.Update().ResolveWithLocalCacheItem(local.Get(), nullptr, &other));  // a true conflict
        f.m_Recorder.m_Seen.clear();
        EXPECT_TRUE(f.Update().ResolveWithLocalCacheItem(local.Get(), nullptr, &md5));
        EXPECT_FALSE(f.E().ItemsDb().Load(local->id()));
        CSyncItemPtr row = f.Load(server->id());
        EXPECT_EQ(InSync, row->status());
        EXPECT_EQ(0u, row->flags());
        EXPECT_EQ("a.txt", row->name());
        EXPECT_EQ("m1", row->md5());
        EXPECT_EQ(300, row->mtime());
        EXPECT_EQ(4242, row->node_id());
        EXPECT_EQ("<none>", f.Attribute(*row, "file-download"));
        EXPECT_EQ("update:" + std::to_string(server->id()) + ":" + std::to_string(CL_FILE_MERGED),
                  f.m_Recorder.m_Seen.back());
    });
}

TEST(ContentTest, IsRemotelyChangedComparesWithThePendingVersion) {
    struct SCase {
        const char* label;
        const char* signature;
        const char* md5;
        bool changed;
    };
    const SCase cases[] = {
        {"same signature", "sig", "zz", false}, {"same md5", nullptr, "m1", false}, {"other md5", nullptr, "m2", true},
        {"nothing given", nullptr, nullptr, true}, {"other signature, same md5", "other", "m1", false},
    };
    CServerUpdateFixture f;
    f.Run([&] {
        CSyncItemPtr item = f.AddRow(f.m_Project->id(), kFile, "a.txt", ServerDirty, FLAG_REQ_UPDATE, "f1", "old");
        f.E().ItemsDb().SetAttribute(*item, "file-download", "2:m11:23:sig1:5:3:0:");
        for (const SCase& c : cases) {
            const std::string signature = c.signature ? c.signature : "", md5 = c.md5 ? c.md5 : "";
            EXPECT_EQ(c.changed, f.Update().IsRemotelyChanged(item.Get(), c.signature ? &signature : nullptr,
                                                              c.md5 ? &md5 : nullptr))
                << c.label;
        }
    });
}

TEST(ContentTest, GetFileContentInfoAnswersForPendingAndPlacedFilesAndTheLanCacheByKey) {
    CServerUpdateFixture f;
    f.Run([&] {
        CSyncItemPtr pending = f.AddRow(f.m_Project->id(), kFile, "p.txt", ServerDirty, FLAG_REQ_UPDATE, "f1", "m-old");
        f.E().ItemsDb().SetAttribute(*pending, "file-download", "2:m11:20:100:5:1:2:k1");
        CSyncItemPtr placed = f.AddRow(f.m_Project->id(), kFile, "q.txt", InSync, 0, "f2", "m2", 60, 7);
        placed->set_filekey("k2");
        f.E().ItemsDb().Update(placed.Get(), NO_SYNC_OPERATION);
        f.E().SyncDb().executenonquery(
            "insert into fsa_cached_files (md5, server_id, mtime, size, filekey) values ('m9', 'f9', 1, 99, 'k9')");

        SContentInfo info;
        EXPECT_TRUE(f.Update().GetFileContentInfo("f1", "m1", "k1", info, false));
        EXPECT_EQ(f.m_RootPath + "/P/p.txt", info.m_LocalPath);
        EXPECT_FALSE(info.m_InLanCache);
        EXPECT_EQ(5, info.m_Size);
        EXPECT_EQ(100, info.m_Mtime);
        EXPECT_FALSE(f.Update().GetFileContentInfo("f1", "m1", "other", info, false));
        // A pending version whose key was never learnt is no match for an empty key.
        CSyncItemPtr keyless = f.AddRow(f.m_Project->id(), kFile, "r.txt", ServerDirty, FLAG_REQ_UPDATE, "f3", "m-old");
        f.E().ItemsDb().SetAttribute(*keyless, "file-download", "2:m31:20:100:5:1:0:");
        EXPECT_FALSE(f.Update().GetFileContentInfo("f3", "m3", "", info, false));
        EXPECT_FALSE(f.Update().GetFileContentInfo("f3", "m3", "", info, true));

        info = SContentInfo();
        EXPECT_TRUE(f.Update().GetFileContentInfo("f2", "m2", "k2", info, false));
        EXPECT_EQ(f.m_RootPath + "/P/q.txt", info.m_LocalPath);
        EXPECT_EQ(7, info.m_Size);
        EXPECT_EQ(60, info.m_Mtime);

        info = SContentInfo();
        EXPECT_FALSE(f.Update().GetFileContentInfo("f9", "m9", "k9", info, false));
        EXPECT_FALSE(f.Update().GetFileContentInfo("f9", "m9", "wrong", info, true));
        EXPECT_TRUE(f.Update().GetFileContentInfo("f9", "m9", "k9", info, true));
        EXPECT_TRUE(info.m_InLanCache);
        EXPECT_EQ(99, info.m_Size);
        EXPECT_EQ(0, info.m_Mtime);
    });
    EXPECT_EQ(1u, f.m_Engine.m_Log.Count("Sync GetFileContentInfo - found in cache:  server_id(f9) md5=m9", 3));
}

TEST(ContentTest, GetFileContentInfoRefusesAnItemNoProjectHolds) {
    CServerUpdateFixture f;
    f.Run([&] {
        // A top folder that is no project's root.
        CSyncItemPtr top = f.AddRow(0, ITEM_TYPE_FOLDER, "Loose", InSync, 0, "d7");
        CSyncItemPtr stray = f.AddRow(top->id(), kFile, "s.txt", InSync, 0, "f7", "m7");
        stray->set_filekey("k7");
        f.E().ItemsDb().Update(stray.Get(), NO_SYNC_OPERATION);
        SContentInfo info;
        EXPECT_FALSE(f.Update().GetFileContentInfo("f7", "m7", "k7", info, true));
    });
    EXPECT_EQ(1u, f.m_Engine.m_Log.Count("Sync GetFileContentInfo - root not found for f7", 1));
}

}  // namespace
}  // namespace velko::sync
