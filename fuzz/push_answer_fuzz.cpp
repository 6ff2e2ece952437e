// The service's answer to a sync push (cl_sync_push_file) through the agent's reader and its log
// form. Whatever the text, ReadPushAnswer keeps its order of forms and gives one form's map:
// - a JSON object: exactly its members as JsonToParams gives them;
// - else key:value pairs: exactly what the pairs reader gives;
// - else "error" and "error-message": the parts before and after the first ";" after the first
//   character, both empty without one.
// And no log form of an answer shows its file key: the input is also built into a JSON answer, a
// pairs answer and an error answer that carry a marker as their "filekey" (a marker the input
// does not hold, with or without its separators); LoggableAnswer of each holds no marker and no line break.
#include <map>
#include <string>

#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/host/ContentTransfers.h"
#include "common/data/Json.h"
#include "common/data/Loggable.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;
using Params = std::map<std::string, std::string>;

namespace {

void CheckForms(const std::string& text) {
    const Params read = sync::ReadPushAnswer(text);
    rapidjson::Document document;
    if (json::ParseObject(document, text)) {
        Params members;
        VELKO_FUZZ_CHECK(json::JsonToParams(members, document));
        VELKO_FUZZ_CHECK(read == members);
        return;
    }
    Params pairs;
    if (sync::ParseResponse(pairs, text)) {
        VELKO_FUZZ_CHECK(read == pairs);
        return;
    }
    VELKO_FUZZ_CHECK(read.size() == 2 && read.count("error") == 1 && read.count("error-message") == 1);
    const size_t semicolon = text.empty() ? std::string::npos : text.find(';', 1);
    if (semicolon == std::string::npos) {
        VELKO_FUZZ_CHECK(read.at("error").empty() && read.at("error-message").empty());
    } else {
        VELKO_FUZZ_CHECK(read.at("error") == text.substr(0, semicolon));
        VELKO_FUZZ_CHECK(read.at("error-message") == text.substr(semicolon + 1));
    }
}

void CheckHidden(const std::string& answer, const std::string& marker) {
    const std::string logged = LoggableAnswer(answer);
    VELKO_FUZZ_CHECK(logged.find(marker) == std::string::npos);
    VELKO_FUZZ_CHECK(logged.find('\n') == std::string::npos);
}

void CheckNoFileKeyLogged(const std::string& text) {
    // The input, without the pairs' separators, for the other values of a pairs answer.
    std::string plain;
    for (char c : text)
        if (c != ',' && c != ':') plain += c;
    // Held by neither form of the input (dropping separators can join one).
    std::string marker = "QkeyQ";
    while (text.find(marker) != std::string::npos || plain.find(marker) != std::string::npos) marker += "Q";

    // JSON: the input as the other members' values.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("fileid");
    writer.String(text.data(), rapidjson::SizeType(text.size()));
    writer.Key("filekey");
    writer.String(marker.data(), rapidjson::SizeType(marker.size()));
    writer.Key("lut");
    writer.String(text.data(), rapidjson::SizeType(text.size()));
    writer.EndObject();
    const std::string json(buffer.GetString(), buffer.GetSize());
    VELKO_FUZZ_CHECK(sync::ReadPushAnswer(json).at("filekey") == marker);
    CheckHidden(json, marker);

    // Pairs: the input, without the pairs' separators, as the other values.
    const std::string pairs = "fileid:" + plain + ",filekey:" + marker + ",lut:" + plain;
    VELKO_FUZZ_CHECK(sync::ReadPushAnswer(pairs).at("filekey") == marker);
    CheckHidden(pairs, marker);

    // A refusal whose text names the key, after whatever the input says.
    CheckHidden("EXISTS;" + text + ";filekey=" + marker, marker);
    CheckHidden("EXISTS;" + text + "&filekey:" + marker, marker);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckForms(text);
    CheckNoFileKeyLogged(text);
    (void)LoggableAnswer(text);
    return 0;
}
