// The service's sync messages through the module's table (ServerMessages.h) over a recording
// engine. Whatever the type and the body:
// - a type outside the table reaches nothing and is not taken;
// - a row that reads request parameters either hands exactly the body's parameters to its one
//   engine call with the message's id, or answers "INVALID_PARAMETER" and reaches no engine
//   call (a refused input never reaches the engine);
// - the rows that do not read parameters make exactly their own call (or none) whatever the body;
// - no log line holds a line break.
//
// Input: byte 0 picks the type (the table's rows, then a few types outside it); bytes 1-2 the
// message id (big-endian, 0 included); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Agent/sync/module/bus/ServerMessages.h"
#include "Agent/sync/module/bus/testing/RecordingSyncMessages.h"
#include "common/base/Logger.h"
#include "common/data/RequestParameters.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;
using namespace velko::sync;
using namespace velko::sync::testing;

namespace {

// The engine call of every row that reads request parameters.
const std::map<uint16_t, std::string>& ParamsCalls() {
    static const std::map<uint16_t, std::string> calls{
        {146, "RequestDownloadFile"},  {147, "RequestDeleteFile"},     {148, "RequestDeleteFolder"},
        {149, "RequestCreateFolder"},  {150, "RequestRenameFile"},     {151, "RequestRenameFolder"},
        {153, "RequestCreateProject"}, {154, "RequestDeleteProject"},  {155, "RequestInit"},
        {156, "RequestUploadFile"},    {168, "RequestPartialInfo"},    {169, "NotifyNewProject"},
        {174, "NotifyUpdates"},        {175, "NotifyUpdatesComplete"}, {187, "ProcessLockFile"},
        {188, "ProcessUnlockFile"},    {192, "RequestInitDbStatus"},   {201, "NotifySingleUpdate"},
        {209, "RequestUpdatePermissions"},
    };
    return calls;
}

// Types next to the table's and far from it.
constexpr uint16_t kOutside[] = {0, 5, 145, 152, 157, 189, 219, 220, 250, 0xFFFF};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static CMemoryLogger log(6);
    log.Clear();
    const std::vector<uint16_t>& types = SyncMessageTypes();
    const size_t pick = data[0] % (types.size() + std::size(kOutside));
    const uint16_t type = pick < types.size() ? types[pick] : kOutside[pick - types.size()];
    const uint32_t id = (uint32_t(data[1]) << 8) | data[2];
    const std::string body(reinterpret_cast<const char*>(data + 3), size - 3);
    const std::string idText = std::to_string(id);

    Journal journal;
    CRecordingMessageEngine engine(journal);
    CRecordingMessageReplies replies(journal);
    const bool taken = HandleSyncMessage(type, id, body, engine, replies);
    VELKO_FUZZ_CHECK(taken == (pick < types.size()));

    if (!taken) {
        VELKO_FUZZ_CHECK(journal.empty());
    } else if (auto call = ParamsCalls().find(type); call != ParamsCalls().end()) {
        StringMap params;
        const bool parses = (type == 201 && body.empty()) || ParseRequestParameters(body, params);
        VELKO_FUZZ_CHECK(journal.size() == 1);
        if (parses) VELKO_FUZZ_CHECK(journal[0] == Line(call->second, {idText, MapText(params)}));
        else VELKO_FUZZ_CHECK(journal[0] == Line("cl_error", {idText, "INVALID_PARAMETER"}));
    } else {
        Journal expected;
        switch (type) {
            case 190: expected = {Line("RequestFileList", {idText})}; break;
            case 229: expected = {Line("RequestConfiguration", {idText, "{}"})}; break;
            case 211: expected = {Line("UpdateSyncLists", {idText, body})}; break;
            case 218: expected = {Line("NotifySyncListsChanged", {}), Line("cl_ok", {idText})}; break;
            default: break;  // 225, 235, 238: accepted, nothing reaches the engine or the service
        }
        VELKO_FUZZ_CHECK(journal == expected);
    }
    for (const std::string& line : log.Lines()) {
        if (line.find('\n') != std::string::npos) fprintf(stderr, "line: %s\n", line.c_str());
        VELKO_FUZZ_CHECK(line.find('\n') == std::string::npos);
    }
    return 0;
}
