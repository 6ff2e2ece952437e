#include "client/common/agents/ChildProcess.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace velko::client {
namespace {

// A child given one end of a socket pair reads its input from it and writes its output to it.
TEST(ChildProcessTest, ASocketBecomesTheChildsInputAndOutput) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto child = CChildProcess::Spawn("/bin/cat", {"/bin/cat"}, CChildProcess::EOutput::kInherited, pair[1]);
    close(pair[1]);
    ASSERT_TRUE(child);
    const std::string line = "a\"b'c;$(x)\n";
    ASSERT_EQ(send(pair[0], line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
    shutdown(pair[0], SHUT_WR);
    std::string echoed;
    char buffer[64];
    for (ssize_t n; (n = read(pair[0], buffer, sizeof buffer)) > 0;) echoed.append(buffer, size_t(n));
    close(pair[0]);
    EXPECT_EQ(echoed, line);
    int status = -1;
    ASSERT_TRUE(child.Value().Reap(true, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace velko::client
