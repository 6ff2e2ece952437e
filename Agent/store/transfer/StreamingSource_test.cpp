// The streaming source on its own: read statuses, the change check, limits and ranges, and what
// it refuses to open. The source linked to a real download is in TransferModule_test.cpp.
#include "Agent/store/transfer/StreamingSource.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/base/Logger.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using Status = fsa::IStreamingSource::EReadStatus;
using testing::CTempFolder;

constexpr int64_t kTime = 1600000000;

std::string Content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7) % 26);
    return s;
}

void SetTime(const std::string& path, int64_t seconds) {
    timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct SStep {
    size_t capacity;
    Status status;
    size_t bytes;
};

// One row: a file, how the source is opened and set up, something done to the file or the
// source before the reads, and the reads expected.
struct SCase {
    const char* name;
    size_t size;
    bool check;  // opened with the file's size and time
    bool linked;
    int64_t bytesLeft;  // -1: none
    std::function<void(const std::string& path, CTransferStreamingSource& source)> before;
    std::vector<SStep> reads;
};

TEST(StreamingSourceTest, ReadStatusesFollowTheFileTheLinkAndTheLimits) {
    const std::vector<SCase> cases = {
        {"whole file then end", 300, true, false, -1, nullptr,
         {{200, Status::kReadData, 200}, {200, Status::kReadData, 100}, {200, Status::kReadEnd, 0}}},
        {"empty file is at its end", 0, true, false, -1, nullptr, {{10, Status::kReadEnd, 0}}},
        {"linked source at the end waits", 10, false, true, -1, nullptr,
         {{64, Status::kReadData, 10}, {64, Status::kReadNoData, 0}}},
        {"linked source sees what the download appended",
         10, false, true, -1,
         [](const std::string& path, CTransferStreamingSource& s) {
             std::vector<char> b(10);
             ASSERT_EQ(s.Read(b.data(), b.size()).status, Status::kReadData);
             ASSERT_EQ(s.Read(b.data(), b.size()).status, Status::kReadNoData);
             ASSERT_TRUE(testing::WriteFile(path, Content(25)));
         },
         {{64, Status::kReadData, 15}, {64, Status::kReadNoData, 0}}},
        {"unlinked at the end means the end", 10, false, true, -1,
         [](const std::string&, CTransferStreamingSource& s) { s.SetLinked(false); },
         {{64, Status::kReadData, 10}, {64, Status::kReadEnd, 0}}},
        {"bytes left 100 on a larger file", 1000, true, false, 100, nullptr,
         {{4096, Status::kReadData, 100}, {4096, Status::kReadEnd, 0}}},
        {"bytes left 0 on a linked source waits", 10, false, true, 0, nullptr, {{64, Status::kReadNoData, 0}}},
        {"time changed after opening", 50, true, false, -1,
         [](const std::string& path, CTransferStreamingSource&) { SetTime(path, kTime + 1); },
         {{64, Status::kReadModified, 50}}},
        {"size changed after opening", 50, true, false, -1,
         [](const std::string& path, CTransferStreamingSource&) {
             ASSERT_TRUE(testing::WriteFile(path, Content(60)));
             SetTime(path, kTime);
         },
         {{20, Status::kReadModified, 20}}},
        {"no expected time: no check", 50, false, false, -1,
         [](const std::string& path, CTransferStreamingSource&) { SetTime(path, kTime + 5); },
         {{64, Status::kReadData, 50}, {64, Status::kReadEnd, 0}}},
        {"change seen only with bytes read", 50, true, false, -1,
         [](const std::string& path, CTransferStreamingSource& s) {
             std::vector<char> b(50);
             ASSERT_EQ(s.Read(b.data(), b.size()).status, Status::kReadData);
             SetTime(path, kTime + 1);
         },
         {{64, Status::kReadEnd, 0}}},
        {"read after close fails", 50, true, false, -1,
         [](const std::string&, CTransferStreamingSource& s) { s.Close(); }, {{64, Status::kReadFailed, 0}}},
        {"offset positions the next read", 100, true, false, -1,
         [](const std::string&, CTransferStreamingSource& s) { ASSERT_TRUE(s.SetOffset(90)); },
         {{64, Status::kReadData, 10}, {64, Status::kReadEnd, 0}}},
        {"offset past the end reads the end", 100, true, false, -1,
         [](const std::string&, CTransferStreamingSource& s) { ASSERT_TRUE(s.SetOffset(500)); },
         {{64, Status::kReadEnd, 0}}},
        {"range from a chunk offset", 1000, true, false, -1,
         [](const std::string&, CTransferStreamingSource& s) { ASSERT_TRUE(s.SetRange(100, 150)); },
         {{100, Status::kReadData, 100}, {100, Status::kReadData, 50}, {100, Status::kReadEnd, 0}}},
        {"offset inside a range counts from its start", 1000, true, false, -1,
         [](const std::string&, CTransferStreamingSource& s) {
             ASSERT_TRUE(s.SetRange(100, 150));
             ASSERT_TRUE(s.SetOffset(140));
         },
         {{100, Status::kReadData, 10}, {100, Status::kReadEnd, 0}}},
        {"refused offsets leave the position", 100, true, false, -1,
         [](const std::string&, CTransferStreamingSource& s) {
             ASSERT_TRUE(s.SetRange(10, 20));
             EXPECT_FALSE(s.SetOffset(21));
             EXPECT_FALSE(s.SetOffset(-1));
         },
         {{100, Status::kReadData, 20}, {100, Status::kReadEnd, 0}}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTempFolder dir;
        const std::string path = dir.Write("file", Content(c.size));
        SetTime(path, kTime);
        CTransferStreamingSource source(nullptr);
        ASSERT_EQ(source.Initialize(path, c.check ? int64_t(c.size) : 0, c.check ? kTime : 0), 0);
        source.SetLinked(c.linked);
        if (c.bytesLeft >= 0) source.SetBytesLeft(c.bytesLeft);
        if (c.before) c.before(path, source);
        for (size_t i = 0; i < c.reads.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i));
            std::vector<char> buffer(c.reads[i].capacity);
            const auto result = source.Read(buffer.data(), buffer.size());
            EXPECT_EQ(result.status, c.reads[i].status);
            EXPECT_EQ(result.bytes, c.reads[i].bytes);
        }
    }
}

