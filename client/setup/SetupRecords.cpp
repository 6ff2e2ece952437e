/*
 * Converts between the set-up program's values and the texts and files it exchanges with the
 * service, the agent and the desktop, keeping no state between calls. FindTeamKey picks one source
 * for the team key and reads it through ReadTeamKeyFile or client::TeamKey; SetupStatusReport then
 * passes a key on only as the result of TeamKeyDigest. The file functions report failures as an
 * SError with the path in its context, while the text functions answer unusable input with an
 * empty or negative result.
 */
#include "client/setup/SetupRecords.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/base/Logger.h"
#include "common/contract/StatusReport.h"
#include "common/text/HostName.h"
#include "common/text/Strings.h"

namespace velko::setup {

std::vector<TAccountRecord> AccountRecords(const web::CWebApiResponse& response) {
    std::vector<TAccountRecord> records;
    for (const CXmlTree& account : response.Parameter("commandResponse/account")) {
        TAccountRecord record;
        for (CXmlTree field = account.FirstChildNode(); field; field = field.NextNode()) {
            // Siblings of other names are passed over, so extra nodes in an answer do no harm.
            if (field.Name() != "field") continue;
            const std::map<std::string, std::string> attributes = field.Attributes();
            const auto name = attributes.find("name");
            // A field without a name attribute is dropped; when a name occurs twice, the later
            // text replaces the earlier one.
            if (name != attributes.end()) record[UnescapeString(name->second)] = UnescapeString(field.Content());
        }
        // An account without usable fields still gives an empty record, so a record's index stays
        // the account's place in the answer.
        records.push_back(std::move(record));
    }
    return records;
}

bool ReadsAsTrue(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    // The sign is skipped, not weighed: "-9" is true, and " +007" comes down to the "7" and is
    // true as well.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    while (at < text.size() && text[at] == '0') ++at;
    // Nothing left means empty, blank, a lone sign or only zeros, such as "000".
    if (at >= text.size()) return false;
    const char c = text[at];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string StorageQuotaXml(int64_t quota) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<request id=\"srv_resp_quota\">\n"
           " <parameters>\n"
           "  <total-other-computers>0</total-other-computers>\n"
           "  <stored-other-computers>0</stored-other-computers>\n"
           "  <total-this-computer>0</total-this-computer>\n"
           "  <total-quota>" + std::to_string(quota) + "</total-quota>\n"
           "  <stored-this-computer>0</stored-this-computer>\n"
           " </parameters>\n"
           "</request>\n";
}

// The content goes to a temporary file that is flushed and then renamed over the path, so a
// failure before the rename leaves the old file as it was.
CResult<void> WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
    const size_t slash = path.rfind('/');
    // The temporary file must lie in the target's own folder, because rename cannot cross file
    // systems.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string temporary = folder + "/.setup.tmp-XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return SError{"write " + path, strerror(errno), errno};
    // mkostemp creates the file as 0600. fchmod sets the wanted mode regardless of the umask, and
    // before any content is in the file.
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    // write may take only part of the data, so each round goes on from what is done; an
    // interrupted call is simply repeated.
    while (ok && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so one is supplied for the error text below.
            if (n == 0) errno = ENOSPC;
            ok = false;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    // Kept here because close and unlink may overwrite errno.
    const int saved = errno;
    close(fd);
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        // With ok still true it was the rename that failed, so errno is its own; otherwise the
        // saved value tells the cause.
        const int error = ok ? errno : saved;
        unlink(temporary.c_str());
        return SError{"write " + path, strerror(error), error};
    }
    return {};
}

