// The service's list of LAN peers (srv_notify_fsa_list): the input is a run of bodies, cut at NUL
// bytes, each read by the list reader and, when it is accepted, applied as the module applies it
// to a recording set of peer connections (the client engine's: a connect of a known peer keeps
// its record, a disconnect drops it). Whatever comes, nothing crashes, a peer is connected once
// per list, a rejected body changes no record, every record has a positive id other than this
// agent's, a host a resolver reads whole and a port in 1-65535, and after each list the records
// are exactly its peers.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Agent/sync/module/ModuleLan.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;

namespace {

constexpr int64_t kOwnId = 7;

class CRecordingLinks final : public IFsaPeerLinks {
public:
    void Connect(const SFsaServer& server) override {
        VELKO_FUZZ_CHECK(server.rcid > 0 && server.rcid != kOwnId);
        VELKO_FUZZ_CHECK(server.port >= 1);
        VELKO_FUZZ_CHECK(!server.host.empty() && server.host.size() <= 255);
        for (unsigned char c : server.host) VELKO_FUZZ_CHECK(c > ' ' && c != 0x7f);
        // One connection per peer and list, however often the list names it.
        VELKO_FUZZ_CHECK(connected.insert(server.rcid).second);
        records.emplace(server.rcid, server);
    }
    void Disconnect(int64_t rcid) override {
        // Only peers of the last list are disconnected, and only once.
        VELKO_FUZZ_CHECK(records.erase(rcid) == 1);
    }
    std::map<int64_t, SFsaServer> records;
    std::set<int64_t> connected;  // by the list being applied
};

bool Same(const std::map<int64_t, SFsaServer>& a, const std::map<int64_t, SFsaServer>& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || i->second.host != j->second.host || i->second.port != j->second.port ||
            i->second.name != j->second.name)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    CRecordingLinks links;
    std::set<int64_t> listed;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int lists = 0; start <= input.size() && lists < 16; ++lists) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos) end = input.size();
        const std::string body = input.substr(start, end - start);
        start = end + 1;

        std::vector<SFsaServer> servers(2);
        const std::map<int64_t, SFsaServer> before = links.records;
        const std::set<int64_t> listedBefore = listed;
        if (!ParseFsaServerList(body, servers)) {
            VELKO_FUZZ_CHECK(servers.empty());
            // The module drops the body: the records stay as they were.
            VELKO_FUZZ_CHECK(Same(links.records, before) && listed == listedBefore);
            continue;
        }
        links.connected.clear();
        ApplyFsaServers(kOwnId, servers, listed, links);
        std::set<int64_t> expected;
        for (const SFsaServer& server : servers)
            if (server.rcid != kOwnId) expected.insert(server.rcid);
        VELKO_FUZZ_CHECK(listed == expected);
        std::set<int64_t> recorded;
        for (const auto& [rcid, record] : links.records) recorded.insert(rcid);
        VELKO_FUZZ_CHECK(recorded == expected);
    }
    return 0;
}