TEST(StreamingSourceTest, TheBytesReadAreTheFilesFromTheRightPlace) {
    CTempFolder dir;
    const std::string content = Content(5000);
    const std::string path = dir.Write("file", content);
    CTransferStreamingSource source(nullptr);
    ASSERT_EQ(source.Initialize(path, 0, 0), 0);
    ASSERT_TRUE(source.SetRange(1000, 3000));
    ASSERT_TRUE(source.SetOffset(500));
    EXPECT_EQ(source.BytesLeft(), 2500);
    std::string got;
    std::vector<char> buffer(777);
    for (;;) {
        const auto r = source.Read(buffer.data(), buffer.size());
        got.append(buffer.data(), r.bytes);
        if (r.status != Status::kReadData) {
            EXPECT_EQ(r.status, Status::kReadEnd);
            break;
        }
    }
    EXPECT_EQ(got, content.substr(1500, 2500));
    EXPECT_EQ(source.BytesLeft(), 0);
}

TEST(StreamingSourceTest, FailuresAreLoggedWithTheirTexts) {
    CMemoryLogger log(6);
    CTempFolder dir;
    const std::string path = dir.Write("file", Content(10));
    SetTime(path, kTime);
    CTransferStreamingSource source(nullptr);
    ASSERT_EQ(source.Initialize(path, 10, kTime), 0);
    SetTime(path, kTime + 3);
    char buffer[16];
    EXPECT_EQ(source.Read(buffer, sizeof buffer).status, Status::kReadModified);
    EXPECT_TRUE(log.Contains("Detected modification of file: t=" + std::to_string(kTime + 3) + " s=10 [t=" +
                             std::to_string(kTime) + " s=10]"));
    source.Close();
    EXPECT_EQ(source.Read(buffer, sizeof buffer).status, Status::kReadFailed);
    EXPECT_TRUE(log.Contains("Failed read chunk: file not opened"));
    EXPECT_FALSE(source.SetOffset(3));
    EXPECT_TRUE(log.Contains("Failed to set offset to 3: (9) "));  // EBADF
}

TEST(StreamingSourceTest, OnlyAnOpenSourceCallsItsDataAvailableFunction) {
    CTempFolder dir;
    const std::string path = dir.Write("file", "x");
    int calls = 0;
    fsa::IStreamingSource* called = nullptr;
    CTransferStreamingSource source([&](fsa::IStreamingSource* s) {
        ++calls;
        called = s;
    });
    source.NotifyDataAvailable();
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(source.Initialize(path, 0, 0), 0);
    source.NotifyDataAvailable();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(called, &source);
    source.Close();
    source.NotifyDataAvailable();
    EXPECT_EQ(calls, 1);
}

// A synced file swapped for a link would send the link's target; a FIFO would block the reader
// or feed it whatever a writer puts in. Neither is opened, and a failed open leaves the source
// closed.
TEST(StreamingSourceTest, LinksFifosAndFoldersInPlaceOfTheFileAreNotOpened) {
    CTempFolder dir;
    const std::string secret = dir.Write("secret", "not for peers");
    dir.Link("link", secret);
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    dir.MakeFolder("folder");
    const struct {
        const char* name;
        int error;
    } cases[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"folder", EINVAL}, {"missing", ENOENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTransferStreamingSource source(nullptr);
        EXPECT_EQ(source.Initialize(dir.File(c.name), 0, 0), c.error);
        EXPECT_FALSE(source.IsOpen());
        char buffer[64];
        const auto r = source.Read(buffer, sizeof buffer);
        EXPECT_EQ(r.status, Status::kReadFailed);
        EXPECT_EQ(r.bytes, 0u);
    }
}

}  // namespace
}  // namespace velko