std::string TeamKeyDigest(const std::string& teamKey) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // If hashing fails the bare prefix is returned, so the key's text does not slip out in its
    // place.
    if (EVP_Digest(teamKey.data(), teamKey.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "sha256:";
    std::string out = "sha256:";
    char hex[3];
    // Eight bytes make the 16 hex digits.
    for (unsigned int i = 0; i < 8 && i < length; ++i) {
        snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

std::string SetupStatusReport(long long now, const std::string& rcid, bool active, const std::string& status,
                              const std::string& teamKey, const std::optional<std::string>& info) {
    contract::StatusTable values;
    values["setup-active"] = active ? "1" : "0";
    values["setup-deployment-status"] = contract::StatusWrittenForm(status);
    // Without a key the entry is left out altogether, so a reader can tell "no key" from a digest.
    if (!teamKey.empty()) values["setup-deployment-key"] = TeamKeyDigest(teamKey);
    if (info) values["setup-deployment-info"] = contract::StatusWrittenForm(*info);
    return contract::FormatStatusReport(now, rcid, values, {}, {});
}

namespace {
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so the bytes of UTF-8 sequences, 0x80 and above, are not taken for control
    // characters and pass through unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
}  // namespace

std::string IdentityJson(const std::string& loginName, const std::string& fullName) {
    const std::pair<const char*, std::string> members[] = {
        {"NameSamCompatible", loginName}, {"NameUniqueId", ""}, {"NameUserPrincipal", ""},
        {"NameDisplay", fullName},         {"NameFullyQualifiedDN", ""}, {"Email", ""}, {"Phone", ""}};
    std::string out = "{";
    for (const auto& [name, value] : members) {
        // A size of 1 means only the opening brace is there, so the first member gets no comma.
        if (out.size() > 1) out += ",";
        out += JsonString(name) + ":" + JsonString(value);
    }
    return out + "}";
}

std::string RetryCountdownText(int seconds) {
    // A countdown already past its end reads like 0 and gives the empty text.
    if (seconds < 0) seconds = 0;
    const int minutes = seconds / 60;
    seconds %= 60;
    std::string text;
    // 599 seconds give 9 minutes and 59 seconds; 60 give "1 minute" with no seconds part.
    if (minutes != 0) text = std::to_string(minutes) + (minutes < 2 ? " minute" : " minutes");
    if (seconds != 0) {
        if (!text.empty()) text += " ";
        text += std::to_string(seconds) + (seconds < 2 ? " second" : " seconds");
    }
    return text;
}

CResult<std::string> ReadTeamKeyFile(const std::string& path) {
    const std::string context = "team key file " + path;
    // O_NOFOLLOW makes open fail on a link as the last path component, and O_NONBLOCK keeps it
    // from waiting for a writer when the path is a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return SError{context, strerror(errno), errno};
    struct stat st {};
    std::string text;
    std::optional<std::string> refusal;
    // The checks use the open descriptor rather than the path, so they concern the very file that
    // is read below, even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        refusal = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refusal = "not a regular file";
    } else if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        refusal = "must be the user's own file with mode 0600";
    } else if (st.st_size > 4096) {
        refusal = "larger than 4 KiB";
    } else {
        char buffer[4097];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= 4096) text.append(buffer, static_cast<size_t>(n));
        if (n < 0) refusal = strerror(errno);
    }
    // Each refusal is only noted above, so this one close serves all outcomes.
    close(fd);
    if (refusal) return SError{context, *refusal, 0};
    const size_t first = text.find_first_not_of(" \t\r\n");
    // A file of nothing but white space counts as empty.
    if (first == std::string::npos) return SError{context, "empty", 0};
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    return text;
}

std::string FindTeamKey(const std::optional<std::string>& teamKeyFile, const std::string& systemFile, uid_t systemOwner) {
    if (teamKeyFile) {
        CResult<std::string> key = ReadTeamKeyFile(*teamKeyFile);
        // Only the error's text is logged; the caller sees a refusal just as an empty key.
        if (!key.Ok()) VLOG(1, "ERROR: " << key.Error().Text());
        return key.ValueOr(std::string());
    }
    return client::TeamKey(systemFile, client::STeamKeyRule{systemOwner}).value_or(std::string());
}

std::optional<std::string> AcceptableWebUrl(const std::string& url) {
    static constexpr char kScheme[] = "https://";
    // The prefix is 8 characters long, so a URL of that size or less has no host. Its case is
    // ignored here but kept in the result.
    if (url.size() <= 8 || strncasecmp(url.c_str(), kScheme, 8) != 0) return std::nullopt;
    // The host, with its port if there is one, ends at the first "/", "?" or "#", or at the end of
    // the URL.
    const size_t end = url.find_first_of("/?#", 8);
    const std::string host = url.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    if (host.find('@') != std::string::npos || !IsAcceptableHostName(host, true)) return std::nullopt;
    // A query or fragment directly after the host is refused; a path may follow.
    if (end != std::string::npos && url[end] != '/') return std::nullopt;
    std::string out = url;
    while (out.size() > 8 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace velko::setup
