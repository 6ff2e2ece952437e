// The LAN cache on a real folder with the download handler on the task runtime: which pushes are
// wanted, the names of side-by-side pushes, peers' md5 texts that must not name a file, eviction
// of the least recently used files before a push, and what a restart keeps.
#include "Agent/lan/transfer/CacheManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "Agent/lan/net/LanTestSupport.h"
#include "Agent/lan/transfer/TransferTestSupport.h"
#include "tests/support/TempFolder.h"

namespace velko::fsa {
namespace {

using lan_test::Chunk;
using lan_test::CRecordingPeer;
using lan_test::Message;

const std::string kMd5A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kMd5B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kMd5C = "cccccccccccccccccccccccccccccccc";
// The smallest size a push may have, 102400 bytes, so one byte less is refused.
constexpr int64_t kSize = CCacheManager::kMinimumSize;

// Writes into the request's cache file as the transfer service would; a file left unfinished is
// removed.
class CFileSink : public IFileTransferHandler {
public:
    CFileSink(std::string path, int64_t size) : m_Path(std::move(path)), m_Size(size), m_File(m_Path, std::ios::binary) {}
    // Returns 0 while bytes are missing and 2 once the size is reached or an empty chunk arrives.
    // It deletes itself before returning 2, which is why WriteChunk drops its pointer on any
    // result but 0.
    int DepositChunk(const void* data, uint32_t length) override {
        m_File.write(static_cast<const char*>(data), length);
        m_Written += length;
        if (length != 0 && m_Written < m_Size) return 0;
        m_File.close();
        delete this;
        return 2;
    }
    uint64_t BytesCopied() override { return uint64_t(m_Written); }
    void Abort(const std::string&) override {
        m_File.close();
        std::filesystem::remove(m_Path);
        delete this;
    }

private:
    // Declared before m_File, because the stream is opened from m_Path and members are initialized
    // in the order of their declaration.
    std::string m_Path;
    int64_t m_Size;
    std::ofstream m_File;
    int64_t m_Written = 0;
};

// Hands out file sinks and notes the path of each request, so a test can tell from an unchanged
// paths list that a push was refused before a sink was asked for.
class CCacheLink : public lan_test::CRecordingLink {
public:
    IFileTransferHandler* InitLanDownload(const DownloadRequest& request) override {
        paths.push_back(request.cacheFilePath);
        return new CFileSink(request.cacheFilePath, request.size);
    }
    std::vector<std::string> paths;
};

// Rows as the sync data store keeps them: least recently used first.
class CMemoryRecords : public ICachedFileRecords {
public:
    // Returns a copy, so the manager can remove rows while it walks the list.
    std::vector<SCachedFileRow> List() override { return rows; }
    bool Has(const std::string& md5) override {
        return std::any_of(rows.begin(), rows.end(), [&](const SCachedFileRow& r) { return r.md5 == md5; });
    }
    void Record(const SCachedFileRow& row) override {
        // Removing first moves a known md5 to the end, which makes it the most recently used and
        // keeps one row per md5.
        Remove(row.md5);
        rows.push_back(row);
    }
    void Remove(const std::string& md5) override {
        rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const SCachedFileRow& r) { return r.md5 == md5; }),
                   rows.end());
    }
    std::vector<std::string> Md5s() const {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.md5);
        return out;
    }
    std::vector<SCachedFileRow> rows;
};

class CacheManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Run([&] { m_Handler.Initialize(&m_Peer, &m_Runtime.timers, m_Context.Get()); });
    }
    void TearDown() override {
        // The handler is halted before the managers are destroyed, since each transfer holds a
        // reference to its manager and calls RemoveTransfer on it when it finishes.
        Run([&] { m_Handler.Halt(); });
        m_Runtime.Stop();
        m_Managers.clear();
    }
    // Calls that involve the handler go through here to run on its task context. A failed
    // assertion leaves only this helper, not the test that called it.
    void Run(std::function<void()> fn) { ASSERT_TRUE(m_Runtime.Run(m_Context.Get(), std::move(fn))); }
    std::string Folder() const { return m_Temp / "cache/.LanCache"; }
    // The managers outlive the handler's transfers, as the server engine's outlives its connections.
    CCacheManager* Make(bool enabled = true, int64_t limit = 2 * kSize + kSize / 2) {
        // The default limit is 256000 bytes: two files of kSize take 204800 and fit, a third would
        // need 307200. The lambda reads m_Free at each call, so a test can change the free space
        // after the manager is made.
        m_Managers.push_back(std::make_unique<CCacheManager>(&m_Link, &m_Records, enabled, Folder(), limit,
                                                             [this](const std::string&) { return m_Free; }));
        return m_Managers.back().get();
    }
    DownloadRequest Push(CCacheManager& manager, uint32_t id, const std::string& md5, int64_t size = kSize) {
        DownloadRequest request;
        request.transferId = id;
        request.md5 = md5;
        // Each push gets a key made from its id, which lets a test tell which of several pushes a
        // lookup found.
        request.fileKey = "key" + std::to_string(id);
        request.size = size;
        request.projectPath = "p/f";
        Run([&] { manager.StartTransfer(m_Handler, request); });
        return request;
    }
    void Complete(uint32_t id, int64_t size = kSize) {
        // One chunk carries the whole content, so the sink reaches its size at once and the push
        // goes straight on to TransferCompleted.
        Run([&] { m_Handler.HandleChunk(Message(fsa_push_chunk, Chunk(id, 0, std::string(size_t(size), 'x')))); });
    }
    // Payload of the latest error sent to the peer, empty if there was none. Errors pile up over a
    // test, so an earlier refusal stays visible until another one follows.
    std::string LastError() {
        std::string out;
        Run([&] {
            const auto sent = m_Peer.Of(fsa_receive_error);
            if (!sent.empty()) out = sent.back().payload;
        });
        return out;
    }
    std::set<std::string> Files() {
        // A set, because a directory is listed in no particular order.
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(Folder())) out.insert(e.path().filename().string());
        return out;
    }

    testing::CTempFolder m_Temp;
    lan_test::CRuntime m_Runtime;
    CSmartPtr<CTaskContext*> m_Context{new CTaskContext};
    CCacheLink m_Link;
    CRecordingPeer m_Peer;
    CDownloadHandler m_Handler{&m_Link};
    CMemoryRecords m_Records;
    // 100 GiB, far above the 500 MiB floor, so the disk check stays out of the way unless a test
    // lowers it.
    int64_t m_Free = int64_t(100) << 30;
    std::vector<std::unique_ptr<CCacheManager>> m_Managers;
};

TEST_F(CacheManagerTest, FolderIsPrivate) {
    Make();
    struct stat st {};
    ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CacheManagerTest, PushesNotWantedAreRefused) {
    // The limits are tried from both sides: 102399 against 102400 bytes, and free space that
    // leaves 500 MiB less one byte against exactly 500 MiB. The push over the limit asks for
    // 307200 of 256000 bytes.
    struct Case {
        const char* name;
        bool enabled;
        int64_t size;
        int64_t free;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"cache off", false, kSize, int64_t(100) << 30, "NOT_NEEDED"},
        {"below 100 KiB", true, kSize - 1, int64_t(100) << 30, "NOT_NEEDED"},
        {"exactly 100 KiB", true, kSize, int64_t(100) << 30, nullptr},
        {"over the limit", true, 3 * kSize, int64_t(100) << 30, "NOT_NEEDED"},
        {"would leave under 500 MiB", true, kSize, CCacheManager::kMinimumFree + kSize - 1, "NOT_NEEDED"},
        {"leaves 500 MiB", true, kSize, CCacheManager::kMinimumFree + kSize, nullptr},
    };
    uint32_t id = 1;
    for (const Case& c : cases) {
        m_Free = c.free;
        auto manager = Make(c.enabled);
        // The link is shared by all cases and its paths add up, so only the difference within a
        // case counts.
        const size_t before = m_Link.paths.size();
        Push(*manager, id, kMd5A, c.size);
        if (c.error) {
            EXPECT_NE(LastError().find(c.error), std::string::npos) << c.name;
            EXPECT_EQ(m_Link.paths.size(), before) << c.name;
        } else {
            EXPECT_EQ(m_Link.paths.size(), before + 1) << c.name;
            EXPECT_TRUE(manager->IsReceiving(c.size, kMd5A)) << c.name;
            Run([&] { m_Handler.SendRequestAbort(id, false); });
        }
        ++id;
    }
}

