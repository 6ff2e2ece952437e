/*
 * Builds the status report as XML text, reads such text back, and puts a new file in place of the
 * old one. Values stay in written form throughout: formatting inserts them as they are and parsing
 * hands them back unchanged, so a value can be carried from one report to the next without being
 * escaped twice. Names, paths, the rcid and project attributes are plain in memory, escaped on the
 * way out and unescaped on the way in.
 */
#include "common/contract/StatusReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/data/Xml.h"
#include "common/text/Strings.h"

namespace velko::contract {

namespace {

// Whether a value's written text stands on its own in a new document: entity references other
// than the five predefined ones and the carriage return's (declared by the document it came from) would not.
bool StandsAlone(const std::string& text) {
    // "&#13;" belongs here because StatusWrittenForm produces it. "a &amp; b" passes, while
    // "&foo;" or another character reference such as "&#10;" makes the text fail.
    static const char* const kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#13;"};
    for (size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
        bool known = false;
        for (const char* entity : kEntities)
            if (text.compare(at, strlen(entity), entity) == 0) known = true;
        if (!known) return false;
    }
    return true;
}

}  // namespace

std::string StatusWrittenForm(const std::string& text) {
    // Escaping comes first; done after the loop, it would turn the "&#13;" added there into
    // "&amp;#13;".
    std::string escaped = EscapeString(text, false);
    std::string out;
    out.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        // Unsigned, because with a signed char the bytes of non-ASCII UTF-8 text would be negative
        // and pass for control characters.
        auto byte = static_cast<unsigned char>(c);
        // The apostrophe as the parser gives it back, so a text keeps one written form.
        if (escaped.compare(i, 6, "&apos;") == 0) {
            out += '\'';
            // Five here and one from the loop step over the six characters. A literal "&apos;" in
            // the input is "&amp;apos;" by now and does not match.
            i += 5;
        } else if (byte == '\r') {
            out += "&#13;";
        } else if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) {
            char escape[8];
            snprintf(escape, sizeof escape, "%%%X;", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

std::string FormatStatusReport(long long now, const std::string& rcid, const StatusTable& values,
                               const std::vector<std::string>& backupPaths,
                               const std::map<std::string, StatusTable>& projects) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    out += "<status-report now=\"" + std::to_string(now) + "\" platform=\"linux\" rcid=\"" + EscapeString(rcid, true) +
           "\" product=\"Brimo Quillfen\">";
    // The text goes in unescaped, so callers must pass it through StatusWrittenForm first; a plain
    // "<" would break the document.
    for (const auto& [name, text] : values)
        out += "<value name=\"" + EscapeString(name, true) + "\">" + text + "</value>\n";
    out += "<list name=\"backup-configuration\">";
    for (const std::string& path : backupPaths) out += "<item>" + StatusWrittenForm(path) + "</item>\n";
    out += "</list>\n";
    out += "<list name=\"sync-projectlist\">";
    auto mpf = values.find("sync-mpf-status");
    // The map key sets the order of the projects but is not written. Attribute names are inserted
    // unescaped and so must be valid XML names.
    for (const auto& [id, attributes] : projects) {
        out += "<project";
        for (const auto& [name, text] : attributes)
            out += " " + name + "=\"" + EscapeString(text, true) + "\"";
        // An "error-status" that is present but empty counts as given. Without a "sync-mpf-status"
        // value the attribute is written empty.
        if (!attributes.count("error-status"))
            out += " error-status=\"" + (mpf == values.end() ? std::string() : mpf->second) + "\"";
        out += "></project>\n";
    }
    out += "</list>\n";
    out += "</status-report>\n";
    return out;
}

StatusTable ParseStatusValues(const std::string& document) {
    StatusTable values;
    CXmlTree root = CXmlTree::CreateFromString(document);
    if (!root) return values;
    CXmlTree report = root.FindNode("status-report");
    if (!report) return values;
    // If a name occurs twice, the later usable value replaces the earlier one.
    for (CXmlTree child = report.FirstChildNode(); child; child = child.NextNode()) {
        if (child.Name() != "value") continue;
        const std::string name = child.Attribute("name");
        if (name.empty()) continue;
        std::string text = child.Content();
        if (!StandsAlone(text)) continue;
        // The attribute comes back in written form; the table is keyed by the plain name.
        values[UnescapeString(name)] = std::move(text);
    }
    return values;
}

std::optional<SStatusReport> ReadStatusReport(const std::string& document) {
    CXmlTree root = CXmlTree::CreateFromString(document);
    CXmlTree report = root ? root.FindNode("status-report") : CXmlTree();
    if (!report) return std::nullopt;
    SStatusReport out;
    // A missing or non-numeric "now" gives 0 and does not reject the report.
    out.now = std::strtoll(report.Attribute("now").c_str(), nullptr, 10);
    out.rcid = UnescapeString(report.Attribute("rcid"));
    out.values = ParseStatusValues(document);
    for (CXmlTree list = report.FirstChildNode(); list; list = list.NextNode()) {
        if (list.Name() != "list") continue;
        const std::string name = list.Attribute("name");
        for (CXmlTree entry = list.FirstChildNode(); entry; entry = entry.NextNode()) {
            if (name == "backup-configuration" && entry.Name() == "item") {
                out.backupPaths.push_back(UnescapeString(entry.Content()));
            } else if (name == "sync-projectlist" && entry.Name() == "project") {
                StatusTable attributes;
                for (const auto& [key, text] : entry.Attributes()) attributes[key] = UnescapeString(text);
                out.projects.push_back(std::move(attributes));
            }
        }
    }
    return out;
}

bool ReplaceStatusReport(const std::string& path, const std::string& content, mode_t mode) {
    const size_t slash = path.rfind('/');
    // The temporary file must share the target's folder, since rename cannot cross file systems. A
    // bare name gives "."; "/x" gives an empty folder, and the added slash makes it the root.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string temporary = folder + "/" + kStatusReportTemporaryPrefix + "XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // mkostemp creates the file as 0600; fchmod sets the exact mode, unaffected by the umask.
    bool ok = fchmod(fd, mode) == 0;
    const char* data = content.data();
    size_t left = content.size();
    // write may take part of the data: if 4 of 10 bytes go out, the next round starts at byte 4
    // with 6 left.
    while (ok && left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, and the caller is promised one.
            if (n == 0) errno = ENOSPC;
            ok = false;
            break;
        }
        data += n;
        left -= size_t(n);
    }
    // Flushed before the rename, so that after a system crash the final name does not point to
    // content that had not reached the disk.
    if (ok) ok = fsync(fd) == 0;
    // Kept because close and unlink below may overwrite errno. The first failure is the one
    // reported: a close error counts if nothing failed before it.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        errno = saved;
    }
    return ok;
}

}  // namespace velko::contract
