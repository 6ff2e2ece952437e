// The undelete command on a started engine: a changed file in a root's trash is reported
// through the trash folder, the command asks for one snapshot (cache request), and the
// snapshot's content decides between refreshing the trash record and restoring the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "Agent/sync/commands/UndeleteCommand.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/files/DeletedFile.h"
#include "Agent/sync/roots/ProjectFolder.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using Strings = std::vector<std::string>;
using velko::testing::ReadFile;
using velko::testing::WriteFile;

class UndeleteCommandTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override {
        SetUpEngine();
        m_Trash = m_RootPath + "/.Trash";
        ::mkdir(m_Trash.c_str(), 0700);
        m_TrashFile = m_Trash + "/f.txt";
        m_Original = m_RootPath + "/Proj/f.txt";
    }
    void TearDown() override { m_Core->Halt(); }

    // A trashed file with its record (mtime 1, size 6) and the given content keys; the file
    // on disk then changes.
    void Trash(const std::string& signature, const std::string& md5) {
        ASSERT_TRUE(WriteFile(m_TrashFile, "edited later"));
        OnEngine([&] {
            CDeletedFile row;
            row.set_root_id(m_RootId);
            row.set_original_path(m_Original);
            row.set_name("f.txt");
            row.set_mtime(1);
            row.set_size(6);
            if (!md5.empty()) row.set_md5(md5);
            if (!signature.empty()) row.set_signature(signature);
            row.Create(Engine().ItemsDb().Connection());
        });
    }
    // The trash folder hears that the file no longer matches its record.
    void ReportModified() {
        OnEngine([&] {
            CProjectFolderPtr folder = Engine().ProjectFolders().ProjectFolder(m_RootId);
            ASSERT_TRUE(folder);
            CDeletedFilePtr row = CDeletedFile::FindByName(Engine().ItemsDb().Connection(), "f.txt");
            ASSERT_TRUE(row);
            CDirectoryEntry entry;
            ASSERT_EQ(entry.Load(m_TrashFile), 0);
            folder->Trash().CheckFileModified(*row, entry);
        });
    }
    Strings CacheRequests() {
        Strings out;
        for (const std::string& call : m_Agent.Calls())
            if (call.rfind("RequestCacheFile(", 0) == 0) out.push_back(call);
        return out;
    }
    // The command's id, read from its cache request (the first after those seen before).
    int64_t WaitRequest() {
        EXPECT_TRUE(WaitFor([&] { return CacheRequests().size() > m_Seen; })) << m_Log.All();
        const Strings requests = CacheRequests();
        if (requests.size() <= m_Seen) return 0;
        EXPECT_EQ(requests.size(), m_Seen + 1);
        const std::string& first = requests[m_Seen];
        const size_t open = first.find('('), comma = first.find(',');
        EXPECT_EQ(first.substr(comma + 1), m_TrashFile + ")");
        return std::stoll(first.substr(open + 1, comma - open - 1));
    }
    void Result(int64_t id, os::EStatusCode status, const StringMap& params) {
        StringMap map = params;
        map["cached-path"] = m_Folder.Path() + "/cache.copy";
        m_Core->OnUploadRequestFinished(id, status, map);
        Settle();
    }
    // "mtime/size" of the record, "-" when it is gone.
    std::string Record() {
        return Read<std::string>([&] {
            CDeletedFilePtr row = CDeletedFile::FindByName(Engine().ItemsDb().Connection(), "f.txt");
            return row ? std::to_string(row->mtime()) + "/" + std::to_string(row->size()) : std::string("-");
        });
    }
    size_t Undeletes() {
        return Read<size_t>([&] {
            size_t n = 0;
            auto count = [&n](CCommand* c) {
                n += c->Kind() == CUndeleteCommand::UNDELETE_COMMAND;
                return true;
            };
            Scheduler().Traverse(count);
            return n;
        });
    }

    std::string m_Trash, m_TrashFile, m_Original;
    size_t m_Seen = 0;  // cache requests of earlier cases
};

