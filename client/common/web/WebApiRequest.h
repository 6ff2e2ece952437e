#pragma once
// The request side of the service's web API for the desktop programs: one HTTPS GET per command,
// "<base>/VelkoWebApi?clientId=<id>&command=<name>&<key>=<value>...". Every key and value goes
// through EncodeHttpParameter, so no value (a password, a token, an id typed by a user) can end
// its parameter early or add one of its own. Pure functions; any thread.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/Result.h"

namespace velko::web {

// A command's entries in the order they are sent: "command" first, then its parameters.
using TWebApiParameters = std::vector<std::pair<std::string, std::string>>;

// Every UTF-8 byte that is not an ASCII letter or digit as "%XX" (upper-case hexadecimal).
std::string EncodeHttpParameter(std::string_view text);

// The API base URL of an API server name: "https://" in front unless the name holds a scheme.
std::string ApiBaseUrl(const std::string& apiServerName);
// The base URL, "/VelkoWebApi?clientId=", the client id, then "&key=value" for each entry.
std::string WebApiCommandUrl(const std::string& baseUrl, const TWebApiParameters& parameters);

// The commands of the programs.
TWebApiParameters VerifyAccountCommand(const std::string& username, const std::string& password);
TWebApiParameters BeginSsoForRcidCommand(const std::string& rcid);
TWebApiParameters CreateOnetimeTokenCommand(const std::string& rcid);
// Exactly one of the passhash and the single-sign-on token is given (non-empty); the token wins
// the parameter "ssoAuthToken", the passhash "passhash". Neither or both: an error.
CResult<TWebApiParameters> GenerateLoginTicketCommand(const std::string& rcid, const std::string& passhash,
                                                      const std::string& ssoAuthToken);
TWebApiParameters GetAgentStateCommand(const std::string& rcid, const std::string& secret);
TWebApiParameters GetEulaLinksCommand(const std::string& userId);
// "userid" "0" when the account has no user id.
TWebApiParameters GetSupportInfoCommand(const std::string& userId);

// The passhash of a one-time token: lower-case hexadecimal SHA-1 of the authentication key's
// bytes followed by the token's.
std::string PassHashFromToken(const std::string& authenticationKey, const std::string& token);

// A web page of the service as the programs open it: unless the URL already names an rcid (any
// letter case), "sourcercid=<encoded rcid>" is appended after "?" (no query yet) or "&".
std::string WithSourceRcid(const std::string& url, const std::string& rcid);
// WithSourceRcid, then the desktop's browser (OpenWebUrl: https pages only). Returns at once.
bool OpenServicePage(const std::string& url, const std::string& rcid);

}  // namespace velko::web
