#include "Agent/sync/module/ModuleLan.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/base/Logger.h"
#include "common/data/Sqlite3x.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

TEST(FsaServerList, AWellFormedListGivesEveryPeerAndAnythingMalformedGivesNone) {
    struct SCase {
        const char* name;
        std::string body;
        bool ok;
        size_t count;
    } cases[] = {
        {"two peers", R"({"servers":[{"rcid":7,"name":"a","host":"127.0.0.1","port":4848},)"
                      R"({"rcid":"8","name":"b","host":"10.0.0.2","port":"50000"}]})", true, 2},
        {"empty list", R"({"servers":[]})", true, 0},
        {"no name", R"({"servers":[{"rcid":7,"host":"h","port":1}]})", true, 1},
        {"not JSON", "servers", false, 0},
        {"no servers", R"({"peers":[]})", false, 0},
        {"servers not a list", R"({"servers":{}})", false, 0},
        {"rcid zero", R"({"servers":[{"rcid":0,"host":"h","port":1}]})", false, 0},
        {"rcid negative", R"({"servers":[{"rcid":-3,"host":"h","port":1}]})", false, 0},
        {"rcid not a number", R"({"servers":[{"rcid":"7x","host":"h","port":1}]})", false, 0},
        {"port zero", R"({"servers":[{"rcid":7,"host":"h","port":0}]})", false, 0},
        {"port too large", R"({"servers":[{"rcid":7,"host":"h","port":65536}]})", false, 0},
        {"no host", R"({"servers":[{"rcid":7,"port":1}]})", false, 0},
        {"empty host", R"({"servers":[{"rcid":7,"host":"","port":1}]})", false, 0},
        // The resolver would read only "127.0.0.1" while the log shows the whole text.
        {"NUL in host", R"({"servers":[{"rcid":7,"host":"127.0.0.1\u0000.x","port":1}]})", false, 0},
        {"space in host", R"({"servers":[{"rcid":7,"host":"a b","port":1}]})", false, 0},
        {"host of 256 bytes", R"({"servers":[{"rcid":7,"host":")" + std::string(256, 'h') + R"(","port":1}]})",
         false, 0},
        {"host of 255 bytes", R"({"servers":[{"rcid":7,"host":")" + std::string(255, 'h') + R"(","port":1}]})",
         true, 1},
        // One bad entry spoils the list: a half-applied list would disconnect listed peers.
        {"one good, one bad", R"({"servers":[{"rcid":7,"host":"h","port":1},{"rcid":8}]})", false, 0},
    };
    for (const SCase& c : cases) {
        std::vector<SFsaServer> servers(3);
        EXPECT_EQ(ParseFsaServerList(c.body, servers), c.ok) << c.name;
        EXPECT_EQ(servers.size(), c.count) << c.name;
    }
    std::vector<SFsaServer> servers;
    ASSERT_TRUE(ParseFsaServerList(cases[0].body, servers));
    EXPECT_EQ(servers[1].rcid, 8);
    EXPECT_EQ(servers[1].name, "b");
    EXPECT_EQ(servers[1].host, "10.0.0.2");
    EXPECT_EQ(servers[1].port, 50000);
}

TEST(FsaServerList, EachListConnectsItsPeersButThisAgentAndDisconnectsThoseItDropped) {
    struct SLinks : IFsaPeerLinks {
        void Connect(const SFsaServer& s) override { log.push_back("+" + std::to_string(s.rcid)); }
        void Disconnect(int64_t rcid) override { log.push_back("-" + std::to_string(rcid)); }
        std::vector<std::string> log;
    } links;
    auto list = [](std::vector<int64_t> ids) {
        std::vector<SFsaServer> out;
        for (int64_t id : ids) out.push_back({id, "n", "127.0.0.1", 4848});
        return out;
    };
    std::set<int64_t> listed;
    struct SCase {
        std::vector<int64_t> ids;
        std::vector<std::string> log;
    } cases[] = {
        {{8, 5, 9}, {"+8", "+9"}},  // 5 is this agent
        {{9, 10}, {"+9", "+10", "-8"}},
        {{}, {"-9", "-10"}},
        {{}, {}},
        // Listed twice: one connection.
        {{8, 8, 11, 8}, {"+8", "+11"}},
    };
    for (const SCase& c : cases) {
        links.log.clear();
        ApplyFsaServers(5, list(c.ids), listed, links);
        EXPECT_EQ(links.log, c.log) << ::testing::PrintToString(c.ids);
    }
}

// The engine's database as the rows see it: work runs at once, posted work is queued until
// Drain (the engine thread runs it later).
class CRowsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_Db.open(m_Dir.Path() + "/sync.db");
        m_Db.executenonquery(
            "create table fsa_cached_files (md5 text primary key, server_id text default null, mtime integer "
            "default 0, size integer default 0, filekey text default null)");
    }
    std::unique_ptr<CCachedFileRows> Rows() {
        return std::make_unique<CCachedFileRows>(
            [this](sync::CTwoWaySyncCore::TDbWork work) {
                if (m_Broken) return false;
                // As the engine runs the work: what it throws means it did not run.
                try {
                    work(m_Db);
                } catch (const std::exception&) {
                    return false;
                }
                return true;
            },
            [this](sync::CTwoWaySyncCore::TDbWork work) { m_Posted.push_back(std::move(work)); },
            [this] { return ++m_Now; });
    }
    void Drain() {
        for (auto& work : m_Posted) work(m_Db);
        m_Posted.clear();
    }
    static std::vector<std::string> Md5s(const std::vector<fsa::SCachedFileRow>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.md5.substr(0, 1));
        return out;
    }
    static std::string Md5(char c) { return std::string(32, c); }

    testing::CTempFolder m_Dir;
    sqlite3x::sqlite3_connection m_Db;
    std::vector<sync::CTwoWaySyncCore::TDbWork> m_Posted;
    long long m_Now = 1000;
    bool m_Broken = false;
};

