#pragma once
// The status report: "Status Report.xml" in the configuration folder, a table of named status
// values with the backed-up folders and the synced projects, written by the agent (and by the
// set-up program while it sets an account up) and read by tools and the desktop programs:
//
//   <?xml version="1.0" encoding="utf-8"?>
//   <status-report now="<unix time>" platform="linux" rcid="<rcid>" product="Brimo Quillfen">
//   <value name="<name>">written text</value>          one per value, in name order
//   <list name="backup-configuration"><item>path</item>...</list>
//   <list name="sync-projectlist"><project name="..." error-status="..."></project>...</list>
//   </status-report>
//
// Values are kept in their written form (StatusWrittenForm): whatever a setting, an account
// property or an event holds, the file stays well-formed XML and a value read back is written the
// same. The file is replaced whole (temporary file, fsync, rename): a reader never sees half of it.
//
// Any thread; the functions keep no state.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velko::contract {

inline constexpr char kStatusReportFileName[] = "Status Report.xml";
// Names of the temporary files the writes go through, beside the file.
inline constexpr char kStatusReportTemporaryPrefix[] = ".status-report.tmp-";

using StatusTable = std::map<std::string, std::string>;

// A plain text in the form a parser's text gives back (so a value carried over from the
// previous file is written unchanged): "&", "<", ">" and '"' as entities, the control characters
// XML cannot hold as the agent's percent escape ("%1F;"); a tab and a line feed stay, a carriage
// return becomes its character reference (a parser would read a bare one as a line feed).
std::string StatusWrittenForm(const std::string& text);

// The document for the state given: rcid, the paths and the project attributes plain, the
// values in written form. A project without "error-status" gets the value "sync-mpf-status".
std::string FormatStatusReport(long long now, const std::string& rcid, const StatusTable& values,
                               const std::vector<std::string>& backupPaths,
                               const std::map<std::string, StatusTable>& projects);

// Every named value element's written text, keyed by the plain name; values whose text would not
// stand alone in a new document (entity references of the old one's) are left out. Empty when
// the document is no status report.
StatusTable ParseStatusValues(const std::string& document);

// The whole document as a reader of the file sees it.
struct SStatusReport {
    long long now = 0;
    std::string rcid;
    // Written form, as ParseStatusValues gives them.
    StatusTable values;
    std::vector<std::string> backupPaths;
    // Each project's attributes, plain, in document order (an empty one is not told from a
    // missing one, and left out).
    std::vector<StatusTable> projects;

    bool operator==(const SStatusReport&) const = default;
};
// Nothing when the document is not well-formed or not a status report.
std::optional<SStatusReport> ReadStatusReport(const std::string& document);

// Writes the file whole through a temporary file beside it. False (errno set) on failure, and
// the previous file stays as it was. The set-up program writes its file 0600: it names the
// deployment (by a digest of its team key) before the account exists.
bool ReplaceStatusReport(const std::string& path, const std::string& content, mode_t mode = 0644);

}  // namespace velko::contract
