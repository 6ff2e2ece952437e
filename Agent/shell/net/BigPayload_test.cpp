// A 200 MB file sent as one message through the connection manager to the service emulator over
// loopback TLS. The file leaves in parts of 64 KiB, each spread over several TLS records; the
// emulator does not keep such a payload but hashes it as it streams through, so its record of the
// frame (length and MD5) shows whether every byte arrived once, in order, inside one frame.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/net/NetTestSupport.h"
#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Error.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"

namespace velko {
namespace {

using namespace net_testing;
using velko::testing::Pump;

constexpr uint64_t kPayloadSize = 200ull * 1024 * 1024;
constexpr size_t kBlockSize = 1024 * 1024;

class CConfiguration : public IConnectionConfiguration {
public:
    std::string ServerName() const override { return "127.0.0.1"; }
    std::vector<SConnectionSettings> ConnectionPorts() const override { return ports; }
    SSslSettings SslSettings() const override { return ssl; }
    TProxySettings ProxySettings() const override { return {}; }
    std::vector<SConnectionSettings> ports;
    SSslSettings ssl;
};

class CClient : public CConnectionManagerClient {
public:
    void ConnectionEstablished() override { ++established; }
    void ConnectionError(const TError& e) override {
        lastError = int(e.code);
        ++errors;
    }
    std::atomic<int> established{0}, errors{0}, lastError{0};
};

// One pseudo-random megabyte, written again for every megabyte of the file with the block's number
// stamped at its start and in its middle: a part sent twice, skipped or out of place changes the
// digest, and making the file costs little more than writing it.
bool WriteTestFile(const std::string& path, uint64_t size) {
    std::string block(kBlockSize, '\0');
    std::mt19937_64 rng(20261213);
    for (size_t i = 0; i < kBlockSize; i += 8) {
        uint64_t v = rng();
        std::memcpy(&block[i], &v, 8);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (uint64_t at = 0; ok && at < size; at += kBlockSize) {
        const uint64_t number = at / kBlockSize;
        std::memcpy(&block[0], &number, 8);
        std::memcpy(&block[kBlockSize / 2 + 3], &number, 8);
        const size_t n = size_t(std::min<uint64_t>(kBlockSize, size - at));
        ok = write(fd, block.data(), n) == ssize_t(n);
    }
    return close(fd) == 0 && ok;
}

// The frame event the emulator recorded for this message id, or "".
std::string FrameEvent(const std::string& events, uint32_t id) {
    const std::string key = "\"id\": " + std::to_string(id) + ",";
    for (size_t start = 0; start < events.size();) {
        size_t end = events.find('\n', start);
        if (end == std::string::npos) end = events.size();
        std::string line = events.substr(start, end - start);
        if (line.find("\"event\": \"frame\"") != std::string::npos && line.find(key) != std::string::npos) return line;
        start = end + 1;
    }
    return {};
}

std::string Field(const std::string& line, const std::string& name) {
    size_t at = line.find("\"" + name + "\": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    size_t end = line.find_first_of(",}", at);
    std::string value = line.substr(at, end - at);
    if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

TEST(BigPayload, FileOf200MegabytesStreamsAsOneFrame) {
    platform::CVirtualClock clock;
    platform::SetClock(&clock);
    CMemoryLogger log(2);
    CTempDir dir;
    const std::string file = dir.File("payload.bin");
    auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    ASSERT_TRUE(WriteTestFile(file, kPayloadSize));
    ASSERT_EQ(0, RunProgram({"md5sum", file}, "", dir.File("md5.txt")));
    const std::string md5 = ReadFile(dir.File("md5.txt")).substr(0, 32);
    ASSERT_EQ(32u, md5.size());
    const double prepared = seconds();

    CEmulator emulator;
    ASSERT_TRUE(emulator.Start()) << emulator.Log();
    CConfiguration config;
    config.ssl.trustedFingerprints.push_back(HexDecode(emulator.fingerprint));
    config.ports = {{uint32_t(emulator.ports[0]), true}};
    CClient client;
    {
        CConnectionManager manager;
        manager.Initialize(&config, &client);
        ASSERT_TRUE(manager.Start());
        ASSERT_TRUE(Pump([&] { return client.established == 1; }, 20)) << emulator.Log();

        CSmartPtr<CMessageProvider*> message(new CMessageProvider(msgtype::cl_file, 0x5001, 0));
        CSmartPtr<CFileContentProvider*> content(new CFileContentProvider);
        ASSERT_EQ(0, content->Initialize(file, false));
        message->AddProvider(content.Get());
        ASSERT_TRUE(manager.Send(message.Get()));
        std::string event;
        ASSERT_TRUE(Pump([&] { return !(event = FrameEvent(emulator.Events(), 0x5001)).empty() || client.errors; }, 120));
        ASSERT_EQ(0, client.errors) << client.lastError << "\n" << ::testing::PrintToString(log.Lines());
        const double sent = seconds();
        EXPECT_TRUE(message->Finished());
        EXPECT_FALSE(message->Failed());
        EXPECT_EQ(std::to_string(kPayloadSize), Field(event, "size")) << event;
        EXPECT_EQ(std::to_string(kPayloadSize), Field(event, "wire_size")) << event;
        EXPECT_EQ(md5, Field(event, "md5")) << event;

        // The stream stays in step after the large frame: the next message is echoed whole.
        ASSERT_TRUE(manager.Send(CMessage(250, 0x5002, 0, "after the file")));
        CSmartPtr<CMessage*> echo;
        ASSERT_TRUE(Pump([&] { return bool(echo = manager.NextMessage()); }, 20));
        EXPECT_EQ(0x5002u, echo->Id());
        EXPECT_EQ("after the file", echo->PayloadString());
        EXPECT_EQ(0, client.errors);
        manager.Stop();
        printf("file and digest %.1f s, transfer %.1f s\n", prepared, sent - prepared);
    }
    EXPECT_TRUE(NoConnectionThreads());
    platform::SetClock(nullptr);
}

}  // namespace
}  // namespace velko