TEST_F(CRowsFixture, RowsSurviveARestartInTheirOrderOfUse) {
    m_Db.executenonquery("insert into fsa_cached_files (md5, mtime, size, filekey) values ('" + Md5('b') +
                         "', 20, 2, 'kb'), ('" + Md5('a') + "', 10, 1, 'ka'), ('../../x', 5, 1, 'kx')");
    auto rows = Rows();
    ASSERT_TRUE(rows->Load());
    // Least recently used first; a row that names no cache file is not the cache's.
    EXPECT_EQ(Md5s(rows->List()), (std::vector<std::string>{"a", "b"}));
    rows->Record({Md5('c'), 3, "kc"});
    rows->Record({Md5('a'), 1, "ka2"});  // used again: now the newest
    rows->Remove(Md5('b'));
    EXPECT_EQ(Md5s(rows->List()), (std::vector<std::string>{"c", "a"}));
    EXPECT_TRUE(rows->Has(Md5('c')));
    EXPECT_FALSE(rows->Has(Md5('b')));
    // Nothing waited for the database: the writes are queued for the engine thread.
    ASSERT_EQ(m_Posted.size(), 3u);
    Drain();
    auto again = Rows();
    ASSERT_TRUE(again->Load());
    EXPECT_EQ(Md5s(again->List()), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(again->List()[1].fileKey, "ka2");
    EXPECT_EQ(again->List()[0].size, 3);
}

TEST_F(CRowsFixture, ARestartedCacheKeepsItsRecordedFilesAndDropsTheRest) {
    const std::string folder = m_Dir.Path() + "/cache";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    auto put = [&](const std::string& name) {
        const int fd = ::open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    };
    {
        auto rows = Rows();
        ASSERT_TRUE(rows->Load());
        rows->Record({Md5('a'), 1, "ka"});
        Drain();
    }
    put(Md5('a'));
    put(Md5('d'));  // no row: a push the kill cut short
    auto rows = Rows();
    ASSERT_TRUE(rows->Load());
    {
        fsa::CCacheManager cache(nullptr, rows.get(), true, folder, 1 << 20, [](const std::string&) {
            return int64_t(1) << 40;
        });
        cache.Halt();
    }
    EXPECT_EQ(::access((folder + "/" + Md5('a')).c_str(), F_OK), 0);
    EXPECT_NE(::access((folder + "/" + Md5('d')).c_str(), F_OK), 0);
    EXPECT_TRUE(rows->Has(Md5('a')));
}

// A row the database cannot give back (its record claims a header longer than itself), or whose
// values are no cache file's, costs that row: it is dropped with a log line, and the cache starts
// with the others in their order of use.
TEST_F(CRowsFixture, ARowThatCannotBeReadCostsThatRowAlone) {
    m_Db.executenonquery("insert into fsa_cached_files (md5, mtime, size, filekey) values ('" + Md5('a') +
                         "', 10, 1, 'ka'), ('" + Md5('c') + "', 15, 3, 'kc'), ('" + Md5('b') + "', 20, 2, 'kb'), ('" +
                         Md5('d') + "', 25, -4, 'kd'), ('" + Md5('e') + "', 26, 'big', 'ke'), (x'00ff', 27, 5, 'kf'), ('" +
                         Md5('g') + "', 28, 6, x'01')");
    m_Db.close();
    {
        // Row c's record: header size 6, then the serial types of md5 (text of 32), server_id
        // (NULL), mtime and size (one-byte integers) and filekey (text of 2), then the values.
        const std::string path = m_Dir.Path() + "/sync.db";
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        const std::string record = std::string("\x06\x4d\x00\x01\x01\x11", 6) + Md5('c') + "\x0f\x03kc";
        const size_t at = bytes.find(record);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(bytes.find(record, at + 1), std::string::npos);
        bytes[at] = '\x7f';
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    m_Db.open(m_Dir.Path() + "/sync.db");
    CMemoryLogger log(2);
    auto rows = Rows();
    ASSERT_TRUE(rows->Load());
    EXPECT_EQ(Md5s(rows->List()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rows->List()[1].fileKey, "kb");
    size_t dropped = 0;
    for (const auto& line : log.Lines()) dropped += line.find("cannot be read and is dropped") != std::string::npos;
    EXPECT_EQ(dropped, 5u);
    // The rows with values of the wrong kind are gone from the database (rows 4 to 7).
    EXPECT_EQ(m_Db.executeint64("select count(*) from fsa_cached_files where rowid between 4 and 7"), 0);
    // The cache keeps the two files and deletes the rest.
    const std::string folder = m_Dir.Path() + "/cache";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (char c : {'a', 'b', 'c', 'd'}) {
        const int fd = ::open((folder + "/" + Md5(c)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    {
        fsa::CCacheManager cache(nullptr, rows.get(), true, folder, 1 << 20, [](const std::string&) {
            return int64_t(1) << 40;
        });
        EXPECT_EQ(cache.CurrentSize(), 3);
        cache.Halt();
    }
    for (char c : {'a', 'b'}) EXPECT_EQ(::access((folder + "/" + Md5(c)).c_str(), F_OK), 0) << c;
    for (char c : {'c', 'd'}) EXPECT_NE(::access((folder + "/" + Md5(c)).c_str(), F_OK), 0) << c;
}

TEST_F(CRowsFixture, RowsThatCannotBeReadKeepTheCacheOff) {
    m_Broken = true;
    EXPECT_FALSE(Rows()->Load());
}

}  // namespace
}  // namespace velko
