#pragma once
// The set-up program's plain records and texts: account records of a team list, the service's
// true-looking texts, the storage quota file, the status report, the identity record sent with
// a handle request, the countdown text, the team key files and the web address a capabilities
// answer may set. Pure functions (the file readers and writers excepted); any thread.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/web/WebApiResponse.h"
#include "client/statusapp/AccountFiles.h"
#include "common/base/Result.h"

namespace velko::setup {

// One "account" node of a "getMultiTeamAccounts" answer: field name -> text.
using TAccountRecord = std::map<std::string, std::string>;
std::vector<TAccountRecord> AccountRecords(const web::CWebApiResponse& response);

// After leading white space, an optional sign and leading zeros, the first character is "Y",
// "y", "T", "t" or a digit 1 to 9.
bool ReadsAsTrue(std::string_view text);

// "storage_quota.xml" as the agent writes it, with only the total quota known.
std::string StorageQuotaXml(int64_t quota);
// Written whole through a temporary file beside it (never half a file for the reader).
CResult<void> WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode);

// What the status report says about the deployment's team key: "sha256:" and the first 16
// lower-case hex digits of its SHA-256. The key itself never goes there: deployment tools and
// other local users read that file.
std::string TeamKeyDigest(const std::string& teamKey);
// The set-up program's status report document (values in the agent's written form).
std::string SetupStatusReport(long long now, const std::string& rcid, bool active, const std::string& status,
                              const std::string& teamKey, const std::optional<std::string>& info);

// The identity record of a handle request as JSON text (seven text members; the directory
// members stay empty on Linux).
std::string IdentityJson(const std::string& loginName, const std::string& fullName);

// "9 minutes 59 seconds", "1 minute", "45 seconds", "2 minutes 1 second"; empty for 0.
std::string RetryCountdownText(int seconds);

// The user's own team key file (--team-key-file: demonstrations, tests and deployments without
// root): the key is its text without surrounding white space. The file must belong to the user
// and give nothing to group or others (0600). Refused: a link, no regular file, larger than
// 4 KiB, empty.
CResult<std::string> ReadTeamKeyFile(const std::string& path);
// The deployment team key: that of --team-key-file when given (a refused one gives none, never
// the system file's), else the system file's under the tray's rule (client::TeamKey: root's,
// writable by no one else, at most 64 KiB); empty for none. Refusals are logged with their
// reason, never with the file's text. systemOwner: whose system file is trusted (tests pass
// their own uid).
std::string FindTeamKey(const std::optional<std::string>& teamKeyFile, const std::string& systemFile = client::kTeamKeyPath,
                        uid_t systemOwner = 0);

// A "general_url" a capabilities answer may make the web address: https, a host that passes
// IsAcceptableHostName (a port allowed), no user part. The URL without a final "/" or none.
std::optional<std::string> AcceptableWebUrl(const std::string& url);

}  // namespace velko::setup