TEST_F(UndeleteCommandTest, TheSnapshotsContentDecidesBetweenRefreshAndRestore) {
    struct SCase {
        const char* name;
        const char* signature;  // recorded at deletion
        const char* md5;
        os::EStatusCode status;
        StringMap result;
        bool restored;
        std::string record;  // afterwards; "-" gone
    } cases[] = {
        {"same signature", "sig", "m5", os::kSuccess, {{"signature", "sig"}, {"md5", "new"}, {"mtime", "9"}, {"size", "12"}},
         false, "9/12"},
        {"other signature", "sig", "m5", os::kSuccess, {{"signature", "other"}, {"md5", "m5"}, {"mtime", "9"}, {"size", "12"}},
         true, "-"},
        {"md5 only, same", "", "m5", os::kSuccess, {{"md5", "m5"}, {"mtime", "9"}, {"size", "12"}}, false, "9/12"},
        {"md5 only, other", "", "m5", os::kSuccess, {{"md5", "m6"}, {"mtime", "9"}, {"size", "12"}}, true, "-"},
        // Nothing said about the content: the user's change is restored rather than lost.
        {"neither signature nor md5", "sig", "m5", os::kSuccess, {{"md5", ""}, {"mtime", "9"}, {"size", "12"}}, true,
         "-"},
        {"no content keys at all", "sig", "m5", os::kSuccess, {{"mtime", "9"}, {"size", "12"}}, true, "-"},
        // Same content but no time or size: the record stays as it was.
        {"same, without size", "sig", "m5", os::kSuccess, {{"signature", "sig"}, {"mtime", "9"}}, false, "1/6"},
        {"cache failed", "sig", "m5", os::kFailure, {{"signature", "other"}}, false, "1/6"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        Trash(c.signature, c.md5);
        ReportModified();
        const int64_t id = WaitRequest();
        EXPECT_LT(id, 0);
        Result(id, c.status, c.result);
        EXPECT_EQ(Undeletes(), 0u);
        EXPECT_EQ(Record(), c.record);
        EXPECT_EQ(ReadFile(c.restored ? m_Original : m_TrashFile), "edited later");
        EXPECT_EQ(velko::testing::ModeOf(c.restored ? m_TrashFile : m_Original), 0u);
        // The snapshot is released after every successful result.
        EXPECT_EQ(m_Agent.CountCalls("AbortPush(" + std::to_string(id) + "," + m_TrashFile + ")"),
                  c.status == os::kSuccess ? 1u : 0u);
        // Clean slate for the next case.
        ::unlink(m_Original.c_str());
        ::unlink(m_TrashFile.c_str());
        OnEngine([&] { Engine().ItemsDb().Connection().executenonquery("delete from deleted_files"); });
        m_Seen = CacheRequests().size();
    }
}

}  // namespace
}  // namespace velko::sync

namespace velko::sync {
namespace {

TEST_F(UndeleteCommandTest, ASecondReportSharesTheRequestAndTheLaterExpectationDecides) {
    Trash("sig-old", "m5");
    ReportModified();
    const int64_t id = WaitRequest();
    // The trash record now holds the later signature; a second report reaches the same command.
    OnEngine([&] {
        Engine().ItemsDb().Connection().executenonquery("update deleted_files set signature='sig-new'");
    });
    ReportModified();
    Settle();
    EXPECT_EQ(CacheRequests().size(), 1u);
    EXPECT_EQ(Undeletes(), 1u);
    // A result of another kind for the command's id is not its own.
    m_Core->OnUploadRequestFinished(id, os::kSuccess, {{"signature", "sig-old"}});
    Settle();
    EXPECT_EQ(Undeletes(), 1u);
    // The later signature is the one compared: unchanged, the record is refreshed.
    Result(id, os::kSuccess, {{"signature", "sig-new"}, {"mtime", "9"}, {"size", "12"}});
    EXPECT_EQ(Undeletes(), 0u);
    EXPECT_EQ(Record(), "9/12");
    EXPECT_EQ(ReadFile(m_TrashFile), "edited later");
}

TEST_F(UndeleteCommandTest, ARecordWithoutContentKeysRestoresAtOnceAndTheCommandFindsOnlyItsPath) {
    Trash("", "");
    ReportModified();
    Settle();
    EXPECT_TRUE(CacheRequests().empty());
    EXPECT_EQ(ReadFile(m_Original), "edited later");
    EXPECT_EQ(Record(), "-");

    CUndeleteCommand a("/t/a", "k"), b("/t/b", "k");
    FindUndeleteCommand find("/t/b");
    EXPECT_TRUE(find(&a));
    EXPECT_FALSE(find(&b));
    EXPECT_EQ(find.Found(), &b);
}

}  // namespace
}  // namespace velko::sync
