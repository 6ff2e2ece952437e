// JSON from the service's web API through the agent's parser and the conversions its callers
// make: parameters out of an object, null members dropped, file ids read, and the compact text
// of what was parsed reading back as the same document (numbers with a fraction or an exponent
// to the last bits only: RapidJSON's default conversion is not exact, and its exact one is
// broken in the 1.1 release).
#include <cmath>
#include <string>

#include "common/data/Json.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;

namespace {

bool Same(const rapidjson::Value& a, const rapidjson::Value& b) {
    if (a.IsDouble() && b.IsDouble()) {
        const double x = a.GetDouble();
        const double y = b.GetDouble();
        return x == y || std::fabs(x - y) <= 1e-14 * std::fmax(std::fabs(x), std::fabs(y));
    }
    if (a.GetType() != b.GetType()) return false;
    if (a.IsArray()) {
        if (a.Size() != b.Size()) return false;
        for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
            if (!Same(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.IsObject()) {
        if (a.MemberCount() != b.MemberCount()) return false;
        for (auto i = a.MemberBegin(), j = b.MemberBegin(); i != a.MemberEnd(); ++i, ++j) {
            if (i->name != j->name || !Same(i->value, j->value)) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    const char* text = reinterpret_cast<const char*>(data);
    rapidjson::Document document;
    if (!json::Parse(document, text, size)) {
        rapidjson::Document object;
        VELKO_FUZZ_CHECK(!json::ParseObject(object, text, size));
        VELKO_FUZZ_CHECK(object.IsObject() && object.MemberCount() == 0);
        return 0;
    }
    const std::string compact = json::ToString(document);
    rapidjson::Document again;
    VELKO_FUZZ_CHECK(json::Parse(again, compact));
    VELKO_FUZZ_CHECK(Same(document, again));

    std::map<std::string, std::string> params;
    VELKO_FUZZ_CHECK(json::JsonToParams(params, document) == document.IsObject());
    if (document.IsObject()) {
        const rapidjson::Value& root = document;
        for (auto it = root.MemberBegin(); it != root.MemberEnd(); ++it) {
            (void)json::SrvFileId(it->value);
            (void)json::SrvLut(it->value);
        }
        rapidjson::Document rebuilt;
        VELKO_FUZZ_CHECK(json::ParamsToJson(rebuilt, params));
        json::AddDefaultValues(rebuilt, document);
    }
    json::RemoveNullValues(document);
    (void)json::ToString(document);
    return 0;
}
