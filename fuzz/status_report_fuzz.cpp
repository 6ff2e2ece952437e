// The status report read back at start (a previous agent's file, or the set-up program's) and the
// kernel's statistics texts the load monitor reads. Whatever the bytes: no crash and no read past
// the input; a report's values, written again, read back the same and make well-formed XML; the
// statistics readers keep only whole lines.
//
// Byte 0 picks the reader: 0 the report, 1 /proc/diskstats, 2 /proc/stat, 3 agent events into
// the status module (name, then key/value pairs, split at NUL bytes) and its written report.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/modules/LoadModule.h"
#include "Agent/modules/StatusFileModule.h"
#include "common/data/Xml.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;

namespace {

void CheckRoundTrip(const CStatusFileModule::Table& values,
                    const std::map<std::string, CStatusFileModule::Table>& projects) {
    const std::string written = CStatusFileModule::FormatReport(1, "r", values, {"/a & b"}, projects);
    VELKO_FUZZ_CHECK(!CXmlTree::CreateFromString(written).IsEmpty());
    const CStatusFileModule::Table again = CStatusFileModule::ParseValues(written);
    VELKO_FUZZ_CHECK(again == values);
}

std::vector<std::string> SplitAtNul(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t nul = text.find('\0', start);
        parts.emplace_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (nul == std::string_view::npos) return parts;
        start = nul + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    if (size < 1) return 0;
    // The rest in a buffer of its own exact size: a read past it is ASan's to see.
    std::unique_ptr<char[]> copy(new char[size - 1]);
    memcpy(copy.get(), data + 1, size - 1);
    const std::string_view text(copy.get(), size - 1);
    switch (data[0] % 4) {
        case 0: {
            const CStatusFileModule::Table values = CStatusFileModule::ParseValues(std::string(text));
            CheckRoundTrip(values, {});
            break;
        }
        case 1: {
            for (const auto& line : CBlockDeviceStatistics::ParseDiskStats(text)) {
                VELKO_FUZZ_CHECK(!line.name.empty());
                VELKO_FUZZ_CHECK(line.name.find_first_of(" \t\n") == std::string::npos);
            }
            break;
        }
        case 2: {
            CCpuStatistics::STimes times;
            CCpuStatistics::ParseCpuLine(text, times);
            break;
        }
        case 3: {
            std::vector<std::string> parts = SplitAtNul(text);
            std::map<std::string, std::string> parameters;
            for (size_t i = 1; i + 1 < parts.size(); i += 2) parameters[parts[i]] = parts[i + 1];
            CStatusFileModule module;
            module.OnAgentEvent(parts[0], parameters);
            // The module's names are never empty; the texts are anything an event carried.
            for (const auto& [key, value] : parameters)
                if (!key.empty()) module.SetStatusText(key, value);
            CheckRoundTrip(module.Values(), module.Projects());
            break;
        }
    }
    return 0;
}
