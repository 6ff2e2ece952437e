// The service's share-info filter document: parsed whole or refused with one of the fixed texts,
// and a parsed list answers every path and size with a delay that its first matching filter
// explains, whatever the patterns cost to match.
#include <cstring>
#include <string>

#include "Agent/FileSystem/ShareInfoFilters.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;

namespace {

const char* const kErrors[] = {"Node agent-filtering not found", "Invalid tag", "Invalid regexp: ",
                               "Unknown node type in file-filter node", "Invalid size expression",
                               "Invalid size unit", "Missing delay element"};

bool KnownError(const char* text) {
    for (const char* known : kErrors)
        if (strncmp(text, known, strlen(known)) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    const std::string text(reinterpret_cast<const char*>(data), size);
    CShareInfoFilterListPtr list;
    try {
        list = new CShareInfoFilterList(text);
    } catch (const CShareInfoFilterException& e) {
        VELKO_FUZZ_CHECK(KnownError(e.what()));
        return 0;
    }
    (void)list->Dump();
    for (const CShareInfoFilterPtr& filter : list->Filters()) {
        for (const SShareInfoFilterExpression& e : filter->Expressions()) {
            VELKO_FUZZ_CHECK(e.comparison == 0 || e.comparison == 1);
            VELKO_FUZZ_CHECK(e.limit >= 0);
            VELKO_FUZZ_CHECK(e.delay >= 0 && e.delay <= CShareInfoFilter::kMaxDelay);
        }
    }
    const char* const paths[] = {"/Users/ann/Library/Mail/x", "/home/ann/a b/c.log", "", "aaaaaaaaaaaaaaaaaaaaaaaaaaaa!"};
    const int64_t sizes[] = {0, 1, 1 << 20, INT64_MAX};
    for (const char* path : paths) {
        for (int64_t s : sizes) {
            int64_t delay = list->Match(path, s);
            int64_t expected = 0;
            for (const CShareInfoFilterPtr& filter : list->Filters()) {
                if (filter->Match(path)) {
                    expected = filter->DelayForSize(s);
                    break;
                }
            }
            VELKO_FUZZ_CHECK(delay == expected);
        }
    }
    return 0;
}
