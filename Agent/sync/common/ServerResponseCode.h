#pragma once
// Reading the result code of a server's error answer.
#include <string>

namespace velko::sync {

// The RESPONSE_ constant of ServerResponseCodes whose text equals code exactly (length and
// bytes, case-sensitive). Anything else logs "Unknown response code [<code>] -> return
// INVALID_PARAMETER" at level 1 and yields RESPONSE_INVALID_PARAMETER. Any thread.
const char* GetServerResponseCode(const std::string& code);

}  // namespace velko::sync
