/*
 * Turns JSON values, parameter maps and raw service answers into log text with "***" in place of
 * the values found under secret names. LoggableAnswer tries JSON first, then text that starts with
 * "<", then separated entries; parsed JSON ends up in LoggableJson, whose tree walk is
 * WriteRedacted. IsSecretName decides for all these forms. Replacement comes before LogText, so
 * the cut and the size note it adds concern the text already redacted. No function keeps state
 * between calls.
 */
#include "common/data/Loggable.h"

#include <strings.h>

#include "common/text/LogText.h"

namespace velko {
namespace {

using CWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Copies the tree into the writer event by event, with the root at depth 0. The parser is
// iterative and accepts nesting of any depth, so this recursion needs its own limit: a value at
// depth 201 is written as the string "...", which keeps the output valid JSON.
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
            // A secret's value is not visited at all, so an object, array or number under such a
            // name also becomes the string "***".
            if (IsSecretName(std::string_view(it->name.GetString(), it->name.GetStringLength()))) writer.String("***");
            else WriteRedacted(writer, it->value, depth + 1);
        }
        writer.EndObject();
    } else if (value.IsArray()) {
        writer.StartArray();
        for (const auto& element : value.GetArray()) WriteRedacted(writer, element, depth + 1);
        writer.EndArray();
    } else {
        // Only scalars get here, so Accept emits a single value and cannot bypass the name check
        // with a nested object.
        value.Accept(writer);
    }
}

// Quotes and colons count as name characters, so "a:password" is read as one name and LocalName
// removes the prefix afterwards.
bool IsNameChar(char c) {
    return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '=' || c == '<');
}

std::string_view LocalName(std::string_view name) {
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One past the ">" that ends the tag opened at lt ("> " inside a quoted value does not end it);
// the text's end when none does.
size_t TagEnd(std::string_view text, size_t lt) {
    // Holds the quote character that is open, or 0. Only the same character closes it, so in
    // a="it's>" neither the apostrophe nor the ">" ends anything.
    char quote = 0;
    for (size_t p = lt + 1; p < text.size(); ++p) {
        const char c = text[p];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return p + 1;
        }
    }
    return text.size();
}

// A start tag ("<name a='v' …>" or "…/>") with the values of its secret attributes replaced.
void AppendRedactedTag(std::string& out, std::string_view tag) {
    // The tag starts with "<", which is skipped here and copied together with the element name.
    size_t p = 1;
    while (p < tag.size() && IsNameChar(tag[p])) ++p;
    out.append(tag.substr(0, p));
    while (p < tag.size()) {
        if (!IsNameChar(tag[p])) {  // blanks, "/", ">", a stray "=" or "<"
            out += tag[p++];
            continue;
        }
        const size_t nameBegin = p;
        while (p < tag.size() && IsNameChar(tag[p])) ++p;
        const std::string_view name = tag.substr(nameBegin, p - nameBegin);
        out.append(name);
        // Looks ahead with q and leaves p alone: if no "=" follows, the blanks are still uncopied
        // and the next pass of the loop copies them.
        size_t q = p;
        while (q < tag.size() && IsBlank(tag[q])) ++q;
        if (q >= tag.size() || tag[q] != '=') continue;  // a name without a value
        ++q;
        while (q < tag.size() && IsBlank(tag[q])) ++q;
        // Copies the "=" with the blanks around it as written, so "rctoken = 'r>t'" keeps its
        // spacing and p then stands on the value.
        out.append(tag.substr(p, q - p));
        p = q;
        if (p >= tag.size()) break;
        const char quote = tag[p];
        const bool quoted = quote == '"' || quote == '\'';
        size_t valueEnd = p;
        if (quoted) {
            valueEnd = tag.find(quote, p + 1);
            // Includes the closing quote in the value; without one, the value runs to the end of
            // the tag.
            valueEnd = valueEnd == std::string_view::npos ? tag.size() : valueEnd + 1;
        } else {
            while (valueEnd < tag.size() && IsNameChar(tag[valueEnd])) ++valueEnd;
        }
        if (IsSecretName(LocalName(name))) out += quoted ? std::string(1, quote) + "***" + quote : "***";
        else out.append(tag.substr(p, valueEnd - p));
        p = valueEnd;
    }
}

