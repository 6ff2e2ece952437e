#include "common/data/Loggable.h"

#include <strings.h>

#include "common/text/LogText.h"

namespace velko {
namespace {

using CWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteRedacted(CWriter& writer, const rapidjson::Value& value, int depth) {
    // Nesting beyond any real document is not worth a deep recursion in a log line.
    if (depth > 200) {
        writer.String("...");
        return;
    }
    if (value.IsObject()) {
        writer.StartObject();
        for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
            writer.String(it->name.GetString(), it->name.GetStringLength());
            if (IsSecretName(std::string_view(it->name.GetString(), it->name.GetStringLength()))) writer.String("***");
            else WriteRedacted(writer, it->value, depth + 1);
        }
        writer.EndObject();
    } else if (value.IsArray()) {
        writer.StartArray();
        for (const auto& element : value.GetArray()) WriteRedacted(writer, element, depth + 1);
        writer.EndArray();
    } else {
        value.Accept(writer);
    }
}

}  // namespace

bool IsSecretName(std::string_view name) {
    static constexpr std::string_view kSecrets[] = {"password", "pwd", "passwd", "key",
                                                     "filekey",  "token", "secret", "ticket"};
    for (std::string_view secret : kSecrets) {
        if (name.size() == secret.size() && strncasecmp(name.data(), secret.data(), secret.size()) == 0) return true;
    }
    return false;
}

std::string LoggableJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    CWriter writer(buffer);
    WriteRedacted(writer, value, 0);
    return LogText(std::string_view(buffer.GetString(), buffer.GetSize()));
}

std::string LoggableJsonText(std::string_view text) {
    rapidjson::Document document;
    if (!json::Parse(document, text.data(), text.size())) return LogText(text);
    return LoggableJson(document);
}

std::string LoggableAnswer(std::string_view text) {
    {
        rapidjson::Document document;
        if (json::Parse(document, text.data(), text.size())) return LoggableJson(document);
    }
    std::string out;
    out.reserve(text.size());
    size_t p = 0;
    while (p <= text.size()) {
        size_t end = text.find_first_of(",;&\r\n", p);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view entry = text.substr(p, end - p);
        const size_t separator = entry.size() > 1 ? entry.find_first_of(":=", 1) : std::string_view::npos;
        std::string_view name = separator == std::string_view::npos ? entry : entry.substr(0, separator);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (separator != std::string_view::npos && IsSecretName(name)) {
            out.append(entry.substr(0, separator + 1));
            out += "***";
        } else {
            out.append(entry);
        }
        if (end == text.size()) break;
        out += text[end];
        p = end + 1;
    }
    return LogText(out);
}

std::string LoggableParams(const std::map<std::string, std::string>& params) {
    rapidjson::StringBuffer buffer;
    CWriter writer(buffer);
    writer.StartObject();
    for (const auto& [name, value] : params) {
        writer.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        if (IsSecretName(name)) writer.String("***");
        else writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    return LogText(std::string_view(buffer.GetString(), buffer.GetSize()));
}

}  // namespace velko
