#include "Agent/sync/module/ModuleLan.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velko