// XML read as text, not parsed: an answer logged because it is broken is rarely well formed.
// Each element with a secret name loses everything up to its end tag (text, CDATA, children),
// each attribute with a secret name its value; an element that never ends loses the rest.
std::string RedactXmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    // Copies from i through the terminator and moves i past it; a missing terminator takes the
    // rest of the text. The search starts at from, behind the opening characters, so that "<!-->"
    // is not taken for a finished comment.
    auto copyThrough = [&](size_t from, std::string_view end) {
        const size_t found = text.find(end, from);
        const size_t stop = found == std::string_view::npos ? text.size() : found + end.size();
        out.append(text.substr(i, stop - i));
        i = stop;
    };
    while (i < text.size()) {
        const size_t lt = text.find('<', i);
        if (lt == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, lt - i));
        // Has to be set before copyThrough, which copies from i; otherwise the text before the tag
        // would be written twice.
        i = lt;
        const std::string_view rest = text.substr(lt);
        // Comments and CDATA are tested before the general "<!" case because they may contain ">"
        // themselves and end only at their own terminators.
        if (rest.rfind("<!--", 0) == 0) copyThrough(lt + 4, "-->");
        else if (rest.rfind("<![CDATA[", 0) == 0) copyThrough(lt + 9, "]]>");
        else if (rest.rfind("<?", 0) == 0 || rest.rfind("<!", 0) == 0 || rest.rfind("</", 0) == 0 || rest.size() == 1)
            copyThrough(lt + 1, ">");
        else {
            const size_t gt = TagEnd(text, lt);
            const std::string_view tag = text.substr(lt, gt - lt);
            AppendRedactedTag(out, tag);
            i = gt;
            size_t nameEnd = 1;
            while (nameEnd < tag.size() && IsNameChar(tag[nameEnd])) ++nameEnd;
            const std::string_view name = tag.substr(1, nameEnd - 1);
            // "<token/>" has no content and no end tag; searching for one would discard the
            // elements after it.
            const bool empty = tag.size() >= 2 && tag[tag.size() - 2] == '/' && tag.back() == '>';
            if (!empty && !name.empty() && IsSecretName(LocalName(name))) {
                // Searches for the name with its prefix, as it was written in the start tag,
                // although the secrecy test uses the local name only.
                const size_t close = text.find("</" + std::string(name), i);
                out += "***";
                // Stops in front of the end tag, so the next pass copies it like any other closing
                // tag.
                i = close == std::string_view::npos ? text.size() : close;
            }
        }
    }
    return out;
}

bool LooksLikeXml(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '<';
}

}  // namespace

bool IsSecretName(std::string_view name) {
    static constexpr std::string_view kSecrets[] = {"password", "pwd",          "passwd",       "key",
                                                     "filekey",  "token",        "secret",       "ticket",
                                                     "onetimetoken", "ssoAuthToken", "handle", "rctoken"};
    for (std::string_view secret : kSecrets) {
        // The lengths are compared first because strncasecmp on a shorter length would accept
        // "keyword" for "key", and a string_view need not end in a null byte.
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
    if (LooksLikeXml(text)) return LogText(RedactXmlText(text));
    std::string out;
    out.reserve(text.size());
    size_t p = 0;
    // The "<=" admits a last empty entry when the text is empty or ends in a separator; the break
    // below ends the loop.
    while (p <= text.size()) {
        size_t end = text.find_first_of(",;&\r\n", p);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view entry = text.substr(p, end - p);
        // The first character never counts as a separator, so ":filekey" is an entry without a
        // value. Only the first separator splits: "filekey:a:b" loses all of "a:b".
        const size_t separator = entry.size() > 1 ? entry.find_first_of(":=", 1) : std::string_view::npos;
        // Trimmed for the comparison only; the output takes the entry's own characters, so "
        // FileKey : K9x" becomes " FileKey :***".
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
    // Members come out in the map's byte order, in which uppercase names precede lowercase ones.
    for (const auto& [name, value] : params) {
        writer.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        if (IsSecretName(name)) writer.String("***");
        else writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    return LogText(std::string_view(buffer.GetString(), buffer.GetSize()));
}

}  // namespace velko
