// The desktop programs' "sync_request" parameter maps through the request table, over a
// recording engine and host. Whatever the map:
// - without "command", or with a command nobody knows, nothing reaches the engine or the host
//   and no answer is sent;
// - a known command whose required parameters are not all present reaches nothing either;
// - no log line (every level) shows the value of "password" or "pwd", and none holds a line break.
//
// Input: byte 0 picks the command (the table's rows, then an unknown one, then none); the rest
// are NUL-separated fields, name, value, name, value, ...; a one-byte name is taken from the
// parameter names the table reads, so the fuzzer reaches every form of a command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Agent/sync/module/bus/SyncRequests.h"
#include "Agent/sync/module/bus/testing/RecordingSyncBus.h"
#include "common/base/Logger.h"
#include "fuzz/FuzzSupport.h"
#include "platform/clock/Clock.h"

using namespace velko;
using namespace velko::sync;

namespace {

const std::vector<std::string>& KnownNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all{"command", "password", "pwd", "owner", "projectowneruserid", "folder-id",
                                     "full-path", "project-path", "fid", "disable-move", "auto-accept"};
        for (const SSyncCommand& command : SyncCommandTable())
            for (std::string_view name : command.m_Required) all.emplace_back(name);
        return all;
    }();
    return names;
}

constexpr const char* kMarker = "QpwQ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static CMemoryLogger log(6);
    log.Clear();
    const auto& table = SyncCommandTable();
    const size_t pick = data[0] % (table.size() + 2);

    std::vector<std::string> fields(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) fields.emplace_back();
        else fields.back() += static_cast<char>(data[i]);
    }
    StringMap params;
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        std::string name = fields[i];
        if (name.size() == 1) name = KnownNames()[static_cast<unsigned char>(name[0]) % KnownNames().size()];
        params[name] = fields[i + 1];
    }
    params.erase("command");
    const SSyncCommand* row = nullptr;
    if (pick < table.size()) {
        row = &table[pick];
        params["command"] = std::string(row->m_Name);
    } else if (pick == table.size()) {
        params["command"] = "no-such-command";
    }
    // A secret value the rest of the input does not hold, so any sight of it is a leak.
    bool secretCheck = true;
    for (const auto& [name, value] : params)
        if (name.find(kMarker) != std::string::npos || value.find(kMarker) != std::string::npos) secretCheck = false;
    if (secretCheck) {
        if (params.count("password")) params["password"] = kMarker;
        if (params.count("pwd")) params["pwd"] = std::string("x") + kMarker;
    }

    sync::testing::Journal journal;
    sync::testing::CRecordingSyncEngine engine(journal);
    sync::testing::CRecordingSyncHost host(journal);
    sync::testing::CRecordingEventSink sink;
    platform::CVirtualClock clock;
    CSmartLockState smartLock(clock);
    CSyncEvents events(sink, engine, host, smartLock);
    CSyncRequests requests(engine, host, events, smartLock);
    requests.OnAgentEvent("sync_request", params);

    if (!row || !HasRequired(*row, params)) {
        VELKO_FUZZ_CHECK(journal.empty());
        VELKO_FUZZ_CHECK(sink.m_Events.empty());
    }
    for (const std::string& line : log.Lines()) {
        if (line.find('\n') != std::string::npos) fprintf(stderr, "line: %s\n", line.c_str());
        if (secretCheck) VELKO_FUZZ_CHECK(line.find(kMarker) == std::string::npos);
        VELKO_FUZZ_CHECK(line.find('\n') == std::string::npos);
    }
    return 0;
}