// The md5 is a peer's text and becomes a file name.
TEST_F(CacheManagerTest, Md5ThatIsNotHexDigitsIsAnInvalidRequestAndNamesNoFile) {
    auto manager = Make();
    // Where "../../x" would lead from the cache folder, which lies two levels below the temporary
    // folder.
    const std::string outside = m_Temp / "x";
    // Covers texts of the wrong length, 31 and 33 digits among them, and texts with characters
    // that are not hexadecimal digits, such as a leading "g" or path separators.
    const std::vector<std::string> bad = {"../../x", "", "../../xaaaaaaaaaaaaaaaaaaaaaaaaaaa", kMd5A.substr(1),
                                          kMd5A + "a", "gaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "/tmp/aaaaaaaaaaaaaaaaaaaaaaaaaa"};
    uint32_t id = 1;
    for (const std::string& md5 : bad) {
        Push(*manager, id++, md5);
        EXPECT_NE(LastError().find("INVALID_REQUEST"), std::string::npos) << md5;
        EXPECT_EQ(manager->GetFilePath(md5), "") << md5;
    }
    EXPECT_TRUE(m_Link.paths.empty());
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_FALSE(std::filesystem::exists(m_Temp / "cache/x"));
    // Upper-case digits are the same content and name the lower-case file.
    std::string upper = kMd5A;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    Push(*manager, id, upper);
    ASSERT_EQ(m_Link.paths.size(), 1u);
    EXPECT_EQ(m_Link.paths[0], Folder() + "/" + kMd5A);
}

TEST_F(CacheManagerTest, ThreePushesOfOneContentRunSideBySideAndAFourthIsRefused) {
    // Room for ten files, so that the fourth push, with 409600 bytes needed in all, is refused for
    // the number of pushes of its md5 and not for lack of space.
    auto manager = Make(true, 10 * kSize);
    for (uint32_t id = 1; id <= 4; ++id) Push(*manager, id, kMd5A);
    // Comparing the whole list also shows that the fourth push never reached the link.
    EXPECT_EQ(m_Link.paths, (std::vector<std::string>{Folder() + "/" + kMd5A, Folder() + "/" + kMd5A + "-1",
                                                       Folder() + "/" + kMd5A + "-2"}));
    EXPECT_NE(LastError().find("NOT_NEEDED"), std::string::npos);
    EXPECT_TRUE(manager->IsReceiving(kSize, kMd5A));
    EXPECT_FALSE(manager->IsReceiving(kSize + 1, kMd5A));

    SContentInfo info;
    bool matches = true;
    EXPECT_TRUE(manager->GetTransferInfo(kMd5A, "key2", kSize, info, matches));
    EXPECT_TRUE(matches);
    EXPECT_EQ(info.contentId, 2u);
    EXPECT_EQ(info.firstPath, Folder() + "/" + kMd5A + "-1");
    EXPECT_TRUE(manager->GetTransferInfo(kMd5A, "nobody's", kSize, info, matches));
    EXPECT_FALSE(matches);
    // No running push has this key, so the newest of the three is reported.
    EXPECT_EQ(info.contentId, 3u);
    EXPECT_FALSE(manager->GetTransferInfo(kMd5B, "key1", kSize, info, matches));

    // The second finishes first: its file becomes the cached file, and pushes of content already
    // cached are not wanted.
    Complete(2);
    // The second push was written to the "-1" file; its row carries the plain md5, the name the
    // file is given on completion.
    EXPECT_EQ(m_Records.Md5s(), std::vector<std::string>{kMd5A});
    EXPECT_EQ(manager->ActiveCount(), 2u);
    // Two pushes still run, fewer than kMaxSameMd5, so it is the row that refuses this one.
    Push(*manager, 9, kMd5A);
    EXPECT_NE(LastError().find("NOT_NEEDED"), std::string::npos);
}

TEST_F(CacheManagerTest, LeastRecentlyUsedFilesAreEvictedAndARestartKeepsTheRest) {
    {
        auto manager = Make();  // room for two files
        uint32_t id = 1;
        // Each push completes before the next starts, so nothing is reserved. The third needs
        // 307200 of 256000 bytes, which evicts the first row and its file.
        for (const std::string& md5 : {kMd5A, kMd5B, kMd5C}) {
            Push(*manager, id, md5);
            Complete(id++);
        }
        EXPECT_EQ(m_Records.Md5s(), (std::vector<std::string>{kMd5B, kMd5C}));
        EXPECT_EQ(Files(), (std::set<std::string>{kMd5B, kMd5C}));
        EXPECT_EQ(manager->CurrentSize(), 2 * kSize);
        EXPECT_EQ(manager->ActiveCount(), 0u);
    }
    // Left behind: a half-written push, a stray file, and a row whose file is gone.
    m_Temp.Write("cache/.LanCache/" + kMd5A + "-1", "partial");
    m_Temp.Write("cache/.LanCache/notes", "x");
    m_Records.Record({"dddddddddddddddddddddddddddddddd", kSize, "k"});
    // The first manager still exists in m_Managers; a restart is played by a second one that reads
    // the same folder and records.
    auto restarted = Make();
    EXPECT_EQ(Files(), (std::set<std::string>{kMd5B, kMd5C}));
    EXPECT_EQ(m_Records.Md5s(), (std::vector<std::string>{kMd5B, kMd5C}));
    // The size is summed up again from the rows that were kept, so the removed row adds nothing.
    EXPECT_EQ(restarted->CurrentSize(), 2 * kSize);
}

// The serving side finds a completed file by its content alone; the key stays the row's.
TEST_F(CacheManagerTest, ACompletedFileIsFoundByItsMd5AndSizeOnlyWhileItIsOnDisk) {
    auto manager = Make();
    Push(*manager, 1, kMd5A);
    SContentInfo info;
    std::string key;
    // The row is written on completion, so a running push is not found here even though its file
    // is already on disk.
    EXPECT_FALSE(manager->GetCachedFile(kMd5A, kSize, info, key));  // still being received
    Complete(1);
    struct SCase {
        const char* name;
        std::string md5;
        int64_t size;
        bool found;
    } cases[] = {
        {"the content", kMd5A, kSize, true},
        {"another size", kMd5A, kSize + 1, false},
        {"another md5", kMd5B, kSize, false},
        {"not an md5", "../../" + kMd5A, kSize, false},
    };
    for (const SCase& c : cases) {
        // Reset for each case so that values left by an earlier match cannot satisfy the checks.
        info = SContentInfo{};
        key.clear();
        EXPECT_EQ(manager->GetCachedFile(c.md5, c.size, info, key), c.found) << c.name;
        if (!c.found) continue;
        EXPECT_EQ(info.secondPath, Folder() + "/" + kMd5A) << c.name;
        // Only secondPath names a finished file; GetTransferInfo fills both paths for one still
        // being received.
        EXPECT_EQ(info.firstPath, "") << c.name;
        EXPECT_EQ(info.size, kSize) << c.name;
        EXPECT_EQ(key, "key1") << c.name;
    }
    // The row stays behind, so the lookup has to notice by itself that the file is gone.
    std::filesystem::remove(Folder() + "/" + kMd5A);
    EXPECT_FALSE(manager->GetCachedFile(kMd5A, kSize, info, key));
}

TEST_F(CacheManagerTest, AnUnfinishedPushLeavesNoFileAndNoRow) {
    auto manager = Make();
    Push(*manager, 1, kMd5A);
    // Ends the push before any chunk arrives. The sink is aborted rather than completed, which
    // removes its file, and TransferCompleted never runs to add a row.
    Run([&] { m_Handler.Cleanup("FSA_DISCONNECTED"); });
    EXPECT_EQ(manager->ActiveCount(), 0u);
    EXPECT_TRUE(m_Records.rows.empty());
    EXPECT_TRUE(Files().empty());
}

TEST_F(CacheManagerTest, WithoutASinkThePushFailsToWrite) {
    auto manager = Make();
    // After Halt the manager has no link to ask for a sink. The push is answered with an error
    // before a transfer is created, so nothing is listed.
    manager->Halt();
    Push(*manager, 1, kMd5A);
    EXPECT_NE(LastError().find("WRITE_FAILED"), std::string::npos);
    EXPECT_EQ(manager->ActiveCount(), 0u);
}

}  // namespace
}  // namespace velko::fsa
